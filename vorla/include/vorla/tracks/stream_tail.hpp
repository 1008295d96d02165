#pragma once
// The streamed rest of a long track: the track keeps its first seconds resident, and each walker
// that plays past them reads from a ring of its own, which one streaming thread (normal priority)
// fills ahead from the file. The mixer thread never waits for the disk or a lock: it takes what a
// ring holds and plays silence for what it lacks (the offline renderer waits instead, so its
// output is the same as from memory).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorla/wav_reader.hpp"

namespace vorla::tracks {

// A single-producer single-consumer ring of played samples (interleaved stereo floats). Real-time
// on the consumer side: wait-free, no allocation.
class StreamRing {
 public:
  explicit StreamRing(std::size_t capacity);  // a power of two
  std::size_t capacity() const noexcept { return buffer_.size(); }

  // Consumer.
  std::size_t available() const noexcept {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
  }
  // Copies (add: adds) the next `count` samples (at most available()) into `out` and consumes them.
  void take(float* out, std::size_t count, bool add) noexcept;
  void discard(std::size_t count) noexcept { read_.store(read_.load(std::memory_order_relaxed) + count, std::memory_order_release); }

  // Producer.
  std::size_t room() const noexcept {
    return capacity() - static_cast<std::size_t>(written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
  }
  void put(const float* in, std::size_t count) noexcept;  // count at most room()
  // Empties the ring; only while no consumer reads it.
  void reset() noexcept {
    written_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
  }

 private:
  std::vector<float> buffer_;
  alignas(64) std::atomic<std::uint64_t> written_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
};

// One walker's stream. The mixer takes a Free slot for a walker (Requested) and gives it back
// (Releasing); the streaming thread opens the file at the end of the resident head (Streaming)
// and, after a release, closes it and empties the ring (Free).
struct StreamSlot {
  enum State : std::uint8_t { Free, Requested, Streaming, Releasing };
  explicit StreamSlot(std::size_t ring_capacity) : ring(ring_capacity) {}
  std::atomic<std::uint8_t> state{Free};
  std::atomic<bool> failed{false};  // the file could not be read to its end: silence from there
  StreamRing ring;
  // Streaming thread only.
  std::optional<WavReader> reader;
  std::uint64_t frames_read = 0;  // past the head
};

struct StreamedTail {
  std::filesystem::path path;
  std::string name;             // quoted, for the log lines
  std::uint64_t head_samples = 0;   // resident, interleaved stereo
  std::uint64_t total_samples = 0;  // the whole file, interleaved stereo
  std::uint64_t file_frames = 0;    // frames of the file (the head's and the rest)
  std::vector<std::unique_ptr<StreamSlot>> slots;
  std::atomic<bool> error_logged{false};
  // Set for the offline renderer: a walker waits for its ring instead of playing silence.
  bool wait_for_data = false;
};

// Samples per slot's ring: 2.7 s of 48 kHz stereo, 1 MiB.
inline constexpr std::size_t STREAM_RING_SAMPLES = std::size_t{1} << 18;
// Walkers of one track that can stream at once (a pass ending while the next begins takes two).
inline constexpr std::size_t MAX_STREAM_SLOTS = 4;

// Creates the tail's slots and hands it to the streaming thread (started with the first).
void start_streaming(const std::shared_ptr<StreamedTail>& tail, std::size_t slots);

}  // namespace vorla::tracks
