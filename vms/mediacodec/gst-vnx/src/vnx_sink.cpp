// vnxsink: a GStreamer video sink that hosts one unit of a media-streamer
// bundle and hands it every frame of its pipeline, so any pipeline can
// publish through the bundle.
//
// The bundle is loaded by path (dlopen) and driven through its exports, as
// mediastreamer-host does. The unit is never called from two threads at
// once: frames and statistics go to it on the streaming thread, and it is
// destroyed after the streaming thread has stopped.
#include "gst_vnx_element.h"

#include <tarn/support/mediastreamer/streamer.h>
#include <tarn/types/exceptions.h>

#include <gst/gst.h>
#include <gst/video/gstvideosink.h>
#include <gst/video/video.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>

using Tarn::Support::frame_info2;
using Tarn::Support::frame_type;
using Tarn::Support::streamer_unit_like;

GST_DEBUG_CATEGORY_STATIC(vnx_sink_debug);
#define GST_CAT_DEFAULT vnx_sink_debug

namespace {

// The unit's configuration decoder takes 0 to 128 MB (0: the library's own
// default size).
constexpr guint kMAX_SIZE_MB_LIMIT = 128;
constexpr guint kDEFAULT_MAX_SIZE_MB = 64;  // two 4K I420 frames and room to spare
constexpr guint kDEFAULT_MAX_DROPPED = 30;  // about a second of video
constexpr gint64 kSTATS_PERIOD_US = G_USEC_PER_SEC;

// The bundle beside this plug-in: in the build tree that is lib/ above
// lib/gstreamer-1.0/; installed, the bundle's own folder under the same
// library folder; else the configured install path.
std::string _T_DefaultBundle() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&_T_DefaultBundle), &self) != 0 && self.dli_fname != nullptr) {
    std::string dir = self.dli_fname;
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    for (const char* relative : {"../libvnx-streamer-bundle.so", "../tarn/mediastreamer/libvnx-streamer-bundle.so"}) {
      const std::string candidate = dir + relative;
      if (access(candidate.c_str(), F_OK) == 0) {
        char* resolved = realpath(candidate.c_str(), nullptr);
        const std::string path = resolved != nullptr ? resolved : candidate;
        std::free(resolved);
        return path;
      }
    }
  }
  return TARN_GSTVNX_INSTALLED_BUNDLE;
}

using init_fn = bool (*)();
using create_fn = streamer_unit_like* (*)(const char*);
using refusal_fn = const char* (*)();
using take_failures_fn = size_t (*)(char*, size_t);

// A bundle loaded into the process. It stays loaded to the end of the
// process: units of it may live in other sinks, and its init export is
// called once per process.
struct bundle_t {
  void* lib_ = nullptr;
  create_fn create_ = nullptr;
  refusal_fn refusal_ = nullptr;  // optional: why the video library refused
  // Optional: the failure lines the logging library kept for this thread.
  take_failures_fn take_failures_ = nullptr;
};

std::mutex _s_bundles_lock;
std::map<std::string, bundle_t> _s_bundles;

