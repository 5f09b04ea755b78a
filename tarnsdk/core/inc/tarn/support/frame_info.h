// The frame description a media-streamer host passes with every frame, and
// the frame type enumeration it uses. Declarations only, no function to link:
// part of the host SDK, which a host compiles against without linking any
// library of ours. The catalogue's functions over these types are in
// tarn/support/frame.h.
#pragma once

#include <tarn/types/basic.h>

namespace Tarn { namespace Support {

enum frame_type : uint32_t {
  kFRAME_TYPE__NONE = 0,
  kFRAME_TYPE__MONO8 = 1,
  kFRAME_TYPE__MONO12P = 2,
  kFRAME_TYPE__MONO16 = 3,
  kFRAME_TYPE__YUV411_IYU1 = 4,
  kFRAME_TYPE__YUV422_ANY = 5,
  kFRAME_TYPE__YUV422_UYVY = 6,
  kFRAME_TYPE__YUV422_YUY2 = 7,
  kFRAME_TYPE__YUV420_I420 = 8,
  kFRAME_TYPE__YUV420_NV12 = 9,
  kFRAME_TYPE__YUV420_NV21 = 10,
  kFRAME_TYPE__BAYER8_ANY = 11,
  kFRAME_TYPE__BAYER8_RG = 12,
  kFRAME_TYPE__BAYER8_GR = 13,
  kFRAME_TYPE__BAYER8_BG = 14,
  kFRAME_TYPE__BAYER8_GB = 15,
  kFRAME_TYPE__RGB24 = 16,
  kFRAME_TYPE__RGBX = 17,
  kFRAME_TYPE__RGBA = 18,
  kFRAME_TYPE__JPEG = 19,
  kFRAME_TYPE__H264 = 20,
};

// The host's description of one video frame, passed with every frame.
struct frame_info2 {
  uint64_t exposure_start_ts_;  // host time unit; the VMS timestamp is this / 1000
  uint16_t width_;              // pixels
  uint16_t height_;             // pixels
  frame_type type_;             // pixel layout of the buffer
};

// Equal when the stream format is the same: type, width and height (compared
// in that order). The timestamp takes no part.
inline bool operator==(const frame_info2& aLeft, const frame_info2& aRight) {
  return aLeft.type_ == aRight.type_ && aLeft.width_ == aRight.width_ &&
         aLeft.height_ == aRight.height_;
}

inline bool operator!=(const frame_info2& aLeft, const frame_info2& aRight) {
  return !(aLeft == aRight);
}

}}  // namespace Tarn::Support
