// vms-sim: the simulated VMS storage service. It answers export requests
// with a chunked multipart body (the recording, then the JSON summary) and
// misbehaves when the stream path asks for it. README.md lists the paths.
//
// One thread, one Asio event loop, one stackful coroutine per connection.
// Bodies are sent piece by piece, so an export of any size costs a few
// hundred KiB of memory. With a certificate and key it speaks TLS instead of
// plain HTTP: the session code is a template over the stream, so every
// behaviour is the same on both.

#include "access.h"
#include "media.h"

#include <tarn/types/version.h>

#include <boost/asio.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using tls_stream_t = ssl::stream<tcp::socket>;
using boost::system::error_code;

namespace Tarn::Tools::VmsSim {
namespace {

constexpr size_t kMaxHead = 64 * 1024;          // request head, bytes
constexpr size_t kMaxRecorded = 10000;          // request heads kept for /sim/stats
constexpr auto kIdle = std::chrono::seconds(60);  // keep-alive wait for the next request
constexpr auto kStallCap = std::chrono::seconds(120);
constexpr size_t kPiece = 64 * 1024;            // body piece of an ordinary export
constexpr size_t kBigPiece = 256 * 1024;        // body piece of a generated export
constexpr unsigned kMaxRequestsPerConnection = 1000;
constexpr auto kCloseNotifyCap = std::chrono::seconds(1);  // sending our close_notify
constexpr uint64_t kMaxRedirects = 20;          // hops of one redirect/N chain

struct options_t {
  unsigned short port_ = 0;
  asio::ip::address bind_ = asio::ip::address_v4::loopback();
  std::string tlsCert_;  // PEM certificate (chain); TLS when set
  std::string tlsKey_;   // PEM private key
  std::string media_;  // directory of the recordings
  bool quiet_ = false;
  bool exitOnStdinEof_ = false;
  access_rules access_;  // what every export request must carry
};

struct server_t {
  media_set media_;
  options_t options_;
  std::mt19937_64 random_{std::random_device{}()};
  uint64_t exports_ = 0;
  unsigned maxActive_ = 0;
  std::vector<int> activeFds_;  // the sockets of the exports being answered
  std::deque<std::pair<std::string, std::string>> requests_;  // target, head
  // Last, so that it goes first: its end unwinds the sessions still
  // running, whose exports then leave the list above while it is still there.
  asio::io_context ioc_;
};

// What the stream path asks for.
struct modes_t {
  bool noContentType_ = false;
  bool contentLength_ = false;
  bool emptyBody_ = false;
  bool status404_ = false;
  bool closeAfterLastChunk_ = false;
  bool noCloseNotify_ = false;
  bool stall_ = false;
  bool stallHeader_ = false;
  bool tinyChunks_ = false;
  bool audioFirst_ = false;
  bool quotedBoundary_ = false;
  bool resetMidBody_ = false;
  bool garbageStatus_ = false;
  bool hugeHeader_ = false;
  bool closeBeforeAnswer_ = false;
  bool noSummary_ = false;
  bool truncated_ = false;
  bool noVideoTrack_ = false;
  bool big_ = false;
  uint64_t bigSize_ = 0;
  uint64_t delayMs_ = 0;
  uint64_t slowMs_ = 0;
  // A redirect in place of the answer while hops are left; the Location is
  // this server, unless the other segments point it elsewhere.
  uint64_t redirectHops_ = 0;
  size_t redirectSegment_ = 0;   // index of N among the path's segments
  unsigned redirectStatus_ = 302;
  uint64_t redirectPort_ = 0;    // 0: this server's port
  std::string redirectHost_;     // empty: the host the client named
  std::string redirectScheme_;   // empty: this server's
  // A segment that names a behaviour with a value it cannot take: answered
  // with 400, as serving the stream as if it were a plain name would make a
  // test pass for the wrong reason.
  std::string error_;
};

bool _T_ParseU64(const std::string& aText, uint64_t& aValue) {
  if (aText.empty() || aText.size() > 20) return false;
  uint64_t v = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  aValue = v;
  return true;
}

std::vector<std::string> _T_Split(const std::string& aText, char aSep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t next = aText.find(aSep, pos);
    out.push_back(aText.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) return out;
    pos = next + 1;
  }
}

modes_t _T_Modes(const std::string& aStreamPath) {
  modes_t m;
  const auto segs = _T_Split(aStreamPath, '/');
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = segs[i];
    const std::string next = i + 1 < segs.size() ? segs[i + 1] : std::string();
    if (s == "no-content-type") m.noContentType_ = true;
    else if (s == "content-length") m.contentLength_ = true;
    else if (s == "empty-body") m.emptyBody_ = true;
    else if (s == "status-404") m.status404_ = true;
    else if (s == "close-after-last-chunk") m.closeAfterLastChunk_ = true;
    else if (s == "no-close-notify") m.noCloseNotify_ = true;
    else if (s == "stall") m.stall_ = true;
    else if (s == "stall-header") m.stallHeader_ = true;
    else if (s == "tiny-chunks") m.tinyChunks_ = true;
    else if (s == "audio-first") m.audioFirst_ = true;
    else if (s == "quoted-boundary") m.quotedBoundary_ = true;
    else if (s == "reset-mid-body") m.resetMidBody_ = true;
    else if (s == "garbage-status") m.garbageStatus_ = true;
    else if (s == "huge-header") m.hugeHeader_ = true;
    else if (s == "close-before-answer") m.closeBeforeAnswer_ = true;
    else if (s == "no-summary") m.noSummary_ = true;
    else if (s == "truncated") m.truncated_ = true;
    else if (s == "no-video-track") m.noVideoTrack_ = true;
    else if (s == "big" && _T_ParseU64(next, m.bigSize_)) m.big_ = true, ++i;
    else if (s == "delay" && _T_ParseU64(next, m.delayMs_)) ++i;
    else if (s == "slow" && _T_ParseU64(next, m.slowMs_)) ++i;
    else if (s == "redirect") {
      if (!_T_ParseU64(next, m.redirectHops_) || m.redirectHops_ > kMaxRedirects)
        m.error_ = "redirect/N wants N from 0 to 20\n";
      m.redirectSegment_ = ++i;
    } else if (s == "status-301" || s == "status-302" || s == "status-303" || s == "status-307" ||
               s == "status-308") {
      m.redirectStatus_ = unsigned(std::stoul(s.substr(7)));
    } else if (s == "redirect-to") {
      if (!_T_ParseU64(next, m.redirectPort_) || m.redirectPort_ < 1 || m.redirectPort_ > 65535)
        m.error_ = "redirect-to/PORT wants a port from 1 to 65535\n";
      ++i;
    } else if (s == "redirect-to-host") {
      // HOST:PORT, percent-decoded first, as a client may escape the
      // brackets of an IPv6 address in a path.
      std::string hostPort;
      const bool decoded = Access__PercentDecode(next, hostPort);
      const size_t colon = hostPort.rfind(':');
      m.redirectHost_ = decoded ? Access__HostOf(hostPort) : std::string();
      if (m.redirectHost_.empty() || colon == std::string::npos || colon + 1 == hostPort.size() ||
          !_T_ParseU64(hostPort.substr(colon + 1), m.redirectPort_) || m.redirectPort_ < 1 ||
          m.redirectPort_ > 65535)
        m.error_ = "redirect-to-host/HOST:PORT wants a host name or address and a port\n";
      ++i;
    } else if (s == "redirect-scheme") {
      if (next != "http" && next != "https") m.error_ = "redirect-scheme/S wants http or https\n";
      m.redirectScheme_ = next;
      ++i;
    }
  }
  return m;
}

