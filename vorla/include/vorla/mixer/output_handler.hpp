#pragma once
// The mixer's render side: the sample ring and the consumption signal it shares with the mixer,
// and the handler that drains the ring into the buffers the output unit asks for. The handler is
// owned by the output stream and freed after its unit is stopped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/lockfree/spsc_queue.hpp>

#include "vorla/audio_engines/data_callback.hpp"

namespace vorla::mixer {

// One producer (the mixer), one consumer (the render callback); runtime capacity in samples.
// Push and pop: real-time: wait-free.
using SampleRing = boost::lockfree::spsc_queue<float>;

// Tells a mixer waiting for room in the ring that samples were taken. Like a channel without
// capacity, a signal arrives only while the mixer waits; otherwise it is lost. The mixer sleeps in
// the kernel at once (a futex on the state word), without first spinning and yielding.
class ConsumptionSignal {
 public:
  // Audio thread. Real-time: wait-free; never locks or allocates (one futex wake when the mixer
  // waits).
  bool try_send() noexcept;
  // Mixer thread: waits at most `timeout` for a signal sent during the wait. Real-time: lock-free
  // (sleeps at most `timeout`).
  bool wait_for(std::chrono::nanoseconds timeout) noexcept;
  // Whether a receiver is waiting right now (for tests that must send during a wait).
  bool waiting() const noexcept { return state_.load(std::memory_order_acquire) == WAITING; }

  // The render side's count of underruns: frames it could not fill from the ring (in all), and
  // whether its last callback left any. Audio thread: writes; mixer thread: reads. Real-time: wait-free.
  void record_callback(std::uint64_t missing_frames) noexcept;
  std::uint64_t underrun_frames() const noexcept { return underrun_frames_.load(std::memory_order_relaxed); }
  bool last_callback_underran() const noexcept { return last_underran_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint32_t IDLE = 0;
  static constexpr std::uint32_t WAITING = 1;
  static constexpr std::uint32_t SIGNALLED = 2;
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);
  std::atomic<std::uint32_t> state_{IDLE};
  std::atomic<std::uint64_t> underrun_frames_{0};
  std::atomic<bool> last_underran_{false};
};

class MixerOutputHandler final : public audio_engines::DataCallBack {
 public:
  // Attempts before the time limit is looked at, and the limit itself.
  static constexpr std::uint64_t SPIN_ATTEMPTS_BEFORE_LIMIT = 50;
  static constexpr std::chrono::milliseconds SPIN_LIMIT{500};

  MixerOutputHandler(std::shared_ptr<SampleRing> consumer, std::shared_ptr<ConsumptionSignal> signal_sender);

  // Spins on the ring until `frames` frames arrived; on an underrun it gives up from the 51st
  // attempt on once 500 ms have passed, leaving the rest of `buffer` as it was handed over, and
  // counts the frames left. Then it tries to signal the mixer. Real-time: may spin up to 500 ms
  // waiting for the mixer on an underrun (no lock, no allocation, no log line). Being the ring's
  // only consumer relies on the callback's no-overlap guarantee.
  std::int32_t data_callback(float* buffer, std::uint32_t frames) noexcept override;

  // Attempts made by the last data_callback (read on the thread that called it).
  std::uint64_t last_attempts() const noexcept { return last_attempts_; }

 private:
  std::shared_ptr<SampleRing> consumer_;
  std::shared_ptr<ConsumptionSignal> signal_sender_;
  std::uint64_t last_attempts_ = 0;
};

}  // namespace vorla::mixer
