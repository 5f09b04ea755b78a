// Storage client: request queue, worker thread, scheduling coroutine and the
// export exchange with the VMS (one HTTP GET per request, chunked multipart
// body streamed into the target file).
//
// All of Asio and Beast stays in this one translation unit: they are slow to
// compile, and the public header must not pull them in.
#include <tarn/support/viinex/http/storage.h>
#include <tarn/support/viinex/internal/http-response.h>
#include <tarn/support/viinex/internal/http-storage-options.h>

#include <tarn/support/log.h>
#include <tarn/types/exceptions.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace Tarn { namespace Support { namespace Viinex {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using yield_context = asio::yield_context;
using handler_t = storage_client_like::handler_t;

constexpr std::chrono::milliseconds _T_kIdlePoll{100};
constexpr std::chrono::milliseconds _T_kBusyPoll{50};
// Bytes one read of the header may take: the most Beast's read asks for.
constexpr std::size_t _T_kHeaderReadSize = 64 * 1024;
// Bytes one read of the body may take. The worker thread's time goes into
// system calls: a read of 1 MiB costs about what one of 64 KiB costs. The
// buffer is the pool's, shared by its exchanges, so it does not grow with the
// limit.
constexpr std::size_t _T_kBodyReadSize = 1024 * 1024;
// The most bytes the HTTP parser may hold received but not consumed: a
// chunk-size line with its extensions, or a trailer section, must fit. Chunk
// data never waits here (it goes to the file as it comes), and the header has
// Beast's own 8 KiB limit; without this cap a server could make us buffer
// without end.
constexpr std::size_t _T_kUnconsumedLimit = 64 * 1024;
// A deadline is renewed once this many more bytes have arrived: a trickle
// below it (a slowloris) still fails when the deadline passes.
constexpr std::size_t _T_kProgressQuantum = 1024;
// What a URL without a port connects to: https's 443, or http's 80 for every
// other scheme (they are all spoken as http).
constexpr char _T_kDefaultPort[] = "80";
constexpr char _T_kDefaultTlsPort[] = "443";
// The buffer of a TLS body: a TLS stream can hold decrypted bytes while its
// socket is quiet, so it is read through its own wait, into a buffer of the
// exchange's own. One read gives at most a record (16 KiB); the records that
// are there without waiting are gathered first, so that the parser and the
// file see large pieces, as on a plain connection.
constexpr std::size_t _T_kTlsReadSize = 256 * 1024;
constexpr std::size_t _T_kTlsRecordSize = 16 * 1024;

// Whether a read of a TLS stream would complete without waiting for the peer:
// decrypted bytes in the session, or encrypted ones in its input or socket.
template <class Stream>
bool _T_TlsReadable(Stream& aStream, tcp::socket& aSocket) {
  SSL* const session = aStream.native_handle();
  if (SSL_pending(session) > 0 || BIO_ctrl_pending(SSL_get_rbio(session)) > 0) return true;
  boost::system::error_code error;
  return aSocket.available(error) > 0 && !error;
}

