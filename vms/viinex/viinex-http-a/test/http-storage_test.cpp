// Storage client and export exchange against a scripted loopback server.
#include <tarn/support/viinex/http/storage.h>
#include <tarn/support/viinex/internal/http-storage-options.h>
#include <tarn/testing/export_bodies.h>
#include <tarn/testing/log_capture.h>
#include <tarn/testing/loopback_server.h>
#include <tarn/testing/peak_rss.h>
#include <tarn/testing/scratch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>

namespace Tarn { namespace Support { namespace Viinex { namespace {

using Testing::exchange_record;
using Testing::Fixture__Chunked;
using Testing::Fixture__Multipart;
using Testing::Fixture__Summary;
using Testing::Fixture__VideoBytes;
using Testing::LogCapture__Dump;
using Testing::LogCapture__Has;
using Testing::loopback_server;
using Testing::scratch_dir;
using Testing::Scratch__ReadFile;
using Testing::scripted_reply;

bool _T_Exists(const std::string& aPath) { return std::filesystem::exists(aPath); }

// How many descriptors of this process have aPath open.
size_t _T_OpenCount(const std::string& aPath) {
  size_t count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target == aPath) ++count;
  }
  return count;
}

struct completion {
  size_t index_ = 0;
  stat_t stat_ = kS_FAIL;
  bool has_info_ = false;
  video_info info_;
  std::thread::id thread_;
};

// Records every handler call, in call order.
class completion_log {
 public:
  storage_client_like::handler_t handler(size_t aIndex) {
    return [this, aIndex](stat_t aStat, const video_info* aInfo) {
      completion call;
      call.index_ = aIndex;
      call.stat_ = aStat;
      call.has_info_ = aInfo != nullptr;
      if (aInfo != nullptr) call.info_ = *aInfo;
      call.thread_ = std::this_thread::get_id();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
      }
      cv_.notify_all();
    };
  }
  // Waits (with a generous safety net) until aCount calls were recorded.
  bool waitFor(size_t aCount, std::chrono::seconds aLimit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, aLimit, [&] { return calls_.size() >= aCount; });
  }
  std::vector<completion> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<completion> calls_;
};

// Holds a thread inside one allocation of a chosen size, so that a test can
// act while a call is half done. Armed per thread; fires once.
constexpr size_t _T_kPausingSize = 5001;
thread_local bool _T_PauseArmed = false;

class pause_point {
 public:
  void pauseHere() {
    std::unique_lock<std::mutex> lock(mutex_);
    paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return resumed_; });
  }
  // False when the thread never got there (a memory checker that brings its
  // own allocation functions takes the pause point away).
  bool waitPaused() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return paused_; });
  }
  void resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    resumed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool resumed_ = false;
};
pause_point _T_Pause;

const char* const kBoundary = "EXPORT-b0undary";

std::string _T_GoodBody(const std::string& aVideo) {
  return Fixture__Multipart(kBoundary, aVideo,
                            Fixture__Summary(static_cast<uint32_t>(aVideo.size()), 1280, 720, "2024-01-02T03:04:05.000Z",
                                             "2024-01-02T03:05:05.000Z"));
}

// A complete export response (status 200, chunked, 4 KiB chunks) in one piece.
std::string _T_GoodResponse(const std::string& aVideo) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=") + kBoundary +
         "\r\nTransfer-Encoding: chunked\r\n\r\n" + Fixture__Chunked(_T_GoodBody(aVideo), 4096);
}

// aCount bytes of filler in 64 KiB pieces, then aEnd: a reply as long as a
// hostile server makes it, at the cost of one piece of memory.
std::function<bool(std::string&)> _T_Filler(size_t aCount, std::string aEnd) {
  auto left = std::make_shared<size_t>(aCount);
  auto ended = std::make_shared<bool>(false);
  return [left, ended, aEnd](std::string& aPiece) {
    if (*left == 0) {
      if (*ended) return false;
      *ended = true;
      aPiece = aEnd;
      return true;
    }
    const size_t size = std::min<size_t>(*left, 64 * 1024);
    aPiece.assign(size, 'x');
    *left -= size;
    return true;
  };
}

scripted_reply _T_Reply(std::string aResponse) {
  scripted_reply reply;
  reply.pieces_.push_back(std::move(aResponse));
  return reply;
}

std::string _T_ExpectedRequest(const std::string& aTarget, const std::string& aHost) {
  return "GET " + aTarget + " HTTP/1.1\r\nHost: " + aHost + "\r\nUser-Agent: TARN/0.37.x\r\n\r\n";
}

class StorageClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Testing::LogCapture__Clear(); }
  scratch_dir dir_{"tarn-storage"};
  completion_log done_;
};

// The stream URL becomes host, port and request target; the request on the
// wire is exactly the request line and the two fields, written once.
TEST_F(StorageClientTest, StreamUrlGivesTheExportRequestOnTheWire) {
  const std::string video = Fixture__VideoBytes(3000);
  loopback_server server([&](const std::string&) { return _T_Reply(_T_GoodResponse(video)); });
  struct row {
    std::string path_;  // the URL after host and port
    uint64_t min_;
    uint64_t max_;
    std::string target_;
  };
  const std::string query = "/export?format=isom&begin=";
  const std::vector<row> rows = {
      // The URL's query follows the export's parameters as written; the fragment is dropped.
      {"/a/b?x=1&y=2#frag", 5, 10, "/a/b/export?format=isom&begin=5&end=10&summary=basic&x=1&y=2"},
      {"/c?token=a%20b%26c&flag", 1, 2, "/c/export?format=isom&begin=1&end=2&summary=basic&token=a%20b%26c&flag"},
      {"", 0, std::numeric_limits<uint64_t>::max(),
       "/export?format=isom&begin=0&end=18446744073709551615&summary=basic"},
      {"/", 7, 8, "//export?format=isom&begin=7&end=8&summary=basic"},
      {"/v1/cam-1_~.!$&'()*+,;=:@/", 1, 2, "/v1/cam-1_~.!$&'()*+,;=:@//export?format=isom&begin=1&end=2&summary=basic"},
      {"/cam%41%2Fx", 1, 2, "/camA/x/export?format=isom&begin=1&end=2&summary=basic"},
      // Decoded characters that would break the request line are encoded again.
      {"/cam%201", 1, 2, "/cam%201/export?format=isom&begin=1&end=2&summary=basic"},
      {"/a%0D%0AX-Injected:%20yes%0D%0A", 1, 2,
       "/a%0D%0AX-Injected:%20yes%0D%0A/export?format=isom&begin=1&end=2&summary=basic"},
      {"/x%3Fy=1%23z", 1, 2, "/x%3Fy=1%23z/export?format=isom&begin=1&end=2&summary=basic"},
      {"/%C3%A9t%c3%a9%25%22%3C%3E%5C%5E%60%7B%7C%7D%7F%00", 1, 2,
       "/%C3%A9t%C3%A9%25%22%3C%3E%5C%5E%60%7B%7C%7D%7F%00/export?format=isom&begin=1&end=2&summary=basic"},
  };
  auto client = StorageClient__Create(1);
  client->start();
  for (size_t i = 0; i < rows.size(); ++i) {
    client->loadVideoAsync(server.url(rows[i].path_), dir_.file("row.mp4"), rows[i].min_, rows[i].max_, 60,
                           done_.handler(i));
    ASSERT_TRUE(done_.waitFor(i + 1)) << rows[i].path_;
    // The exchange is over for the server once the client has closed.
    ASSERT_TRUE(server.waitUntil([&] { return server.endedLocked(i); })) << rows[i].path_;
    const exchange_record exchange = server.exchanges().at(i);
    EXPECT_EQ(exchange.target_, rows[i].target_) << rows[i].path_;
    EXPECT_EQ(exchange.received_, _T_ExpectedRequest(rows[i].target_, "127.0.0.1")) << rows[i].path_;
    EXPECT_EQ(done_.calls().at(i).stat_, kS_DONE) << rows[i].path_ << "\n" << LogCapture__Dump();
  }
  EXPECT_EQ(server.connections(), rows.size());
}

