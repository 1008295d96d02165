// The render side of the mixer, on the output unit's thread.
#include "vorla/mixer/output_handler.hpp"

namespace vorla::mixer {

bool ConsumptionSignal::try_send() noexcept {
  // Only the sender that finds the mixer waiting releases, so at most one token per wait.
  if (!waiting_.exchange(false, std::memory_order_acq_rel)) return false;
  ready_.release();
  return true;
}

bool ConsumptionSignal::wait_for(std::chrono::nanoseconds timeout) noexcept {
  waiting_.store(true, std::memory_order_release);
  if (ready_.try_acquire_for(timeout)) return true;
  if (waiting_.exchange(false, std::memory_order_acq_rel)) return false;
  // A sender claimed the wait just as it timed out; take its token so the next wait starts clean.
  ready_.acquire();
  return true;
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
  signal_sender_->try_send();
  return 0;
}

}  // namespace vorla::mixer
