#include "support/rate_limited_report.hpp"

#include <utility>

namespace support {

bool RateLimitedReport::begin_run(Clock::time_point now) noexcept {
  if (in_run_) (void)end_run();
  in_run_ = true;
  run_dropped_ = 0;
  ++runs_total_;
  // A run is reported as is only after a quiet window: nothing held back and no line for a while.
  const bool quiet = !holds_back() && (!last_line_ || now - *last_line_ >= window_);
  run_reported_ = quiet;
  if (quiet) {
    last_line_ = now;
  } else {
    ++held_.runs;
  }
  return quiet;
}

void RateLimitedReport::count(std::uint64_t n) noexcept {
  if (!in_run_) {
    // Counted without a begin: the run joins the summary rather than claim a line of its own.
    in_run_ = true;
    run_reported_ = false;
    ++runs_total_;
    ++held_.runs;
  }
  dropped_total_ += n;
  if (run_reported_) {
    run_dropped_ += n;
  } else {
    held_.dropped += n;
  }
}

std::optional<std::uint64_t> RateLimitedReport::end_run() noexcept {
  if (!in_run_) return std::nullopt;
  in_run_ = false;
  if (!run_reported_) return std::nullopt;
  run_reported_ = false;
  return std::exchange(run_dropped_, 0);
}

std::optional<RateLimitedReport::Summary> RateLimitedReport::take_due(Clock::time_point now) noexcept {
  if (!holds_back()) return std::nullopt;
  if (last_line_ && now - *last_line_ < window_) return std::nullopt;
  last_line_ = now;
  // A held run still going on goes on counting into the next summary.
  Summary due = std::exchange(held_, Summary{});
  return due;
}

}  // namespace support
