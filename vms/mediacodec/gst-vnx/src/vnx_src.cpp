// vnxsrc: a live GStreamer source of the newest frame published under an
// endpoint of the video library stand-in, read from its shared-memory
// segment in this process (the segment layout is the stand-in's own, so this
// plug-in ships with the stand-ins).
//
// It never shows a dead writer's picture as if it were live: a writer that
// closes the endpoint ends the stream (EOS), one that dies is an error
// naming the endpoint and its pid, unless `follow` gives a new writer time to
// take the endpoint over.
#include "gst_vnx_element.h"
#include "shm_reader.h"

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>
#include <memory>
#include <string>

GST_DEBUG_CATEGORY_STATIC(vnx_src_debug);
#define GST_CAT_DEFAULT vnx_src_debug

namespace {

// How often the segment is looked at while no new frame is there.
constexpr gint64 kPOLL_US = 2000;
// Torn reads retried at once before the source waits a poll period: a
// writer that overtakes a copy has a newer frame ready, but one stopped
// mid-update (or a process holding the sequence lock odd) would otherwise
// pin a CPU and keep the source from ever being stopped.
constexpr int kTORN_RETRIES = 3;

const char* _T_GstFormat(uint32_t aFormat) {
  switch (aFormat) {
    case vnxshm::kFMT_GRAY: return "GRAY8";
    case vnxshm::kFMT_I420: return "I420";
    case vnxshm::kFMT_NV12: return "NV12";
    default: return nullptr;
  }
}

}  // namespace

G_BEGIN_DECLS
#define GST_TYPE_VNX_SRC (gst_vnx_src_get_type())
G_DECLARE_FINAL_TYPE(GstVnxSrc, gst_vnx_src, GST, VNX_SRC, GstPushSrc)
G_END_DECLS

struct _GstVnxSrc {
  GstPushSrc parent;

  // Properties (object lock).
  gchar* endpoint;
  gdouble follow;

  // Streaming thread (and start/stop).
  vnxshm::reader* reader;
  guint64 last_sequence;
  uint32_t format, width, height;  // of the caps set last (0: none yet)
  GstVideoInfo info;

  // unlock/unlock_stop, under the object lock.
  bool flushing;
  GCond wake;
};

G_DEFINE_TYPE(GstVnxSrc, gst_vnx_src, GST_TYPE_PUSH_SRC)

enum { PROP_0, PROP_ENDPOINT, PROP_FOLLOW };

static GstStaticPadTemplate vnx_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) GRAY8, width = (int) [ 1, 16384 ], "
                    "height = (int) [ 1, 16384 ], framerate = (fraction) 0/1; "
                    "video/x-raw, format = (string) { I420, NV12 }, width = (int) [ 2, 16384 ], "
                    "height = (int) [ 2, 16384 ], framerate = (fraction) 0/1"));

// Waits aMicroseconds or until unlock(); false when flushing.
static bool vnx_src_wait(GstVnxSrc* self, gint64 aMicroseconds) {
  GST_OBJECT_LOCK(self);
  const gint64 until = g_get_monotonic_time() + aMicroseconds;
  while (!self->flushing && g_get_monotonic_time() < until)
    g_cond_wait_until(&self->wake, GST_OBJECT_GET_LOCK(self), until);
  const bool go = !self->flushing;
  GST_OBJECT_UNLOCK(self);
  return go;
}

static std::string vnx_src_endpoint(GstVnxSrc* self) {
  GST_OBJECT_LOCK(self);
  std::string endpoint = gstvnx::StringOf(self->endpoint);
  GST_OBJECT_UNLOCK(self);
  return endpoint;
}

