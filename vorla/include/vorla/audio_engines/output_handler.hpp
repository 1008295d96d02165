#pragma once
// The mixer's render side: drains the mixer's ring into the buffers the output unit asks for.
// Owned with the unit that calls it and freed after that unit is stopped.
#include <chrono>
#include <cstdint>
#include <memory>

#include "vorla/audio_engines/data_callback.hpp"

namespace vorla::mixer {

class MixerOutputHandler final : public audio_engines::DataCallBack {
 public:
  // Attempts before the time limit is looked at, and the limit itself.
  static constexpr std::uint64_t SPIN_ATTEMPTS_BEFORE_LIMIT = 50;
  static constexpr std::chrono::milliseconds SPIN_LIMIT{500};

  MixerOutputHandler(std::shared_ptr<audio_engines::SampleRing> consumer,
                     std::shared_ptr<audio_engines::ConsumptionSignal> signal_sender);

  // Spins on the ring until `frames` frames arrived; on an underrun it gives up from the 51st
  // attempt on once 500 ms have passed, leaving the rest of `buffer` as it was handed over. Then it
  // tries to signal the mixer. Never locks, allocates or logs.
  std::int32_t data_callback(float* buffer, std::uint32_t frames) noexcept override;

  // Attempts made by the last data_callback (read on the thread that called it).
  std::uint64_t last_attempts() const noexcept { return last_attempts_; }

 private:
  std::shared_ptr<audio_engines::SampleRing> consumer_;
  std::shared_ptr<audio_engines::ConsumptionSignal> signal_sender_;
  std::uint64_t last_attempts_ = 0;
};

}  // namespace vorla::mixer
