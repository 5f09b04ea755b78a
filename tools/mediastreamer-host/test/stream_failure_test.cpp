// A unit of the bundle (loaded by path, over the vnxvideo stand-in) when the
// processes around it fail: readers killed in the middle of a read while ten
// thousand frames with format changes go out, and an endpoint taken over
// after the process that wrote it crashed.
#include <tarn/support/mediastreamer/streamer.h>

#include "shm_reader.h"
#include "stream_pattern.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <tarn/testing/log_capture.h>

using Tarn::Support::frame_info2;
using Tarn::Support::frame_type;
using Tarn::Support::streamer_unit_like;

namespace {

// The stream's formats, by frame number: a change every 500 frames.
struct stream_format {
  frame_type type_;
  int w_, h_;
  uint32_t shm_format_;
};
const stream_format kFormats[] = {
    {Tarn::Support::kFRAME_TYPE__YUV420_I420, 160, 120, vnxshm::kFMT_I420},
    {Tarn::Support::kFRAME_TYPE__YUV420_NV12, 128, 96, vnxshm::kFMT_NV12},
    {Tarn::Support::kFRAME_TYPE__MONO8, 64, 48, vnxshm::kFMT_GRAY},
    {Tarn::Support::kFRAME_TYPE__YUV420_I420, 320, 240, vnxshm::kFMT_I420},
    {Tarn::Support::kFRAME_TYPE__YUV420_NV12, 96, 64, vnxshm::kFMT_NV12},
};
constexpr uint64_t kFramesPerFormat = 500;
const stream_format& _T_FormatOf(uint64_t aFrame) {
  return kFormats[(aFrame / kFramesPerFormat) % (sizeof kFormats / sizeof kFormats[0])];
}

// Frame aFrame of the stream, packed, as a host pipeline gives it.
GstBuffer* _T_Buffer(uint64_t aFrame) {
  const stream_format& f = _T_FormatOf(aFrame);
  int rows[3] = {0, 0, 0}, rowBytes[3] = {0, 0, 0};
  const int planes = vnxshm::PlaneGeometry(f.shm_format_, f.w_, f.h_, rows, rowBytes);
  return _T_PatternBuffer(planes, rows, rowBytes, aFrame);
}

// Empty when the copy is frame aFrame of the stream, whole and in its format.
std::string _T_Check(const vnxshm::frame& aCopy, uint64_t aFrame) {
  const stream_format& f = _T_FormatOf(aFrame);
  if (aCopy.desc_.format_ != f.shm_format_ || aCopy.desc_.width_ != uint32_t(f.w_) ||
      aCopy.desc_.height_ != uint32_t(f.h_)) {
    return "format " + std::to_string(aCopy.desc_.format_) + " " + std::to_string(aCopy.desc_.width_) + "x" +
           std::to_string(aCopy.desc_.height_) + " for frame " + std::to_string(aFrame);
  }
  const std::string diff = _T_CheckPattern(aCopy, aFrame);
  return diff.empty() ? diff : "frame " + std::to_string(aFrame) + " " + diff;
}

// Runs aBody in a child process, which ends with its result and never
// returns into the test.
template <typename TBody>
pid_t _T_Fork(TBody aBody) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(aBody());
  return pid;
}

// Kills the child and tells whether it died of that signal.
bool _T_Kill(pid_t aChild) {
  kill(aChild, SIGKILL);
  int status = 0;
  return waitpid(aChild, &status, 0) == aChild && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int _T_Wait(pid_t aChild) {
  int status = 0;
  if (waitpid(aChild, &status, 0) != aChild) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string _T_Stats(streamer_unit_like* aUnit) {
  std::string text;
  aUnit->collectStats([](void* aOut, const char* aText) { *static_cast<std::string*>(aOut) = aText; }, &text);
  return text;
}

class StreamFailureTest : public bundle_test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(bundle_test::SetUp());
    Tarn::Testing::LogCapture__Clear();
  }
  streamer_unit_like* Create(const std::string& aEndpoint) {
    return create_(("{\"endpoint\": \"" + aEndpoint + "\", \"max-size-mb\": 4}").c_str());
  }

  // Hands frame aFrame of the stream to the unit.
  static void Send(streamer_unit_like* aUnit, uint64_t aFrame) {
    GstBuffer* buffer = _T_Buffer(aFrame);
    const stream_format& f = _T_FormatOf(aFrame);
    aUnit->handleStreamFrame(frame_info2{aFrame * 1000, uint16_t(f.w_), uint16_t(f.h_), f.type_}, buffer);
    gst_buffer_unref(buffer);
  }
};