TEST_F(StorageClientTest, IPv6LiteralIsResolvedWithoutBracketsAndSentWithThem) {
  const std::string video = Fixture__VideoBytes(100);
  std::unique_ptr<loopback_server> server;
  try {
    server = std::make_unique<loopback_server>([&](const std::string&) { return _T_Reply(_T_GoodResponse(video)); },
                                               AF_INET6);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto client = StorageClient__Create(1);
  client->start();
  client->loadVideoAsync(server->url("/cam"), dir_.file("v6.mp4"), 1, 2, 60, done_.handler(0));
  ASSERT_TRUE(done_.waitFor(1));
  EXPECT_EQ(done_.calls()[0].stat_, kS_DONE) << LogCapture__Dump();
  ASSERT_TRUE(server->waitUntil([&] { return server->endedLocked(0); }));
  EXPECT_EQ(server->exchanges()[0].received_,
            _T_ExpectedRequest("/cam/export?format=isom&begin=1&end=2&summary=basic", "[::1]"));
}

// A URL without a port, or with an empty one, reaches http's port 80; the
// scheme is any case.
TEST_F(StorageClientTest, UrlWithoutAPortReachesPort80) {
  const std::string video = Fixture__VideoBytes(1000);
  std::unique_ptr<loopback_server> server;
  try {
    server = std::make_unique<loopback_server>([&](const std::string&) { return _T_Reply(_T_GoodResponse(video)); },
                                               AF_INET, 80);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port 80 can't be bound here (not root, or taken)";
  }
  auto client = StorageClient__Create(1);
  client->start();
  const std::vector<std::string> urls = {"http://127.0.0.1/cam", "HTTP://127.0.0.1:/cam", "vms://127.0.0.1/cam"};
  for (size_t i = 0; i < urls.size(); ++i) {
    client->loadVideoAsync(urls[i], dir_.file("80.mp4"), 1, 2, 60, done_.handler(i));
    ASSERT_TRUE(done_.waitFor(i + 1));
    EXPECT_EQ(done_.calls()[i].stat_, kS_DONE) << urls[i] << "\n" << LogCapture__Dump();
  }
  ASSERT_TRUE(server->waitUntil([&] { return server->arrivalsLocked() == urls.size(); }));
  // The Host field carries the host alone, as with any port.
  EXPECT_EQ(server->exchanges()[0].received_,
            _T_ExpectedRequest("/cam/export?format=isom&begin=1&end=2&summary=basic", "127.0.0.1"));
}

// A password and query values never reach a log line: they are masked where
// the text is made, the user name kept.
TEST(StorageUrlMask, PasswordsAndQueryValuesAreMasked) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"http://vms:8080/cam", "http://vms:8080/cam"},
      {"https://alice:s3cret@vms/cam", "https://alice:***@vms/cam"},
      {"https://alice@vms/cam", "https://alice@vms/cam"},
      {"http://alice:p%40ss:word@[::1]:80/cam?token=t0k&x=&flag#frag",
       "http://alice:***@[::1]:80/cam?token=***&x=***&***#frag"},
      {"http://a:b@c@vms/cam", "http://a:***@vms/cam"},
      {"http://vms/cam?", "http://vms/cam?"},
      {"http://vms/cam#x?y=1", "http://vms/cam#x?y=1"},
      {"vms:cam1?secret", "vms:cam1?***"},
      {"/relative/path?token=abc", "/relative/path?token=***"},
      {"not a url at all", "not a url at all"},
      {"http://al ice:pw@vms/cam", "http://al ice:***@vms/cam"},
  };
  for (const auto& row : rows) EXPECT_EQ(StorageClient__MaskUrl(row.first), row.second) << row.first;
}

