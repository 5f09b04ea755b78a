// Decoding of the VMS export summary into the result record.
#include <tarn/support/viinex/internal/http-summary.h>

#include <tarn/support/jnode-jnode.h>
#include <tarn/support/jnode-text.h>
#include <tarn/support/jnode-uint16.h>
#include <tarn/support/jnode-uint32.h>
#include <tarn/support/log.h>

#include <cstddef>
#include <string>

namespace Tarn { namespace Support { namespace Viinex { namespace Internal {

// Checks the text against the depth and value limits, parses it, reads "length" into size_, then
// tries the tracks in list order and returns true at the first one that decodes as a video track;
// fields written while trying an earlier track may stay in aVideoInfo.
bool Summary__DecodeVideoInfo(video_info& aVideoInfo, const std::string& aJsonData) {
  // Refused before parsing, by the JSON module's measure: the reader, the
  // conversion into a tree and the tree's destruction all recurse once per
  // level, and every value costs a few hundred bytes while both trees exist.
  const jnode_text_shape shape =
      Jnode__MeasureText(aJsonData, static_cast<size_t>(kSUMMARY_MAX_DEPTH), kSUMMARY_MAX_VALUES);
  // Only a text deeper than the limit is refused; one exactly at the limit is parsed.
  if (shape.depth_ > static_cast<size_t>(kSUMMARY_MAX_DEPTH)) {
    LOG(1, "fail: summary nested deeper than %d levels", kSUMMARY_MAX_DEPTH);
    return false;
  }
  if (shape.values_ > kSUMMARY_MAX_VALUES) {
    LOG(1, "fail: summary holds more than %zu values", kSUMMARY_MAX_VALUES);
    return false;
  }
  const jnode root = from_string(aJsonData);
  const jnode_map& summary = root.asMapRef();

  if (!Jnode__GetUint32(summary, "length", aVideoInfo.size_)) {
    LOG(1, "fail: param <#/length> has invalid value");
    return false;
  }
  const jnode* tracks = nullptr;
  if (!Jnode__GetJnodeWithList(summary, "tracks", tracks)) {
    LOG(1, "fail: param <#/tracks> has invalid value");
    return false;
  }
  const jnode_vector& items = tracks->asVectorRef();
  // A track that is not a map, or that fails to decode, logs its index and the loop moves on: for
  // tracks [AAC, H265] index 0 is logged and index 1 gives the result. An empty list goes straight
  // to the level-4 line.
  for (size_t index = 0; index < items.size(); ++index) {
    const jnode& track = items[index];
    if (track.get_type() == jnode_type::kJNODE_MAP && Summary__DecodeVideoInfo(aVideoInfo, track.asMapRef()))
      return true;
    LOG(1, "fail: param <#/tracks/%d> has invalid value", static_cast<int>(index));
  }
  LOG(4, "fail: video track not found");
  return false;
}

bool Summary__DecodeVideoInfo(video_info& aVideoInfo, const jnode_map& aTrackMap) {
  std::string codec;
  // The codec must be present as text and match exactly, so "h264" is refused.
  if (!Jnode__GetText(aTrackMap, "codec", codec) || (codec != "H264" && codec != "H265")) {
    LOG(1, "fail: param <#/codec> has invalid value");
    return false;
  }
  if (!Jnode__GetUint16(aTrackMap, "width", aVideoInfo.width_)) {
    LOG(1, "fail: param <#/width> has invalid value");
    return false;
  }
  if (!Jnode__GetUint16(aTrackMap, "height", aVideoInfo.height_)) {
    LOG(1, "fail: param <#/height> has invalid value");
    return false;
  }
  const jnode* interval = nullptr;
  // The interval must be a list of exactly two entries; each must be text and is stored as given,
  // the first as min_ts_ and the second as max_ts_.
  if (!Jnode__GetJnodeWithList(aTrackMap, "interval", interval) || interval->asVectorRef().size() != 2) {
    LOG(1, "fail: param <#/interval> has invalid value");
    return false;
  }
  if (!Jnode__GetText(interval->asVectorRef(), 0, aVideoInfo.min_ts_)) {
    LOG(1, "fail: param <#/interval/0> has invalid value");
    return false;
  }
  if (!Jnode__GetText(interval->asVectorRef(), 1, aVideoInfo.max_ts_)) {
    LOG(1, "fail: param <#/interval/1> has invalid value");
    return false;
  }
  return true;
}

}}}}  // namespace Tarn::Support::Viinex::Internal
