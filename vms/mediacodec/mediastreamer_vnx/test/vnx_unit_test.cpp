/*
 * Tests the vnx streamer unit through Streamer__CreateVnx, with the video library replaced by a
 * double whose shared state records calls, announced formats, wrappers, processed samples and live
 * objects, and whose answers can be forced per call. Each VnxUnitTest case starts from a freshly
 * built unit with the call list and log capture cleared, and its TearDown destroys the unit and
 * requires that no sample, server or allocator is left alive. Frames are wrapped around bytes the
 * test owns, so plane addresses, pixels and mapping state can be checked after each call.
 * Expectations are compared against recorded calls, captured log lines and the statistics text.
 */
#include <tarn/support/mediastreamer/vnx.h>

#include "unit_stats_text.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tarn/testing/log_capture.h>
#include <tarn/testing/vnxvideo_double.h>
#include <tarn/types/exceptions.h>

// A GStreamer allocator whose memory can be neither mapped nor copied: a
// buffer made of it cannot be mapped at all.
struct TUnmappable {
  // GObject requires the parent instance to be the first member so that the GST_ALLOCATOR cast on
  // this struct is valid.
  GstAllocator parent_;
};
struct TUnmappableClass {
  // The class struct likewise begins with its parent class, so GST_ALLOCATOR_CLASS can reach the
  // free slot.
  GstAllocatorClass parent_class_;
};
// G_DEFINE_TYPE generates t_unmappable_get_type and calls the class_init and init functions
// defined just below.
G_DEFINE_TYPE(TUnmappable, t_unmappable, GST_TYPE_ALLOCATOR)
static void t_unmappable_class_init(TUnmappableClass* aClass) {
  // The memory is a bare GstMemory from g_new0 with no pixel storage behind it, so freeing the
  // struct is all there is to release.
  GST_ALLOCATOR_CLASS(aClass)->free = [](GstAllocator*, GstMemory* aMemory) { g_free(aMemory); };
}
static void t_unmappable_init(TUnmappable* aSelf) {
  GstAllocator* allocator = GST_ALLOCATOR(aSelf);
  allocator->mem_type = "unmappable";
  // Every map returns null, so gst_memory_map and any buffer map over this memory fail; this is
  // the failure the unmappable-buffer test relies on.
  allocator->mem_map = [](GstMemory*, gsize, GstMapFlags) -> gpointer { return nullptr; };
  allocator->mem_unmap = [](GstMemory*) {};
  // Copy and share also give nothing, so no mappable replacement of the memory can be obtained.
  allocator->mem_copy = [](GstMemory*, gssize, gssize) -> GstMemory* { return nullptr; };
  allocator->mem_share = [](GstMemory*, gssize, gssize) -> GstMemory* { return nullptr; };
  allocator->mem_is_span = [](GstMemory*, GstMemory*, gsize*) -> gboolean { return FALSE; };
}

namespace Tarn { namespace Support { namespace {

using namespace Testing;

// The endpoint names both the allocator and the server, and the size goes to both (see
// CreatesTheServerInsideItsOwnAllocator).
const char* const kConf = R"({"endpoint": "cam-1", "max-size-mb": 64})";
// Equals UnitStats__Text(0, "", 0, 0): no frame counted and no format announced yet.
const char* const kFreshStats =
    R"({"type":"vnx-streamer","name": "mediagrabber.0~vnx-streamer.0","stat": {"frame-count": 0,"format": "","wh": [0,0]}})";

// A frame in memory the test owns, wrapped as a GStreamer buffer without a
// copy, so that plane starts can be compared with the test's own addresses.
struct test_frame {
  // Bytes follow i*7+aW so frames of different widths differ; aSize may differ from the packed
  // size to build short or longer buffers. The buffer points into bytes_ with no notify, so bytes_
  // must not be resized while buffer_ exists.
  test_frame(frame_type aType, uint16_t aW, uint16_t aH, uint64_t aTs, size_t aSize)
      : info_{aTs, aW, aH, aType}, bytes_(aSize) {
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = uint8_t(i * 7 + aW);
    // An empty frame is a buffer without memory blocks.
    buffer_ = bytes_.empty() ? gst_buffer_new()
                             : gst_buffer_new_wrapped_full(GstMemoryFlags(0), bytes_.data(), bytes_.size(), 0,
                                                           bytes_.size(), nullptr, nullptr);
  }
  // Uses the exact packed size, e.g. 320x240 I420 gives 76800 + 2*160*120 = 115200 bytes.
  test_frame(frame_type aType, uint16_t aW, uint16_t aH, uint64_t aTs = 0)
      : test_frame(aType, aW, aH, aTs, _T_Size(aType, aW, aH)) {}
  // Runs before the members are destroyed, so the buffer is released while bytes_ still exists.
  ~test_frame() { gst_buffer_unref(buffer_); }
  // A copy would share buffer_ and unref it twice.
  test_frame(const test_frame&) = delete;
  test_frame& operator=(const test_frame&) = delete;

