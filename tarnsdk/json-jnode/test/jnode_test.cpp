/*
 * Tests for jnode: parsing with from_string, from_file and stream extraction, printing with
 * to_string and operator<<, the value constructors, the typed accessors, and copy and move
 * semantics. Parsed and built nodes are checked mostly through their compact text, so printing is
 * exercised by almost every test. The nesting tests parse, print and destroy on a thread with a
 * deliberately small stack, so a missing or late bound shows up as a crash rather than a passed
 * check. Several tests check that a failed extraction leaves the target node untouched.
 */
#include <tarn/support/jnode.h>
#include <tarn/testing/scratch.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <pthread.h>

namespace {

using namespace Tarn::Support;

// A file in a fresh temporary directory, removed with the fixture.
class temp_file {
 public:
  explicit temp_file(const std::string& aContent) : path_(dir_.write("doc.json", aContent)) {}
  const std::string& path() const { return path_; }
  // Exposed so FromFile can hand a directory, rather than a regular file, to from_file.
  const std::string& dir() const { return dir_.path(); }

 private:
  // Must stay declared before path_: members are initialised in declaration order, and path_'s
  // initialiser writes through dir_.
  Tarn::Testing::scratch_dir dir_{"jnode_test"};
  std::string path_;
};

// aDepth arrays, each inside the one before; Nested(2) is "[[]]", four characters and two levels,
// and Nested(0) is the empty text.
std::string Nested(size_t aDepth) {
  return std::string(aDepth, '[') + std::string(aDepth, ']');
}

// Whole numbers come back as kINT64 even when written as 3.0, 1e2 or -0.0; only a fractional value
// stays kDOUBLE. The map row also shows keys printed in sorted order, "a" before "b", whatever the
// input order.
TEST(Jnode, ParsesEveryKind) {
  struct {
    const char* text_;
    jnode_type type_;
    const char* compact_;
  } const table[] = {
      {"3.0", jnode_type::kINT64, "3"},
      {"1e2", jnode_type::kINT64, "100"},
      {"-5", jnode_type::kINT64, "-5"},
      {"-0.0", jnode_type::kINT64, "0"},
      {"9223372036854775807", jnode_type::kINT64, "9223372036854775807"},
      {"-9223372036854775808", jnode_type::kINT64, "-9223372036854775808"},
      {"3.5", jnode_type::kDOUBLE, "3.5"},
      {"0.125", jnode_type::kDOUBLE, "0.125"},
      {"true", jnode_type::kBOOL, "true"},
      {"null", jnode_type::kNULLPTR, "null"},
      {"\"a\\\"b\\u00e9\"", jnode_type::kSTRING, "\"a\\\"b\\u00e9\""},
      {"[1, [], {}, null, \"x\"]", jnode_type::kJNODE_VECTOR, "[1,[],{},null,\"x\"]"},
      {"{\"b\": {\"c\": [true]}, \"a\": 2.5}", jnode_type::kJNODE_MAP, "{\"a\":2.5,\"b\":{\"c\":[true]}}"},
      // Only the first value counts; what follows it is not examined.
      {"{} and other words", jnode_type::kJNODE_MAP, "{}"},
      // Comments are accepted and dropped.
      {"// line\n{\"a\": /* block */ 1} // tail", jnode_type::kJNODE_MAP, "{\"a\":1}"},
      {"[1, /* in */ 2]", jnode_type::kJNODE_VECTOR, "[1,2]"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text_);
    const jnode node = from_string(row.text_);
    EXPECT_EQ(node.get_type(), row.type_);
    EXPECT_EQ(to_string(node, false), row.compact_);
  }
  // The stored value is checked directly, not just its printed form, so a double that merely
  // prints as "3" would fail here.
  EXPECT_EQ(from_string("3.0").asIntRef(), 3);
  EXPECT_EQ(from_string("1e2").asIntRef(), 100);
  EXPECT_EQ(from_string("3.5").asDoubleRef(), 3.5);
  EXPECT_EQ(from_string("-5").asIntRef(), -5);
}

// Texts with no complete first value, including empty, blank and comment-only ones, must throw a
// runtime_error that starts with the prefix and carries the parser's own message after it.
TEST(Jnode, ParseFailures) {
  const std::string prefix = "from_string(std::string_ aJsonString): ";
  for (const char* text : {"", "   ", "{\"a\": 1", "[1, 2", "{\"a\" 1}", "nul", "// only a comment"}) {
    SCOPED_TRACE(text);
    try {
      from_string(text);
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.compare(0, prefix.size(), prefix), 0) << what;
      EXPECT_GT(what.size(), prefix.size()) << "no parser message";
    }
  }
  // Above the int64 range: JsonCpp's logic error, not the parse error above.
  for (const char* text : {"18446744073709551615", "[9223372036854775808]", "1e19"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(from_string(text), Json::LogicError);
    // The second call is stricter: catching the error as std::runtime_error fails the test, so the
    // out-of-range error must not derive from it.
    try {
      from_string(text);
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << "reported as a parse error";
    } catch (const std::exception&) {
    }
  }
}

// AddressSanitizer's redzones make the frames of the recursive conversions
// about three times as large as in a plain build (measured: 128 levels take
// some 60 KiB plain, 170 KiB instrumented). The small stack grows with them,
// so that the test still checks the nesting bound and not the
// instrumentation.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackScale = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStackScale = 3;
#else
// Without the sanitizer the thread gets exactly the 128 KiB described below.
constexpr size_t kStackScale = 1;
#endif
#else
constexpr size_t kStackScale = 1;
#endif

// Parse, print and destroy a document on a thread whose stack is as small as
// a download coroutine's (128 KiB); returns the outcome as text.
std::string OnSmallStack(const std::string& aText) {
  // text_ points at the caller's string; it stays valid because the caller joins before returning.
  // outcome_ is written only by the thread and read only after the join.
  struct job {
    const std::string* text_;
    std::string outcome_;
  } work{&aText, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Plain build: 1 * 128 * 1024 = 131072 bytes; under the sanitizer 393216.
  pthread_attr_setstacksize(&attr, kStackScale * 128 * 1024);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // needs; the job travels through the void* argument instead.
  const int created = pthread_create(
      &thread, &attr,
      [](void* aJob) -> void* {
        job& work = *static_cast<job*>(aJob);
        // Every failure is turned into text here, so it reaches the test as an outcome instead of
        // leaving the thread function.
        try {
          work.outcome_ = to_string(from_string(*work.text_), false);
        } catch (const std::exception& e) {
          work.outcome_ = std::string("throws: ") + e.what();
        }
        return nullptr;
      },
      &work);
  // Destroying the attributes after creation does not affect the thread already started with them.
  pthread_attr_destroy(&attr);
  // "no thread" matches no expected outcome, so a failed creation fails the test instead of
  // reading an unwritten result.
  if (created != 0) return "no thread";
  // Joining orders the thread's write of outcome_ before the read below.
  pthread_join(thread, nullptr);
  return work.outcome_;
}

// The reader and the conversions recurse per nesting level; a hostile
// document must be refused before it can exhaust a coroutine stack.
TEST(Jnode, NestingIsBounded) {
  const std::string prefix = "from_string(std::string_ aJsonString): ";
  // 128 levels is the deepest accepted; the map row reaches the same 128 with one object around
  // 127 arrays.
  EXPECT_EQ(OnSmallStack(Nested(128)), Nested(128));
  EXPECT_EQ(OnSmallStack("{\"a\":" + Nested(127) + "}"), "{\"a\":" + Nested(127) + "}");
  EXPECT_EQ(OnSmallStack(Nested(129)),
            "throws: " + prefix + "* Line 1, Column 129\n  Nesting deeper than 128 arrays or objects\n");
  EXPECT_EQ(OnSmallStack("\n  " + Nested(1000)),
            "throws: " + prefix + "* Line 2, Column 131\n  Nesting deeper than 128 arrays or objects\n");
  // A text of only opening brackets is refused too; only the start of the message is checked.
  EXPECT_EQ(OnSmallStack(std::string(100000, '[')).rfind("throws: " + prefix, 0), 0u);

  // The bound sees the text as the reader does: a line comment ends at CR as
  // well as LF, CR and CR LF end a line in the position, and only the
  // reader's own white space comes before the first value.
  const std::string nesting = "  Nesting deeper than 128 arrays or objects\n";
  struct {
    std::string text_;
    std::string outcome_;
  } const deep[] = {
      {"// c\r" + Nested(129), "throws: " + prefix + "* Line 2, Column 129\n" + nesting},
      {"// c\r" + Nested(1000), "throws: " + prefix + "* Line 2, Column 129\n" + nesting},
      {"// c\r\n" + Nested(1000), "throws: " + prefix + "* Line 2, Column 129\n" + nesting},
      {"\r  " + Nested(1000), "throws: " + prefix + "* Line 2, Column 131\n" + nesting},
      {"\r\n\r\n" + Nested(1000), "throws: " + prefix + "* Line 3, Column 129\n" + nesting},
      {"\v" + Nested(200), "throws: " + prefix + "* Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
  };
  for (const auto& row : deep) {
    // Only the first eight characters go into the trace, to keep failure output short.
    SCOPED_TRACE(row.text_.substr(0, 8));
    EXPECT_EQ(OnSmallStack(row.text_), row.outcome_);
  }

  // Brackets inside strings and comments, and text after the first value,
  // are not nesting.
  const std::string brackets(5000, '[');
  // 5000 brackets would pass the bound if counted, so each row passing proves they are not: inside
  // strings, behind an escaped quote, inside comments, or after the first value.
  struct {
    std::string text_;
    std::string compact_;
  } const table[] = {
      {"[\"" + brackets + "\"]", "[\"" + brackets + "\"]"},
      {"[\"\\\"" + brackets + "\"]", "[\"\\\"" + brackets + "\"]"},
      {"// " + brackets + "\n[1]", "[1]"},
      {"[/* " + brackets + " */ 1]", "[1]"},
      {"{} " + brackets, "{}"},
      {"7 " + brackets, "7"},
      {"\"s\" " + brackets, "\"s\""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.text_.substr(0, 12));
    EXPECT_EQ(OnSmallStack(row.text_), row.compact_);
  }
}

// A missing file yields an empty map rather than an error. A present file goes through
// from_string, as the shared message prefix shows, with comments and trailing text treated the
// same way.
TEST(Jnode, FromFile) {
  const jnode missing = from_file("/nonexistent/dir/summary.json");
  EXPECT_EQ(missing.get_type(), jnode_type::kJNODE_MAP);
  EXPECT_EQ(to_string(missing, false), "{}");

  const temp_file good("{\"length\": 12, // size\n \"tracks\": []}\ntrailing");
  EXPECT_EQ(to_string(from_file(good.path()), false), "{\"length\":12,\"tracks\":[]}");

  const temp_file bad("{\"length\": ");
  try {
    from_file(bad.path());
    ADD_FAILURE() << "parsed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("from_string(std::string_ aJsonString): ", 0), 0u) << e.what();
  }
  // A directory opens but has no content to parse.
  EXPECT_THROW(from_file(good.dir()), std::runtime_error);
}

// The pretty form (true) indents members by three spaces, puts a short array on one line as "[ 1
// ]", and ends with a newline; the compact form has no spaces or newline.
TEST(Jnode, Texts) {
  jnode_map ba;
  ba.emplace("b", jnode(int32_t(1)));
  ba.emplace("a", jnode("x"));
  struct {
    std::string got_;
    const char* expected_;
  } const table[] = {
      {to_string(jnode(), false), "null"},
      {to_string(jlist{}, false), "[]"},
      {to_string(jnode_map(), true), "{}\n"},
      {to_string(jnode_map(), false), "{}"},
      {to_string(jnode_vector(), false), "[]"},
      {to_string(jnode(jnode_map()), false), "{}"},
      {to_string(ba, false), "{\"a\":\"x\",\"b\":1}"},
      {to_string(jnode(ba), false), "{\"a\":\"x\",\"b\":1}"},
      {to_string(ba, true), "{\n   \"a\" : \"x\",\n   \"b\" : 1\n}\n"},
      {to_string(jlist{jnode(true), jnode(2.5), jnode(nullptr)}, false), "[true,2.5,null]"},
      {to_string(jnode_vector{jnode(int64_t(-1)), jnode(jnode_vector())}, false), "[-1,[]]"},
      {to_string(jlist{jnode(int64_t(1))}, true), "[ 1 ]\n"},
      {to_string(jnode("t\"\n"), false), "\"t\\\"\\n\""},
  };
  for (const auto& row : table) EXPECT_EQ(row.got_, row.expected_);

  std::ostringstream out;
  // operator<< writes the compact form with no trailing newline, for jnode, jnode_map and
  // jnode_vector alike.
  out << jnode(ba) << '|' << ba << '|' << jnode_vector{jnode(int32_t(7))};
  EXPECT_EQ(out.str(), "{\"a\":\"x\",\"b\":1}|{\"a\":\"x\",\"b\":1}|[7]");
}

// Every integer type becomes kINT64. Unsigned 64-bit values above the int64 range are expected
// back in two's complement: 2^64-1 as -1, and 2^63 as -9223372036854775808.
TEST(Jnode, ValueConstructors) {
  const uint16_t u16 = 65535;
  const uint64_t u64 = std::numeric_limits<uint64_t>::max();
  const std::string text = "copied";
  struct {
    jnode node_;
    jnode_type type_;
    const char* compact_;
  } const table[] = {
      {jnode(u16), jnode_type::kINT64, "65535"},
      {jnode(int32_t(-7)), jnode_type::kINT64, "-7"},
      {jnode(std::numeric_limits<int64_t>::min()), jnode_type::kINT64, "-9223372036854775808"},
      {jnode(uint32_t(4294967295u)), jnode_type::kINT64, "4294967295"},
      {jnode(u64), jnode_type::kINT64, "-1"},
      {jnode(uint64_t(9223372036854775808ull)), jnode_type::kINT64, "-9223372036854775808"},
      {jnode(true), jnode_type::kBOOL, "true"},
      {jnode(0.25), jnode_type::kDOUBLE, "0.25"},
      {jnode(text), jnode_type::kSTRING, "\"copied\""},
      {jnode(std::string("moved")), jnode_type::kSTRING, "\"moved\""},
      {jnode("chars"), jnode_type::kSTRING, "\"chars\""},
      {jnode(nullptr), jnode_type::kNULLPTR, "null"},
      {jnode(), jnode_type::kNULLPTR, "null"},
      {jlist{}, jnode_type::kJNODE_VECTOR, "[]"},
      {jlist{jnode("a"), jnode(int32_t(1))}, jnode_type::kJNODE_VECTOR, "[\"a\",1]"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.compact_);
    EXPECT_EQ(row.node_.get_type(), row.type_);
    EXPECT_EQ(to_string(row.node_, false), row.compact_);
  }
  EXPECT_EQ(jnode(u64).asIntRef(), -1);
  EXPECT_EQ(jnode(u16).asIntRef(), 65535);
}

// Every kind, with each accessor tried on it: only its own kind passes.
TEST(Jnode, TypedAccessRefusesOtherKinds) {
  // One node of each of the seven kinds; null has no accessor, so it must pass none of them.
  const jnode nodes[] = {jnode(true),         jnode(int64_t(7)), jnode(2.5), jnode(jnode_map()),
                         jnode(jnode_vector()), jnode("s"),        jnode()};
  struct {
    jnode_type accepts_;
    const char* message_;
    std::function<void(jnode&)> call_;
    std::function<void(const jnode&)> const_call_;
  } const accessors[] = {
      {jnode_type::kBOOL, "variant::asBoolRef(): wrong type", [](jnode& n) { n.asBoolRef(); },
       [](const jnode& n) { n.asBoolRef(); }},
      {jnode_type::kINT64, "variant::asIntRef(): wrong type", [](jnode& n) { n.asIntRef(); },
       [](const jnode& n) { n.asIntRef(); }},
      {jnode_type::kDOUBLE, "variant::asDoubleRef(): wrong type", [](jnode& n) { n.asDoubleRef(); },
       [](const jnode& n) { n.asDoubleRef(); }},
      {jnode_type::kJNODE_MAP, "variant::asMapRef(): wrong type", [](jnode& n) { n.asMapRef(); },
       [](const jnode& n) { n.asMapRef(); }},
      {jnode_type::kJNODE_VECTOR, "variant::asVectorRef(): wrong type", [](jnode& n) { n.asVectorRef(); },
       [](const jnode& n) { n.asVectorRef(); }},
      {jnode_type::kSTRING, "variant::asStringRef(): wrong type", [](jnode& n) { n.asStringRef(); },
       [](const jnode& n) { n.asStringRef(); }},
  };
  for (const jnode& original : nodes) {
    for (const auto& accessor : accessors) {
      SCOPED_TRACE(std::string(accessor.message_) + " on " + to_string(original, false));
      // A copy, because call_ takes a non-const jnode& and the table holds const nodes.
      jnode node = original;
      if (node.get_type() == accessor.accepts_) {
        EXPECT_NO_THROW(accessor.call_(node));
        EXPECT_NO_THROW(accessor.const_call_(node));
        continue;
      }
      // Form 0 uses the non-const accessor and form 1 the const one; both must refuse with the
      // same message.
      for (int form = 0; form < 2; ++form) {
        try {
          form == 0 ? accessor.call_(node) : accessor.const_call_(node);
          ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), accessor.message_);
        }
      }
    }
    // asDouble converts an integer and passes a double; nothing else.
    if (original.get_type() == jnode_type::kINT64) {
      // 7 is the kINT64 node above, converted; 2.5 is the kDOUBLE node, passed through.
      EXPECT_EQ(original.asDouble(), 7.0);
    } else if (original.get_type() == jnode_type::kDOUBLE) {
      EXPECT_EQ(original.asDouble(), 2.5);
    } else {
      try {
        original.asDouble();
        ADD_FAILURE() << "asDouble accepted " << original;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "variant::as_int_val(): wrong type");
      }
    }
  }
}