// Loads aPath once per process. False with a sentence in aError (and the
// GStreamer error code in aCode) when it cannot be used.
bool _T_LoadBundle(const std::string& aPath, bundle_t& aBundle, std::string& aError, int& aCode) {
  std::lock_guard<std::mutex> lock(_s_bundles_lock);
  auto found = _s_bundles.find(aPath);
  if (found != _s_bundles.end()) {
    aBundle = found->second;
    return true;
  }
  void* lib = dlopen(aPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    aCode = access(aPath.c_str(), F_OK) == 0 ? GST_RESOURCE_ERROR_FAILED : GST_RESOURCE_ERROR_NOT_FOUND;
    aError = aCode == GST_RESOURCE_ERROR_NOT_FOUND ? "bundle " + aPath + " not found"
                                                   : "bundle " + aPath + " cannot be loaded: " + (why ? why : "?");
    return false;
  }
  auto init = reinterpret_cast<init_fn>(dlsym(lib, "MediaStreamerInitBundle"));
  bundle_t b;
  b.lib_ = lib;
  b.create_ = reinterpret_cast<create_fn>(dlsym(lib, "MediaStreamerCreateUnit"));
  // Looked up through the bundle, so it is the video library the bundle uses.
  b.refusal_ = reinterpret_cast<refusal_fn>(dlsym(lib, "vnxvideo_last_refusal"));
  b.take_failures_ = reinterpret_cast<take_failures_fn>(dlsym(lib, "LogTakeFailures"));
  if (init == nullptr || b.create_ == nullptr) {
    aCode = GST_RESOURCE_ERROR_FAILED;
    aError = aPath + " is not a media-streamer bundle (it lacks MediaStreamerInitBundle or MediaStreamerCreateUnit)";
    dlclose(lib);
    return false;
  }
  if (!init()) {
    aCode = GST_RESOURCE_ERROR_FAILED;
    aError = "bundle " + aPath + " failed to initialise, see the product log";
    dlclose(lib);
    return false;
  }
  _s_bundles[aPath] = b;
  aBundle = b;
  return true;
}

// Why the video library refused the unit just now, when it can say: its
// refusal query, else the cause the unit's failure line carries after the
// library's answer ("fail: ... (answer:-2): <cause>"). Empty otherwise.
std::string _T_RefusalCause(const bundle_t& aBundle) {
  if (aBundle.refusal_ != nullptr) {
    const char* cause = aBundle.refusal_();
    if (cause != nullptr && *cause != '\0') return cause;
  }
  if (aBundle.take_failures_ == nullptr) return "";
  char lines[8192];
  aBundle.take_failures_(lines, sizeof lines);
  std::string text = lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t answer = line.find("answer:");
    const size_t close = answer == std::string::npos ? answer : line.find("): ", answer);
    if (close != std::string::npos) return line.substr(close + 3);
    at = end + 1;
  }
  return "";
}

// aText as a JSON string literal.
std::string _T_JsonString(const std::string& aText) {
  std::string out = "\"";
  for (unsigned char c : aText) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool _T_FrameType(GstVideoFormat aFormat, frame_type& aType) {
  switch (aFormat) {
    case GST_VIDEO_FORMAT_GRAY8: aType = Tarn::Support::kFRAME_TYPE__MONO8; return true;
    case GST_VIDEO_FORMAT_I420: aType = Tarn::Support::kFRAME_TYPE__YUV420_I420; return true;
    case GST_VIDEO_FORMAT_NV12: aType = Tarn::Support::kFRAME_TYPE__YUV420_NV12; return true;
    default: return false;
  }
}

}  // namespace

G_BEGIN_DECLS
#define GST_TYPE_VNX_SINK (gst_vnx_sink_get_type())
G_DECLARE_FINAL_TYPE(GstVnxSink, gst_vnx_sink, GST, VNX_SINK, GstVideoSink)
G_END_DECLS

struct _GstVnxSink {
  GstVideoSink parent;

  // Properties (object lock).
  gchar* bundle;
  gchar* endpoint;
  guint max_size_mb;
  guint max_dropped;
  gchar* stats;     // the unit's last statistics text
  guint64 dropped;  // frames that did not reach the unit's output

  // The unit: created at NULL->READY, destroyed at READY->NULL.
  streamer_unit_like* unit;

  // Streaming thread only.
  GstVideoInfo info;
  bool have_info;
  frame_type type;
  GstBuffer* scratch;  // repacked frames, reused while the size stays
  guint64 handed;      // frames the unit took without throwing
  guint64 thrown;      // frames the unit threw on
  guint64 counted;     // the unit's frame count at the last statistics
  guint64 handed_at_poll;
  guint64 failing;     // frames in a row known not to have got through
  gint64 next_poll_us;
  bool warned;
  bool failed;
  bool told_repack;
  gint64 wall_minus_clock_us;  // wall clock minus pipeline clock
  bool have_wall_offset;
};

G_DEFINE_TYPE(GstVnxSink, gst_vnx_sink, GST_TYPE_VIDEO_SINK)

