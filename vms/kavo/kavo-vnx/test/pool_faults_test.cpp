// Faults of the VMS, end to end: the deliverable's C functions, as an outside
// caller uses them, against the simulated VMS misbehaving on purpose. Each
// fault must end its request with exactly one callback -1, leave the target
// file holding what arrived, and leave the pool serving the next request.
#include "vms-sim-fixture.h"

#include <tarn/support/kavo/pool.h>
#include <tarn/testing/log_capture.h>
#include <tarn/testing/scratch.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using namespace Tarn::Testing;
using clock_type = std::chrono::steady_clock;

// Callbacks of one test, counted per request.
struct callback_board {
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t calls_ = 0;

  bool waitFor(size_t aCount, std::chrono::seconds aLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, aLimit, [&] { return calls_ >= aCount; });
  }
};

struct request_slot {
  callback_board* board_ = nullptr;
  std::atomic<int> calls_{0};
  int code_ = 1;  // no call yet
  uint32_t size_ = 0;
  clock_type::time_point queued_, called_;
};

extern "C" void _T_OnVideo(int aCode, const kavo_video_info* aInfo, void* aArg) {
  auto* slot = static_cast<request_slot*>(aArg);
  std::lock_guard<std::mutex> lock(slot->board_->mutex_);
  ++slot->calls_;
  slot->code_ = aCode;
  slot->size_ = aInfo != nullptr ? aInfo->size_ : 0;
  slot->called_ = clock_type::now();
  ++slot->board_->calls_;
  slot->board_->cv_.notify_all();
}

// How much of aSent, the start of a video part, the file must hold once the
// connection has failed: the parser writes video bytes as soon as they can't
// be the start of a delimiter, and keeps back a final stretch that may be one
// (CR LF "--" and the boundary, which begins "tarn-sim-" on the simulator)
// until the next bytes decide, which never come.
size_t _T_Decided(const std::string& aSent) {
  static const std::string kStarts[] = {"\r\n--tarn-sim-", "--tarn-sim-"};
  size_t keep = 0;
  for (const auto& start : kStarts) {
    for (size_t k = std::min(start.size(), aSent.size()); k > keep; --k) {
      if (aSent.compare(aSent.size() - k, k, start, 0, k) == 0) {
        keep = k;
        break;
      }
    }
  }
  return aSent.size() - keep;
}

// Every interval here is 5 s, which the simulator answers with its 5 s recording.
constexpr uint64_t kBegin = 1765447200000;
constexpr uint64_t kEnd = kBegin + 5000;

// Requests sent at once through one pool with room for all of them, request
// i into the file "<i>.mp4" of aDir: false when one could not be queued or
// not every callback came within a minute.
bool _T_LoadAll(const std::vector<std::string>& aUrls, const scratch_dir& aDir, callback_board& aBoard,
                request_slot* aSlots) {
  void* pool = nullptr;
  if (KavoPoolCreate(&pool, nullptr, int(aUrls.size())) != 0) return false;
  const kavo_video_conf conf{kBegin, kEnd, 0, 0, 0, kKAVO_VIDEO_MP4_H264};
  bool queued = true;
  for (size_t i = 0; i < aUrls.size() && queued; ++i) {
    aSlots[i].board_ = &aBoard;
    const std::string path = aDir.file(std::to_string(i) + ".mp4");
    queued = KavoPoolLoadVideoAsync(pool, aUrls[i].c_str(), path.c_str(), &conf, _T_OnVideo, &aSlots[i]) == 0;
  }
  const bool allCalled = queued && aBoard.waitFor(aUrls.size(), std::chrono::seconds(60));
  KavoPoolDestroy(pool);
  return allCalled;
}

// The request's one callback gave aCode, and its file holds exactly aFile.
void _T_ExpectEnded(const request_slot& aSlot, int aCode, const std::string& aPath, const std::string& aFile) {
  EXPECT_EQ(aSlot.calls_, 1);
  EXPECT_EQ(aSlot.code_, aCode) << LogCapture__Dump();
  const std::string got = Scratch__ReadFile(aPath);
  EXPECT_EQ(got.size(), aFile.size());
  EXPECT_TRUE(got == aFile);
}