// Milliseconds since the epoch as ISO 8601 UTC; plain digits beyond year 9999.
std::string _T_IsoTime(uint64_t aMs) {
  const uint64_t secs = aMs / 1000;
  if (secs > 253402300799ull) return std::to_string(aMs);
  const time_t t = time_t(secs);
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return std::to_string(aMs);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%03uZ", unsigned(aMs % 1000));
  return text;
}

std::string _T_JsonText(const std::string& aText) {
  std::string out = "\"";
  for (unsigned char c : aText) {
    if (c == '"' || c == '\\') out += '\\', out += char(c);
    else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else out += char(c);
  }
  return out + "\"";
}

// The body of one response as a list of pieces: owned texts, runs of the
// recording, and runs of zero bytes (the padding of a generated export).
class body_t {
 public:
  void text(std::string aText) { items_.push_back({std::move(aText), nullptr, 0}); }
  void bytes(const char* aData, uint64_t aSize) { items_.push_back({{}, aData, aSize}); }
  void zeros(uint64_t aSize) { items_.push_back({{}, nullptr, aSize}); }
  uint64_t size() const {
    uint64_t n = 0;
    for (const auto& i : items_) n += i.length();
    return n;
  }

  // Calls aSend(data, size) for consecutive pieces of at most aPiece bytes,
  // stopping after aLimit bytes or when aSend returns false. Returns whether
  // the whole body went out.
  template <typename Send>
  bool send(size_t aPiece, uint64_t aLimit, Send&& aSend) const {
    static const std::vector<char> zeros(kBigPiece, 0);
    uint64_t sent = 0;
    for (const auto& item : items_) {
      for (uint64_t off = 0; off < item.length();) {
        if (sent >= aLimit) return false;
        const uint64_t n = std::min<uint64_t>({aPiece, item.length() - off, aLimit - sent, zeros.size()});
        const char* p = !item.text_.empty() ? item.text_.data() + off
                        : item.data_        ? item.data_ + off
                                            : zeros.data();
        if (!aSend(p, size_t(n))) return false;
        off += n;
        sent += n;
      }
    }
    return true;
  }

