/*
 * Tests the vnxvideo allocator and sample wrappers against a test double whose shared state
 * records calls, live objects and forced answers, while a log capture records every logged line.
 * Each fixture test starts from a reset double and an empty capture. Teardown fails the test if
 * the double noted any error. The tests cover five areas: creating and releasing a shared-memory
 * allocator, how VnxAllocator__With combines the library's code with the scope's value, ownership
 * of samples through shared pointers, deep copy and allocation into an allocator with cleanup on
 * every failure path, and a per-second log throttle.
 */
#include <tarn/support/vnxvideo/allocator.h>
#include <tarn/support/vnxvideo/sample.h>

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include <tarn/testing/log_capture.h>
#include <tarn/testing/vnxvideo_double.h>
#include <tarn/types/exceptions.h>

namespace Tarn { namespace Support { namespace {

using namespace Testing;

class VnxAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VnxDouble__Reset();
    LogCapture__Clear();
  }
  // The streamed message runs only when the expectation fails, so front() is reached only when
  // errors_ is non-empty.
  void TearDown() override { EXPECT_TRUE(VnxDouble__State().errors_.empty()) << VnxDouble__State().errors_.front(); }

  // A 4x2 I420 picture in caller memory, wrapped without copying.
  vnx_sample_sp_t WrapPicture() {
    // Fills bytes 1..12 so every byte is distinct and a copy can be checked byte for byte.
    std::iota(picture_, picture_ + sizeof(picture_), uint8_t(1));
    int strides[3] = {4, 2, 2};
    // 4x2 I420 layout: the Y plane is 4 bytes by 2 rows, at offsets 0..7. U and V are 2 bytes by 1
    // row each, at offsets 8 and 10, so the total is exactly the 12 bytes of picture_.
    uint8_t* planes[3] = {picture_, picture_ + 8, picture_ + 10};
    vnxvideo_raw_sample_t handle{nullptr};
    EXPECT_EQ(0, vnxvideo_raw_sample_wrap(EMF_I420, 4, 2, strides, planes, &handle));
    // The wrap does not copy, so the sample reads picture_ directly, and picture_ must stay
    // untouched while the source is still needed.
    return VnxSample__MapHandleToPtr(handle);
  }

  // Gathers only the visible bytes, plane by plane and row by row, and drops any stride padding;
  // each entry from VnxDouble__Planes gives a row count and a byte width. For the wrapped picture
  // this yields the 12 bytes in memory order, as the deep-copy test asserts.
  static std::vector<uint8_t> Pixels(const vnx_sample_sp_t& aSample) {
    int format = 0, width = 0, height = 0, strides[3];
    uint8_t* planes[3];
    EXPECT_EQ(0, vnxvideo_raw_sample_get_data(VnxSample__MapPtrToHandle(aSample), &format, &width, &height,
                                              strides, planes));
    std::vector<uint8_t> pixels;
    const auto rows = Testing::VnxDouble__Planes(format, width, height);
    for (size_t i = 0; i < rows.size(); ++i) {
      for (int r = 0; r < rows[i].first; ++r) {
        pixels.insert(pixels.end(), planes[i] + r * strides[i], planes[i] + r * strides[i] + rows[i].second);
      }
    }
    return pixels;
  }

