// vnxsink: frames of every accepted layout published through the bundle and
// read back exactly, the timestamps it hands over, its statistics, dropped
// frames and its errors.
#include "gst_vnx_test.h"

#include <unistd.h>

#include <cstring>

namespace {

std::string _T_Endpoint(const char* aName) { return std::string("gstvnx-") + aName + "-" + std::to_string(getpid()); }

// A publishing pipeline (appsrc into vnxsink) and a reading one (vnxsrc
// into appsink) in this process.
struct loop_t {
  pipeline_t writer_;
  pipeline_t reader_;
  explicit loop_t(const std::string& aEndpoint, const std::string& aSinkProps = "")
      : writer_("appsrc name=src format=time ! vnxsink name=sink endpoint=" + aEndpoint + " " + aSinkProps),
        reader_("vnxsrc name=src endpoint=" + aEndpoint + " ! appsink name=out sync=false") {}
  void Caps(const GstVideoInfo& aInfo) { writer_.SetCaps("src", aInfo); }
  void Push(GstBuffer* aBuffer) { gst_app_src_push_buffer(GST_APP_SRC(writer_.Get("src")), aBuffer); }
};

// A publishing pipeline alone: an appsrc named "src" with aInfo's caps into a
// vnxsink named "sink" that publishes under aEndpoint; aSrcProps and
// aSinkProps are added to either element.
struct feed_t : pipeline_t {
  feed_t(const std::string& aEndpoint, const GstVideoInfo& aInfo, const std::string& aSrcProps = "",
         const std::string& aSinkProps = "")
      : pipeline_t("appsrc name=src format=time " + aSrcProps + " ! vnxsink name=sink " + aSinkProps +
                   " endpoint=" + aEndpoint) {
    SetCaps("src", aInfo);
  }
  void Push(GstBuffer* aBuffer) { gst_app_src_push_buffer(GST_APP_SRC(Get("src")), aBuffer); }
  void End() { gst_app_src_end_of_stream(GST_APP_SRC(Get("src"))); }
};

TEST(VnxSink, FramesOfEveryLayoutAreReadBackExactly) {
  struct case_t {
    const char* format_;
    int w_, h_;
    int extra_stride_;  // > 0: rows and planes with gaps, said by a GstVideoMeta
  } cases[] = {
      {"GRAY8", 320, 240, 0},  {"I420", 320, 240, 0},  {"NV12", 320, 240, 0},
      // GStreamer's own layout pads these rows to 4 bytes without any meta.
      {"GRAY8", 321, 7, 0},    {"I420", 322, 240, 0},  {"NV12", 162, 98, 0},
      {"GRAY8", 64, 48, 13},   {"I420", 320, 240, 32}, {"NV12", 320, 240, 5},
  };
  int n = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(std::string(c.format_) + " " + std::to_string(c.w_) + "x" + std::to_string(c.h_) + " extra stride " +
                 std::to_string(c.extra_stride_));
    const std::string endpoint = _T_Endpoint(("layout" + std::to_string(n++)).c_str());
    loop_t loop(endpoint);
    const GstVideoInfo info = _T_Info(c.format_, c.w_, c.h_);
    loop.Caps(info);
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, loop.writer_.Play());
    loop.Push(_T_Frame(info, 0, c.extra_stride_));
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, loop.reader_.Play());
    // Lockstep: each frame is published, then read, before the next.
    for (uint64_t frame = 0; frame < 3; ++frame) {
      if (frame > 0) loop.Push(_T_Frame(info, frame, c.extra_stride_));
      ASSERT_EQ("", _T_PullFrame(loop.reader_, info, frame)) << "frame " << frame;
    }
  }
}

// A buffer of aSize bytes whose GstVideoMeta puts the planes of aInfo at
// aOffsets with aStrides, the pattern of aFrame written wherever that lies
// inside the buffer, 0xEE elsewhere.
GstBuffer* _T_WithMeta(const GstVideoInfo& aInfo, uint64_t aFrame, gsize aSize, const gsize aOffsets[3],
                       const gint aStrides[3]) {
  const int planes = static_cast<int>(GST_VIDEO_INFO_N_PLANES(&aInfo));
  gsize offsets[GST_VIDEO_MAX_PLANES] = {};
  gint strides[GST_VIDEO_MAX_PLANES] = {};
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, aSize, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  std::memset(map.data, 0xEE, aSize);
  for (int p = 0; p < planes; ++p) {
    offsets[p] = aOffsets[p], strides[p] = aStrides[p];
    for (int y = 0; y < _T_Rows(aInfo, p); ++y)
      for (int x = 0; x < _T_RowBytes(aInfo, p); ++x) {
        const guint64 at = aOffsets[p] + static_cast<guint64>(y) * static_cast<guint64>(aStrides[p]) + x;
        if (at < aSize) map.data[at] = _T_Pattern(x, y, p, aFrame);
      }
  }
  gst_buffer_unmap(buffer, &map);
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&aInfo),
                                 GST_VIDEO_INFO_WIDTH(&aInfo), GST_VIDEO_INFO_HEIGHT(&aInfo), planes, offsets, strides);
  return buffer;
}

