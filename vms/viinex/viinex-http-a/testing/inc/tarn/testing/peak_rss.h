// Peak memory growth of one piece of work, measured two ways.
//
// PeakRss__Measure runs the work in a forked child. Measured in the test
// process, the growth would depend on the tests before it: memory they freed
// and the allocator kept is reused without growing the resident set, and the
// peak they reached hides any smaller one after it. The child gives that
// memory back first, starts its peak afresh from what is resident at that
// moment, runs the work and reports how far the peak rose.
//
// peak_rss_window measures in the test process, for work whose threads would
// not survive a fork (a server the test runs, a client's own threads): it
// starts the peak afresh and counts how far it rises above what was resident
// then.
#pragma once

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
peak_rss_run PeakRss__Measure(const std::function<bool()>& aWork);

class peak_rss_window {
 public:
  // Notes what is resident now and starts the peak afresh from it.
  peak_rss_window();
  // Bytes the peak resident set has risen above what was resident at the start.
  size_t growth() const;

 private:
  size_t resident_before_ = 0;
};

}}  // namespace Tarn::Testing
