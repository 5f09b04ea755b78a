// The vnxvideo stand-in: allocators over named shared memory, samples, the
// local server and the lock-free reader in other processes.
#include <vnxvideo/vnxvideo.h>

#include "shm_reader.h"

#include <tarn/testing/forged_segment.h>
#include <tarn/testing/scratch.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- helpers ---------------------------------------------------------------

std::string _T_Endpoint(const std::string& aCase) {
  // Prefixing the process id keeps names of concurrently running test processes apart, and the
  // case suffix keeps the cases of one run apart: pid 4242 and case "refs" give
  // "vnxtest-4242-refs".
  return "vnxtest-" + std::to_string(getpid()) + "-" + aCase;
}

std::string _T_DevShmPath(const std::string& aEndpoint) {
  // substr(1) drops the first character of the shared-memory name, the leading slash that shm_open
  // names carry, so the rest joins onto the directory where Linux shows POSIX shared memory
  // objects as files.
  return "/dev/shm/" + vnxshm::SegmentName(aEndpoint).substr(1);
}

// F_OK asks only whether the name exists, not whether it may be opened; the tests use it to see
// that a segment was unlinked once its last reference went.
bool _T_SegmentExists(const std::string& aEndpoint) { return access(_T_DevShmPath(aEndpoint).c_str(), F_OK) == 0; }

// Whether aPtr lies in this process's mapping of the endpoint's segment.
bool _T_InSegment(const void* aPtr, const std::string& aEndpoint) {
  // Each line of /proc/self/maps reads "begin-end perms offset device inode path"; the mapping
  // that contains the pointer decides, and its path must end with the segment's /dev/shm path.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto p = reinterpret_cast<uintptr_t>(aPtr);
  while (std::getline(maps, line)) {
    unsigned long long begin = 0, end = 0;
    // Lines whose start does not parse as two hexadecimal addresses are skipped rather than ending
    // the search.
    if (std::sscanf(line.c_str(), "%llx-%llx", &begin, &end) != 2) continue;
    // The end address is exclusive, so a pointer equal to end belongs to the next mapping.
    if (p < begin || p >= end) continue;
    // A suffix compare, because the path is the last field of the line; a pointer in the heap or
    // in another segment's mapping answers false here without looking further.
    return line.size() >= _T_DevShmPath(aEndpoint).size() &&
           line.compare(line.size() - _T_DevShmPath(aEndpoint).size(), std::string::npos, _T_DevShmPath(aEndpoint)) == 0;
  }
  // The pointer lies in no mapping of this process.
  return false;
}

// Runs aFn with the named allocator current; answers the library's result.
int _T_WithShm(const std::string& aEndpoint, int aSizeMb, const std::function<void()>& aFn) {
  // The std::function travels as the opaque context: the captureless lambda converts to a plain
  // function pointer that casts the context back and calls it. The const_cast only fits the
  // non-const void* parameter; the function is only called. The tests count on the action running
  // inside this call (ran is 1 right after it).
  return vnxvideo_with_shm_allocator_str(
      aEndpoint.c_str(), aSizeMb, [](void* aFnPtr) { (*static_cast<const std::function<void()>*>(aFnPtr))(); },
      const_cast<std::function<void()>*>(&aFn));
}

int _T_WithAllocator(vnxvideo_allocator_t aAllocator, const std::function<void()>& aFn) {
  // The same bridge for an allocator handle already held, so a scope can be entered again after
  // the one that created it ended.
  return vnxvideo_with_shm_allocator_ptr(
      aAllocator, [](void* aFnPtr) { (*static_cast<const std::function<void()>*>(aFnPtr))(); },
      const_cast<std::function<void()>*>(&aFn));
}

// A collecting log sink for the library's lines.
struct log_lines {
  // Guards lines_, because the library may call the sink from any thread (the log test refuses a
  // sample on a second thread).
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;  // level, "subsystem: message"
  // Static so vnxvideo_init can take it as a plain function pointer; the log_lines object comes
  // back as aSelf, the context given at install time.
  static void Sink(void* aSelf, ELogLevel aLevel, const char* aSubsystem, const char* aMessage) {
    auto* self = static_cast<log_lines*>(aSelf);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(aLevel, std::string(aSubsystem) + ": " + aMessage);
  }
  // Compares whole lines, not substrings, so callers pass the full "subsystem: message" text;
  // substring checks go through Dump().find instead.
  bool Has(const std::string& aText) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& l : lines_)
      if (l.second == aText) return true;
    return false;
  }
  // Renders every line as "  L<level> subsystem: message", for failure messages and for substring
  // searches.
  std::string Dump() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (auto& l : lines_) all += "  L" + std::to_string(l.first) + " " + l.second + "\n";
    return all;
  }
};

// Every fixture test logs into its own log_ at the highest level, so refusals and info lines can
// be checked by their exact text.
class VnxvideoTest : public ::testing::Test {
 protected:
  void SetUp() override { vnxvideo_init(&log_lines::Sink, &log_, VNXLOG_HIGHEST); }
  // Removes the sink before log_ is destroyed with the fixture, so no later library call writes
  // into a dead object; tests without the fixture run with no sink.
  void TearDown() override { vnxvideo_init(nullptr, nullptr, VNXLOG_NONE); }
  log_lines log_;
};

// Pixel value of a test frame: depends on position, plane and frame number,
// so a wrong stride, offset, plane or frame shows up as a wrong byte.
uint8_t _T_Pattern(int aX, int aY, int aPlane, uint64_t aFrame) {
  // Worked value: x 1, y 2, plane 0, frame 5 give 7 + 26 + 0 + 15 = 48; the cast keeps the low
  // byte, so larger sums wrap modulo 256.
  return static_cast<uint8_t>(aX * 7 + aY * 13 + aPlane * 51 + aFrame * 3);
}

// Plane count and, per plane, the rows and visible bytes per row that PlaneGeometry gives for a
// format and size.
struct geometry {
  int planes_;
  int rows_[3];
  int row_bytes_[3];
};

geometry _T_Geometry(int aFormat, int aW, int aH) {
  geometry g{};
  // PlaneGeometry answers 0 for a format or size it cannot describe (the server refuses on 0), so
  // planes_ is 0 and the loops over planes do nothing.
  g.planes_ = vnxshm::PlaneGeometry(static_cast<uint32_t>(aFormat), aW, aH, g.rows_, g.row_bytes_);
  return g;
}

// Writes the pattern into a sample through its own strides, so padding bytes at the end of each
// row are left untouched.
void _T_Fill(vnxvideo_raw_sample_t aSample, uint64_t aFrame) {
  int format = 0, w = 0, h = 0, strides[3];
  uint8_t* planes[3];
  // ASSERT_EQ in a void function returns from it on failure, so a sample whose data cannot be read
  // is left unfilled.
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_get_data(aSample, &format, &w, &h, strides, planes));
  geometry g = _T_Geometry(format, w, h);
  // Only row_bytes_ bytes per row are written, addressed at y * stride, which is how wrapped
  // samples with padded rows (stride 66 for width 64) still get the right bytes.
  for (int p = 0; p < g.planes_; ++p)
    for (int y = 0; y < g.rows_[p]; ++y)
      for (int x = 0; x < g.row_bytes_[p]; ++x) planes[p][y * strides[p] + x] = _T_Pattern(x, y, p, aFrame);
}

// Empty when the frame carries the pattern of aFrame, else the first difference.
std::string _T_CheckPattern(const vnxshm::frame& aFrame, uint64_t aPatternFrame) {
  // Indexes each plane with rowBytes as its stride, so the frame must be packed: the reader's
  // copy, or a hand-built frame over a packed copy.
  for (int p = 0; p < static_cast<int>(aFrame.desc_.plane_count_); ++p) {
    int rows = 0, rowBytes = 0;
    // Plane answers the start of plane p in the frame's pixels and fills in its rows and row
    // bytes.
    const uint8_t* plane = aFrame.Plane(p, &rows, &rowBytes);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < rowBytes; ++x)
        if (plane[y * rowBytes + x] != _T_Pattern(x, y, p, aPatternFrame)) {
          std::ostringstream out;
          out << "plane " << p << " (" << x << "," << y << ") is " << int(plane[y * rowBytes + x]) << ", expected "
              << int(_T_Pattern(x, y, p, aPatternFrame));
          // Only the first mismatch is reported, with plane, coordinates, the byte found and the
          // byte expected.
          return out.str();
        }
  }
  return "";
}

pid_t _T_Fork(const std::function<int()>& aChild) {
  // Flushes every stdio stream first, so output buffered before the fork is not written once by
  // each process.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit ends the child without atexit handlers or static destructors, so the test framework's
  // shutdown does not run in the child; aChild's result becomes the exit code.
  if (pid == 0) _exit(aChild());
  return pid;
}