enum { PROP_0, PROP_BUNDLE, PROP_ENDPOINT, PROP_MAX_SIZE_MB, PROP_MAX_DROPPED, PROP_STATS, PROP_DROPPED };

static GstStaticPadTemplate vnx_sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) GRAY8, width = (int) [ 1, 65535 ], "
                    "height = (int) [ 1, 65535 ], framerate = (fraction) [ 0/1, MAX ]; "
                    "video/x-raw, format = (string) { I420, NV12 }, width = (int) [ 2, 65534 ], "
                    "height = (int) [ 2, 65534 ], framerate = (fraction) [ 0/1, MAX ]"));

static void _T_KeepStats(void* aSink, const char* aText) {
  GstVnxSink* self = static_cast<GstVnxSink*>(aSink);
  GST_OBJECT_LOCK(self);
  g_free(self->stats);
  self->stats = g_strdup(aText);
  GST_OBJECT_UNLOCK(self);
}

// Posts the first drop as a warning and a stream that no longer gets
// through as an error. False when the pipeline must stop.
static bool vnx_sink_judge_drops(GstVnxSink* self) {
  GST_OBJECT_LOCK(self);
  const guint64 dropped = self->dropped;
  const guint maxDropped = self->max_dropped;
  const std::string endpoint = gstvnx::StringOf(self->endpoint);
  GST_OBJECT_UNLOCK(self);
  if (dropped > 0 && !self->warned) {
    self->warned = true;
    GST_ELEMENT_WARNING(self, STREAM, FAILED,
                        ("frames for <%s> are being dropped by the unit, see the product log", endpoint.c_str()),
                        ("dropped: %" G_GUINT64_FORMAT, dropped));
  }
  if (self->failing > maxDropped && !self->failed) {
    self->failed = true;
    GST_ELEMENT_ERROR(self, STREAM, FAILED,
                      ("no frame reached <%s> for %" G_GUINT64_FORMAT " frames, see the product log", endpoint.c_str(),
                       self->failing),
                      ("max-dropped: %u, dropped in all: %" G_GUINT64_FORMAT, maxDropped, dropped));
  }
  return !self->failed;
}

// Asks the unit for its statistics (streaming thread, between frames, or
// after streaming stopped) and updates stats and dropped.
static void vnx_sink_poll_stats(GstVnxSink* self) {
  if (self->unit == nullptr) return;
  self->unit->collectStats(_T_KeepStats, self);
  GST_OBJECT_LOCK(self);
  const std::string text = gstvnx::StringOf(self->stats);
  GST_OBJECT_UNLOCK(self);
  unsigned long long counted = 0;
  if (!Tarn::Support::Streamer__StatsFrameCount(text, counted)) {
    GST_WARNING_OBJECT(self, "the unit's statistics carry no frame count: %s", text.c_str());
    return;
  }
  // Frames handed since the last poll that the count does not show all
  // failed only when the count did not move at all; otherwise some got
  // through and the streak ends.
  if (counted > self->counted) {
    self->failing = 0;
  } else {
    self->failing += self->handed - self->handed_at_poll;
  }
  self->counted = counted;
  self->handed_at_poll = self->handed;
  GST_OBJECT_LOCK(self);
  self->dropped = (self->handed > counted ? self->handed - counted : 0) + self->thrown;
  GST_OBJECT_UNLOCK(self);
  self->next_poll_us = g_get_monotonic_time() + kSTATS_PERIOD_US;
}

static void vnx_sink_destroy_unit(GstVnxSink* self) {
  if (self->unit != nullptr) {
    self->unit->destroy();
    self->unit = nullptr;
  }
}

