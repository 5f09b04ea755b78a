// vnx-shm-peek: reads the frames a vnxvideo local server publishes under an
// endpoint name, from another process, without disturbing the writer.
#include "shm_reader.h"

#include <tarn/types/version.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kUSAGE =
    "usage: vnx-shm-peek [options] ENDPOINT\n"
    "       vnx-shm-peek --list\n"
    "       vnx-shm-peek --remove-stale [ENDPOINT...]\n"
    "\n"
    "--list shows every vnxvideo endpoint on this machine (/dev/shm) with its\n"
    "writer pid, its state (live, closed, dead), its format and its size.\n"
    "--remove-stale removes the segments of dead writers (of the ENDPOINTs\n"
    "given, or all), never a live one: each is removed only while holding its\n"
    "lock, which a live writer holds, and only if its name still refers to the\n"
    "segment that was locked.\n"
    "\n"
    "Attaches read-only to the shared memory of the vnxvideo endpoint ENDPOINT\n"
    "and prints one line per new frame: sequence, format, size, timestamp.\n"
    "Frames published faster than it reads are skipped; it always takes the\n"
    "newest one, and retries a read the writer overtook.\n"
    "\n"
    "options:\n"
    "  --frames N    stop after N frames (default: no limit)\n"
    "  --seconds S   stop after S seconds (default 10; 0: no limit)\n"
    "  --wait S      wait up to S seconds for the endpoint to appear (default 10)\n"
    "  --save PATH   at the end, save the newest frame as a picture of the kind\n"
    "                PATH names: .png (gray, or YUV converted to RGB), .pgm (gray\n"
    "                or luma only) or .ppm (RGB); any other name is refused\n"
    "  --quiet       no line per frame, only the summary\n"
    "  --follow S    when the writer dies, wait up to S seconds for a new writer\n"
    "                to take the endpoint over and go on reading its frames\n"
    "                (default 0: a dead writer ends the run at once)\n"
    "  --version     print the version and exit\n"
    "\n"
    "It also stops when the writer closes the endpoint (the end of its stream),\n"
    "or on SIGINT/SIGTERM. A writer that died is never taken for a live one:\n"
    "its last frame is not shown, and the run ends with one line naming the\n"
    "endpoint and the writer's pid.\n"
    "Exit status: 0 when at least one frame was read, 1 on an error (bad\n"
    "arguments, endpoint not found, picture not written), 3 when no frame came,\n"
    "4 when the writer died (and, with --follow, no new writer came in time).\n";

// Set only by the signal handler and polled by the attach loop, the successor wait and the read
// loop. The volatile sig_atomic_t type is what lets a handler write it and the loops see the
// change.
volatile std::sig_atomic_t _s_stop = 0;

void _T_OnSignal(int) { _s_stop = 1; }

// Prints one row per entry from ListSegments. An error from the listing gives exit status 1; an
// empty listing prints just the header and returns 0.
int _T_List() {
  std::vector<vnxshm::segment_entry> entries;
  std::string error;
  if (!vnxshm::ListSegments(entries, error)) {
    std::fprintf(stderr, "vnx-shm-peek: %s\n", error.c_str());
    return 1;
  }
  std::printf("%-32s %8s  %-13s %-16s %s\n", "ENDPOINT", "PID", "STATE", "FORMAT", "SIZE");
  for (const auto& e : entries) {
    // A zero format prints as "-". Otherwise the text is cut to 63 characters by snprintf.
    char format[64] = "-";
    if (e.format_ != 0)
      std::snprintf(format, sizeof format, "%s %ux%u", vnxshm::FormatName(e.format_), e.width_, e.height_);
    char pid[16] = "-";
    if (e.writer_pid_ > 0) std::snprintf(pid, sizeof pid, "%d", e.writer_pid_);
    // The size is shifted right by 20, so it is rounded down to whole MiB: 3 MiB plus one byte
    // shows as 3, and any segment under 1 MiB shows as 0.
    std::printf("%-32s %8s  %-13s %-16s %llu MB\n", e.endpoint_.c_str(), pid, e.state_.c_str(), format,
                static_cast<unsigned long long>(e.size_ >> 20));
  }
  return 0;
}

