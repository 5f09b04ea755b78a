// Time per frame of the frame path as GStreamer pipelines run it: frames
// pushed into vnxsink, which hands each buffer to a unit of the bundle, on
// the thread that pushes them, as a decoder's or a camera's source pad runs
// its downstream on its own streaming thread. Frames come from a rotating
// pool of source buffers, as a decoder or a camera hands them out, so the
// source of each copy is cold as it would be. The anchor is one memcpy per
// frame from the same rotating sources into a fixed destination; the judged
// row makes it in runs in turn with runs of frames, so both see the same
// machine.
//
// CPU time of the whole process, so the rows through appsrc, whose streaming
// thread runs the sink while this one pushes, count both threads.
#include "frame_sizes.h"

#include <benchmark/benchmark.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Buffers in the source pool: more than the caches hold at these sizes.
constexpr int kPoolSize = 8;

// Frames in each run of the paired rows (four turns of the pool): long
// enough that each side's destinations settle in the caches as they would
// alone, short enough (under 0.1 s at 4K) that both sides see the same
// moment of the machine.
constexpr uint64_t kPairedRun = 4 * kPoolSize;

std::vector<GstBuffer*> _T_Pool(size_t aBytes) {
  std::vector<GstBuffer*> pool;
  for (int n = 0; n < kPoolSize; ++n) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, aBytes, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (size_t i = 0; i < aBytes; ++i) map.data[i] = uint8_t(i * 131 + (i >> 12) + n);
    gst_buffer_unmap(buffer, &map);
    pool.push_back(buffer);
  }
  return pool;
}

void _T_Free(std::vector<GstBuffer*>& aPool) {
  for (GstBuffer* b : aPool) gst_buffer_unref(b);
  aPool.clear();
}

// How frames reach the sink. kPushed: on the thread that runs the sink,
// through a pad linked to its sink pad, as a decoder's or a camera's source
// pad pushes into its downstream on its own streaming thread. kAppsrc: from
// this thread into appsrc, whose streaming thread takes each frame to the
// sink; the hand-off between the two threads is the difference.
enum class feed { kPushed, kAppsrc };

// The caps of the frames of aState's row.
std::string _T_Caps(const benchmark::State& aState) {
  return std::string("video/x-raw,format=") + (aState.range(2) ? "NV12" : "I420") +
         ",width=" + std::to_string(aState.range(0)) + ",height=" + std::to_string(aState.range(1)) +
         ",framerate=30/1";
}