  // Backing memory for WrapPicture, kept as a member so it lives as long as the test.
  uint8_t picture_[12];
};

TEST_F(VnxAllocatorTest, CreateShmKeepsTheAllocatorOpenForItsOwner) {
  vnx_allocator_sp_t allocator = VnxAllocator__CreateShm("cam-1", 64);
  ASSERT_TRUE(allocator);
  EXPECT_EQ("cam-1", VnxDouble__State().allocator_name_);
  EXPECT_EQ(64, VnxDouble__State().allocator_max_size_mb_);
  // The allocator must outlive VnxAllocator__CreateShm and be freed only when its last shared
  // pointer goes, with exactly one shm free call.
  EXPECT_EQ(1, VnxDouble__State().live_allocators_) << "the scope has ended, the owner still holds it";
  allocator.reset();
  EXPECT_EQ(0, VnxDouble__State().live_allocators_);
  EXPECT_EQ(1u, VnxDouble__Count("vnxvideo_shm_allocator_free"));
}

// Every failure path must throw internal_error, log exactly one line under
// VnxAllocator__CreateShm, and leave no live allocator behind.
TEST_F(VnxAllocatorTest, CreateShmFailuresThrowAndLeaveNothing) {
  struct row {
    const char* what_;
    const char* call_;  // call forced to fail, or null
    int answer_;
    bool skip_actions_;
    const char* line_;
  };
  const row rows[] = {
      {"library refuses", "vnxvideo_with_shm_allocator_str", -2, false,
       "fail: uncaught vnxvideo_with_shm_allocator_str (answer:-2)"},
      {"duplicate refused", "vnxvideo_shm_allocator_duplicate", -1, false,
       "fail: vnxvideo_with_shm_allocator_str gave no allocator (name:<cam-1>, rc:-1)"},
      {"action never ran", nullptr, 0, true,
       "fail: vnxvideo_with_shm_allocator_str gave no allocator (name:<cam-1>, rc:0)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what_);
    // The fixture resets only once per test, so each row resets the double and the capture itself.
    VnxDouble__Reset();
    LogCapture__Clear();
    // A null call_ forces no answer. The third row instead skips the action, so the library
    // reports 0 but no allocator was produced.
    if (r.call_) VnxDouble__State().answers_[r.call_] = r.answer_;
    VnxDouble__State().skip_actions_ = r.skip_actions_;
    EXPECT_THROW(VnxAllocator__CreateShm("cam-1", 64), internal_error);
    EXPECT_TRUE(LogCapture__Has(1, r.line_, "VnxAllocator__CreateShm")) << LogCapture__Dump();
    EXPECT_EQ(1u, LogCapture__Records().size()) << LogCapture__Dump();
    EXPECT_EQ(0, VnxDouble__State().live_allocators_);
  }
}

// The library's nonzero code wins, and otherwise the scope's value is returned: {0,7} gives 7,
// {-1,0} gives -1, and {-2,5} gives -2 even though the scope returned 5.
TEST_F(VnxAllocatorTest, WithAnswersTheLibraryFirstThenTheScope) {
  vnx_allocator_sp_t allocator = VnxAllocator__CreateShm("cam-1", 8);
  struct row {
    int library_;
    int scope_;
    int expected_;
  };
  const row rows[] = {{0, 0, 0}, {0, 7, 7}, {0, -2, -2}, {-1, 0, -1}, {-2, 5, -2}};
  // Makes the double run the scope even when it reports failure, so runs is 1 on every row and the
  // library code still decides the result.
  VnxDouble__State().run_action_on_failure_ = true;
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "library " << r.library_ << ", scope " << r.scope_);
    VnxDouble__State().answers_["vnxvideo_with_shm_allocator_ptr"] = r.library_;
    int runs = 0;
    std::string current;
    EXPECT_EQ(r.expected_, VnxAllocator__With(allocator, [&]() {
                ++runs;
                // The allocator is current inside the scope: a sample made
                // here lives in it.
                vnxvideo_raw_sample_t handle{nullptr};
                EXPECT_EQ(0, vnxvideo_raw_sample_allocate(EMF_GRAY, 2, 2, &handle));
                current = VnxDouble__SampleAllocator(handle.ptr);
                vnxvideo_raw_sample_free(handle);
                return r.scope_;
              }));
    EXPECT_EQ(1, runs);
    EXPECT_EQ("cam-1", current);
  }
  // Nonzero codes from either side are returned, not logged.
  EXPECT_TRUE(LogCapture__Records().empty()) << LogCapture__Dump();
}