  // Packed size of the planes the unit reads.
  static size_t _T_Size(frame_type aType, size_t aW, size_t aH) {
    // Chroma dimensions are truncated halves: 5x3 I420 needs 15 + 2*(2*1) = 19 bytes, the figure
    // used in the short-buffer test; NV12 has one interleaved plane of aW by aH/2.
    switch (aType) {
      case kFRAME_TYPE__YUV420_I420: return aW * aH + 2 * (aW / 2) * (aH / 2);
      case kFRAME_TYPE__YUV420_NV12: return aW * aH + aW * (aH / 2);
      case kFRAME_TYPE__RGB24: return 3 * aW * aH;
      default: return aW * aH;
    }
  }

  // Whether no mapping of the buffer is left (a block refuses a write
  // mapping while it is mapped for reading).
  bool unmapped() const {
    // An empty frame has no block that could still be mapped.
    if (gst_buffer_n_memory(buffer_) == 0) return true;
    GstMemory* memory = gst_buffer_peek_memory(buffer_, 0);
    GstMapInfo info;
    // Only the first block is checked; wrapped memory is writable, so a failed write map means a
    // read mapping is still held.
    if (!gst_memory_map(memory, &info, GST_MAP_WRITE)) return false;
    gst_memory_unmap(memory, &info);
    return true;
  }

  frame_info2 info_;
  std::vector<uint8_t> bytes_;
  GstBuffer* buffer_;
};

class VnxUnitTest : public ::testing::Test {
 protected:
  // GStreamer must be initialised before any buffer is made.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    VnxDouble__Reset();
    LogCapture__Clear();
    // Every case gets a live unit; the calls and log lines of construction are cleared so tests
    // see only their own.
    unit_ = Streamer__CreateVnx(kConf);
    ASSERT_NE(nullptr, unit_) << LogCapture__Dump();
    VnxDouble__State().calls_.clear();
    LogCapture__Clear();
  }

  // Tests that destroy the unit themselves set unit_ to null, so it is destroyed exactly once; the
  // leak counts are then checked for every case.
  void TearDown() override {
    if (unit_) unit_->destroy();
    auto& state = VnxDouble__State();
    // The message is streamed only when the expectation fails, so front() is never taken on an
    // empty list.
    EXPECT_TRUE(state.errors_.empty()) << state.errors_.front();
    EXPECT_EQ(0, state.live_samples_);
    EXPECT_EQ(0, state.live_servers_);
    EXPECT_EQ(0, state.live_allocators_);
  }

  // The buffer stays owned by the test_frame; the unit only borrows it for the call.
  void Send(const test_frame& aFrame) { unit_->handleStreamFrame(aFrame.info_, aFrame.buffer_); }

  // The captureless lambda converts to the plain callback; text and call count travel through the
  // void* argument, and the handler must be called exactly once.
  std::string Stats() {
    std::string text;
    int calls = 0;
    struct sink {
      std::string* text_;
      int* calls_;
    } s{&text, &calls};
    unit_->collectStats(
        [](void* aArg, const char* aText) {
          auto* out = static_cast<sink*>(aArg);
          *out->text_ = aText;
          ++*out->calls_;
        },
        &s);
    EXPECT_EQ(1, calls);
    return text;
  }