TEST_F(StreamFailureTest, ReadersKilledMidReadLeaveTheUnitPublishingTenThousandFrames) {
  constexpr uint64_t kFrames = 10000;
  const std::string endpoint = "killed-readers-" + std::to_string(getpid());
  streamer_unit_like* unit = Create(endpoint);
  ASSERT_NE(nullptr, unit) << Tarn::Testing::LogCapture__Dump();
  Send(unit, 0);

  // A reader copying frames as fast as it can, killed wherever it is: almost
  // always inside a copy.
  pipe_pair busyUp;
  const pid_t busy = _T_Fork([&]() -> int {
    std::string error;
    auto r = vnxshm::reader::Attach(endpoint, error);
    if (!r) return 2;
    bool told = false;
    for (uint64_t last = 0;;) {
      vnxshm::frame f;
      if (r->ReadNewest(last, f) == vnxshm::reader::kFRAME) last = f.desc_.sequence_;
      if (!told && last > 0) busyUp.PutUnchecked('a'), told = true;
    }
  });
  // A reader stopped between the start of a read and its check, killed there.
  pipe_pair stoppedUp;
  const pid_t stopped = _T_Fork([&]() -> int {
    std::string error;
    auto r = vnxshm::reader::Attach(endpoint, error);
    uint64_t seq = 0;
    if (!r || !r->Begin(seq)) return 2;
    stoppedUp.PutUnchecked('b');
    for (;;) pause();
  });
  ASSERT_EQ('a', busyUp.Get());
  ASSERT_EQ('b', stoppedUp.Get());

  // The reader that must see the end: it checks every frame it keeps.
  pipe_pair lastUp;
  pid_t last = -1;
  for (uint64_t k = 1; k < kFrames; ++k) {
    Send(unit, k);
    if (k == 2000) {
      EXPECT_TRUE(_T_Kill(busy));
    }
    if (k == 4000) {
      EXPECT_TRUE(_T_Kill(stopped));
    }
    if (k == 5000) {
      last = _T_Fork([&]() -> int {
        std::string error;
        auto r = vnxshm::reader::Attach(endpoint, error);
        if (!r) return 2;
        lastUp.PutUnchecked('a');
        uint64_t seq = 0, kept = 0;
        for (;;) {
          vnxshm::frame f;
          const vnxshm::reader::result res = r->ReadNewest(seq, f);
          if (res == vnxshm::reader::kCLOSED) break;
          if (res == vnxshm::reader::kBAD) return 3;
          if (res != vnxshm::reader::kFRAME) continue;
          const std::string diff = _T_Check(f, f.desc_.timestamp_);
          if (!diff.empty()) {
            std::fprintf(stderr, "reader: %s\n", diff.c_str());
            return 4;
          }
          seq = f.desc_.sequence_;
          ++kept;
          if (f.desc_.timestamp_ == kFrames - 1) lastUp.PutUnchecked('k');
        }
        std::fprintf(stderr, "reader: kept %llu frames\n", static_cast<unsigned long long>(kept));
        return kept > 0 ? 0 : 5;
      });
      ASSERT_EQ('a', lastUp.Get());
    }
  }
  // Every frame was taken, through every change of format.
  const stream_format& f = _T_FormatOf(kFrames - 1);
  EXPECT_NE(std::string::npos, _T_Stats(unit).find("\"frame-count\": " + std::to_string(kFrames) + ",")) << _T_Stats(unit);
  EXPECT_NE(std::string::npos, _T_Stats(unit).find("[" + std::to_string(f.w_) + "," + std::to_string(f.h_) + "]"));
  EXPECT_EQ('k', lastUp.Get()) << "the last reader never saw the last frame";
  unit->destroy();
  EXPECT_EQ(0, _T_Wait(last));
  std::string error;
  EXPECT_FALSE(vnxshm::reader::Attach(endpoint, error)) << "the endpoint is gone with its unit";
}