// The credentials of the URL travel as a third field, Basic, the escapes
// decoded; over plain http the pool says once that they are unencrypted.
TEST_F(StorageClientTest, UrlCredentialsBecomeBasicAuthorization) {
  const std::string video = Fixture__VideoBytes(1000);
  loopback_server server([&](const std::string&) { return _T_Reply(_T_GoodResponse(video)); });
  auto client = StorageClient__Create(1);
  client->start();
  const std::string url = "http://al%20ice:s%C3%A9cr%3At@127.0.0.1:" + std::to_string(server.port()) + "/cam";
  for (size_t i = 0; i < 2; ++i) {
    client->loadVideoAsync(url, dir_.file("auth.mp4"), 1, 2, 60, done_.handler(i));
    ASSERT_TRUE(done_.waitFor(i + 1));
    EXPECT_EQ(done_.calls()[i].stat_, kS_DONE) << LogCapture__Dump();
  }
  ASSERT_TRUE(server.waitUntil([&] { return server.endedLocked(0); }));
  // base64 of "al ice:s\xC3\xA9cr:t"
  EXPECT_EQ(server.exchanges()[0].received_,
            "GET /cam/export?format=isom&begin=1&end=2&summary=basic HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "User-Agent: TARN/0.37.x\r\nAuthorization: Basic YWwgaWNlOnPDqWNyOnQ=\r\n\r\n");
  EXPECT_EQ(Testing::LogCapture__Count("fail: credentials to <127.0.0.1> travel unencrypted (plain http)"), 1u);
  for (const auto& record : Testing::LogCapture__Records()) {
    EXPECT_EQ(record.message_.find("cr%3At"), std::string::npos) << record.message_;
    EXPECT_EQ(record.message_.find("YWwg"), std::string::npos) << record.message_;
  }
}

// Redirects of the export GET are followed, each on a new connection, at most
// five; the credentials go again only to the same scheme, host and port, and
// no hop's line shows a secret.
TEST_F(StorageClientTest, RedirectsAreFollowedAtMostFiveTimes) {
  const std::string video = Fixture__VideoBytes(3000);
  const std::string good = _T_GoodResponse(video);
  loopback_server other([&](const std::string&) { return _T_Reply(good); });
  std::atomic<unsigned short> selfPort{0};
  // /hop/N/STATUS/... answers STATUS with a Location to /hop/N-1/STATUS/...
  // (absolute and relative in turn); /hop/0/... is the export. /away/...
  // redirects to the other server under another host name.
  loopback_server server([&](const std::string& aTarget) {
    if (aTarget.rfind("/hop/", 0) == 0) {
      const size_t n = std::stoul(aTarget.substr(5));
      if (n == 0) return _T_Reply(good);
      const std::string rest = aTarget.substr(aTarget.find('/', 5));
      const std::string next = "/hop/" + std::to_string(n - 1) + rest;
      const std::string location = n % 2 == 0 ? next : "http://127.0.0.1:" + std::to_string(selfPort) + next;
      return _T_Reply("HTTP/1.1 " + rest.substr(1, 3) + " Moved\r\nLocation: " + location +
                      "\r\nContent-Length: 0\r\n\r\n");
    }
    return _T_Reply("HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(other.port()) +
                    "/elsewhere?token=n3wt0ken\r\nContent-Length: 0\r\n\r\n");
  });
  selfPort = server.port();
  const std::string base = "http://alice:s3cretpw@127.0.0.1:" + std::to_string(server.port());
  struct row {
    std::string path_;
    stat_t stat_;
    size_t hops_;  // requests the server sees
  };
  const std::vector<row> rows = {
      {"/hop/1/302/cam?token=t0ken", kS_DONE, 2},
      {"/hop/5/307/cam", kS_DONE, 6},
      {"/hop/5/301/cam", kS_DONE, 6},
      {"/hop/4/308/cam", kS_DONE, 5},
      {"/hop/3/303/cam", kS_DONE, 4},
      {"/hop/6/302/cam", kS_FAIL, 6},
      {"/away/cam", kS_DONE, 1},
  };
  auto client = StorageClient__Create(1);
  client->start();
  size_t seen = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.path_);
    Testing::LogCapture__Clear();
    const std::string target = dir_.file(std::to_string(i) + ".mp4");
    client->loadVideoAsync(base + r.path_, target, 1, 2, 60, done_.handler(i));
    ASSERT_TRUE(done_.waitFor(i + 1));
    EXPECT_EQ(done_.calls()[i].stat_, r.stat_) << LogCapture__Dump();
    ASSERT_TRUE(server.waitUntil([&] { return server.arrivalsLocked() == seen + r.hops_; }));
    const auto exchanges = server.exchanges();
    for (size_t k = seen; k < exchanges.size(); ++k) {
      // Every hop to the same origin carries the credentials.
      EXPECT_NE(exchanges[k].received_.find("\r\nAuthorization: Basic YWxpY2U6czNjcmV0cHc=\r\n"), std::string::npos);
    }
    seen = exchanges.size();
    if (r.stat_ == kS_DONE) {
      EXPECT_EQ(Scratch__ReadFile(target), video);
    } else {
      EXPECT_TRUE(LogCapture__Has(1,
                                  "fail: redirect <http://127.0.0.1:" + std::to_string(server.port()) +
                                      "/hop/0/302/cam/export?format=***&begin=***&end=***&summary=***> "
                                      "(more than 5 redirects)",
                                  "doOneWork"))
          << LogCapture__Dump();
      EXPECT_EQ(Scratch__ReadFile(target), "");  // created before the first response, never written
    }
    size_t redirectLines = 0;
    for (const auto& record : Testing::LogCapture__Records()) {
      redirectLines += record.level_ == 3 && record.message_.rfind("done: redirect ", 0) == 0 ? 1 : 0;
      EXPECT_EQ(record.message_.find("s3cretpw"), std::string::npos) << record.message_;
      EXPECT_EQ(record.message_.find("t0ken"), std::string::npos) << record.message_;
    }
    EXPECT_EQ(redirectLines, r.stat_ == kS_DONE ? r.hops_ - 1 + (r.path_ == "/away/cam" ? 1 : 0) : 5u);
  }
  // Another host: the request arrives there without the credentials.
  ASSERT_EQ(other.arrivals(), 1u);
  EXPECT_EQ(other.exchanges()[0].target_, "/elsewhere?token=n3wt0ken");
  EXPECT_EQ(other.exchanges()[0].received_.find("Authorization"), std::string::npos);
  EXPECT_NE(other.exchanges()[0].received_.find("\r\nHost: localhost\r\n"), std::string::npos);
}

