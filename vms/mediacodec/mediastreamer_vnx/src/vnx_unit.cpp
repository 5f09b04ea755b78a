#include <tarn/support/mediastreamer/vnx.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <tarn/support/frame.h>
#include <tarn/support/gst/buffer.h>
#include <tarn/support/log.h>
#include <tarn/support/mediastreamer/vnx_conf.h>
#include <tarn/support/vnxvideo/allocator.h>
#include <tarn/support/vnxvideo/refusal.h>
#include <tarn/support/vnxvideo/sample.h>
#include <tarn/types/exceptions.h>

namespace Tarn { namespace Support {

namespace {

// The library format of a frame type; false for the types the unit does not
// publish.
bool _T_MapFormat(const frame_type aType, ERawMediaFormat& aFormat) {
  switch (aType) {
    case kFRAME_TYPE__MONO8:
      aFormat = EMF_GRAY;
      return true;
    case kFRAME_TYPE__YUV420_I420:
      aFormat = EMF_I420;
      return true;
    case kFRAME_TYPE__YUV420_NV12:
      aFormat = EMF_NV12;
      return true;
    default:
      return false;
  }
}

// Bytes the library is taken to keep for itself in a segment (a header page
// and the alignment of its blocks), on top of the frames.
constexpr uint64_t kSEGMENT_RESERVE = 8 * 1024;

// Where the planes of a packed frame lie in its buffer: the first plane's rows
// are exactly W bytes apart, chroma sizes are truncated halves.
struct _T_plane_layout {
  int count_ = 0;
  int stride_[3] = {0, 0, 0};
  size_t offset_[3] = {0, 0, 0};
  size_t size_ = 0;  // bytes of all planes together
};

_T_plane_layout _T_PackedLayout(const ERawMediaFormat aFormat, const int aW, const int aH) {
  const size_t luma = size_t(aW) * size_t(aH);
  _T_plane_layout layout;
  layout.count_ = 1;
  layout.stride_[0] = aW;
  layout.size_ = luma;
  switch (aFormat) {
    case EMF_GRAY:
      break;
    case EMF_I420: {
      const size_t chroma = size_t(aW / 2) * size_t(aH / 2);
      layout.count_ = 3;
      layout.stride_[1] = layout.stride_[2] = aW / 2;
      layout.offset_[1] = luma;
      layout.offset_[2] = luma + chroma;
      layout.size_ = luma + 2 * chroma;
      break;
    }
    case EMF_NV12:
      layout.count_ = 2;
      layout.stride_[1] = aW;
      layout.offset_[1] = luma;
      layout.size_ = luma + size_t(aW) * size_t(aH / 2);
      break;
  }
  return layout;
}

// Wraps the planes aLayout places in aData, without a copy, as aSample; the
// library's answer. The planes a format does not use are passed as null.
int _T_WrapPlanes(const ERawMediaFormat aFormat, const int aW, const int aH, _T_plane_layout aLayout,
                  uint8_t* const aData, vnxvideo_raw_sample_t& aSample) {
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < aLayout.count_; ++i) planes[i] = aData + aLayout.offset_[i];
  return vnxvideo_raw_sample_wrap(aFormat, aW, aH, aLayout.stride_, planes, &aSample);
}

// The unit's statistics text: frames published, the stream's format and its
// picture size.
constexpr char kSTATS_FORMAT[] =
    R"({"type":"vnx-streamer","name": "mediagrabber.0~vnx-streamer.0",)"
    R"("stat": {"frame-count": %llu,"format": "%s","wh": [%u,%u]}})";

}  // namespace

class vnx_streamer_unit final : public streamer_unit_like {
 public:
  explicit vnx_streamer_unit(vnx_streamer_conf aConf);

  void handleStreamStart() override {}
  void handleStreamFrame(const frame_info2& aFrameInfo, GstBuffer* aFrame) override;
  void handleStreamEnd() override {}
  void start() override {}
  void stop() override {}
  void destroy() override { delete this; }
  void collectStats(stats_handler_fn aHandler, void* aHandlerArg) override;

 private:
  // Only destroy() ends a unit.
  ~vnx_streamer_unit();

