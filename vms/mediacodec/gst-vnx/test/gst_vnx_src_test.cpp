// vnxsrc: how a stream read from shared memory ends - EOS when its writer
// closes the endpoint, an error naming the endpoint and pid when the writer
// dies, or the next writer's frames with follow - and nothing published.
#include "gst_vnx_test.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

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

TEST(VnxSrc, NothingPublishedUnderTheNameIsAClearError) {
  const std::string endpoint = _T_Endpoint("none");
  pipeline_t reader("vnxsrc endpoint=" + endpoint + " ! fakesink");
  EXPECT_EQ(GST_STATE_CHANGE_FAILURE, reader.Play());
  const std::string error = reader.WaitError();
  EXPECT_NE(std::string::npos, error.find("nothing is published under endpoint <" + endpoint + ">")) << error;
}

}  // namespace