// Refusals reach the handler on the calling thread before the call returns and
// are not counted.
TEST_F(StorageClientTest, RefusedRequestsCompleteOnTheCallingThread) {
  auto client = StorageClient__Create(1);
  struct row {
    bool started_;
    std::string url_;
    stat_t stat_;
    std::string log_;
  };
  // Whatever is refused here never reaches this server, whose port a
  // wrapped port text would otherwise land on.
  loopback_server server([](const std::string&) { return scripted_reply(); });
  const std::string port = std::to_string(server.port());
  const std::string wrapped = std::to_string(server.port() + 65536);
  const std::string badPort = "(not a number from 1 to 65535)";
  const std::vector<row> rows = {
      {true, "not a url", kS_INVALID_PARAMS, "fail: parse_uri <not a url> (mismatch)"},
      {true, "/relative/path", kS_INVALID_PARAMS, "fail: parse_uri </relative/path> (mismatch)"},
      {false, "http://127.0.0.1:1/cam", kS_FAIL, "fail: started:false"},
      {true, "http://127.0.0.1:0/cam", kS_INVALID_PARAMS, "fail: port <0> " + badPort},
      {true, "http://127.0.0.1:65536/cam", kS_INVALID_PARAMS, "fail: port <65536> " + badPort},
      {true, "http://127.0.0.1:" + wrapped + "/cam", kS_INVALID_PARAMS, "fail: port <" + wrapped + "> " + badPort},
      {true, "http://127.0.0.1:0" + port + "/cam", kS_INVALID_PARAMS, "fail: port <0" + port + "> " + badPort},
      {true, "http://127.0.0.1:abc/cam", kS_INVALID_PARAMS, "fail: port <abc> " + badPort},
      {true, "http://127.0.0.1:+" + port + "/cam", kS_INVALID_PARAMS, "fail: port <+" + port + "> " + badPort},
      {true, "HTTPS://127.0.0.1:" + wrapped + "/cam", kS_INVALID_PARAMS, "fail: port <" + wrapped + "> " + badPort},
      {true, "vms:cam1", kS_INVALID_PARAMS, "fail: path <cam1> (does not start with /)"},
      {true, "http:///cam", kS_INVALID_PARAMS, "fail: host (missing)"},
      {true, "vms://127.0.0.1:" + port + "cam", kS_INVALID_PARAMS, "fail: port <" + port + "cam> " + badPort},
      {true, "http://127.0.0.1:" + port + "/cam?token=x&begin=5", kS_INVALID_PARAMS,
       "fail: query parameter <begin> (reserved for the export)"},
      {true, "http://127.0.0.1:" + port + "/cam?%73ummary=full", kS_INVALID_PARAMS,
       "fail: query parameter <summary> (reserved for the export)"},
      // A reference that is no URL is logged with its secrets masked all the same.
      {true, "http://al ice:pw@127.0.0.1/cam?token=t0k", kS_INVALID_PARAMS,
       "fail: parse_uri <http://al ice:***@127.0.0.1/cam?token=***> (leftover)"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    Testing::LogCapture__Clear();
    if (rows[i].started_) client->start();
    client->loadVideoAsync(rows[i].url_, dir_.file("x.mp4"), 1, 2, 60, done_.handler(i));
    ASSERT_EQ(done_.count(), i + 1) << rows[i].url_;
    const completion call = done_.calls()[i];
    EXPECT_EQ(call.stat_, rows[i].stat_) << rows[i].url_;
    EXPECT_FALSE(call.has_info_);
    EXPECT_EQ(call.thread_, std::this_thread::get_id());
    EXPECT_TRUE(LogCapture__Has(1, rows[i].log_)) << LogCapture__Dump();
    size_t failures = 0;
    for (const auto& record : Testing::LogCapture__Records()) failures += record.level_ == 1 ? 1 : 0;
    EXPECT_EQ(failures, 1u) << LogCapture__Dump();
    storage_client_stats stats;
    client->getStats(stats);
    EXPECT_EQ(stats.query_total_, 0u);
    if (rows[i].started_) client->stop();
  }
  EXPECT_FALSE(_T_Exists(dir_.file("x.mp4")));
  EXPECT_EQ(server.connections(), 0u);
}

// With a limit of N the server never sees more than N exchanges at once, and
// requests start in queue order as slots free.
TEST_F(StorageClientTest, LimitBoundsConcurrentExchangesAndKeepsQueueOrder) {
  const std::string video = Fixture__VideoBytes(500);
  for (int limit : {1, 2, 3}) {
    loopback_server server([&](const std::string&) {
      scripted_reply reply = _T_Reply(_T_GoodResponse(video));
      reply.hold_ = true;
      return reply;
    });
    completion_log done;
    const size_t requests = static_cast<size_t>(limit) + 3;
    auto client = StorageClient__Create(limit);
    client->start();
    for (size_t i = 0; i < requests; ++i) {
      client->loadVideoAsync(server.url("/cam" + std::to_string(i)), dir_.file(std::to_string(i) + ".mp4"), i, i + 1,
                             60, done.handler(i));
    }
    for (size_t i = 0; i < requests; ++i) {
      const size_t started = std::min(i + static_cast<size_t>(limit), requests);
      ASSERT_TRUE(server.waitUntil([&] { return server.arrivalsLocked() >= started; })) << "limit " << limit;
      const auto exchanges = server.exchanges();
      // The first N start together and may reach the server in any order;
      // every later one starts alone, when the slot of the oldest one frees.
      std::set<std::string> firstTargets, expectedFirst;
      for (size_t k = 0; k < exchanges.size(); ++k) {
        const std::string expected = "/cam" + std::to_string(k) + "/export?format=isom&begin=" + std::to_string(k) +
                                     "&end=" + std::to_string(k + 1) + "&summary=basic";
        if (k < static_cast<size_t>(limit)) {
          firstTargets.insert(exchanges[k].target_);
          expectedFirst.insert(expected);
        } else {
          EXPECT_EQ(exchanges[k].target_, expected) << "limit " << limit;
        }
      }
      EXPECT_EQ(firstTargets, expectedFirst) << "limit " << limit;
      EXPECT_LE(server.maxActive(), static_cast<size_t>(limit));
      storage_client_stats stats;
      client->getStats(stats);
      EXPECT_LE(stats.query_active_, static_cast<uint64_t>(limit));
      // Release the oldest request; its slot goes to the next one in the queue.
      size_t arrival = 0;
      for (; arrival < exchanges.size(); ++arrival) {
        if (exchanges[arrival].target_.rfind("/cam" + std::to_string(i) + "/", 0) == 0) break;
      }
      ASSERT_LT(arrival, exchanges.size());
      server.release(arrival);
      ASSERT_TRUE(done.waitFor(i + 1));
      EXPECT_EQ(done.calls()[i].index_, i);
    }
    EXPECT_EQ(server.maxActive(), static_cast<size_t>(limit));
    storage_client_stats stats;
    client->getStats(stats);
    EXPECT_EQ(stats.query_total_, requests);
    EXPECT_EQ(stats.query_success_, requests);
    EXPECT_EQ(stats.query_failure_, 0u);
    EXPECT_FALSE(client->testBusy());
  }
}

// stop() completes the queued requests with kS_CANCELED, in queue order, on
// the stopping thread; the running one is abandoned without a call, and
// destroying the client closes its socket and its file.
TEST_F(StorageClientTest, StopCancelsQueuedRequestsAndDestroyReleasesTheAbandonedOne) {
  const std::string video = Fixture__VideoBytes(100000);
  const std::string response = _T_GoodResponse(video);
  // The running exchange gets its header and half of the body, then stalls.
  loopback_server server([&](const std::string&) {
    scripted_reply reply;
    reply.pieces_.push_back(response.substr(0, response.size() / 2));
    return reply;
  });
  auto client = StorageClient__Create(1);
  client->start();
  for (size_t i = 0; i < 4; ++i) {
    client->loadVideoAsync(server.url("/cam"), dir_.file(std::to_string(i) + ".mp4"), 1, 2, 60, done_.handler(i));
  }
  ASSERT_TRUE(server.waitUntil([&] { return server.arrivalsLocked() == 1; }));
  // The video part reaches the file as it arrives.
  const std::string running = dir_.file("0.mp4");
  for (int i = 0; i < 2000 && Scratch__ReadFile(running).size() < 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(Scratch__ReadFile(running).size(), 1000u);
  EXPECT_TRUE(client->testBusy());

  client->stop();
  const auto calls = done_.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].index_, i + 1);
    EXPECT_EQ(calls[i].stat_, kS_CANCELED);
    EXPECT_FALSE(calls[i].has_info_);
    EXPECT_EQ(calls[i].thread_, std::this_thread::get_id());
  }
  storage_client_stats stats;
  client->getStats(stats);
  EXPECT_EQ(stats.query_total_, 4u);
  EXPECT_EQ(stats.query_success_, 0u);
  EXPECT_EQ(stats.query_failure_, 0u);
  EXPECT_EQ(stats.query_pending_, 0u);
  EXPECT_EQ(stats.query_active_, 1u);
  EXPECT_EQ(_T_OpenCount(running), 1u);
  EXPECT_FALSE(server.exchanges()[0].ended_);

  Testing::LogCapture__Clear();
  client.reset();
  EXPECT_EQ(done_.count(), 3u);
  EXPECT_EQ(_T_OpenCount(running), 0u);
  EXPECT_TRUE(server.waitUntil([&] { return server.endedLocked(0); }));
  EXPECT_EQ(server.connections(), 1u);
  // A stopped client's destructor has nothing to log: no stop, no exception.
  EXPECT_TRUE(Testing::LogCapture__Records().empty()) << LogCapture__Dump();
}