enum class left_file { kNONE, kEMPTY, kEXACT_PREFIX };

struct fault_row {
  const char* what_;
  const char* stream_;  // stream path on the simulator; null: a port where nobody listens
  const char* log_;     // the exchange's level-1 line
  left_file file_;
  size_t bytes_;        // kEXACT_PREFIX: how many bytes of the video the server sent
  bool deadline_;       // ends in the exchange's 30 s deadline
};

// What the simulator sends for /big/N: the 10 s recording, then an MP4 free
// box that pads it to N bytes.
std::string _T_BigVideo(uint32_t aSize) {
  std::string video = Sim__Recording(10);
  const uint32_t pad = aSize - static_cast<uint32_t>(video.size());
  for (int i = 0; i < 4; ++i) video.push_back(static_cast<char>(pad >> (24 - 8 * i)));
  video += "free";
  video.resize(aSize, '\0');
  return video;
}

// What each fault test starts from: the 5 s recording the simulator answers
// these intervals with, the simulator, a scratch folder for the files, and a
// board for the callbacks.
class KavoPoolFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    video_ = Sim__Recording(5);
    ASSERT_GT(video_.size(), 8192u) << "no recordings in " << Sim__MediaDir();
  }

  std::string video_;
  vms_sim sim_;
  scratch_dir dir_{"tarn-pool"};
  callback_board board_;
};

