#pragma once
// Rate limiting for a condition that comes in runs (a channel that refuses messages for a while,
// underruns, a ring that ran dry): the first run after a quiet while is reported as it is, with
// its own lines; the runs that follow within a second are only counted, and one summary a second
// at most says how many runs there were and how many messages they dropped.
//
//   RateLimitedReport refusals;
//   if (refusals.begin_run(now)) log("... refused: ...");      // first run: its own line
//   refusals.count();                                            // per message dropped
//   if (auto dropped = refusals.end_run()) log("dropped {}", *dropped);  // that run's count
//   if (auto summary = refusals.take_due(now)) log("{} more runs, {} dropped", summary->runs,
//                                                   summary->dropped);
//
// No allocation, no lock, no system call: the owner passes the time in. Not thread-safe: one
// thread (the owner) calls everything; a condition seen on another thread reaches it through
// atomics of the caller's own.
#include <chrono>
#include <cstdint>
#include <optional>

namespace support {

class RateLimitedReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration DEFAULT_WINDOW = std::chrono::seconds(1);

  // What was held back since the last line: whole or partial runs, and the messages they dropped.
  struct Summary {
    std::uint64_t runs = 0;
    std::uint64_t dropped = 0;
  };

  explicit RateLimitedReport(Clock::duration window = DEFAULT_WINDOW) noexcept : window_(window) {}

  // A run starts (a run already going on is ended first). True: report it as is, this is the
  // first run for a window; false: it is counted for the next summary.
  // Real-time: wait-free.
  bool begin_run(Clock::time_point now) noexcept;
  // `n` more messages dropped in the current run (none going on: one starts, without a time).
  // Real-time: wait-free.
  void count(std::uint64_t n = 1) noexcept;
  // The current run ends. For a run reported as is, the messages it dropped (for its closing
  // line); nothing for a run that went to the summary, or when no run was going on.
  // Real-time: wait-free.
  std::optional<std::uint64_t> end_run() noexcept;

  // The summary when one is due: something was held back and a window has passed since the last
  // line. Taking it counts as a line. Real-time: wait-free.
  std::optional<Summary> take_due(Clock::time_point now) noexcept;
  // Whether a summary will be due (a cheap test before reading the clock). Real-time: wait-free.
  bool holds_back() const noexcept { return held_.runs > 0 || held_.dropped > 0; }
  bool in_run() const noexcept { return in_run_; }

  // Everything ever counted, for tests and benchmarks.
  std::uint64_t runs_total() const noexcept { return runs_total_; }
  std::uint64_t dropped_total() const noexcept { return dropped_total_; }

 private:
  Clock::duration window_;
  std::optional<Clock::time_point> last_line_;  // when the last line (first run or summary) went out
  bool in_run_ = false;
  bool run_reported_ = false;       // the current run was reported as is
  std::uint64_t run_dropped_ = 0;   // dropped by the current run reported as is
  Summary held_;                    // what the next summary says
  std::uint64_t runs_total_ = 0;
  std::uint64_t dropped_total_ = 0;
};

}  // namespace support