int _T_Wait(pid_t aPid) {
  int status = 0;
  if (waitpid(aPid, &status, 0) != aPid) return -1;
  // A normal exit gives its code, a signal gives 128 plus the signal as shells report it (SIGKILL
  // 9 gives 137), and a failed waitpid gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe for one-byte handshakes with a forked child; after fork both processes hold both ends,
// and each side only reads the end meant for it.
struct pipe_pair {
  int fd_[2] = {-1, -1};
  // EXPECT rather than ASSERT, since a constructor cannot return early from the test.
  pipe_pair() { EXPECT_EQ(0, pipe(fd_)); }
  ~pipe_pair() {
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  bool Put(char aByte) { return write(fd_[1], &aByte, 1) == 1; }
  // Answers 0 when the read fails or hits end of file, which no handshake sends, so a broken pipe
  // fails the comparison with the expected byte.
  char Get() {
    char c = 0;
    return read(fd_[0], &c, 1) == 1 ? c : 0;
  }
};

// An allocator handle of the named segment, taken from inside its scope.
vnxvideo_allocator_t _T_CreateAllocator(const std::string& aEndpoint, int aSizeMb) {
  // The duplicate is taken inside the scope because duplicate works on the thread's current
  // allocator and is refused outside one; the returned handle holds its own reference, so the
  // segment outlives the scope.
  vnxvideo_allocator_t a{nullptr};
  // Starts at a value no call returns, so if the action never ran the EXPECT below fails instead
  // of passing on a default.
  int dup = -100;
  int rc = _T_WithShm(aEndpoint, aSizeMb, [&] { dup = vnxvideo_shm_allocator_duplicate(&a); });
  EXPECT_EQ(vnxvideo_err_ok, rc);
  EXPECT_EQ(vnxvideo_err_ok, dup);
  return a;
}

// ---- allocators and samples -------------------------------------------------

TEST_F(VnxvideoTest, SamplesLiveInTheCurrentAllocatorAndScopesNestPerThread) {
  // Two endpoints, so the nesting can be told apart by which segment each allocation lands in.
  const std::string a = _T_Endpoint("nest-a"), b = _T_Endpoint("nest-b");
  std::vector<vnxvideo_raw_sample_t> samples;
  // Every sample is kept in samples and freed at the end; until then each holds a reference to the
  // segment it lives in.
  auto allocate = [&]() -> uint8_t* {
    vnxvideo_raw_sample_t s{nullptr};
    EXPECT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_allocate(EMF_I420, 64, 48, &s));
    samples.push_back(s);
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    // get_data takes null for outputs the caller does not want; only the plane pointers are read
    // here.
    vnxvideo_raw_sample_get_data(s, nullptr, nullptr, nullptr, nullptr, planes);
    return planes[2];  // last plane: the whole sample lies inside the segment
  };
  vnxvideo_allocator_t innerDup{nullptr}, outerDup{nullptr};
  // Scope a encloses scope b: inside b allocations go to b, and after b returns, a is current
  // again.
  ASSERT_EQ(vnxvideo_err_ok, _T_WithShm(a, 1, [&] {
              EXPECT_TRUE(_T_InSegment(allocate(), a));
              EXPECT_EQ(vnxvideo_err_ok, _T_WithShm(b, 1, [&] {
                          EXPECT_TRUE(_T_InSegment(allocate(), b));
                          EXPECT_EQ(vnxvideo_err_ok, vnxvideo_shm_allocator_duplicate(&innerDup));
                          // Another thread has no allocator current.
                          std::thread([&] {
                            // A fresh thread has no allocator current: duplicate is refused and
                            // allocation falls back to private memory, outside b.
                            vnxvideo_allocator_t none{nullptr};
                            EXPECT_EQ(vnxvideo_err_invalid_parameter, vnxvideo_shm_allocator_duplicate(&none));
                            EXPECT_FALSE(_T_InSegment(allocate(), b));
                          }).join();
                        }));
              // Leaving the inner scope restores the outer segment for this thread.
              EXPECT_TRUE(_T_InSegment(allocate(), a));
              EXPECT_EQ(vnxvideo_err_ok, vnxvideo_shm_allocator_duplicate(&outerDup));
            }));
  // Outside every scope a sample lives in private memory, in neither segment.
  EXPECT_FALSE(_T_InSegment(allocate(), a));
  // The duplicates refer to the segment current where they were taken.
  ASSERT_EQ(vnxvideo_err_ok, _T_WithAllocator(innerDup, [&] { EXPECT_TRUE(_T_InSegment(allocate(), b)); }));
  // Entering a duplicate's scope makes its own segment current again, whichever segment was
  // current when the duplicate was taken.
  ASSERT_EQ(vnxvideo_err_ok, _T_WithAllocator(outerDup, [&] { EXPECT_TRUE(_T_InSegment(allocate(), a)); }));
  // The samples and the two duplicates are the last references; once all are freed, both segments
  // are unlinked.
  for (auto s : samples) vnxvideo_raw_sample_free(s);
  vnxvideo_shm_allocator_free(innerDup);
  vnxvideo_shm_allocator_free(outerDup);
  EXPECT_FALSE(_T_SegmentExists(a));
  EXPECT_FALSE(_T_SegmentExists(b));
}

TEST_F(VnxvideoTest, SegmentLivesUntilItsLastHandleAndSample) {
  const std::string name = _T_Endpoint("refs");
  // Two megabytes requested: the segment file is created at aSizeMb megabytes.
  vnxvideo_allocator_t first = _T_CreateAllocator(name, 2);
  ASSERT_NE(nullptr, first.ptr);
  EXPECT_TRUE(_T_SegmentExists(name)) << "the duplicate keeps it after the scope";
  struct stat st {};
  ASSERT_EQ(0, stat(_T_DevShmPath(name).c_str(), &st));
  // 2 << 20 is 2097152 bytes, the two megabytes asked for.
  EXPECT_EQ(2 << 20, st.st_size);

  vnxvideo_allocator_t second{nullptr};
  vnxvideo_raw_sample_t sample{nullptr};
  ASSERT_EQ(vnxvideo_err_ok, _T_WithAllocator(first, [&] {
              EXPECT_EQ(vnxvideo_err_ok, vnxvideo_shm_allocator_duplicate(&second));
              // This sample lives in the segment and holds a reference of its own.
              EXPECT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_allocate(EMF_GRAY, 32, 32, &sample));
            }));
  // The same name in the same process is the same segment.
  vnxvideo_allocator_t third = _T_CreateAllocator(name, 8);
  // Opening the same name again in this process answers the same object, whatever size is passed
  // (8 here against 2 before).
  EXPECT_EQ(first.ptr, third.ptr);

  // References left after these two frees: second and the sample, so the name still exists.
  vnxvideo_shm_allocator_free(first);
  vnxvideo_shm_allocator_free(third);
  EXPECT_TRUE(_T_SegmentExists(name));
  // Only the sample's reference remains now.
  vnxvideo_shm_allocator_free(second);
  EXPECT_TRUE(_T_SegmentExists(name)) << "the sample still lives in it";
  vnxvideo_raw_sample_free(sample);
  // The last reference went with the sample, and the segment was unlinked then.
  EXPECT_FALSE(_T_SegmentExists(name));
}

// The mode of a new segment is 0600 unless VNXVIDEO_SHM_MODE asks for a group mode the library
// accepts; anything else is ignored with a warning.
TEST_F(VnxvideoTest, SegmentIsOnlyItsOwnersUnlessTheDeploymentLetsItsGroupRead) {
  // VNXVIDEO_SHM_MODE | umask | mode of the segment | warning about the variable
  const struct {
    const char* variable_;
    mode_t umask_;
    mode_t mode_;
    // Whether the log holds the "ignored: segments stay 0600" line for this case's value.
    bool warned_;
  } cases[] = {
      {nullptr, 0, 0600, false},  // the default, even with a umask that would allow more
      {"0640", 022, 0640, false}, {"0660", 002, 0660, false},
      {"0660", 027, 0640, false},  // the umask narrows, it is never widened
      {"0644", 0, 0600, true},     {"0666", 0, 0600, true},  {"0604", 0, 0600, true},
      {"0400", 0, 0600, true},     {"0700", 0, 0600, true},  {"640x", 0, 0600, true},
  };
  // umask answers the previous mask, kept to restore the process's mask once the table is done.
  const mode_t saved = umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable_ ? c.variable_ : "(unset)") + " umask " + std::to_string(c.umask_));
    if (c.variable_) {
      // Overwrite flag 1, so each case replaces the value of the one before.
      setenv("VNXVIDEO_SHM_MODE", c.variable_, 1);
    } else {
      unsetenv("VNXVIDEO_SHM_MODE");
    }
    // Applied before the segment is created, since the mode the file gets is what the table
    // checks.
    umask(c.umask_);
    // Cleared so the warning check below sees only this case's lines.
    log_.lines_.clear();
    // Every case reuses the name; the previous case freed its allocator, which unlinked the
    // segment, so each case creates a new one.
    const std::string name = _T_Endpoint("mode");
    vnxvideo_allocator_t a = _T_CreateAllocator(name, 1);
    struct stat st {};
    EXPECT_EQ(0, stat(_T_DevShmPath(name).c_str(), &st));
    // & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits of
    // st_mode.
    EXPECT_EQ(c.mode_, st.st_mode & 07777);
    // For an unset variable this searches for "VNXVIDEO_SHM_MODE <> ignored: segments stay 0600",
    // which must not appear.
    const bool warned = log_.Dump().find("VNXVIDEO_SHM_MODE <" + std::string(c.variable_ ? c.variable_ : "") +
                                         "> ignored: segments stay 0600") != std::string::npos;
    EXPECT_EQ(c.warned_, warned) << log_.Dump();
    vnxvideo_shm_allocator_free(a);
  }
  unsetenv("VNXVIDEO_SHM_MODE");
  umask(saved);

  // A name left empty by someone else with a wide mode is narrowed when taken.
  const std::string name = _T_Endpoint("mode-left");
  // O_EXCL makes sure the test, not a leftover, created the object; its mode then goes through the
  // umask restored above.
  int fd = shm_open(vnxshm::SegmentName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // fchmod is not narrowed by the umask, so the object really is 0666 before the library takes it.
  ASSERT_EQ(0, fchmod(fd, 0666));
  close(fd);
  // The library takes the existing empty object under the name and narrows its mode to 0600.
  vnxvideo_allocator_t a = _T_CreateAllocator(name, 1);
  struct stat st {};
  EXPECT_EQ(0, stat(_T_DevShmPath(name).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  vnxvideo_shm_allocator_free(a);
}

TEST_F(VnxvideoTest, WrapPointsAtCallerMemoryAndCopyIsIndependent) {
  const std::string name = _T_Endpoint("copy");
  // NV12 64x48 with stride 66: 66 * 48 = 3168 bytes of luma and 24 rows of 66 = 1584 bytes of
  // interleaved chroma, 4752 in all.
  std::vector<uint8_t> memory(66 * 48 * 3 / 2);  // NV12 with padded rows (stride 66)
  // NV12 has two planes, so the third stride is 0 and its plane null.
  int strides[3] = {66, 66, 0};
  uint8_t* planes[3] = {memory.data(), memory.data() + 66 * 48, nullptr};
  vnxvideo_raw_sample_t wrapped{nullptr}, copy{nullptr};
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_wrap(EMF_NV12, 64, 48, strides, planes, &wrapped));
  // Writes 64 bytes of each 66-byte row, leaving two padding bytes per row as they were.
  _T_Fill(wrapped, 5);
  uint8_t* seen[3];
  int seenStrides[3];
  vnxvideo_raw_sample_get_data(wrapped, nullptr, nullptr, nullptr, seenStrides, seen);
  // Wrapping does not copy: the sample answers the caller's pointers and stride.
  EXPECT_EQ(planes[0], seen[0]);
  EXPECT_EQ(planes[1], seen[1]);
  EXPECT_EQ(66, seenStrides[0]);

  // Copied inside the scope, so the copy is allocated in the segment, as checked below.
  ASSERT_EQ(vnxvideo_err_ok, _T_WithShm(name, 1, [&] {
              EXPECT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_copy(wrapped, &copy));
            }));
  vnxvideo_raw_sample_free(wrapped);
  // Zeroing the caller's memory after the wrap is freed shows the copy does not depend on it.
  std::fill(memory.begin(), memory.end(), 0);

  int format = 0, w = 0, h = 0;
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_get_data(copy, &format, &w, &h, seenStrides, seen));
  EXPECT_EQ(EMF_NV12, format);
  EXPECT_EQ(64, w);
  EXPECT_EQ(48, h);
  // A packed copy has stride equal to the width, 64, not the source's 66.
  EXPECT_EQ(64, seenStrides[0]) << "a copy is packed";
  EXPECT_TRUE(_T_InSegment(seen[1], name));
  // Builds a frame by hand to reuse _T_CheckPattern; the 64 * 48 * 3 / 2 = 4608 bytes are taken
  // from plane 0 on, which holds only because the copy's planes follow each other in one block.
  vnxshm::frame packed;
  packed.desc_.format_ = EMF_NV12, packed.desc_.width_ = 64, packed.desc_.height_ = 48, packed.desc_.plane_count_ = 2;
  packed.pixels_.assign(seen[0], seen[0] + 64 * 48 * 3 / 2);
  EXPECT_EQ("", _T_CheckPattern(packed, 5));
  vnxvideo_raw_sample_free(copy);
  // The scope's reference and the copy were the only ones, so the segment is gone.
  EXPECT_FALSE(_T_SegmentExists(name));
}