// All faults run at once, each on a pool of its own with one slot, so the
// deadline cases (30 s each) cost 30 s together. Behind each fault a good
// request waits for that slot: it can only run once the fault has let go of it.
// Beside them a healthy export that takes 40 s, longer than the deadline, at
// 1 MiB/s: the deadline bounds a stall, not the length of an export.
TEST_F(KavoPoolFaults, EachFaultEndsInOneFailureAndThePoolServesOn) {
  closed_port nobody;
  Tarn::Testing::LogCapture__Clear();
  const size_t fdsBefore = Tarn::Testing::Process__Usage().fds_;

  const std::vector<fault_row> rows = {
      {"connection reset in the middle of the body", "/reset-mid-body",
       "fail: tcp_stream::async_read (Connection reset by peer)", left_file::kEXACT_PREFIX, video_.size() / 2, false},
      {"stall after the start of the video", "/stall",
       "fail: tcp_stream::async_read (The socket was closed due to a timeout)", left_file::kEXACT_PREFIX, 4096, true},
      {"garbage status line", "/garbage-status", "fail: tcp_stream::async_read_header (bad version)",
       left_file::kEMPTY, 0, false},
      {"header larger than the HTTP library's limit", "/huge-header",
       "fail: tcp_stream::async_read_header (header limit exceeded)", left_file::kEMPTY, 0, false},
      {"server closes before answering", "/close-before-answer",
       "fail: tcp_stream::async_read_header (end of stream)", left_file::kEMPTY, 0, false},
      {"port where nobody listens", nullptr, "fail: tcp_stream::async_connect (Connection refused)",
       left_file::kNONE, 0, false},
  };

  const kavo_video_conf conf{kBegin, kEnd, 0, 0, 0, kKAVO_VIDEO_MP4_H264};
  std::vector<void*> pools(rows.size(), nullptr);
  std::vector<std::unique_ptr<request_slot[]>> slots;  // [0] the fault, [1] the request behind it
  std::vector<std::string> urls;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(KavoPoolCreate(&pools[i], nullptr, 1), 0);
    slots.emplace_back(new request_slot[2]);
    urls.push_back(rows[i].stream_ != nullptr ? sim_.url(rows[i].stream_)
                                              : "http://127.0.0.1:" + std::to_string(nobody.port()) + "/cam");
    const std::string next = sim_.url("/after/" + std::to_string(i));
    for (int k = 0; k < 2; ++k) {
      request_slot& slot = slots[i][k];
      slot.board_ = &board_;
      slot.queued_ = clock_type::now();
      const std::string path = dir_.file(std::to_string(i) + (k == 0 ? "-fault.mp4" : "-next.mp4"));
      ASSERT_EQ(KavoPoolLoadVideoAsync(pools[i], (k == 0 ? urls[i] : next).c_str(), path.c_str(), &conf, _T_OnVideo,
                                       &slot),
                0);
    }
  }

  // Generated exports come in pieces of 256 KiB; slow/5000 pauses 250 ms
  // before each, so 40 MiB take 40 s.
  constexpr uint32_t kLongSize = 40u << 20;
  void* longPool = nullptr;
  ASSERT_EQ(KavoPoolCreate(&longPool, nullptr, 1), 0);
  request_slot longExport;
  longExport.board_ = &board_;
  longExport.queued_ = clock_type::now();
  const std::string longPath = dir_.file("long.mp4");
  ASSERT_EQ(KavoPoolLoadVideoAsync(longPool, sim_.url("/big/" + std::to_string(kLongSize) + "/slow/5000").c_str(),
                                   longPath.c_str(), &conf, _T_OnVideo, &longExport),
            0);

  // The deadline is 30 s and the long export 40 s; the bound here only keeps a
  // broken pool from hanging the test.
  const bool allCalled = board_.waitFor(2 * rows.size() + 1, std::chrono::seconds(90));
  // Once its pool is gone a request can't be called back any more: the counts
  // below are final.
  for (void* pool : pools) KavoPoolDestroy(pool);
  KavoPoolDestroy(longPool);
  ASSERT_TRUE(allCalled) << LogCapture__Dump();
  // Every socket and file of the failed exchanges is closed.
  EXPECT_EQ(Tarn::Testing::Process__Usage().fds_, fdsBefore);

  EXPECT_EQ(longExport.calls_, 1);
  EXPECT_EQ(longExport.code_, 0) << LogCapture__Dump();
  EXPECT_EQ(longExport.size_, kLongSize);
  EXPECT_GT(longExport.called_ - longExport.queued_, std::chrono::seconds(35));
  EXPECT_TRUE(Scratch__ReadFile(longPath) == _T_BigVideo(kLongSize));
  std::printf("long export: callbacks %d code %d, %u bytes, callback after %.1f s\n", longExport.calls_.load(),
              longExport.code_, longExport.size_,
              std::chrono::duration<double>(longExport.called_ - longExport.queued_).count());

  for (size_t i = 0; i < rows.size(); ++i) {
    const fault_row& row = rows[i];
    SCOPED_TRACE(row.what_);
    const request_slot& fault = slots[i][0];
    const request_slot& next = slots[i][1];
    EXPECT_EQ(fault.calls_, 1);
    EXPECT_EQ(fault.code_, kKAVO_FAIL);
    EXPECT_TRUE(LogCapture__Has(1, row.log_, "doOneWork")) << LogCapture__Dump();
    EXPECT_TRUE(LogCapture__Has(2, "fail: kKAVO_FAIL (" + urls[i] + ")", "operator()"));

    // What the file holds: a prefix of the video part, as far as it arrived.
    const std::string faultPath = dir_.file(std::to_string(i) + "-fault.mp4");
    const std::string got = Scratch__ReadFile(faultPath);
    switch (row.file_) {
      case left_file::kNONE:
        EXPECT_FALSE(std::filesystem::exists(faultPath));
        break;
      case left_file::kEMPTY:
        EXPECT_TRUE(std::filesystem::exists(faultPath));
        EXPECT_EQ(got.size(), 0u);
        break;
      case left_file::kEXACT_PREFIX:
        EXPECT_EQ(got.size(), _T_Decided(video_.substr(0, row.bytes_)));
        EXPECT_TRUE(got == video_.substr(0, got.size()));
        break;
    }
    if (row.deadline_) {
      // A stall fails once 30 s pass without progress, which can't be sooner
      // than 30 s after the request was queued.
      EXPECT_GE(fault.called_ - fault.queued_, std::chrono::seconds(30));
    }
    // Reached the server once: a failed exchange is not retried.
    if (row.stream_ != nullptr) {
      EXPECT_EQ(sim_.requestsStartingWith(std::string(row.stream_) + "/export?"), 1u);
    }

    // The figures, for the record of what was measured.
    std::printf("fault: %-45s callbacks %d code %d file %zu of %zu video bytes, callback after %.1f s\n", row.what_,
                fault.calls_.load(), fault.code_, got.size(), video_.size(),
                std::chrono::duration<double>(fault.called_ - fault.queued_).count());

    // The pool goes on: the request behind the fault downloads in full.
    EXPECT_EQ(next.calls_, 1);
    EXPECT_EQ(next.code_, 0);
    EXPECT_EQ(next.size_, video_.size());
    EXPECT_GE(next.called_, fault.called_);
    EXPECT_TRUE(Scratch__ReadFile(dir_.file(std::to_string(i) + "-next.mp4")) == video_);
  }
}