static bool vnx_sink_create_unit(GstVnxSink* self) {
  GST_OBJECT_LOCK(self);
  const std::string bundlePath = gstvnx::StringOf(self->bundle);
  const std::string endpoint = gstvnx::StringOf(self->endpoint);
  const guint maxSizeMb = self->max_size_mb;
  GST_OBJECT_UNLOCK(self);

  if (endpoint.empty()) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("no endpoint set: give the sink an endpoint name"), (nullptr));
    return false;
  }
  if (maxSizeMb > kMAX_SIZE_MB_LIMIT) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                      ("max-size-mb %u is out of range: the unit takes 0 to %u", maxSizeMb, kMAX_SIZE_MB_LIMIT),
                      (nullptr));
    return false;
  }
  bundle_t bundle;
  std::string error;
  int code = GST_RESOURCE_ERROR_FAILED;
  if (!_T_LoadBundle(bundlePath, bundle, error, code)) {
    if (code == GST_RESOURCE_ERROR_NOT_FOUND) {
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("%s", error.c_str()), ("set the bundle property to its path"));
    } else {
      GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("%s", error.c_str()), (nullptr));
    }
    return false;
  }
  const std::string conf =
      "{\"endpoint\": " + _T_JsonString(endpoint) + ", \"max-size-mb\": " + std::to_string(maxSizeMb) + "}";
  GST_INFO_OBJECT(self, "creating a unit from %s", conf.c_str());
  if (bundle.take_failures_ != nullptr) bundle.take_failures_(nullptr, 0);  // only this creation's lines
  self->unit = bundle.create_(conf.c_str());
  if (self->unit == nullptr) {
    std::string cause = _T_RefusalCause(bundle);
    if (!cause.empty()) {
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                        ("unit for <%s> refused, see the product log: %s", endpoint.c_str(), cause.c_str()),
                        ("configuration: %s", conf.c_str()));
    } else {
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE, ("unit for <%s> refused, see the product log", endpoint.c_str()),
                        ("configuration: %s", conf.c_str()));
    }
    return false;
  }
  self->unit->start();
  return true;
}

// Wall-clock microseconds of the buffer: its reference timestamp when it
// carries one (a camera's capture time), else the pipeline's base time plus
// its running time on the pipeline clock, moved to the wall clock.
static guint64 vnx_sink_timestamp_us(GstVnxSink* self, GstBuffer* aBuffer) {
  if (GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(aBuffer, nullptr))
    return meta->timestamp / GST_USECOND;
  GstBaseSink* base = GST_BASE_SINK(self);
  GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
  if (clock == nullptr) return static_cast<guint64>(g_get_real_time());
  if (!self->have_wall_offset) {
    // Taken once, so the spacing of the timestamps is the pipeline's.
    self->wall_minus_clock_us =
        g_get_real_time() - static_cast<gint64>(gst_clock_get_time(clock) / GST_USECOND);
    self->have_wall_offset = true;
  }
  gst_object_unref(clock);
  const GstClockTime pts = GST_BUFFER_PTS(aBuffer);
  GST_OBJECT_LOCK(self);
  const GstClockTime running =
      GST_CLOCK_TIME_IS_VALID(pts) ? gst_segment_to_running_time(&base->segment, GST_FORMAT_TIME, pts)
                                   : GST_CLOCK_TIME_NONE;
  GST_OBJECT_UNLOCK(self);
  const GstClockTime baseTime = gst_element_get_base_time(GST_ELEMENT(self));
  if (!GST_CLOCK_TIME_IS_VALID(running) || !GST_CLOCK_TIME_IS_VALID(baseTime))
    return static_cast<guint64>(g_get_real_time());
  return static_cast<guint64>(static_cast<gint64>((baseTime + running) / GST_USECOND) + self->wall_minus_clock_us);
}