TEST_F(StorageClientTest, StartStopAndDestroyLogTheirSteps) {
  auto client = StorageClient__Create(2);
  EXPECT_FALSE(client->testBusy());
  client->start();
  client->start();
  EXPECT_TRUE(LogCapture__Has(5, "exec", "start"));
  EXPECT_TRUE(LogCapture__Has(4, "done", "start"));
  EXPECT_TRUE(LogCapture__Has(2, "fail: already started", "start"));
  client->stop();
  client->stop();
  EXPECT_TRUE(LogCapture__Has(5, "exec", "stop"));
  EXPECT_TRUE(LogCapture__Has(4, "done", "stop"));
  EXPECT_TRUE(LogCapture__Has(2, "fail: already stopped", "stop"));

  // Destroying a started client stops it first: queued requests are cancelled.
  Testing::LogCapture__Clear();
  client = StorageClient__Create(0);
  client->start();
  client->loadVideoAsync("127.0.0.1", "1", "/t", dir_.file("q.mp4"), 60, done_.handler(0));
  EXPECT_TRUE(LogCapture__Has(4, "exec: file:<" + dir_.file("q.mp4") + ">", "loadVideoAsync"));
  client.reset();
  EXPECT_TRUE(LogCapture__Has(2, "fail: started:true", "~storage_client")) << LogCapture__Dump();
  EXPECT_TRUE(LogCapture__Has(4, "done", "stop"));
  ASSERT_EQ(done_.count(), 1u);
  EXPECT_EQ(done_.calls()[0].stat_, kS_CANCELED);
}

// A client stopped and started again runs requests again.
TEST_F(StorageClientTest, RestartAfterStopRunsRequests) {
  const std::string video = Fixture__VideoBytes(2000);
  loopback_server server([&](const std::string&) { return _T_Reply(_T_GoodResponse(video)); });
  auto client = StorageClient__Create(1);
  for (size_t round = 0; round < 3; ++round) {
    client->start();
    client->loadVideoAsync(server.url("/cam"), dir_.file("r.mp4"), round, round + 1, 60, done_.handler(round));
    ASSERT_TRUE(done_.waitFor(round + 1)) << "round " << round;
    EXPECT_EQ(done_.calls()[round].stat_, kS_DONE) << LogCapture__Dump();
    client->stop();
  }
  EXPECT_EQ(Scratch__ReadFile(dir_.file("r.mp4")), video);
}

// A request that passed the started check when stop() began, and reaches the
// queue only after stop() drained it, is refused: it is never left behind.
// The request is held in between by the copy of its (long) host text.
TEST_F(StorageClientTest, RequestReachingTheQueueAfterStopIsRefused) {
  auto client = StorageClient__Create(0);
  client->start();
  const std::string host(_T_kPausingSize - 1, 'h');
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    _T_PauseArmed = true;
    client->loadVideoAsync(host, "1", "/t", "/dev/null", 60, done_.handler(0));
    returned = true;
  });
  if (!_T_Pause.waitPaused()) {
    _T_Pause.resume();
    caller.join();
    GTEST_SKIP() << "the allocation functions of this program are not in use";
  }
  client->stop();
  EXPECT_EQ(done_.count(), 0u);
  _T_Pause.resume();
  caller.join();
  ASSERT_EQ(done_.count(), 1u);
  EXPECT_EQ(done_.calls()[0].stat_, kS_FAIL);
  EXPECT_EQ(Testing::LogCapture__Count("fail: started:false"), 1u);
  storage_client_stats stats;
  client->getStats(stats);
  EXPECT_EQ(stats.query_total_, 0u);
  EXPECT_EQ(stats.query_pending_, 0u);
}

// A cancellation handler that makes a new request is refused at once, without
// waiting for the queue lock that stop() holds.
TEST_F(StorageClientTest, RequestFromACancellationHandlerIsRefused) {
  auto client = StorageClient__Create(0);
  client->start();
  auto inner = done_.handler(1);
  client->loadVideoAsync("127.0.0.1", "1", "/t", "/dev/null", 60, [&](stat_t aStat, const video_info* aInfo) {
    done_.handler(0)(aStat, aInfo);
    client->loadVideoAsync("127.0.0.1", "1", "/t", "/dev/null", 60, inner);
  });
  client->stop();
  const auto calls = done_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].stat_, kS_CANCELED);
  EXPECT_EQ(calls[1].stat_, kS_FAIL);
  EXPECT_TRUE(LogCapture__Has(1, "fail: started:false", "loadVideoAsync"));
}