TEST(Jnode, WriteAccessInPlace) {
  jnode root = from_string("{\"a\": [1, 2], \"s\": \"x\"}");
  // The references are writable in place; operator[] on the map below inserts the absent key "n",
  // which then prints in sorted position.
  root.asMapRef()["a"].asVectorRef()[1].asIntRef() = 5;
  root.asMapRef()["s"].asStringRef() += "y";
  root.asMapRef()["n"] = jnode(false);
  EXPECT_EQ(to_string(root, false), "{\"a\":[1,5],\"n\":false,\"s\":\"xy\"}");
}

TEST(Jnode, CopyIsDeep) {
  const jnode original = from_string("{\"a\": [1, {\"b\": \"x\"}]}");
  // Changing a value three levels down in the copy must leave the original's text unchanged.
  jnode copy = original;
  copy.asMapRef()["a"].asVectorRef()[1].asMapRef()["b"].asStringRef() = "changed";
  EXPECT_EQ(to_string(original, false), "{\"a\":[1,{\"b\":\"x\"}]}");
  EXPECT_EQ(to_string(copy, false), "{\"a\":[1,{\"b\":\"changed\"}]}");
}

// A growing jnode_vector moves its items instead of copying whole subtrees.
static_assert(std::is_nothrow_move_constructible_v<jnode>);
static_assert(std::is_nothrow_move_assignable_v<jnode>);
// No silent conversions into nodes.
static_assert(!std::is_convertible_v<int32_t, jnode>);
static_assert(!std::is_convertible_v<std::string, jnode>);

