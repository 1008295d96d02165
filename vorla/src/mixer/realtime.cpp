// Real-time promotion of the mixer thread: SCHED_FIFO at a moderate priority, so the mixer runs
// ahead of ordinary work but below the system's own audio and interrupt threads.
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "mixer/mixer_internal.hpp"
#include "support/logging.hpp"
#include "vorla/mixer.hpp"

namespace vorla::mixer {

namespace {
constexpr int MODERATE_PRIORITY = 30;  // of SCHED_FIFO's 1..99
}

std::string RtError::message() const {
  if (os_error == 0) return reason;
  return fmt::format("cannot set SCHED_FIFO priority {}: {} (os error {})", priority,
                     std::system_category().message(os_error), os_error);
}

std::expected<RtHandle, RtError> promote_thread_to_realtime(std::uint32_t period_frames, double sample_rate) {
  if (period_frames == 0 || !std::isfinite(sample_rate) || sample_rate <= 0.0) {
    return std::unexpected(RtError{0, 0, "invalid period or sample rate for real-time promotion"});
  }
  const int lowest = sched_get_priority_min(SCHED_FIFO);
  const int highest = sched_get_priority_max(SCHED_FIFO);
  sched_param param{};
  param.sched_priority = std::clamp(MODERATE_PRIORITY, lowest, highest);
  if (int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); error != 0) {
    return std::unexpected(RtError{error, param.sched_priority, ""});
  }
  RtHandle handle;
  handle.period_frames = period_frames;
  handle.sample_rate = sample_rate;
  handle.period = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(period_frames * 1e9 / sample_rate)));
  handle.priority = param.sched_priority;
  return handle;
}

// Before a block: one promotion attempt; one line per run of failures. Real-time: wait-free (one
// system call; the platform's promoter is set up at creation).
void Mixer::promote_if_needed() noexcept {
  if (rt_handle_ || !platform_.promote) return;
  auto promoted = platform_.promote(static_cast<std::uint32_t>(tracks::BLOCK_FRAMES),
                                    static_cast<double>(output_format_.sample_rate));
  if (promoted) {
    support::log::info(detail::TARGET, "Mixer thread priority raised");
    rt_handle_ = *promoted;
    rt_failure_logged_ = false;
  } else if (!rt_failure_logged_) {
    // Retried before every block; one line per run of failures, not one per block.
    support::log::error(detail::TARGET, "Mixer error promoting thread to realtime: {}", promoted.error().message());
    rt_failure_logged_ = true;
  }
}

}  // namespace vorla::mixer
