// How long a request of libkavo-vnx.so waits before it reaches the VMS, each
// beside a direct twin in the same circumstances:
//
//   BM_IdleStart       after a random pause, KavoPoolLoadVideoAsync on an idle
//                      pool until the request head arrives at the server;
//                      the twin: after a random pause, connect and send the
//                      same request from the caller's thread, as a
//                      command-line client does;
//   BM_FreedSlotStart  with a limit of 1, a first request answered after a
//                      random delay and a second one queued behind it: from
//                      the first one's callback (its slot is free by then)
//                      until the second request's head arrives; the twin: a
//                      first request answered after a random delay, and from
//                      the moment its answer is read, connect and send the
//                      second;
//   BM_DirectRequest   connect and send, one request right after the other:
//                      the floor of the machine when nothing has slept.
//
// The goal is a tail, not an average: a request should start within 1 ms at
// the 99th percentile. So every row keeps each sample and reports the mean
// (the benchmark's own time), the median ("p50_ms"), the 99th percentile by
// nearest rank ("p99_ms") and the largest ("max_ms"); the twin's figures are
// the same names with "anchor_" before them.
//
// The twins take turns with the pool sample by sample (which goes first
// alternates), so a burst of load elsewhere on the machine hits both alike.
// They are needed because the machine answers differently after a quiet
// spell: on an idle virtual machine a sleeping CPU and the server's blocked
// threads take their time to wake, and that time is in every start after a
// pause, whoever sends.
//
// The pool's scheduler waits up to 100 ms while its queue is empty and up to
// 50 ms while the limit is reached. The random pauses and delays span those
// periods, so a scheduler that only looked at its queue when a wait ran out
// would show its whole range of delays, not a lucky or unlucky phase. Manual
// time: only the wait itself is measured.
//
//   bench_schedule [--samples=N] [Google Benchmark flags]
//
// --samples sets the samples of each row and of each twin (default 200; with
// fewer than 100 the 99th percentile is the largest sample, which the smoke
// run accepts).
//
// The server is a small loopback HTTP server of this file: it timestamps the
// arrival of each request head and answers with a tiny valid export.
#include <tarn/support/kavo/pool.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_t_ = std::chrono::steady_clock;

std::string _T_Reply() {
  const std::string body =
      "--b\r\nContent-Type: video/mp4\r\n\r\n0123456789abcdef\r\n--b\r\nContent-Type: application/json\r\n\r\n"
      "{\"length\": 16, \"tracks\": [{\"codec\": \"H264\", \"width\": 640, \"height\": 360, \"interval\": "
      "[\"2026-12-11T10:00:00.000Z\", \"2026-12-11T10:00:01.000Z\"]}]}\r\n--b--\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// Loopback server: its accepting thread reads each request head and records
// when it has arrived; one thread per connection then waits the delay set for
// that request and answers.
class arrival_server {
 public:
  arrival_server() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~arrival_server() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : sessions_) t.join();
  }

  unsigned short port() const { return port_; }
  // Delay of the answer to the next request.
  void setDelay(std::chrono::microseconds aDelay) { delay_us_ = aDelay.count(); }
  // Waits for the aCount-th request head (1-based) and returns its arrival time.
  clock_t_::time_point waitArrival(size_t aCount) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return arrivals_.size() >= aCount; });
    return arrivals_[aCount - 1];
  }
  size_t arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The head is read here, by a thread that is already awake, so that the
      // arrival time holds no thread start of the server's own.
      std::string head;
      char scratch[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, scratch, sizeof scratch, 0);
        if (n <= 0) break;
        head.append(scratch, size_t(n));
      }
      if (head.find("\r\n\r\n") == std::string::npos) {
        ::close(client);
        continue;
      }
      const auto arrived = clock_t_::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(arrived);
      }
      cond_.notify_all();
      const long delay = delay_us_.exchange(0);
      sessions_.emplace_back([client, delay] { answer(client, delay); });
    }
  }
  // Waits aDelay microseconds, answers, and reads until the client closes.
  static void answer(int aClient, long aDelay) {
    if (aDelay) std::this_thread::sleep_for(std::chrono::microseconds(aDelay));
    char scratch[4096];
    const std::string reply = _T_Reply();
    (void)::send(aClient, reply.data(), reply.size(), MSG_NOSIGNAL);
    while (::recv(aClient, scratch, sizeof scratch, 0) > 0) {
    }
    ::close(aClient);
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> delay_us_{0};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // only the acceptor touches it until the destructor
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<clock_t_::time_point> arrivals_;
};