// A moved-from node keeps its kind: containers and strings are left empty, while scalars keep
// their value, as each row's after_ shows.
TEST(Jnode, MovedFromKeepsItsKind) {
  struct {
    jnode source_;
    const char* after_;
  } table[] = {
      {jlist{jnode(int32_t(1))}, "[]"},
      {from_string("{\"a\":1}"), "{}"},
      {jnode("text"), "\"\""},
      {jnode(int64_t(42)), "42"},
      {jnode(true), "true"},
      {jnode(1.5), "1.5"},
      {jnode(), "null"},
  };
  for (auto& row : table) {
    const std::string before = to_string(row.source_, false);
    SCOPED_TRACE(before);
    const jnode_type type = row.source_.get_type();
    jnode constructed(std::move(row.source_));
    EXPECT_EQ(to_string(constructed, false), before);
    EXPECT_EQ(row.source_.get_type(), type);
    EXPECT_EQ(to_string(row.source_, false), row.after_);

    // Move assignment, onto a node of another kind and of the same kind.
    for (jnode target : {jnode(int32_t(0)), jnode(constructed)}) {
      // A copy is moved from, so constructed stays intact for the second pass.
      jnode source = constructed;
      target = std::move(source);
      EXPECT_EQ(to_string(target, false), before);
      EXPECT_EQ(source.get_type(), type);
      EXPECT_EQ(to_string(source, false), row.after_);
    }
  }
}