// What a GstVideoMeta says is trusted only as far as the buffer holds it: a
// frame whose rows all lie in the buffer is published exactly, wherever its
// planes start; one that promises more than the buffer holds is an error,
// and nothing is published.
TEST(VnxSink, AVideoMetaIsFollowedOnlyWhereTheBufferHoldsWhatItSays) {
  // GRAY8 64x48 is 3072 bytes; I420 64x48 is 3072 + 768 + 768 (+ 960 + 960
  // with chroma rows of 40 bytes).
  struct case_t {
    const char* name_;
    const char* format_;
    gsize size_;
    gsize offsets_[3];
    gint strides_[3];
    const char* why_;  // null: readable
  } cases[] = {
      {"packed", "GRAY8", 3072, {0}, {64}, nullptr},
      {"padded rows", "GRAY8", 80 * 48, {0}, {80}, nullptr},
      {"plane 0 after 64 bytes", "GRAY8", 64 + 3072, {64}, {64}, nullptr},
      {"I420 planes after 64 bytes", "I420", 64 + 4608, {64, 64 + 3072, 64 + 3840}, {64, 32, 32}, nullptr},
      {"a stride one byte too long", "GRAY8", 3072, {0}, {65}, "plane 0: 48 rows of 64 bytes at stride 65 from byte 0"},
      {"a plane starting past the end", "GRAY8", 3072, {4096}, {64}, "its planes cannot be mapped"},
      {"a stride shorter than a row", "GRAY8", 3072, {0}, {32}, "plane 0: stride 32 is shorter than its rows of 64"},
      {"the last padded plane cut short", "I420", 3072 + 2 * 960 - 100, {0, 3072, 3072 + 960}, {64, 40, 40},
       "plane 2: 24 rows of 32 bytes at stride 40"},
      {"a stride far past the buffer", "GRAY8", 3072, {0}, {262144}, "plane 0: 48 rows of 64 bytes at stride 262144"},
  };
  int n = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name_);
    const std::string endpoint = _T_Endpoint(("meta" + std::to_string(n++)).c_str());
    const GstVideoInfo info = _T_Info(c.format_, 64, 48);
    feed_t p(endpoint, info);
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.Play());
    p.Push(_T_WithMeta(info, 5, c.size_, c.offsets_, c.strides_));
    published_t published(endpoint);
    vnxshm::frame f;
    if (c.why_ == nullptr) {
      ASSERT_TRUE(published.Next(f, 20000)) << published.error_;
      EXPECT_EQ("", _T_CheckPublished(f, info, 5));
      EXPECT_EQ(nullptr, p.Wait(GST_MESSAGE_ERROR, 0));
    } else {
      const std::string error = p.WaitError();
      EXPECT_NE(std::string::npos, error.find("a frame of 64x48 cannot be read")) << error;
      EXPECT_NE(std::string::npos, error.find(c.why_)) << error;
      // The error is posted before the frame would be handed on.
      EXPECT_FALSE(published.Next(f, 1)) << "published: " << _T_CheckPublished(f, info, 5);
    }
  }
}

TEST(VnxSink, ASizeChangeMidStreamIsReadBackAtTheNewSize) {
  loop_t loop(_T_Endpoint("resize"));
  const GstVideoInfo steps[] = {_T_Info("I420", 320, 240), _T_Info("I420", 640, 480), _T_Info("NV12", 640, 480),
                                _T_Info("GRAY8", 100, 50)};
  loop.Caps(steps[0]);
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, loop.writer_.Play());
  loop.Push(_T_Frame(steps[0], 0));
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, loop.reader_.Play());
  for (uint64_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    if (i > 0) {
      loop.Caps(steps[i]);
      loop.Push(_T_Frame(steps[i], i));
    }
    ASSERT_EQ("", _T_PullFrame(loop.reader_, steps[i], i)) << "step " << i;
  }
}

// The wall-clock time each frame reaches the video library with (in ms).
TEST(VnxSink, TimestampsAreTheReferenceMetaElseTheRunningTimeOnTheWallClock) {
  const std::string endpoint = _T_Endpoint("ts");
  const GstVideoInfo info = _T_Info("GRAY8", 16, 16);
  feed_t p(endpoint, info, "is-live=true do-timestamp=true");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.Play());
  published_t frames(endpoint);
  auto published = [&]() -> uint64_t {
    vnxshm::frame f;
    if (frames.Next(f, 20000)) return f.desc_.timestamp_;
    ADD_FAILURE() << "no frame published: " << frames.error_;
    return 0;
  };
  GstBuffer* withMeta = _T_Frame(info, 0);
  GstCaps* reference = gst_caps_new_empty_simple("timestamp/x-unix");
  gst_buffer_add_reference_timestamp_meta(withMeta, reference, 1700000000123456789ull, GST_CLOCK_TIME_NONE);
  gst_caps_unref(reference);
  p.Push(withMeta);
  EXPECT_EQ(1700000000123ull, published());

  const uint64_t before = static_cast<uint64_t>(g_get_real_time() / 1000);
  p.Push(_T_Frame(info, 1));
  const uint64_t ts = published();
  const uint64_t after = static_cast<uint64_t>(g_get_real_time() / 1000);
  // do-timestamp stamps the running time at the push; the sink puts it on the
  // wall clock.
  EXPECT_LE(before, ts + 1);
  EXPECT_GE(after, ts);
}

