#include "vorla/audio_engines/data_callback.hpp"

#include "vorla/audio_engines/output_handler.hpp"

namespace vorla::audio_engines {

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

void render_from_data_callback(void* context, float* buffer, std::uint32_t frames) noexcept {
  static_cast<DataCallBack*>(context)->data_callback(buffer, frames);
}

RenderCallback render_callback_for(DataCallBack& callback) noexcept {
  return RenderCallback{&render_from_data_callback, &callback};
}

}  // namespace vorla::audio_engines

namespace vorla::mixer {

MixerOutputHandler::MixerOutputHandler(std::shared_ptr<audio_engines::SampleRing> consumer,
                                       std::shared_ptr<audio_engines::ConsumptionSignal> signal_sender)
    : consumer_(std::move(consumer)), signal_sender_(std::move(signal_sender)) {}

std::int32_t MixerOutputHandler::data_callback(float* buffer, std::uint32_t frames) noexcept {
  const auto started = std::chrono::steady_clock::now();
  const std::size_t need = static_cast<std::size_t>(frames) * 2;
  std::size_t got = 0;
  std::uint64_t attempts = 0;
  if (frames > 0) {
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