// Completion of one request: its code and when the callback ran.
struct completion {
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  int code_ = 1;
  clock_t_::time_point at_;

  static void Handler(int aCode, const kavo_video_info*, void* aArg) {
    auto* self = static_cast<completion*>(aArg);
    const auto now = clock_t_::now();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->code_ = aCode;
    self->at_ = now;
    self->done_ = true;
    self->cond_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return done_; });
  }
};

std::string _T_Path() {
  const char* dir = std::getenv("TARN_BENCH_DIR");
  return std::string(dir && *dir ? dir : ".") + "/schedule-bench-" + std::to_string(getpid()) + ".mp4";
}

double _T_Seconds(clock_t_::duration aDuration) { return std::chrono::duration<double>(aDuration).count(); }

// Samples of each row and of each twin; set from --samples in main.
size_t _T_Samples = 200;

// The delays of one side of a row, reported as counters in milliseconds.
class delays {
 public:
  explicit delays(size_t aExpected) { seconds_.reserve(aExpected); }
  void add(double aSeconds) { seconds_.push_back(aSeconds); }
  void report(benchmark::State& aState, const std::string& aPrefix) {
    if (seconds_.empty()) return;
    std::sort(seconds_.begin(), seconds_.end());
    double sum = 0;
    for (double s : seconds_) sum += s;
    // Nearest rank: the smallest sample that at least 99% of the samples do
    // not exceed.
    const size_t rank = size_t(std::ceil(0.99 * double(seconds_.size())));
    aState.counters[aPrefix + "mean_ms"] = sum / double(seconds_.size()) * 1e3;
    aState.counters[aPrefix + "p50_ms"] = seconds_[(seconds_.size() - 1) / 2] * 1e3;
    aState.counters[aPrefix + "p99_ms"] = seconds_[std::max<size_t>(rank, 1) - 1] * 1e3;
    aState.counters[aPrefix + "max_ms"] = seconds_.back() * 1e3;
    aState.counters[aPrefix + "samples"] = double(seconds_.size());
  }

 private:
  std::vector<double> seconds_;
};

// The request the library sends for the benchmarks' URL.
const std::string& _T_Request() {
  static const std::string request =
      "GET /storage/cam1/export?format=isom&begin=1000&end=2000&summary=basic HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "User-Agent: TARN/0.37.x\r\n\r\n";
  return request;
}