TEST(Jnode, CopyAssignmentChangesKind) {
  jnode map_node = from_string("{\"a\":1}");
  const jnode text("s");
  map_node = text;
  EXPECT_EQ(map_node.get_type(), jnode_type::kSTRING);
  EXPECT_EQ(map_node.asStringRef(), "s");

  jnode other("longer text in place");
  other = text;
  EXPECT_EQ(other.asStringRef(), "s");
  EXPECT_EQ(text.asStringRef(), "s");

  jnode scalar(int32_t(3));
  scalar = from_string("[1,2]");
  EXPECT_EQ(to_string(scalar, false), "[1,2]");
  scalar = jnode(2.5);
  EXPECT_EQ(scalar.asDoubleRef(), 2.5);

  // Self-assignment, by copy and by move through the same object, must leave the value unchanged.
  jnode self = from_string("{\"a\":[1]}");
  const jnode& alias = self;
  self = alias;
  EXPECT_EQ(to_string(self, false), "{\"a\":[1]}");
  self = std::move(self);
  EXPECT_EQ(to_string(self, false), "{\"a\":[1]}");
}

// Walking down a tree by assigning a child to its parent: the child lives in
// the subtree the assignment replaces, and must be taken out before the old
// value goes.
TEST(Jnode, AssignFromOwnSubtree) {
  const char* doc = "{\"a\": {\"b\": [\"x\", {\"c\": \"deep text that is not a small string\"}]}}";
  struct {
    std::function<void(jnode&)> assign_;
    const char* expected_;
  } const table[] = {
      {[](jnode& n) { n = n.asMapRef()["a"]; }, "{\"b\":[\"x\",{\"c\":\"deep text that is not a small string\"}]}"},
      {[](jnode& n) { n = std::move(n.asMapRef()["a"]); }, "{\"b\":[\"x\",{\"c\":\"deep text that is not a small string\"}]}"},
      {[](jnode& n) { n = n.asMapRef()["a"].asMapRef()["b"]; }, "[\"x\",{\"c\":\"deep text that is not a small string\"}]"},
      {[](jnode& n) { n = std::move(n.asMapRef()["a"].asMapRef()["b"]); }, "[\"x\",{\"c\":\"deep text that is not a small string\"}]"},
      {[](jnode& n) { n = n.asMapRef()["a"].asMapRef()["b"].asVectorRef()[1].asMapRef()["c"]; }, "\"deep text that is not a small string\""},
      {[](jnode& n) { n = std::move(n.asMapRef()["a"].asMapRef()["b"].asVectorRef()[1].asMapRef()["c"]); }, "\"deep text that is not a small string\""},
      {[](jnode& n) { n = n.asMapRef()["a"].asMapRef()["b"].asVectorRef()[1]; }, "{\"c\":\"deep text that is not a small string\"}"},
      {[](jnode& n) {
         // Here the assignment target is an inner node rather than the root, replacing the array
         // under "b" with one of its own items.
         jnode& b = n.asMapRef()["a"].asMapRef()["b"];
         b = b.asVectorRef()[1];
       },
       "{\"a\":{\"b\":{\"c\":\"deep text that is not a small string\"}}}"},
      {[](jnode& n) {
         jnode& b = n.asMapRef()["a"].asMapRef()["b"];
         b = std::move(b.asVectorRef()[0]);
       },
       "{\"a\":{\"b\":\"x\"}}"},
  };
  // Each row parses a fresh tree, since every assignment discards part of the previous one.
  for (const auto& row : table) {
    SCOPED_TRACE(row.expected_);
    jnode root = from_string(doc);
    row.assign_(root);
    EXPECT_EQ(to_string(root, false), row.expected_);
  }
}

