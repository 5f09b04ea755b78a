// Decoding of the export summary: accepted and rejected summaries with their
// exact log lines, the exceptions for text that is not a JSON object, the
// nesting limit that keeps a hostile summary from overflowing the download
// coroutine's stack, and the value limit that keeps its memory bounded.
#include <tarn/support/viinex/internal/http-summary.h>

#include <tarn/testing/log_capture.h>
#include <tarn/testing/peak_rss.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/stack_traits.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Tarn::Support::Viinex::video_info;
using Tarn::Support::Viinex::Internal::kSUMMARY_MAX_DEPTH;
using Tarn::Support::Viinex::Internal::kSUMMARY_MAX_VALUES;
using Tarn::Support::Viinex::Internal::Summary__DecodeVideoInfo;
namespace Capture = Tarn::Testing;

struct log_line {
  int level_;
  const char* func_;
  std::string message_;
};

const char* const kDECODE = "Summary__DecodeVideoInfo";

std::string _T_expected(const std::vector<log_line>& aLines) {
  std::string out;
  for (const auto& l : aLines) out += std::to_string(l.level_) + "|" + l.func_ + "|" + l.message_ + "\n";
  return out;
}

std::string _T_track(const std::string& aCodec, const std::string& aWidth, const std::string& aHeight,
                     const std::string& aInterval) {
  return "{\"codec\":" + aCodec + ",\"width\":" + aWidth + ",\"height\":" + aHeight + ",\"interval\":" + aInterval +
         "}";
}

std::string _T_summary(const std::string& aTracks) { return "{\"length\":123456,\"tracks\":[" + aTracks + "]}"; }

const std::string kVIDEO = _T_track("\"H264\"", "1920", "1080", "[\"20240101T000000\",\"20240101T000100\"]");
const std::string kNOT_FOUND = "fail: video track not found";
const std::string kTRACK0 = "fail: param <#/tracks/0> has invalid value";

std::string _T_nested(int aDepth) { return std::string(aDepth, '[') + std::string(aDepth, ']'); }

const std::string kTOO_MANY = "fail: summary holds more than " + std::to_string(kSUMMARY_MAX_VALUES) + " values";
const size_t kMiB = 1024 * 1024;

// The accepted summary of the video track with one more member "x" holding
// aFiller: 10 values (the object, "length", "tracks", and the track's 7) plus
// those of aFiller.
std::string _T_with_filler(const std::string& aFiller) {
  return "{\"length\":7,\"tracks\":[" + kVIDEO + "],\"x\":" + aFiller + "}";
}

// An array of aCount copies of aItem, then aZeros zeros.
std::string _T_array(const std::string& aItem, size_t aCount, size_t aZeros = 0) {
  std::string out = "[";
  for (size_t i = 0; i < aCount + aZeros; ++i) {
    if (i > 0) out += ",";
    out += i < aCount ? aItem : "0";
  }
  return out + "]";
}

// An object of aCount members named by their index in 16 digits (so that the
// name does not fit a short string), each aValue, between line comments: the
// most memory per value that fits the parser's kept-parts cap at the bound.
std::string _T_costly_members(size_t aCount, const std::string& aValue) {
  std::string out = "{";
  char name[32];
  for (size_t i = 0; i < aCount; ++i) {
    std::snprintf(name, sizeof name, "%016zu", i);
    out += std::string(i > 0 ? "," : "") + "//\n\"" + name + "\"://\n" + aValue + "//\n";
  }
  return out + "}";
}

// aCount audio tracks (codec, sample rate, channels and a two-text interval:
// 7 values each), then the video track; and the lines their decoding logs.
std::string _T_audio_then_video(size_t aCount) {
  const std::string audio =
      "{\"codec\":\"AAC\",\"sample_rate\":48000,\"channels\":2,"
      "\"interval\":[\"2024-01-01T00:00:00.000Z\",\"2024-01-01T00:10:00.000Z\"]}";
  std::string tracks;
  for (size_t i = 0; i < aCount; ++i) tracks += audio + ",";
  return _T_summary(tracks + kVIDEO);
}
std::string _T_audio_then_video_log(size_t aCount) {
  std::vector<log_line> lines;
  for (size_t i = 0; i < aCount; ++i) {
    lines.push_back({1, kDECODE, "fail: param <#/codec> has invalid value"});
    lines.push_back({1, kDECODE, "fail: param <#/tracks/" + std::to_string(i) + "> has invalid value"});
  }
  return _T_expected(lines);
}

