#include <tarn/testing/peak_rss.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

namespace Tarn { namespace Testing {
namespace {

// "5" resets the peak resident size (VmHWM and ru_maxrss) to what is resident
// now. Plain system calls only: a forked child of a threaded test calls it.
bool _T_ResetPeak() {
  const int clear = ::open("/proc/self/clear_refs", O_WRONLY);
  const bool reset = clear >= 0 && ::write(clear, "5", 1) == 1;
  if (clear >= 0) ::close(clear);
  return reset;
}

// A size field of /proc/self/status ("VmRSS", "VmHWM"), in bytes; 0 when absent.
size_t _T_StatusBytes(const std::string& aField) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, aField.size() + 1, aField + ":") == 0) return std::stoul(line.substr(aField.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

peak_rss_run PeakRss__Measure(const std::function<bool()>& aWork) {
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
    // A child starts with its parent's peak unless it is reset.
    if (_T_ResetPeak()) {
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

peak_rss_window::peak_rss_window() : resident_before_(_T_StatusBytes("VmRSS")) { _T_ResetPeak(); }

size_t peak_rss_window::growth() const {
  const size_t peak = _T_StatusBytes("VmHWM");
  return peak - std::min(peak, resident_before_);
}

}}  // namespace Tarn::Testing