  streamer_unit_like* unit_ = nullptr;
};

TEST_F(VnxUnitTest, CreatesTheServerInsideItsOwnAllocator) {
  auto& state = VnxDouble__State();
  EXPECT_EQ("cam-1", state.allocator_name_);
  EXPECT_EQ(64, state.allocator_max_size_mb_);
  EXPECT_EQ("cam-1", state.server_name_);
  EXPECT_EQ(64, state.server_max_size_mb_);
  // Shows the server was created while the unit's allocator was the current one.
  EXPECT_EQ("cam-1", state.server_allocator_) << "the unit's allocator is current while the server is made";
  EXPECT_EQ(1, state.live_allocators_);
  EXPECT_EQ(1, state.live_servers_);
}

TEST_F(VnxUnitTest, DestroyFlushesThenFreesServerThenAllocator) {
  unit_->destroy();
  unit_ = nullptr;
  EXPECT_EQ(std::vector<std::string>({"vnxvideo_rawproc_flush", "vnxvideo_rawproc_free", "vnxvideo_shm_allocator_free"}),
            VnxDouble__State().calls_);
  // The destructor logs its start at level 5 and its end at level 4.
  EXPECT_TRUE(LogCapture__Has(5, "exec", "~vnx_streamer_unit")) << LogCapture__Dump();
  EXPECT_TRUE(LogCapture__Has(4, "done", "~vnx_streamer_unit")) << LogCapture__Dump();
}

TEST_F(VnxUnitTest, FactoryLogsTheConfigurationItBuilds) {
  // The fixture's unit is destroyed and the double reset so only this factory call's lines are
  // seen; a size of 0 is accepted.
  unit_->destroy();
  VnxDouble__Reset();
  LogCapture__Clear();
  unit_ = Streamer__CreateVnx(R"({"endpoint": "yard", "max-size-mb": 0})");
  ASSERT_NE(nullptr, unit_);
  EXPECT_TRUE(LogCapture__Has(5, "exec", "Streamer__CreateVnx")) << LogCapture__Dump();
  EXPECT_TRUE(LogCapture__Has(3, "exec: endpoint:<yard>, max-size-mb:<0>", "vnx_streamer_unit")) << LogCapture__Dump();
  EXPECT_TRUE(LogCapture__Has(4, "done", "vnx_streamer_unit")) << LogCapture__Dump();
  EXPECT_TRUE(LogCapture__Has(4, "done", "Streamer__CreateVnx")) << LogCapture__Dump();
  EXPECT_EQ("yard", VnxDouble__State().server_name_);
  EXPECT_EQ(0, VnxDouble__State().server_max_size_mb_);
}

// The fixture's unit is destroyed up front and unit_ left null, so TearDown checks only what the
// failing factory calls leave behind.
TEST_F(VnxUnitTest, FactoryFailuresGiveNullAndLeaveNothing) {
  unit_->destroy();
  unit_ = nullptr;
  struct row {
    const char* what_;
    const char* conf_;
    const char* call_;  // call forced to fail, or null
    int answer_;
    bool null_server_;
    bool skip_actions_;
    // Each row either feeds bad configuration or makes the double refuse a call, withhold a server
    // or skip running the allocator action, and lists the level-1 lines the unit and factory must
    // leave.
    std::vector<std::string> lines_;  // level-1 lines, in order
  };
  const row rows[] = {
      {"not JSON", "{endpoint", nullptr, 0, false, false, {"fail: VnxStreamerConf__Decode"}},
      {"no size", R"({"endpoint": "cam-1"})", nullptr, 0, false, false, {"fail: VnxStreamerConf__Decode"}},
      {"null text", nullptr, nullptr, 0, false, false, {"fail: VnxStreamerConf__Decode"}},
      {"allocator refused", kConf, "vnxvideo_with_shm_allocator_str", -2, false, false,
       {"fail: uncaught vnxvideo_with_shm_allocator_str (answer:-2)", "fail"}},
      {"allocator never handed out", kConf, nullptr, 0, false, true,
       {"fail: vnxvideo_with_shm_allocator_str gave no allocator (name:<cam-1>, rc:0)", "fail"}},
      {"server refused", kConf, "vnxvideo_local_server_create", -2, false, false,
       {"fail: vnxvideo_local_server_create (name:<cam-1>, answer:-2)", "fail"}},
      {"server scope refused", kConf, "vnxvideo_with_shm_allocator_ptr", -1, false, false,
       {"fail: vnxvideo_local_server_create (name:<cam-1>, answer:-1)", "fail"}},
      {"no server handed out", kConf, nullptr, 0, true, false,
       {"fail: vnxvideo_local_server_create gave no server (name:<cam-1>)", "fail"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what_);
    VnxDouble__Reset();
    LogCapture__Clear();
    if (r.call_) VnxDouble__State().answers_[r.call_] = r.answer_;
    VnxDouble__State().null_server_ = r.null_server_;
    VnxDouble__State().skip_actions_ = r.skip_actions_;
    EXPECT_EQ(nullptr, Streamer__CreateVnx(r.conf_));
    std::vector<std::string> failures;
    for (const auto& record : LogCapture__Records()) {
      // Lines from the configuration decoder are left out, so only the unit's and the factory's
      // own failures are compared.
      if (record.level_ == 1 && record.func_ != "VnxStreamerConf__Decode" &&
          record.func_ != "cJSON__DecodeJsonReqParamU32") {
        failures.push_back(record.message_);
      }
    }
    EXPECT_EQ(r.lines_, failures) << LogCapture__Dump();
    // The last expected line is the factory's own summary.
    EXPECT_TRUE(LogCapture__Has(1, r.lines_.back(), "Streamer__CreateVnx")) << LogCapture__Dump();
    // Every failure row, early or late, must leave nothing alive.
    EXPECT_EQ(0, VnxDouble__State().live_allocators_) << "a half-built unit frees its allocator";
    EXPECT_EQ(0, VnxDouble__State().live_servers_);
  }
}

TEST_F(VnxUnitTest, FreshStatisticsAreExact) {
  EXPECT_EQ(kFreshStats, Stats());
  // Without start or stream start the unit takes frames all the same, and
  // these calls touch nothing.
  unit_->start();
  unit_->handleStreamStart();
  unit_->handleStreamEnd();
  unit_->stop();
  EXPECT_TRUE(VnxDouble__State().calls_.empty());
  EXPECT_EQ(kFreshStats, Stats());
}

TEST_F(VnxUnitTest, FirstFrameAnnouncesOnceLaterFramesDoNot) {
  // Timestamps repeat and go backwards, yet a single announcement is made and all four frames are
  // processed and counted.
  const uint64_t stamps[] = {0, 5000000, 17, 5000000};
  for (uint64_t ts : stamps) {
    test_frame frame(kFRAME_TYPE__YUV420_I420, 320, 240, ts);
    Send(frame);
  }
  auto& state = VnxDouble__State();
  ASSERT_EQ(1u, state.set_formats_.size());
  EXPECT_EQ(EMF_I420, state.set_formats_[0].format_);
  EXPECT_EQ(320, state.set_formats_[0].width_);
  EXPECT_EQ(240, state.set_formats_[0].height_);
  EXPECT_EQ(1u, LogCapture__Count("done: vnxvideo_rawproc_set_format (answer:0)"));
  EXPECT_TRUE(LogCapture__Has(3, "done: vnxvideo_rawproc_set_format (answer:0)", "handleStreamFrame"));
  EXPECT_EQ(4u, state.processed_.size());
  EXPECT_EQ(UnitStats__Text(4, "I420PLN", 320, 240), Stats());
}

TEST_F(VnxUnitTest, ChangeOfTypeOrSizeAnnouncesAgainAndStatisticsFollow) {
  struct row {
    frame_type type_;
    uint16_t w_, h_;
    bool announces_;
    int format_;
    const char* text_;
  };
  // An announcement follows any change of type, width or height; the NV12 1280x720 to 1280x1080
  // row changes the height alone.
  const row rows[] = {
      {kFRAME_TYPE__YUV420_I420, 1920, 1080, true, EMF_I420, "I420PLN"},
      {kFRAME_TYPE__YUV420_I420, 1920, 1080, false, EMF_I420, "I420PLN"},
      {kFRAME_TYPE__YUV420_NV12, 1920, 1080, true, EMF_NV12, "NV12PLN"},
      {kFRAME_TYPE__YUV420_NV12, 1280, 720, true, EMF_NV12, "NV12PLN"},
      {kFRAME_TYPE__YUV420_NV12, 1280, 1080, true, EMF_NV12, "NV12PLN"},
      {kFRAME_TYPE__MONO8, 1280, 1080, true, EMF_GRAY, "MONO8T"},
      {kFRAME_TYPE__MONO8, 1280, 1080, false, EMF_GRAY, "MONO8T"},
  };
  auto& state = VnxDouble__State();
  int count = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.text_ << " " << r.w_ << "x" << r.h_);
    const size_t announcedBefore = state.set_formats_.size();
    const size_t callsBefore = state.calls_.size();
    test_frame frame(r.type_, r.w_, r.h_, 1000);
    Send(frame);
    ASSERT_EQ(announcedBefore + (r.announces_ ? 1 : 0), state.set_formats_.size());
    if (r.announces_) {
      EXPECT_EQ(r.format_, state.set_formats_.back().format_);
      EXPECT_EQ(r.w_, state.set_formats_.back().width_);
      EXPECT_EQ(r.h_, state.set_formats_.back().height_);
      // The announcement is the first library call made for that frame.
      EXPECT_EQ("vnxvideo_rawproc_set_format", state.calls_[callsBefore]) << "announced before the frame";
    }
    EXPECT_EQ(r.format_, state.processed_.back().format_.format_);
    EXPECT_EQ(UnitStats__Text(++count, r.text_, r.w_, r.h_), Stats());
  }
}

// A refused set_format drops the frame before wrapping, and nothing is announced in the
// statistics, so they stay fresh.
TEST_F(VnxUnitTest, RefusedAnnouncementDropsTheFrameAndIsRetried) {
  auto& state = VnxDouble__State();
  state.answers_["vnxvideo_rawproc_set_format"] = -1;
  test_frame frame(kFRAME_TYPE__YUV420_NV12, 320, 240, 1000);
  Send(frame);
  EXPECT_TRUE(LogCapture__Has(2, "fail: vnxvideo_rawproc_set_format (answer:-1)", "handleStreamFrame"))
      << LogCapture__Dump();
  EXPECT_TRUE(state.wraps_.empty());
  EXPECT_TRUE(state.processed_.empty());
  EXPECT_EQ(kFreshStats, Stats());

  state.answers_.erase("vnxvideo_rawproc_set_format");
  Send(frame);
  // set_formats_ records attempts, so the refused one plus the retry make two.
  EXPECT_EQ(2u, state.set_formats_.size()) << "the next frame announces again";
  EXPECT_EQ(1u, state.processed_.size());
  EXPECT_EQ(UnitStats__Text(1, "NV12PLN", 320, 240), Stats());
}

// A refused change keeps the last accepted format; returning to it needs no announcement, so the
// two attempts are the first success and the refusal.
TEST_F(VnxUnitTest, RefusedAnnouncementAfterAChangeKeepsTheOldFormat) {
  auto& state = VnxDouble__State();
  test_frame first(kFRAME_TYPE__YUV420_I420, 320, 240);
  Send(first);
  state.answers_["vnxvideo_rawproc_set_format"] = -2;
  test_frame changed(kFRAME_TYPE__YUV420_I420, 640, 480);
  Send(changed);
  EXPECT_EQ(UnitStats__Text(1, "I420PLN", 320, 240), Stats());
  // Back to the announced format: nothing to announce, the frame goes out.
  Send(first);
  EXPECT_EQ(2u, state.set_formats_.size());
  EXPECT_EQ(UnitStats__Text(2, "I420PLN", 320, 240), Stats());
}

// The unsupported type is rejected before any library call, with exactly one log record and the
// buffer left unmapped.
TEST_F(VnxUnitTest, UnsupportedTypeIsDroppedWithoutAnnouncement) {
  test_frame frame(kFRAME_TYPE__RGB24, 320, 240, 1000);
  Send(frame);
  EXPECT_TRUE(LogCapture__Has(1, "fail: unsupported (frame-type:16)", "handleStreamFrame")) << LogCapture__Dump();
  EXPECT_EQ(1u, LogCapture__Records().size()) << LogCapture__Dump();
  EXPECT_TRUE(VnxDouble__State().calls_.empty()) << "not even an announcement";
  EXPECT_TRUE(frame.unmapped());
  EXPECT_EQ(kFreshStats, Stats());
}

// A null buffer is rejected with a level-1 line before any library call.
TEST_F(VnxUnitTest, NullFrameIsDroppedWithALine) {
  const frame_info2 info{1000, 320, 240, kFRAME_TYPE__YUV420_I420};
  unit_->handleStreamFrame(info, nullptr);
  EXPECT_TRUE(LogCapture__Has(1, "fail: frame:null", "handleStreamFrame")) << LogCapture__Dump();
  EXPECT_TRUE(VnxDouble__State().calls_.empty());
  EXPECT_EQ(kFreshStats, Stats());
}

TEST_F(VnxUnitTest, PlaneStartsStridesAndTheOneCopy) {
  struct row {
    frame_type type_;
    int format_;
    int strides_[3];
    long offsets_[3];  // from the first byte; -1 for no plane
  };
  // For 320x240 the luma plane is 76800 bytes; I420 puts U there with stride 160 and 160*120 =
  // 19200 bytes, so V starts at 96000. NV12 has one interleaved plane at 76800 with stride 320 and
  // no third plane.
  const row rows[] = {
      {kFRAME_TYPE__YUV420_I420, EMF_I420, {320, 160, 160}, {0, 76800, 96000}},
      {kFRAME_TYPE__YUV420_NV12, EMF_NV12, {320, 320, 0}, {0, 76800, -1}},
      {kFRAME_TYPE__MONO8, EMF_GRAY, {320, 0, 0}, {0, -1, -1}},
  };
  auto& state = VnxDouble__State();
  for (const row& r : rows) {
    SCOPED_TRACE(r.format_);
    test_frame frame(r.type_, 320, 240, 1000);
    const int copiesBefore = state.copies_;
    Send(frame);
    ASSERT_FALSE(state.wraps_.empty());
    const auto& wrap = state.wraps_.back();
    EXPECT_EQ(r.format_, wrap.format_.format_);
    EXPECT_EQ(320, wrap.format_.width_);
    EXPECT_EQ(240, wrap.format_.height_);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(r.strides_[i], wrap.strides_[i]);
      if (r.offsets_[i] < 0) {
        EXPECT_EQ(nullptr, wrap.planes_[i]);
      } else {
        // The wrapper's planes are the test's own addresses, so the wrap itself makes no copy.
        EXPECT_EQ(frame.bytes_.data() + r.offsets_[i], wrap.planes_[i]) << "the wrapper points into the buffer";
      }
    }
    // The server gets one copy, in the unit's shared memory, with the
    // frame's pixels.
    EXPECT_EQ(copiesBefore + 1, state.copies_);
    const auto& processed = state.processed_.back();
    // The server receives the deep copy in the unit's allocator, never the wrapper.
    EXPECT_FALSE(processed.wrapped_);
    EXPECT_EQ("cam-1", processed.allocator_);
    EXPECT_EQ(frame.bytes_, processed.pixels_);
    EXPECT_TRUE(frame.unmapped());
  }
}

