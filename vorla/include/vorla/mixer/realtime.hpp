#pragma once
// Real-time promotion of the mixer thread, and what a promotion reports.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace vorla::mixer {

// Proof that the thread runs with real-time priority, for the period it was promoted with.
struct RtHandle {
  std::uint32_t period_frames = 0;
  double sample_rate = 0.0;
  std::chrono::nanoseconds period{0};
  int priority = 0;
};
// Built without allocating, since a failed promotion is retried before every block; the text
// is made only when it is written.
struct RtError {
  int os_error = 0;          // errno of the refusal, 0 when `reason` says why
  int priority = 0;          // the priority asked for
  const char* reason = "";   // a static text
  std::string message() const;  // display text
};
using RealtimePromoter = std::function<std::expected<RtHandle, RtError>(std::uint32_t period_frames, double sample_rate)>;

// SCHED_FIFO at a moderate priority for the calling thread.
std::expected<RtHandle, RtError> promote_thread_to_realtime(std::uint32_t period_frames, double sample_rate);

}  // namespace vorla::mixer
