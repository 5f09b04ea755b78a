// mediastreamer-host: a small media-streamer host. It loads a plug-in bundle
// by path, creates one unit from a JSON text and feeds it the frames of a
// real GStreamer pipeline (videotestsrc into an appsink), printing the unit's
// statistics once a second.
#include <tarn/support/mediastreamer/streamer.h>
#include <tarn/types/exceptions.h>
#include <tarn/types/version.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

using Tarn::Support::frame_info2;
using Tarn::Support::frame_type;
using Tarn::Support::streamer_unit_like;

namespace {

// The usage text is printed for --help and after every argument error. The bundle path macros are
// joined in by string literal concatenation at compile time.
const char* const kUSAGE =
    "usage: mediastreamer-host [options]\n"
    "\n"
    "Loads a media-streamer bundle, creates one unit from a JSON configuration\n"
    "and hands it the frames of a GStreamer test pipeline:\n"
    "  videotestsrc is-live=true ! video/x-raw,format=F,width=W,height=H ! appsink\n"
    "printing the unit's statistics once a second.\n"
    "\n"
    "options:\n"
    "  --bundle PATH     the bundle (default, the first that exists, from the\n"
    "                    folder of this program: the installed one,\n"
    "                    " TARN_HOST_BUNDLE_FROM_BINDIR ",\n"
    "                    the build tree's, ../lib/" TARN_HOST_BUNDLE_NAME ",\n"
    "                    then " TARN_HOST_INSTALLED_BUNDLE ")\n"
    "  --conf JSON       unit configuration text\n"
    "                    (default: {\"endpoint\": \"demo\", \"max-size-mb\": 16})\n"
    "  --format F        GRAY8 (handed as MONO8), I420, NV12, or RGB (handed as\n"
    "                    RGB24, which the vnx streamer refuses) (default I420)\n"
    "  --width W         picture width (default 320)\n"
    "  --height H        picture height (default 240); I420 and NV12 need even sizes\n"
    "  --fps N           frame rate (default 30)\n"
    "  --pattern NAME    videotestsrc pattern (default smpte; e.g. ball, white)\n"
    "  --seconds S       run time (default 5)\n"
    "  --frames N        stop after N frames instead (default: no limit); a\n"
    "                    pipeline that gives no frame for 10 s ends the run\n"
    "  --version         print the version and exit\n"
    "\n"
    "Rows: a unit expects rows without gaps, but GStreamer pads every row to a\n"
    "multiple of 4 bytes (GRAY8 and NV12 widths not a multiple of 4, I420\n"
    "widths not a multiple of 8). The host repacks such frames into a gap-free\n"
    "buffer before handing them over (one copy more); frames already packed are\n"
    "handed over as they come.\n"
    "\n"
    "Timestamps: exposure_start_ts_ is wall-clock microseconds since the epoch\n"
    "(pipeline start time plus the buffer's presentation time).\n"
    "\n"
    "At the end it prints the frames it handed to the unit and the frame count\n"
    "the unit reports.\n"
    "\n"
    "Exit status: 0 when the run ended normally and the unit counted every frame\n"
    "handed to it, 1 on an error (bad arguments, bundle not loadable, unit not\n"
    "created, pipeline failure), 2 when the unit refused frames (it counted fewer\n"
    "than were handed to it; the log says why).\n";

using init_fn = bool (*)();
using fini_fn = void (*)();
using create_fn = streamer_unit_like* (*)(const char*);

// Only the signal handler sets this flag. The main loop checks it once per pass, so a stop takes
// effect within about one 100 ms pull timeout.
volatile std::sig_atomic_t _s_stop = 0;
void _T_OnSignal(int) { _s_stop = 1; }

// Pairs the format name used in the pipeline caps with the frame type handed to the unit.
struct format_choice {
  const char* name_;  // GStreamer format name
  frame_type type_;
};

// main takes index 1 as the default (I420), so reordering this table changes the default format.
const format_choice kFORMATS[] = {
    {"GRAY8", Tarn::Support::kFRAME_TYPE__MONO8},
    {"I420", Tarn::Support::kFRAME_TYPE__YUV420_I420},
    {"NV12", Tarn::Support::kFRAME_TYPE__YUV420_NV12},
    {"RGB", Tarn::Support::kFRAME_TYPE__RGB24},
};

// aPrefix is the opaque pointer given to collectStats. main passes the C string "stats: ".
void _T_PrintStats(void* aPrefix, const char* aText) {
  std::printf("%s%s\n", static_cast<const char*>(aPrefix), aText);
}

// The last statistics text, printed with "final stats: ".
void _T_KeepFinalStats(void* aText, const char* aStats) {
  *static_cast<std::string*>(aText) = aStats;
  std::printf("final stats: %s\n", aStats);
}

// Bytes per row and rows of each plane of a gap-free frame. Components that
// share a plane are interleaved, so the widest of them spans the row.
int _T_PackedRows(const GstVideoInfo& aInfo, int aRowBytes[GST_VIDEO_MAX_PLANES], int aRows[GST_VIDEO_MAX_PLANES]) {
  // For I420 320x240 this gives Y 320 bytes x 240 rows, and U and V 160 x 120 each. For NV12
  // 64x48, plane 1 holds U and V with component width 32 and pixel stride 2, which gives 64 bytes
  // x 24 rows.
  const int planes = static_cast<int>(GST_VIDEO_INFO_N_PLANES(&aInfo));
  // Only the first planes entries are set. Callers read no index beyond that.
  for (int p = 0; p < planes; ++p) aRowBytes[p] = aRows[p] = 0;
  for (unsigned c = 0; c < GST_VIDEO_INFO_N_COMPONENTS(&aInfo); ++c) {
    const int p = static_cast<int>(GST_VIDEO_INFO_COMP_PLANE(&aInfo, c));
    const int span = GST_VIDEO_INFO_COMP_WIDTH(&aInfo, c) * GST_VIDEO_INFO_COMP_PSTRIDE(&aInfo, c);
    if (span > aRowBytes[p]) aRowBytes[p] = span;
    aRows[p] = GST_VIDEO_INFO_COMP_HEIGHT(&aInfo, c);
  }
  return planes;
}

// The buffer itself when its rows have no gaps, else a new gap-free copy
// (null on failure, after printing why). The caller unrefs a new buffer.
GstBuffer* _T_Packed(GstBuffer* aBuffer, const GstVideoInfo& aInfo, bool& aRepacked) {
  int rowBytes[GST_VIDEO_MAX_PLANES], rows[GST_VIDEO_MAX_PLANES];
  const int planes = _T_PackedRows(aInfo, rowBytes, rows);
  GstVideoFrame frame;
  // The map call takes a non-const info pointer. The frame is mapped for reading only.
  if (!gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&aInfo), aBuffer, GST_MAP_READ)) {
    std::fprintf(stderr, "mediastreamer-host: cannot map a video frame\n");
    return nullptr;
  }
  // Packed means: each plane's stride is its row length and each plane
  // starts where the previous one ends.
  bool packed = true;
  size_t total = 0;
  // Example: a packed I420 320x240 frame has plane 1 at base+76800 and plane 2 at base+96000.
  const uint8_t* base = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  for (int p = 0; p < planes; ++p) {
    packed = packed && GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p) == rowBytes[p] &&
             static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p)) == base + total;
    // When the loop ends, total is the gap-free frame size (115200 for I420 320x240). The copy is
    // allocated with that size.
    total += static_cast<size_t>(rowBytes[p]) * static_cast<size_t>(rows[p]);
  }
  // The original buffer is returned with aRepacked false, so the caller must not unref it.
  if (packed) {
    gst_video_frame_unmap(&frame);
    aRepacked = false;
    return aBuffer;
  }
  GstBuffer* out = gst_buffer_new_allocate(nullptr, total, nullptr);
  GstMapInfo map;
  // On this failure path both mappings are released and aRepacked is not touched. The caller
  // initializes it to false.
  if (out == nullptr || !gst_buffer_map(out, &map, GST_MAP_WRITE)) {
    std::fprintf(stderr, "mediastreamer-host: cannot allocate a frame of %zu bytes\n", total);
    if (out != nullptr) gst_buffer_unref(out);
    gst_video_frame_unmap(&frame);
    return nullptr;
  }
  uint8_t* to = map.data;
  // Each row copies rowBytes bytes and then advances the source by the stride, which skips the
  // padding. For GRAY8 at width 322 the stride is 324, so 2 bytes are skipped per row.
  for (int p = 0; p < planes; ++p) {
    const uint8_t* from = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    for (int r = 0; r < rows[p]; ++r) {
      std::memcpy(to, from, static_cast<size_t>(rowBytes[p]));
      to += rowBytes[p];
      from += GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    }
  }
  // Both mappings are released before the new buffer is handed out.
  gst_buffer_unmap(out, &map);
  gst_video_frame_unmap(&frame);
  aRepacked = true;
  return out;
}

