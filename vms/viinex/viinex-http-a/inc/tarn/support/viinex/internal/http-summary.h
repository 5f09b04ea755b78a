// Decoding of the JSON summary that ends every VMS export response.
//
// Both functions work only on their arguments (no state, no locks) and log
// every rejection at level 1 before returning false. They write each field of
// aVideoInfo as soon as it is read, so the record is meaningful only when the
// result is true; path_ is never touched.
#pragma once

#include <tarn/support/jnode.h>
#include <tarn/support/viinex/http/types/media.h>

#include <cstddef>
#include <string>

namespace Tarn { namespace Support { namespace Viinex { namespace Internal {

// Nesting of arrays and objects a summary may have (a real one has 4). The
// text is refused before parsing when it goes deeper, because parsing, the
// tree conversion and its destruction all recurse once per level, and the
// download coroutine that calls us has a small stack.
constexpr int kSUMMARY_MAX_DEPTH = 32;

// JSON values (scalars, arrays and objects; member names not counted) a
// summary may hold. Parsing builds two trees at once, the reader's and ours,
// which costs about 160 bytes per small value and up to about 600 with member
// names and comments, so without a bound a summary of a few MB of small values
// takes a GiB. At this bound, decoding any summary that the response parser
// keeps (kRESPONSE_KEPT_PARTS_CAP) grows the process by less than 64 MiB, while
// a summary with 10,000 tracks of up to 9 values each (an audio track with its
// codec, sample rate, channels and a two-text interval has 7) still decodes.
// Counted by the same scan that bounds the nesting, before anything is parsed.
constexpr size_t kSUMMARY_MAX_VALUES = 100000;

// Decodes a whole summary: "length" into size_, then the first track of
// "tracks" that the track function accepts. Returns false after logging when
// the summary is rejected, nested deeper than kSUMMARY_MAX_DEPTH or holding
// more than kSUMMARY_MAX_VALUES values (as Jnode__MeasureText counts them,
// whichever it meets first). Text that is not JSON (empty text included) and a
// top level that is not an object end with the JSON value tree's
// std::runtime_error (or JsonCpp's own exception for an integer beyond 64
// bits), which passes through.
bool Summary__DecodeVideoInfo(video_info& aVideoInfo, const std::string& aJsonData);

// Decodes one track object: an "H264"/"H265" "codec", "width", "height" and a
// two-text "interval" into width_, height_, min_ts_ and max_ts_. Returns false
// after logging when the track is rejected. Never throws for bad content.
bool Summary__DecodeVideoInfo(video_info& aVideoInfo, const jnode_map& aTrackMap);

}}}}  // namespace Tarn::Support::Viinex::Internal