// The buffer as the unit takes it: planes of rows without gaps, one after
// the other, in one memory. Null, with the reason in aWhy, when it cannot be
// read; aBuffer itself when it is laid out so already, else the sink's
// scratch buffer.
static GstBuffer* vnx_sink_packed(GstVnxSink* self, GstBuffer* aBuffer, std::string& aWhy) {
  GstVideoFrame frame;
  // Honours the buffer's GstVideoMeta, else the negotiated layout.
  if (!gst_video_frame_map(&frame, &self->info, aBuffer, GST_MAP_READ)) {
    aWhy = "its planes cannot be mapped";
    return nullptr;
  }
  const GstVideoInfo* info = &self->info;
  const guint planes = GST_VIDEO_INFO_N_PLANES(info);
  const int w = GST_VIDEO_INFO_WIDTH(info), h = GST_VIDEO_INFO_HEIGHT(info);
  int rowBytes[GST_VIDEO_MAX_PLANES] = {}, rows[GST_VIDEO_MAX_PLANES] = {};
  // GRAY8: one plane; I420: full-size luma and two half-size chroma planes;
  // NV12: luma and one plane of interleaved chroma pairs.
  rowBytes[0] = w, rows[0] = h;
  if (planes == 3) rowBytes[1] = rowBytes[2] = w / 2, rows[1] = rows[2] = h / 2;
  if (planes == 2) rowBytes[1] = w, rows[1] = h / 2;
  // Mapping checks only the first byte of each plane: a GstVideoMeta can
  // promise rows far past the end of the buffer. Every row of every plane
  // must lie inside what was mapped for that plane before any is copied.
  for (guint p = 0; p < planes; ++p) {
    const GstMapInfo& mapped = frame.meta != nullptr ? frame.map[p] : frame.map[0];
    const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    const guint64 start = static_cast<guint64>(static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p)) -
                                               static_cast<const guint8*>(mapped.data));
    const guint64 end = start + static_cast<guint64>(rows[p] - 1) * static_cast<guint64>(stride) +
                        static_cast<guint64>(rowBytes[p]);
    gchar* why = nullptr;
    if (stride < rowBytes[p]) {
      why = g_strdup_printf("plane %u: stride %d is shorter than its rows of %d bytes", p, stride, rowBytes[p]);
    } else if (end > mapped.size) {
      why = g_strdup_printf("plane %u: %d rows of %d bytes at stride %d from byte %" G_GUINT64_FORMAT
                            " end at byte %" G_GUINT64_FORMAT ", past the %" G_GSIZE_FORMAT " bytes it lies in",
                            p, rows[p], rowBytes[p], stride, start, end, mapped.size);
    }
    if (why != nullptr) {
      aWhy = why;
      g_free(why);
      gst_video_frame_unmap(&frame);
      return nullptr;
    }
  }
  // Handed on as it is only when plane 0 starts where the buffer's one
  // memory starts: the unit reads the buffer from its first byte.
  const guint8* base = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  bool packed = gst_buffer_n_memory(aBuffer) == 1 &&  // else mapping it whole would copy
                base == static_cast<const guint8*>(frame.map[0].data);
  gsize total = 0;
  for (guint p = 0; p < planes; ++p) {
    packed = packed && GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p) == rowBytes[p] &&
             static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p)) == base + total;
    total += static_cast<gsize>(rowBytes[p]) * static_cast<gsize>(rows[p]);
  }
  if (packed) {
    gst_video_frame_unmap(&frame);
    return aBuffer;
  }
  if (!self->told_repack) {
    GST_INFO_OBJECT(self, "rows or planes have gaps at %dx%d: repacking frames", w, h);
    self->told_repack = true;
  }
  if (self->scratch == nullptr || gst_buffer_get_size(self->scratch) != total) {
    if (self->scratch != nullptr) gst_buffer_unref(self->scratch);
    self->scratch = gst_buffer_new_allocate(nullptr, total, nullptr);
  }
  GstMapInfo map;
  if (self->scratch == nullptr || !gst_buffer_map(self->scratch, &map, GST_MAP_WRITE)) {
    aWhy = "no memory to repack it into";
    gst_video_frame_unmap(&frame);
    return nullptr;
  }
  guint8* to = map.data;
  for (guint p = 0; p < planes; ++p) {
    const guint8* from = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    for (int r = 0; r < rows[p]; ++r) {
      std::memcpy(to, from, static_cast<size_t>(rowBytes[p]));
      to += rowBytes[p];
      from += stride;
    }
  }
  gst_buffer_unmap(self->scratch, &map);
  gst_video_frame_unmap(&frame);
  return self->scratch;
}