// Connected socket to the server and the request sent, or -1.
int _T_ConnectAndSend(unsigned short aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(aPort);
  const std::string& request = _T_Request();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the whole answer (it ends with the last chunk), then closes.
bool _T_ReadAnswerAndClose(int aFd) {
  static const std::string last = "\r\n0\r\n\r\n";
  auto complete = [](const std::string& aAnswer) {
    return aAnswer.size() >= last.size() && aAnswer.compare(aAnswer.size() - last.size(), last.size(), last) == 0;
  };
  std::string answer;
  char scratch[4096];
  while (!complete(answer)) {
    const ssize_t n = ::recv(aFd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    answer.append(scratch, size_t(n));
  }
  ::close(aFd);
  return complete(answer);
}

// A pool with a limit of 1 whose requests go to aServer.
class pool_client {
 public:
  explicit pool_client(const arrival_server& aServer)
      : url_("http://127.0.0.1:" + std::to_string(aServer.port()) + "/storage/cam1"), path_(_T_Path()) {
    KavoPoolCreate(&pool_, nullptr, 1);
  }
  ~pool_client() {
    KavoPoolDestroy(pool_);
    ::unlink(path_.c_str());
  }
  bool load(completion& aDone) {
    return KavoPoolLoadVideoAsync(pool_, url_.c_str(), path_.c_str(), &conf_, completion::Handler, &aDone) == 0;
  }

 private:
  const std::string url_;
  const std::string path_;
  kavo_video_conf conf_{1000, 2000, 0, 0, 0, kKAVO_VIDEO_MP4_H264};
  void* pool_ = nullptr;
};

// A pool sample and its twin each iteration, the one going first in turn,
// until the row has its samples or a request fails; then both sides'
// figures. Each sample function says false when a request failed.
template <typename TPoolSample, typename TDirectSample>
void _T_TakeTurns(benchmark::State& aState, TPoolSample& aPoolSample, TDirectSample& aDirectSample,
                  delays& aOurs, delays& aAnchor) {
  size_t turn = 0;
  for (auto _ : aState) {
    const bool ok = (turn++ % 2 == 0) ? aPoolSample() && aDirectSample() : aDirectSample() && aPoolSample();
    if (!ok) {
      aState.SkipWithError("a request failed");
      break;
    }
  }
  aOurs.report(aState, "");
  aAnchor.report(aState, "anchor_");
}

void BM_IdleStart(benchmark::State& aState) {
  arrival_server server;
  pool_client pool(server);
  std::mt19937 random(12345);
  // One whole poll period, so every phase of the scheduler is equally likely.
  std::uniform_int_distribution<int> pauseUs(0, 99999);
  delays ours(_T_Samples), anchor(_T_Samples);
  // One sample of each side; false when a request failed.
  auto poolSample = [&] {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
    completion done;
    const size_t before = server.arrivals();
    const auto start = clock_t_::now();
    if (!pool.load(done)) return false;
    const auto arrived = server.waitArrival(before + 1);
    done.wait();
    if (done.code_ != 0) return false;
    const double seconds = _T_Seconds(arrived - start);
    ours.add(seconds);
    aState.SetIterationTime(seconds);
    return true;
  };
  auto directSample = [&] {
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
    const size_t before = server.arrivals();
    const auto start = clock_t_::now();
    const int fd = _T_ConnectAndSend(server.port());
    if (fd < 0) return false;
    const auto arrived = server.waitArrival(before + 1);
    if (!_T_ReadAnswerAndClose(fd)) return false;
    anchor.add(_T_Seconds(arrived - start));
    return true;
  };
  _T_TakeTurns(aState, poolSample, directSample, ours, anchor);
}

void BM_FreedSlotStart(benchmark::State& aState) {
  arrival_server server;
  pool_client pool(server);
  std::mt19937 random(54321);
  // Two whole poll periods of the busy scheduler.
  std::uniform_int_distribution<int> delayUs(0, 99999);
  delays ours(_T_Samples), anchor(_T_Samples);
  auto poolSample = [&] {
    // The first request holds the only slot for a random time; the second
    // waits in the queue behind it.
    server.setDelay(std::chrono::microseconds(delayUs(random)));
    completion first, second;
    const size_t before = server.arrivals();
    if (!pool.load(first)) return false;
    if (!pool.load(second)) {
      first.wait();
      return false;
    }
    first.wait();
    const auto arrived = server.waitArrival(before + 2);
    second.wait();
    if (first.code_ != 0 || second.code_ != 0) return false;
    const double seconds = _T_Seconds(arrived - first.at_);
    ours.add(seconds);
    aState.SetIterationTime(seconds);
    return true;
  };
  auto directSample = [&] {
    server.setDelay(std::chrono::microseconds(delayUs(random)));
    const size_t before = server.arrivals();
    const int first = _T_ConnectAndSend(server.port());
    if (first < 0 || !_T_ReadAnswerAndClose(first)) return false;
    const auto start = clock_t_::now();
    const int second = _T_ConnectAndSend(server.port());
    if (second < 0) return false;
    const auto arrived = server.waitArrival(before + 2);
    if (!_T_ReadAnswerAndClose(second)) return false;
    anchor.add(_T_Seconds(arrived - start));
    return true;
  };
  _T_TakeTurns(aState, poolSample, directSample, ours, anchor);
}

void BM_DirectRequest(benchmark::State& aState) {
  arrival_server server;
  delays measured(_T_Samples);
  for (auto _ : aState) {
    const size_t before = server.arrivals();
    const auto start = clock_t_::now();
    const int fd = _T_ConnectAndSend(server.port());
    if (fd < 0) {
      aState.SkipWithError("connect or send failed");
      break;
    }
    const auto arrived = server.waitArrival(before + 1);
    if (!_T_ReadAnswerAndClose(fd)) {
      aState.SkipWithError("the request failed");
      break;
    }
    const double seconds = _T_Seconds(arrived - start);
    measured.add(seconds);
    aState.SetIterationTime(seconds);
  }
  measured.report(aState, "");
}

}  // namespace

int main(int argc, char** argv) {
  // --samples=N is ours; everything else goes to Google Benchmark.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--samples=", 10) == 0) {
      const long n = std::atol(argv[i] + 10);
      if (n < 1) {
        std::fprintf(stderr, "bench_schedule: --samples needs a positive count\n");
        return 2;
      }
      _T_Samples = size_t(n);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  for (auto* b : {benchmark::RegisterBenchmark("BM_IdleStart", BM_IdleStart),
                  benchmark::RegisterBenchmark("BM_FreedSlotStart", BM_FreedSlotStart),
                  benchmark::RegisterBenchmark("BM_DirectRequest", BM_DirectRequest)})
    b->UseManualTime()->Iterations(benchmark::IterationCount(_T_Samples))->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