 private:
  struct item_t {
    std::string text_;
    const char* data_;
    uint64_t size_;
    uint64_t length() const { return text_.empty() ? size_ : text_.size(); }
  };
  std::vector<item_t> items_;
};

// Sends body pieces with the framing the response uses.
template <typename Stream>
class framer_t {
 public:
  framer_t(Stream& aStream, asio::yield_context aYield, bool aChunked, bool aTiny, uint64_t aPauseMs)
      : stream_(aStream), yield_(aYield), chunked_(aChunked), tiny_(aTiny), pauseMs_(aPauseMs) {}

  bool piece(const char* aData, size_t aSize) {
    error_code ec;
    if (tiny_) {
      // Chunks of 1 to 13 bytes, gathered into writes of about 16 KiB.
      static const size_t kSizes[] = {1, 2, 3, 5, 8, 13, 7, 4};
      for (size_t off = 0; off < aSize;) {
        const size_t n = std::min(kSizes[tinyIndex_++ % 8], aSize - off);
        char line[16];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        stage_ += line;
        stage_.append(aData + off, n);
        stage_ += "\r\n";
        off += n;
        if (stage_.size() >= 16 * 1024 && !flush()) return false;
      }
    } else if (chunked_) {
      char line[24];
      const int len = std::snprintf(line, sizeof line, "%zx\r\n", aSize);
      const std::array<asio::const_buffer, 3> bufs = {asio::buffer(line, size_t(len)),
                                                      asio::buffer(aData, aSize), asio::buffer("\r\n", 2)};
      asio::async_write(stream_, bufs, yield_[ec]);
    } else {
      asio::async_write(stream_, asio::buffer(aData, aSize), yield_[ec]);
    }
    if (ec) return false;
    return pause();
  }

  // Sends what is staged and, for a chunked body, the last chunk.
  bool finish() {
    if (!flush()) return false;
    if (!chunked_) return true;
    error_code ec;
    asio::async_write(stream_, asio::buffer("0\r\n\r\n", 5), yield_[ec]);
    return !ec;
  }

  bool flush() {
    if (stage_.empty()) return true;
    error_code ec;
    asio::async_write(stream_, asio::buffer(stage_), yield_[ec]);
    stage_.clear();
    return !ec && pause();
  }

 private:
  bool pause() {
    if (!pauseMs_) return true;
    if (tiny_ && !stage_.empty()) return true;
    asio::steady_timer timer(stream_.get_executor());
    timer.expires_after(std::chrono::milliseconds(pauseMs_));
    error_code ec;
    timer.async_wait(yield_[ec]);
    return true;
  }

  Stream& stream_;
  asio::yield_context yield_;
  bool chunked_;
  bool tiny_;
  uint64_t pauseMs_;
  size_t tinyIndex_ = 0;
  std::string stage_;
};

// The TCP socket under a stream: timers close it, faults reset it, whether
// or not TLS runs on top.
tcp::socket& _T_Socket(tcp::socket& aStream) { return aStream; }
tcp::socket& _T_Socket(tls_stream_t& aStream) { return aStream.next_layer(); }

// Closes the stream's socket when aTimer expires; the handler holds the
// stream, as it may run after the coroutine that armed it is gone.
template <typename Stream>
void _T_CloseOnExpiry(asio::steady_timer& aTimer, const std::shared_ptr<Stream>& aStream,
                      std::chrono::steady_clock::duration aAfter) {
  aTimer.expires_after(aAfter);
  aTimer.async_wait([aStream](error_code ec) {
    if (!ec) _T_Socket(*aStream).close(ec);
  });
}

template <typename Stream>
bool _T_Write(Stream& aStream, const std::string& aText, asio::yield_context aYield) {
  error_code ec;
  asio::async_write(aStream, asio::buffer(aText), aYield[ec]);
  return !ec;
}