TEST_F(VnxvideoTest, CopyIsPackedWhateverTheLayoutOfItsSource) {
  // A packed source is copied in one piece; any other layout plane by plane,
  // row by row: the copy's pixels are the same either way.
  struct case_t {
    const char* what_;
    EColorspace format_;
    int strides_[3];
    // Offsets for 64x48 I420: luma 3072 bytes at 0, U 32 * 24 = 768 bytes at 3072, V at 3840 when
    // packed.
    size_t offsets_[3];  // of each plane in one block of memory
  } cases[] = {
      {"packed I420", EMF_I420, {64, 32, 32}, {0, 64 * 48, 64 * 48 + 32 * 24}},
      {"packed NV12", EMF_NV12, {64, 64, 0}, {0, 64 * 48, 0}},
      {"packed GRAY8", EMF_GRAY, {64, 0, 0}, {0, 0, 0}},
      {"I420 with V before U", EMF_I420, {64, 32, 32}, {0, 64 * 48 + 32 * 24, 64 * 48}},
      {"I420 with a gap between planes", EMF_I420, {64, 32, 32}, {0, 64 * 48 + 100, 64 * 48 + 100 + 32 * 24}},
      {"I420 with padded chroma rows", EMF_I420, {64, 40, 40}, {0, 64 * 48, 64 * 48 + 40 * 24}},
  };
  const std::string name = _T_Endpoint("layouts");
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what_);
    // 64 * 48 * 3 = 9216 bytes covers the widest layout; with padded chroma it is 3072 + 2 * 40 *
    // 24 = 4992.
    std::vector<uint8_t> memory(64 * 48 * 3);
    int strides[3];
    uint8_t* planes[3];
    for (int i = 0; i < 3; ++i) {
      strides[i] = c.strides_[i];
      // Planes the format does not use (stride 0 in the table) are passed as null.
      planes[i] = c.strides_[i] != 0 ? memory.data() + c.offsets_[i] : nullptr;
    }
    vnxvideo_raw_sample_t wrapped{nullptr}, copy{nullptr};
    ASSERT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_wrap(c.format_, 64, 48, strides, planes, &wrapped));
    _T_Fill(wrapped, 7);
    ASSERT_EQ(vnxvideo_err_ok, _T_WithShm(name, 1, [&] {
                EXPECT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_copy(wrapped, &copy));
              }));
    vnxvideo_raw_sample_free(wrapped);
    uint8_t* seen[3];
    int seenStrides[3];
    ASSERT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_get_data(copy, nullptr, nullptr, nullptr, seenStrides, seen));
    const geometry g = _T_Geometry(c.format_, 64, 48);
    size_t bytes = 0;
    // Packed size is the sum of rows times row bytes: for I420 3072 + 768 + 768 = 4608, for NV12
    // 3072 + 1536, for gray 3072.
    for (int p = 0; p < g.planes_; ++p) bytes += size_t(g.rows_[p]) * size_t(g.row_bytes_[p]);
    vnxshm::frame packed;
    packed.desc_.format_ = c.format_, packed.desc_.width_ = 64, packed.desc_.height_ = 48;
    packed.desc_.plane_count_ = g.planes_;
    // The copy is read from its first plane on as one run of bytes, which is what packed means for
    // every case alike.
    packed.pixels_.assign(seen[0], seen[0] + bytes);
    EXPECT_EQ("", _T_CheckPattern(packed, 7));
    vnxvideo_raw_sample_free(copy);
  }
}

TEST_F(VnxvideoTest, RefusesSamplesItCannotDescribe) {
  // One buffer serves every plane of every case; the calls are all refused, so its contents are
  // never read.
  uint8_t memory[64 * 64 * 2];
  struct case_t {
    const char* what_;
    int format_, w_, h_;
    int strides_[3];
    bool planes_[3];
  } cases[] = {
      {"unknown format", 16, 64, 48, {64, 64, 64}, {true, true, true}},
      {"zero width", EMF_GRAY, 0, 48, {64, 0, 0}, {true, false, false}},
      {"negative height", EMF_GRAY, 64, -2, {64, 0, 0}, {true, false, false}},
      {"odd I420 width", EMF_I420, 63, 48, {63, 32, 32}, {true, true, true}},
      {"odd NV12 height", EMF_NV12, 64, 47, {64, 64, 0}, {true, true, false}},
      {"luma stride too short", EMF_GRAY, 64, 48, {63, 0, 0}, {true, false, false}},
      {"chroma stride too short", EMF_I420, 64, 48, {64, 31, 32}, {true, true, true}},
      {"missing V plane", EMF_I420, 64, 48, {64, 32, 32}, {true, true, false}},
      {"missing UV plane", EMF_NV12, 64, 48, {64, 64, 0}, {true, false, false}},
  };
  for (const auto& c : cases) {
    uint8_t* planes[3];
    // Planes flagged false in the table are null, which is how the missing-plane cases are made.
    for (int i = 0; i < 3; ++i) planes[i] = c.planes_[i] ? memory : nullptr;
    int strides[3] = {c.strides_[0], c.strides_[1], c.strides_[2]};
    vnxvideo_raw_sample_t s{nullptr};
    EXPECT_EQ(vnxvideo_err_invalid_parameter,
              vnxvideo_raw_sample_wrap(static_cast<EColorspace>(c.format_), c.w_, c.h_, strides, planes, &s))
        << c.what_;
    // On refusal the output handle stays null, so it can be passed to free or checked safely by
    // callers.
    EXPECT_EQ(nullptr, s.ptr) << c.what_;
  }
  vnxvideo_raw_sample_t s{nullptr};
  // An odd I420 width is refused for allocation just as for wrapping, and s stays null.
  EXPECT_EQ(vnxvideo_err_invalid_parameter, vnxvideo_raw_sample_allocate(EMF_I420, 63, 48, &s));
  // s is still null, so copy is refused for want of a source.
  EXPECT_EQ(vnxvideo_err_invalid_parameter, vnxvideo_raw_sample_copy(s, &s));
  // The message gives the format as its integer, here the value of EMF_I420 passed above, and the
  // size as widthxheight.
  EXPECT_TRUE(log_.Has("sample: fail: unsupported sample (format:1, size:63x48)")) << log_.Dump();
}

TEST_F(VnxvideoTest, FullSegmentRefusesThenRecoversWhenSamplesGo) {
  const std::string name = _T_Endpoint("full");
  // One megabyte: at 76800 bytes a frame, 13 fit (998400 bytes) and a 14th would need 1075200,
  // past the 1048576 of the whole segment.
  vnxvideo_allocator_t a = _T_CreateAllocator(name, 1);
  std::vector<vnxvideo_raw_sample_t> samples;
  int rc = vnxvideo_err_ok;
  ASSERT_EQ(vnxvideo_err_ok, _T_WithAllocator(a, [&] {
              // The cap of 100 ends the loop even if the segment never refused.
              while (rc == vnxvideo_err_ok && samples.size() < 100) {
                vnxvideo_raw_sample_t s{nullptr};
                rc = vnxvideo_raw_sample_allocate(EMF_GRAY, 320, 240, &s);
                if (rc == vnxvideo_err_ok) samples.push_back(s);
              }
            }));
  // A full arena answers external_api, not invalid_parameter.
  EXPECT_EQ(vnxvideo_err_external_api, rc);
  EXPECT_EQ(13u, samples.size()) << "1 MB less the header page holds 13 frames of 76800 bytes";
  // Free one in the middle: its block is found again.
  vnxvideo_raw_sample_free(samples[6]);
  vnxvideo_raw_sample_t again{nullptr};
  ASSERT_EQ(vnxvideo_err_ok, _T_WithAllocator(a, [&] {
              EXPECT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_allocate(EMF_GRAY, 320, 240, &again));
            }));
  // Stored back in the vector so the final loop frees it with the others.
  samples[6] = again;
  for (auto s : samples) vnxvideo_raw_sample_free(s);
  vnxvideo_shm_allocator_free(a);
}