TEST_F(VnxAllocatorTest, ThrowingScopeGivesExternalApiAfterOneLine) {
  vnx_allocator_sp_t allocator = VnxAllocator__CreateShm("cam-1", 8);
  // Drops any line from creation so that only lines from VnxAllocator__With are counted.
  LogCapture__Clear();
  // A thrown std::exception is caught in VnxAllocator__CallNothrow, turned into -3, and logged
  // once with its what() text.
  EXPECT_EQ(-3, VnxAllocator__With(allocator, []() -> int { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(LogCapture__Has(1, "fail: exception <boom>", "VnxAllocator__CallNothrow")) << LogCapture__Dump();
  EXPECT_EQ(1u, LogCapture__Records().size());

  LogCapture__Clear();
  // A non-standard throw also yields -3, and its line says only "uncaught exception".
  EXPECT_EQ(-3, VnxAllocator__With(allocator, []() -> int { throw 42; }));
  EXPECT_TRUE(LogCapture__Has(1, "fail: uncaught exception", "VnxAllocator__CallNothrow")) << LogCapture__Dump();
  EXPECT_EQ(1u, LogCapture__Records().size());
}

TEST_F(VnxAllocatorTest, SampleOwnersFreeExactlyOnce) {
  vnx_sample_sp_t first = WrapPicture();
  vnx_sample_sp_t second = first;
  // Copies share one owner, including after conversion to vnx_object_sp_t, so the sample is freed
  // only when the last of the three is released.
  vnx_object_sp_t third = second;
  first.reset();
  second.reset();
  EXPECT_EQ(0, VnxDouble__State().sample_frees_);
  EXPECT_EQ(1, VnxDouble__State().live_samples_);
  third.reset();
  EXPECT_EQ(1, VnxDouble__State().sample_frees_);
  EXPECT_EQ(1u, VnxDouble__Count("vnxvideo_raw_sample_free"));
  EXPECT_EQ(0, VnxDouble__State().live_samples_);
}

// A null handle gives an empty pointer that maps back to a null handle, yet releasing it still
// calls vnxvideo_raw_sample_free once.
TEST_F(VnxAllocatorTest, NullHandleOwnerIsEmptyButStillReleased) {
  vnx_sample_sp_t owner = VnxSample__MapHandleToPtr(vnxvideo_raw_sample_t{nullptr});
  EXPECT_FALSE(owner);
  EXPECT_EQ(nullptr, VnxSample__MapPtrToHandle(owner).ptr);
  owner.reset();
  EXPECT_EQ(1u, VnxDouble__Count("vnxvideo_raw_sample_free"));
}

TEST_F(VnxAllocatorTest, DeepCopyIsIndependentOfTheSource) {
  vnx_allocator_sp_t allocator = VnxAllocator__CreateShm("cam-1", 8);
  vnx_sample_sp_t wrapper = WrapPicture();
  const std::vector<uint8_t> original = Pixels(wrapper);
  ASSERT_EQ(std::vector<uint8_t>(picture_, picture_ + 12), original);

  // The copy is a new sample placed in the given allocator, not a second owner of the wrapper.
  vnx_sample_sp_t copy = VnxAllocator__DeepCopySample(allocator, wrapper);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), wrapper.get());
  EXPECT_EQ("cam-1", VnxDouble__SampleAllocator(copy.get()));

  wrapper.reset();
  // The wrapper reads picture_ in place, so overwriting it shows whether the copy holds its own
  // bytes.
  std::fill(picture_, picture_ + sizeof(picture_), uint8_t(0xEE));
  EXPECT_EQ(original, Pixels(copy));
  copy.reset();
  EXPECT_EQ(0, VnxDouble__State().live_samples_);
}

// In every row the call throws, logs one line and leaves only the wrapper live. The rows where the
// scope fails after copying or allocating check that the sample made inside the scope is freed.
TEST_F(VnxAllocatorTest, FailedCopyOrAllocationLeavesNoSampleBehind) {
  struct row {
    const char* what_;
    const char* call_;
    int answer_;
    bool allocate_;  // AllocSample rather than DeepCopySample
    const char* line_;
  };
  const row rows[] = {
      {"copy refused", "vnxvideo_raw_sample_copy", -2, false, "fail: vnxvideo_raw_sample_copy (answer:-2)"},
      // The library fails after the scope has made its copy: the copy goes.
      {"scope fails after copying", "vnxvideo_with_shm_allocator_ptr", -1, false,
       "fail: vnxvideo_raw_sample_copy (answer:-1)"},
      {"allocation refused", "vnxvideo_raw_sample_allocate", -2, true,
       "fail: vnxvideo_raw_sample_allocate (answer:-2)"},
      {"scope fails after allocating", "vnxvideo_with_shm_allocator_ptr", -3, true,
       "fail: vnxvideo_raw_sample_allocate (answer:-3)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what_);
    VnxDouble__Reset();
    vnx_allocator_sp_t allocator = VnxAllocator__CreateShm("cam-1", 8);
    vnx_sample_sp_t wrapper = WrapPicture();
    LogCapture__Clear();
    VnxDouble__State().answers_[r.call_] = r.answer_;
    // Lets the scope run even when the forced answer is a failure, so the sample really exists
    // before the library reports the error.
    VnxDouble__State().run_action_on_failure_ = true;
    if (r.allocate_) {
      EXPECT_THROW(VnxAllocator__AllocSample(allocator, EMF_NV12, 4, 2), internal_error);
    } else {
      EXPECT_THROW(VnxAllocator__DeepCopySample(allocator, wrapper), internal_error);
    }
    // The line names the copy or allocate call, together with the code the library returned for
    // the scope.
    EXPECT_TRUE(LogCapture__Has(1, r.line_)) << LogCapture__Dump();
    EXPECT_EQ(1u, LogCapture__Records().size()) << LogCapture__Dump();
    EXPECT_EQ(1, VnxDouble__State().live_samples_) << "only the wrapper is left";
  }
}

TEST_F(VnxAllocatorTest, DeepCopyOfNoSampleIsRefused) {
  vnx_allocator_sp_t allocator = VnxAllocator__CreateShm("cam-1", 8);
  // An empty source is refused before the library copy is ever called, yet it is logged in the
  // same form with answer -2.
  EXPECT_THROW(VnxAllocator__DeepCopySample(allocator, vnx_sample_sp_t()), internal_error);
  EXPECT_TRUE(LogCapture__Has(1, "fail: vnxvideo_raw_sample_copy (answer:-2)")) << LogCapture__Dump();
  EXPECT_EQ(0u, VnxDouble__Count("vnxvideo_raw_sample_copy"));
}

TEST_F(VnxAllocatorTest, AllocSampleLivesInTheAllocator) {
  vnx_allocator_sp_t allocator = VnxAllocator__CreateShm("cam-2", 8);
  vnx_sample_sp_t sample = VnxAllocator__AllocSample(allocator, EMF_NV12, 320, 240);
  ASSERT_TRUE(sample);
  EXPECT_EQ("cam-2", VnxDouble__SampleAllocator(sample.get()));
  // NV12 at 320x240 holds 76800 luma bytes plus 38400 interleaved chroma bytes, 115200 in all.
  EXPECT_EQ(320u * 240u * 3u / 2u, Pixels(sample).size());
}

}}}  // namespace Tarn::Support::(anonymous)