// Waits until the peer closes the connection (or sends anything), at most aCap.
template <typename Stream>
void _T_WaitForPeer(const std::shared_ptr<Stream>& aStream, asio::yield_context aYield,
                    std::chrono::steady_clock::duration aCap) {
  asio::steady_timer timer(aStream->get_executor());
  _T_CloseOnExpiry(timer, aStream, aCap);
  char scratch[512];
  error_code ec;
  for (unsigned i = 0; i < 1000 && !ec; ++i) aStream->async_read_some(asio::buffer(scratch), aYield[ec]);
  timer.cancel();
}

void _T_Reset(tcp::socket& aSocket) {
  error_code ec;
  aSocket.set_option(asio::socket_base::linger(true, 0), ec);
  aSocket.close(ec);
}

// Ends the connection with a FIN, without any TLS alert.
void _T_CloseTcp(tcp::socket& aSocket) {
  error_code ec;
  aSocket.shutdown(tcp::socket::shutdown_both, ec);
  aSocket.close(ec);
}

// Ends the connection as a well-behaved server does: over TLS a close_notify
// alert goes first.
void _T_CloseCleanly(const std::shared_ptr<tcp::socket>& aStream, asio::yield_context) { _T_CloseTcp(*aStream); }

void _T_CloseCleanly(const std::shared_ptr<tls_stream_t>& aStream, asio::yield_context aYield) {
  if (aStream->next_layer().is_open()) {
    // With the peer's close_notify marked as received, the shutdown only
    // sends ours and ends; otherwise it would wait for an answer that a
    // client closing its socket never sends.
    SSL* ssl = aStream->native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    asio::steady_timer timer(aStream->get_executor());
    _T_CloseOnExpiry(timer, aStream, kCloseNotifyCap);
    error_code ec;
    aStream->async_shutdown(aYield[ec]);
    timer.cancel();
  }
  _T_CloseTcp(aStream->next_layer());
}

// aFields: further header lines, each ending in CR LF.
std::string _T_Plain(int aStatus, const char* aReason, const std::string& aText, const std::string& aFields = "") {
  return "HTTP/1.1 " + std::to_string(aStatus) + " " + aReason + "\r\n" + aFields +
         "Content-Type: text/plain\r\nContent-Length: " + std::to_string(aText.size()) + "\r\n\r\n" + aText;
}

const char* _T_Scheme(const tcp::socket&) { return "http"; }
const char* _T_Scheme(const tls_stream_t&) { return "https"; }

const char* _T_RedirectReason(unsigned aStatus) {
  switch (aStatus) {
    case 301: return "Moved Permanently";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Found";
  }
}

// The absolute URL of the next hop of a redirect: the same stream path with
// one hop less, the same query, on this server or where the path points.
template <typename Stream>
std::string _T_Location(Stream& aStream, const modes_t& aModes, const std::string& aStreamPath,
                        const std::string& aQuery, const std::string& aHead) {
  auto segs = _T_Split(aStreamPath, '/');
  segs[aModes.redirectSegment_] = std::to_string(aModes.redirectHops_ - 1);
  std::string path;
  for (size_t i = 0; i < segs.size(); ++i) path += (i ? "/" : "") + segs[i];

  error_code ec;
  const tcp::endpoint local = _T_Socket(aStream).local_endpoint(ec);
  // The host the client asked for, so that a same-host hop compares equal
  // to its URL (localhost stays localhost); the address it reached
  // otherwise.
  std::string host = aModes.redirectHost_;
  const auto hostFields = Access__Fields(aHead, "host");
  if (host.empty() && hostFields.size() == 1) host = Access__HostOf(hostFields[0]);
  if (host.empty()) {
    const auto address = local.address();
    host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  }
  const uint64_t port = aModes.redirectPort_ ? aModes.redirectPort_ : local.port();
  const std::string scheme = aModes.redirectScheme_.empty() ? _T_Scheme(aStream) : aModes.redirectScheme_;
  return scheme + "://" + host + ":" + std::to_string(port) + path + "/export" + (aQuery.empty() ? "" : "?") +
         aQuery;
}

std::string _T_Stats(const server_t& aServer) {
  std::string out = "{\"exports\": " + std::to_string(aServer.exports_) +
                    ", \"active\": " + std::to_string(aServer.activeFds_.size()) +
                    ", \"max_active\": " + std::to_string(aServer.maxActive_) + ", \"requests\": [";
  bool first = true;
  for (const auto& r : aServer.requests_) {
    out += first ? "" : ", ";
    out += "{\"target\": " + _T_JsonText(r.first) + ", \"head\": " + _T_JsonText(r.second) + "}";
    first = false;
  }
  return out + "]}\n";
}