// Accepted summaries: every field of the record comes from the summary as is.
TEST(SummaryDecode, AcceptsAndTakesTheFirstAcceptableTrack) {
  struct test_case {
    const char* name_;
    std::string json_;
    video_info expected_;
    std::vector<log_line> log_;
  };
  const std::vector<test_case> cases = {
      {"one H264 track", _T_summary(kVIDEO), {"", "20240101T000000", "20240101T000100", 123456, 1920, 1080}, {}},
      {"H265, extremes of every range",
       "{\"tracks\":[" + _T_track("\"H265\"", "65535", "0", "[\"a\",\"b\"]") + "],\"length\":4294967295}",
       {"", "a", "b", 4294967295u, 65535, 0},
       {}},
      {"whole number with a fraction part", _T_summary(_T_track("\"H264\"", "640.0", "480", "[\"x\",\"y\"]")),
       {"", "x", "y", 123456, 640, 480},
       {}},
      {"audio track first, then video",
       _T_summary("{\"codec\":\"AAC\",\"interval\":[\"q\",\"r\"]}," + kVIDEO),
       {"", "20240101T000000", "20240101T000100", 123456, 1920, 1080},
       {{1, kDECODE, "fail: param <#/codec> has invalid value"}, {1, kDECODE, kTRACK0}}},
      {"first of two acceptable tracks",
       _T_summary(kVIDEO + "," + _T_track("\"H265\"", "352", "288", "[\"c\",\"d\"]")),
       {"", "20240101T000000", "20240101T000100", 123456, 1920, 1080},
       {}},
      {"rejected track leaves fields, the accepted one overwrites them",
       _T_summary(_T_track("\"H264\"", "320", "240", "[1,2]") + "," + kVIDEO),
       {"", "20240101T000000", "20240101T000100", 123456, 1920, 1080},
       {{1, "_T_jnode__get_text", "fail: param #/0 has invalid type"},
        {1, kDECODE, "fail: param <#/interval/0> has invalid value"},
        {1, kDECODE, kTRACK0}}},
      {"track that is not an object is skipped", _T_summary("5," + kVIDEO),
       {"", "20240101T000000", "20240101T000100", 123456, 1920, 1080},
       {{1, kDECODE, kTRACK0}}},
      {"other members and brackets in strings and comments are ignored",
       "/* [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[ */ {\"note\":\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\","
       "\"esc\":\"\\\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\", // {{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{\n"
       "\"length\":1,\"tracks\":[" + kVIDEO + "]}",
       {"", "20240101T000000", "20240101T000100", 1, 1920, 1080},
       {}},
      {"values after the summary are not counted, as the reader stops there",
       _T_summary(kVIDEO) + " " + _T_array("0", kSUMMARY_MAX_VALUES),
       {"", "20240101T000000", "20240101T000100", 123456, 1920, 1080},
       {}},
      {"nesting at the limit is accepted",
       "{\"x\":" + _T_nested(kSUMMARY_MAX_DEPTH - 1) + ",\"length\":7,\"tracks\":[" + kVIDEO + "]}",
       {"", "20240101T000000", "20240101T000100", 7, 1920, 1080},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_);
    Capture::LogCapture__Clear();
    video_info info;
    info.path_ = "/untouched";
    ASSERT_TRUE(Summary__DecodeVideoInfo(info, c.json_)) << Capture::LogCapture__Dump();
    EXPECT_EQ(info.path_, "/untouched");
    EXPECT_EQ(info.min_ts_, c.expected_.min_ts_);
    EXPECT_EQ(info.max_ts_, c.expected_.max_ts_);
    EXPECT_EQ(info.size_, c.expected_.size_);
    EXPECT_EQ(info.width_, c.expected_.width_);
    EXPECT_EQ(info.height_, c.expected_.height_);
    EXPECT_EQ(Capture::LogCapture__Dump(), _T_expected(c.log_));
  }
}

