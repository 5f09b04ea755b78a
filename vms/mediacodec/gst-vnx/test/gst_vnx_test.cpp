// The element tests' main: loads both plug-ins into this process, or runs
// as a writer process for the tests that kill one.
#include "gst_vnx_test.h"

#include "shm_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

// For NV12 the second plane interleaves two chroma bytes per pair of pixels, so its rows are as
// wide as the luma rows; I420's two chroma planes are half as wide, truncated for odd widths (a
// width of 65 gives 32). GRAY8 has only plane 0, so it never reaches the format test.
int _T_RowBytes(const GstVideoInfo& aInfo, int aPlane) {
  const int w = GST_VIDEO_INFO_WIDTH(&aInfo);
  if (aPlane == 0) return w;
  return GST_VIDEO_INFO_FORMAT(&aInfo) == GST_VIDEO_FORMAT_NV12 ? w : w / 2;
}

// Every chroma plane of the formats used here has half the luma rows, truncated: a height of 240
// gives 120.
int _T_Rows(const GstVideoInfo& aInfo, int aPlane) {
  return aPlane == 0 ? GST_VIDEO_INFO_HEIGHT(&aInfo) : GST_VIDEO_INFO_HEIGHT(&aInfo) / 2;
}

GstVideoInfo _T_Info(const char* aFormat, int aW, int aH) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, gst_video_format_from_string(aFormat), aW, aH);
  return info;
}

GstCaps* _T_Caps(const GstVideoInfo& aInfo) {
  GstCaps* caps = gst_video_info_to_caps(&aInfo);
  gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  return caps;
}

// Example with I420 320x240 and aExtraStride 16: plane 0 gets stride 336 at offset 0 and ends at
// 80640; plane 1 gets stride 176 at 80704 and ends at 101824; plane 2 starts at 101888, and the
// buffer is 123008 bytes.
GstBuffer* _T_Frame(const GstVideoInfo& aInfo, uint64_t aFrame, int aExtraStride) {
  const int planes = static_cast<int>(GST_VIDEO_INFO_N_PLANES(&aInfo));
  gsize offsets[GST_VIDEO_MAX_PLANES] = {};
  gint strides[GST_VIDEO_MAX_PLANES] = {};
  gsize size = 0;
  for (int p = 0; p < planes; ++p) {
    if (aExtraStride > 0) {
      strides[p] = _T_RowBytes(aInfo, p) + aExtraStride;
      offsets[p] = size + (p > 0 ? 64 : 0);
      size = offsets[p] + static_cast<gsize>(strides[p]) * _T_Rows(aInfo, p);
    } else {
      strides[p] = GST_VIDEO_INFO_PLANE_STRIDE(&aInfo, p);
      offsets[p] = GST_VIDEO_INFO_PLANE_OFFSET(&aInfo, p);
      // Without extra stride the layout is GStreamer's own for aInfo, so every plane writes the
      // same total size.
      size = GST_VIDEO_INFO_SIZE(&aInfo);
    }
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // Only the pixels the pattern loop below writes are overwritten, so the 0xEE bytes stay in
  // stride padding and in the 64-byte gaps.
  std::memset(map.data, 0xEE, size);
  for (int p = 0; p < planes; ++p)
    for (int y = 0; y < _T_Rows(aInfo, p); ++y)
      for (int x = 0; x < _T_RowBytes(aInfo, p); ++x)
        map.data[offsets[p] + static_cast<gsize>(y) * strides[p] + x] = _T_Pattern(x, y, p, aFrame);
  gst_buffer_unmap(buffer, &map);
  if (aExtraStride > 0)
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&aInfo),
                                   GST_VIDEO_INFO_WIDTH(&aInfo), GST_VIDEO_INFO_HEIGHT(&aInfo), planes, offsets,
                                   strides);
  return buffer;
}

namespace {
// One FNV-1a step; _T_PatternSum and _T_CheckSample both fold bytes with it, in the same row and
// column order, so equal pixels give equal sums.
uint64_t _T_Fnv(uint64_t aHash, uint8_t aByte) { return (aHash ^ aByte) * 1099511628211ull; }
}  // namespace

uint64_t _T_PatternSum(const GstVideoInfo& aInfo, int aPlane, uint64_t aFrame) {
  uint64_t h = 14695981039346656037ull;
  for (int y = 0; y < _T_Rows(aInfo, aPlane); ++y)
    for (int x = 0; x < _T_RowBytes(aInfo, aPlane); ++x) h = _T_Fnv(h, _T_Pattern(x, y, aPlane, aFrame));
  return h;
}