// Taken by value so the dead endpoints from the listing can be appended to it.
int _T_RemoveStale(std::vector<std::string> aEndpoints) {
  const bool all = aEndpoints.empty();
  if (all) {
    std::vector<vnxshm::segment_entry> entries;
    std::string error;
    if (!vnxshm::ListSegments(entries, error)) {
      std::fprintf(stderr, "vnx-shm-peek: %s\n", error.c_str());
      return 1;
    }
    // The listing only picks candidates. The state may change before RemoveIfDead runs, and that
    // call makes the final decision and fills why when it keeps one.
    for (const auto& e : entries)
      if (e.state_ == "dead") aEndpoints.push_back(e.endpoint_);
  }
  int removed = 0;
  for (const auto& endpoint : aEndpoints) {
    std::string why;
    if (vnxshm::RemoveIfDead(endpoint, why)) {
      std::printf("removed <%s>: its writer is dead\n", endpoint.c_str());
      ++removed;
    } else {
      // Said for every endpoint named; with none named, only a change of
      // mind since the listing is worth a line.
      std::printf("kept <%s>: %s\n", endpoint.c_str(), why.c_str());
    }
  }
  std::printf("stale segments removed: %d\n", removed);
  // Returns 0 even when every endpoint was kept; only a failed listing gives 1.
  return 0;
}