TEST_F(StreamFailureTest, EndpointOfACrashedWriterIsTakenOverByANewUnit) {
  // Killed while blocked after its frames, and killed while publishing (it
  // may die inside an update of the published frame).
  for (const bool publishing : {false, true}) {
    SCOPED_TRACE(publishing ? "killed while publishing" : "killed while idle");
    Tarn::Testing::LogCapture__Clear();
    const std::string endpoint = "crashed-writer-" + std::to_string(getpid()) + (publishing ? "-busy" : "-idle");
    pipe_pair up;
    const pid_t writer = _T_Fork([&]() -> int {
      streamer_unit_like* unit = Create(endpoint);
      if (!unit) return 2;
      for (uint64_t k = 0; k < 50; ++k) Send(unit, k);
      up.PutUnchecked('p');
      for (uint64_t k = 50; publishing; ++k) Send(unit, k);
      for (;;) pause();
    });
    ASSERT_EQ('p', up.Get());
    std::string error;
    auto old = vnxshm::reader::Attach(endpoint, error);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(writer, old->WriterPid());
    ASSERT_TRUE(_T_Kill(writer));
    EXPECT_EQ(vnxshm::reader::kWRITER_DEAD, old->Writer()) << "a reader sees at once that its writer died";
    vnxshm::frame f;
    EXPECT_EQ(vnxshm::reader::kDEAD, old->ReadNewest(0, f)) << "and never takes its last frame as current";

    // The next unit on the endpoint takes it over, and says so.
    streamer_unit_like* unit = Create(endpoint);
    ASSERT_NE(nullptr, unit) << Tarn::Testing::LogCapture__Dump();
    EXPECT_NE(std::string::npos, Tarn::Testing::LogCapture__Dump().find(
                                     "replacing stale segment <" + vnxshm::SegmentName(endpoint) + ">"))
        << Tarn::Testing::LogCapture__Dump();
    EXPECT_EQ(vnxshm::reader::kWRITER_DEAD, old->Writer()) << "a reader of the dead writer's segment learns that it is gone";
    EXPECT_FALSE(old->Closed()) << "a takeover is not a clean close";
    EXPECT_TRUE(old->Replaced());
    EXPECT_EQ(vnxshm::reader::kDEAD, old->ReadNewest(0, f));

    // It publishes from its first frame, through format changes, to a new
    // reader, pixel for pixel.
    auto fresh = vnxshm::reader::Attach(endpoint, error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_EQ(getpid(), fresh->WriterPid());
    EXPECT_EQ(vnxshm::reader::kNO_NEW_FRAME, fresh->ReadNewest(0, f)) << "nothing of the dead writer is shown";
    uint64_t seq = 0;
    for (uint64_t k : {uint64_t(7), kFramesPerFormat + 7, 2 * kFramesPerFormat + 7}) {
      SCOPED_TRACE(k);
      Send(unit, k);
      ASSERT_EQ(vnxshm::reader::kFRAME, fresh->ReadNewest(seq, f));
      seq = f.desc_.sequence_;
      EXPECT_EQ(k, f.desc_.timestamp_);
      EXPECT_EQ("", _T_Check(f, k));
    }
    EXPECT_NE(std::string::npos, _T_Stats(unit).find("\"frame-count\": 3,")) << _T_Stats(unit);
    unit->destroy();
    EXPECT_TRUE(fresh->Closed());
  }
}

}  // namespace

