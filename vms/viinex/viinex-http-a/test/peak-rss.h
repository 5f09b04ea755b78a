// Peak memory growth of one piece of work, measured in a child process.
//
// Measured in the test process, the growth would depend on the tests before
// it: memory they freed and the allocator kept is reused without growing the
// resident set, and the peak they reached hides any smaller one after it. The
// child gives that memory back first, starts its peak afresh from what is
// resident at that moment, runs the work and reports how far the peak rose.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>

namespace Tarn { namespace Testing {

// Under AddressSanitizer or ThreadSanitizer the growth is the checker's, not
// the code's: freed blocks wait in a quarantine (and those the parent freed
// come back from it uncounted), and every block carries redzones or shadow
// state. Tests compare the figure with a limit only where it is the code's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPEAK_RSS_IS_THE_CODES = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kPEAK_RSS_IS_THE_CODES = false;
#else
constexpr bool kPEAK_RSS_IS_THE_CODES = true;
#endif
#else
constexpr bool kPEAK_RSS_IS_THE_CODES = true;
#endif

struct peak_rss_run {
  bool measured_ = false;  // the child ran the work to its end and measured it
  bool result_ = false;    // what the work returned
  size_t growth_ = 0;      // bytes the peak resident set grew by while it ran
};

// Runs aWork in a forked child. The work must not throw; a child that throws,
// crashes or cannot reset its peak reports measured_ false.
inline peak_rss_run PeakRss__Measure(const std::function<bool()>& aWork) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    long long report[2] = {-1, 0};  // growth in KiB, result
    ::malloc_trim(0);
    // "5" resets the peak to the resident size now; a child starts with its
    // parent's peak otherwise.
    const int clear = ::open("/proc/self/clear_refs", O_WRONLY);
    const bool reset = clear >= 0 && ::write(clear, "5", 1) == 1;
    if (clear >= 0) ::close(clear);
    if (reset) {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      bool result = false;
      try {
        result = aWork();
      } catch (...) {
        ::_exit(3);  // reported as not measured; never back into the test runner
      }
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      report[0] = after.ru_maxrss - before.ru_maxrss;
      report[1] = result ? 1 : 0;
    }
    const bool written = ::write(fds[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(written ? 0 : 4);
  }
  ::close(fds[1]);
  long long report[2] = {-1, 0};
  size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  peak_rss_run run;
  run.measured_ =
      waited == pid && got == sizeof report && WIFEXITED(status) && WEXITSTATUS(status) == 0 && report[0] >= 0;
  run.result_ = report[1] != 0;
  run.growth_ = run.measured_ ? static_cast<size_t>(report[0]) * 1024 : 0;
  return run;
}

}}  // namespace Tarn::Testing