// Accepts only a whole-string number that is not negative. "", "12abc" and "-1" are refused, and
// "nan" fails the >= 0 test.
bool _T_ParseNumber(const char* aText, double& aValue) {
  char* end = nullptr;
  aValue = std::strtod(aText, &end);
  return end != aText && *end == '\0' && aValue >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Zero frames means no frame limit and zero follow means no grace period. The seconds and wait
  // defaults match the usage text.
  double frames = 0, seconds = 10, wait = 10, follow = 0;
  std::string save, endpoint;
  std::vector<std::string> endpoints;
  bool quiet = false, list = false, removeStale = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the argument after the option. A missing or refused value ends the whole process
    // with status 1.
    auto number = [&](double& aValue) {
      if (i + 1 >= argc || !_T_ParseNumber(argv[i + 1], aValue)) {
        std::fprintf(stderr, "vnx-shm-peek: %s needs a number >= 0\n", arg.c_str());
        std::exit(1);
      }
      ++i;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUSAGE, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("vnx-shm-peek %s\n", TARN_VERSION_STRING);
      return 0;
    } else if (arg == "--frames") {
      number(frames);
    } else if (arg == "--seconds") {
      number(seconds);
    } else if (arg == "--wait") {
      number(wait);
    } else if (arg == "--follow") {
      number(follow);
    } else if (arg == "--save" && i + 1 < argc) {
      save = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--remove-stale") {
      removeStale = true;
    } else if (!arg.empty() && arg[0] != '-') {
      endpoints.push_back(arg);
    } else {
      std::fprintf(stderr, "vnx-shm-peek: unexpected argument <%s>\n\n%s", arg.c_str(), kUSAGE);
      return 1;
    }
  }
  // Modes are picked in order. "--list" alone lists. "--remove-stale" without "--list" removes,
  // with or without names. Otherwise exactly one name peeks. Any other mix leaves endpoint empty
  // and prints the usage with status 1.
  if (list && !removeStale && endpoints.empty()) return _T_List();
  if (removeStale && !list) return _T_RemoveStale(endpoints);
  if (endpoints.size() == 1 && !list && !removeStale) endpoint = endpoints[0];
  // The picture name is checked before attaching, so a bad extension fails at once instead of
  // after the run.
  if (!save.empty() && vnxshm::PictureKind(save) == vnxshm::kPICTURE_NONE) {
    std::fprintf(stderr, "vnx-shm-peek: cannot tell the picture format of %s: name it .png, .pgm or .ppm\n",
                 save.c_str());
    return 1;
  }
  if (endpoint.empty()) {
    std::fputs(kUSAGE, stderr);
    return 1;
  }
  // Line buffering makes each frame line reach a pipe as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGINT, _T_OnSignal);
  std::signal(SIGTERM, _T_OnSignal);

  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - started).count(); };

  // Wait for the writer to set the endpoint up.
  std::string error;
  std::unique_ptr<vnxshm::reader> r;
  // Retries every 20 ms until the wait budget runs out. With --wait 0 there is exactly one
  // attempt, and the reported reason is the last one Attach gave.
  while (!(r = vnxshm::reader::Attach(endpoint, error))) {
    if (_s_stop || elapsed() >= wait) {
      std::fprintf(stderr, "vnx-shm-peek: endpoint <%s> not found: %s\n", endpoint.c_str(), error.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With --follow, waits for a new writer to take over the endpoint of the
  // dead writer r; false when none came within the grace period.
  auto successor = [&]() -> bool {
    // The deadline is computed per call, so each writer death gets the full --follow period.
    const auto giveUp = clock::now() + std::chrono::duration<double>(follow);
    while (!_s_stop && clock::now() < giveUp) {
      if (auto next = vnxshm::reader::AttachSuccessor(*r, error)) {
        std::printf("the writer of <%s> (pid %d) died; following the new writer (pid %d)\n", endpoint.c_str(),
                    static_cast<int>(r->WriterPid()), static_cast<int>(next->WriterPid()));
        // r is replaced only on success. A failed wait leaves it pointing at the dead writer,
        // which dead() then reports.
        r = std::move(next);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // The one line of a run that ends with a dead writer.
  auto dead = [&]() {
    if (follow > 0) {
      std::fprintf(stderr, "vnx-shm-peek: %s (no new writer within %g s)\n", r->DeadWriterText().c_str(), follow);
    } else {
      std::fprintf(stderr, "vnx-shm-peek: %s\n", r->DeadWriterText().c_str());
    }
    return 4;
  };

  // A writer already dead at attach time ends the run before any frame is read, unless a successor
  // takes over first.
  if (r->Writer() == vnxshm::reader::kWRITER_DEAD && (follow <= 0 || !successor())) return dead();
  std::printf("attached to <%s> (%s, %llu MB, writer pid %d)\n", endpoint.c_str(),
              vnxshm::SegmentName(endpoint).c_str(), static_cast<unsigned long long>(r->Size() >> 20),
              static_cast<int>(r->WriterPid()));

  // A separate start point keeps the time spent waiting for the endpoint out of the --seconds
  // budget.
  const auto reading = clock::now();
  // last starts at 0 and is passed to ReadNewest as the newest sequence already seen. bad counts
  // inconsistent descriptions, but only the first one is reported.
  uint64_t count = 0, torn = 0, bad = 0, last = 0;
  vnxshm::frame newest, scratch;
  const char* why = "time limit";
  bool closed = false;
  while (!closed) {
    if (_s_stop) {
      why = "signal";
      break;
    }
    // The limit is a double, so --frames 2.5 stops after 3 frames, since 2 >= 2.5 is false.
    if (frames > 0 && count >= frames) {
      why = "frame limit";
      break;
    }
    // Leaves why at its "time limit" default.
    if (seconds > 0 && std::chrono::duration<double>(clock::now() - reading).count() >= seconds) break;
    switch (r->ReadNewest(last, scratch)) {
      case vnxshm::reader::kFRAME: {
        const vnxshm::frame_desc& d = scratch.desc_;
        ++count;
        last = d.sequence_;
        if (!quiet)
          std::printf("frame seq=%llu format=%s size=%ux%u ts=%llu\n", static_cast<unsigned long long>(d.sequence_),
                      vnxshm::FormatName(d.format_), d.width_, d.height_,
                      static_cast<unsigned long long>(d.timestamp_));
        // After the swap, newest holds this frame and scratch holds the previous one, ready to be
        // the target of the next read.
        std::swap(newest, scratch);
        // Skips the 1 ms sleep, so another read follows straight away.
        continue;
      }
      case vnxshm::reader::kTORN:
        ++torn;  // the writer overtook the copy: take the newer frame at once
        continue;
      case vnxshm::reader::kBAD:
        if (++bad == 1) std::fprintf(stderr, "vnx-shm-peek: the published frame description is inconsistent\n");
        // Sleeps, then reads again; an inconsistent description does not end the run.
        break;
      case vnxshm::reader::kCLOSED:
        why = "writer closed the endpoint";
        closed = true;
        // The loop condition ends the run with why already set.
        continue;
      case vnxshm::reader::kDEAD:
        if (follow <= 0 || !successor()) return dead();
        last = 0;  // the new writer numbers its own frames
        continue;
      case vnxshm::reader::kNO_NEW_FRAME:
        break;
    }
    // Reached only when no new frame came or the description was bad, so polling runs at most
    // about once per millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::printf("frames read: %llu (torn reads retried: %llu; stopped: %s)\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(torn), why);
  if (!save.empty()) {
    // With no frame read, the message is printed but the run still ends with status 3, not 1.
    if (count == 0) {
      std::fprintf(stderr, "vnx-shm-peek: no frame to save\n");
    } else if (!vnxshm::WritePicture(save, newest, error)) {
      std::fprintf(stderr, "vnx-shm-peek: %s\n", error.c_str());
      return 1;
    } else {
      std::printf("saved frame %llu (%s %ux%u) to %s\n", static_cast<unsigned long long>(newest.desc_.sequence_),
                  vnxshm::FormatName(newest.desc_.format_), newest.desc_.width_, newest.desc_.height_, save.c_str());
    }
  }
  // A run that read at least one frame returns 0 even if the writer later closed.
  return count > 0 ? 0 : 3;
}
