// The logging stand-in itself: which records it writes by default, and the
// level-1 messages it keeps per thread for LogTakeFailures. The process runs
// with TARN_LOG_FILE set and TARN_LOG_LEVEL unset (see CMakeLists.txt).
#include <tarn/support/log.h>
#include <tarn/testing/scratch.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" size_t LogTakeFailures(char* buf, size_t size);

namespace {

std::string Take() {
  std::vector<char> buf(16384);
  const size_t len = LogTakeFailures(buf.data(), buf.size());
  EXPECT_LT(len, buf.size());
  return std::string(buf.data());
}

TEST(LogsinkTest, DefaultLevelWritesFailuresAndRefusalsOnly) {
  const char* path = std::getenv("TARN_LOG_FILE");
  ASSERT_NE(path, nullptr);
  ASSERT_EQ(std::getenv("TARN_LOG_LEVEL"), nullptr);
  // The file is appended to from run to run: the process id tells this run's lines.
  const std::string tag = "done: level-check " + std::to_string(getpid()) + " ";
  for (int level = 1; level <= 5; ++level) LOG(level, "%s%d", tag.c_str(), level);
  Take();
  const std::string text = Tarn::Testing::Scratch__ReadFile(path);
  std::string seen;
  for (int level = 1; level <= 5; ++level) {
    if (text.find(tag + std::to_string(level) + "\n") != std::string::npos) {
      seen += std::to_string(level);
    }
  }
  EXPECT_EQ(seen, "12");
}

TEST(LogsinkTest, KeepsFormattedLevelOneMessagesUntilTaken) {
  Take();
  LOG(1, "fail: tcp_stream::async_connect (%s)", "Connection refused");
  LOG(2, "fail: kKAVO_FAIL (%s)", "http://h/x");  // a refusal, not a failure
  LOG(3, "done: kS_DONE (%s)", "http://h/y");
  LOG(1, "fail: getVideoInfo");
  LOG(1, "fail: two\nlines");
  EXPECT_EQ(Take(), "fail: tcp_stream::async_connect (Connection refused)\nfail: getVideoInfo\nfail: two lines\n");
  EXPECT_EQ(Take(), "");
}

TEST(LogsinkTest, EachThreadTakesItsOwn) {
  Take();
  LOG(1, "fail: here");
  std::string there;
  std::thread other([&] {
    LOG(1, "fail: there");
    there = Take();
  });
  other.join();
  EXPECT_EQ(there, "fail: there\n");
  EXPECT_EQ(Take(), "fail: here\n");
}

TEST(LogsinkTest, StoreIsBoundedAndDropsTheOldest) {
  Take();
  const std::string pad(90, 'x');
  for (int i = 0; i < 1000; ++i) LOG(1, "fail: %04d %s", i, pad.c_str());
  const std::string kept = Take();
  EXPECT_LE(kept.size(), 8192u);
  EXPECT_GT(kept.size(), 8192u - 200);
  // Whole messages, the newest last, none lost in between.
  std::istringstream lines(kept);
  std::string line;
  int expect = -1;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.size(), 6 + 4 + 1 + pad.size()) << line;
    const int n = std::stoi(line.substr(6, 4));
    if (expect >= 0) {
      EXPECT_EQ(n, expect);
    }
    expect = n + 1;
  }
  EXPECT_EQ(expect, 1000);

  // A message longer than a line is cut, and still leaves room for the next.
  const std::string huge(10000, 'y');
  LOG(1, "fail: %s", huge.c_str());
  LOG(1, "fail: after");
  const std::string cut = Take();
  EXPECT_EQ(cut.substr(cut.size() - 12), "fail: after\n");
  EXPECT_EQ(cut.find('\n'), 4095u);
}

TEST(LogsinkTest, SmallBufferGetsAPrefixAndTheFullLength) {
  Take();
  LOG(1, "fail: abcdefgh");
  char small[8];
  EXPECT_EQ(LogTakeFailures(small, sizeof small), 15u);
  EXPECT_STREQ(small, "fail: a");
  EXPECT_EQ(LogTakeFailures(small, sizeof small), 0u);  // taken, even though cut
  EXPECT_STREQ(small, "");
  LOG(1, "fail: x");
  EXPECT_EQ(LogTakeFailures(nullptr, 0), 8u);
  EXPECT_EQ(Take(), "");
}

}  // namespace