TEST_F(VnxUnitTest, TimestampIsDividedBy1000) {
  // Division truncates: 999 gives 0, and the largest 64-bit value gives 18446744073709551.
  const uint64_t rows[][2] = {{1999999, 1999}, {999, 0}, {1000, 1}, {18446744073709551615ull, 18446744073709551ull}};
  for (const auto& r : rows) {
    test_frame frame(kFRAME_TYPE__MONO8, 8, 2, r[0]);
    Send(frame);
    EXPECT_EQ(r[1], VnxDouble__State().processed_.back().ts_);
  }
}

// A refused process logs at level 2 with the timestamp already divided (1999999 gives 1999) and is
// not counted, though the format stays announced.
TEST_F(VnxUnitTest, FramesRefusedByTheServerAreNotCounted) {
  VnxDouble__State().answers_["vnxvideo_rawproc_process"] = -2;
  test_frame frame(kFRAME_TYPE__YUV420_I420, 320, 240, 1999999);
  Send(frame);
  Send(frame);
  EXPECT_EQ(2u, LogCapture__Count("fail: vnxvideo_rawproc_process (answer:-2, ts:1999)"));
  EXPECT_TRUE(LogCapture__Has(2, "fail: vnxvideo_rawproc_process (answer:-2, ts:1999)", "handleStreamFrame"));
  EXPECT_EQ(UnitStats__Text(0, "I420PLN", 320, 240), Stats());
}