// Destination blocks of a frame, pre-faulted, taken in turn: one (the
// anchor's fixed destination), or two, the least a publication that keeps the
// last frame readable while the next is written can use.
struct rotating_blocks {
  rotating_blocks(size_t aBytes, size_t aCount) : slot_((aBytes + 4095) / 4096 * 4096), count_(aCount) {
    void* p = mmap(nullptr, count_ * slot_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (base_ != nullptr) std::memset(base_, 1, count_ * slot_);
  }
  ~rotating_blocks() {
    if (base_ != nullptr) munmap(base_, count_ * slot_);
  }
  rotating_blocks(const rotating_blocks&) = delete;
  rotating_blocks& operator=(const rotating_blocks&) = delete;
  uint8_t* next() { return base_ + (n_++ % count_) * slot_; }

  const size_t slot_;
  const size_t count_;
  uint8_t* base_ = nullptr;
  uint64_t n_ = 0;
};

// Extras of a row: a handler for the sink's "handoff" signal, or, with
// frames pushed on this thread, runs of the anchor's memcpy in turn with
// runs of frames.
struct row_extras {
  GCallback handoff_ = nullptr;
  gpointer handoff_data_ = nullptr;
  bool paired_ = false;
};

uint64_t _T_ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Frames from the rotating pool into aSink (a launch description, named
// "sink"), fed as aFeed says; aVnx: the sink is vnxsink, whose statistics must
// show every frame.
void _T_PipelineFrames(benchmark::State& aState, feed aFeed, const std::string& aSink, bool aVnx,
                       const row_extras& aExtras = {}) {
  const size_t bytes = _T_FrameBytes(int(aState.range(0)), int(aState.range(1)));
  std::vector<GstBuffer*> pool = _T_Pool(bytes);
  // The queue of appsrc holds two frames, so pushing waits for the sink as a
  // decoder's output waits for its downstream.
  const std::string description =
      aFeed == feed::kAppsrc ? "appsrc name=src format=time block=true max-bytes=" + std::to_string(2 * bytes) +
                                   " caps=" + _T_Caps(aState) + " ! " + aSink
                             : aSink;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    aState.SkipWithError(error ? error->message : "no pipeline");
    if (error != nullptr) g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    _T_Free(pool);
    return;
  }
  // gst_parse_launch returns a lone element as it is, not in a pipeline.
  if (!GST_IS_PIPELINE(pipeline)) {
    GstElement* alone = pipeline;
    pipeline = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(pipeline), alone);
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstElement* src = aFeed == feed::kAppsrc ? gst_bin_get_by_name(GST_BIN(pipeline), "src") : nullptr;
  GstPad* pad = nullptr;
  GstFlowReturn flow = GST_FLOW_OK;  // the first failure of a push
  if (aFeed == feed::kPushed) {
    pad = gst_pad_new("src", GST_PAD_SRC);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_set_active(pad, TRUE);
    if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK) flow = GST_FLOW_NOT_LINKED;
    gst_object_unref(sinkPad);
    gst_pad_push_event(pad, gst_event_new_stream_start("bench"));
    GstCaps* caps = gst_caps_from_string(_T_Caps(aState).c_str());
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
  }
  auto push = [&](GstBuffer* aBuffer) {
    const GstFlowReturn pushed = pad != nullptr ? gst_pad_push(pad, gst_buffer_ref(aBuffer))
                                                : gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_ref(aBuffer));
    if (flow == GST_FLOW_OK) flow = pushed;
  };
  GstBus* bus = gst_element_get_bus(pipeline);
  if (aExtras.handoff_ != nullptr) g_signal_connect(sink, "handoff", aExtras.handoff_, aExtras.handoff_data_);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // The first frame announces the format and waits for the pipeline to play:
  // outside the figure.
  push(pool[0]);
  gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
  uint64_t pushed = 1;
  if (!aExtras.paired_) {
    for (auto _ : aState) push(pool[pushed++ % kPoolSize]);
  } else {
    // Runs of frames into the sink and runs of the anchor's copies, in
    // turn, each on this thread's CPU clock: the two take the machine of the
    // same moment and the same physical pages (rows run apart can differ by
    // more than the goal's margin on those alone), while each run of
    // kPairedRun keeps its own destinations in the caches as it would alone.
    // Both read the rotating sources in the same order, each source last read
    // a pool's turn before.
    rotating_blocks anchor(bytes, 1);
    std::vector<GstMapInfo> maps(pool.size());
    for (size_t i = 0; i < pool.size(); ++i) gst_buffer_map(pool[i], &maps[i], GST_MAP_READ);
    enum { kSINK, kANCHOR };
    uint64_t ns[2] = {0, 0}, frames[2] = {0, 0}, n = 0;
    for (auto _ : aState) {
      const int side = (n / kPairedRun) % 2 == 0 ? kSINK : kANCHOR;
      const size_t source = (n++ + 1) % kPoolSize;  // the first frame was pool[0]
      const uint64_t t0 = _T_ThreadCpuNs();
      if (side == kSINK)
        push(pool[source]);
      else
        std::memcpy(anchor.next(), maps[source].data, bytes);
      benchmark::ClobberMemory();
      ns[side] += _T_ThreadCpuNs() - t0;
      ++frames[side];
    }
    pushed += frames[kSINK];
    for (size_t i = 0; i < pool.size(); ++i) gst_buffer_unmap(pool[i], &maps[i]);
    const double sinkUs = frames[kSINK] ? double(ns[kSINK]) / 1e3 / double(frames[kSINK]) : 0.0;
    const double anchorUs = frames[kANCHOR] ? double(ns[kANCHOR]) / 1e3 / double(frames[kANCHOR]) : 0.0;
    aState.counters["sink_us"] = sinkUs;
    aState.counters["memcpy_us"] = anchorUs;
    // 0 when the run was too short to pair (Google Benchmark's first trial
    // runs of a row): no figure.
    aState.counters["ratio"] = sinkUs > 0 && anchorUs > 0 ? sinkUs / anchorUs : 0.0;
  }
  // Outside the figure: the two frames at most still queued in appsrc, which
  // weigh nothing over a run.
  if (pad != nullptr)
    gst_pad_push_event(pad, gst_event_new_eos());
  else
    gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ended = msg != nullptr && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (msg != nullptr) gst_message_unref(msg);
  guint64 dropped = 0;
  gchar* stats = nullptr;
  if (aVnx) g_object_get(sink, "dropped", &dropped, "stats", &stats, nullptr);
  const std::string text = stats ? stats : "";
  g_free(stats);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  // Every frame must have been published, or the figure means nothing.
  if (flow != GST_FLOW_OK)
    aState.SkipWithError((std::string("a frame was refused: ") + gst_flow_get_name(flow)).c_str());
  else if (!ended ||
      (aVnx && (dropped != 0 || text.find("\"frame-count\": " + std::to_string(pushed) + ",") == std::string::npos)))
    aState.SkipWithError(("frames were dropped: " + text).c_str());
  if (pad != nullptr) gst_object_unref(pad);
  gst_object_unref(bus);
  gst_object_unref(sink);
  if (src != nullptr) gst_object_unref(src);
  gst_object_unref(pipeline);
  _T_Free(pool);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(bytes));
  _T_Label(aState);
}