// The exchanges of one pool share its worker thread: faults interleaved with
// good downloads on one pool end only their own requests.
TEST_F(KavoPoolFaults, FaultsInterleavedOnOnePoolEndOnlyTheirOwnRequests) {
  closed_port nobody;
  const size_t fdsBefore = Tarn::Testing::Process__Usage().fds_;

  // Good downloads come in pieces spread over half a second, so that the
  // faults fall between their reads.
  const std::string nobodyUrl = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/cam";
  const std::vector<std::string> faults = {sim_.url("/reset-mid-body"), sim_.url("/garbage-status"),
                                           sim_.url("/huge-header"), sim_.url("/close-before-answer"), nobodyUrl};
  std::vector<std::string> urls;
  for (int round = 0; round < 3; ++round) {
    for (const auto& fault : faults) {
      urls.push_back(sim_.url("/good/" + std::to_string(urls.size()) + "/slow/500"));
      urls.push_back(fault);
    }
  }
  void* pool = nullptr;
  ASSERT_EQ(KavoPoolCreate(&pool, nullptr, 8), 0);
  const kavo_video_conf conf{kBegin, kEnd, 0, 0, 0, kKAVO_VIDEO_MP4_H264};
  std::unique_ptr<request_slot[]> slots(new request_slot[urls.size()]);
  for (size_t i = 0; i < urls.size(); ++i) {
    slots[i].board_ = &board_;
    const std::string path = dir_.file(std::to_string(i) + ".mp4");
    ASSERT_EQ(KavoPoolLoadVideoAsync(pool, urls[i].c_str(), path.c_str(), &conf, _T_OnVideo, &slots[i]), 0);
  }
  const bool allCalled = board_.waitFor(urls.size(), std::chrono::seconds(60));
  KavoPoolDestroy(pool);
  ASSERT_TRUE(allCalled) << LogCapture__Dump();
  EXPECT_EQ(Tarn::Testing::Process__Usage().fds_, fdsBefore);

  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_EQ(slots[i].calls_, 1);
    const std::string got = Scratch__ReadFile(dir_.file(std::to_string(i) + ".mp4"));
    if (i % 2 == 0) {
      EXPECT_EQ(slots[i].code_, 0);
      EXPECT_TRUE(got == video_);
    } else {
      EXPECT_EQ(slots[i].code_, kKAVO_FAIL);
      EXPECT_TRUE(got == video_.substr(0, got.size()));
    }
  }
  EXPECT_LE(sim_.statsNumber("max_active"), 8);
}

