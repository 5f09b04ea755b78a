// Catalogue of raw and coded video frame types: the text name of each type
// (configuration, statistics), the byte size of one packed raw frame and a
// one-byte pixel descriptor. The enumeration itself and the frame description
// are in tarn/support/frame_info.h, included here.
//
// Threads: every function may run on any thread at once; the only shared
// state is the encoder's text map, built once and only read afterwards.
// Errors: failures are logged once (level 1) and thrown as the SDK's
// exceptions (params_error, unsupported_error); FrameType__GetInfo answers
// false instead.
#pragma once

#include <tarn/support/frame_info.h>
#include <tarn/types/basic.h>

namespace Tarn { namespace Support {

// Pixel descriptor: bits 0-5 bits per pixel, bit 6 the YuvYu flag (YUY2
// order), bit 7 the packed-YUV flag.
typedef uint8_t frame_type_info_t;

// Stores the type named by aText (exact, case-sensitive; "none" and "Bayer8T"
// are accepted too). Unknown text: logs and throws params_error, aValue
// untouched. A null aText is refused the same way.
void Frame__DecodeType(const char* aText, frame_type& aValue);

// The type's text; the pointer stays valid until the process ends. Types
// without text (NONE, BAYER8_ANY, values above H264): logs and throws
// unsupported_error.
const char* Frame__EncodeType(const frame_type aValue);

// Bytes of one frame with packed rows (32-bit arithmetic; frames whose
// 12*w*h exceeds 2^31 are outside the supported range). Types without a
// fixed size (NONE, JPEG, H264, unknown): logs and throws unsupported_error.
unsigned int Frame__GetSize(const frame_type aFrameType, const uint16_t aFrameW,
                            const uint16_t aFrameH);

// Descriptor constructors: aBpp must be below 64, it is not masked.
uint8_t FrameTypeInfo__CreateYuv(const uint8_t aBpp);
uint8_t FrameTypeInfo__CreateYuvYu(const uint8_t aBpp);
uint8_t FrameTypeInfo__GetBpp(const frame_type_info_t aTypeInfo);
bool FrameTypeInfo__TestYuv(const frame_type_info_t aTypeInfo);
bool FrameTypeInfo__TestYuvYu(const frame_type_info_t aTypeInfo);

// True and the descriptor for MONO8, MONO12P, MONO16, IYU1, UYVY, YUY2 and
// I420; false, aTypeInfo untouched and no log line, for every other type.
bool FrameType__GetInfo(frame_type_info_t& aTypeInfo, const frame_type aFrameType);

}}  // namespace Tarn::Support