// The sample's pixels are read with the strides from its own mapping, so a sample in padded layout
// still matches a packed pattern.
std::string _T_CheckSample(GstSample* aSample, const GstVideoInfo& aInfo, uint64_t aFrame) {
  GstVideoInfo got;
  if (!gst_video_info_from_caps(&got, gst_sample_get_caps(aSample))) return "no video caps";
  if (GST_VIDEO_INFO_FORMAT(&got) != GST_VIDEO_INFO_FORMAT(&aInfo) ||
      GST_VIDEO_INFO_WIDTH(&got) != GST_VIDEO_INFO_WIDTH(&aInfo) ||
      GST_VIDEO_INFO_HEIGHT(&got) != GST_VIDEO_INFO_HEIGHT(&aInfo))
    return std::string("caps ") + GST_VIDEO_INFO_NAME(&got) + " " + std::to_string(GST_VIDEO_INFO_WIDTH(&got)) + "x" +
           std::to_string(GST_VIDEO_INFO_HEIGHT(&got));
  GstVideoFrame frame;
  // The mapping uses the sample's caps, not aInfo; the check above has already made format, width
  // and height equal.
  if (!gst_video_frame_map(&frame, &got, gst_sample_get_buffer(aSample), GST_MAP_READ)) return "cannot map";
  std::string diff;
  for (int p = 0; p < static_cast<int>(GST_VIDEO_INFO_N_PLANES(&got)) && diff.empty(); ++p) {
    const uint8_t* plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    uint64_t h = 14695981039346656037ull;
    for (int y = 0; y < _T_Rows(got, p); ++y)
      for (int x = 0; x < _T_RowBytes(got, p); ++x) h = _T_Fnv(h, plane[y * stride + x]);
    // A matching checksum skips the slow pixel search; a mismatch falls through to locate the
    // first differing pixel.
    if (h == _T_PatternSum(got, p, aFrame)) continue;
    diff = "plane " + std::to_string(p) + " checksum differs";
    // The y loop stops once the first mismatch has been appended (its text holds '('), and the
    // break below ends the x loop, so only one position is reported.
    for (int y = 0; y < _T_Rows(got, p) && diff.find('(') == std::string::npos; ++y)
      for (int x = 0; x < _T_RowBytes(got, p); ++x)
        if (plane[y * stride + x] != _T_Pattern(x, y, p, aFrame)) {
          diff += " (first at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                  std::to_string(plane[y * stride + x]) + ", expected " +
                  std::to_string(_T_Pattern(x, y, p, aFrame)) + ")";
          break;
        }
  }
  gst_video_frame_unmap(&frame);
  return diff;
}

// Published planes are read as packed: rows are exactly rowBytes apart, with no stride.
std::string _T_CheckPublished(const vnxshm::frame& aPublished, const GstVideoInfo& aInfo, uint64_t aFrame) {
  if (aPublished.desc_.width_ != static_cast<uint32_t>(GST_VIDEO_INFO_WIDTH(&aInfo)) ||
      aPublished.desc_.height_ != static_cast<uint32_t>(GST_VIDEO_INFO_HEIGHT(&aInfo)))
    return "size " + std::to_string(aPublished.desc_.width_) + "x" + std::to_string(aPublished.desc_.height_);
  for (int p = 0; p < static_cast<int>(GST_VIDEO_INFO_N_PLANES(&aInfo)); ++p) {
    int rows = 0, rowBytes = 0;
    // Plane fills rows and rowBytes; a missing plane or a different shape is reported before any
    // pixel is compared.
    const uint8_t* plane = aPublished.Plane(p, &rows, &rowBytes);
    if (plane == nullptr || rows != _T_Rows(aInfo, p) || rowBytes != _T_RowBytes(aInfo, p))
      return "plane " + std::to_string(p) + " has another shape";
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < rowBytes; ++x)
        if (plane[y * rowBytes + x] != _T_Pattern(x, y, p, aFrame))
          return "plane " + std::to_string(p) + " differs first at " + std::to_string(x) + "," + std::to_string(y) +
                 ": " + std::to_string(plane[y * rowBytes + x]) + ", expected " +
                 std::to_string(_T_Pattern(x, y, p, aFrame));
  }
  return "";
}

uint64_t _T_FrameOf(GstSample* aSample) {
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(aSample);
  uint64_t frame = 0;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    // Pixel (0,0) of plane 0 is frame * 3 mod 256, and 3 is invertible mod
    // 256 (171 * 3 = 513 = 2 * 256 + 1).
    frame = static_cast<uint8_t>(map.data[0] * 171);
    gst_buffer_unmap(buffer, &map);
  }
  return frame;
}