// Faults that meet the multipart parser in other states: inside tiny chunks,
// after a preamble, with the summary missing or cut. Each request ends once,
// with -1, and its file holds a prefix of the video (all of it where the
// video part arrived whole).
TEST_F(KavoPoolFaults, FaultsAcrossParserStatesEndOnceWithAPrefix) {
  struct row {
    const char* stream_;
    size_t bytes_;  // how much of the video the server sent (all of it: the delimiter after it came too)
  };
  const std::vector<row> rows = {
      {"/tiny-chunks/reset-mid-body", video_.size() / 2},
      {"/quoted-boundary/reset-mid-body", video_.size() / 2},
      {"/tiny-chunks/truncated", video_.size()},
      {"/quoted-boundary/no-summary", video_.size()},
      {"/tiny-chunks/no-video-track", video_.size()},
      {"/status-404/truncated", video_.size()},
      {"/close-after-last-chunk/no-summary", video_.size()},
      {"/slow/300/reset-mid-body", video_.size() / 2},
  };
  std::vector<std::string> urls;
  for (const row& r : rows) urls.push_back(sim_.url(r.stream_));
  std::unique_ptr<request_slot[]> slots(new request_slot[rows.size()]);
  ASSERT_TRUE(_T_LoadAll(urls, dir_, board_, slots.get())) << LogCapture__Dump();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].stream_);
    const std::string sent = video_.substr(0, rows[i].bytes_);
    _T_ExpectEnded(slots[i], kKAVO_FAIL, dir_.file(std::to_string(i) + ".mp4"), sent.substr(0, _T_Decided(sent)));
  }
}

// A peer on the TLS port that speaks plain HTTP: it answers whatever arrives
// with a 400, as a plain web server answers a TLS hello, and closes.
class plaintext_peer {
 public:
  plaintext_peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("plaintext_peer");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      if (::recv(client, buffer, sizeof(buffer), 0) > 0) {
        const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(client, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
      }
      ::close(client);
    });
  }
  ~plaintext_peer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Certificates made for one test by the simulator's script, in aDir: the test
