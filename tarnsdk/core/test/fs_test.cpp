/*
 * Tests the Fs__ helpers against a real file system and against the captured log: creating and
 * removing directory trees, checking for a directory, loading text by pieces or whole, and disk
 * and file figures. Most tests use the FsTree fixture, which clears the log capture before each
 * test and builds every path under a fresh scratch directory that is removed with its content
 * afterwards. The _T_umask and _T_chdir guards change process-wide state (the umask, the working
 * directory) for one scope and put it back in their destructors. Log checks compare level, exact
 * text and function name, so rewording a message in the helpers breaks these tests.
 */
#include <tarn/support/fs.h>
#include <tarn/testing/log_capture.h>
#include <tarn/testing/scratch.h>
#include <tarn/types/exceptions.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using namespace Tarn;
using namespace Tarn::Support;
using namespace Tarn::Testing;

// A fresh temporary directory per test, removed with everything in it.
class FsTree : public ::testing::Test {
 protected:
  // Records left by an earlier test would otherwise show up in this test's "no log" and count
  // checks.
  void SetUp() override { LogCapture__Clear(); }
  std::string Path(const std::string& aRelative) const { return root_ + "/" + aRelative; }
  void Dir(const std::string& aRelative) const {
    // A fatal assertion inside a helper returns only from the helper, not from the test, so the
    // calling test goes on after a failed mkdir.
    ASSERT_EQ(mkdir(Path(aRelative).c_str(), 0755), 0) << aRelative;
  }
  void File(const std::string& aRelative, const std::string& aText = "x") const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, and a
    // failed write is not checked.
    std::ofstream(Path(aRelative), std::ios::binary) << aText;
  }
  void Link(const std::string& aTarget, const std::string& aRelative) const {
    ASSERT_EQ(symlink(aTarget.c_str(), Path(aRelative).c_str()), 0) << aRelative;
  }
  bool Exists(const std::string& aRelative) const {
    struct stat info;
    // lstat does not follow links, so a link counts as existing even when its target is gone.
    return lstat(Path(aRelative).c_str(), &info) == 0;
  }
  bool IsDir(const std::string& aRelative) const {
    struct stat info;
    // Through lstat a link to a directory is not a directory here.
    return lstat(Path(aRelative).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  mode_t Mode(const std::string& aRelative) const {
    struct stat info;
    // stat follows links; masking with 07777 keeps the permission, setuid, setgid and sticky bits
    // and drops the file-type bits, so a directory made with 0755 reads back as 0755, not 040755.
    EXPECT_EQ(stat(Path(aRelative).c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  // scratch_ is declared before root_, so it is built first and root_ can copy its path; swapping
  // the two declarations would read an object not yet built.
  const scratch_dir scratch_{"tarn-fs"};
  const std::string root_ = scratch_.path();
};

// Runs a piece of a test under a given umask and restores the old one.
class _T_umask {
 public:
  // umask returns the previous mask, which is kept for the destructor.
  explicit _T_umask(mode_t aMask) : old_(umask(aMask)) {}
  ~_T_umask() { umask(old_); }

 private:
  mode_t old_;
};

// Runs a piece of a test in a given working directory.
class _T_chdir {
 public:
  explicit _T_chdir(const std::string& aDir) {
    // With a null buffer and size 0 glibc allocates the buffer itself; its text is copied into
    // old_ and the buffer freed at once.
    char* old = getcwd(nullptr, 0);
    old_ = old;
    std::free(old);
    EXPECT_EQ(chdir(aDir.c_str()), 0);
  }
  // The saved directory is restored when the scope ends, also when an ASSERT leaves the test
  // early.
  ~_T_chdir() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// ---------------------------------------------------------------- Fs__MkDir

TEST_F(FsTree, MkDirCreatesMissingParents) {
  // The doubled slash and the "." are dropped, so exactly three directories are made: x, x/y and
  // x/y/z.
  EXPECT_EQ(Fs__MkDir(Path("x//y/./z").c_str(), 0755), 0);
  EXPECT_TRUE(IsDir("x"));
  EXPECT_TRUE(IsDir("x/y"));
  EXPECT_TRUE(IsDir("x/y/z"));
  // Creating missing parents is normal work and logs nothing.
  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();

  // Existing: nothing to do, nothing logged.
  EXPECT_EQ(Fs__MkDir(Path("x/y/z").c_str(), 0700), 0);
  // The scratch root already exists, so this is the plain "already there" case too.
  EXPECT_EQ(Fs__MkDir(root_.c_str(), 0700), 0);
  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
}

TEST_F(FsTree, MkDirRelativePath) {
  // The relative paths below resolve against root_ until this guard goes out of scope.
  _T_chdir in(root_);
  EXPECT_EQ(Fs__MkDir("a/b/c", 0755), 0);
  EXPECT_TRUE(IsDir("a"));
  EXPECT_TRUE(IsDir("a/b"));
  EXPECT_TRUE(IsDir("a/b/c"));
  // "a/../d/./e" normalises to "d/e", so d is made as a parent of e.
  EXPECT_EQ(Fs__MkDir("a/../d/./e", 0755), 0);
  EXPECT_TRUE(IsDir("d/e"));
}

// A spelling that the system cannot resolve ("gone" does not exist) but that
// names an existing directory once normalised: the directory is there, so
// that is success, not EEXIST.
TEST_F(FsTree, MkDirOnAnExistingDirectorySpelledThroughAMissingName) {
  Dir("b");
  // "gone/../b" normalises to "b", which exists: success with no log, and "gone" is never created
  // on the way.
  EXPECT_EQ(Fs__MkDir(Path("gone/../b").c_str(), 0755), 0);
  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
  EXPECT_FALSE(Exists("gone"));
  // The same spelling with a missing leaf: only "c" is made.
  EXPECT_EQ(Fs__MkDir(Path("gone/../c").c_str(), 0755), 0);
  EXPECT_TRUE(IsDir("c"));
}

// Only the permission bits of the given mode reach mkdir, and the umask still applies: 04755 and
// 0170755 both give 0755, 02750 gives 0750, and 0777 under umask 022 gives 0755.
TEST_F(FsTree, MkDirUsesOnlyThePermissionBits) {
  struct mode_case {
    unsigned int given_;
    mode_t mask_;
    mode_t created_;
  };
  const mode_case table[] = {
      {04755, 0, 0755}, {02750, 0, 0750}, {01777, 0, 0777},
      {0700, 0, 0700},  {0777, 022, 0755}, {0170755, 0, 0755},
  };
  int n = 0;
  for (const auto& c : table) {
    SCOPED_TRACE(std::to_string(c.given_));
    // Each case gets its own top directory m0, m1, ..., so no case finds a leaf left by an earlier
    // one, which would be kept with its old mode.
    const std::string name = "m" + std::to_string(n++);
    {
      // The inner block restores the mask before the checks below, and the guard's destructor also
      // restores it when the ASSERT leaves the loop.
      _T_umask mask(c.mask_);
      ASSERT_EQ(Fs__MkDir(Path(name + "/p/leaf").c_str(), c.given_), 0);
    }
    EXPECT_EQ(Mode(name + "/p/leaf"), c.created_);
    // Missing parents are created with the same bits as the leaf.
    EXPECT_EQ(Mode(name + "/p"), c.created_);  // parents alike
  }
}

TEST_F(FsTree, MkDirRefusals) {
  File("file");

  struct refusal_case {
    const char* name_;
    const char* path_;
    int result_;
    std::string line_;  // empty: no log line
  };
  // The table stores c_str() pointers, so these strings are named and must outlive it.
  const std::string fileAsLeaf = Path("file");
  const std::string fileAsParent = Path("file/sub/leaf");
  // Null and empty paths are refused with EINVAL and no log; a file where the leaf should be gives
  // EEXIST; a file used as a parent gives ENOTDIR, reported for "file/sub", the first mkdir that
  // was tried below it.
  const refusal_case table[] = {
      {"null", nullptr, EINVAL, ""},
      {"empty", "", EINVAL, ""},
      {"a file in the way", fileAsLeaf.c_str(), EEXIST,
       "fail: mkdir <" + fileAsLeaf + "> (" + strerror(EEXIST) + ")"},
      {"a file as a parent", fileAsParent.c_str(), ENOTDIR,
       "fail: mkdir <" + Path("file/sub") + "> (" + strerror(ENOTDIR) + ")"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name_);
    LogCapture__Clear();
    EXPECT_EQ(Fs__MkDir(c.path_, 0755), c.result_);
    if (c.line_.empty()) {
      EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
    } else {
      EXPECT_TRUE(LogCapture__Has(1, c.line_, "Fs__MkDir")) << LogCapture__Dump();
      // The failure is logged once, at level 1, and nothing else is.
      EXPECT_EQ(LogCapture__Records().size(), 1u) << LogCapture__Dump();
    }
  }
}

// Normalised paths must fit the 4096-byte buffer with their NUL.
TEST_F(FsTree, PathTooLong) {
  struct long_case {
    size_t length_;
    bool fits_;
  };
  // 4095 bytes plus the NUL exactly fill the 4096-byte buffer; 4096 and 5000 bytes do not.
  for (const long_case c : {long_case{4095, true}, long_case{4096, false}, long_case{5000, false}}) {
    SCOPED_TRACE(c.length_);
    // "/<root>/" then segments of 200 bytes, cut to the wanted length.
    std::string path = root_ + "/";
    while (path.size() < c.length_) path += std::string(200, 'n') + "/";
    path.resize(c.length_);
    // A cut right after a slash would leave a trailing slash that normalisation could drop, making
    // the path one byte shorter than the case asks for.
    if (path.back() == '/') path.back() = 'n';
    LogCapture__Clear();
    // min-size is the length that did not fit and size the buffer; as the path has no "." or
    // doubled slashes, the normalised length equals c.length_.
    const std::string line = "fail: PathNormalize <" + path + "> (min-size:" +
                             std::to_string(c.length_) + ", size:4096)";
    // The call is made in every case; only the failing lengths check its result.
    const int mkdirResult = Fs__MkDir(path.c_str(), 0755);
    if (c.fits_) {
      // Fits our buffer; the system itself refuses names of 255 bytes or
      // more, so only the absence of our own refusal is checked here.
      EXPECT_EQ(LogCapture__Count(line), 0u) << LogCapture__Dump();
      // The real mkdir may fail here on the 255-byte-and-longer names, so its result is not
      // checked.
      continue;
    }
    EXPECT_EQ(mkdirResult, EINVAL);
    EXPECT_TRUE(LogCapture__Has(1, line, "Fs__MkDir")) << LogCapture__Dump();
    LogCapture__Clear();
    // The removal helper normalises through the same buffer and refuses the same path, returning
    // false and logging the same line under its own name.
    EXPECT_FALSE(Fs__RmEmptyDirsR(path.c_str()));
    EXPECT_TRUE(LogCapture__Has(1, line, "Fs__RmEmptyDirsR")) << LogCapture__Dump();
  }
}

// ---------------------------------------------------------- Fs__RmEmptyDirsR

TEST_F(FsTree, RmEmptyDirsRemovesAWholeEmptyTree) {
  // A tree of empty directories only: t with a, a/b, a/b/c, d, e and e/f.
  for (const char* d : {"t", "t/a", "t/a/b", "t/a/b/c", "t/d", "t/e", "t/e/f"}) Dir(d);
  // True means everything, the top included, was removed.
  EXPECT_TRUE(Fs__RmEmptyDirsR(Path("t").c_str()));
  EXPECT_FALSE(Exists("t"));
  // One "exec" trace announces the top; a "done" trace follows each directory removed, checked
  // here for the deepest leaf and for a sibling.
  EXPECT_TRUE(LogCapture__Has(4, "exec: rmdir <" + Path("t") + "> (empty:true)", "Fs__RmEmptyDirsR"))
      << LogCapture__Dump();
  EXPECT_TRUE(LogCapture__Has(4, "done: rmdir <" + Path("t/a/b/c") + ">")) << LogCapture__Dump();
  EXPECT_TRUE(LogCapture__Has(4, "done: rmdir <" + Path("t/d") + ">")) << LogCapture__Dump();
  // Every record is a level-4 trace: success logs no failures.
  for (const auto& r : LogCapture__Records()) EXPECT_EQ(r.level_, 4) << r.message_;

  // A single empty directory goes at once.
  Dir("single");
  LogCapture__Clear();
  // The trailing slash is accepted, and the log names the directory without it, so the path is
  // normalised before use.
  EXPECT_TRUE(Fs__RmEmptyDirsR(Path("single/").c_str()));
  EXPECT_FALSE(Exists("single"));
  EXPECT_TRUE(LogCapture__Has(4, "done: rmdir <" + Path("single") + ">")) << LogCapture__Dump();
}

// The file keeps its directory and every directory above it (c, b, a, t), while empty side
// branches (t/a/empty, t/d with t/d/e) still go.
TEST_F(FsTree, RmEmptyDirsKeepsThePathToAFile) {
  for (const char* d : {"t", "t/a", "t/a/b", "t/a/b/c", "t/a/empty", "t/d", "t/d/e"}) Dir(d);
  File("t/a/b/c/keep.txt");
  // False because the top could not be removed, not because anything failed.
  EXPECT_FALSE(Fs__RmEmptyDirsR(Path("t").c_str()));
  EXPECT_TRUE(Exists("t/a/b/c/keep.txt"));
  EXPECT_TRUE(IsDir("t/a/b/c"));
  EXPECT_FALSE(Exists("t/a/empty"));
  EXPECT_FALSE(Exists("t/d"));
  // Keeping a file is no failure: nothing above level 4.
  for (const auto& r : LogCapture__Records()) EXPECT_EQ(r.level_, 4) << r.message_;
}

// The link is removed neither as an entry nor through its target, so sub and t stay and the result
// is false.
TEST_F(FsTree, RmEmptyDirsDoesNotFollowLinks) {
  for (const char* d : {"t", "t/sub", "target", "target/inner"}) Dir(d);
  Link(Path("target"), "t/sub/link");
  EXPECT_FALSE(Fs__RmEmptyDirsR(Path("t").c_str()));
  EXPECT_TRUE(Exists("t/sub/link"));
  // Nothing inside the link's target is touched, so the walk did not descend into it.
  EXPECT_TRUE(IsDir("target/inner"));  // the link's target is left alone
}

// A missing path counts as done (true) without a log; a regular file and an empty text are false
// without a log; "." is false with a level-2 failure, as rmdir refuses "." with EINVAL.
TEST_F(FsTree, RmEmptyDirsSimpleOutcomes) {
  File("file");
  struct simple_case {
    const char* name_;
    std::string path_;
    bool result_;
    std::string line_;  // empty: no log line at all
    int level_;
  };
  const simple_case table[] = {
      {"missing", Path("missing"), true, "", 0},
      {"regular file", Path("file"), false, "", 0},
      {"empty text", "", false, "", 0},
      {"dot", ".", false, std::string("fail: rmdir <.> (") + strerror(EINVAL) + ")", 2},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name_);
    LogCapture__Clear();
    EXPECT_EQ(Fs__RmEmptyDirsR(c.path_.c_str()), c.result_);
    if (c.line_.empty()) {
      EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
    } else {
      EXPECT_TRUE(LogCapture__Has(c.level_, c.line_, "Fs__RmEmptyDirsR")) << LogCapture__Dump();
    }
  }
  LogCapture__Clear();
  // The cast makes nullptr pick the const char* overload.
  EXPECT_FALSE(Fs__RmEmptyDirsR(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
  // None of the calls above removed the regular file.
  EXPECT_TRUE(Exists("file"));
}

// The worker on a small buffer: an entry whose path does not fit is logged
// and kept, and its directory then stays; the buffer is never overrun, even
// when the directory's own path already fills it.
TEST_F(FsTree, RmEmptyDirsSkipsEntriesThatDoNotFit) {
  // Two empty children of different name lengths, so a buffer size can let one fit and not the
  // other.
  for (const char* d : {"t", "t/ab", "t/abcdefgh"}) Dir(d);
  const std::string top = Path("t");

  struct fit_case {
    size_t size_;       // buffer size handed to the worker
    bool removed_ab_;   // "t/ab" fits
    bool removed_long_; // "t/abcdefgh" fits
  };
  // top + "/ab" needs top.size() + 4 bytes with the NUL.
  const fit_case table[] = {
      {top.size() + 1, false, false},   // the path alone fills the buffer
      {top.size() + 4, true, false},
      {top.size() + 10, true, true},
  };
  // With a capacity of top.size()+4, top plus "/ab" and its NUL fit exactly, while "/abcdefgh"
  // needs top.size()+10 and is skipped.
  for (const auto& c : table) {
    SCOPED_TRACE(c.size_);
    // Earlier cases removed some of these, so they are made again; a mkdir on one that still
    // exists just fails and is ignored.
    for (const char* d : {"t", "t/ab", "t/abcdefgh"}) mkdir(Path(d).c_str(), 0755);
    LogCapture__Clear();
    // The vector is 64 bytes larger than the capacity given to the worker and filled with '#', so
    // any write past c.size_ shows in the check below.
    std::vector<char> buffer(c.size_ + 64, '#');
    // The worker extends the path in place after the current length, so the buffer starts with the
    // top path and its NUL.
    std::memcpy(buffer.data(), top.c_str(), top.size() + 1);
    const bool all = c.removed_ab_ && c.removed_long_;
    // Arguments are the buffer, the length of the path in it, and the capacity; the result is true
    // only when both children and then the top went.
    EXPECT_EQ(Fs__RmEmptyDirsR(buffer.data(), top.size(), c.size_), all);
    EXPECT_EQ(Exists("t/ab"), !c.removed_ab_);
    EXPECT_EQ(Exists("t/abcdefgh"), !c.removed_long_);
    // The top goes only when both children went.
    EXPECT_EQ(Exists("t"), !all);
    for (size_t i = c.size_; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << i;
    if (!c.removed_long_) {
      // size is the bytes the long entry needs with its NUL, top.size()+10; max-size is the
      // capacity handed in.
      const std::string line = "fail: path is too long (size:" + std::to_string(top.size() + 10) +
                               ", max-size:" + std::to_string(c.size_) + ")";
      EXPECT_TRUE(LogCapture__Has(2, line, "Fs__RmEmptyDirsR")) << LogCapture__Dump();
      // The skipped entry shows up as the system's refusal of the last rmdir.
      EXPECT_TRUE(LogCapture__Has(2, "fail: rmdir <" + top + "> (" + strerror(ENOTEMPTY) + ")"))
          << LogCapture__Dump();
      // After the walk the buffer holds the top path again, cut at its original length.
      EXPECT_STREQ(buffer.data(), top.c_str());  // the path is given back intact
    }
  }
}

// A real tree deeper than the path buffer: the part that cannot be named is
// left in place, and so is everything above it.
TEST_F(FsTree, RmEmptyDirsOnATreeDeeperThanThePathBuffer) {
  // Names of 250 bytes make each level add 251 bytes to the absolute path.
  const std::string name(250, 'd');
  Dir("deep");
  size_t levels = 0;
  {
    // The tree is built by relative names from inside it, since absolute paths past the system
    // limit would be refused.
    _T_chdir in(Path("deep"));
    // Levels are added until the absolute path passes 4600 bytes, well beyond the 4096-byte
    // buffer.
    for (size_t length = Path("deep").size(); length < 4600; length += name.size() + 1) {
      ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
      ASSERT_EQ(chdir(name.c_str()), 0);
      ++levels;
    }
  }
  // The unnamable bottom stays, so every level above it, down to the first child of deep, stays
  // too.
  EXPECT_FALSE(Fs__RmEmptyDirsR(Path("deep").c_str()));
  EXPECT_TRUE(IsDir("deep/" + name));
  bool tooLong = false;
  for (const auto& r : LogCapture__Records()) {
    // Only the prefix and the 4096 maximum are matched; the needed size depends on the length of
    // the scratch path.
    tooLong |= r.message_.rfind("fail: path is too long (size:", 0) == 0 &&
               r.message_.find(", max-size:4096)") != std::string::npos;
  }
  EXPECT_TRUE(tooLong) << LogCapture__Dump();

  // Clean up from the bottom, by relative names.
  {
    _T_chdir in(Path("deep"));
    // Cleanup goes to the bottom first, since rmdir needs each directory empty, and relative names
    // keep every call short.
    for (size_t i = 0; i < levels; ++i) ASSERT_EQ(chdir(name.c_str()), 0);
    for (size_t i = 0; i < levels; ++i) {
      ASSERT_EQ(chdir(".."), 0);
      ASSERT_EQ(rmdir(name.c_str()), 0);
    }
  }
}

// ------------------------------------------------------------ Fs__TestDirPath

TEST_F(FsTree, TestDirPath) {
  Dir("d");
  File("f");
  Link(Path("d"), "link-to-dir");
  EXPECT_TRUE(Fs__TestDirPath(Path("d").c_str()));
  // A link to a directory counts as a directory, so the check follows links.
  EXPECT_TRUE(Fs__TestDirPath(Path("link-to-dir").c_str()));
  EXPECT_FALSE(Fs__TestDirPath(Path("f").c_str()));
  // A plain file is false without a log.
  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
  EXPECT_FALSE(Fs__TestDirPath(Path("missing").c_str()));
  // A missing path is false and logged at level 4 as a failed stat.
  EXPECT_TRUE(LogCapture__Has(4, "fail: stat <" + Path("missing") + "> (" + strerror(ENOENT) + ")",
                              "Fs__TestDirPath"))
      << LogCapture__Dump();
}

// ------------------------------------------------------------- text loading

TEST(FsText, LoadTextStreamPieces) {
  struct text_case {
    std::string text_;
    char delim_;
    std::vector<std::string> pieces_;
  };
  // The text is split at the delimiter with nothing stripped: a final delimiter adds no empty
  // piece, a missing one still yields the last piece, empty text yields none, and "\n\n" yields
  // two empty pieces.
  const text_case table[] = {
      {"a\n\nb\n", '\n', {"a", "", "b"}},
      {"a\nb", '\n', {"a", "b"}},  // no final delimiter
      {"", '\n', {}},
      {"\n", '\n', {""}},
      {"\n\n", '\n', {"", ""}},
      {"a\r\nb\r\n", '\n', {"a\r", "b\r"}},  // nothing stripped
      {"x,,y,", ',', {"x", "", "y"}},
      {" lead and trail ", ',', {" lead and trail "}},
      {std::string("n\0ul\nz", 6), '\n', {std::string("n\0ul", 4), "z"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.text_);
    std::istringstream stream(c.text_);
    std::vector<std::string> pieces;
    // The handler returns true to go on; the function returns true when every piece was accepted.
    EXPECT_TRUE(Fs__LoadTextStream(stream, c.delim_, [&](const std::string& aPiece) {
      pieces.push_back(aPiece);
      return true;
    }));
    EXPECT_EQ(pieces, c.pieces_);
  }
}

TEST(FsText, LoadTextStreamHandlerStopsEarly) {
  std::istringstream stream("a\nb\nc\n");
  int calls = 0;
  EXPECT_FALSE(Fs__LoadTextStream(stream, '\n', [&](const std::string&) {
    ++calls;
    return false;
  }));
  // A handler returning false stops the reading after that piece, and the function returns false.
  EXPECT_EQ(calls, 1);

  std::istringstream again("a\nb\nc\n");
  std::vector<std::string> pieces;
  EXPECT_FALSE(Fs__LoadTextStream(again, '\n', [&](const std::string& aPiece) {
    pieces.push_back(aPiece);
    return aPiece != "b";
  }));
  // "c" is never delivered, as the handler refused "b".
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
}

TEST(FsText, LoadTextStreamRefusesAFailedStream) {
  LogCapture__Clear();
  std::istringstream stream("a\n");
  // A stream that is already failed is refused before any piece is read: not_found_error, a
  // level-1 log, and no handler call.
  stream.setstate(std::ios::failbit);
  int calls = 0;
  EXPECT_THROW(Fs__LoadTextStream(stream, '\n',
                                  [&](const std::string&) {
                                    ++calls;
                                    return true;
                                  }),
               not_found_error);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(LogCapture__Has(1, "fail: not_found_error", "Fs__LoadTextStream")) << LogCapture__Dump();
}

TEST_F(FsTree, LoadTextFileByPieces) {
  File("lines", "one\ntwo\n\nfour");
  std::vector<std::string> pieces;
  EXPECT_TRUE(Fs__LoadTextFile(Path("lines").c_str(), '\n', [&](const std::string& aPiece) {
    pieces.push_back(aPiece);
    return true;
  }));
  // The empty line is delivered as an empty piece, and "four" without a final newline still comes.
  EXPECT_EQ(pieces, (std::vector<std::string>{"one", "two", "", "four"}));

  auto never = [](const std::string&) { return true; };
  // A missing file and an empty path both throw not_found_error after a level-4 "open" failure.
  for (const std::string& path : {Path("missing"), std::string()}) {
    SCOPED_TRACE(path);
    LogCapture__Clear();
    EXPECT_THROW(Fs__LoadTextFile(path.c_str(), '\n', never), not_found_error);
    EXPECT_TRUE(LogCapture__Has(4, "fail: open <" + path + ">", "Fs__LoadTextFile"))
        << LogCapture__Dump();
  }
  LogCapture__Clear();
  EXPECT_THROW(Fs__LoadTextFile(static_cast<const char*>(nullptr), '\n', never), not_found_error);
  // A null path is logged with nothing between the angle brackets.
  EXPECT_TRUE(LogCapture__Has(4, "fail: open <>", "Fs__LoadTextFile")) << LogCapture__Dump();

  // A directory opens but cannot be read: that is no empty text.
  Dir("d");
  LogCapture__Clear();
  // Reading a directory throws instead of returning true with no pieces, and logs one record.
  EXPECT_THROW(Fs__LoadTextFile(Path("d").c_str(), '\n', never), not_found_error);
  EXPECT_EQ(LogCapture__Records().size(), 1u) << LogCapture__Dump();
}

TEST_F(FsTree, LoadTextFileWhole) {
  // The explicit length keeps the bytes after the embedded NUL, so the file holds a CR, LF and NUL
  // among its content.
  const std::string content("{\"endpoint\":\"e\"}\r\n\0tail", 24);
  File("conf", content);
  File("empty", "");
  // The std::string overload returns the whole file byte for byte.
  EXPECT_EQ(Fs__LoadTextFile(Path("conf")), content);
  EXPECT_EQ(Fs__LoadTextFile(Path("empty")), "");

  std::string big(100000, 'b');
  big[54321] = '\n';
  File("big", big);
  // The whole read does not stop at a newline; all 100000 bytes come back.
  EXPECT_EQ(Fs__LoadTextFile(Path("big")), big);

  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
  EXPECT_THROW(Fs__LoadTextFile(Path("missing")), not_found_error);
  // A missing file throws not_found_error with a level-4 ifstream failure carrying the ENOENT
  // text.
  EXPECT_TRUE(LogCapture__Has(4, "fail: ifstream <" + Path("missing") + "> (" + strerror(ENOENT) + ")",
                              "Fs__LoadTextFile"))
      << LogCapture__Dump();

  Dir("d");
  LogCapture__Clear();
  EXPECT_THROW(Fs__LoadTextFile(Path("d")), not_found_error);
  // A directory gives the EISDIR text instead.
  EXPECT_TRUE(LogCapture__Has(4, "fail: ifstream <" + Path("d") + "> (" + strerror(EISDIR) + ")",
                              "Fs__LoadTextFile"))
      << LogCapture__Dump();
}

// ------------------------------------------------------------- disk figures

TEST(FsDisk, ComputeDiskUsage) {
  struct usage_case {
    uint64_t blocks_, bfree_, bavail_, bsize_;
    size_t used_, free_, size_;
  };
  // Figures are in whole MiB, rounded down: 1000 blocks of 4096 bytes are 4096000 bytes, size 3;
  // used is (1000-250)*4096 = 3072000, 2; free counts bavail, 200*4096 = 819200, 0. In the last
  // case bfree exceeds blocks, and used is 0 rather than wrapping.
  const usage_case table[] = {
      {1000, 250, 200, 4096, 2, 0, 3},             // whole MiB, rounded down
      {1024, 0, 0, 1024, 1, 0, 1},
      {256, 256, 256, 4096, 0, 1, 1},
      {1ull << 40, 1ull << 39, 1ull << 38, 4096, size_t(1) << 31, size_t(1) << 30, size_t(1) << 32},
      {100, 200, 200, 1 << 20, 0, 200, 100},       // more free than total: no used space
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::to_string(c.blocks_) + "x" + std::to_string(c.bsize_));
    // Outputs start at 9 so a value left unwritten would show.
    size_t used = 9, free = 9, size = 9;
    Fs__ComputeDiskUsage(c.blocks_, c.bfree_, c.bavail_, c.bsize_, used, free, size);
    EXPECT_EQ(used, c.used_);
    EXPECT_EQ(free, c.free_);
    EXPECT_EQ(size, c.size_);
  }
}

TEST_F(FsTree, EstimateDiskUsageOfARealFileSystem) {
  struct statvfs info;
  ASSERT_EQ(statvfs(root_.c_str(), &info), 0);
  ASSERT_NE(info.f_blocks, 0u);
  size_t used = 0, free = 0, size = 0;
  ASSERT_TRUE(Fs__EstimateDiskUsage(root_.c_str(), used, free, size)) << LogCapture__Dump();
  // The total does not move while the test runs; used and free may.
  EXPECT_EQ(size, static_cast<size_t>((uint64_t(info.f_blocks) * info.f_frsize) >> 20));
  EXPECT_LE(used, size);
  EXPECT_LE(free, size);
  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
}

TEST_F(FsTree, EstimateDiskUsageRefusals) {
  struct statvfs proc;
  // The /proc case runs only where statvfs reports 0 blocks for it.
  const bool procHasNoBlocks = statvfs("/proc", &proc) == 0 && proc.f_blocks == 0;
  size_t used = 7, free = 7, size = 7;

  EXPECT_FALSE(Fs__EstimateDiskUsage(Path("missing").c_str(), used, free, size));
  // A failed statvfs returns false with a level-1 log carrying the errno text.
  EXPECT_TRUE(LogCapture__Has(1, "fail: statvfs <" + Path("missing") + "> (" + strerror(ENOENT) + ")",
                              "Fs__EstimateDiskUsage"))
      << LogCapture__Dump();
  if (procHasNoBlocks) {
    LogCapture__Clear();
    EXPECT_FALSE(Fs__EstimateDiskUsage("/proc", used, free, size));
    // A file system with no blocks is refused with a level-2 log.
    EXPECT_TRUE(LogCapture__Has(2, "fail: statvfs </proc> (blocks:0)", "Fs__EstimateDiskUsage"))
        << LogCapture__Dump();
  }
  // On failure none of the three outputs is written.
  EXPECT_EQ(used, 7u);
  EXPECT_EQ(free, 7u);
  EXPECT_EQ(size, 7u);
}

// ---------------------------------------------------- file size and count

TEST_F(FsTree, GetFileSize) {
  File("five", "12345");
  File("empty", "");
  size_t bytes = 99;
  EXPECT_TRUE(Fs__GetFileSize(Path("five").c_str(), bytes));
  EXPECT_EQ(bytes, 5u);
  EXPECT_TRUE(Fs__GetFileSize(Path("empty").c_str(), bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();

  bytes = 99;
  EXPECT_FALSE(Fs__GetFileSize(Path("missing").c_str(), bytes));
  // On failure the output keeps its old value, and the stat failure is logged at level 2.
  EXPECT_EQ(bytes, 99u);
  EXPECT_TRUE(LogCapture__Has(2, "fail: stat <" + Path("missing") + "> (" + strerror(ENOENT) + ")",
                              "Fs__GetFileSize"))
      << LogCapture__Dump();
}

TEST_F(FsTree, GetFileCountSkipsDirectoriesAndLinks) {
  Dir("d");
  File("d/one");
  File("d/two", "");
  Dir("d/sub");
  File("d/sub/deeper");
  Link(Path("d/one"), "d/link-to-file");
  Link(Path("d/sub"), "d/link-to-dir");
  Dir("empty");
  // Only the two regular files directly in d count, the empty one included: the file inside sub is
  // not reached, and links to a file or a directory are not counted.
  EXPECT_EQ(Fs__GetFileCount(Path("d").c_str()), 2u);
  EXPECT_EQ(Fs__GetFileCount(Path("empty").c_str()), 0u);
  EXPECT_EQ(Fs__GetFileCount(Path("missing").c_str()), 0u);
  EXPECT_EQ(Fs__GetFileCount(Path("d/one").c_str()), 0u);
  // A missing path, a file and null all give 0 with no log.
  EXPECT_EQ(Fs__GetFileCount(nullptr), 0u);
  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
}

}  // namespace