TEST_F(VnxvideoTest, RefusesBadAllocatorArguments) {
  auto nothing = [](void*) {};
  // Refused in turn: an empty name, a null name, a negative size, a null action, a null allocator
  // handle and a name of 300 characters.
  EXPECT_EQ(vnxvideo_err_invalid_parameter, vnxvideo_with_shm_allocator_str("", 1, nothing, nullptr));
  EXPECT_EQ(vnxvideo_err_invalid_parameter, vnxvideo_with_shm_allocator_str(nullptr, 1, nothing, nullptr));
  EXPECT_EQ(vnxvideo_err_invalid_parameter,
            vnxvideo_with_shm_allocator_str(_T_Endpoint("neg").c_str(), -1, nothing, nullptr));
  EXPECT_EQ(vnxvideo_err_invalid_parameter,
            vnxvideo_with_shm_allocator_str(_T_Endpoint("noaction").c_str(), 1, nullptr, nullptr));
  EXPECT_EQ(vnxvideo_err_invalid_parameter,
            vnxvideo_with_shm_allocator_ptr(vnxvideo_allocator_t{nullptr}, nothing, nullptr));
  EXPECT_EQ(vnxvideo_err_invalid_parameter,
            vnxvideo_with_shm_allocator_str(std::string(300, 'x').c_str(), 1, nothing, nullptr));
  // Names are free text: a slash or a blank maps to a valid segment name.
  const std::string odd = _T_Endpoint("a/b c");
  int ran = 0;
  // A name with a slash and a blank is accepted and its action runs once.
  EXPECT_EQ(vnxvideo_err_ok, _T_WithShm(odd, 1, [&] { ++ran; }));
  EXPECT_EQ(1, ran);
  // Null handles are accepted by the free functions.
  vnxvideo_shm_allocator_free(vnxvideo_allocator_t{nullptr});
  vnxvideo_raw_sample_free(vnxvideo_raw_sample_t{nullptr});
  vnxvideo_rawproc_free(vnxvideo_rawproc_t{nullptr});
}

// ---- log --------------------------------------------------------------------

TEST_F(VnxvideoTest, LastRefusalSaysWhyTheThreadsLastCallWasRefused) {
  // 300 characters, past the limit on segment names, as the refusal text below shows.
  const std::string longName(300, 'n');
  int strides[3] = {64, 0, 0};
  // Plane 0 is null while its stride is 64, so wrap refuses plane 0 with null:1 in its cause.
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  vnxvideo_raw_sample_t s{nullptr};
  // call | answer | cause
  const struct {
    const char* what_;
    std::function<int()> call_;
    int answer_;
    std::string cause_;
  } rows[] = {
      {"empty name", [&] { return _T_WithShm("", 1, [] {}); }, vnxvideo_err_invalid_parameter, "empty segment name"},
      {"long name", [&] { return _T_WithShm(longName, 1, [] {}); }, vnxvideo_err_invalid_parameter,
       "segment name too long <" + longName + ">"},
      {"bad plane", [&] { return vnxvideo_raw_sample_wrap(EMF_GRAY, 64, 48, strides, planes, &s); },
       vnxvideo_err_invalid_parameter, "bad plane 0 (stride:64, row-bytes:64, null:1)"},
      {"a call that works", [&] { return vnxvideo_rawproc_flush(vnxvideo_rawproc_t{nullptr}) + 2; }, 0,
       "rawproc_flush without a server"},
      {"then one that is not refused", [&] { return _T_WithShm(_T_Endpoint("fine"), 1, [] {}); }, 0, ""},
  };
  // Rows run in order and each is checked right after its call, since the next exported call
  // clears the refusal; the last row shows a call that succeeds leaves an empty text.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what_);
    EXPECT_EQ(r.answer_, r.call_());
    // The refusal is the log message without its subsystem and without "fail: ", such as
    // "rawproc_flush without a server".
    EXPECT_EQ(r.cause_, vnxvideo_last_refusal());
  }
  // Per thread: another thread's refusal is not this one's.
  ASSERT_NE(vnxvideo_err_ok, _T_WithShm("", 1, [] {}));
  std::thread([] { EXPECT_STREQ("", vnxvideo_last_refusal()); }).join();
  EXPECT_STREQ("empty segment name", vnxvideo_last_refusal());
  // Said even with no log function installed.
  vnxvideo_init(nullptr, nullptr, VNXLOG_NONE);
  ASSERT_NE(vnxvideo_err_ok, _T_WithShm(longName, 1, [] {}));
  EXPECT_EQ("segment name too long <" + longName + ">", std::string(vnxvideo_last_refusal()));
}

TEST_F(VnxvideoTest, LogLinesReachTheSinkFromAnyThreadUpToItsLevel) {
  // The refusal comes from a thread of its own, and its line still reaches the sink installed by
  // the fixture.
  std::thread([] {
    vnxvideo_raw_sample_t s{nullptr};
    vnxvideo_raw_sample_allocate(EMF_GRAY, 0, 0, &s);
  }).join();
  // 0x0 is refused; the format appears as the integer of EMF_GRAY.
  EXPECT_TRUE(log_.Has("sample: fail: unsupported sample (format:14, size:0x0)")) << log_.Dump();

  // A second sink limited to errors replaces the fixture's; TearDown removes it before errorsOnly
  // is destroyed with the test body's end.
  log_lines errorsOnly;
  vnxvideo_init(&log_lines::Sink, &errorsOnly, VNXLOG_ERROR);
  const std::string name = _T_Endpoint("log");
  // Creating a segment logs at info level, which this sink does not take.
  _T_WithShm(name, 1, [] {});  // creating a segment is an info line
  vnxvideo_raw_sample_t s{nullptr};
  vnxvideo_raw_sample_allocate(EMF_GRAY, -1, 1, &s);
  EXPECT_TRUE(errorsOnly.Has("sample: fail: unsupported sample (format:14, size:-1x1)")) << errorsOnly.Dump();
  // Exactly one line arrived: the refusal, not the info line of the segment.
  EXPECT_EQ(1u, errorsOnly.lines_.size()) << errorsOnly.Dump();
}

// ---- server and readers ------------------------------------------------------

// A server with its allocator, created the way the plug-in does it.
struct publisher {
  // The allocator keeps the segment alive and the server publishes in it; the destructor frees
  // them in the order that lets the server withdraw its frame first.
  vnxvideo_allocator_t allocator_{nullptr};
  vnxvideo_rawproc_t server_{nullptr};
  // The server is created inside its allocator's scope with the same name, so it finds that
  // segment instead of opening another.
  explicit publisher(const std::string& aName, int aSizeMb = 4) {
    allocator_ = _T_CreateAllocator(aName, aSizeMb);
    int rc = _T_WithAllocator(allocator_, [&] {
      EXPECT_EQ(vnxvideo_err_ok, vnxvideo_local_server_create(aName.c_str(), aSizeMb, &server_));
    });
    EXPECT_EQ(vnxvideo_err_ok, rc);
  }
  // Server before allocator: freeing the server withdraws and releases the published sample, then
  // the allocator drops what may be the last reference and the segment is unlinked.
  ~publisher() {
    vnxvideo_rawproc_flush(server_);
    vnxvideo_rawproc_free(server_);
    vnxvideo_shm_allocator_free(allocator_);
  }
  // Allocates a sample in the segment, fills it with the pattern of aFrame
  // and publishes it.
  int Publish(int aFormat, int aW, int aH, uint64_t aFrame, uint64_t aTimestamp) {
    // The sample is allocated in the segment, so process takes the same-segment path and publishes
    // it without copying.
    vnxvideo_raw_sample_t s{nullptr};
    int rc = vnxvideo_err_ok;
    _T_WithAllocator(allocator_, [&] { rc = vnxvideo_raw_sample_allocate(static_cast<EColorspace>(aFormat), aW, aH, &s); });
    // An allocation refused for want of room comes back as its own result, which some tests expect
    // instead of a publication.
    if (rc != vnxvideo_err_ok) return rc;
    _T_Fill(s, aFrame);
    rc = vnxvideo_rawproc_process(server_, s, aTimestamp);
    // The caller's reference goes; the server's own reference keeps the published frame until a
    // newer one replaces it.
    vnxvideo_raw_sample_free(s);
    return rc;
  }
};

TEST_F(VnxvideoTest, ForkedReaderTakesEveryFramePublishedInLockstep) {
  const std::string name = _T_Endpoint("lockstep");
  struct step_t {
    // Format and size change along the steps, and each change is announced before the frame that
    // has it.
    int format_, w_, h_;
  } steps[] = {{EMF_GRAY, 64, 48}, {EMF_GRAY, 64, 48}, {EMF_I420, 320, 240}, {EMF_I420, 320, 240},
               {EMF_NV12, 320, 240}, {EMF_NV12, 128, 96},  {EMF_GRAY, 1920, 1080}};
  // 8 MB because the 1920x1080 gray step alone takes 2073600 bytes, and the previous frame keeps
  // its block while the next is published.
  publisher pub(name, 8);
  pipe_pair toChild, toParent;
  // The child attaches as a reader in another process; fork gave it its own copy of steps and of
  // both pipes.
  pid_t child = _T_Fork([&]() -> int {
    std::string error;
    auto r = vnxshm::reader::Attach(name, error);
    if (!r) {
      std::fprintf(stderr, "child: attach: %s\n", error.c_str());
      return 2;
    }
    // 0 asks for any frame at all; afterwards last holds the sequence already taken.
    uint64_t last = 0;
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
      // Waits for the parent's 'p', so there is exactly one new frame when it reads.
      if (toChild.Get() != 'p') return 3;
      vnxshm::frame f;
      vnxshm::reader::result res = r->ReadNewest(last, f);
      if (res != vnxshm::reader::kFRAME) {
        std::fprintf(stderr, "child: step %zu: read result %d\n", i, res);
        return 4;
      }
      const auto& s = steps[i];
      std::string diff = _T_CheckPattern(f, i + 1);
      // On a fresh segment sequences start at 1, one per publication, and step i carries timestamp
      // 1000 * (i + 1).
      if (f.desc_.sequence_ != i + 1 || f.desc_.format_ != uint32_t(s.format_) || f.desc_.width_ != uint32_t(s.w_) ||
          f.desc_.height_ != uint32_t(s.h_) || f.desc_.timestamp_ != 1000 * (i + 1) || !diff.empty()) {
        std::fprintf(stderr, "child: step %zu: seq %llu fmt %u %ux%u ts %llu %s\n", i,
                     (unsigned long long)f.desc_.sequence_, f.desc_.format_, f.desc_.width_, f.desc_.height_,
                     (unsigned long long)f.desc_.timestamp_, diff.c_str());
        return 5;
      }
      // Nothing newer than what was just read.
      if (r->ReadNewest(f.desc_.sequence_, f) != vnxshm::reader::kNO_NEW_FRAME) return 6;
      // The next read asks for frames newer than this one.
      last = f.desc_.sequence_;
      toParent.Put('r');
    }
    return 0;
  });
  // The parent announces the format before each frame, since process refuses a sample that differs
  // from the announced format or size.
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    const auto& s = steps[i];
    ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, static_cast<EColorspace>(s.format_), s.w_, s.h_));
    ASSERT_EQ(vnxvideo_err_ok, pub.Publish(s.format_, s.w_, s.h_, i + 1, 1000 * (i + 1)));
    toChild.Put('p');
    // If the child failed it never answers 'r'; the loop stops and _T_Wait reports the child's
    // exit code.
    if (toParent.Get() != 'r') break;
  }
  EXPECT_EQ(0, _T_Wait(child));
}