// Characters that may stand in a path as they are (RFC 3986: pchar and "/").
bool _T_IsPathChar(unsigned char aChar) {
  if ((aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z') || (aChar >= '0' && aChar <= '9')) {
    return true;
  }
  switch (aChar) {
    case '-': case '.': case '_': case '~':                                       // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':        // sub-delims
    case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// The decoded path goes into the request line: anything that could end the
// target early (space, CR LF), start a query or fragment, or is no path
// character at all is percent-encoded again. Ordinary paths stay unchanged.
std::string _T_EncodePath(const std::string& aPath) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(aPath.size());
  for (const char c : aPath) {
    const auto byte = static_cast<unsigned char>(c);
    if (_T_IsPathChar(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

// The resolver wants an IPv6 literal without the brackets that the URL (and the
// Host field) carry.
std::string _T_ResolverHost(const std::string& aHost) {
  if (aHost.size() >= 2 && aHost.front() == '[' && aHost.back() == ']') {
    return aHost.substr(1, aHost.size() - 2);
  }
  return aHost;
}

bool _T_EqualsNoCase(std::string_view aLeft, std::string_view aRight) {
  if (aLeft.size() != aRight.size()) return false;
  for (size_t i = 0; i < aLeft.size(); ++i) {
    const auto left = static_cast<unsigned char>(aLeft[i]);
    const auto right = static_cast<unsigned char>(aRight[i]);
    if (std::tolower(left) != std::tolower(right)) return false;
  }
  return true;
}

// A port is 1 to 5 digits with a value from 1 to 65535: the resolver would
// take more digits modulo 65536 and connect somewhere the user never named.
bool _T_IsPort(std::string_view aPort) {
  if (aPort.empty() || aPort.size() > 5) return false;
  unsigned value = 0;
  for (const char c : aPort) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// The port to connect to for a parsed URL, and whether it speaks TLS (https,
// in any case), or false with the reason the URL can't be served: a port that
// is not a number from 1 to 65535, a path that does not start with "/", no
// host. No port, or an empty one, is the scheme's default.
bool _T_ServerPort(const boost::urls::url_view_base& aUrl, std::string& aPort, bool& aTls, std::string& aCause) {
  aTls = _T_EqualsNoCase(aUrl.scheme(), "https");
  const std::string_view path = aUrl.encoded_path();
  if (!path.empty() && path.front() != '/') {
    // After an authority the path is empty or starts with "/". Boost.URL reads
    // a port that is not all digits ("h:abc/x", "h:80cam/x") as the digits it
    // begins with followed by such a path: that text is what was meant as the port.
    if (aUrl.has_port()) {
      aCause = "port <" + std::string(aUrl.port()) + std::string(path.substr(0, path.find('/'))) +
               "> (not a number from 1 to 65535)";
    } else {
      aCause = "path <" + std::string(path) + "> (does not start with /)";
    }
    return false;
  }
  // The resolver would take an empty host for this machine.
  if (aUrl.host().empty()) {
    aCause = "host (missing)";
    return false;
  }
  aPort = aUrl.port();
  if (aPort.empty()) {
    aPort = aTls ? _T_kDefaultTlsPort : _T_kDefaultPort;
  } else if (!_T_IsPort(aPort)) {
    aCause = "port <" + aPort + "> (not a number from 1 to 65535)";
    return false;
  }
  return true;
}

// "Basic " and the base64 of "user:password" (RFC 7617), the escapes of the
// URL decoded, the bytes as they are (UTF-8).
std::string _T_BasicAuthorization(const std::string& aUser, const std::string& aPassword) {
  const std::string credentials = aUser + ":" + aPassword;
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                                   reinterpret_cast<const unsigned char*>(credentials.data()),
                                   static_cast<int>(credentials.size()));
  encoded.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return "Basic " + encoded;
}

// Where one GET of a request goes: the first from the stream URL, the others
// from redirects.
struct _T_hop {
  std::string host_;           // with the brackets of an IPv6 address, as the Host field has it
  std::string port_;
  std::string target_;         // path and query
  bool tls_ = false;
  std::string authorization_;  // the Authorization field, or empty
};

constexpr unsigned _T_kMaxRedirects = 5;

bool _T_IsRedirect(unsigned aStatus) {
  return aStatus == 301 || aStatus == 302 || aStatus == 303 || aStatus == 307 || aStatus == 308;
}

// Moves aHop to where a redirect's Location points (absolute, or relative to
// the hop's own URL), or gives the reason it is refused. The credentials stay
// only for the same scheme, host and port; https never leads to plain http.
bool _T_NextHop(_T_hop& aHop, const std::string& aLocation, std::string& aCause) {
  // The views below point into these texts.
  const std::string current = std::string(aHop.tls_ ? "https" : "http") + "://" + aHop.host_ + ":" + aHop.port_ +
                              aHop.target_;
  const auto base = boost::urls::parse_uri(current);
  const auto reference = boost::urls::parse_uri_reference(aLocation);
  if (!base || !reference) {
    aCause = "not a URL";
    return false;
  }
  boost::urls::url next;
  const auto resolved = boost::urls::resolve(*base, *reference, next);
  if (!resolved) {
    aCause = resolved.error().message();
    return false;
  }
  if (!_T_EqualsNoCase(next.scheme(), "http") && !_T_EqualsNoCase(next.scheme(), "https")) {
    aCause = "scheme <" + std::string(next.scheme()) + "> is not http or https";
    return false;
  }
  _T_hop to;
  if (!_T_ServerPort(next, to.port_, to.tls_, aCause)) return false;
  if (aHop.tls_ && !to.tls_) {
    aCause = "from https to plain http";
    return false;
  }
  to.host_ = next.host();
  to.target_ = _T_EncodePath(next.path());
  if (to.target_.empty()) to.target_ = "/";
  if (next.has_query()) to.target_ += "?" + std::string(next.encoded_query());
  if (to.tls_ == aHop.tls_ && _T_EqualsNoCase(to.host_, aHop.host_) && to.port_ == aHop.port_) {
    to.authorization_ = aHop.authorization_;
  }
  aHop = std::move(to);
  return true;
}

// Asks the TLS session for what https promises: SNI with the host when it is a
// DNS name (never an address), and a certificate that names the host, as a
// DNS name or as an IP address. False, with the cause, when OpenSSL refuses.
bool _T_PrepareTls(SSL* aSession, const std::string& aHost, std::string& aCause) {
  boost::system::error_code notAnAddress;
  asio::ip::make_address(aHost, notAnAddress);
  if (notAnAddress) {
    if (SSL_set_tlsext_host_name(aSession, aHost.c_str()) != 1 || SSL_set1_host(aSession, aHost.c_str()) != 1) {
      aCause = "host name <" + aHost + "> refused";
      return false;
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(aSession), aHost.c_str()) != 1) {
    aCause = "address <" + aHost + "> refused";
    return false;
  }
  return true;
}

// The cause of a failed handshake in words: OpenSSL's reason, and when the
// certificate was refused, why ("certificate verify failed: hostname mismatch").
template <class Stream>
std::string _T_TlsCause(Stream& aStream, const boost::system::error_code& aError) {
  std::string cause = aError.message();
  const long verified = SSL_get_verify_result(aStream.native_handle());
  if (verified != X509_V_OK) cause += std::string(": ") + X509_verify_cert_error_string(verified);
  return cause;
}

// The codings of a message as Beast keeps them: every field of that name, its
// comma-separated tokens, spaces trimmed. Empty when the field is absent.
std::vector<std::string> _T_Codings(const http::response_header<>& aHeader, http::field aField) {
  std::vector<std::string> codings;
  const auto fields = aHeader.equal_range(aField);
  for (auto field = fields.first; field != fields.second; ++field) {
    const std::string_view value(field->value().data(), field->value().size());
    size_t at = 0;
    while (at <= value.size()) {
      size_t end = value.find(',', at);
      if (end == std::string_view::npos) end = value.size();
      std::string_view token = value.substr(at, end - at);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) codings.emplace_back(token);
      at = end + 1;
    }
  }
  return codings;
}

std::string _T_Join(const std::vector<std::string>& aTokens) {
  std::string joined;
  for (const auto& token : aTokens) joined += (joined.empty() ? "" : ", ") + token;
  return joined;
}

// The stream's deadline, renewed by progress: a request fails only when the
// server stops delivering, never because a healthy export takes long.
class _T_progress_deadline {
 public:
  _T_progress_deadline(beast::tcp_stream& aStream, std::chrono::milliseconds aDeadline)
      : stream_(aStream), deadline_(aDeadline) {}
  void renew() {
    stream_.expires_after(deadline_);
    expiry_ = std::chrono::steady_clock::now() + deadline_;
    since_renewal_ = 0;
  }
  void progressed(std::size_t aBytes) {
    since_renewal_ += aBytes;
    if (since_renewal_ >= _T_kProgressQuantum) renew();
  }
  // When the deadline passes, for waits that do not go through the stream.
  std::chrono::steady_clock::time_point expiry() const { return expiry_; }

 private:
  beast::tcp_stream& stream_;
  std::chrono::milliseconds deadline_;
  std::chrono::steady_clock::time_point expiry_;
  std::size_t since_renewal_ = 0;
};

// Waits until a socket is readable, or fails with Beast's timeout error once
// a time passes (the socket's own wait has no deadline). The timer's handler
// may run after the wait has ended: it reaches the socket only through the
// shared state, which the wait clears once it is over.
class _T_readable_wait {
 public:
  explicit _T_readable_wait(asio::io_context& aIoc) : state_(std::make_shared<state>(aIoc)) {}
  ~_T_readable_wait() { state_->timer_.cancel(); }

  void wait(tcp::socket& aSocket, std::chrono::steady_clock::time_point aExpiry, yield_context aYield,
            boost::system::error_code& aError) {
    state_->socket_ = &aSocket;
    state_->expired_ = false;
    state_->timer_.expires_at(aExpiry);
    state_->timer_.async_wait([state = state_](const boost::system::error_code& aTimerError) {
      if (aTimerError || state->socket_ == nullptr) return;
      state->expired_ = true;
      boost::system::error_code ignored;
      state->socket_->cancel(ignored);
    });
    aSocket.async_wait(tcp::socket::wait_read, aYield[aError]);
    state_->socket_ = nullptr;
    state_->timer_.cancel();
    if (state_->expired_) aError = beast::error::timeout;
  }

 private:
  struct state {
    explicit state(asio::io_context& aIoc) : timer_(aIoc) {}
    asio::steady_timer timer_;
    tcp::socket* socket_ = nullptr;
    bool expired_ = false;
  };
  std::shared_ptr<state> state_;
};

// Hands received bytes to the HTTP parser. What the parser can't consume yet
// (a chunk-size line or a trailer cut by the end of a read) is carried to the
// next read, up to aLimit bytes: past that, buffer_overflow.
class _T_parser_feed {
 public:
  _T_parser_feed(http::response_parser<http::empty_body>& aParser, std::size_t aLimit)
      : parser_(aParser), limit_(aLimit) {}

  void feed(const char* aData, std::size_t aSize, boost::system::error_code& aError) {
    aError = {};
    while (aSize > 0 && !parser_.is_done()) {
      if (carry_.empty()) {
        const std::size_t used = parser_.put(asio::buffer(aData, aSize), aError);
        aData += used;
        aSize -= used;
        if (aError == http::error::need_more) {
          aError = {};
          if (aSize > limit_) {
            aError = http::error::buffer_overflow;
            return;
          }
          carry_.assign(aData, aSize);
          return;
        }
        if (aError) return;
        if (used == 0) return;
      } else {
        // Complete the carried element from the new bytes; the rest goes
        // straight from the read buffer once the carry is used up.
        const std::size_t take = std::min(aSize, limit_ - carry_.size());
        if (take == 0) {
          aError = http::error::buffer_overflow;
          return;
        }
        carry_.append(aData, take);
        aData += take;
        aSize -= take;
        const std::size_t used = parser_.put(asio::buffer(carry_), aError);
        carry_.erase(0, used);
        if (aError == http::error::need_more) {
          aError = {};
          continue;
        }
        if (aError) return;
      }
    }
  }

 private:
  http::response_parser<http::empty_body>& parser_;
  const std::size_t limit_;
  std::string carry_;
};

// How a coroutine of the pool ends: an exception that escaped it is logged
// (a function object, so the line carries the name it always had).
struct _T_coroutine_end {
  void operator()(std::exception_ptr aError) const {
    if (!aError) return;
    try {
      std::rethrow_exception(aError);
    } catch (const std::exception& aException) {
      LOG(1, "fail: exception <%s>", aException.what());
    }
  }
};

// The stack of every coroutine of the pool: the coroutine library's default
// size, mapped with a guard page below it. The request coroutine runs the
// caller's completion handler, which runs foreign code (a Python callback,
// and whatever the garbage collector runs there); a stack that overflows then
// stops the process at the guard page instead of writing over the heap.
boost::context::protected_fixedsize_stack _T_CoroutineStack() { return boost::context::protected_fixedsize_stack(); }

struct query_args {
  query_args(std::string aHost, std::string aPort, std::string aSourceUrl, std::string aTargetFile,
             std::chrono::seconds aToutSec, handler_t aHandler)
      : host_(std::move(aHost)),
        port_(std::move(aPort)),
        source_url_(std::move(aSourceUrl)),
        target_file_(std::move(aTargetFile)),
        tout_sec_(std::move(aToutSec)),
        handler_(std::move(aHandler)) {}

  std::string host_;
  std::string port_;
  std::string source_url_;
  std::string target_file_;
  std::chrono::seconds tout_sec_;  // not read by the exchange, which keeps its fixed deadlines
  handler_t handler_;
  bool tls_ = false;           // https: the exchange runs over TLS
  std::string authorization_;  // the Authorization field from the URL's credentials, or empty
};

using query_args_t = std::shared_ptr<query_args>;

class storage_client final : public storage_client_like {
 public:
  storage_client(int max_concurrent, std::chrono::milliseconds aDeadline);
  ~storage_client() override;

  void start() override;
  bool testBusy() override;
  void stop() override;
  void getStats(storage_client_stats& aStats) override;
  void loadVideoAsync(const std::string& aHost, const std::string& aPort, const std::string& aSourceUrl,
                      const std::string& aTargetFile, const unsigned int aToutSec, handler_t aHandler) override;
  void loadVideoAsync(const std::string& aSourceUrl, const std::string& aTargetFile, const uint64_t aTargetMinTs,
                      const uint64_t aTargetMaxTs, const unsigned int aToutSec, handler_t aHandler) override;

 private:
  // Queues a request that both public forms have made.
  void loadVideoAsync(query_args_t aQuery);
  uint64_t getPendngQueryCount();
  uint64_t getActiveQueryCount() const;
  void doManyWork(yield_context aYieldContext);
  // The coroutine of one request: its exchange, then its one callback. A
  // function object, so that its log lines carry the name they always had.
  struct request_run {
    storage_client* client_;
    query_args_t query_;
    void operator()(yield_context aYieldContext) const;
  };
  video_info doOneWork(query_args_t aQuery, yield_context aYieldContext);
  // Cuts the scheduler's wait short; worker thread only (the timer is not thread-safe).
  void wakeScheduler();
  // The pool's TLS settings, made at the first use; worker thread only.
  asio::ssl::context& tlsContext();

  asio::io_context ioc_;
  std::unique_ptr<std::thread> ioc_thread_;
  std::queue<query_args_t> pending_queries_queue_;
  std::mutex pending_queries_mutex_;
  std::atomic<int> active_query_count_{0};
  std::atomic<int> active_query_limit_;
  std::atomic<uint64_t> stats_query_total_{0};
  std::atomic<uint64_t> stats_query_success_{0};
  std::atomic<uint64_t> stats_query_failure_{0};
  std::atomic<bool> started_{false};
  // Counts the starts. A scheduler left suspended by stop() wakes up again when
  // the loop is restarted; it sees that a newer start owns the queue and ends,
  // so that one scheduler runs at a time.
  std::atomic<unsigned> run_count_{0};
  // The TLS settings of every https exchange of the pool: made at the first
  // one, on the worker thread, so that plain http never touches OpenSSL.
  std::unique_ptr<asio::ssl::context> tls_context_;
  // The body read buffer, shared by the pool's exchanges: they run on one
  // thread and never hold it across a wait. Made at the first body read.
  std::unique_ptr<char[]> body_buffer_;
  // The timer the scheduler waits on between looks at the queue. A new
  // request or a finished one cancels the wait, so that work starts at once;
  // the waits only bound how long the scheduler sleeps when nothing happens.
  asio::steady_timer poll_timer_{ioc_};
  const std::chrono::milliseconds deadline_;
  // Whether the pool has said that credentials go over plain http.
  std::atomic<bool> plain_credentials_said_{false};
};

storage_client::storage_client(int max_concurrent, std::chrono::milliseconds aDeadline)
    : active_query_limit_(max_concurrent), deadline_(aDeadline) {}

storage_client::~storage_client() {
  if (started_) {
    LOG(2, "fail: started:true");
    try {
      stop();
    } catch (const std::exception& aError) {
      LOG(1, "fail: exception <%s>", aError.what());
    }
  }
  // The members go in reverse order: the queue, the thread object, then the
  // loop, whose destruction unwinds the coroutines that stop() abandoned
  // (closing their sockets and files without calling their handlers).
}

void storage_client::start() {
  LOG(5, "exec");
  if (started_.exchange(true)) {
    LOG(2, "fail: already started");
    return;
  }
  try {
    // A loop stopped by stop() stays stopped until it is restarted; no thread runs it now.
    ioc_.restart();
    ++run_count_;
    ioc_thread_ = std::make_unique<std::thread>([this] {
      try {
        auto workGuard = asio::make_work_guard(ioc_);
        asio::spawn(
            ioc_, std::allocator_arg, _T_CoroutineStack(),
            [this](yield_context aYieldContext) { doManyWork(aYieldContext); }, _T_coroutine_end{});
        ioc_.run();
      } catch (const std::exception& aError) {
        LOG(1, "fail: exception <%s>", aError.what());
      }
    });
  } catch (...) {
    // No worker runs: the client stays stopped, and the caller learns why.
    started_ = false;
    throw;
  }
  LOG(4, "done");
}

bool storage_client::testBusy() { return getPendngQueryCount() != 0 || getActiveQueryCount() != 0; }

void storage_client::stop() {
  LOG(5, "exec");
  // A handler on the worker thread can't wait for its own thread to end. Refuse
  // before anything changes, so that the client keeps working and can still be
  // stopped (and destroyed) from another thread.
  if (ioc_thread_ && ioc_thread_->get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  if (!started_.exchange(false)) {
    LOG(2, "fail: already stopped");
    return;
  }
  ioc_.stop();
  if (ioc_thread_ && ioc_thread_->joinable()) {
    ioc_thread_->join();
  }
  {
    std::lock_guard<std::mutex> lock(pending_queries_mutex_);
    while (!pending_queries_queue_.empty()) {
      query_args_t query = std::move(pending_queries_queue_.front());
      pending_queries_queue_.pop();
      // One handler that throws must not cost the others their call.
      try {
        query->handler_(kS_CANCELED, nullptr);
      } catch (const std::exception& aError) {
        LOG(1, "fail: exception <%s>", aError.what());
      }
    }
  }
  LOG(4, "done");
}

void storage_client::getStats(storage_client_stats& aStats) {
  aStats.query_total_ = stats_query_total_;
  aStats.query_success_ = stats_query_success_;
  aStats.query_failure_ = stats_query_failure_;
  aStats.query_pending_ = getPendngQueryCount();
  aStats.query_active_ = getActiveQueryCount();
}

void storage_client::loadVideoAsync(const std::string& aHost, const std::string& aPort, const std::string& aSourceUrl,
                                    const std::string& aTargetFile, const unsigned int aToutSec, handler_t aHandler) {
  loadVideoAsync(std::make_shared<query_args>(aHost, aPort, aSourceUrl, aTargetFile, std::chrono::seconds(aToutSec),
                                              std::move(aHandler)));
}

void storage_client::loadVideoAsync(query_args_t aQuery) {
  const query_args_t& query = aQuery;
  LOG(4, "exec: file:<%s>", query->target_file_.c_str());
  // Checked outside the lock first: a cancellation handler (called by stop()
  // with the lock held) that makes a new request is refused here.
  if (!started_) {
    LOG(1, "fail: started:false");
    query->handler_(kS_FAIL, nullptr);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pending_queries_mutex_);
    // Checked again under the lock: stop() clears started_ before it drains
    // the queue under this lock, so a request pushed here is either drained
    // by that stop() or refused, never left behind.
    if (started_) {
      pending_queries_queue_.push(query);
      ++stats_query_total_;
      // A free slot: start it now rather than at the scheduler's next look.
      // Posted, since the timer belongs to the worker thread.
      if (active_query_count_ < active_query_limit_) asio::post(ioc_, [this] { wakeScheduler(); });
      return;
    }
  }
  LOG(1, "fail: started:false");
  query->handler_(kS_FAIL, nullptr);
}

void storage_client::loadVideoAsync(const std::string& aSourceUrl, const std::string& aTargetFile,
                                    const uint64_t aTargetMinTs, const uint64_t aTargetMaxTs,
                                    const unsigned int aToutSec, handler_t aHandler) {
  const auto parsed = boost::urls::parse_uri(aSourceUrl);
  if (!parsed) {
    LOG(1, "fail: parse_uri <%s> (%s)", StorageClient__MaskUrl(aSourceUrl).c_str(), parsed.error().message().c_str());
    aHandler(kS_INVALID_PARAMS, nullptr);
    return;
  }
  const boost::urls::url_view& url = *parsed;
  std::string port;
  bool tls = false;
  std::string cause;
  if (!_T_ServerPort(url, port, tls, cause)) {
    LOG(1, "fail: %s", cause.c_str());
    aHandler(kS_INVALID_PARAMS, nullptr);
    return;
  }
  // The URL's own query parameters follow the export's, which they must not name.
  for (const auto param : url.params()) {
    if (param.key == "format" || param.key == "begin" || param.key == "end" || param.key == "summary") {
      LOG(1, "fail: query parameter <%s> (reserved for the export)", param.key.c_str());
      aHandler(kS_INVALID_PARAMS, nullptr);
      return;
    }
  }
  std::string authorization;
  if (url.has_userinfo()) {
    authorization = _T_BasicAuthorization(url.user(), url.password());
    // Many camera networks run plain http: say it once per pool, and go on.
    if (!tls && !plain_credentials_said_.exchange(true)) {
      LOG(2, "fail: credentials to <%s> travel unencrypted (plain http)", url.host().c_str());
    }
  }
  std::string target = _T_EncodePath(url.path());
  target += "/export?format=isom&begin=";
  target += std::to_string(aTargetMinTs);
  target += "&end=";
  target += std::to_string(aTargetMaxTs);
  target += "&summary=basic";
  if (!url.encoded_query().empty()) target += "&" + std::string(url.encoded_query());
  auto query = std::make_shared<query_args>(url.host(), port, target, aTargetFile, std::chrono::seconds(aToutSec),
                                            std::move(aHandler));
  query->tls_ = tls;
  query->authorization_ = std::move(authorization);
  loadVideoAsync(std::move(query));
}

uint64_t storage_client::getPendngQueryCount() {
  std::lock_guard<std::mutex> lock(pending_queries_mutex_);
  return pending_queries_queue_.size();
}

uint64_t storage_client::getActiveQueryCount() const {
  const int active = active_query_count_;
  return active > 0 ? static_cast<uint64_t>(active) : 0;
}

void storage_client::doManyWork(yield_context aYieldContext) {
  LOG(4, "exec");
  const unsigned run = run_count_;
  boost::system::error_code ignored;
  while (started_ && run == run_count_) {
    query_args_t query;
    bool queueEmpty = false;
    {
      std::lock_guard<std::mutex> lock(pending_queries_mutex_);
      queueEmpty = pending_queries_queue_.empty();
      if (!queueEmpty && active_query_count_ < active_query_limit_) {
        query = std::move(pending_queries_queue_.front());
        pending_queries_queue_.pop();
      }
    }
    if (!query) {
      // Nothing can run before the wait starts: a wake posted meanwhile runs
      // only once this coroutine waits, so no wake is lost.
      poll_timer_.expires_after(queueEmpty ? _T_kIdlePoll : _T_kBusyPoll);
      poll_timer_.async_wait(aYieldContext[ignored]);
      continue;
    }
    // Counted here rather than inside the new coroutine, so that the limit
    // holds whether or not the coroutine has run yet at the next check.
    ++active_query_count_;
    try {
      asio::spawn(ioc_, std::allocator_arg, _T_CoroutineStack(), request_run{this, query}, _T_coroutine_end{});
    } catch (const std::exception& aError) {
      // No coroutine (no stack for it): the request ends here as failed.
      LOG(1, "fail: exception <%s>", aError.what());
      --active_query_count_;
      ++stats_query_failure_;
      query->handler_(kS_FAIL, nullptr);
    }
  }
  LOG(4, "done");
}

void storage_client::request_run::operator()(yield_context aYieldContext) const {
  video_info videoInfo;
  bool done = false;
  // Only the library's own and the standard exceptions are caught: the
  // unwinding of an abandoned coroutine must pass.
  try {
    videoInfo = client_->doOneWork(query_, aYieldContext);
    done = true;
  } catch (const generic_error&) {
    // doOneWork has logged the cause.
  } catch (const std::exception& aError) {
    LOG(1, "fail: exception <%s>", aError.what());
  }
  --client_->active_query_count_;
  client_->wakeScheduler();  // the slot is free for the next request
  if (done) {
    ++client_->stats_query_success_;
    query_->handler_(kS_DONE, &videoInfo);
  } else {
    ++client_->stats_query_failure_;
    query_->handler_(kS_FAIL, nullptr);
  }
}

void storage_client::wakeScheduler() { poll_timer_.cancel(); }

asio::ssl::context& storage_client::tlsContext() {
  if (!tls_context_) {
    // TLS 1.2 or newer; the chain checked against the system's trust store
    // (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR work as for
    // curl). There is no way to switch verification off.
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer);
    tls_context_ = std::move(context);
  }
  return *tls_context_;
}

video_info storage_client::doOneWork(query_args_t aQuery, yield_context aYieldContext) {
  boost::system::error_code errorCode;
  // Where the request goes; a redirect moves it.
  _T_hop hop{aQuery->host_, aQuery->port_, aQuery->source_url_, aQuery->tls_, aQuery->authorization_};

  std::optional<beast::tcp_stream> httpServer;
  std::optional<asio::ssl::stream<beast::tcp_stream&>> tlsServer;
  // Runs an operation on the stream the exchange speaks through.
  auto onServer = [&](auto&& aOperation) { return tlsServer ? aOperation(*tlsServer) : aOperation(*httpServer); };
  std::optional<_T_progress_deadline> progress;
  Internal::response_body_parser_up_t multipartParser;
  auto chunkBodyHandler = [&multipartParser](std::uint64_t /*aChunkBodyRemain*/, std::string_view aChunkBodyPart,
                                             boost::system::error_code& aRetCode) -> std::size_t {
    aRetCode = {};
    multipartParser->handleChunkData(aChunkBodyPart.data(), aChunkBodyPart.size());
    return aChunkBodyPart.size();
  };
  std::optional<beast::flat_buffer> httpBuffer;
  std::optional<http::response_parser<http::empty_body>> httpReplyParser;

  for (unsigned redirects = 0;; ++redirects) {
    // Look up the VMS address (no deadline of its own). An address with a
    // numeric port needs no lookup: the resolver would only add a round trip
    // through its own thread to the start of every request.
    std::vector<tcp::endpoint> endpoints;
    const std::string resolverHost = _T_ResolverHost(hop.host_);
    boost::system::error_code notAnAddress;
    const auto address = asio::ip::make_address(resolverHost, notAnAddress);
    if (!notAnAddress && _T_IsPort(hop.port_)) {
      endpoints.emplace_back(address, static_cast<unsigned short>(std::stoul(hop.port_)));
    } else {
      tcp::resolver resolver(ioc_);
      const auto resolved = resolver.async_resolve(resolverHost, hop.port_, aYieldContext[errorCode]);
      if (errorCode) {
        LOG(1, "fail: resolver::async_resolve (%s)", errorCode.message().c_str());
        throw internal_error();
      }
      for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
    }

    // Connect, trying the endpoints in order (a redirect's hop on a new connection).
    tlsServer.reset();
    httpServer.emplace(ioc_);
    httpServer->expires_after(deadline_);
    httpServer->async_connect(endpoints, aYieldContext[errorCode]);
    if (errorCode) {
      LOG(1, "fail: tcp_stream::async_connect (%s)", errorCode.message().c_str());
      throw internal_error();
    }

    // For https, the TLS handshake, within what is left of connect's deadline.
    if (hop.tls_) {
      tlsServer.emplace(*httpServer, tlsContext());
      std::string cause;
      if (!_T_PrepareTls(tlsServer->native_handle(), resolverHost, cause)) {
        LOG(1, "fail: ssl_stream::async_handshake (%s)", cause.c_str());
        throw internal_error();
      }
      tlsServer->async_handshake(asio::ssl::stream_base::client, aYieldContext[errorCode]);
      if (errorCode) {
        LOG(1, "fail: ssl_stream::async_handshake (%s)", _T_TlsCause(*tlsServer, errorCode).c_str());
        throw internal_error();
      }
    }

    // One GET with exactly two fields, and the credentials of the URL as a
    // third; no Content-Length for the empty body.
    http::request<http::string_body> httpQuery{http::verb::get, hop.target_, 11};
    httpQuery.set(http::field::host, hop.host_);
    httpQuery.set(http::field::user_agent, "TARN/0.37.x");
    if (!hop.authorization_.empty()) httpQuery.set(http::field::authorization, hop.authorization_);

    // From here the request fails only when the server stops delivering: every
    // KiB that arrives renews the deadline, so an export of any length succeeds
    // while a stall or a trickle ends once the deadline passes.
    progress.emplace(*httpServer, deadline_);
    progress->renew();
    onServer([&](auto& aServer) { return http::async_write(aServer, httpQuery, aYieldContext[errorCode]); });
    if (errorCode) {
      LOG(1, "fail: tcp_stream::async_write (%s)", errorCode.message().c_str());
      throw internal_error();
    }

    // Creates or truncates the target file, before the first response is
    // read; throws the parser's own error when it can't. Nothing of a
    // redirect's response reaches it.
    if (!multipartParser) multipartParser = Internal::ResponseBodyParser__CreateVideo(aQuery->target_file_);
    // The header read's buffer. Its ceiling bounds what the parser may hold
    // unconsumed; body bytes that come with the header are left here.
    httpBuffer.emplace(_T_kUnconsumedLimit);
    httpBuffer->reserve(_T_kHeaderReadSize);

    // Read the header of the final response: interim (1xx) responses before it
    // are skipped. Body bytes that came with the header wait in the buffer.
    for (;;) {
      httpReplyParser.emplace();
      httpReplyParser->body_limit(std::numeric_limits<std::uint64_t>::max());
      httpReplyParser->on_chunk_body(chunkBodyHandler);
      while (!httpReplyParser->is_header_done()) {
        const std::size_t parsed = onServer([&](auto& aServer) {
          return http::async_read_some(aServer, *httpBuffer, *httpReplyParser, aYieldContext[errorCode]);
        });
        if (errorCode) {
          LOG(1, "fail: tcp_stream::async_read_header (%s)", errorCode.message().c_str());
          throw internal_error();
        }
        progress->progressed(parsed);
      }
      const unsigned status = httpReplyParser->get().result_int();
      if (status == 101) {
        // We asked for no upgrade: what follows is not HTTP any more.
        LOG(1, "fail: status <101> (%s: no upgrade was asked for)",
            std::string(httpReplyParser->get().reason()).c_str());
        throw internal_error();
      }
      if (status < 100 || status >= 200) break;
      LOG(4, "done: interim status <%u> skipped", status);
    }

    // A redirect: the next hop, on a new connection. The credentials go
    // again only where they went first, and never from https to plain http.
    const auto& response = httpReplyParser->get();
    const auto location = response.find(http::field::location);
    if (!_T_IsRedirect(response.result_int()) || location == response.end()) break;
    const std::string to(location->value());
    if (redirects == _T_kMaxRedirects) {
      LOG(1, "fail: redirect <%s> (more than %u redirects)", StorageClient__MaskUrl(to).c_str(), _T_kMaxRedirects);
      throw internal_error();
    }
    std::string cause;
    if (!_T_NextHop(hop, to, cause)) {
      LOG(1, "fail: redirect <%s> (%s)", StorageClient__MaskUrl(to).c_str(), cause.c_str());
      throw internal_error();
    }
    LOG(3, "done: redirect %u <%s>", response.result_int(), StorageClient__MaskUrl(to).c_str());
  }

  const auto& header = httpReplyParser->get();
  const unsigned status = header.result_int();
  if ((status < 200 || status >= 300) && !httpReplyParser->chunked()) {
    // No export comes in any other framing: the status is the cause (a
    // refused password, a missing stream), said instead of what the body
    // read would say ("unexpected body").
    LOG(1, "fail: status <%u> (%s)", status, std::string(header.reason()).c_str());
    throw internal_error();
  }
  if (status < 200 || status >= 300) {
    // Not a failure by itself (a VMS may answer an export with 404), but the
    // line that says why when the body then is no export.
    LOG(2, "fail: status <%u> (%s)", status, std::string(header.reason()).c_str());
  }
  // Bytes of a coding we do not decode must never reach the file as video.
  const auto contentCodings = _T_Codings(header, http::field::content_encoding);
  for (const auto& coding : contentCodings) {
    if (!_T_EqualsNoCase(coding, "identity")) {
      LOG(1, "fail: unsupported coding <%s> (Content-Encoding)", _T_Join(contentCodings).c_str());
      throw internal_error();
    }
  }
  const auto transferCodings = _T_Codings(header, http::field::transfer_encoding);
  if (!transferCodings.empty() && (transferCodings.size() != 1 || !_T_EqualsNoCase(transferCodings[0], "chunked"))) {
    LOG(1, "fail: unsupported coding <%s> (Transfer-Encoding)", _T_Join(transferCodings).c_str());
    throw internal_error();
  }
  const auto contentType = header.find(http::field::content_type);
  if (contentType == header.end()) {
    LOG(1, "fail: find (header:Content-Type)");
    throw internal_error();
  }
  multipartParser->setBoundary(std::string(contentType->value()));

  // Stream the chunked body into the multipart parser: wait until the socket
  // is readable, read what is there into the pool's buffer without blocking,
  // and hand it all on before the next wait. A TLS stream is read through its
  // own wait instead, into a buffer of this exchange.
  httpReplyParser->eager(true);
  _T_parser_feed feed(*httpReplyParser, _T_kUnconsumedLimit);
  const auto buffered = httpBuffer->data();
  feed.feed(static_cast<const char*>(buffered.data()), buffered.size(), errorCode);
  httpBuffer->consume(httpBuffer->size());
  std::unique_ptr<char[]> tlsBuffer;
  if (tlsServer) {
    tlsBuffer = std::make_unique<char[]>(_T_kTlsReadSize);
  } else if (!body_buffer_) {
    body_buffer_ = std::make_unique<char[]>(_T_kBodyReadSize);
  }
  char* const readBuffer = tlsServer ? tlsBuffer.get() : body_buffer_.get();
  tcp::socket& socket = httpServer->socket();
  if (!errorCode && !tlsServer) socket.non_blocking(true, errorCode);
  _T_readable_wait readable(ioc_);
  while (!errorCode && !httpReplyParser->is_done()) {
    std::size_t received = 0;
    if (tlsServer) {
      // Gather the records that are there without waiting, so that the
      // parsers and the file see large pieces, as on a plain connection.
      std::size_t read = 0;
      do {
        read = tlsServer->async_read_some(asio::buffer(readBuffer + received, _T_kTlsReadSize - received),
                                          aYieldContext[errorCode]);
        received += read;
      } while (!errorCode && read > 0 && _T_kTlsReadSize - received >= _T_kTlsRecordSize &&
               _T_TlsReadable(*tlsServer, socket));
      // A peer that closes without its close_notify cuts the TLS stream
      // short: like a TCP close, it ends a body only where the framing allows.
      if (errorCode == asio::ssl::error::stream_truncated) errorCode = asio::error::eof;
    } else {
      readable.wait(socket, progress->expiry(), aYieldContext, errorCode);
      if (errorCode) break;
      received = socket.read_some(asio::buffer(readBuffer, _T_kBodyReadSize), errorCode);
      if (errorCode == asio::error::would_block || errorCode == asio::error::try_again) {
        errorCode = {};
        continue;
      }
    }
    // What arrived is handed on before a failure or the end is looked at, so
    // a failing exchange leaves in the file every byte that arrived.
    boost::system::error_code fed;
    feed.feed(readBuffer, received, fed);
    progress->progressed(received);
    if (fed) {
      errorCode = fed;
      break;
    }
    // Bytes past the body's end, a close, or a failure after it do not undo
    // a complete body.
    if (httpReplyParser->is_done()) {
      errorCode = {};
      break;
    }
    if (errorCode == asio::error::eof) {
      // The end of the connection ends a body only where its framing allows.
      httpReplyParser->put_eof(errorCode);
      break;
    }
  }
  if (errorCode == http::error::buffer_overflow) {
    LOG(1, "fail: tcp_stream::async_read (a chunk-size line or trailer over %zu bytes)", _T_kUnconsumedLimit);
    throw internal_error();
  }
  if (errorCode) {
    LOG(1, "fail: tcp_stream::async_read (%s)", errorCode.message().c_str());
    throw internal_error();
  }

  // Shut down; a peer that has already gone leaves nothing to shut down.
  httpServer->socket().shutdown(tcp::socket::shutdown_both, errorCode);
  if (errorCode && errorCode != boost::system::errc::not_connected) {
    LOG(1, "fail: socket::shutdown (%s)", errorCode.message().c_str());
    throw internal_error();
  }

  video_info videoInfo;
  if (!multipartParser->getVideoInfo(videoInfo)) {
    LOG(1, "fail: getVideoInfo");
    throw internal_error();
  }
  LOG(3, "done: file-ts:[%s, %s]", videoInfo.min_ts_.c_str(), videoInfo.max_ts_.c_str());
  return videoInfo;
}

}  // namespace

storage_client_up_t StorageClient__Create(int aMaxConcurrentDownloads) {
  return std::make_unique<storage_client>(aMaxConcurrentDownloads, Internal::kSTORAGE_PROGRESS_DEADLINE);
}

namespace Internal {

storage_client_up_t StorageClient__CreateWithDeadline(int aMaxConcurrentDownloads,
                                                      std::chrono::milliseconds aDeadline) {
  return std::make_unique<storage_client>(aMaxConcurrentDownloads, aDeadline);
}

}  // namespace Internal

}}}  // namespace Tarn::Support::Viinex