TEST(VnxSink, StatsShowTheFrameCountAndNothingDropped) {
  const GstVideoInfo info = _T_Info("I420", 320, 240);
  feed_t p(_T_Endpoint("stats"), info);
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.Play());
  for (uint64_t i = 0; i < 25; ++i) p.Push(_T_Frame(info, i));
  p.End();
  ASSERT_EQ("", p.WaitEos(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
  gchar* stats = nullptr;
  guint64 dropped = 99;
  g_object_get(p.Get("sink"), "stats", &stats, "dropped", &dropped, nullptr);
  ASSERT_NE(nullptr, stats);
  EXPECT_NE(nullptr, std::strstr(stats, "\"frame-count\": 25,")) << stats;
  EXPECT_NE(nullptr, std::strstr(stats, "\"format\": \"I420PLN\"")) << stats;
  EXPECT_EQ(0u, dropped);
  g_free(stats);
}

// A segment of 1 MB holds no 1280x720 I420 frame (1.3 MB): the unit refuses
// every one.
TEST(VnxSink, FramesASmallSegmentRefusesAreDroppedWithAWarningThenAnError) {
  struct case_t {
    int frames_;
    guint max_dropped_;
    bool error_;
  } cases[] = {{5, 30, false}, {5, 3, true}};
  int n = 0;
  for (const case_t& c : cases) {
    SCOPED_TRACE("max-dropped " + std::to_string(c.max_dropped_));
    const std::string endpoint = _T_Endpoint(("small" + std::to_string(n++)).c_str());
    const GstVideoInfo info = _T_Info("I420", 1280, 720);
    feed_t p(endpoint, info, "", "max-size-mb=1 max-dropped=" + std::to_string(c.max_dropped_));
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, p.Play());
    for (int i = 0; i < c.frames_; ++i) p.Push(_T_Frame(info, i));
    p.End();
    bool warned = false, failed = false, ended = false;
    while (!failed && !ended) {
      GstMessage* msg = p.Wait(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING);
      ASSERT_NE(nullptr, msg);
      GError* error = nullptr;
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
        gst_message_parse_warning(msg, &error, nullptr);
        EXPECT_NE(nullptr, std::strstr(error->message, ("frames for <" + endpoint + "> are being dropped").c_str()))
            << error->message;
        EXPECT_FALSE(warned) << "the first drop only is a warning";
        warned = true;
      } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(msg, &error, nullptr);
        EXPECT_NE(nullptr, std::strstr(error->message, ("no frame reached <" + endpoint + ">").c_str()))
            << error->message;
        failed = true;
      } else {
        ended = true;
      }
      if (error != nullptr) g_error_free(error);
      gst_message_unref(msg);
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(c.error_, failed);
    guint64 dropped = 0;
    g_object_get(p.Get("sink"), "dropped", &dropped, nullptr);
    // With the error the stream stops at the frame that went over the limit.
    EXPECT_EQ(c.error_ ? c.max_dropped_ + 1 : static_cast<guint64>(c.frames_), dropped);
  }
}

TEST(VnxSink, FailuresAreElementErrorsThatSayWhy) {
  // One endpoint held by a sink of this process, one by another process.
  const std::string held = _T_Endpoint("held");
  pipeline_t first("videotestsrc ! video/x-raw,format=GRAY8,width=64,height=48 ! vnxsink endpoint=" + held);
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, first.Play());
  const std::string elsewhere = _T_Endpoint("elsewhere");
  writer_t writer(elsewhere, "GRAY8", 64, 48, 0);
  ASSERT_TRUE(writer.Publish());
  struct case_t {
    std::string props_;
    std::string says_;
  } cases[] = {
      {"endpoint=" + held, "unit for <" + held + "> refused, see the product log: a server already publishes <" +
                               held + ">"},
      {"endpoint=" + elsewhere, "unit for <" + elsewhere + "> refused, see the product log: segment </vnxvideo." +
                                    elsewhere + "> is held by another writer (writer-pid:" +
                                    std::to_string(writer.pid_) + ")"},
      {"endpoint=x max-size-mb=129", "max-size-mb 129 is out of range: the unit takes 0 to 128"},
      {"endpoint=x bundle=/nonexistent/libvnx-streamer-bundle.so",
       "bundle /nonexistent/libvnx-streamer-bundle.so not found"},
      {"bundle=" TARN_GSTVNX_SRC_PLUGIN " endpoint=x", "is not a media-streamer bundle"},
      {"", "no endpoint set"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.props_);
    pipeline_t p("videotestsrc ! video/x-raw,format=GRAY8,width=64,height=48 ! vnxsink " + c.props_);
    EXPECT_EQ(GST_STATE_CHANGE_FAILURE, p.Play());
    const std::string error = p.WaitError();
    EXPECT_NE(std::string::npos, error.find(c.says_)) << error;
  }
}

}  // namespace