TEST_F(VnxvideoTest, ForkedReaderNeverKeepsAMixedFrameFromAFastWriter) {
  // Two frames fill the segment, so the writer overwrites the block of frame
  // N while it publishes N+2: a reader still copying N is overtaken often.
  // Every copy it keeps must still be one whole frame.
  const std::string name = _T_Endpoint("race");
  // The reader keeps going until it has taken sequence 1000, the last frame.
  constexpr uint64_t kFrames = 1000;
  // I420 640x480 is 460800 bytes, so two frames fit in 1 MB and a third does not.
  publisher pub(name, 1);
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, EMF_I420, 640, 480));
  pipe_pair ready, done;
  pid_t child = _T_Fork([&]() -> int {
    std::string error;
    auto r = vnxshm::reader::Attach(name, error);
    if (!r) return 2;
    // Signals that the reader is attached before the parent starts publishing.
    ready.Put('a');
    uint64_t last = 0, kept = 0, torn = 0;
    // The last frame stays published until pub is destroyed, after _T_Wait, so the reader always
    // gets to sequence 1000 and the loop ends.
    while (last < kFrames) {
      vnxshm::frame f;
      switch (r->ReadNewest(last, f)) {
        case vnxshm::reader::kFRAME: {
          // The pattern is checked against the timestamp, which Publish set to the pattern's frame
          // number k; a copy that mixes bytes of two frames fails here.
          std::string diff = _T_CheckPattern(f, f.desc_.timestamp_);
          // Sequence equals timestamp because the first sequence of this fresh segment is 1 and
          // each publication adds one, as k does.
          if (!diff.empty() || f.desc_.sequence_ != f.desc_.timestamp_) {
            std::fprintf(stderr, "child: frame %llu mixed: %s\n", (unsigned long long)f.desc_.sequence_, diff.c_str());
            return 3;
          }
          last = f.desc_.sequence_;
          ++kept;
          break;
        }
        // A copy the reader found overtaken and dropped; counted for the summary only.
        case vnxshm::reader::kTORN: ++torn; break;
        case vnxshm::reader::kNO_NEW_FRAME: break;
        default: return 4;
      }
    }
    std::fprintf(stderr, "child: kept %llu frames, %llu torn reads dropped\n", (unsigned long long)kept,
                 (unsigned long long)torn);
    // Keeping no frame at all also fails, so a reader that only ever saw torn copies does not
    // pass.
    return kept > 0 ? 0 : 5;
  });
  ASSERT_EQ('a', ready.Get());
  for (uint64_t k = 1; k <= kFrames; ++k) ASSERT_EQ(vnxvideo_err_ok, pub.Publish(EMF_I420, 640, 480, k, k));
  EXPECT_EQ(0, _T_Wait(child));
}

TEST_F(VnxvideoTest, FrameThatCannotBeFollowedIsWithdrawnAndTheNextOneFits) {
  // 1 MB holds one 1024x600 gray frame, not two: the frame published keeps
  // its block while the next is copied in.
  const std::string name = _T_Endpoint("onlyone");
  // 1024x600 gray is 614400 bytes; two take 1228800, more than 1048576.
  publisher pub(name, 1);
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, EMF_GRAY, 1024, 600));
  std::string error;
  auto r = vnxshm::reader::Attach(name, error);
  ASSERT_TRUE(r) << error;
  vnxshm::frame f;
  uint64_t seq = 0;
  // Frame 1 is published; frame 2 finds no room while 1 keeps its block, so frame 1 is withdrawn
  // and 2 refused; frame 3 then fits, and so on.
  for (uint64_t k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    const int rc = pub.Publish(EMF_GRAY, 1024, 600, k, k);
    // Every other frame finds the room its predecessor gave back.
    EXPECT_EQ(k % 2 == 1 ? vnxvideo_err_ok : vnxvideo_err_external_api, rc);
    // After a refused frame the read finds nothing new, since withdrawal sets the plane count of
    // the frame to 0.
    const vnxshm::reader::result res = r->ReadNewest(seq, f);
    if (rc == vnxvideo_err_ok) {
      ASSERT_EQ(vnxshm::reader::kFRAME, res);
      seq = f.desc_.sequence_;
      // The timestamp is checked rather than the sequence: the refused frames never reached
      // process, so frame 3 carries sequence 2.
      EXPECT_EQ(k, f.desc_.timestamp_);
      EXPECT_EQ("", _T_CheckPattern(f, k));
    } else {
      // The frame it could not follow is no longer offered, even to a
      // reader that never saw it.
      EXPECT_EQ(vnxshm::reader::kNO_NEW_FRAME, res);
      // Even a reader asking for anything after 0 is offered no frame.
      EXPECT_EQ(vnxshm::reader::kNO_NEW_FRAME, r->ReadNewest(0, f));
      // The refusal names the need, the segment size and that the published frame was withdrawn.
      EXPECT_TRUE(log_.Has("sample: fail: no room in segment <" + vnxshm::SegmentName(name) +
                           "> (need:614400, size:1048576, published frame withdrawn)"))
          << log_.Dump();
    }
  }
}

TEST_F(VnxvideoTest, TwoFramesThatLeaveEightKiBFreeAlternateInPageAlignedBlocks) {
  // A frame's block starts on a page, so the copy into either block runs at
  // the same speed; a 1 MiB segment still takes two frames in turn as long
  // as they leave 8 KiB of it free.
  struct case_t {
    EColorspace format_;
    int w_, h_;
    const char* what_;
  } cases[] = {
      {EMF_GRAY, 1016, 512, "exactly 8 KiB left: a page for the header, one for rounding"},
      {EMF_GRAY, 1000, 500, "a block that ends mid-page"},
      {EMF_I420, 642, 480, "planes that end mid-page"},
  };
  // Each case gets its own name, so one case's segment never meets the next's.
  int n = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what_);
    const std::string name = _T_Endpoint("pages" + std::to_string(n++));
    publisher pub(name, 1);
    ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, c.format_, c.w_, c.h_));
    std::string error;
    auto r = vnxshm::reader::Attach(name, error);
    ASSERT_TRUE(r) << error;
    vnxshm::frame f;
    uint64_t seq = 0;
    // Offsets of plane 0 seen over four frames; the frame published keeps its block while the next
    // is allocated, so frames take turns in two blocks.
    std::set<uint64_t> blocks;
    for (uint64_t k = 1; k <= 4; ++k) {
      SCOPED_TRACE(k);
      ASSERT_EQ(vnxvideo_err_ok, pub.Publish(c.format_, c.w_, c.h_, k, k));
      ASSERT_EQ(vnxshm::reader::kFRAME, r->ReadNewest(seq, f));
      seq = f.desc_.sequence_;
      EXPECT_EQ("", _T_CheckPattern(f, k));
      // offsets_ are counted from the segment's base, so a page-aligned block gives a multiple of
      // 4096.
      EXPECT_EQ(0u, f.desc_.offsets_[0] % 4096) << f.desc_.offsets_[0];
      blocks.insert(f.desc_.offsets_[0]);
    }
    // Four frames in exactly two blocks: A, B, A, B.
    EXPECT_EQ(2u, blocks.size()) << "frames alternate between two blocks";
  }
}

TEST_F(VnxvideoTest, WithdrawalsFromAnotherThreadNeverLeaveAReaderAWrongFrame) {
  // One 640x1000 gray frame fits 1 MB, two do not: a thread that allocates
  // in the segment while the server publishes keeps withdrawing frames.
  const std::string name = _T_Endpoint("withdraw-race");
  publisher pub(name, 1);
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, EMF_GRAY, 640, 1000));
  std::string error;
  auto r = vnxshm::reader::Attach(name, error);
  ASSERT_TRUE(r) << error;
  std::atomic<bool> done{false};
  // The second thread allocates in the same segment; when the published frame holds the room it
  // needs, that allocation withdraws the frame from this other thread.
  std::thread other([&] {
    while (!done.load()) {
      vnxvideo_raw_sample_t s{nullptr};
      _T_WithAllocator(pub.allocator_, [&] {
        // Freed at once, so the room goes back and the server's next publication can succeed.
        if (vnxvideo_raw_sample_allocate(EMF_GRAY, 640, 1000, &s) == vnxvideo_err_ok) vnxvideo_raw_sample_free(s);
      });
      std::this_thread::yield();
    }
  });
  // published counts frames process accepted; seen counts frames the reader took.
  uint64_t published = 0, seen = 0, seq = 0;
  // Until 50 frames went out: how many attempts that takes depends on how
  // the two threads happen to meet.
  for (uint64_t k = 1; published < 50 && k <= 100000; ++k) {
    // The comparison adds 1 for a frame that went out and 0 for one refused for want of room.
    published += pub.Publish(EMF_GRAY, 640, 1000, k, k) == vnxvideo_err_ok;
    vnxshm::frame f;
    // Every frame the reader takes must be whole and must not come from an attempt later than the
    // current k.
    if (r->ReadNewest(seq, f) == vnxshm::reader::kFRAME) {
      seq = f.desc_.sequence_;
      ++seen;
      ASSERT_EQ("", _T_CheckPattern(f, f.desc_.timestamp_)) << "frame " << f.desc_.timestamp_;
      ASSERT_LE(f.desc_.timestamp_, k);
    }
  }
  done = true;
  other.join();
  EXPECT_EQ(50u, published);
  // Each read taken needs a newer sequence, so the reader cannot see more frames than went out.
  EXPECT_LE(seen, published);
}