std::string _T_VnxSink() {
  return "vnxsink name=sink sync=false max-size-mb=64 endpoint=tarn-bench-gst-" + std::to_string(getpid());
}

void BM_SinkFrame(benchmark::State& aState) { _T_PipelineFrames(aState, feed::kPushed, _T_VnxSink(), true); }

// The same, in runs in turn with runs of the anchor's copy, each timed on
// this thread's CPU clock (sink_us, memcpy_us, ratio).
void BM_SinkFramePaired(benchmark::State& aState) {
  row_extras paired;
  paired.paired_ = true;
  _T_PipelineFrames(aState, feed::kPushed, _T_VnxSink(), true, paired);
}

// The same frames into fakesink: what the base sink costs a frame without
// vnxsink, to tell the sink's share.
void BM_FakeSinkFrame(benchmark::State& aState) {
  _T_PipelineFrames(aState, feed::kPushed, "fakesink name=sink sync=false", false);
}

// The same two through appsrc: what a hand-off between threads adds to each
// frame.
void BM_AppsrcSinkFrame(benchmark::State& aState) { _T_PipelineFrames(aState, feed::kAppsrc, _T_VnxSink(), true); }
void BM_AppsrcFakeSinkFrame(benchmark::State& aState) {
  _T_PipelineFrames(aState, feed::kAppsrc, "fakesink name=sink sync=false", false);
}

void _T_CopyOnHandoff(GstElement*, GstBuffer* aBuffer, GstPad*, gpointer aBlocks) {
  GstMapInfo map;
  if (!gst_buffer_map(aBuffer, &map, GST_MAP_READ)) return;
  std::memcpy(static_cast<rotating_blocks*>(aBlocks)->next(), map.data, map.size);
  gst_buffer_unmap(aBuffer, &map);
}

// The same pipeline into fakesink copying each frame once, on the streaming
// thread, into two blocks in turn: the least a sink that publishes a copy
// can cost there. In turn with the anchor's copy, as the judged row.
void BM_CopySinkFrame(benchmark::State& aState) {
  rotating_blocks blocks(_T_FrameBytes(int(aState.range(0)), int(aState.range(1))), 2);
  if (blocks.base_ == nullptr) {
    aState.SkipWithError("no memory for the blocks");
    return;
  }
  _T_PipelineFrames(aState, feed::kPushed, "fakesink name=sink sync=false signal-handoffs=true", false,
                    {G_CALLBACK(_T_CopyOnHandoff), &blocks, true});
}

// One memcpy per frame from the rotating sources into aBlocks destinations
// taken in turn.
void _T_MemcpyRotating(benchmark::State& aState, size_t aBlocks) {
  const size_t bytes = _T_FrameBytes(int(aState.range(0)), int(aState.range(1)));
  rotating_blocks blocks(bytes, aBlocks);
  if (blocks.base_ == nullptr) {
    aState.SkipWithError("no memory for the blocks");
    return;
  }
  std::vector<GstBuffer*> pool = _T_Pool(bytes);
  std::vector<GstMapInfo> maps(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) gst_buffer_map(pool[i], &maps[i], GST_MAP_READ);
  uint64_t n = 0;
  for (auto _ : aState) {
    std::memcpy(blocks.next(), maps[n++ % kPoolSize].data, bytes);
    benchmark::ClobberMemory();
  }
  for (size_t i = 0; i < pool.size(); ++i) gst_buffer_unmap(pool[i], &maps[i]);
  _T_Free(pool);
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(bytes));
  _T_Label(aState);
}

void BM_MemcpyRotating(benchmark::State& aState) { _T_MemcpyRotating(aState, 1); }
void BM_MemcpyRotatingTwoBlocks(benchmark::State& aState) { _T_MemcpyRotating(aState, 2); }

void _T_Sizes(benchmark::internal::Benchmark* aBench) {
  _T_FrameSizes(aBench);
  aBench->MeasureProcessCPUTime();
}

BENCHMARK(BM_SinkFrame)->Apply(_T_Sizes);
BENCHMARK(BM_SinkFramePaired)->Apply(_T_Sizes);
BENCHMARK(BM_MemcpyRotating)->Apply(_T_Sizes);
BENCHMARK(BM_FakeSinkFrame)->Apply(_T_Sizes);
BENCHMARK(BM_CopySinkFrame)->Apply(_T_Sizes);
BENCHMARK(BM_AppsrcSinkFrame)->Apply(_T_Sizes);
BENCHMARK(BM_AppsrcFakeSinkFrame)->Apply(_T_Sizes);
BENCHMARK(BM_MemcpyRotatingTwoBlocks)->Apply(_T_Sizes);

}  // namespace

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstPlugin* plugin = gst_plugin_load_file(TARN_GSTVNX_SINK_PLUGIN, &error);
  if (plugin == nullptr) {
    std::fprintf(stderr, "bench_pipeline: %s\n", error ? error->message : "cannot load the sink");
    return 1;
  }
  gst_object_unref(plugin);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
