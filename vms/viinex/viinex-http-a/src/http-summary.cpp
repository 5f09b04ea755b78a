// Decoding of the VMS export summary into the result record.
#include <tarn/support/viinex/internal/http-summary.h>

#include <tarn/support/jnode-jnode.h>
#include <tarn/support/jnode-text.h>
#include <tarn/support/jnode-uint16.h>
#include <tarn/support/jnode-uint32.h>
#include <tarn/support/log.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Tarn { namespace Support { namespace Viinex { namespace Internal {

namespace {

// What the JSON reader will build from the first JSON value of a text.
struct _T_json_shape {
  int depth_;      // deepest nesting of arrays and objects
  size_t values_;  // scalars, arrays and objects, object member names not counted
};

// Measures the first JSON value of aText as the JSON reader will meet it:
// brackets and everything else inside strings (escapes honoured) and inside
// comments do not count, a string right after "{" or "," of an object is a
// member name, not a value, and the scan ends with the first value. Any other
// run of bytes between white space, comments, strings and the structural
// characters counts as one scalar; text the reader refuses may count more
// values than it builds, never fewer. Stops early, once the nesting passes
// aMaxDepth or the values pass aMaxValues, so the cost is one pass over the
// text at most and the memory used is constant.
_T_json_shape _T_json_measure(const std::string& aText, int aMaxDepth, size_t aMaxValues) {
  const size_t size = aText.size();
  _T_json_shape shape{0, 0};
  int depth = 0;
  // Whether each open level is an object; one more than the levels allowed.
  std::vector<bool> object(static_cast<size_t>(aMaxDepth) + 2, false);
  bool expect_name = false;  // after "{" or "," inside an object
  bool in_scalar = false;    // inside a run of bytes counted as one scalar
  auto count = [&] { return ++shape.values_ > aMaxValues; };
  for (size_t i = 0; i < size; ++i) {
    const char c = aText[i];
    const bool scalar_byte = c != '"' && c != '[' && c != '{' && c != ']' && c != '}' && c != ',' && c != ':' &&
                             c != ' ' && c != '\t' && c != '\n' && c != '\r' &&
                             !(c == '/' && i + 1 < size && (aText[i + 1] == '*' || aText[i + 1] == '/'));
    if (!scalar_byte) in_scalar = false;
    if (c == '"') {
      for (++i; i < size && aText[i] != '"'; ++i)
        if (aText[i] == '\\') ++i;
      if (!expect_name && count()) return shape;
      expect_name = false;
      if (depth == 0) return shape;  // the first value is a string
    } else if (c == '/' && i + 1 < size && aText[i + 1] == '*') {
      const size_t end = aText.find("*/", i + 2);
      if (end == std::string::npos) return shape;  // the reader fails here
      i = end + 1;
    } else if (c == '/' && i + 1 < size && aText[i + 1] == '/') {
      while (i < size && aText[i] != '\n' && aText[i] != '\r') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > shape.depth_) shape.depth_ = depth;
      if (shape.depth_ > aMaxDepth || count()) return shape;
      object[depth] = c == '{';
      expect_name = c == '{';
    } else if (c == ']' || c == '}') {
      if (depth == 0 || --depth == 0) return shape;  // first value ended (or the reader fails)
      expect_name = false;
    } else if (c == ',') {
      expect_name = object[depth];
    } else if (c == ':') {
      expect_name = false;
    } else if (scalar_byte) {
      if (!in_scalar && count()) return shape;
      in_scalar = true;
      expect_name = false;
      if (depth == 0) return shape;  // the first value is a number, a literal or an error
    }
  }
  return shape;
}

}  // namespace

bool Summary__DecodeVideoInfo(video_info& aVideoInfo, const std::string& aJsonData) {
  // Refused before parsing: the reader, the conversion into a tree and the
  // tree's destruction all recurse once per level, and every value costs a
  // few hundred bytes while both trees exist.
  const _T_json_shape shape = _T_json_measure(aJsonData, kSUMMARY_MAX_DEPTH, kSUMMARY_MAX_VALUES);
  if (shape.depth_ > kSUMMARY_MAX_DEPTH) {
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