TEST_F(VnxvideoTest, ReaderDetectsAFramePublishedDuringItsCopy) {
  const std::string name = _T_Endpoint("torn");
  // A single 64x48 gray frame is published before the reader attaches.
  publisher pub(name, 1);
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, EMF_GRAY, 64, 48));
  ASSERT_EQ(vnxvideo_err_ok, pub.Publish(EMF_GRAY, 64, 48, 1, 1));
  std::string error;
  auto r = vnxshm::reader::Attach(name, error);
  ASSERT_TRUE(r) << error;
  uint64_t seq = 0;
  // Begin records the header's sequence counter in seq, the way a reader starts a copy.
  ASSERT_TRUE(r->Begin(seq));
  EXPECT_TRUE(r->Validate(seq));
  // Publishing moves the counter by two, odd during the update and even after it, so the recorded
  // value no longer matches.
  ASSERT_EQ(vnxvideo_err_ok, pub.Publish(EMF_GRAY, 64, 48, 2, 2));
  EXPECT_FALSE(r->Validate(seq)) << "a copy begun before the publication must be dropped";
  vnxshm::frame f;
  // A fresh read takes the newer frame whole: sequence 2 with the pattern of frame 2.
  ASSERT_EQ(vnxshm::reader::kFRAME, r->ReadNewest(0, f));
  EXPECT_EQ(2u, f.desc_.sequence_);
  EXPECT_EQ("", _T_CheckPattern(f, 2));
}

// A segment written by hand: a writer caught in the middle of an update, and
// a description pointing outside the segment.
TEST(VnxvideoReaderTest, RefusesOddSequenceAndOutOfBoundsPlanes) {
  // The helper writes a segment by hand, with a 64x48 frame described in its header.
  const std::string name = _T_Endpoint("forged");
  const uint64_t size = 1 << 20;
  Tarn::Testing::forged_segment segment(name, size, 64, 48);
  ASSERT_NE(nullptr, segment.header_) << segment.error_;
  vnxshm::header* hdr = segment.header_;
  // An odd counter is what _T_Publish leaves while it writes, so a reader must report a torn read.
  hdr->seq_.store(3);  // mid-update

  std::string error;
  auto r = vnxshm::reader::Attach(name, error);
  ASSERT_TRUE(r) << error;
  vnxshm::frame f;
  EXPECT_EQ(vnxshm::reader::kTORN, r->ReadNewest(0, f));
  // Even again: the description now reads as stable and the frame is taken.
  hdr->seq_.store(4);
  EXPECT_EQ(vnxshm::reader::kFRAME, r->ReadNewest(0, f));
  // 1048576 - 3008 leaves room for 47 rows of 64, while 48 rows need 3072 bytes: the last row lies
  // 64 bytes past the end.
  hdr->frame_.offsets_[0] = size - 64 * 47;  // last rows beyond the end
  hdr->frame_.sequence_ = 2;
  EXPECT_EQ(vnxshm::reader::kBAD, r->ReadNewest(0, f));
  // Offset 16 points into the header, not at pixels.
  hdr->frame_.offsets_[0] = 16;  // inside the header
  EXPECT_EQ(vnxshm::reader::kBAD, r->ReadNewest(0, f));
  // Back to a legal offset, so only the stride is wrong in the last case.
  hdr->frame_.offsets_[0] = vnxshm::kHEADER_SIZE;
  // Stride 32 is shorter than a 64-byte row.
  hdr->frame_.strides_[0] = 32;  // shorter than a row
  EXPECT_EQ(vnxshm::reader::kBAD, r->ReadNewest(0, f));
}

// A segment cut short under an attached reader (by its writer, or anyone
// who may write it) leaves the reader's mapping over pages that are gone:
// the next frame it is pointed at is refused, never read (which would end
// the reader with SIGBUS).
TEST(VnxvideoReaderTest, ASegmentCutShortAfterAttachIsRefused) {
  // The frame sits at the end of the segment, so every page behind it is cut off by the truncation
  // below.
  const std::string name = _T_Endpoint("cut-short");
  const uint64_t size = 1 << 20;
  Tarn::Testing::forged_segment segment(name, size, 64, 48);
  ASSERT_NE(nullptr, segment.header_) << segment.error_;
  vnxshm::header* hdr = segment.header_;
  // 1048576 - 3072 places all 48 rows of 64 so that the frame ends exactly at the end of the
  // segment.
  hdr->frame_.offsets_[0] = size - 64 * 48;  // the last page of the segment
  std::string error;
  auto r = vnxshm::reader::Attach(name, error);
  ASSERT_TRUE(r) << error;
  vnxshm::frame f;
  ASSERT_EQ(vnxshm::reader::kFRAME, r->ReadNewest(0, f));

  // The header page stays, and announces a newer frame past the new end.
  ASSERT_EQ(0, ftruncate(segment.fd_, static_cast<off_t>(vnxshm::kHEADER_SIZE)));
  // A newer sequence and an even counter make the header describe a stable new frame, which the
  // reader must refuse instead of touching pages that are gone.
  hdr->frame_.sequence_ = 2;
  hdr->seq_.store(4);
  EXPECT_EQ(vnxshm::reader::kBAD, r->ReadNewest(1, f));
}

// Covers refusals of misuse, a copied-in caller sample, and withdrawal and numbering across a
// server that is freed and created again.
TEST_F(VnxvideoTest, ServerRefusesMisuseAndWithdrawsItsFrameWhenFreed) {
  const std::string name = _T_Endpoint("server");
  publisher pub(name, 2);
  // Before any format.
  EXPECT_EQ(vnxvideo_err_invalid_parameter, pub.Publish(EMF_GRAY, 64, 48, 1, 1));
  EXPECT_TRUE(log_.Has("server: fail: rawproc_process before a format was announced")) << log_.Dump();
  // An odd I420 width is refused for the announcement too.
  EXPECT_EQ(vnxvideo_err_invalid_parameter, vnxvideo_rawproc_set_format(pub.server_, EMF_I420, 65, 48));
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, EMF_GRAY, 64, 48));
  // A sample of another size than announced.
  EXPECT_EQ(vnxvideo_err_invalid_parameter, pub.Publish(EMF_GRAY, 32, 48, 1, 1));
  EXPECT_TRUE(log_.Has("server: fail: sample GRAY8 32x48 does not match the announced GRAY8 64x48")) << log_.Dump();
  // A second server on the same name.
  vnxvideo_rawproc_t second{nullptr};
  // One server per segment: the second is refused, and the segment reference it took is given
  // back.
  EXPECT_EQ(vnxvideo_err_invalid_parameter, vnxvideo_local_server_create(name.c_str(), 2, &second));

  // A sample outside the segment (caller memory) is copied in before it is
  // published: readers can only reach the segment.
  std::vector<uint8_t> memory(64 * 48);
  // A wrapped sample lives in caller memory, not the segment, so process copies it into a block
  // allocated in the segment first.
  int strides[3] = {64, 0, 0};
  uint8_t* planes[3] = {memory.data(), nullptr, nullptr};
  vnxvideo_raw_sample_t wrapped{nullptr};
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_raw_sample_wrap(EMF_GRAY, 64, 48, strides, planes, &wrapped));
  _T_Fill(wrapped, 9);
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_process(pub.server_, wrapped, 90));
  vnxvideo_raw_sample_free(wrapped);
  // Zeroed after the wrap is freed, so a correct read below must come from the copy.
  std::fill(memory.begin(), memory.end(), 0);

  std::string error;
  auto r = vnxshm::reader::Attach(name, error);
  ASSERT_TRUE(r) << error;
  vnxshm::frame f;
  ASSERT_EQ(vnxshm::reader::kFRAME, r->ReadNewest(0, f));
  // Sequence 1: the refused attempts before never got a sequence number.
  EXPECT_EQ(1u, f.desc_.sequence_);
  EXPECT_EQ(90u, f.desc_.timestamp_);
  EXPECT_EQ("", _T_CheckPattern(f, 9));

  // Freeing the server withdraws the frame; a new server continues the
  // numbering of the segment.
  vnxvideo_rawproc_free(pub.server_);
  // Nulled so that the publisher's destructor does nothing with the freed handle.
  pub.server_ = vnxvideo_rawproc_t{nullptr};
  // The frame was withdrawn when the server was freed, so a reader asking for anything finds no
  // frame.
  EXPECT_EQ(vnxshm::reader::kNO_NEW_FRAME, r->ReadNewest(0, f));
  // Allowed again because freeing the first server cleared the segment's one-server flag.
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_local_server_create(name.c_str(), 2, &pub.server_));
  // The format is announced again: freeing the server cleared the announcement, and a new server
  // starts with none.
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, EMF_GRAY, 64, 48));
  ASSERT_EQ(vnxvideo_err_ok, pub.Publish(EMF_GRAY, 64, 48, 3, 30));
  ASSERT_EQ(vnxshm::reader::kFRAME, r->ReadNewest(1, f));
  // The new server continues from the segment's last sequence, 1, so its first frame is 2.
  EXPECT_EQ(2u, f.desc_.sequence_);
  EXPECT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_flush(pub.server_));
}

TEST_F(VnxvideoTest, ClosingTheLastHandleClosesTheSegmentForReaders) {
  const std::string name = _T_Endpoint("close");
  std::unique_ptr<vnxshm::reader> r;
  {
    // The publisher holds the only references, so its end closes the segment.
    publisher pub(name, 1);
    std::string error;
    r = vnxshm::reader::Attach(name, error);
    ASSERT_TRUE(r) << error;
    // The writer is this process, since pub lives here.
    EXPECT_EQ(getpid(), r->WriterPid());
    EXPECT_FALSE(r->Closed());
  }
  EXPECT_TRUE(r->Closed());
  // Once closed, the name no longer refers to the segment this reader maps.
  EXPECT_TRUE(r->Replaced());
  vnxshm::frame f;
  EXPECT_EQ(vnxshm::reader::kCLOSED, r->ReadNewest(0, f));
  std::string error;
  // The name was unlinked, so a new attach fails with the system's "No such file" error.
  EXPECT_FALSE(vnxshm::reader::Attach(name, error));
  EXPECT_NE(std::string::npos, error.find("No such file")) << error;
}

// ---- stale segments and a second writer ---------------------------------------