// The whole text must be a base-10 number inside [aMin, aMax]. "12x" and "" fail. An overflow
// clamps to LONG_MAX, which is above every aMax used here, so it fails too. aValue is written even
// when the result is false.
bool _T_ParseInt(const char* aText, long aMin, long aMax, long& aValue) {
  char* end = nullptr;
  aValue = std::strtol(aText, &end, 10);
  return end != aText && *end == '\0' && aValue >= aMin && aValue <= aMax;
}

// Where the bundle is when no --bundle names one, in the order tried. The
// first places are relative to this program, so that the same binary finds
// its bundle in the build tree and under whatever prefix it was installed
// to: installed, <bindir>/../<libdir>/tarn/mediastreamer/; in the build
// tree, lib/ beside bin/. Last comes the path the build was configured to
// install to.
std::vector<std::string> _T_BundleCandidates(const char* aArgv0) {
  std::string self;
  char exe[4096];
  // readlink does not NUL-terminate, so the returned length is used instead.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    self.assign(exe, static_cast<size_t>(n));
  } else if (std::strchr(aArgv0, '/') != nullptr) {
    self = aArgv0;  // no /proc: argv[0] names the program only when it has a folder
  }
  std::vector<std::string> candidates;
  if (!self.empty()) {
    // dir keeps its trailing slash. For example, /opt/x/bin/mediastreamer-host gives /opt/x/bin/.
    const std::string dir = self.substr(0, self.find_last_of('/') + 1);
    candidates.push_back(dir + TARN_HOST_BUNDLE_FROM_BINDIR);
    candidates.push_back(dir + "../lib/" TARN_HOST_BUNDLE_NAME);
  }
  candidates.push_back(TARN_HOST_INSTALLED_BUNDLE);
  return candidates;
}

