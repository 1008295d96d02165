// The render side of the mixer, on the output unit's thread.
#include "vorla/mixer/output_handler.hpp"

#include "support/futex.hpp"

namespace vorla::mixer {

bool ConsumptionSignal::try_send() noexcept {
  // Only the sender that finds the mixer waiting wakes it, so at most one wake per wait.
  std::uint32_t expected = WAITING;
  if (!state_.compare_exchange_strong(expected, SIGNALLED, std::memory_order_acq_rel)) return false;
  support::futex::wake_one(state_);
  return true;
}

bool ConsumptionSignal::wait_for(std::chrono::nanoseconds timeout) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  state_.store(WAITING, std::memory_order_release);
  while (true) {
    if (state_.load(std::memory_order_acquire) == SIGNALLED) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      std::uint32_t expected = WAITING;
      if (state_.compare_exchange_strong(expected, IDLE, std::memory_order_acq_rel)) return false;
      break;  // a sender claimed the wait just as it timed out
    }
    support::futex::wait(state_, WAITING, left);
  }
  // Signalled: the next wait starts clean.
  state_.store(IDLE, std::memory_order_release);
  return true;
}

void ConsumptionSignal::record_callback(std::uint64_t missing_frames) noexcept {
  // The audio thread is the only writer, so a load and a store are enough (no locked instruction).
  if (missing_frames > 0) {
    underrun_frames_.store(underrun_frames_.load(std::memory_order_relaxed) + missing_frames, std::memory_order_release);
  }
  if (last_underran_.load(std::memory_order_relaxed) != (missing_frames > 0)) {
    last_underran_.store(missing_frames > 0, std::memory_order_release);
  }
}

MixerOutputHandler::MixerOutputHandler(std::shared_ptr<SampleRing> consumer,
                                       std::shared_ptr<ConsumptionSignal> signal_sender)
    : consumer_(std::move(consumer)), signal_sender_(std::move(signal_sender)) {}

std::int32_t MixerOutputHandler::data_callback(float* buffer, std::uint32_t frames) noexcept {
  const auto started = std::chrono::steady_clock::now();
  const std::size_t need = static_cast<std::size_t>(frames) * 2;
  std::size_t got = 0;
  std::uint64_t attempts = 0;
  if (frames > 0) {
    // An underrun spins instead of sleeping: a short one is the mixer finishing its block, which
    // takes far less than a scheduler wake-up, and the audio thread may not block on the mixer
    // (no lock, no condition to wait on). The attempt floor makes a callback that was itself
    // descheduled past the limit still try the ring a few times; the time limit bounds a mixer that is stuck in message handling, so
    // the unit gets its buffer back with a gap instead of a hung audio thread.
    while (true) {
      ++attempts;
      got += consumer_->pop(buffer + got, need - got);
      if (got == need) break;
      if (attempts > SPIN_ATTEMPTS_BEFORE_LIMIT && std::chrono::steady_clock::now() - started > SPIN_LIMIT) break;
    }
  }
  last_attempts_ = attempts;
  signal_sender_->record_callback((need - got) / 2);
  signal_sender_->try_send();
  return 0;
}

}  // namespace vorla::mixer