static GstFlowReturn vnx_sink_show_frame(GstVideoSink* aSink, GstBuffer* aBuffer) {
  GstVnxSink* self = GST_VNX_SINK(aSink);
  GST_LOG_OBJECT(self, "frame %" GST_PTR_FORMAT, aBuffer);
  if (self->unit == nullptr || !self->have_info) return GST_FLOW_NOT_NEGOTIATED;
  if (self->failed) return GST_FLOW_ERROR;

  frame_info2 frameInfo{};
  frameInfo.exposure_start_ts_ = vnx_sink_timestamp_us(self, aBuffer);
  frameInfo.width_ = static_cast<uint16_t>(GST_VIDEO_INFO_WIDTH(&self->info));
  frameInfo.height_ = static_cast<uint16_t>(GST_VIDEO_INFO_HEIGHT(&self->info));
  frameInfo.type_ = self->type;

  std::string why;
  GstBuffer* packed = vnx_sink_packed(self, aBuffer, why);
  if (packed == nullptr) {
    GST_ELEMENT_ERROR(self, STREAM, FAILED, ("a frame of %dx%d cannot be read", frameInfo.width_, frameInfo.height_),
                      ("buffer of %" G_GSIZE_FORMAT " bytes: %s", gst_buffer_get_size(aBuffer), why.c_str()));
    return GST_FLOW_ERROR;
  }
  bool threw = false;
  try {
    self->unit->handleStreamFrame(frameInfo, packed);
  } catch (const Tarn::generic_error&) {
    threw = true;  // the unit logged why and takes the next frame normally
  } catch (const std::exception& e) {
    GST_WARNING_OBJECT(self, "the unit threw: %s", e.what());
    threw = true;
  }
  if (threw) {
    ++self->thrown;
    ++self->failing;
    GST_OBJECT_LOCK(self);
    ++self->dropped;
    GST_OBJECT_UNLOCK(self);
  } else {
    ++self->handed;
  }
  // The first frame's statistics at once, then about once a second.
  if (self->handed + self->thrown == 1 || g_get_monotonic_time() >= self->next_poll_us) vnx_sink_poll_stats(self);
  return vnx_sink_judge_drops(self) ? GST_FLOW_OK : GST_FLOW_ERROR;
}

static gboolean vnx_sink_set_caps(GstBaseSink* aSink, GstCaps* aCaps) {
  GstVnxSink* self = GST_VNX_SINK(aSink);
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, aCaps)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("caps %" GST_PTR_FORMAT " are not raw video", aCaps), (nullptr));
    return FALSE;
  }
  frame_type type;
  if (!_T_FrameType(GST_VIDEO_INFO_FORMAT(&info), type)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                      ("format %s is not taken: GRAY8, I420 or NV12", GST_VIDEO_INFO_NAME(&info)), (nullptr));
    return FALSE;
  }
  const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
  if (type != Tarn::Support::kFRAME_TYPE__MONO8 && (w % 2 != 0 || h % 2 != 0)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                      ("%s needs an even width and height, got %dx%d", GST_VIDEO_INFO_NAME(&info), w, h), (nullptr));
    return FALSE;
  }
  GST_DEBUG_OBJECT(self, "frames are %s %dx%d", GST_VIDEO_INFO_NAME(&info), w, h);
  // A new size or format is simply the next frame's description: the unit
  // announces it.
  self->info = info;
  self->type = type;
  self->have_info = true;
  self->told_repack = false;
  return TRUE;
}

// Each frame goes to the unit once: a preroll frame is rendered anyway when
// the pipeline plays.
static GstFlowReturn vnx_sink_preroll(GstBaseSink*, GstBuffer*) { return GST_FLOW_OK; }

static gboolean vnx_sink_propose_allocation(GstBaseSink*, GstQuery* aQuery) {
  // Padded or offset planes are taken (and repacked), so upstream may say
  // where they are.
  gst_query_add_allocation_meta(aQuery, GST_VIDEO_META_API_TYPE, nullptr);
  return TRUE;
}

