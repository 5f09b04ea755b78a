// A scripted loopback HTTP server for the tests of the storage client and of
// everything built on it.
//
// The server listens on 127.0.0.1 (or ::1), port 0. Each connection runs on its
// own thread: it reads the request header, records the exact bytes, asks the
// script for the reply by the request target, optionally waits until the test
// releases it, sends the reply's pieces one send() each, then ends as the
// script says (wait for the client to close, recording anything more it sends;
// close; or reset). It counts how many exchanges are open at once: from the
// arrival of a request until the connection is over, in the kernel's order of
// events (a connection whose client has already closed is not counted when a
// later request arrives, however late its own thread notices).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Tarn { namespace Testing {

struct scripted_reply {
  enum class ending { kWAIT_CLIENT, kCLOSE, kRESET };
  std::vector<std::string> pieces_;  // raw bytes, one send() each
  bool hold_ = false;                // send nothing until the test releases this exchange
  ending ending_ = ending::kWAIT_CLIENT;
  std::chrono::milliseconds gap_{0};  // pause before each piece after the first
  // Called after the pieces until it returns false: each call refills the
  // string with the next piece, so that a long reply costs the test no memory.
  std::function<bool(std::string&)> more_;
};

struct exchange_record {
  std::string target_;    // the request target of the request line
  std::string received_;  // every byte the client sent on the connection
  bool ended_ = false;    // the connection is over
};

class loopback_server {
 public:
  using script_t = std::function<scripted_reply(const std::string& aTarget)>;

  // aPort 0 takes any free port. Throws std::runtime_error when it cannot listen.
  explicit loopback_server(script_t aScript, int aFamily = AF_INET, unsigned short aPort = 0);
  ~loopback_server();
  loopback_server(const loopback_server&) = delete;
  loopback_server& operator=(const loopback_server&) = delete;

  unsigned short port() const { return port_; }

  // "http://127.0.0.1:<port>" followed by aPathEtc.
  std::string url(const std::string& aPathEtc) const;

  std::vector<exchange_record> exchanges();
  size_t arrivals();
  size_t maxActive();
  size_t connections();

  // Lets the held exchange with this arrival index send its reply.
  void release(size_t aArrival);

  // Waits (at most 20 s, a safety net) until aPredicate holds; it runs with the
  // server's state locked, so it must only read the server's state.
  bool waitUntil(const std::function<bool()>& aPredicate);
  size_t arrivalsLocked() const { return exchanges_.size(); }
  bool endedLocked(size_t aArrival) const { return aArrival < exchanges_.size() && exchanges_[aArrival].ended_; }

 private:
  void acceptLoop();
  void closeFd(int aFd);
  void serve(int aFd);

  script_t script_;
  int family_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::thread accept_thread_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<exchange_record> exchanges_;
  std::set<size_t> released_;
  std::set<int> active_fds_;  // connections whose request arrived and that are not over
  size_t connections_ = 0;
  size_t max_active_ = 0;
};

}}  // namespace Tarn::Testing