// CA and a server certificate per name ("good", "expired", ...). While the
// object lives, SSL_CERT_FILE points at the test CA (or, after
// trustTestCa(false), is unset); it is put back as it was afterwards.
class test_certs {
 public:
  explicit test_certs(std::string aDir) : dir_(std::move(aDir)) {
    made_ = std::system(("sh " + Tarn::Testing::Sim__CertScript() + " " + dir_).c_str()) == 0;
    const char* saved = std::getenv("SSL_CERT_FILE");
    if (saved != nullptr) saved_ = saved;
    had_ = saved != nullptr;
    trustTestCa(true);
  }
  ~test_certs() {
    if (had_) {
      ::setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  bool made() const { return made_; }
  void trustTestCa(bool aTrust) const {
    if (aTrust) {
      ::setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  // The simulator's options to serve TLS with the certificate aName.
  std::vector<std::string> serve(const std::string& aName) const {
    return {"--tls-cert", dir_ + "/" + aName + ".pem", "--tls-key", dir_ + "/" + aName + ".key"};
  }

 private:
  std::string dir_;
  bool made_ = false;
  bool had_ = false;
  std::string saved_;
};

// The level-1 line of a failed handshake, or "" when there is none.
std::string _T_HandshakeLine() {
  for (const auto& record : Tarn::Testing::LogCapture__Records()) {
    if (record.level_ == 1 && record.message_.rfind("fail: ssl_stream::async_handshake (", 0) == 0) {
      return record.message_;
    }
  }
  return "";
}

// https end to end: the simulated VMS serves TLS with certificates made for
// this run; the pool trusts the test CA through SSL_CERT_FILE, as curl would.
// Each case runs on a pool of its own, whose TLS settings are made at its
// first https request, so that each sees the trust store set before it.
TEST(KavoPoolTls, CertificatesAreVerifiedAndGoodExportsArriveWhole) {
  const std::string video = Sim__Recording(5);
  ASSERT_GT(video.size(), 8192u) << "no recordings in " << Tarn::Testing::Sim__MediaDir();
  scratch_dir dir("tarn-pool");
  const test_certs certs(dir.file("certs"));
  ASSERT_TRUE(certs.made());
  vms_sim good(certs.serve("good"));
  vms_sim expired(certs.serve("expired"));
  vms_sim otherHost(certs.serve("otherhost"));
  vms_sim untrusted(certs.serve("selfsigned"));
  std::unique_ptr<vms_sim> goodV6;
  try {
    std::vector<std::string> onV6 = certs.serve("good");
    onV6.insert(onV6.end(), {"--bind", "::1"});
    goodV6 = std::make_unique<vms_sim>(onV6);
  } catch (const std::exception&) {
    // No IPv6 loopback on this machine: that case is left out.
  }
  plaintext_peer plaintext;

  struct row {
    std::string what_;
    std::string url_;
    bool trustTestCa_;
    int code_;
    std::string cause_;  // part of the handshake line's cause; "" for success
  };
  std::vector<row> rows = {
      {"a good certificate, by DNS name", good.tlsUrl("localhost", "/cam1"), true, 0, ""},
      {"a good certificate, by address", good.tlsUrl("127.0.0.1", "/cam1"), true, 0, ""},
      {"a peer that ends TLS without its close_notify", good.tlsUrl("localhost", "/no-close-notify/cam1"), true,
       0, ""},
      {"the test CA not trusted", good.tlsUrl("localhost", "/cam1"), false, kKAVO_FAIL,
       "unable to get local issuer certificate"},
      {"an expired certificate", expired.tlsUrl("localhost", "/cam1"), true, kKAVO_FAIL, "certificate has expired"},
      {"a certificate for another host", otherHost.tlsUrl("localhost", "/cam1"), true, kKAVO_FAIL,
       "hostname mismatch"},
      {"a certificate for the host's name, reached by address", otherHost.tlsUrl("127.0.0.1", "/cam1"), true,
       kKAVO_FAIL, "IP address mismatch"},
      {"a certificate from an unknown CA", untrusted.tlsUrl("localhost", "/cam1"), true, kKAVO_FAIL,
       "certificate verify failed"},
      {"plain HTTP on the TLS port", "https://127.0.0.1:" + std::to_string(plaintext.port()) + "/cam1", true,
       kKAVO_FAIL, "wrong version number"},
  };
  if (goodV6) rows.push_back({"a good certificate, by IPv6 address", goodV6->tlsUrl("[::1]", "/cam1"), true, 0, ""});

  const kavo_video_conf conf{kBegin, kEnd, 0, 0, 0, kKAVO_VIDEO_MP4_H264};
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.what_);
    Tarn::Testing::LogCapture__Clear();
    certs.trustTestCa(r.trustTestCa_);
    callback_board board;
    request_slot slot;
    slot.board_ = &board;
    const std::string path = dir.file(std::to_string(i) + ".mp4");
    void* pool = nullptr;
    ASSERT_EQ(KavoPoolCreate(&pool, nullptr, 1), 0);
    ASSERT_EQ(KavoPoolLoadVideoAsync(pool, r.url_.c_str(), path.c_str(), &conf, _T_OnVideo, &slot), 0);
    const bool called = board.waitFor(1, std::chrono::seconds(60));
    KavoPoolDestroy(pool);
    ASSERT_TRUE(called) << LogCapture__Dump();
    EXPECT_EQ(slot.calls_, 1);
    EXPECT_EQ(slot.code_, r.code_) << LogCapture__Dump();
    if (r.code_ == 0) {
      EXPECT_EQ(slot.size_, video.size());
      EXPECT_TRUE(Scratch__ReadFile(path) == video);
    } else {
      // One line names the handshake and its cause; the file is never made.
      const std::string line = _T_HandshakeLine();
      EXPECT_NE(line.find(r.cause_), std::string::npos) << LogCapture__Dump();
      EXPECT_FALSE(std::filesystem::exists(path));
      std::printf("tls: %-55s %s\n", r.what_.c_str(), line.c_str());
    }
  }
}

// TLS bodies as the network hands them: many records at once, records cut by
// tiny chunks, a peer that goes without its close_notify, and faults after the
// video. Several exchanges run at once on one pool, each gathering records
// into its own buffer: every good file is exact, and a failing one still holds
// the video that arrived before the failure.
TEST(KavoPoolTls, BodiesArriveWholeAcrossRecordsAndFaultsKeepWhatArrived) {
  const std::string video = Sim__Recording(5);
  ASSERT_GT(video.size(), 8192u) << "no recordings in " << Tarn::Testing::Sim__MediaDir();
  scratch_dir dir("tarn-pool");
  const test_certs certs(dir.file("certs"));
  ASSERT_TRUE(certs.made());
  certs.trustTestCa(true);
  vms_sim sim(certs.serve("good"));
  constexpr uint32_t kBig = 24u << 20;
  constexpr uint32_t kTinyBig = 3u << 20;
  struct row {
    std::string stream_;
    int code_;
    std::string file_;  // what the file must hold (all of it for a good export)
  };
  const std::vector<row> rows = {
      {"/big/" + std::to_string(kBig), 0, _T_BigVideo(kBig)},
      {"/tiny-chunks/big/" + std::to_string(kTinyBig), 0, _T_BigVideo(kTinyBig)},
      {"/no-close-notify/big/" + std::to_string(kBig), 0, _T_BigVideo(kBig)},
      {"/tiny-chunks/truncated", kKAVO_FAIL, video.substr(0, _T_Decided(video))},
      {"/close-after-last-chunk/no-summary", kKAVO_FAIL, video.substr(0, _T_Decided(video))},
  };
  std::vector<std::string> urls;
  for (const row& r : rows) urls.push_back(sim.tlsUrl("localhost", r.stream_));
  callback_board board;
  std::unique_ptr<request_slot[]> slots(new request_slot[rows.size()]);
  ASSERT_TRUE(_T_LoadAll(urls, dir, board, slots.get())) << LogCapture__Dump();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].stream_);
    _T_ExpectEnded(slots[i], rows[i].code_, dir.file(std::to_string(i) + ".mp4"), rows[i].file_);
  }
}