pipeline_t::pipeline_t(const std::string& aDescription) {
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(aDescription.c_str(), &error);
  // The error is checked as a non-fatal expectation, so a bad description fails the test but still
  // leaves a pipeline_t that can be destroyed.
  EXPECT_EQ(nullptr, error) << aDescription << ": " << (error ? error->message : "");
  if (error != nullptr) g_error_free(error);
  if (pipeline_ != nullptr) bus_ = gst_element_get_bus(pipeline_);
}

pipeline_t::~pipeline_t() {
  if (pipeline_ != nullptr) {
    // Going to NULL stops the streaming threads before the last references are dropped.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(bus_);
    gst_object_unref(pipeline_);
  }
}

GstElement* pipeline_t::Get(const char* aName) {
  GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), aName);
  // gst_bin_get_by_name adds a reference; dropping it at once returns a pointer that stays valid
  // for as long as the pipeline holds the element.
  if (e != nullptr) gst_object_unref(e);  // the pipeline keeps it
  return e;
}

void pipeline_t::SetCaps(const char* aName, const GstVideoInfo& aInfo) {
  GstCaps* caps = _T_Caps(aInfo);
  g_object_set(Get(aName), "caps", caps, nullptr);
  gst_caps_unref(caps);
}

GstStateChangeReturn pipeline_t::Play() { return gst_element_set_state(pipeline_, GST_STATE_PLAYING); }

GstSample* pipeline_t::Pull(const char* aName) {
  // Returns null after 20 s without a sample, and also once the appsink has reached EOS.
  return gst_app_sink_try_pull_sample(GST_APP_SINK(Get(aName)), 20 * GST_SECOND);
}

// aTypes is an int so callers can OR message types together. With aSeconds 0 the bus is only
// polled, which the tests use to assert that no error is queued.
GstMessage* pipeline_t::Wait(int aTypes, double aSeconds) {
  return gst_bus_timed_pop_filtered(bus_, static_cast<GstClockTime>(aSeconds * GST_SECOND),
                                    static_cast<GstMessageType>(aTypes));
}

std::string pipeline_t::WaitError(double aSeconds) {
  GstMessage* msg = Wait(GST_MESSAGE_ERROR, aSeconds);
  if (msg == nullptr) return "";
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(msg, &error, &debug);
  std::string text = error ? error->message : "";
  if (debug != nullptr) text += std::string(" | ") + debug;
  if (error != nullptr) g_error_free(error);
  g_free(debug);
  gst_message_unref(msg);
  return text;
}

std::string pipeline_t::WaitEos(int aOthers) {
  // Waiting for EOS and aOthers together means an error posted first ends the wait at once instead
  // of running to the timeout.
  GstMessage* msg = Wait(GST_MESSAGE_EOS | aOthers);
  if (msg == nullptr) return "no EOS";
  std::string text;
  if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_EOS) {
    text = std::string(GST_MESSAGE_TYPE_NAME(msg)) + " before EOS";
    GError* error = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) gst_message_parse_error(msg, &error, nullptr);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) gst_message_parse_warning(msg, &error, nullptr);
    if (error != nullptr) {
      text += std::string(": ") + error->message;
      g_error_free(error);
    }
  }
  gst_message_unref(msg);
  return text;
}

std::string _T_PullFrame(pipeline_t& aPipeline, const GstVideoInfo& aInfo, uint64_t aFrame) {
  GstSample* sample = aPipeline.Pull();
  if (sample == nullptr) return "no frame";
  std::string differs = _T_CheckSample(sample, aInfo, aFrame);
  gst_sample_unref(sample);
  return differs;
}