// Rejected summaries: false, and exactly these log lines (the accessors' own
// line first, then the decoder's).
TEST(SummaryDecode, RejectsWithTheExactLogLines) {
  struct test_case {
    const char* name_;
    std::string json_;
    std::vector<log_line> log_;
  };
  const std::vector<test_case> cases = {
      {"codec in lower case", _T_summary(_T_track("\"h264\"", "1920", "1080", "[\"a\",\"b\"]")),
       {{1, kDECODE, "fail: param <#/codec> has invalid value"}, {1, kDECODE, kTRACK0}, {4, kDECODE, kNOT_FOUND}}},
      {"codec that is not text", _T_summary(_T_track("264", "1920", "1080", "[\"a\",\"b\"]")),
       {{1, "_T_jnode__get_text", "fail: param #/codec has invalid type"},
        {1, kDECODE, "fail: param <#/codec> has invalid value"},
        {1, kDECODE, kTRACK0},
        {4, kDECODE, kNOT_FOUND}}},
      {"fractional width", _T_summary(_T_track("\"H264\"", "1920.5", "1080", "[\"a\",\"b\"]")),
       {{1, "_T_jnode__get_uint16", "fail: param #/width has invalid type"},
        {1, kDECODE, "fail: param <#/width> has invalid value"},
        {1, kDECODE, kTRACK0},
        {4, kDECODE, kNOT_FOUND}}},
      {"width above 65535", _T_summary(_T_track("\"H264\"", "65536", "1080", "[\"a\",\"b\"]")),
       {{1, "_T_jnode__get_uint16", "fail: param #/width has invalid value (actual:65536, max:65535)"},
        {1, kDECODE, "fail: param <#/width> has invalid value"},
        {1, kDECODE, kTRACK0},
        {4, kDECODE, kNOT_FOUND}}},
      {"negative height", _T_summary(_T_track("\"H265\"", "1920", "-1", "[\"a\",\"b\"]")),
       {{1, "_T_jnode__get_uint16", "fail: param #/height has invalid value (actual:-1, min:0)"},
        {1, kDECODE, "fail: param <#/height> has invalid value"},
        {1, kDECODE, kTRACK0},
        {4, kDECODE, kNOT_FOUND}}},
      {"interval of numbers", _T_summary(_T_track("\"H264\"", "1920", "1080", "[1,2]")),
       {{1, "_T_jnode__get_text", "fail: param #/0 has invalid type"},
        {1, kDECODE, "fail: param <#/interval/0> has invalid value"},
        {1, kDECODE, kTRACK0},
        {4, kDECODE, kNOT_FOUND}}},
      {"interval ending in a number", _T_summary(_T_track("\"H264\"", "1920", "1080", "[\"a\",2]")),
       {{1, "_T_jnode__get_text", "fail: param #/1 has invalid type"},
        {1, kDECODE, "fail: param <#/interval/1> has invalid value"},
        {1, kDECODE, kTRACK0},
        {4, kDECODE, kNOT_FOUND}}},
      {"interval of three items", _T_summary(_T_track("\"H264\"", "1920", "1080", "[\"a\",\"b\",\"c\"]")),
       {{1, kDECODE, "fail: param <#/interval> has invalid value"}, {1, kDECODE, kTRACK0}, {4, kDECODE, kNOT_FOUND}}},
      {"interval that is not an array", _T_summary(_T_track("\"H264\"", "1920", "1080", "\"a,b\"")),
       {{1, kDECODE, "fail: param <#/interval> has invalid value"}, {1, kDECODE, kTRACK0}, {4, kDECODE, kNOT_FOUND}}},
      {"empty tracks", _T_summary(""), {{4, kDECODE, kNOT_FOUND}}},
      {"second of two bad tracks is named by its index", _T_summary("null,[]"),
       {{1, kDECODE, kTRACK0}, {1, kDECODE, "fail: param <#/tracks/1> has invalid value"}, {4, kDECODE, kNOT_FOUND}}},
      {"length missing, before tracks are looked at", "{\"tracks\":[" + kVIDEO + "]}",
       {{1, "Jnode__GetUint32", "fail: param #/length is absent"},
        {1, kDECODE, "fail: param <#/length> has invalid value"}}},
      {"length above 32 bits", "{\"length\":4294967296,\"tracks\":[" + kVIDEO + "]}",
       {{1, "_T_jnode__get_uint32", "fail: param #/length has invalid value (actual:4294967296, max:4294967295)"},
        {1, kDECODE, "fail: param <#/length> has invalid value"}}},
      {"tracks missing", "{\"length\":1}", {{1, kDECODE, "fail: param <#/tracks> has invalid value"}}},
      {"tracks not an array", "{\"length\":1,\"tracks\":{}}",
       {{1, kDECODE, "fail: param <#/tracks> has invalid value"}}},
      {"nesting one past the limit",
       "{\"x\":" + _T_nested(kSUMMARY_MAX_DEPTH) + ",\"length\":7,\"tracks\":[" + kVIDEO + "]}",
       {{1, kDECODE, "fail: summary nested deeper than " + std::to_string(kSUMMARY_MAX_DEPTH) + " levels"}}},
      {"deep nesting of objects", std::string(100, '{'),
       {{1, kDECODE, "fail: summary nested deeper than " + std::to_string(kSUMMARY_MAX_DEPTH) + " levels"}}},
      {"one value past the limit", _T_with_filler(_T_array("0", kSUMMARY_MAX_VALUES - 10)), {{1, kDECODE, kTOO_MANY}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_);
    Capture::LogCapture__Clear();
    video_info info;
    EXPECT_FALSE(Summary__DecodeVideoInfo(info, c.json_));
    EXPECT_EQ(Capture::LogCapture__Dump(), _T_expected(c.log_));
  }
}

// Text that is not a JSON object ends with the JSON value tree's exception,
// and the decoder adds no log line of its own.
TEST(SummaryDecode, TextThatIsNotAnObjectThrowsTheTreesException) {
  const std::vector<std::string> texts = {"", "   ", "{\"length\":1,", "[" + kVIDEO + "]", "\"text\"", "42"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Capture::LogCapture__Clear();
    video_info info;
    EXPECT_THROW(Summary__DecodeVideoInfo(info, text), std::runtime_error);
    EXPECT_EQ(Capture::LogCapture__Dump(), "");
  }
}

// The track function on its own, over a tree the caller built.
TEST(SummaryDecode, DecodesOneTrackObject) {
  using Tarn::Support::jnode;
  using Tarn::Support::jnode_map;
  using Tarn::Support::jnode_vector;
  jnode_map track;
  track["codec"] = jnode("H265");
  track["width"] = jnode(int64_t{1280});
  track["height"] = jnode(int64_t{720});
  track["interval"] = jnode(jnode_vector{jnode("from"), jnode("to")});
  Capture::LogCapture__Clear();
  video_info info;
  ASSERT_TRUE(Summary__DecodeVideoInfo(info, track));
  EXPECT_EQ(info.width_, 1280);
  EXPECT_EQ(info.height_, 720);
  EXPECT_EQ(info.min_ts_, "from");
  EXPECT_EQ(info.max_ts_, "to");
  EXPECT_EQ(Capture::LogCapture__Dump(), "");

  track.erase("height");
  EXPECT_FALSE(Summary__DecodeVideoInfo(info, track));
  EXPECT_EQ(Capture::LogCapture__Dump(), _T_expected({{1, "Jnode__GetUint16", "fail: param #/height is absent"},
                                       {1, kDECODE, "fail: param <#/height> has invalid value"}}));
}

// Every scalar, array and object counts as one value, wherever it is; member
// names, and whatever strings and comments hold, do not. Each filler is taken
// up to the limit exactly (accepted), then one zero past it (refused before
// anything is parsed).
TEST(SummaryDecode, CountsValuesAsTheReaderBuildsThem) {
  struct test_case {
    const char* name_;
    std::string item_;  // an array item, or an object member when member_
    size_t values_;     // values one item adds
    bool member_;
  };
  const std::vector<test_case> cases = {
      {"zeros", "0", 1, false},
      {"numbers with sign, fraction and exponent", "-12.5e+3", 1, false},
      {"literals", "true", 1, false},
      {"strings holding brackets, commas, colons and quotes", "\"[{,:0\\\"1}]\"", 1, false},
      {"values inside comments", "/* 0,[1],{\"a\":2} */ 0 // 3,[4]\n", 1, false},
      {"empty arrays", "[]", 1, false},
      {"objects: names are not values", "{\"a\":\"b\", \"c\" : [0,{}]}", 5, false},
      {"members with text values", "\"name\":\"value\"", 1, true},
      {"members after comments", "/* \"n\":0, */ \"name\" : // \"m\":1,\n null", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_);
    const size_t room = kSUMMARY_MAX_VALUES - 11;  // the summary, and the filler's container
    for (const size_t extra : {0, 1}) {
      const size_t zeros = room % c.values_ + extra;
      std::string filler;
      if (c.member_) {
        filler = "{";
        for (size_t i = 0; i < room / c.values_ + zeros; ++i)
          filler += std::string(i > 0 ? "," : "") + (i < room / c.values_ ? c.item_ : "\"z\":0");
        filler += "}";
      } else {
        filler = _T_array(c.item_, room / c.values_, zeros);
      }
      Capture::LogCapture__Clear();
      video_info info;
      EXPECT_EQ(Summary__DecodeVideoInfo(info, _T_with_filler(filler)), extra == 0) << Capture::LogCapture__Dump();
      EXPECT_EQ(Capture::LogCapture__Dump(), extra == 0 ? "" : _T_expected({{1, kDECODE, kTOO_MANY}}));
    }
  }
}

// Parsing costs some hundred bytes per value (two trees exist at once), so
// without the value limit a summary of a few MB of small values took a GiB.
// With it, decoding any summary the parser keeps grows the process by less
// than 64 MiB, measured in a child process, while large real summaries (many
// tracks, long interval texts) still decode.
TEST(SummaryDecode, MemoryStaysBoundedWhateverTheSummary) {
  struct test_case {
    const char* name_;
    std::string json_;
    bool accepted_;
    std::string min_ts_;
    std::string log_;
  };
  const std::string mega(1000 * 1000, 'a');
  const size_t at_limit = kSUMMARY_MAX_VALUES - 11;
  const std::vector<test_case> cases = {
      {"10,000 audio tracks, then the video track", _T_audio_then_video(10000), true, "20240101T000000",
       _T_audio_then_video_log(10000)},
      {"interval texts of 1 MB each",
       _T_summary(_T_track("\"H264\"", "1920", "1080", "[\"" + mega + "\",\"" + mega + "b\"]")), true, mega, ""},
      {"costliest values at the limit", _T_with_filler(_T_costly_members(at_limit, "{}")), true, "20240101T000000",
       ""},
      {"costliest values one past the limit", _T_with_filler(_T_costly_members(at_limit + 1, "{}")), false, "",
       _T_expected({{1, kDECODE, kTOO_MANY}})},
      {"1 MB of small values", _T_with_filler(_T_array("0", 500 * 1000)), false, "",
       _T_expected({{1, kDECODE, kTOO_MANY}})},
      {"15 MB of small values", _T_with_filler(_T_array("0", 7500 * 1000)), false, "",
       _T_expected({{1, kDECODE, kTOO_MANY}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_);
    Capture::LogCapture__Clear();
    video_info info;
    EXPECT_EQ(Summary__DecodeVideoInfo(info, c.json_), c.accepted_);
    if (c.accepted_) {
      EXPECT_EQ(info.min_ts_, c.min_ts_);
    }
    EXPECT_EQ(Capture::LogCapture__Dump(), c.log_);

    // The records above go first, so that the child starts from an empty capture.
    Capture::LogCapture__Clear();
    const Capture::peak_rss_run run = Capture::PeakRss__Measure([&] {
      video_info measured;
      return Summary__DecodeVideoInfo(measured, c.json_);
    });
    ASSERT_TRUE(run.measured_);
    EXPECT_EQ(run.result_, c.accepted_);
    if (Capture::kPEAK_RSS_IS_THE_CODES) {
      EXPECT_LT(run.growth_, 64 * kMiB);
    }
  }
}

// A hostile summary decoded where downloads run: inside a coroutine with the
// default 128 KiB stack. Parsing 500 levels there would overflow the stack
// and kill the process; the decoder refuses it before parsing instead, while
// a summary at the limit still decodes there.
TEST(SummaryDecode, DeepSummaryIsRefusedInsideADownloadCoroutine) {
  ASSERT_EQ(boost::context::stack_traits::default_size(), 128u * 1024u);
  struct test_case {
    std::string json_;
    bool accepted_;
  };
  const std::vector<test_case> cases = {
      {_T_nested(500), false},
      {"{\"length\":1,\"tracks\":[" + _T_nested(500) + "]}", false},
      {"{\"length\":1,\"tracks\":[" + std::string(500, '{') + std::string(500, '}') + "]}", false},
      {"{\"x\":" + _T_nested(kSUMMARY_MAX_DEPTH - 1) + ",\"length\":1,\"tracks\":[" + kVIDEO + "]}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_.substr(0, 60));
    Capture::LogCapture__Clear();
    boost::asio::io_context ioc;
    bool ran = false;
    bool result = !c.accepted_;
    boost::asio::spawn(
        ioc,
        [&](boost::asio::yield_context) {
          video_info info;
          result = Summary__DecodeVideoInfo(info, c.json_);
          ran = true;
        },
        [](std::exception_ptr aError) {
          if (aError) std::rethrow_exception(aError);
        });
    ioc.run();
    ASSERT_TRUE(ran);
    EXPECT_EQ(result, c.accepted_);
    if (!c.accepted_) {
      EXPECT_TRUE(Capture::LogCapture__Has(
          1, "fail: summary nested deeper than " + std::to_string(kSUMMARY_MAX_DEPTH) + " levels", kDECODE))
          << Capture::LogCapture__Dump();
    }
  }
}

}  // namespace