// The writer died: waits up to `follow` seconds for a new writer of the
// endpoint and moves to it. False after posting the error (or when
// flushing, aFlushing set).
static bool vnx_src_follow(GstVnxSrc* self, bool& aFlushing) {
  GST_OBJECT_LOCK(self);
  const gdouble follow = self->follow;
  GST_OBJECT_UNLOCK(self);
  const std::string dead = self->reader->DeadWriterText();
  const gint64 giveUp = g_get_monotonic_time() + static_cast<gint64>(follow * G_USEC_PER_SEC);
  std::string error;
  while (follow > 0 && g_get_monotonic_time() < giveUp) {
    if (std::unique_ptr<vnxshm::reader> next = vnxshm::reader::AttachSuccessor(*self->reader, error)) {
      GST_ELEMENT_INFO(self, RESOURCE, READ, ("%s; following the new writer (pid %d)", dead.c_str(),
                                              static_cast<int>(next->WriterPid())), (nullptr));
      delete self->reader;
      self->reader = next.release();
      self->last_sequence = 0;  // the new writer numbers its own frames
      return true;
    }
    if (!vnx_src_wait(self, 20 * 1000)) {
      aFlushing = true;
      return false;
    }
  }
  if (follow > 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("%s, and no new writer came within %g s", dead.c_str(), follow),
                      ("%s", error.c_str()));
  } else {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("%s", dead.c_str()), (nullptr));
  }
  return false;
}

// Caps for the frame's format when it differs from the current one.
static bool vnx_src_negotiate(GstVnxSrc* self, const vnxshm::frame_desc& aDesc) {
  if (aDesc.format_ == self->format && aDesc.width_ == self->width && aDesc.height_ == self->height) return true;
  const char* name = _T_GstFormat(aDesc.format_);
  if (name == nullptr) return false;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, name, "width", G_TYPE_INT,
                                      static_cast<int>(aDesc.width_), "height", G_TYPE_INT,
                                      static_cast<int>(aDesc.height_), "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
  GstVideoInfo info;
  const bool ok = gst_video_info_from_caps(&info, caps) && gst_base_src_set_caps(GST_BASE_SRC(self), caps);
  gst_caps_unref(caps);
  if (!ok) return false;
  GST_INFO_OBJECT(self, "frames are %s %ux%u", name, aDesc.width_, aDesc.height_);
  self->info = info;
  self->format = aDesc.format_, self->width = aDesc.width_, self->height = aDesc.height_;
  return true;
}

static void _T_DeleteFrame(gpointer aFrame) { delete static_cast<vnxshm::frame*>(aFrame); }

// The frame in the layout the caps describe: the reader's packed planes as
// they are when they match it, else copied row by row into it.
static GstBuffer* vnx_src_buffer(GstVnxSrc* self, std::unique_ptr<vnxshm::frame> aFrame) {
  const GstVideoInfo* info = &self->info;
  const guint planes = GST_VIDEO_INFO_N_PLANES(info);
  bool same = true;
  gsize offset = 0;
  for (guint p = 0; p < planes; ++p) {
    int rows = 0, rowBytes = 0;
    aFrame->Plane(static_cast<int>(p), &rows, &rowBytes);
    same = same && GST_VIDEO_INFO_PLANE_STRIDE(info, p) == rowBytes && GST_VIDEO_INFO_PLANE_OFFSET(info, p) == offset;
    offset += static_cast<gsize>(rows) * static_cast<gsize>(rowBytes);
  }
  if (same && offset == GST_VIDEO_INFO_SIZE(info)) {
    vnxshm::frame* f = aFrame.release();
    return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, f->pixels_.data(), f->pixels_.size(), 0,
                                       f->pixels_.size(), f, _T_DeleteFrame);
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(info), nullptr);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    if (buffer != nullptr) gst_buffer_unref(buffer);
    return nullptr;
  }
  for (guint p = 0; p < planes; ++p) {
    int rows = 0, rowBytes = 0;
    const uint8_t* from = aFrame->Plane(static_cast<int>(p), &rows, &rowBytes);
    guint8* to = map.data + GST_VIDEO_INFO_PLANE_OFFSET(info, p);
    for (int r = 0; r < rows; ++r)
      std::memcpy(to + static_cast<gsize>(r) * GST_VIDEO_INFO_PLANE_STRIDE(info, p),
                  from + static_cast<gsize>(r) * rowBytes, static_cast<size_t>(rowBytes));
  }
  gst_buffer_unmap(buffer, &map);
  return buffer;
}