// One exchange per row: what the server answers, and how the request ends.
TEST_F(StorageClientTest, ExchangeOutcomes) {
  const std::string video = Fixture__VideoBytes(20000);
  const std::string body = _T_GoodBody(video);
  const std::string contentType = std::string("multipart/mixed; boundary=") + kBoundary;
  const std::string chunkedHeader = "Content-Type: " + contentType + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string good = _T_GoodResponse(video);

  enum class file_state { kABSENT, kEMPTY, kPARTIAL, kVIDEO };
  struct row {
    std::string name_;
    std::vector<std::string> pieces_;
    scripted_reply::ending ending_;
    stat_t stat_;
    std::string log_;  // the level-1 line of a failure, or "" for success
    std::string func_;
    file_state file_;
    std::string path_ = "/cam";  // the URL after the server's host and port
    std::string url_ = "";       // a whole URL in place of the server's
    std::string target_ = "";    // a target file in place of the scratch one
    std::string status_log_ = "";  // the level-2 line of a status outside 2xx
    std::function<bool(std::string&)> more_ = nullptr;  // bytes sent after the pieces
  };
  using ending = scripted_reply::ending;
  std::vector<std::string> tiny;
  tiny.push_back("HTTP/1.1 200 OK\r\n" + chunkedHeader);
  const std::string tinyChunks = Fixture__Chunked(body, 1);
  for (size_t at = 0; at < tinyChunks.size(); at += 7) tiny.push_back(tinyChunks.substr(at, 7));
  const std::string quotedBody = "preamble text\r\n" + Fixture__Multipart("q b", video, Fixture__Summary(9, 640, 480,
                                                                                                         "2024-01-02T03:04:05.000Z",
                                                                                                         "2024-01-02T03:05:05.000Z"));
  const std::string missingTarget = "/nonexistent-dir-of-tarn/x.mp4";

  const std::vector<row> rows = {
      {"good", {good}, ending::kWAIT_CLIENT, kS_DONE, "", "", file_state::kVIDEO},
      {"status 404 with a good body",
       {"HTTP/1.1 404 Not Found\r\n" + chunkedHeader + Fixture__Chunked(body, 1000)},
       ending::kWAIT_CLIENT, kS_DONE, "", "", file_state::kVIDEO, "/cam", "", "", "fail: status <404> (Not Found)"},
      {"status 401 with a text body: the status says why it is no export",
       {"HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nunauthorized"},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: status <401> (Unauthorized)", "doOneWork", file_state::kEMPTY},
      {"status 500 without a body",
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: status <500> (Internal Server Error)", "doOneWork", file_state::kEMPTY},
      {"100 Continue before the response", {"HTTP/1.1 100 Continue\r\n\r\n" + good}, ending::kWAIT_CLIENT, kS_DONE,
       "", "", file_state::kVIDEO},
      {"102 and 103 with fields, each in a piece of its own",
       {"HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n",
        good},
       ending::kWAIT_CLIENT, kS_DONE, "", "", file_state::kVIDEO},
      {"101 Switching Protocols, never asked for",
       {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n" + good},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: status <101> (Switching Protocols: no upgrade was asked for)",
       "doOneWork", file_state::kEMPTY},
      // Coded bytes are never written as video.
      {"a gzip content coding",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + chunkedHeader + Fixture__Chunked(body, 1000)},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: unsupported coding <gzip> (Content-Encoding)", "doOneWork",
       file_state::kEMPTY},
      {"a gzip transfer coding under chunked",
       {"HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
        Fixture__Chunked(body, 1000)},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: unsupported coding <gzip, chunked> (Transfer-Encoding)", "doOneWork",
       file_state::kEMPTY},
      {"identity content coding, chunked spelt in capitals",
       {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Type: " + contentType +
        "\r\nTransfer-Encoding: CHUNKED\r\n\r\n" + Fixture__Chunked(body, 1000)},
       ending::kWAIT_CLIENT, kS_DONE, "", "", file_state::kVIDEO},
      // What the HTTP parser must hold before it can consume has a ceiling.
      {"a 64 MiB chunk extension",
       {"HTTP/1.1 200 OK\r\n" + chunkedHeader + "10;ext="},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: tcp_stream::async_read (a chunk-size line or trailer over 65536 bytes)",
       "doOneWork", file_state::kEMPTY, "/cam", "", "", "", _T_Filler(64 << 20, "\r\n0123456789abcdef\r\n0\r\n\r\n")},
      {"a 64 MiB trailer",
       {"HTTP/1.1 200 OK\r\n" + chunkedHeader +
        Fixture__Chunked(body, 1000).substr(0, Fixture__Chunked(body, 1000).size() - 2) + "X-Big: "},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: tcp_stream::async_read (a chunk-size line or trailer over 65536 bytes)",
       "doOneWork", file_state::kVIDEO, "/cam", "", "", "", _T_Filler(64 << 20, "\r\n\r\n")},
      {"closed right after the last chunk", {good}, ending::kCLOSE, kS_DONE, "", "", file_state::kVIDEO},
      {"reset right after the last chunk", {good}, ending::kRESET, kS_DONE, "", "", file_state::kVIDEO},
      {"one-byte chunks in seven-byte writes", tiny, ending::kWAIT_CLIENT, kS_DONE, "", "", file_state::kVIDEO},
      {"header field names in any case, a trailer after the last chunk",
       {"HTTP/1.1 200 OK\r\ncontent-type: " + contentType + "\r\ntransfer-encoding: chunked\r\n\r\n" +
        Fixture__Chunked(body, 333).substr(0, Fixture__Chunked(body, 333).size() - 2) + "X-Trailer: 1\r\n\r\n"},
       ending::kWAIT_CLIENT, kS_DONE, "", "", file_state::kVIDEO},
      {"quoted boundary and a preamble",
       {"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=\"q b\"\r\nTransfer-Encoding: chunked\r\n\r\n" +
        Fixture__Chunked(quotedBody, 5000)},
       ending::kWAIT_CLIENT, kS_DONE, "", "", file_state::kVIDEO},
      {"no Content-Type",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Fixture__Chunked(body, 1000)},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: find (header:Content-Type)", "doOneWork", file_state::kEMPTY},
      {"a body framed by Content-Length",
       {"HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: tcp_stream::async_read (unexpected body)", "doOneWork",
       file_state::kEMPTY},
      {"a zero-length body",
       {"HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: 0\r\n\r\n"},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: getVideoInfo", "doOneWork", file_state::kEMPTY},
      {"a chunked body without its closing delimiter",
       {"HTTP/1.1 200 OK\r\n" + chunkedHeader +
        Fixture__Chunked(body.substr(0, body.find(std::string("--") + kBoundary + "--")), 1000)},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: getVideoInfo", "doOneWork", file_state::kVIDEO},
      // A summary alone reports a video that never came.
      {"a summary without a video part",
       {"HTTP/1.1 200 OK\r\n" + chunkedHeader +
        Fixture__Chunked(std::string("--") + kBoundary + "\r\nContent-Type: application/json\r\n\r\n" +
                             Fixture__Summary(9, 640, 480, "t0", "t1") + "\r\n--" + kBoundary + "--\r\n",
                         1000)},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: getVideoInfo", "doOneWork", file_state::kEMPTY},
      // The summary decoder's own exception passes through the exchange and is
      // logged where the request ends; the video stays as written.
      {"an empty summary",
       {"HTTP/1.1 200 OK\r\n" + chunkedHeader + Fixture__Chunked(Fixture__Multipart(kBoundary, video, ""), 1000)},
       ending::kWAIT_CLIENT, kS_FAIL,
       "fail: exception <from_string(std::string_ aJsonString): * Line 1, Column 1\n"
       "  Syntax error: value, object or array expected.\n>",
       "operator()", file_state::kVIDEO},
      {"a summary that is an array",
       {"HTTP/1.1 200 OK\r\n" + chunkedHeader + Fixture__Chunked(Fixture__Multipart(kBoundary, video, "[1]"), 1000)},
       ending::kWAIT_CLIENT, kS_FAIL, "fail: exception <variant::asMapRef(): wrong type>", "operator()",
       file_state::kVIDEO},
      {"connection closed inside the body",
       {"HTTP/1.1 200 OK\r\n" + chunkedHeader + Fixture__Chunked(body, 1000).substr(0, 12000)},
       ending::kCLOSE, kS_FAIL, "fail: tcp_stream::async_read (partial message)", "doOneWork", file_state::kPARTIAL},
      {"connection closed before the header", {}, ending::kCLOSE, kS_FAIL,
       "fail: tcp_stream::async_read_header (end of stream)", "doOneWork", file_state::kEMPTY},
      {"an unwritable target file", {good}, ending::kWAIT_CLIENT, kS_FAIL,
       "fail: exception <Failed to open video file: " + missingTarget + ">", "operator()", file_state::kABSENT, "/cam",
       "", missingTarget},
  };

  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.name_);
    Testing::LogCapture__Clear();
    const Testing::peak_rss_window window;
    loopback_server server([&](const std::string&) {
      scripted_reply reply;
      reply.pieces_ = r.pieces_;
      reply.ending_ = r.ending_;
      reply.more_ = r.more_;
      return reply;
    });
    completion_log done;
    const std::string target = r.target_.empty() ? dir_.file("row" + std::to_string(i) + ".mp4") : r.target_;
    {
      auto client = StorageClient__Create(1);
      client->start();
      client->loadVideoAsync(r.url_.empty() ? server.url(r.path_) : r.url_, target, 100, 200, 60, done.handler(0));
      ASSERT_TRUE(done.waitFor(1));
      const completion call = done.calls()[0];
      EXPECT_EQ(call.stat_, r.stat_) << LogCapture__Dump();
      // The request was taken from the queue by the scheduler.
      EXPECT_TRUE(LogCapture__Has(4, "exec", "doManyWork")) << LogCapture__Dump();
      storage_client_stats stats;
      client->getStats(stats);
      EXPECT_EQ(stats.query_total_, 1u);
      EXPECT_EQ(stats.query_success_, r.stat_ == kS_DONE ? 1u : 0u);
      EXPECT_EQ(stats.query_failure_, r.stat_ == kS_DONE ? 0u : 1u);
      if (r.stat_ == kS_DONE) {
        ASSERT_TRUE(call.has_info_);
        EXPECT_EQ(call.info_.path_, target);
        EXPECT_EQ(call.info_.min_ts_, "2024-01-02T03:04:05.000Z");
        EXPECT_EQ(call.info_.max_ts_, "2024-01-02T03:05:05.000Z");
        EXPECT_TRUE(LogCapture__Has(3, "done: file-ts:[2024-01-02T03:04:05.000Z, 2024-01-02T03:05:05.000Z]",
                                    "doOneWork"))
            << LogCapture__Dump();
      } else {
        EXPECT_FALSE(call.has_info_);
        EXPECT_TRUE(LogCapture__Has(1, r.log_, r.func_.c_str())) << LogCapture__Dump();
      }
      if (!r.status_log_.empty()) {
        EXPECT_TRUE(LogCapture__Has(2, r.status_log_, "doOneWork")) << LogCapture__Dump();
      }
    }
    // The file is closed before the handler runs; check what it holds.
    EXPECT_EQ(_T_OpenCount(target), 0u);
    switch (r.file_) {
      case file_state::kABSENT: EXPECT_FALSE(_T_Exists(target)); break;
      case file_state::kEMPTY:
        EXPECT_TRUE(_T_Exists(target));
        EXPECT_EQ(Scratch__ReadFile(target), "");
        break;
      case file_state::kPARTIAL: {
        const std::string written = Scratch__ReadFile(target);
        EXPECT_GT(written.size(), 0u);
        EXPECT_LT(written.size(), video.size());
        EXPECT_EQ(written, video.substr(0, written.size()));
        break;
      }
      case file_state::kVIDEO: EXPECT_EQ(Scratch__ReadFile(target), video); break;
    }
    // Whatever the server sent, one request held little of it in memory
    // (before the ceiling, a 64 MiB chunk extension cost 130 MiB).
    const size_t growth = window.growth();
    if (Testing::kPEAK_RSS_IS_THE_CODES) {
      EXPECT_LT(growth, size_t{64} << 20);
    }
    if (r.more_) std::printf("%s: peak resident growth %zu KiB\n", r.name_.c_str(), growth / 1024);
  }
}

// The body read hands the parsers the same bytes however the reads cut the
// response: cut in two at every position around each line end (chunk-size
// lines, delimiters, part headers, the last chunk), with a pause between the
// halves so that they arrive in reads of their own.
TEST_F(StorageClientTest, BodyCutAnywhereGivesTheSameExport) {
  const std::string video = Fixture__VideoBytes(1500);
  const std::string response = std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=") +
                               kBoundary + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               Fixture__Chunked(_T_GoodBody(video), 700);
  std::set<size_t> cuts;
  const size_t bodyStart = response.find("\r\n\r\n") + 4;
  for (size_t at = response.find("\r\n", bodyStart); at != std::string::npos; at = response.find("\r\n", at + 1)) {
    for (size_t cut = at > 6 ? at - 6 : 0; cut <= at + 6 && cut < response.size(); ++cut) {
      if (cut >= bodyStart) cuts.insert(cut);
    }
  }
  const std::vector<size_t> positions(cuts.begin(), cuts.end());
  loopback_server server([&](const std::string& aTarget) {
    const size_t cut = positions.at(std::stoul(aTarget.substr(1)));
    scripted_reply reply;
    reply.pieces_ = {response.substr(0, cut), response.substr(cut)};
    reply.gap_ = std::chrono::milliseconds(2);
    return reply;
  });
  auto client = StorageClient__Create(8);
  client->start();
  for (size_t i = 0; i < positions.size(); ++i) {
    client->loadVideoAsync(server.url("/" + std::to_string(i)), dir_.file(std::to_string(i) + ".mp4"), 1, 2, 60,
                           done_.handler(i));
  }
  ASSERT_TRUE(done_.waitFor(positions.size(), std::chrono::seconds(60)));
  for (const auto& call : done_.calls()) {
    SCOPED_TRACE("cut at " + std::to_string(positions[call.index_]));
    ASSERT_EQ(call.stat_, kS_DONE) << LogCapture__Dump();
    EXPECT_EQ(call.info_.size_, video.size());
    EXPECT_EQ(call.info_.max_ts_, "2024-01-02T03:05:05.000Z");
    EXPECT_EQ(Scratch__ReadFile(dir_.file(std::to_string(call.index_) + ".mp4")), video);
  }
}

// A good export whose video part is aVideoBytes of 'x', generated piece by
// piece (64 KiB chunks), so that many long exports cost the test no memory.
std::function<bool(std::string&)> _T_GeneratedExport(size_t aVideoBytes) {
  auto step = std::make_shared<size_t>(0);
  auto left = std::make_shared<size_t>(aVideoBytes);
  return [step, left, aVideoBytes](std::string& aPiece) {
    auto chunk = [&aPiece](const std::string& aData) {
      char size[32];
      std::snprintf(size, sizeof(size), "%zx\r\n", aData.size());
      aPiece = size + aData + "\r\n";
    };
    switch (*step) {
      case 0:
        chunk(std::string("--") + kBoundary + "\r\nContent-Type: video/mp4\r\n\r\n");
        aPiece = std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=") + kBoundary +
                 "\r\nTransfer-Encoding: chunked\r\n\r\n" + aPiece;
        ++*step;
        return true;
      case 1:
        if (*left > 0) {
          const size_t size = std::min<size_t>(*left, 64 * 1024);
          char line[32];
          std::snprintf(line, sizeof(line), "%zx\r\n", size);
          aPiece.assign(line);
          aPiece.append(size, 'x');
          aPiece.append("\r\n");
          *left -= size;
          return true;
        }
        chunk(std::string("\r\n--") + kBoundary + "\r\nContent-Type: application/json\r\n\r\n" +
              Fixture__Summary(static_cast<uint32_t>(aVideoBytes), 1280, 720, "2024-01-02T03:04:05.000Z",
                               "2024-01-02T03:05:05.000Z") +
              "\r\n--" + kBoundary + "--\r\n");
        aPiece += "0\r\n\r\n";
        ++*step;
        return true;
      default:
        return false;
    }
  };
}

// The body read buffer is the pool's, not each exchange's: 64 exports at once
// hold little more memory than one.
TEST_F(StorageClientTest, ManyExportsAtOnceHoldBoundedMemory) {
  constexpr size_t kExports = 64;
  constexpr size_t kVideo = 2 << 20;
  loopback_server server([&](const std::string&) {
    scripted_reply reply;
    reply.more_ = _T_GeneratedExport(kVideo);
    return reply;
  });
  const Testing::peak_rss_window window;
  auto client = StorageClient__Create(static_cast<int>(kExports));
  client->start();
  for (size_t i = 0; i < kExports; ++i) {
    client->loadVideoAsync(server.url("/" + std::to_string(i)), dir_.file(std::to_string(i) + ".mp4"), 1, 2, 60,
                           done_.handler(i));
  }
  ASSERT_TRUE(done_.waitFor(kExports, std::chrono::seconds(120)));
  const size_t growth = window.growth();
  client.reset();
  EXPECT_LE(server.maxActive(), kExports);
  for (const auto& call : done_.calls()) {
    ASSERT_EQ(call.stat_, kS_DONE) << LogCapture__Dump();
    const std::string written = Scratch__ReadFile(dir_.file(std::to_string(call.index_) + ".mp4"));
    EXPECT_EQ(written.size(), kVideo);
    EXPECT_EQ(written.find_first_not_of('x'), std::string::npos);
  }
  // The growth includes the server's 64 threads. A read buffer of 1 MiB per
  // exchange would be 64 MiB alone.
  std::printf("%zu exports of %zu bytes at once: peak resident growth %zu KiB, at most %zu at once\n", kExports,
              kVideo, growth / 1024, server.maxActive());
  // Under a memory checker the figure is the checker's (quarantine, redzones,
  // the fake stacks of 64 server threads), not the client's.
  if (Testing::kPEAK_RSS_IS_THE_CODES) {
    EXPECT_LT(growth, size_t{32} << 20);
  }
}

// After connect a request fails only when the server stops delivering: every
// KiB that arrives renews the deadline. Seen at a short deadline; the real
// one, 30 s, is seen end to end by the pool's fault test.
TEST_F(StorageClientTest, ProgressNotTotalTimeBoundsAnExchange) {
  constexpr std::chrono::milliseconds kDeadline{400};
  const std::string video = Fixture__VideoBytes(100000);
  const std::string response = _T_GoodResponse(video);
  const size_t headerEnd = response.find("\r\n\r\n") + 4;
  // Pieces of aSize bytes from aFrom on.
  auto cut = [&](size_t aFrom, size_t aSize) {
    std::vector<std::string> pieces;
    for (size_t at = aFrom; at < response.size(); at += aSize) pieces.push_back(response.substr(at, aSize));
    return pieces;
  };
  struct row {
    std::string name_;
    std::vector<std::string> pieces_;
    std::chrono::milliseconds gap_;
    stat_t stat_;
    std::string log_;  // the level-1 line of a failure
  };
  const std::string timeout = "(The socket was closed due to a timeout)";
  std::vector<std::string> stalled = {response.substr(0, response.size() / 2)};
  std::vector<std::string> trickle = cut(headerEnd, 100);
  trickle.insert(trickle.begin(), response.substr(0, headerEnd));
  const std::vector<row> rows = {
      {"steady, five deadlines long", cut(0, 2048), std::chrono::milliseconds(40), kS_DONE, ""},
      {"silent", {}, kDeadline, kS_FAIL, "fail: tcp_stream::async_read_header " + timeout},
      {"header trickling in below 1 KiB a deadline", cut(0, 10), std::chrono::milliseconds(50), kS_FAIL,
       "fail: tcp_stream::async_read_header " + timeout},
      {"stalled halfway through the body", stalled, kDeadline, kS_FAIL, "fail: tcp_stream::async_read " + timeout},
      {"body trickling in below 1 KiB a deadline", trickle, std::chrono::milliseconds(50), kS_FAIL,
       "fail: tcp_stream::async_read " + timeout},
  };
  loopback_server server([&](const std::string& aTarget) {
    const row& r = rows.at(std::stoul(aTarget.substr(1)));
    scripted_reply reply;
    reply.pieces_ = r.pieces_;
    reply.gap_ = r.gap_;
    return reply;
  });
  std::vector<std::chrono::steady_clock::time_point> ended(rows.size());
  // Every row runs at once, so the test lasts about as long as its longest row.
  auto client = Internal::StorageClient__CreateWithDeadline(static_cast<int>(rows.size()), kDeadline);
  client->start();
  const auto queued = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rows.size(); ++i) {
    auto record = done_.handler(i);
    client->loadVideoAsync(server.url("/" + std::to_string(i)), dir_.file(std::to_string(i) + ".mp4"), 1, 2, 60,
                           [&ended, i, record](stat_t aStat, const video_info* aInfo) {
                             ended[i] = std::chrono::steady_clock::now();
                             record(aStat, aInfo);
                           });
  }
  ASSERT_TRUE(done_.waitFor(rows.size())) << LogCapture__Dump();
  client.reset();
  for (const auto& call : done_.calls()) {
    const row& r = rows[call.index_];
    SCOPED_TRACE(r.name_);
    const auto took = ended[call.index_] - queued;
    EXPECT_EQ(call.stat_, r.stat_) << LogCapture__Dump();
    const std::string written = Scratch__ReadFile(dir_.file(std::to_string(call.index_) + ".mp4"));
    if (r.stat_ == kS_DONE) {
      EXPECT_EQ(written, video);
      EXPECT_GT(took, 3 * kDeadline);  // it outlived the deadline several times over
    } else {
      EXPECT_TRUE(LogCapture__Has(1, r.log_, "doOneWork")) << LogCapture__Dump();
      EXPECT_EQ(written, video.substr(0, written.size()));
      // Ends once a deadline passes without a KiB, however long the server would go on.
      EXPECT_GE(took, kDeadline);
      EXPECT_LT(took, 4 * kDeadline);
    }
  }
}

}}}}  // namespace Tarn::Support::Viinex

// The allocation functions of this test program, with the pause point above.
// (GCC can't see that malloc and free pair up behind them.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
__attribute__((noinline)) void* operator new(std::size_t aSize) {
  if (aSize == Tarn::Support::Viinex::_T_kPausingSize && Tarn::Support::Viinex::_T_PauseArmed) {
    Tarn::Support::Viinex::_T_PauseArmed = false;
    Tarn::Support::Viinex::_T_Pause.pauseHere();
  }
  if (void* memory = std::malloc(aSize == 0 ? 1 : aSize)) return memory;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* aMemory) noexcept { std::free(aMemory); }
__attribute__((noinline)) void operator delete(void* aMemory, std::size_t) noexcept { std::free(aMemory); }