TEST_F(VnxUnitTest, ReleasesCopyThenWrapperThenMapping) {
  test_frame frame(kFRAME_TYPE__YUV420_I420, 320, 240);
  Send(frame);
  // The double records each freed sample as wrapped or not: the copy goes first, then the wrapper,
  // then the mapping is released.
  EXPECT_EQ(std::vector<bool>({false, true}), VnxDouble__State().freed_wrapped_);
  EXPECT_EQ(0, VnxDouble__State().live_samples_);
  EXPECT_TRUE(frame.unmapped());
}

// A failed copy throws internal_error after the wrapper is freed and the buffer unmapped; the next
// frame goes out without announcing again.
TEST_F(VnxUnitTest, FailingCopyThrowsWithWrapperFreedAndBufferUnmapped) {
  auto& state = VnxDouble__State();
  state.answers_["vnxvideo_raw_sample_copy"] = -2;
  test_frame frame(kFRAME_TYPE__YUV420_I420, 320, 240, 5000);
  EXPECT_THROW(Send(frame), internal_error);
  EXPECT_TRUE(LogCapture__Has(1, "fail: vnxvideo_raw_sample_copy (answer:-2)", "VnxAllocator__DeepCopySample"))
      << LogCapture__Dump();
  EXPECT_EQ(0, state.live_samples_) << "the wrapper is freed";
  EXPECT_EQ(std::vector<bool>({true}), state.freed_wrapped_);
  EXPECT_TRUE(frame.unmapped());
  EXPECT_TRUE(state.processed_.empty());

  state.answers_.erase("vnxvideo_raw_sample_copy");
  Send(frame);
  EXPECT_EQ(1u, state.processed_.size());
  EXPECT_EQ(1u, state.set_formats_.size()) << "the format stays announced";
  EXPECT_EQ(UnitStats__Text(1, "I420PLN", 320, 240), Stats());
}