static GstFlowReturn vnx_src_create(GstPushSrc* aSrc, GstBuffer** aBuffer) {
  GstVnxSrc* self = GST_VNX_SRC(aSrc);
  std::unique_ptr<vnxshm::frame> frame(new vnxshm::frame);
  guint64 bad = 0;
  int torn = 0;
  while (true) {
    switch (self->reader->ReadNewest(self->last_sequence, *frame)) {
      case vnxshm::reader::kFRAME: {
        if (!vnx_src_negotiate(self, frame->desc_)) {
          GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                            ("frames of <%s> (%s %ux%u) cannot be negotiated downstream",
                             self->reader->Endpoint().c_str(), vnxshm::FormatName(frame->desc_.format_),
                             frame->desc_.width_, frame->desc_.height_),
                            (nullptr));
          return GST_FLOW_NOT_NEGOTIATED;
        }
        self->last_sequence = frame->desc_.sequence_;
        GstBuffer* buffer = vnx_src_buffer(self, std::move(frame));
        if (buffer == nullptr) {
          GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("no memory for a frame"), (nullptr));
          return GST_FLOW_ERROR;
        }
        // Stamped with the running time it was read at; do-timestamp, when
        // set, stamps it the same way.
        if (GstClock* clock = gst_element_get_clock(GST_ELEMENT(self))) {
          const GstClockTime now = gst_clock_get_time(clock);
          const GstClockTime baseTime = gst_element_get_base_time(GST_ELEMENT(self));
          if (now >= baseTime) GST_BUFFER_PTS(buffer) = now - baseTime;
          gst_object_unref(clock);
        }
        *aBuffer = buffer;
        return GST_FLOW_OK;
      }
      case vnxshm::reader::kTORN:
        // The writer overtook the copy: the newer frame at once, a few
        // times, then only after a wait that unlock() can end.
        if (++torn <= kTORN_RETRIES) continue;
        torn = 0;
        break;
      case vnxshm::reader::kCLOSED:
        GST_INFO_OBJECT(self, "the writer closed <%s>", self->reader->Endpoint().c_str());
        return GST_FLOW_EOS;
      case vnxshm::reader::kDEAD: {
        bool flushing = false;
        if (vnx_src_follow(self, flushing)) continue;
        return flushing ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
      }
      case vnxshm::reader::kBAD:
        // A description the writer is still rewriting can look wrong once;
        // one that stays wrong is not ours to read.
        if (++bad > 100) {
          GST_ELEMENT_ERROR(self, RESOURCE, READ,
                            ("the frame published under <%s> is inconsistent", self->reader->Endpoint().c_str()),
                            (nullptr));
          return GST_FLOW_ERROR;
        }
        break;
      case vnxshm::reader::kNO_NEW_FRAME:
        break;
    }
    if (!vnx_src_wait(self, kPOLL_US)) return GST_FLOW_FLUSHING;
  }
}

// The caps are the writer's: they are set with the first frame of each
// format (vnx_src_negotiate), never fixated from the template beforehand.
static gboolean vnx_src_negotiate_at_start(GstBaseSrc*) { return TRUE; }

static gboolean vnx_src_start(GstBaseSrc* aSrc) {
  GstVnxSrc* self = GST_VNX_SRC(aSrc);
  const std::string endpoint = vnx_src_endpoint(self);
  if (endpoint.empty()) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("no endpoint set: give the source an endpoint name"), (nullptr));
    return FALSE;
  }
  std::string error;
  std::unique_ptr<vnxshm::reader> reader = vnxshm::reader::Attach(endpoint, error);
  if (!reader) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("nothing is published under endpoint <%s>", endpoint.c_str()),
                      ("%s", error.c_str()));
    return FALSE;
  }
  GST_INFO_OBJECT(self, "attached to <%s> (writer pid %d)", endpoint.c_str(), static_cast<int>(reader->WriterPid()));
  self->reader = reader.release();
  self->last_sequence = 0;
  self->format = self->width = self->height = 0;
  return TRUE;
}

