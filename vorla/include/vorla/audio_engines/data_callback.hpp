#pragma once
// The render side of the audio output: what the unit's render callback calls, and the two pieces
// it shares with the mixer, the sample ring and the consumption signal.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>

#include <boost/lockfree/spsc_queue.hpp>

#include "vorla/audio_engines/output_unit.hpp"

namespace vorla::audio_engines {

// One producer (the mixer), one consumer (the render callback); runtime capacity in samples.
// Non-blocking guarantees: push and pop are wait-free and never allocate.
using SampleRing = boost::lockfree::spsc_queue<float>;

// Tells a mixer waiting for room in the ring that samples were taken. Like a channel without
// capacity, a signal arrives only while the mixer waits; otherwise it is lost.
class ConsumptionSignal {
 public:
  // Audio thread. Non-blocking guarantee: wait-free; never locks or allocates.
  bool try_send() noexcept;
  // Mixer thread: waits at most `timeout` for a signal sent during the wait.
  bool wait_for(std::chrono::nanoseconds timeout) noexcept;
  // Whether a receiver is waiting right now (for tests that must send during a wait).
  bool waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> waiting_{false};
  std::binary_semaphore ready_{0};
};

class DataCallBack {
 public:
  virtual ~DataCallBack() = default;
  // Fills `buffer` with `frames` interleaved stereo frames; the status is always 0.
  virtual std::int32_t data_callback(float* buffer, std::uint32_t frames) noexcept = 0;
};

// The render function registered with a unit; `context` is a DataCallBack.
void render_from_data_callback(void* context, float* buffer, std::uint32_t frames) noexcept;
RenderCallback render_callback_for(DataCallBack& callback) noexcept;

}  // namespace vorla::audio_engines