TEST_F(VnxUnitTest, UnmappableBufferThrowsAndTheNextFrameWorks) {
  // The memory is 76800 bytes, the size of a 320x240 MONO8 frame, so only the mapping can fail.
  GstAllocator* allocator = GST_ALLOCATOR(g_object_new(t_unmappable_get_type(), nullptr));
  GstMemory* memory = g_new0(GstMemory, 1);
  gst_memory_init(memory, GstMemoryFlags(0), allocator, nullptr, 76800, 0, 0, 76800);
  GstBuffer* buffer = gst_buffer_new();
  gst_buffer_append_memory(buffer, memory);
  const frame_info2 info{1000, 320, 240, kFRAME_TYPE__MONO8};
  // Mapping fails after the format was announced, so the next frame of that format needs no new
  // announcement.
  EXPECT_THROW(unit_->handleStreamFrame(info, buffer), internal_error);
  // Releasing the buffer frees the memory through the free slot above and drops the memory's
  // reference to the allocator, before the test drops its own.
  gst_buffer_unref(buffer);
  gst_object_unref(allocator);
  EXPECT_TRUE(LogCapture__Has(1, "fail: gst_buffer_map_range", "gst_buffer_mapper")) << LogCapture__Dump();
  auto& state = VnxDouble__State();
  EXPECT_TRUE(state.wraps_.empty());

  test_frame frame(kFRAME_TYPE__MONO8, 320, 240);
  Send(frame);
  EXPECT_EQ(1u, state.processed_.size());
  EXPECT_EQ(1u, state.set_formats_.size()) << "the format announced before the failure stands";
  EXPECT_EQ(UnitStats__Text(1, "MONO8T", 320, 240), Stats());
}