static gboolean vnx_src_stop(GstBaseSrc* aSrc) {
  GstVnxSrc* self = GST_VNX_SRC(aSrc);
  delete self->reader;
  self->reader = nullptr;
  return TRUE;
}

static gboolean vnx_src_unlock(GstBaseSrc* aSrc) {
  GstVnxSrc* self = GST_VNX_SRC(aSrc);
  GST_OBJECT_LOCK(self);
  self->flushing = true;
  g_cond_broadcast(&self->wake);
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

static gboolean vnx_src_unlock_stop(GstBaseSrc* aSrc) {
  GstVnxSrc* self = GST_VNX_SRC(aSrc);
  GST_OBJECT_LOCK(self);
  self->flushing = false;
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

// Under the object lock (gstvnx::SetProperty, GetProperty).
static bool vnx_src_set(GObject* aObject, guint aId, const GValue* aValue) {
  GstVnxSrc* self = GST_VNX_SRC(aObject);
  switch (aId) {
    case PROP_ENDPOINT: gstvnx::SetString(self->endpoint, aValue); return true;
    case PROP_FOLLOW: self->follow = g_value_get_double(aValue); return true;
    default: return false;
  }
}

static bool vnx_src_get(GObject* aObject, guint aId, GValue* aValue) {
  GstVnxSrc* self = GST_VNX_SRC(aObject);
  switch (aId) {
    case PROP_ENDPOINT: g_value_set_string(aValue, self->endpoint); return true;
    case PROP_FOLLOW: g_value_set_double(aValue, self->follow); return true;
    default: return false;
  }
}

static void vnx_src_finalize(GObject* aObject) {
  GstVnxSrc* self = GST_VNX_SRC(aObject);
  delete self->reader;
  g_free(self->endpoint);
  g_cond_clear(&self->wake);
  G_OBJECT_CLASS(gst_vnx_src_parent_class)->finalize(aObject);
}

static void gst_vnx_src_init(GstVnxSrc* self) {
  self->endpoint = nullptr;
  self->follow = 0;
  self->reader = nullptr;
  self->last_sequence = 0;
  self->format = self->width = self->height = 0;
  gst_video_info_init(&self->info);
  self->flushing = false;
  g_cond_init(&self->wake);
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

static void gst_vnx_src_class_init(GstVnxSrcClass* aClass) {
  GstBaseSrcClass* basesrc = GST_BASE_SRC_CLASS(aClass);
  GstPushSrcClass* pushsrc = GST_PUSH_SRC_CLASS(aClass);

  gstvnx::SetUpObjectClass<vnx_src_set, vnx_src_get>(
      aClass, vnx_src_finalize,
      {{PROP_ENDPOINT, g_param_spec_string("endpoint", "Endpoint", "Name of the published stream to read (required)",
                                           nullptr, gstvnx::kSETTING)},
       {PROP_FOLLOW,
        g_param_spec_double("follow", "Follow",
                            "Seconds to wait for a new writer to take the endpoint over when its writer dies, then "
                            "go on with it (0: a dead writer is an error at once)",
                            0, G_MAXDOUBLE, 0, gstvnx::kSETTING)}});
  gstvnx::DescribeElementClass(aClass, "VNX shared-memory source", "Source/Video",
                               "Reads the newest frame published under an endpoint of the video library "
                               "stand-in's shared memory",
                               &vnx_src_template);
  basesrc->negotiate = vnx_src_negotiate_at_start;
  basesrc->start = vnx_src_start;
  basesrc->stop = vnx_src_stop;
  basesrc->unlock = vnx_src_unlock;
  basesrc->unlock_stop = vnx_src_unlock_stop;
  pushsrc->create = vnx_src_create;

  GST_DEBUG_CATEGORY_INIT(vnx_src_debug, "vnxsrc", 0, "reading a shared-memory endpoint");
}

GSTVNX_PLUGIN(vnxshm, "Reading the shared-memory endpoints of the video library stand-in", "vnxsrc",
              GST_TYPE_VNX_SRC)
