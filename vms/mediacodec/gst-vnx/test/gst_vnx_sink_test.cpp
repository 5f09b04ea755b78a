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
