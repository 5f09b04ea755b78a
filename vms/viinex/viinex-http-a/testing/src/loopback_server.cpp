/*
 * Runs a scripted HTTP peer on a loopback socket: the constructor binds and starts an accept
 * thread, which starts one serve thread per connection. Every shared field is read and written
 * under mutex_, and cv_ is notified after each change, which wakes both waitUntil and exchanges
 * held until release. The destructor must unblock every thread before joining them, since each may
 * sit in accept, recv or a held wait.
 */
#include <tarn/testing/loopback_server.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace Tarn { namespace Testing {
namespace {

// False once the client has gone.
bool _T_SendAll(int aFd, const std::string& aBytes) {
  // send may write only part of the bytes, so the loop resumes at the offset reached; MSG_NOSIGNAL
  // turns a write to a closed peer into an error instead of SIGPIPE, and 0 is treated as the
  // client gone.
  size_t sent = 0;
  while (sent < aBytes.size()) {
    const ssize_t n = ::send(aFd, aBytes.data() + sent, aBytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

loopback_server::loopback_server(script_t aScript, int aFamily, unsigned short aPort)
    : script_(std::move(aScript)), family_(aFamily) {
  listen_fd_ = ::socket(aFamily, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage address{};
  socklen_t length = 0;
  if (aFamily == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(aPort);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4->sin_port = htons(aPort);
    length = sizeof(sockaddr_in);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen");
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(aFamily == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Started last, so acceptLoop and url() see port_ and listen_fd_ already set.
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: stopping_ and shutdown of open sockets make blocked recv calls return and
// held exchanges wake; shutting the listener makes accept fail so acceptLoop sees stopping_;
// joining the accept thread before taking threads_ ensures no thread is added after the swap.
loopback_server::~loopback_server() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

std::string loopback_server::url(const std::string& aPathEtc) const {
  const std::string host = family_ == AF_INET6 ? "[::1]" : "127.0.0.1";
  return "http://" + host + ":" + std::to_string(port_) + aPathEtc;
}

std::vector<exchange_record> loopback_server::exchanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanges_;
}

size_t loopback_server::arrivals() {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanges_.size();
}

size_t loopback_server::maxActive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_active_;
}

size_t loopback_server::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void loopback_server::release(size_t aArrival) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_.insert(aArrival);
  }
  cv_.notify_all();
}

bool loopback_server::waitUntil(const std::function<bool()>& aPredicate) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(20), aPredicate);
}

void loopback_server::acceptLoop() {
  for (;;) {
    // accept blocks without the lock; the lock is taken afterwards so the stopping_ check and the
    // registration of the new thread cannot interleave with the destructor.
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Erasing and closing under one lock keeps the destructor from shutting down, and serve from
// peeking, a descriptor number already closed and possibly reused.
void loopback_server::closeFd(int aFd) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_fds_.erase(aFd);
  active_fds_.erase(aFd);
  ::close(aFd);
}

void loopback_server::serve(int aFd) {
  std::string received;
  char buffer[4096];
  // Reads until the blank line that ends the header; bytes of a body that came in the same reads
  // stay in received. A client that leaves before a full header produces no exchange record.
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(aFd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      closeFd(aFd);
      return;
    }
    received.append(buffer, static_cast<size_t>(n));
  }
  // The target lies between the first two spaces, so "GET /a?b HTTP/1.1" gives "/a?b"; without two
  // spaces it is empty.
  const size_t firstSpace = received.find(' ');
  const size_t secondSpace = received.find(' ', firstSpace + 1);
  const std::string target = firstSpace == std::string::npos || secondSpace == std::string::npos
                                 ? std::string()
                                 : received.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  size_t arrival = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    arrival = exchanges_.size();
    exchanges_.push_back({target, received, false});
    // This request counts as 1; each other open exchange counts if a non-blocking peek finds data
    // or no data yet, but not if it reads end of stream, so a connection whose client closed is
    // excluded before its thread calls closeFd. With three open exchanges, one of them closed by
    // its client, active is 3.
    size_t active = 1;
    for (int other : active_fds_) {
      char byte;
      const ssize_t n = ::recv(other, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++active;
    }
    max_active_ = std::max(max_active_, active);
    // Inserted only after the count so the peek loop never inspects this connection itself.
    active_fds_.insert(aFd);
  }
  cv_.notify_all();

  // The script runs without the lock, so it may take its time.
  const scripted_reply reply = script_(target);
  if (reply.hold_) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The arrival index is this exchange's position in exchanges_, the number release() expects.
    cv_.wait(lock, [&] { return stopping_ || released_.count(arrival) != 0; });
  }
  bool sent = false;
  // The gap applies before every piece except the very first one sent, counting pieces_ and more_
  // together.
  auto pace = [&] {
    if (sent && reply.gap_.count() > 0) std::this_thread::sleep_for(reply.gap_);
    sent = true;
  };
  for (const auto& piece : reply.pieces_) {
    pace();
    if (!_T_SendAll(aFd, piece)) break;
  }
  // One string is reused for every more_ call, so only one piece is held at a time.
  std::string piece;
  while (reply.more_ && reply.more_(piece)) {
    pace();
    if (!_T_SendAll(aFd, piece)) break;
  }

  if (reply.ending_ == scripted_reply::ending::kRESET) {
    // A zero linger time makes the close below send a reset instead of an orderly close.
    linger hard{1, 0};
    ::setsockopt(aFd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  } else if (reply.ending_ == scripted_reply::ending::kWAIT_CLIENT) {
    // Everything the client sends until it closes is appended under the lock, so exchanges() shows
    // it while the connection is still open.
    for (;;) {
      const ssize_t n = ::recv(aFd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      exchanges_[arrival].received_.append(buffer, static_cast<size_t>(n));
    }
  }
  // ended_ is set only after the socket is closed, so a test that waits on endedLocked sees the
  // connection already gone.
  closeFd(aFd);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_[arrival].ended_ = true;
  }
  cv_.notify_all();
}

}}  // namespace Tarn::Testing