std::string _T_Summary(uint64_t aLength, const modes_t& aModes, const media_info& aMedia,
                       const std::string& aMin, const std::string& aMax) {
  const std::string interval = "[" + _T_JsonText(aMin) + ", " + _T_JsonText(aMax) + "]";
  const std::string audio = "{\"codec\": \"AAC\", \"channels\": 1, \"sample_rate\": 16000, \"interval\": " +
                            interval + "}";
  const std::string video = "{\"codec\": \"H264\", \"width\": " + std::to_string(aMedia.width_) +
                            ", \"height\": " + std::to_string(aMedia.height_) + ", \"interval\": " + interval + "}";
  std::string tracks;
  if (aModes.noVideoTrack_) tracks = audio;
  else if (aModes.audioFirst_) tracks = audio + ", " + video;
  else tracks = video;
  return "{\"length\": " + std::to_string(aLength) + ", \"tracks\": [" + tracks + "]}";
}

// Active exports, for /sim/stats. An export counts towards the most at once
// only while its client holds the connection, in the kernel's order of
// events: a client that gave up on an answer (a fault it refused) and went on
// to its next request is not counted twice because this loop has not yet
// come round to the end of the answer it left.
class active_guard_t {
 public:
  active_guard_t(server_t& aServer, int aFd) : server_(aServer), fd_(aFd) {
    ++server_.exports_;
    unsigned held = 1;
    for (int other : server_.activeFds_) {
      char byte;
      const ssize_t n = ::recv(other, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++held;
    }
    server_.maxActive_ = std::max(server_.maxActive_, held);
    server_.activeFds_.push_back(fd_);
  }
  ~active_guard_t() {
    auto& fds = server_.activeFds_;
    fds.erase(std::find(fds.begin(), fds.end(), fd_));
  }
  active_guard_t(const active_guard_t&) = delete;
  active_guard_t& operator=(const active_guard_t&) = delete;

 private:
  server_t& server_;
  const int fd_;
};

// Answers one export request. Returns whether the connection may serve
// another request.
template <typename Stream>
bool _T_Export(server_t& aServer, const std::shared_ptr<Stream>& aStream, const std::string& aStreamPath,
               const std::string& aQuery, const std::string& aHead, asio::yield_context aYield) {
  Stream& stream = *aStream;
  // Who asks comes first, on every hop of a redirect as well; a refusal
  // keeps the connection, as its body is framed.
  switch (Access__Check(aServer.options_.access_, aHead, aQuery)) {
    case access_verdict::kNoCredentials:
      return _T_Write(stream,
                      _T_Plain(401, "Unauthorized", "credentials missing or wrong\n",
                               "WWW-Authenticate: Basic realm=\"vms-sim\"\r\n"),
                      aYield);
    case access_verdict::kNoToken:
      return _T_Write(stream, _T_Plain(403, "Forbidden", "token missing or wrong\n"), aYield);
    case access_verdict::kAllowed:
      break;
  }
  const modes_t modes = _T_Modes(aStreamPath);
  if (!modes.error_.empty()) return _T_Write(stream, _T_Plain(400, "Bad Request", modes.error_), aYield);
  if (modes.redirectHops_ > 0) {
    const std::string head = "HTTP/1.1 " + std::to_string(modes.redirectStatus_) + " " +
                             _T_RedirectReason(modes.redirectStatus_) + "\r\nServer: vms-sim\r\nLocation: " +
                             _T_Location(stream, modes, aStreamPath, aQuery, aHead) +
                             "\r\nContent-Length: 0\r\n\r\n";
    return _T_Write(stream, head, aYield);
  }

  uint64_t begin = 0, end = 0;
  bool haveBegin = false, haveEnd = false;
  for (const auto& kv : _T_Split(aQuery, '&')) {
    const size_t eq = kv.find('=');
    const std::string key = kv.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : kv.substr(eq + 1);
    if (key == "begin") haveBegin = _T_ParseU64(value, begin);
    if (key == "end") haveEnd = _T_ParseU64(value, end);
  }
  if (!haveBegin || !haveEnd || begin > end)
    return _T_Write(stream, _T_Plain(400, "Bad Request", "begin and end must be decimal and begin <= end\n"), aYield);

  active_guard_t active(aServer, static_cast<int>(stream.lowest_layer().native_handle()));
  if (modes.closeBeforeAnswer_) return false;
  if (modes.stallHeader_) return _T_WaitForPeer(aStream, aYield, kStallCap), false;
  if (modes.delayMs_) {
    asio::steady_timer timer(stream.get_executor());
    timer.expires_after(std::chrono::milliseconds(modes.delayMs_));
    error_code ec;
    timer.async_wait(aYield[ec]);
  }
  if (modes.garbageStatus_) {
    _T_Write(stream, "HTTX/9.9 two hundred\r\nContent-Type: text/plain\r\n\r\n", aYield);
    return false;
  }

  // The recording that covers the interval; a generated export starts with
  // the longest one.
  const media_info& media =
      modes.big_ ? aServer.media_.longest() : aServer.media_.forInterval(end - begin);
  char boundaryText[40];
  std::snprintf(boundaryText, sizeof boundaryText, "tarn-sim-%016llx",
                static_cast<unsigned long long>(aServer.random_()));
  const std::string boundary = boundaryText;
  const std::string delimiter = "--" + boundary;

  // The video part's content.
  uint64_t videoSize = media.bytes_.size();
  body_t body;
  if (modes.quotedBoundary_) body.text("This preamble is not part of any part.\r\n");
  body.text(delimiter + "\r\nContent-Type: video/mp4\r\n\r\n");
  const uint64_t videoStart = body.size();
  if (modes.big_) {
    videoSize = modes.bigSize_;
    const uint64_t pad = videoSize >= media.bytes_.size() ? videoSize - media.bytes_.size() : 0;
    if (pad >= 16) {
      // The recording followed by a free box: still a playable MP4.
      body.bytes(media.bytes_.data(), media.bytes_.size());
      std::string header(pad > UINT32_MAX ? 16 : 8, '\0');
      const uint64_t size32 = pad > UINT32_MAX ? 1 : pad;
      for (int i = 0; i < 4; ++i) header[i] = char(size32 >> (24 - 8 * i));
      header.replace(4, 4, "free");
      if (pad > UINT32_MAX)
        for (int i = 0; i < 8; ++i) header[8 + i] = char(pad >> (56 - 8 * i));
      body.text(header);
      body.zeros(pad - header.size());
    } else {
      body.zeros(videoSize);
    }
  } else {
    body.bytes(media.bytes_.data(), media.bytes_.size());
  }
  const std::string minTs = _T_IsoTime(begin);
  const std::string maxTs = _T_IsoTime(std::min(end, begin + media.duration_ms_));
  if (!modes.noSummary_) {
    body.text("\r\n" + delimiter + "\r\nContent-Type: application/json\r\n\r\n" +
              _T_Summary(videoSize, modes, media, minTs, maxTs));
  }
  if (!modes.truncated_) body.text("\r\n" + delimiter + "--\r\n");

  // The header.
  std::string head = modes.status404_ ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Server: vms-sim\r\n";
  if (!modes.noContentType_) {
    head += modes.quotedBoundary_ ? "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n"
                                  : "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n";
  }
  if (modes.hugeHeader_) head += "X-Padding: " + std::string(64 * 1024, 'a') + "\r\n";
  const bool chunked = !modes.contentLength_ && !modes.emptyBody_;
  if (modes.emptyBody_) head += "Content-Length: 0\r\n";
  else if (modes.contentLength_) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  else head += "Transfer-Encoding: chunked\r\n";
  if (modes.closeAfterLastChunk_ || modes.noCloseNotify_) head += "Connection: close\r\n";
  head += "\r\n";
  if (!_T_Write(stream, head, aYield)) return false;
  if (modes.emptyBody_) return true;

  // The body, cut short for the faults that break off inside the video part.
  uint64_t limit = UINT64_MAX;
  if (modes.stall_) limit = videoStart + std::min<uint64_t>(4096, videoSize / 2);
  if (modes.resetMidBody_) limit = videoStart + videoSize / 2;
  size_t piece = modes.big_ ? kBigPiece : kPiece;
  uint64_t pauseMs = 0;
  if (modes.slowMs_) {
    piece = size_t(std::max<uint64_t>(1, std::min<uint64_t>(kBigPiece, body.size() / 20 + 1)));
    pauseMs = modes.slowMs_ / 20;
  }
  framer_t<Stream> framer(stream, aYield, chunked, modes.tinyChunks_ && chunked, pauseMs);
  const bool whole = body.send(piece, limit, [&](const char* p, size_t n) { return framer.piece(p, n); });
  if (modes.stall_) {
    framer.flush();
    _T_WaitForPeer(aStream, aYield, kStallCap);
    return false;
  }
  if (modes.resetMidBody_) {
    framer.flush();
    _T_Reset(_T_Socket(stream));
    return false;
  }
  if (!whole || !framer.finish()) return false;
  if (modes.noCloseNotify_) {
    _T_CloseTcp(_T_Socket(stream));
    return false;
  }
  if (modes.closeAfterLastChunk_) {
    _T_CloseCleanly(aStream, aYield);
    return false;
  }
  return true;
}

template <typename Stream>
void _T_Session(server_t& aServer, const std::shared_ptr<Stream>& aStream, asio::yield_context aYield) {
  Stream& stream = *aStream;
  std::string buffer;
  for (unsigned n = 0; n < kMaxRequestsPerConnection; ++n) {
    // Read one request head, waiting at most kIdle for it.
    asio::steady_timer idle(aServer.ioc_);
    _T_CloseOnExpiry(idle, aStream, kIdle);
    error_code ec;
    const size_t headSize =
        asio::async_read_until(stream, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", aYield[ec]);
    idle.cancel();
    if (ec) return;
    const std::string head = buffer.substr(0, headSize);
    buffer.erase(0, headSize);

    const size_t lineEnd = head.find("\r\n");
    const auto words = _T_Split(head.substr(0, lineEnd), ' ');
    if (words.size() != 3 || words[2].compare(0, 5, "HTTP/") != 0) {
      _T_Write(stream, _T_Plain(400, "Bad Request", "bad request line\n"), aYield);
      return;
    }
    const std::string& method = words[0];
    const std::string& target = words[1];
    if (!aServer.options_.quiet_)
      std::cerr << "vms-sim: " << method << " " << Access__LogTarget(target) << std::endl;

    if (target == "/sim/stats") {
      if (!_T_Write(stream, _T_Plain(200, "OK", _T_Stats(aServer)), aYield)) return;
      continue;
    }
    aServer.requests_.emplace_back(target, head);
    if (aServer.requests_.size() > kMaxRecorded) aServer.requests_.pop_front();

    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    static const std::string kExport = "/export";
    if (method != "GET") {
      _T_Write(stream, _T_Plain(405, "Method Not Allowed", "only GET\n"), aYield);
      return;
    }
    if (path.size() < kExport.size() || path.compare(path.size() - kExport.size(), kExport.size(), kExport) != 0) {
      if (!_T_Write(stream, _T_Plain(404, "Not Found", "no such export\n"), aYield)) return;
      continue;
    }
    if (!_T_Export(aServer, aStream, path.substr(0, path.size() - kExport.size()), query, head, aYield)) return;
  }
}

// Serves one TLS connection: the handshake, bounded like the wait for a
// request, then the same session as plain HTTP. A failed handshake (a
// plaintext client, an untrusted certificate on the client's side) ends only
// this connection.
void _T_ServeTls(server_t& aServer, ssl::context& aTls, tcp::socket aSocket, asio::yield_context aYield) {
  auto stream = std::make_shared<tls_stream_t>(std::move(aSocket), aTls);
  asio::steady_timer timer(aServer.ioc_);
  _T_CloseOnExpiry(timer, stream, kIdle);
  error_code ec;
  stream->async_handshake(ssl::stream_base::server, aYield[ec]);
  timer.cancel();
  if (ec) {
    if (!aServer.options_.quiet_) std::cerr << "vms-sim: TLS handshake failed: " << ec.message() << std::endl;
    return;
  }
  _T_Session(aServer, stream, aYield);
  _T_CloseCleanly(stream, aYield);
}

// The server's TLS context: TLS 1.2 or newer, the certificate chain and key
// from PEM files. Null with aError set when they do not load or match.
std::unique_ptr<ssl::context> _T_TlsContext(const options_t& aOptions, std::string& aError) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  error_code ec;
  if (!SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION)) {
    aError = "cannot require TLS 1.2";
    return nullptr;
  }
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  if (!ec) tls->use_certificate_chain_file(aOptions.tlsCert_, ec);
  if (ec) {
    aError = aOptions.tlsCert_ + ": " + ec.message();
    return nullptr;
  }
  tls->use_private_key_file(aOptions.tlsKey_, ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    aError = aOptions.tlsKey_ + ": " + (ec ? ec.message() : std::string("not the key of the certificate"));
    return nullptr;
  }
  return tls;
}