namespace {

// Sum of the failures that the paced copy lines stand for, and their number.
void _T_CountCopyLines(uint64_t& aFailures, uint64_t& aLines) {
  const std::string head = "fail: vnxvideo_raw_sample_copy (answer:-3)";
  for (const auto& r : Tarn::Testing::LogCapture__Records()) {
    if (r.message_.rfind("fail: vnxvideo_raw_sample_copy", 0) != 0) continue;
    EXPECT_EQ(1, r.level_) << r.message_;
    unsigned long long count = 1;
    const size_t at = r.message_.find("; ");
    if (at != std::string::npos) {
      EXPECT_EQ(1, std::sscanf(r.message_.c_str() + at, "; %llu failures since the last line", &count)) << r.message_;
    } else {
      EXPECT_EQ(0u, r.message_.rfind(head, 0)) << r.message_;
    }
    aFailures += count;
    ++aLines;
  }
}

TEST_F(StreamFailureTest, UltraHdIntoSixteenMegabytesIsSaidOnceAndNeverShowsAStaleFrame) {
  const std::string endpoint = "too-small-" + std::to_string(getpid());
  streamer_unit_like* unit = create_(("{\"endpoint\": \"" + endpoint + "\", \"max-size-mb\": 16}").c_str());
  ASSERT_NE(nullptr, unit) << Tarn::Testing::LogCapture__Dump();
  std::string error;
  auto r = vnxshm::reader::Attach(endpoint, error);
  ASSERT_TRUE(r) << error;

  int rows[3], rowBytes[3];
  const int planes = vnxshm::PlaneGeometry(vnxshm::kFMT_I420, 3840, 2160, rows, rowBytes);
  constexpr uint64_t kFrames = 12;
  uint64_t thrown = 0, shown = 0, seq = 0;
  const auto started = std::chrono::steady_clock::now();
  for (uint64_t k = 0; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    GstBuffer* buffer = _T_PatternBuffer(planes, rows, rowBytes, k);
    try {
      unit->handleStreamFrame(frame_info2{k * 1000, 3840, 2160, Tarn::Support::kFRAME_TYPE__YUV420_I420}, buffer);
    } catch (const std::exception&) {
      ++thrown;  // the copy failed; the unit said so in its paced line
    }
    gst_buffer_unref(buffer);
    // Whatever a reader finds is the frame just handed over, never one the
    // stream has moved past - also for a reader that has seen nothing yet.
    vnxshm::frame f;
    for (uint64_t after : {seq, uint64_t(0)}) {
      const vnxshm::reader::result res = r->ReadNewest(after, f);
      ASSERT_TRUE(res == vnxshm::reader::kFRAME || res == vnxshm::reader::kNO_NEW_FRAME) << res;
      if (res == vnxshm::reader::kFRAME) {
        ASSERT_EQ(k, f.desc_.timestamp_);
        if (after == seq) {
          EXPECT_EQ("", _T_CheckPattern(f, k));
          seq = f.desc_.sequence_;
          ++shown;
        }
      }
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  // The picture moves: the room a withdrawn frame gives back takes the next.
  EXPECT_GE(shown, kFrames / 2 - 1);
  EXPECT_GT(thrown, 0u);
  EXPECT_EQ(kFrames, shown + thrown);
  // The copy's line says why it failed, in the library's words.
  EXPECT_TRUE(Tarn::Testing::LogCapture__Has(
      1, "fail: vnxvideo_raw_sample_copy (answer:-3): no room in segment <" + vnxshm::SegmentName(endpoint) +
             "> (need:12441600, size:16777216, published frame withdrawn)"))
      << Tarn::Testing::LogCapture__Dump();
  EXPECT_EQ(1u, Tarn::Testing::LogCapture__Count("fail: segment too small for two frames (endpoint:<" + endpoint +
                                                 ">, frame-size:12441600, max-size-mb:16, needed-mb:24)"))
      << Tarn::Testing::LogCapture__Dump();
  unit->destroy();
  uint64_t failures = 0, lines = 0;
  _T_CountCopyLines(failures, lines);
  EXPECT_EQ(thrown, failures) << Tarn::Testing::LogCapture__Dump();
  EXPECT_LE(lines, uint64_t(seconds) + 2) << Tarn::Testing::LogCapture__Dump();
}

}  // namespace

namespace {

TEST_F(StreamFailureTest, RefusedUnitSaysWhyAfterTheLibrarysAnswer) {
  // An endpoint held by a live unit in another process.
  const std::string held = "held-" + std::to_string(getpid());
  pipe_pair up;
  const pid_t holder = _T_Fork([&]() -> int {
    streamer_unit_like* unit = Create(held);
    if (!unit) return 2;
    up.PutUnchecked('h');
    for (;;) pause();
  });
  ASSERT_EQ('h', up.Get());
  const std::string longName(300, 'x');
  // endpoint | the line of the unit that could not be made
  const struct {
    std::string endpoint_;
    std::string line_;
  } rows[] = {
      {held, "fail: uncaught vnxvideo_with_shm_allocator_str (answer:-3): segment <" + vnxshm::SegmentName(held) +
                 "> is held by another writer (writer-pid:" + std::to_string(holder) + ")"},
      {longName, "fail: uncaught vnxvideo_with_shm_allocator_str (answer:-2): segment name too long <" + longName + ">"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.endpoint_);
    Tarn::Testing::LogCapture__Clear();
    EXPECT_EQ(nullptr, Create(r.endpoint_));
    EXPECT_TRUE(Tarn::Testing::LogCapture__Has(1, r.line_, "VnxAllocator__CreateShm")) << Tarn::Testing::LogCapture__Dump();
  }
  EXPECT_TRUE(_T_Kill(holder));
  // Its segment is left behind, dead: the next unit takes it over.
  streamer_unit_like* unit = Create(held);
  ASSERT_NE(nullptr, unit) << Tarn::Testing::LogCapture__Dump();
  unit->destroy();
}

}  // namespace