// Credentials, tokens and redirects end to end: the simulated VMS demands a
// Basic password and a query token, over http and over https, and redirects.
// No line the library logs, at any level, shows the password or the token.
TEST(KavoPoolAuth, CredentialsTokensAndRedirects) {
  const std::string video = Sim__Recording(5);
  ASSERT_GT(video.size(), 8192u) << "no recordings in " << Tarn::Testing::Sim__MediaDir();
  scratch_dir dir("tarn-pool");
  const test_certs certs(dir.file("certs"));
  ASSERT_TRUE(certs.made());
  // The password holds a space, a colon and a non-ASCII letter; the token a slash.
  const std::vector<std::string> secrets = {"--user", "alice:pa55 w:\xC3\xA9rd", "--token", "t0k/en"};
  std::vector<std::string> tlsOptions = certs.serve("good");
  tlsOptions.insert(tlsOptions.end(), secrets.begin(), secrets.end());
  vms_sim plain(secrets);
  vms_sim tls(tlsOptions);
  vms_sim open;

  const std::string user = "alice:pa55%20w%3A%C3%A9rd@";
  const std::string token = "?token=t0k%2Fen";
  auto at = [](const vms_sim& aSim, const std::string& aScheme, const std::string& aUserInfo,
               const std::string& aPathAndQuery) {
    return aScheme + "://" + aUserInfo + "127.0.0.1:" + std::to_string(aSim.port()) + aPathAndQuery;
  };
  struct row {
    std::string what_;
    std::string url_;
    int code_;
    std::string log_;  // the level-1 line of a failure
  };
  const std::vector<row> rows = {
      {"password and token over http", at(plain, "http", user, "/cam1" + token), 0, ""},
      {"password and token over https", at(tls, "https", user, "/cam1" + token), 0, ""},
      {"a wrong password", at(plain, "http", "alice:wrong@", "/cam1" + token), kKAVO_FAIL,
       "fail: status <401> (Unauthorized)"},
      {"no token", at(plain, "http", user, "/cam1"), kKAVO_FAIL, "fail: status <403> (Forbidden)"},
      {"a reserved parameter", at(plain, "http", user, "/cam1" + token + "&end=1"), kKAVO_FAIL,
       "fail: query parameter <end> (reserved for the export)"},
      {"five redirects", at(plain, "http", user, "/cam1/redirect/5/status-307" + token), 0, ""},
      {"six redirects", at(tls, "https", user, "/cam1/redirect/6" + token), kKAVO_FAIL, ""},
      {"https to http", at(tls, "https", user, "/cam1/redirect/1/redirect-scheme/http" + token), kKAVO_FAIL, ""},
      {"to another port: no credentials there",
       at(plain, "http", user, "/cam1/redirect/1/redirect-to/" + std::to_string(open.port()) + token), 0, ""},
  };
  const kavo_video_conf conf{kBegin, kEnd, 0, 0, 0, kKAVO_VIDEO_MP4_H264};
  Tarn::Testing::LogCapture__Clear();
  void* pool = nullptr;
  ASSERT_EQ(KavoPoolCreate(&pool, nullptr, 1), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    SCOPED_TRACE(r.what_);
    callback_board board;
    request_slot slot;
    slot.board_ = &board;
    const std::string path = dir.file(std::to_string(i) + ".mp4");
    const size_t before = Tarn::Testing::LogCapture__Records().size();
    ASSERT_EQ(KavoPoolLoadVideoAsync(pool, r.url_.c_str(), path.c_str(), &conf, _T_OnVideo, &slot), 0);
    ASSERT_TRUE(board.waitFor(1, std::chrono::seconds(60))) << LogCapture__Dump();
    EXPECT_EQ(slot.code_, r.code_) << LogCapture__Dump();
    if (r.code_ == 0) {
      EXPECT_TRUE(Scratch__ReadFile(path) == video);
    }
    const auto records = Tarn::Testing::LogCapture__Records();
    std::vector<std::string> failures;
    for (size_t k = before; k < records.size(); ++k) {
      if (records[k].level_ == 1) failures.push_back(records[k].message_);
    }
    EXPECT_EQ(failures.size(), r.code_ == 0 ? 0u : 1u) << LogCapture__Dump();
    if (!r.log_.empty()) {
      EXPECT_TRUE(LogCapture__Has(1, r.log_)) << LogCapture__Dump();
    }
    for (const auto& failure : failures) std::printf("auth: %-40s %s\n", r.what_.c_str(), failure.c_str());
  }
  KavoPoolDestroy(pool);

  // The request carries exactly three fields: Host, User-Agent, Authorization.
  const std::string heads = plain.stats();
  // (The heads come as JSON texts, CR LF written as \u000d\u000a.)
  EXPECT_NE(heads.find("Host: 127.0.0.1\\u000d\\u000aUser-Agent: TARN/0.37.x\\u000d\\u000aAuthorization: Basic "
                       "YWxpY2U6cGE1NSB3OsOpcmQ=\\u000d\\u000a\\u000d\\u000a"),
            std::string::npos)
      << heads;
  // The server of another origin saw no credentials.
  const std::string openHeads = open.stats();
  EXPECT_NE(openHeads.find("/cam1/redirect/0/redirect-to/"), std::string::npos) << openHeads;
  EXPECT_EQ(openHeads.find("Authorization"), std::string::npos) << openHeads;
  // Not a password, not a token, in any line of any level.
  for (const auto& record : Tarn::Testing::LogCapture__Records()) {
    for (const char* secret : {"pa55", "YWxpY2U6", "t0k"}) {
      EXPECT_EQ(record.message_.find(secret), std::string::npos) << record.message_;
    }
  }
}

}  // namespace