TEST_F(VnxvideoTest, StaleSegmentOfACrashedWriterIsReplaced) {
  const std::string name = _T_Endpoint("stale");
  pid_t crashed = _T_Fork([&]() -> int {
    // Created and never freed; _exit leaves the segment unclosed, and the writer lock goes with
    // the process.
    publisher* pub = new publisher(name, 1);  // never freed: the process dies holding it
    vnxvideo_rawproc_set_format(pub->server_, EMF_GRAY, 64, 48);
    pub->Publish(EMF_GRAY, 64, 48, 1, 1);
    _exit(0);
  });
  ASSERT_EQ(0, _T_Wait(crashed));
  ASSERT_TRUE(_T_SegmentExists(name));
  std::string error;
  auto old = vnxshm::reader::Attach(name, error);
  ASSERT_TRUE(old) << error;
  EXPECT_FALSE(old->Closed()) << "its writer did not close it";
  // An unclosed segment whose writer lock nobody holds reads as a dead writer.
  EXPECT_EQ(vnxshm::reader::kWRITER_DEAD, old->Writer()) << "nobody holds its lock";

  {
    // A new writer with another size replaces the stale segment rather than reusing it.
    publisher pub(name, 2);
    EXPECT_EQ(vnxshm::reader::kWRITER_DEAD, old->Writer()) << "readers of the stale segment learn that it is gone";
    EXPECT_FALSE(old->Closed()) << "a takeover is no clean close";
    EXPECT_TRUE(old->Replaced());
    vnxshm::frame f;
    EXPECT_EQ(vnxshm::reader::kDEAD, old->ReadNewest(0, f));
    auto fresh = vnxshm::reader::Attach(name, error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_EQ(getpid(), fresh->WriterPid());
    // The fresh segment has the new size, 2 MB, so it is a new object, not the stale 1 MB one.
    EXPECT_EQ(2u << 20, fresh->Size());
    // Nothing of the crashed writer's frame carries over.
    EXPECT_EQ(vnxshm::reader::kNO_NEW_FRAME, fresh->ReadNewest(0, f));
  }
  // The log line names the stale segment, its old size and its dead writer's pid.
  EXPECT_NE(std::string::npos, log_.Dump().find("shm: replacing stale segment <" + vnxshm::SegmentName(name) +
                                               "> (size:1048576, writer-pid:" + std::to_string(crashed) + ")"))
      << log_.Dump();

  // Leftover junk of any size under the name is replaced as well.
  int fd = shm_open(vnxshm::SegmentName(name).c_str(), O_RDWR | O_CREAT, 0600);
  // The name was unlinked when pub ended, so this makes a new object of 100 bytes, too short to be
  // a segment.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 100));
  close(fd);
  publisher again(name, 1);
  // The publisher takes the name over despite the junk.
  EXPECT_NE(nullptr, again.server_.ptr);
}

// A writer in a child process publishes frames and then either dies of
// SIGKILL or closes its endpoint; a reader in this process must tell the two
// apart at once, and never hand out the dead writer's frame.
TEST_F(VnxvideoTest, ReaderTellsADeadWriterFromACleanClose) {
  // The same child run twice: once killed with a frame published, once freeing its publisher and
  // then staying alive.
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "closed");
    const std::string name = _T_Endpoint(killed ? "dead" : "closed");
    pipe_pair up, down;
    // In both runs the child publishes one frame and waits; only the parent decides whether it is
    // killed or told to close.
    const pid_t writer = _T_Fork([&]() -> int {
      auto* pub = new publisher(name, 1);
      vnxvideo_rawproc_set_format(pub->server_, EMF_GRAY, 64, 48);
      pub->Publish(EMF_GRAY, 64, 48, 1, 1);
      up.Put('p');
      // In the killed run the parent never sends, and the child dies while blocked here.
      down.Get();
      delete pub;  // the clean close
      up.Put('c');
      // The child stays alive after the close, so a closed state cannot come from the process
      // ending.
      for (;;) pause();
    });
    ASSERT_EQ('p', up.Get());
    std::string error;
    auto r = vnxshm::reader::Attach(name, error);
    ASSERT_TRUE(r) << error;
    // The child holds the writer lock, so the writer reads as live.
    EXPECT_EQ(vnxshm::reader::kWRITER_LIVE, r->Writer());
    vnxshm::frame f;
    ASSERT_EQ(vnxshm::reader::kFRAME, r->ReadNewest(0, f));
    if (killed) {
      kill(writer, SIGKILL);
      EXPECT_EQ(128 + SIGKILL, _T_Wait(writer));
      EXPECT_EQ(vnxshm::reader::kWRITER_DEAD, r->Writer());
      EXPECT_FALSE(r->Closed());
      // Its frame is still in the segment, and is never handed out again.
      EXPECT_EQ(vnxshm::reader::kDEAD, r->ReadNewest(0, f));
      EXPECT_EQ("the writer of endpoint <" + name + "> (pid " + std::to_string(writer) + ") died",
                r->DeadWriterText());
      // A reader attaching afterwards learns the same before any frame.
      auto late = vnxshm::reader::Attach(name, error);
      ASSERT_TRUE(late) << error;
      EXPECT_EQ(vnxshm::reader::kDEAD, late->ReadNewest(0, f));
      std::string why;
      // Removes the dead writer's segment, which nothing else would unlink.
      EXPECT_TRUE(vnxshm::RemoveIfDead(name, why)) << why;
    } else {
      down.Put('c');
      ASSERT_EQ('c', up.Get());
      EXPECT_EQ(vnxshm::reader::kWRITER_CLOSED, r->Writer());
      EXPECT_TRUE(r->Closed());
      EXPECT_EQ(vnxshm::reader::kCLOSED, r->ReadNewest(0, f));
      kill(writer, SIGKILL);
      _T_Wait(writer);
      // Once recorded, a clean close stays a close after the process is killed.
      EXPECT_EQ(vnxshm::reader::kWRITER_CLOSED, r->Writer()) << "a close stays a close when the process goes";
    }
  }
}

TEST_F(VnxvideoTest, ReaderFollowsTheWriterThatTakesADeadWritersEndpointOver) {
  const std::string name = _T_Endpoint("follow");
  pipe_pair up;
  // The child publishes one frame and is killed, leaving a dead writer's segment under the name.
  const pid_t writer = _T_Fork([&]() -> int {
    auto* pub = new publisher(name, 1);
    vnxvideo_rawproc_set_format(pub->server_, EMF_GRAY, 64, 48);
    pub->Publish(EMF_GRAY, 64, 48, 1, 1);
    up.Put('p');
    for (;;) pause();
  });
  ASSERT_EQ('p', up.Get());
  std::string error;
  auto r = vnxshm::reader::Attach(name, error);
  ASSERT_TRUE(r) << error;
  kill(writer, SIGKILL);
  ASSERT_EQ(128 + SIGKILL, _T_Wait(writer));
  vnxshm::frame f;
  ASSERT_EQ(vnxshm::reader::kDEAD, r->ReadNewest(0, f));
  // While the name still refers to the dead segment, there is no successor to attach to.
  EXPECT_FALSE(vnxshm::reader::AttachSuccessor(*r, error)) << "the dead writer's own segment is no successor";
  EXPECT_EQ("no writer has taken the endpoint over", error);

  // A new writer takes the dead endpoint over with a segment of its own.
  publisher pub(name, 1);
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, EMF_GRAY, 64, 48));
  auto next = vnxshm::reader::AttachSuccessor(*r, error);
  ASSERT_TRUE(next) << error;
  EXPECT_EQ(getpid(), next->WriterPid());
  // The successor starts without frames, even though the dead segment had sequence 1.
  EXPECT_EQ(vnxshm::reader::kNO_NEW_FRAME, next->ReadNewest(0, f)) << "nothing of the dead writer";
  ASSERT_EQ(vnxvideo_err_ok, pub.Publish(EMF_GRAY, 64, 48, 9, 9));
  ASSERT_EQ(vnxshm::reader::kFRAME, next->ReadNewest(0, f));
  EXPECT_EQ(9u, f.desc_.timestamp_);
  EXPECT_EQ("", _T_CheckPattern(f, 9));
  // The old reader keeps reporting the dead segment; following the new writer needs the successor
  // reader.
  EXPECT_EQ(vnxshm::reader::kDEAD, r->ReadNewest(0, f)) << "the old segment stays dead";
}