namespace Tarn { namespace Support { namespace {

// Pass lets the first failure through, then at most one line a second after the last line. The
// count it reports covers every failure since that line, this one included: at 1000 ms that is 3
// held failures plus itself, 4. Pending holds the failures not yet reported.
TEST(VnxLogThrottleTest, FirstFailurePassesThenOneLineASecondWithTheCountSinceTheLast) {
  // Failures at these milliseconds from the start, and the count each line
  // carries (0: no line).
  const struct {
    int at_ms_;
    uint64_t line_;
  } steps[] = {
      {0, 1},                                      // the first, at once
      {10, 0},    {500, 0},  {999, 0},             // within the second: counted only
      {1000, 4},                                   // a second after the last line
      {1001, 0},  {1999, 0},  {2000, 3},           //
      {9000, 1},                                   // after a quiet spell: a line of one
      {9001, 0},
  };
  vnx_log_throttle throttle;
  const auto start = vnx_log_throttle::clock::time_point() + std::chrono::hours(1);
  uint64_t pending = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms_);
    uint64_t count = 0;
    EXPECT_EQ(s.line_ != 0, throttle.Pass(start + std::chrono::milliseconds(s.at_ms_), count));
    // The expected pending count starts again from 0 after each line and otherwise grows by one
    // for every failure.
    pending = s.line_ != 0 ? 0 : pending + 1;
    if (s.line_ != 0) {
      EXPECT_EQ(s.line_, count);
    }
    EXPECT_EQ(pending, throttle.Pending());
  }
}

TEST_F(VnxAllocatorTest, ThrottledCopyFailuresThrowEachTimeAndLogTheFirst) {
  vnx_allocator_sp_t allocator = VnxAllocator__CreateShm("cam-1", 8);
  vnx_sample_sp_t wrapper = WrapPicture();
  LogCapture__Clear();
  VnxDouble__State().answers_["vnxvideo_raw_sample_copy"] = -3;
  vnx_log_throttle throttle;
  for (int i = 0; i < 30; ++i) {
    // Throttling affects only logging: every call still throws.
    EXPECT_THROW(VnxAllocator__DeepCopySample(allocator, wrapper, throttle), internal_error);
  }
  // Thirty failures within far less than a second: the first line only, under
  // the caller's function name; the rest are counted for the next line.
  ASSERT_EQ(1u, LogCapture__Records().size()) << LogCapture__Dump();
  EXPECT_TRUE(LogCapture__Has(1, "fail: vnxvideo_raw_sample_copy (answer:-3)", "VnxAllocator__DeepCopySample"));
  EXPECT_EQ(29u, throttle.Pending());
  // Thirty refused copies leave no copy behind.
  EXPECT_EQ(1, VnxDouble__State().live_samples_) << "only the wrapper is left";
}

}}}  // namespace Tarn::Support::(anonymous)