// The first candidate that exists, with its links and ".." resolved so that
// the path printed is the file loaded; empty when none exists.
std::string _T_FirstExisting(const std::vector<std::string>& aCandidates) {
  for (const std::string& candidate : aCandidates) {
    // This checks existence only. Whether the file loads is reported later by dlopen.
    if (access(candidate.c_str(), F_OK) != 0) continue;
    // With a null buffer, realpath allocates the result, which is freed just below. If it fails,
    // the unresolved candidate is used.
    char* resolved = realpath(candidate.c_str(), nullptr);
    const std::string path = resolved != nullptr ? resolved : candidate;
    std::free(resolved);
    return path;
  }
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundle;  // empty: the default, looked up after the options
  std::string conf = "{\"endpoint\": \"demo\", \"max-size-mb\": 16}";
  std::string pattern = "smpte";
  const format_choice* format = &kFORMATS[1];
  // frames 0 means no frame limit. seconds bounds the run only in that case.
  long width = 320, height = 240, fps = 30, seconds = 5, frames = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUSAGE, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("mediastreamer-host %s\n", TARN_VERSION_STRING);
      return 0;
    }
    // Every option except --help and --version takes a value, so an option given last with no
    // value is an error.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "mediastreamer-host: %s needs a value\n\n%s", arg.c_str(), kUSAGE);
      return 1;
    }
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--bundle") {
      bundle = value;
      // An empty value is refused because an empty bundle means "look up the default".
      ok = !bundle.empty();
    } else if (arg == "--conf") {
      conf = value;
    } else if (arg == "--pattern") {
      pattern = value;
    } else if (arg == "--format") {
      // Reset to null so that a name missing from kFORMATS shows up as a bad value.
      format = nullptr;
      for (const auto& f : kFORMATS)
        if (std::strcmp(f.name_, value) == 0) format = &f;
      ok = format != nullptr;
    } else if (arg == "--width") {
      ok = _T_ParseInt(value, 1, 65535, width);
    } else if (arg == "--height") {
      ok = _T_ParseInt(value, 1, 65535, height);
    } else if (arg == "--fps") {
      ok = _T_ParseInt(value, 1, 1000, fps);
    } else if (arg == "--seconds") {
      ok = _T_ParseInt(value, 0, 86400, seconds);
    } else if (arg == "--frames") {
      ok = _T_ParseInt(value, 0, 1L << 30, frames);
    } else {
      std::fprintf(stderr, "mediastreamer-host: unknown option <%s>\n\n%s", arg.c_str(), kUSAGE);
      return 1;
    }
    if (!ok) {
      std::fprintf(stderr, "mediastreamer-host: bad value <%s> for %s\n\n%s", value, arg.c_str(), kUSAGE);
      return 1;
    }
  }
  // Only the 4:2:0 formats need even sizes, because their chroma planes are half the width and
  // height.
  const bool yuv420 = format->type_ == Tarn::Support::kFRAME_TYPE__YUV420_I420 ||
                      format->type_ == Tarn::Support::kFRAME_TYPE__YUV420_NV12;
  if (yuv420 && (width % 2 != 0 || height % 2 != 0)) {
    std::fprintf(stderr, "mediastreamer-host: %s needs an even width and height (got %ldx%ld)\n", format->name_,
                 width, height);
    return 1;
  }
  // Line buffering makes each stats line appear as soon as it is printed, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (bundle.empty()) {
    // The candidates are kept so the error can list every place that was tried.
    const std::vector<std::string> candidates = _T_BundleCandidates(argv[0]);
    bundle = _T_FirstExisting(candidates);
    if (bundle.empty()) {
      std::string tried;
      for (const std::string& candidate : candidates) tried += (tried.empty() ? "" : ", ") + candidate;
      std::fprintf(stderr, "mediastreamer-host: no bundle at the default places (tried %s); name one with --bundle\n",
                   tried.c_str());
      return 1;
    }
  }

  // Load the bundle and resolve its three entry points by name.
  void* lib = dlopen(bundle.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "mediastreamer-host: dlopen: %s\n", dlerror());
    return 1;
  }
  std::printf("bundle %s\n", bundle.c_str());
  auto init = reinterpret_cast<init_fn>(dlsym(lib, "MediaStreamerInitBundle"));
  auto fini = reinterpret_cast<fini_fn>(dlsym(lib, "MediaStreamerFiniBundle"));
  auto create = reinterpret_cast<create_fn>(dlsym(lib, "MediaStreamerCreateUnit"));
  // All three entry points are required before anything in the bundle is called.
  if (init == nullptr || fini == nullptr || create == nullptr) {
    std::fprintf(stderr, "mediastreamer-host: %s lacks an entry point (init:%s fini:%s create:%s)\n", bundle.c_str(),
                 init ? "yes" : "no", fini ? "yes" : "no", create ? "yes" : "no");
    return 1;
  }
  // fini is called even after a failed init, and on every later exit path.
  if (!init()) {
    std::fprintf(stderr, "mediastreamer-host: MediaStreamerInitBundle failed (see the log)\n");
    fini();
    return 1;
  }
  // The host passes the configuration text through without parsing it. Only the unit reads the
  // JSON.
  streamer_unit_like* unit = create(conf.c_str());
  if (unit == nullptr) {
    std::fprintf(stderr, "mediastreamer-host: MediaStreamerCreateUnit refused %s (see the log)\n", conf.c_str());
    fini();
    return 1;
  }
  std::printf("unit created from %s\n", conf.c_str());

  // With null arguments, gst_init consumes no GStreamer command-line options.
  gst_init(nullptr, nullptr);
  char description[512];
  // max-buffers=8 caps the samples queued in the appsink. sync=false stops the sink from waiting
  // on the clock, so the live source alone sets the pace.
  std::snprintf(description, sizeof description,
                "videotestsrc is-live=true pattern=%s ! video/x-raw,format=%s,width=%ld,height=%ld,framerate=%ld/1 "
                "! appsink name=sink max-buffers=8 sync=false",
                pattern.c_str(), format->name_, width, height, fps);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description, &error);
  // The parser can return a pipeline together with an error. Both cases are treated as failure
  // here.
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "mediastreamer-host: pipeline <%s>: %s\n", description, error ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    unit->destroy();
    fini();
    return 1;
  }
  // The sink and bus references are released only after the loop.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstBus* bus = gst_element_get_bus(pipeline);
  std::signal(SIGINT, _T_OnSignal);
  std::signal(SIGTERM, _T_OnSignal);
  std::printf("pipeline: %s\n", description);

  int status = 0;
  // The wall-clock start time is taken before PLAYING. Each frame timestamp is this value plus the
  // buffer's PTS, so a PTS of 2 s adds 2,000,000 µs.
  const gint64 startUs = g_get_real_time();
  // On failure the loop is skipped, but the unit still goes through start and the full shutdown
  // sequence.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::fprintf(stderr, "mediastreamer-host: the pipeline does not start\n");
    status = 1;
  }
  // The shutdown after the loop mirrors this order: handleStreamEnd, then stop, then the final
  // stats, then destroy, then fini.
  unit->start();
  unit->handleStreamStart();

  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  auto nextStats = started + std::chrono::seconds(1);
  long handed = 0, repacked = 0, thrown = 0;
  bool toldRepack = false;
  auto lastSample = started;
  while (status == 0 && !_s_stop) {
    if (frames > 0 && handed >= frames) break;
    // With both --seconds 0 and no frame limit, the loop ends on its first pass.
    if (frames == 0 && clock::now() - started >= std::chrono::seconds(seconds)) break;
    // This pop does not block. EOS ends the loop with status 0; only an error sets status 1.
    if (GstMessage* msg = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
      if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        std::fprintf(stderr, "mediastreamer-host: pipeline error: %s\n", err ? err->message : "?");
        if (err != nullptr) g_error_free(err);
        status = 1;
      }
      gst_message_unref(msg);
      break;
    }
    // The 100 ms timeout bounds how long a signal, the time limit or a stall can go unnoticed.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
    // The 10 s are counted from the last sample, or from the start if no sample has arrived yet.
    if (sample == nullptr && clock::now() - lastSample >= std::chrono::seconds(10)) {
      // A run bounded by --frames must still end when the pipeline stalls.
      std::fprintf(stderr, "mediastreamer-host: no frame from the pipeline for 10 s\n");
      status = 1;
    }
    if (sample != nullptr) {
      lastSample = clock::now();
      GstVideoInfo info;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      // A sample with no buffer or unreadable caps is dropped and is not counted as handed.
      if (buffer != nullptr && gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
        bool copied = false;
        GstBuffer* packed = _T_Packed(buffer, info, copied);
        if (packed != nullptr) {
          if (copied && !toldRepack) {
            std::printf("rows are padded by GStreamer at width %ld: repacking every frame\n", width);
            toldRepack = true;
          }
          repacked += copied ? 1 : 0;
          frame_info2 frameInfo{};
          const GstClockTime pts = GST_BUFFER_PTS(buffer);
          // Dividing the PTS by GST_USECOND converts nanoseconds to microseconds. An invalid PTS
          // stamps the frame with the start time.
          frameInfo.exposure_start_ts_ =
              static_cast<uint64_t>(startUs) + (GST_CLOCK_TIME_IS_VALID(pts) ? pts / GST_USECOND : 0);
          // The 65535 limit on --width and --height makes these casts lossless.
          frameInfo.width_ = static_cast<uint16_t>(width);
          frameInfo.height_ = static_cast<uint16_t>(height);
          frameInfo.type_ = format->type_;
          // A generic_error is only counted, and any other std::exception is also printed.
          // Exceptions of other types leave main. In every counted case the frame still counts as
          // handed.
          try {
            unit->handleStreamFrame(frameInfo, packed);
          } catch (const Tarn::generic_error&) {
            ++thrown;  // the unit logged why; it takes the next frame normally
          } catch (const std::exception& e) {
            std::fprintf(stderr, "mediastreamer-host: unit threw: %s\n", e.what());
            ++thrown;
          }
          ++handed;
          // Only a repacked copy belongs to the host. The original buffer belongs to the sample,
          // which is unreffed below.
          if (copied) gst_buffer_unref(packed);
        }
      }
      gst_sample_unref(sample);
    }
    // nextStats advances by exactly one second, so stats stay on a one-second grid. After a stall
    // the loop catches up one line per pass.
    if (clock::now() >= nextStats) {
      // The const_cast is needed because the callback takes void*. _T_PrintStats only reads
      // through it.
      unit->collectStats(_T_PrintStats, const_cast<char*>("stats: "));
      nextStats += std::chrono::seconds(1);
    }
  }

  // The pipeline is set to NULL before its references are dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(sink);
  gst_object_unref(pipeline);

  unit->handleStreamEnd();
  unit->stop();
  std::string finalStats;
  unit->collectStats(_T_KeepFinalStats, &finalStats);
  unsigned long long counted = 0;
  // The frame count is parsed from the final stats text. It is false when the text carries no
  // count.
  const bool known = Tarn::Support::Streamer__StatsFrameCount(finalStats, counted);
  std::printf("frames handed to the unit: %ld (repacked: %ld, failed in the unit: %ld); frames the unit counted: %s\n",
              handed, repacked, thrown, known ? std::to_string(counted).c_str() : "unknown");
  unit->destroy();
  fini();
  // A run whose frames did not all reach the unit's output failed, however
  // smoothly the pipeline ran.
  if (status == 0 && !known) {
    std::fprintf(stderr, "mediastreamer-host: the unit's statistics carry no frame count\n");
    status = 2;
  } else if (status == 0 && static_cast<unsigned long long>(handed) > counted) {
    std::fprintf(stderr, "mediastreamer-host: the unit refused %llu of the %ld frames handed to it (see the log)\n",
                 static_cast<unsigned long long>(handed) - counted, handed);
    status = 2;
  }
  return status;
}