// aTls is null for plain HTTP.
void _T_Accept(server_t& aServer, tcp::acceptor& aAcceptor, ssl::context* aTls, asio::yield_context aYield) {
  for (;;) {
    tcp::socket socket(aServer.ioc_);
    error_code ec;
    aAcceptor.async_accept(socket, aYield[ec]);
    if (ec == asio::error::operation_aborted || !aAcceptor.is_open()) return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    asio::spawn(
        aServer.ioc_,
        [&aServer, aTls, socket = std::move(socket)](asio::yield_context aYield) mutable {
          try {
            if (aTls) _T_ServeTls(aServer, *aTls, std::move(socket), aYield);
            else _T_Session(aServer, std::make_shared<tcp::socket>(std::move(socket)), aYield);
          } catch (const std::exception& e) {
            std::cerr << "vms-sim: connection ended: " << e.what() << std::endl;
          }
        },
        asio::detached);
  }
}

int _T_Usage() {
  std::cerr << "usage: vms-sim [--port P] [--bind ADDR] [--tls-cert FILE --tls-key FILE] [--media DIR]\n"
               "               [--user USER:PASSWORD] [--token TOKEN] [--quiet] [--exit-on-stdin-eof]\n"
               "       vms-sim --make-media DIR\n"
               "       vms-sim --version\n";
  return 2;
}

}  // namespace