bool published_t::Next(vnxshm::frame& aFrame, int aTries) {
  for (int i = 0; i < aTries; ++i) {
    // Attaching is retried on each try, since the sink may create the endpoint only after the
    // first frame arrives.
    if (!reader_) reader_ = vnxshm::reader::Attach(endpoint_, error_);
    // Only a frame newer than seen_ counts; recording its sequence keeps the next call from
    // returning the same frame again.
    if (reader_ && reader_->ReadNewest(seen_, aFrame) == vnxshm::reader::kFRAME) {
      seen_ = aFrame.desc_.sequence_;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The writer's side: commands on stdin, one byte each ('p' publish the next
// frame, 'c' close cleanly), one answer byte each on stdout ('k' done,
// 'x' failed).
int _T_WriterMain(int argc, char** argv) {
  // Expects the argument list writer_t passes: program, --writer, endpoint, format, width, height,
  // first frame. Exit codes 10 and 11 tell a bad call from a pipeline that would not start.
  if (argc != 7) return 10;
  const std::string endpoint = argv[2];
  const GstVideoInfo info = _T_Info(argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  uint64_t frame = std::strtoull(argv[6], nullptr, 10);
  pipeline_t p("appsrc name=src format=time ! vnxsink name=sink max-size-mb=8 endpoint=" + endpoint);
  p.SetCaps("src", info);
  if (p.Play() == GST_STATE_CHANGE_FAILURE) return 11;
  published_t published(endpoint);
  char command = 0;
  // A read of 0 bytes, when the parent closes its end, ends the loop like a 'c'. Unknown commands
  // are answered 'x'.
  while (read(0, &command, 1) == 1) {
    char answer = 'x';
    if (command == 'p') {
      gst_app_src_push_buffer(GST_APP_SRC(p.Get("src")), _T_Frame(info, frame++));
      // Done once the frame is in shared memory.
      vnxshm::frame f;
      // Up to 10000 polls one millisecond apart wait for the pushed frame to reach shared memory
      // before the parent is answered.
      if (published.Next(f, 10000)) answer = 'k';
    } else if (command == 'c') {
      gst_app_src_end_of_stream(GST_APP_SRC(p.Get("src")));
      if (p.WaitEos().empty()) answer = 'k';
      gst_element_set_state(p.pipeline_, GST_STATE_NULL);
    }
    // After 'c' the loop ends, so the exit status returned below is what writer_t::Close reports.
    if (write(1, &answer, 1) != 1 || command == 'c') break;
  }
  return 0;
}

writer_t::writer_t(const std::string& aEndpoint, const char* aFormat, int aW, int aH, uint64_t aFirstFrame)
    : endpoint_(aEndpoint) {
  int in[2], out[2];
  // If a pipe cannot be made, pid_, to_ and from_ stay -1, so Publish and Close fail instead of
  // talking to a process.
  if (pipe(in) != 0 || pipe(out) != 0) return;
  const std::string w = std::to_string(aW), h = std::to_string(aH), first = std::to_string(aFirstFrame);
  const char* args[] = {"gst_vnx_test", "--writer", aEndpoint.c_str(), aFormat, w.c_str(), h.c_str(), first.c_str(),
                        nullptr};
  // Flushing stdio before the fork keeps buffered output from being written twice, once by each
  // process.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    // The child runs this same program in writer mode, with the pipes as its stdin and stdout; 127
    // marks a failed exec.
    execv("/proc/self/exe", const_cast<char**>(args));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

writer_t::~writer_t() {
  // The pipes are closed first, so a writer still reading stdin sees end of input.
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaping makes sure the process has ended before the dead segment is looked at.
    waitpid(pid_, nullptr, 0);
  }
  // A killed writer leaves its segment behind; a live or closed one under
  // the name is never touched.
  std::string why;
  vnxshm::RemoveIfDead(endpoint_, why);
}

bool writer_t::Publish() {
  char c = 'p';
  return write(to_, &c, 1) == 1 && read(from_, &c, 1) == 1 && c == 'k';
}

int writer_t::Close() {
  char c = 'c';
  // Any failure, including an 'x' answer when the writer did not reach EOS, returns -1 and leaves
  // pid_ set, so the destructor still kills the process.
  if (write(to_, &c, 1) != 1 || read(from_, &c, 1) != 1 || c != 'k') return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writer_t::Kill() {
  kill(pid_, SIGKILL);
  // Waiting until the kill has taken effect means the test only continues once the writer is
  // really gone; resetting pid_ stops the destructor from signalling a pid that may have been
  // reused.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  // Loaded into this program itself, never by a separate scanner.
  for (const char* path : {TARN_GSTVNX_SINK_PLUGIN, TARN_GSTVNX_SRC_PLUGIN}) {
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(path, &error);
    if (plugin == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", path, error ? error->message : "?");
      return 2;
    }
    gst_object_unref(plugin);
  }
  int status = 0;
  // Tests and the writer process share this binary; only a first argument of --writer selects
  // writer mode.
  if (argc > 1 && std::strcmp(argv[1], "--writer") == 0) {
    status = _T_WriterMain(argc, argv);
  } else {
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  // GStreamer's threads end here, before the leak check looks at the process.
  gst_deinit();
  return status;
}