static gboolean vnx_sink_event(GstBaseSink* aSink, GstEvent* aEvent) {
  GstVnxSink* self = GST_VNX_SINK(aSink);
  // The statistics after the last frame, on the streaming thread.
  if (GST_EVENT_TYPE(aEvent) == GST_EVENT_EOS && self->unit != nullptr) {
    vnx_sink_poll_stats(self);
    vnx_sink_judge_drops(self);
  }
  return GST_BASE_SINK_CLASS(gst_vnx_sink_parent_class)->event(aSink, aEvent);
}

static gboolean vnx_sink_start(GstBaseSink* aSink) {
  GstVnxSink* self = GST_VNX_SINK(aSink);
  self->have_info = false;
  self->have_wall_offset = false;
  self->next_poll_us = g_get_monotonic_time() + kSTATS_PERIOD_US;
  return TRUE;
}

static gboolean vnx_sink_stop(GstBaseSink* aSink) {
  GstVnxSink* self = GST_VNX_SINK(aSink);
  // Streaming has stopped: nothing else calls the unit now.
  vnx_sink_poll_stats(self);
  if (self->scratch != nullptr) {
    gst_buffer_unref(self->scratch);
    self->scratch = nullptr;
  }
  return TRUE;
}

static GstStateChangeReturn vnx_sink_change_state(GstElement* aElement, GstStateChange aTransition) {
  GstVnxSink* self = GST_VNX_SINK(aElement);
  if (aTransition == GST_STATE_CHANGE_NULL_TO_READY) {
    self->handed = self->thrown = self->counted = self->handed_at_poll = self->failing = 0;
    self->warned = self->failed = false;
    GST_OBJECT_LOCK(self);
    self->dropped = 0;
    g_free(self->stats);
    self->stats = nullptr;
    GST_OBJECT_UNLOCK(self);
    if (!vnx_sink_create_unit(self)) return GST_STATE_CHANGE_FAILURE;
  }
  const GstStateChangeReturn ret = GST_ELEMENT_CLASS(gst_vnx_sink_parent_class)->change_state(aElement, aTransition);
  if (aTransition == GST_STATE_CHANGE_READY_TO_NULL ||
      (aTransition == GST_STATE_CHANGE_NULL_TO_READY && ret == GST_STATE_CHANGE_FAILURE)) {
    if (self->unit != nullptr) self->unit->stop();
    vnx_sink_destroy_unit(self);
  }
  return ret;
}

// Under the object lock (gstvnx::SetProperty, GetProperty).
static bool vnx_sink_set(GObject* aObject, guint aId, const GValue* aValue) {
  GstVnxSink* self = GST_VNX_SINK(aObject);
  switch (aId) {
    case PROP_BUNDLE:
      gstvnx::SetString(self->bundle, aValue);
      if (self->bundle == nullptr) self->bundle = g_strdup(_T_DefaultBundle().c_str());
      return true;
    case PROP_ENDPOINT: gstvnx::SetString(self->endpoint, aValue); return true;
    case PROP_MAX_SIZE_MB: self->max_size_mb = g_value_get_uint(aValue); return true;
    case PROP_MAX_DROPPED: self->max_dropped = g_value_get_uint(aValue); return true;
    default: return false;
  }
}

// Reading never calls into the unit: stats is the last text it gave.
static bool vnx_sink_get(GObject* aObject, guint aId, GValue* aValue) {
  GstVnxSink* self = GST_VNX_SINK(aObject);
  switch (aId) {
    case PROP_BUNDLE: g_value_set_string(aValue, self->bundle); return true;
    case PROP_ENDPOINT: g_value_set_string(aValue, self->endpoint); return true;
    case PROP_MAX_SIZE_MB: g_value_set_uint(aValue, self->max_size_mb); return true;
    case PROP_MAX_DROPPED: g_value_set_uint(aValue, self->max_dropped); return true;
    case PROP_STATS: g_value_set_string(aValue, self->stats); return true;
    case PROP_DROPPED: g_value_set_uint64(aValue, self->dropped); return true;
    default: return false;
  }
}

static void vnx_sink_finalize(GObject* aObject) {
  GstVnxSink* self = GST_VNX_SINK(aObject);
  vnx_sink_destroy_unit(self);
  if (self->scratch != nullptr) gst_buffer_unref(self->scratch);
  g_free(self->bundle);
  g_free(self->endpoint);
  g_free(self->stats);
  G_OBJECT_CLASS(gst_vnx_sink_parent_class)->finalize(aObject);
}