int Main(int argc, char** argv) {
  options_t options;
#ifdef VMS_SIM_DEFAULT_MEDIA
  options.media_ = VMS_SIM_DEFAULT_MEDIA;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--version") {
      std::cout << "vms-sim " << TARN_VERSION_STRING << std::endl;
      return 0;
    } else if (arg == "--port" && hasValue) {
      uint64_t port = 0;
      if (!_T_ParseU64(argv[++i], port) || port > 65535) return _T_Usage();
      options.port_ = static_cast<unsigned short>(port);
    } else if (arg == "--bind" && hasValue) {
      // Loopback only: the simulator is a test fixture, never a service.
      error_code ec;
      options.bind_ = asio::ip::make_address(argv[++i], ec);
      if (ec || !options.bind_.is_loopback()) return _T_Usage();
    } else if (arg == "--tls-cert" && hasValue) {
      options.tlsCert_ = argv[++i];
    } else if (arg == "--tls-key" && hasValue) {
      options.tlsKey_ = argv[++i];
    } else if (arg == "--media" && hasValue) {
      options.media_ = argv[++i];
    } else if (arg == "--make-media" && hasValue) {
      std::string error;
      if (!Media__MakeAll(argv[++i], error)) return std::cerr << "vms-sim: " << error << std::endl, 1;
      return 0;
    } else if (arg == "--user" && hasValue) {
      // Never echoed, not even in the usage message.
      if (!Access__SetUser(options.access_, argv[++i])) return _T_Usage();
    } else if (arg == "--token" && hasValue) {
      options.access_.token_ = argv[++i];
      if (options.access_.token_.empty()) return _T_Usage();
    } else if (arg == "--quiet") {
      options.quiet_ = true;
    } else if (arg == "--exit-on-stdin-eof") {
      options.exitOnStdinEof_ = true;
    } else {
      return _T_Usage();
    }
  }
  if (options.media_.empty() || options.tlsCert_.empty() != options.tlsKey_.empty()) return _T_Usage();

  server_t server;
  server.options_ = options;
  std::string error;
  if (!Media__Load(server.media_, options.media_, error)) return std::cerr << "vms-sim: " << error << std::endl, 1;

  std::unique_ptr<ssl::context> tls;
  if (!options.tlsCert_.empty() && !(tls = _T_TlsContext(options, error)))
    return std::cerr << "vms-sim: " << error << std::endl, 1;

  std::signal(SIGPIPE, SIG_IGN);
  tcp::acceptor acceptor(server.ioc_);
  const tcp::endpoint where(options.bind_, options.port_);
  acceptor.open(where.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen();
  std::cout << acceptor.local_endpoint().port() << std::endl;

  asio::signal_set signals(server.ioc_, SIGINT, SIGTERM);
  signals.async_wait([&](error_code, int) { server.ioc_.stop(); });

  asio::posix::stream_descriptor input(server.ioc_);
  char scratch[256];
  std::function<void(error_code, size_t)> onInput = [&](error_code ec, size_t) {
    if (ec) return server.ioc_.stop();
    input.async_read_some(asio::buffer(scratch), onInput);
  };
  if (options.exitOnStdinEof_) {
    error_code ec;
    input.assign(::dup(STDIN_FILENO), ec);
    if (!ec) input.async_read_some(asio::buffer(scratch), onInput);
  }

  asio::spawn(server.ioc_, [&](asio::yield_context aYield) { _T_Accept(server, acceptor, tls.get(), aYield); },
              asio::detached);
  server.ioc_.run();
  return 0;
}

}  // namespace Tarn::Tools::VmsSim

int main(int argc, char** argv) {
  try {
    return Tarn::Tools::VmsSim::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vms-sim: " << e.what() << std::endl;
    return 1;
  }
}