// A refused wrap drops the frame at level 2 with no copy, yet the format stays announced, so the
// statistics show NV12PLN with a count of 0.
TEST_F(VnxUnitTest, RefusedWrapDropsTheFrame) {
  auto& state = VnxDouble__State();
  state.answers_["vnxvideo_raw_sample_wrap"] = -2;
  test_frame frame(kFRAME_TYPE__YUV420_NV12, 320, 240);
  Send(frame);
  EXPECT_TRUE(LogCapture__Has(2, "fail: vnxvideo_raw_sample_wrap (answer:-2)", "handleStreamFrame"))
      << LogCapture__Dump();
  EXPECT_EQ(0, state.copies_);
  EXPECT_TRUE(frame.unmapped());
  EXPECT_EQ(UnitStats__Text(0, "NV12PLN", 320, 240), Stats());
}

TEST_F(VnxUnitTest, ShortBufferIsDroppedWithBothSizes) {
  struct row {
    frame_type type_;
    uint16_t w_, h_;
    size_t size_;
    const char* line_;
  };
  // The needed size is the packed size from _T_Size, and each row is reported at level 2 without
  // the unit reading the buffer.
  const row rows[] = {
      {kFRAME_TYPE__YUV420_I420, 320, 240, 115199, "fail: short buffer (size:115199, needed:115200)"},
      {kFRAME_TYPE__YUV420_NV12, 320, 240, 76800, "fail: short buffer (size:76800, needed:115200)"},
      {kFRAME_TYPE__MONO8, 320, 240, 0, "fail: short buffer (size:0, needed:76800)"},
      // Odd sizes: the planes need 5*3 + 2*(2*1) bytes, not 3*5*3/2.
      {kFRAME_TYPE__YUV420_I420, 5, 3, 18, "fail: short buffer (size:18, needed:19)"},
  };
  auto& state = VnxDouble__State();
  for (const row& r : rows) {
    SCOPED_TRACE(r.line_);
    LogCapture__Clear();
    test_frame frame(r.type_, r.w_, r.h_, 1000, r.size_);
    Send(frame);
    EXPECT_TRUE(LogCapture__Has(2, r.line_, "handleStreamFrame")) << LogCapture__Dump();
    EXPECT_TRUE(state.wraps_.empty()) << "nothing reads the short buffer";
    EXPECT_TRUE(frame.unmapped());
  }
  EXPECT_TRUE(state.processed_.empty());
  // A longer buffer is fine: only what the planes need is read.
  test_frame longer(kFRAME_TYPE__YUV420_I420, 5, 3, 1000, 64);
  Send(longer);
  ASSERT_EQ(1u, state.processed_.size());
  EXPECT_EQ(std::vector<uint8_t>(longer.bytes_.begin(), longer.bytes_.begin() + 19), state.processed_[0].pixels_);
}

