// The measure that guards parsing: what it counts, where it stops, and how
// the parsers refuse a text by it.
#include <tarn/support/jnode.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using Tarn::Support::from_string;
using Tarn::Support::jnode;
using Tarn::Support::jnode_text_shape;
using Tarn::Support::Jnode__MeasureText;

const std::string kBOM = "\xEF\xBB\xBF";
const std::string kNESTING = "  Nesting deeper than 128 arrays or objects\n";

std::string _T_nested(size_t aDepth) { return std::string(aDepth, '[') + std::string(aDepth, ']'); }

// Each text read with small bounds, so that the rows show which bound stops
// the scan and where.
TEST(JnodeMeasure, CountsTheFirstValueAsTheReadersMeetIt) {
  struct {
    const char* name_;
    std::string text_;
    size_t max_depth_;
    size_t max_values_;
    jnode_text_shape expected_;
  } const table[] = {
      {"empty text", "", 4, 100, {0, 0, 0}},
      {"scalars of every kind", "[-12.5e+3, true, \"s\", null]", 4, 100, {1, 5, 26}},
      {"member names are not values", "{\"a\":1, \"b\" : [true,{}]}", 4, 100, {3, 5, 23}},
      {"depth bound passed at the bracket", "[[[0]]]", 2, 100, {3, 2, 2}},
      {"depth bound passed by objects", "{\"a\":{\"b\":{", 2, 100, {3, 2, 10}},
      {"value bound passed at the value", "[0,1,2]", 4, 3, {1, 4, 5}},
      {"depth is checked before the value it adds", "[[", 1, 1, {2, 1, 1}},
      {"brackets in strings, escaped quotes", "[\"[[[\\\"[[\"]", 2, 100, {1, 2, 10}},
      {"brackets in a block comment", "/* [[[ */ [0]", 2, 100, {1, 2, 12}},
      {"unclosed block comment ends the scan", "[/* [[[", 2, 100, {1, 1, 1}},
      {"line comment to the end of the text", "// [[[", 2, 100, {0, 0, 6}},
      {"line comment ended by LF", "// c\n[[[", 2, 100, {3, 2, 7}},
      {"line comment ended by CR alone", "// c\r[[[", 2, 100, {3, 2, 7}},
      {"line comment ended by CR LF", "// c\r\n[[[", 2, 100, {3, 2, 8}},
      {"block comment holding a CR", "/* \r [[[ */ [[[", 2, 100, {3, 2, 14}},
      {"text behind the first value is not read", "[] [[[", 2, 100, {1, 1, 1}},
      {"a scalar first value ends the scan", "7 [[[", 2, 100, {0, 1, 0}},
      {"a string first value ends the scan", "\"s\" [[[", 2, 100, {0, 1, 0}},
      {"white space is only the readers'", "\v[[[", 2, 100, {0, 1, 0}},
      // The stream reader skips a byte order mark; the scan looks behind it
      // whatever the reader.
      {"byte order mark skipped", kBOM + "[[[", 2, 100, {3, 2, 5}},
      {"only one byte order mark skipped", kBOM + kBOM + "[[[", 2, 100, {0, 1, 3}},
      {"byte order mark only at the start", " " + kBOM + "[[[", 2, 100, {0, 1, 1}},
      // Refusing more than the reader would is safe; the reader stops at a
      // leading comma or colon, the scan reads on.
      {"leading comma", ", [[[", 2, 100, {3, 2, 4}},
      {"leading colon", ": [[[", 2, 100, {3, 2, 4}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name_);
    const jnode_text_shape shape = Jnode__MeasureText(row.text_, row.max_depth_, row.max_values_);
    EXPECT_EQ(shape.depth_, row.expected_.depth_);
    EXPECT_EQ(shape.values_, row.expected_.values_);
    EXPECT_EQ(shape.offset_, row.expected_.offset_);
  }
}

// One pass whatever the bounds: unbounded counts run to the first value's
// end; a text that opens far more levels than allowed stops at the first one
// past the bound.
TEST(JnodeMeasure, LargeTexts) {
  const jnode_text_shape deep = Jnode__MeasureText(std::string(1000000, '['), 32, SIZE_MAX);
  EXPECT_EQ(deep.depth_, 33u);
  EXPECT_EQ(deep.offset_, 32u);
  const jnode_text_shape all = Jnode__MeasureText(_T_nested(5000), SIZE_MAX, SIZE_MAX);
  EXPECT_EQ(all.depth_, 5000u);
  EXPECT_EQ(all.values_, 5000u);
  EXPECT_EQ(all.offset_, 9999u);
}

// Both parsers refuse by the measure, with the position counted as the
// stream reader counts it, behind a byte order mark.
TEST(JnodeMeasure, ParsersRefuseWhatPassesTheNestingBound) {
  const std::string prefix = "from_string(std::string_ aJsonString): ";
  struct {
    const char* name_;
    std::string text_;
    std::string error_;
  } const table[] = {
      {"byte order mark", kBOM + "\n  " + _T_nested(600), "* Line 2, Column 131\n" + kNESTING},
      {"byte order mark, line comment ended by CR", kBOM + "// c\r" + _T_nested(600), "* Line 2, Column 129\n" + kNESTING},
      {"leading comma", ", " + _T_nested(600), "* Line 1, Column 131\n" + kNESTING},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name_);
    try {
      from_string(row.text_);
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), prefix + row.error_);
    }
    std::istringstream in(row.text_);
    jnode node;
    try {
      in >> node;
      ADD_FAILURE() << "parsed";
    } catch (const Json::RuntimeError& e) {
      EXPECT_EQ(e.what(), row.error_);
    }
  }
}

}  // namespace