  vnx_allocator_sp_t allocator_;
  vnx_streamer_sp_t server_;
  std::optional<frame_info2> stream_format_;
  uint64_t stat_frame_counter_ = 0;
  std::string stats_frame_format_;
  std::string endpoint_;
  uint32_t max_size_mb_ = 0;
  // A copy that fails once usually fails with every frame after it (the
  // segment is too small): its line is paced, with a count.
  vnx_log_throttle copy_failures_;

  // Says once per format when the segment cannot hold two of its frames: the
  // server keeps the published frame while the next one is copied in.
  void CheckSegmentSize(ERawMediaFormat aFormat, int aW, int aH) const;
};

vnx_streamer_unit::vnx_streamer_unit(vnx_streamer_conf aConf)
    : endpoint_(aConf.endpoint_), max_size_mb_(aConf.max_size_mb_) {
  LOG(3, "exec: endpoint:<%s>, max-size-mb:<%d>", aConf.endpoint_.c_str(), int(aConf.max_size_mb_));
  // Throws internal_error itself when there is no allocator to be had.
  allocator_ = VnxAllocator__CreateShm(aConf.endpoint_.c_str(), int(aConf.max_size_mb_));

  // The server is created while the unit's allocator is current, so that it
  // publishes in the unit's shared memory.
  vnx_streamer_sp_t server;
  const int rc = VnxAllocator__With(allocator_, [&]() {
    vnxvideo_rawproc_t handle{nullptr};
    const int answer = vnxvideo_local_server_create(aConf.endpoint_.c_str(), int(aConf.max_size_mb_), &handle);
    if (answer != vnxvideo_err_ok) {
      return answer;
    }
    server = VnxObject__MapHandleToPtr<vnxvideo_rawproc_t, vnxvideo_rawproc_free>(handle);
    return static_cast<int>(vnxvideo_err_ok);
  });
  if (rc != vnxvideo_err_ok) {
    LOG(1, "fail: vnxvideo_local_server_create (name:<%s>, answer:%d)%s", aConf.endpoint_.c_str(), rc,
        VnxRefusal__Cause().c_str());
    throw internal_error();
  }
  // A library that answers 0 without a server would leave a unit that cannot
  // publish: refuse to build it.
  if (!server) {
    LOG(1, "fail: vnxvideo_local_server_create gave no server (name:<%s>)", aConf.endpoint_.c_str());
    throw internal_error();
  }
  server_ = std::move(server);
  LOG(4, "done");
}

vnx_streamer_unit::~vnx_streamer_unit() {
  LOG(5, "exec");
  // Pending output is finished before the server goes; its answer changes
  // nothing here.
  (void)vnxvideo_rawproc_flush(VnxObject__MapPtrToHandle<vnxvideo_rawproc_t>(server_));
  server_.reset();
  // Failures counted after the last paced line are not lost with the unit.
  if (copy_failures_.Pending() > 0) {
    LOG(1, "fail: vnxvideo_raw_sample_copy; %llu failures since the last line",
        static_cast<unsigned long long>(copy_failures_.Pending()));
  }
  LOG(4, "done");
  // allocator_ goes with the remaining fields, after the server.
}

void vnx_streamer_unit::handleStreamFrame(const frame_info2& aFrameInfo, GstBuffer* aFrame) {
  if (!aFrame) {
    LOG(1, "fail: frame:null");
    return;
  }
  ERawMediaFormat format;
  if (!_T_MapFormat(aFrameInfo.type_, format)) {
    LOG(1, "fail: unsupported (frame-type:%d)", int(aFrameInfo.type_));
    return;
  }
  const int w = aFrameInfo.width_;
  const int h = aFrameInfo.height_;

  // Announce the format on the first frame and on every change; a refusal
  // drops the frame and leaves the state, so the next frame tries again.
  if (!stream_format_ || *stream_format_ != aFrameInfo) {
    const int answer =
        vnxvideo_rawproc_set_format(VnxObject__MapPtrToHandle<vnxvideo_rawproc_t>(server_), format, w, h);
    if (answer != vnxvideo_err_ok) {
      LOG(2, "fail: vnxvideo_rawproc_set_format (answer:%d)%s", answer, VnxRefusal__Cause().c_str());
      return;
    }
    LOG(3, "done: vnxvideo_rawproc_set_format (answer:%d)", answer);
    stream_format_ = aFrameInfo;
    stats_frame_format_ = Frame__EncodeType(aFrameInfo.type_);
    CheckSegmentSize(format, w, h);
  }

  // Declared first, released last: the wrapper and the copy below go before
  // the buffer they were made from is unmapped, also when the copy throws.
  const gst_buffer_mapper mapping(aFrame, GST_MAP_READ);

  // The copy would read every plane in full: a shorter buffer would make it
  // read past the mapping.
  const _T_plane_layout layout = _T_PackedLayout(format, w, h);
  if (mapping.getSize() < layout.size_) {
    LOG(2, "fail: short buffer (size:%zu, needed:%zu)", mapping.getSize(), layout.size_);
    return;
  }

  // Zero-copy view of the mapped pixels.
  vnxvideo_raw_sample_t wrapHandle{nullptr};
  const int wrapAnswer = _T_WrapPlanes(format, w, h, layout, mapping.getData<uint8_t>(), wrapHandle);
  if (wrapAnswer != vnxvideo_err_ok) {
    LOG(2, "fail: vnxvideo_raw_sample_wrap (answer:%d)%s", wrapAnswer, VnxRefusal__Cause().c_str());
    return;
  }
  const vnx_sample_sp_t wrapper = VnxSample__MapHandleToPtr(wrapHandle);

  // The frame's one copy: into the unit's shared memory. Throws
  // internal_error after logging.
  const vnx_sample_sp_t copy = VnxAllocator__DeepCopySample(allocator_, wrapper, copy_failures_);

  const uint64_t ts = aFrameInfo.exposure_start_ts_ / 1000;
  const int answer = vnxvideo_rawproc_process(VnxObject__MapPtrToHandle<vnxvideo_rawproc_t>(server_),
                                              VnxSample__MapPtrToHandle(copy), ts);
  if (answer != vnxvideo_err_ok) {
    LOG(2, "fail: vnxvideo_rawproc_process (answer:%d, ts:%lu)%s", answer, static_cast<unsigned long>(ts),
        VnxRefusal__Cause().c_str());
    return;
  }
  ++stat_frame_counter_;
}

void vnx_streamer_unit::CheckSegmentSize(const ERawMediaFormat aFormat, const int aW, const int aH) const {
  // 0 leaves the size to the library, which the unit cannot judge.
  if (max_size_mb_ == 0) return;
  const uint64_t frame = _T_PackedLayout(aFormat, aW, aH).size_;
  const uint64_t needed = 2 * frame + kSEGMENT_RESERVE;
  if ((uint64_t(max_size_mb_) << 20) >= needed) return;
  LOG(1, "fail: segment too small for two frames (endpoint:<%s>, frame-size:%llu, max-size-mb:%u, needed-mb:%llu)",
      endpoint_.c_str(), static_cast<unsigned long long>(frame), max_size_mb_,
      static_cast<unsigned long long>((needed + (1u << 20) - 1) >> 20));
}

void vnx_streamer_unit::collectStats(stats_handler_fn aHandler, void* aHandlerArg) {
  if (!aHandler) {
    LOG(1, "fail: handler:null");
    return;
  }
  const unsigned w = stream_format_ ? stream_format_->width_ : 0;
  const unsigned h = stream_format_ ? stream_format_->height_ : 0;
  const unsigned long long count = stat_frame_counter_;
  const int length = std::snprintf(nullptr, 0, kSTATS_FORMAT, count, stats_frame_format_.c_str(), w, h);
  std::string text(length > 0 ? size_t(length) : 0, '\0');
  std::snprintf(&text[0], text.size() + 1, kSTATS_FORMAT, count, stats_frame_format_.c_str(), w, h);
  aHandler(aHandlerArg, text.c_str());
}

streamer_unit_like* Streamer__CreateVnx(const char* aConf) noexcept {
  LOG(5, "exec");
  // One handler for both steps; only a refused configuration names its step.
  bool decoded = false;
  try {
    vnx_streamer_conf conf;
    VnxStreamerConf__Decode(aConf, conf);
    decoded = true;
    streamer_unit_like* unit = new vnx_streamer_unit(std::move(conf));
    LOG(4, "done");
    return unit;
  } catch (const generic_error&) {
    if (decoded) {
      LOG(1, "fail");
    } else {
      LOG(1, "fail: VnxStreamerConf__Decode");
    }
  } catch (const std::exception& e) {
    LOG(1, "fail: exception <%s>", e.what());
  } catch (...) {
    LOG(1, "fail: uncaught exception");
  }
  return nullptr;
}

}}  // namespace Tarn::Support