static void gst_vnx_sink_init(GstVnxSink* self) {
  self->bundle = g_strdup(_T_DefaultBundle().c_str());
  self->endpoint = nullptr;
  self->max_size_mb = kDEFAULT_MAX_SIZE_MB;
  self->max_dropped = kDEFAULT_MAX_DROPPED;
  self->stats = nullptr;
  self->dropped = 0;
  self->unit = nullptr;
  self->have_info = false;
  self->scratch = nullptr;
  self->handed = self->thrown = self->counted = self->handed_at_poll = self->failing = 0;
  self->warned = self->failed = self->told_repack = self->have_wall_offset = false;
  self->wall_minus_clock_us = 0;
  self->next_poll_us = 0;
  // Frames are published as they come; a late frame is still the newest.
  gst_base_sink_set_qos_enabled(GST_BASE_SINK(self), FALSE);
}

static void gst_vnx_sink_class_init(GstVnxSinkClass* aClass) {
  GstElementClass* element = GST_ELEMENT_CLASS(aClass);
  GstBaseSinkClass* basesink = GST_BASE_SINK_CLASS(aClass);
  GstVideoSinkClass* videosink = GST_VIDEO_SINK_CLASS(aClass);

  gstvnx::SetUpObjectClass<vnx_sink_set, vnx_sink_get>(
      aClass, vnx_sink_finalize,
      {{PROP_BUNDLE,
        g_param_spec_string("bundle", "Bundle",
                            "Path of the media-streamer bundle that publishes the frames (default: the installed "
                            "bundle, or the build tree's when run from there)",
                            _T_DefaultBundle().c_str(), gstvnx::kSETTING)},
       {PROP_ENDPOINT, g_param_spec_string("endpoint", "Endpoint", "Name under which the stream is published (required)",
                                           nullptr, gstvnx::kSETTING)},
       {PROP_MAX_SIZE_MB,
        g_param_spec_uint("max-size-mb", "Maximum size in MB",
                          "Shared memory of the endpoint in MB, 0 to 128 (0: the video library's default); it must "
                          "hold two frames",
                          0, G_MAXUINT, kDEFAULT_MAX_SIZE_MB, gstvnx::kSETTING)},
       {PROP_MAX_DROPPED,
        g_param_spec_uint("max-dropped", "Maximum dropped frames",
                          "Frames in a row that may fail to get through before the sink posts an error", 0, G_MAXUINT,
                          kDEFAULT_MAX_DROPPED, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS))},
       {PROP_STATS, g_param_spec_string("stats", "Statistics",
                                        "The unit's last statistics text (JSON), taken about once a second", nullptr,
                                        gstvnx::kFIGURE)},
       {PROP_DROPPED,
        g_param_spec_uint64("dropped", "Dropped frames",
                            "Frames handed to the unit that did not reach its output (as of the last statistics, "
                            "plus frames it failed on)",
                            0, G_MAXUINT64, 0, gstvnx::kFIGURE)}});
  gstvnx::DescribeElementClass(aClass, "VNX shared-memory sink", "Sink/Video",
                               "Publishes raw video through a media-streamer bundle to a named endpoint",
                               &vnx_sink_template);
  element->change_state = vnx_sink_change_state;
  basesink->set_caps = vnx_sink_set_caps;
  basesink->propose_allocation = vnx_sink_propose_allocation;
  basesink->preroll = vnx_sink_preroll;
  basesink->event = vnx_sink_event;
  basesink->start = vnx_sink_start;
  basesink->stop = vnx_sink_stop;
  videosink->show_frame = vnx_sink_show_frame;

  GST_DEBUG_CATEGORY_INIT(vnx_sink_debug, "vnxsink", 0, "publishing through a media-streamer bundle");
}

GSTVNX_PLUGIN(vnx, "Publishing raw video through a media-streamer bundle", "vnxsink", GST_TYPE_VNX_SINK)
