// vnxsrc: how a stream read from shared memory ends - EOS when its writer
// closes the endpoint, an error naming the endpoint and pid when the writer
// dies, or the next writer's frames with follow - and nothing published.
#include "gst_vnx_test.h"

#include <tarn/testing/forged_segment.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string _T_Endpoint(const char* aName) { return std::string("gstvnxsrc-") + aName + "-" + std::to_string(getpid()); }

TEST(VnxSrc, EndsWithEosWhenTheWriterClosesTheEndpoint) {
  const std::string endpoint = _T_Endpoint("eos");
  const GstVideoInfo info = _T_Info("NV12", 320, 240);
  writer_t writer(endpoint, "NV12", 320, 240, 0);
  ASSERT_TRUE(writer.Publish());
  pipeline_t reader("vnxsrc endpoint=" + endpoint + " ! appsink name=out sync=false");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, reader.Play());
  for (uint64_t frame = 0; frame < 3; ++frame) {
    if (frame > 0) {
      ASSERT_TRUE(writer.Publish());
    }
    ASSERT_EQ("", _T_PullFrame(reader, info, frame)) << "frame " << frame;
  }
  EXPECT_EQ(0, writer.Close());
  EXPECT_EQ("", reader.WaitEos());
}

TEST(VnxSrc, AKilledWriterIsAnErrorNamingTheEndpointAndPid) {
  const std::string endpoint = _T_Endpoint("killed");
  writer_t writer(endpoint, "GRAY8", 64, 48, 0);
  ASSERT_TRUE(writer.Publish());
  const pid_t pid = writer.pid_;
  pipeline_t reader("vnxsrc endpoint=" + endpoint + " ! appsink name=out sync=false");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, reader.Play());
  GstSample* sample = reader.Pull();
  ASSERT_NE(nullptr, sample);
  gst_sample_unref(sample);
  writer.Kill();
  const std::string error = reader.WaitError();
  EXPECT_NE(std::string::npos,
            error.find("the writer of endpoint <" + endpoint + "> (pid " + std::to_string(pid) + ") died"))
      << error;
  // Never the dead writer's picture after that.
  EXPECT_EQ(nullptr, gst_app_sink_try_pull_sample(GST_APP_SINK(reader.Get("out")), 0));
}

TEST(VnxSrc, WithFollowTheNextWritersFramesComeAfterADeath) {
  const std::string endpoint = _T_Endpoint("follow");
  const GstVideoInfo info = _T_Info("I420", 320, 240);
  auto first = std::make_unique<writer_t>(endpoint, "I420", 320, 240, 0);
  ASSERT_TRUE(first->Publish());
  pipeline_t reader("vnxsrc follow=30 endpoint=" + endpoint + " ! appsink name=out sync=false");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, reader.Play());
  ASSERT_EQ("", _T_PullFrame(reader, info, 0));
  first->Kill();

  writer_t second(endpoint, "I420", 320, 240, 100);
  ASSERT_TRUE(second.Publish());
  ASSERT_EQ("", _T_PullFrame(reader, info, 100));
  ASSERT_TRUE(second.Publish());
  ASSERT_EQ("", _T_PullFrame(reader, info, 101));
  EXPECT_EQ(nullptr, reader.Wait(GST_MESSAGE_ERROR, 0));
  EXPECT_EQ(0, second.Close());
  EXPECT_EQ("", reader.WaitEos());
}

// A writer stopped in the middle of an update (SIGSTOP, a debugger) leaves
// the sequence lock odd for as long as it likes: the source must keep
// waiting on it in a way the pipeline can still end.
TEST(VnxSrc, AWriterStoppedMidUpdateDoesNotKeepThePipelineFromStopping) {
  const std::string endpoint = _T_Endpoint("torn");
  Tarn::Testing::forged_segment segment(endpoint, 1 << 20, 64, 48);
  ASSERT_NE(nullptr, segment.header_) << segment.error_;
  segment.header_->seq_.store(3);
  // A sink that needs no frame to reach PLAYING.
  pipeline_t reader("vnxsrc endpoint=" + endpoint + " ! fakesink async=false");
  ASSERT_NE(GST_STATE_CHANGE_FAILURE, reader.Play());
  ASSERT_EQ(GST_STATE_CHANGE_SUCCESS, gst_element_get_state(reader.pipeline_, nullptr, nullptr, 20 * GST_SECOND));
  // Long enough for the streaming thread to be reading the torn frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::future<GstStateChangeReturn> stopped =
      std::async(std::launch::async, [&] { return gst_element_set_state(reader.pipeline_, GST_STATE_NULL); });
  const bool inTime = stopped.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // A source that missed the deadline is let go by finishing the update.
  if (!inTime) segment.header_->seq_.store(4);
  EXPECT_TRUE(inTime) << "setting the pipeline to NULL took more than 3 s";
  EXPECT_EQ(GST_STATE_CHANGE_SUCCESS, stopped.get());
  EXPECT_EQ(nullptr, reader.Wait(GST_MESSAGE_ERROR, 0));
}

TEST(VnxSrc, NothingPublishedUnderTheNameIsAClearError) {
  const std::string endpoint = _T_Endpoint("none");
  pipeline_t reader("vnxsrc endpoint=" + endpoint + " ! fakesink");
  EXPECT_EQ(GST_STATE_CHANGE_FAILURE, reader.Play());
  const std::string error = reader.WaitError();
  EXPECT_NE(std::string::npos, error.find("nothing is published under endpoint <" + endpoint + ">")) << error;
}

}  // namespace