TEST(Jnode, StreamExtraction) {
  // Extraction reads only the first value; " [true]" is left unread in the stream.
  std::istringstream in("{\"a\": [1, 2.5]} [true]");
  jnode node;
  in >> node;
  EXPECT_EQ(to_string(node, false), "{\"a\":[1,2.5]}");

  jnode kept = from_string("{\"keep\":1}");
  std::istringstream bad("{\"a\": ");
  // A failed extraction leaves the target as it was, for a syntax error and below for an
  // out-of-range number alike.
  EXPECT_THROW(bad >> kept, Json::RuntimeError);
  EXPECT_EQ(to_string(kept, false), "{\"keep\":1}");

  std::istringstream big("18446744073709551615");
  EXPECT_THROW(big >> kept, Json::LogicError);
  EXPECT_EQ(to_string(kept, false), "{\"keep\":1}");

  // The same nesting bound as from_string.
  std::istringstream deepest(Nested(128));
  deepest >> node;
  EXPECT_EQ(to_string(node, false), Nested(128));
  std::istringstream deep("\n" + Nested(600));
  try {
    deep >> kept;
    ADD_FAILURE() << "parsed";
  } catch (const Json::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "* Line 2, Column 129\n  Nesting deeper than 128 arrays or objects\n");
  }
  EXPECT_EQ(to_string(kept, false), "{\"keep\":1}");

  // The extraction skips a leading byte order mark; the bound looks behind it.
  const std::string bom = "\xEF\xBB\xBF";
  std::istringstream marked(bom + "[1]");
  marked >> node;
  EXPECT_EQ(to_string(node, false), "[1]");
  std::istringstream marked_deep(bom + "\n" + Nested(600));
  try {
    marked_deep >> kept;
    ADD_FAILURE() << "parsed";
  } catch (const Json::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "* Line 2, Column 129\n  Nesting deeper than 128 arrays or objects\n");
  }
  EXPECT_EQ(to_string(kept, false), "{\"keep\":1}");
}

}  // namespace