// Leftovers: a live, a closed, a dead segment and junk under the prefix are
// listed with their state; removing the stale ones takes the dead one only.
TEST_F(VnxvideoTest, LeftoversAreListedAndOnlyTheDeadWritersSegmentIsRemoved) {
  // Four names: one live here, one dead in a killed child, one closed by hand and one that is no
  // segment at all.
  const std::string live = _T_Endpoint("left-live"), closed = _T_Endpoint("left-closed"),
                    dead = _T_Endpoint("left-dead"), junk = _T_Endpoint("left-junk");
  publisher pub(live, 1);
  ASSERT_EQ(vnxvideo_err_ok, vnxvideo_rawproc_set_format(pub.server_, EMF_I420, 64, 48));
  pipe_pair up;
  const pid_t writer = _T_Fork([&]() -> int {
    // 2 MB with NV12 32x16 announced, values the listing must report for the dead writer.
    auto* p = new publisher(dead, 2);
    vnxvideo_rawproc_set_format(p->server_, EMF_NV12, 32, 16);
    up.Put('p');
    for (;;) pause();
  });
  ASSERT_EQ('p', up.Get());
  kill(writer, SIGKILL);
  ASSERT_EQ(128 + SIGKILL, _T_Wait(writer));
  // A segment closed by its writer whose name stayed (the writer died
  // between the two), and an object that is no segment at all.
  for (const std::string& name : {closed, junk}) {
    // Both are 1 MiB; only closed gets a header, and junk keeps zeros.
    int fd = shm_open(vnxshm::SegmentName(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 1 << 20));
    if (name == closed) {
      // Maps only the header, constructs it in place, then writes magic and version so the listing
      // takes it for a segment in closed state.
      void* map = mmap(nullptr, vnxshm::kHEADER_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(MAP_FAILED, map);
      auto* hdr = new (map) vnxshm::header();
      std::memcpy(hdr->magic_, vnxshm::kMAGIC, sizeof vnxshm::kMAGIC);
      hdr->version_ = vnxshm::kVERSION;
      hdr->writer_pid_ = 77;
      hdr->state_.store(vnxshm::kSTATE_CLOSED);
      munmap(map, vnxshm::kHEADER_SIZE);
    }
    close(fd);
  }

  // endpoint | state | pid | format | size
  const struct {
    std::string endpoint_;
    const char* state_;
    int pid_;
    uint32_t format_, w_, h_;
    uint64_t size_;
  } expected[] = {
      {closed, "closed", 77, 0, 0, 0, 1 << 20},
      {dead, "dead", writer, vnxshm::kFMT_NV12, 32, 16, 2 << 20},
      {junk, "not a segment", 0, 0, 0, 0, 1 << 20},
      {live, "live", getpid(), vnxshm::kFMT_I420, 64, 48, 1 << 20},
  };
  std::vector<vnxshm::segment_entry> entries;
  std::string error;
  ASSERT_TRUE(vnxshm::ListSegments(entries, error)) << error;
  for (const auto& x : expected) {
    SCOPED_TRACE(x.endpoint_);
    // The listing may hold other segments under the prefix, so each row is found by its endpoint.
    auto e = std::find_if(entries.begin(), entries.end(),
                          [&](const vnxshm::segment_entry& aEntry) { return aEntry.endpoint_ == x.endpoint_; });
    ASSERT_NE(entries.end(), e);
    EXPECT_EQ(x.state_, e->state_);
    EXPECT_EQ(x.pid_, e->writer_pid_);
    EXPECT_EQ(x.format_, e->format_);
    EXPECT_EQ(x.w_, e->width_);
    EXPECT_EQ(x.h_, e->height_);
    EXPECT_EQ(x.size_, e->size_);
  }

  // endpoint | removed | why not
  const struct {
    std::string endpoint_;
    bool removed_;
    const char* why_;
  } removals[] = {
      {live, false, "live"},  {closed, false, "closed"}, {junk, false, "not a segment"},
      {dead, true, ""},       {dead, false, "No such file or directory"},
  };
  for (const auto& x : removals) {
    SCOPED_TRACE(x.endpoint_);
    std::string why;
    EXPECT_EQ(x.removed_, vnxshm::RemoveIfDead(x.endpoint_, why));
    if (!x.removed_) {
      EXPECT_EQ(x.why_, why);
    }
  }
  // Only the dead segment's name is gone.
  EXPECT_FALSE(_T_SegmentExists(dead));
  for (const std::string& name : {live, closed, junk}) EXPECT_TRUE(_T_SegmentExists(name)) << name;

  // The live writer is untouched: it still publishes to a reader.
  auto r = vnxshm::reader::Attach(live, error);
  ASSERT_TRUE(r) << error;
  // The live publisher still publishes and the reader takes the frame.
  ASSERT_EQ(vnxvideo_err_ok, pub.Publish(EMF_I420, 64, 48, 5, 5));
  vnxshm::frame f;
  ASSERT_EQ(vnxshm::reader::kFRAME, r->ReadNewest(0, f));
  EXPECT_EQ("", _T_CheckPattern(f, 5));
  // A writer can still take the name of a removed or closed segment.
  publisher again(dead, 1);
  // The removed name can be taken by a new writer.
  EXPECT_NE(nullptr, again.server_.ptr);
  // Nothing in the library removes the hand-made closed and junk objects, so the test unlinks
  // them.
  shm_unlink(vnxshm::SegmentName(closed).c_str());
  shm_unlink(vnxshm::SegmentName(junk).c_str());
}

TEST_F(VnxvideoTest, WriterWaitsForACleanupThatHoldsTheSegmentInsteadOfFailing) {
  // A dead writer's segment, held by a cleanup (its read lock) while the
  // next writer arrives: the writer waits until the cleanup lets go.
  const std::string name = _T_Endpoint("cleanup-wait");
  pipe_pair up;
  // The child creates a publisher that is never freed and is killed, leaving a dead writer's
  // segment.
  const pid_t dead = _T_Fork([&]() -> int {
    new publisher(name, 1);
    up.Put('p');
    for (;;) pause();
  });
  ASSERT_EQ('p', up.Get());
  kill(dead, SIGKILL);
  ASSERT_EQ(128 + SIGKILL, _T_Wait(dead));
  // Opened read-only and read-locked, the way a cleanup holds a dead writer's segment.
  const int cleanup = shm_open(vnxshm::SegmentName(name).c_str(), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(cleanup, 0);
  ASSERT_TRUE(vnxshm::TryLock(cleanup, F_RDLCK));
  const auto started = std::chrono::steady_clock::now();
  // Closing any descriptor of the file drops this process's record locks on it, so the cleanup
  // lets go after 300 ms.
  std::thread letGo([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(cleanup);
  });
  int ran = 0;
  // The writer waits for the lock and then succeeds, running its action once.
  EXPECT_EQ(vnxvideo_err_ok, _T_WithShm(name, 1, [&] { ++ran; }));
  const auto waited = std::chrono::steady_clock::now() - started;
  letGo.join();
  EXPECT_EQ(1, ran);
  EXPECT_GE(waited, std::chrono::milliseconds(250)) << "it went ahead while the cleanup held the segment";
  // The read lock of a cleanup must not be reported as another writer.
  EXPECT_FALSE(log_.Has("shm: fail: segment <" + vnxshm::SegmentName(name) + "> is held by another writer (writer-pid:" +
                        std::to_string(dead) + ")"))
      << log_.Dump();
}

TEST_F(VnxvideoTest, SecondLiveWriterProcessIsRefused) {
  const std::string name = _T_Endpoint("twowriters");
  pipe_pair holding, release;
  // The child holds an allocator handle, and with it the writer lock, until told to let go.
  pid_t writer = _T_Fork([&]() -> int {
    vnxvideo_allocator_t a = _T_CreateAllocator(name, 1);
    holding.Put('h');
    release.Get();
    vnxvideo_shm_allocator_free(a);
    return 0;
  });
  ASSERT_EQ('h', holding.Get());
  int ran = 0;
  // A second live writer is refused with external_api before its action runs.
  EXPECT_EQ(vnxvideo_err_external_api, _T_WithShm(name, 1, [&] { ++ran; }));
  EXPECT_EQ(0, ran);
  // The refusal names the segment and the pid of the writer holding it.
  EXPECT_TRUE(log_.Has("shm: fail: segment <" + vnxshm::SegmentName(name) +
                       "> is held by another writer (writer-pid:" + std::to_string(writer) + ")"))
      << log_.Dump();
  release.Put('r');
  EXPECT_EQ(0, _T_Wait(writer));
  // Once it is gone the name is free again.
  EXPECT_EQ(vnxvideo_err_ok, _T_WithShm(name, 1, [&] { ++ran; }));
  EXPECT_EQ(1, ran);
}

// ---- pictures -----------------------------------------------------------------

TEST(VnxvideoPictureTest, WritesThePictureKindItsNameAsksForAndRefusesOtherNames) {
  // Pictures are written under a scratch directory of the test's own.
  const Tarn::Testing::scratch_dir dir("vnxpic");
  const auto slurp = Tarn::Testing::Scratch__ReadFile;
  vnxshm::frame gray;
  gray.desc_.format_ = vnxshm::kFMT_GRAY, gray.desc_.width_ = 4, gray.desc_.height_ = 2, gray.desc_.plane_count_ = 1;
  gray.pixels_ = {0, 1, 2, 3, 250, 251, 252, 253};
  std::string error;
  ASSERT_TRUE(vnxshm::WritePicture(dir.file("g.pgm"), gray, error)) << error;
  // A gray frame as PGM: the P5 header with width, height and maximum, then the pixel bytes as
  // they are.
  EXPECT_EQ(std::string("P5\n4 2\n255\n") + std::string(gray.pixels_.begin(), gray.pixels_.end()),
            slurp(dir.file("g.pgm")));

  // 2x2 I420 and NV12 of one colour each: pure red in BT.601 studio range
  // is Y 81, U 90, V 240.
  struct case_t {
    uint32_t format_;
    std::vector<uint8_t> pixels_;
  } cases[] = {{vnxshm::kFMT_I420, {81, 81, 81, 81, 90, 240}}, {vnxshm::kFMT_NV12, {81, 81, 81, 81, 90, 240}}};
  for (const auto& c : cases) {
    vnxshm::frame f;
    f.desc_.format_ = c.format_, f.desc_.width_ = 2, f.desc_.height_ = 2;
    f.desc_.plane_count_ = c.format_ == vnxshm::kFMT_I420 ? 3 : 2;
    f.pixels_ = c.pixels_;
    const std::string path = dir.file("c" + std::to_string(c.format_) + ".ppm");
    ASSERT_TRUE(vnxshm::WritePicture(path, f, error)) << error;
    const std::string data = slurp(path);
    // The 11-byte P6 header, then 4 pixels of 3 bytes.
    ASSERT_EQ(std::string("P6\n2 2\n255\n").size() + 12, data.size());
    EXPECT_EQ(0, data.compare(0, 11, "P6\n2 2\n255\n"));
    for (int px = 0; px < 4; ++px) {
      // data[11 + px * 3] is the red byte of pixel px; red near 255 with green and blue near 0
      // passes despite rounding.
      EXPECT_GE(uint8_t(data[11 + px * 3]), 250) << c.format_;
      EXPECT_LE(uint8_t(data[12 + px * 3]), 3) << c.format_;
      EXPECT_LE(uint8_t(data[13 + px * 3]), 3) << c.format_;
    }
  }
  // Writing to a missing directory fails, and the error names the path.
  EXPECT_FALSE(vnxshm::WritePicture("/nonexistent-dir/x.ppm", gray, error));
  EXPECT_NE(std::string::npos, error.find("/nonexistent-dir/x.ppm")) << error;

  // A gray frame asked for as PPM is a PPM (R = G = B), not a PGM under that
  // name; as PNG it begins like one, gray, of its size.
  ASSERT_TRUE(vnxshm::WritePicture(dir.file("g.PPM"), gray, error)) << error;
  std::string rgb;
  for (uint8_t v : gray.pixels_) rgb += std::string(3, char(v));
  // Each gray value is written three times, as R, G and B.
  EXPECT_EQ("P6\n4 2\n255\n" + rgb, slurp(dir.file("g.PPM")));
  ASSERT_TRUE(vnxshm::WritePicture(dir.file("g.png"), gray, error)) << error;
  // The length 26 is given because the literal holds NUL bytes, which would otherwise end the
  // string early.
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x04\0\0\0\x02\x08\x00", 26),
            slurp(dir.file("g.png")).substr(0, 26));

  // Any other name is refused and nothing is written.
  for (const char* name : {"x.jpg", "x", "x.png.part", "png", "x.pgmx"}) {
    // Other extensions, no extension, a .png.part suffix, a bare "png" and ".pgmx" are all
    // refused.
    SCOPED_TRACE(name);
    EXPECT_EQ(vnxshm::kPICTURE_NONE, vnxshm::PictureKind(name));
    const std::string path = dir.file(name);
    EXPECT_FALSE(vnxshm::WritePicture(path, gray, error));
    EXPECT_EQ("cannot tell the picture format of " + path + ": name it .png, .pgm or .ppm", error);
    // access fails because nothing was written under the refused name.
    EXPECT_NE(0, access(path.c_str(), F_OK));
  }
}

}  // namespace