TEST_F(VnxUnitTest, NullStatisticsHandlerIsRefusedWithALine) {
  // A null handler is refused with a level-1 line rather than called.
  unit_->collectStats(nullptr, nullptr);
  EXPECT_TRUE(LogCapture__Has(1, "fail: handler:null", "collectStats")) << LogCapture__Dump();
}

}}}  // namespace Tarn::Support::(anonymous)

namespace Tarn { namespace Support { namespace {

// Without a fixture, each row builds, feeds and destroys its own unit and resets the double
// itself.
TEST(VnxUnitSegmentSizeTest, SegmentTooSmallForTwoFramesIsSaidOncePerFormatWithTheSizeNeeded) {
  gst_init(nullptr, nullptr);
  // max-size-mb | frame | the line, when the segment holds fewer than two
  const struct {
    int max_size_mb_;
    frame_type type_;
    uint16_t w_, h_;
    const char* line_;
  } rows[] = {
      {16, kFRAME_TYPE__YUV420_I420, 3840, 2160,
       "fail: segment too small for two frames (endpoint:<cam-s>, frame-size:12441600, max-size-mb:16, needed-mb:24)"},
      {24, kFRAME_TYPE__YUV420_I420, 3840, 2160, nullptr},
      {4, kFRAME_TYPE__YUV420_NV12, 1920, 1080,
       "fail: segment too small for two frames (endpoint:<cam-s>, frame-size:3110400, max-size-mb:4, needed-mb:6)"},
      {6, kFRAME_TYPE__YUV420_NV12, 1920, 1080, nullptr},
      {4, kFRAME_TYPE__MONO8, 1920, 1080, nullptr},
      {1, kFRAME_TYPE__MONO8, 1024, 512,
       "fail: segment too small for two frames (endpoint:<cam-s>, frame-size:524288, max-size-mb:1, needed-mb:2)"},
      {0, kFRAME_TYPE__YUV420_I420, 3840, 2160, nullptr},  // the library's own default size: not judged
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.max_size_mb_) + " MB, " + std::to_string(r.w_) + "x" + std::to_string(r.h_));
    VnxDouble__Reset();
    LogCapture__Clear();
    streamer_unit_like* unit =
        Streamer__CreateVnx(("{\"endpoint\": \"cam-s\", \"max-size-mb\": " + std::to_string(r.max_size_mb_) + "}").c_str());
    ASSERT_NE(nullptr, unit) << LogCapture__Dump();
    test_frame frame(r.type_, r.w_, r.h_);
    // Three frames of the same format, so the expected single line shows the check is not repeated
    // per frame.
    for (int i = 0; i < 3; ++i) unit->handleStreamFrame(frame.info_, frame.buffer_);
    const auto lines = [] {
      size_t n = 0;
      // Counts every captured message that begins with the segment-size prefix, whatever its level
      // or function.
      for (const auto& l : LogCapture__Records()) n += l.message_.rfind("fail: segment too small", 0) == 0;
      return n;
    };
    if (r.line_) {
      EXPECT_TRUE(LogCapture__Has(1, r.line_, "CheckSegmentSize")) << LogCapture__Dump();
      EXPECT_EQ(1u, lines()) << LogCapture__Dump();
      // Said again only when another format comes, and only if that one does
      // not fit either.
      test_frame small(kFRAME_TYPE__MONO8, 64, 48);
      // The small frame fits in every judged segment, and returning to the large format brings a
      // second line.
      unit->handleStreamFrame(small.info_, small.buffer_);
      unit->handleStreamFrame(frame.info_, frame.buffer_);
      EXPECT_EQ(2u, lines()) << LogCapture__Dump();
    } else {
      EXPECT_EQ(0u, lines()) << LogCapture__Dump();
    }
    // Destroyed inside the loop so each row leaves nothing alive before the double is reset.
    unit->destroy();
  }
  // Leaves the double clean for later suites, since no TearDown runs here.
  VnxDouble__Reset();
}

}}}  // namespace Tarn::Support::(anonymous)
