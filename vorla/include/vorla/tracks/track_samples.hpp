#pragma once
// A track's decoded samples, interleaved stereo, kept either as 32-bit floats or, for files of 16
// bits or fewer, as the 16-bit integers they were: such samples are exactly k / 32768 as floats,
// so converting them while a block is filled gives the same floats at half the memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorla::tracks {

enum class SampleStorage : std::uint8_t { Float32, Int16 };

// The float an integer sample stands for: exact for every 16-bit value.
inline constexpr float INT16_SCALE = 1.0f / 32768.0f;

class TrackSamples {
 public:
  TrackSamples() = default;
  TrackSamples(TrackSamples&&) noexcept = default;
  TrackSamples& operator=(TrackSamples&&) noexcept = default;
  TrackSamples(const TrackSamples&) = delete;
  TrackSamples& operator=(const TrackSamples&) = delete;
  // Float samples, copied (tests and tools build tracks this way).
  TrackSamples(const std::vector<float>& floats);  // NOLINT: a vector of floats is a track's samples

  // Room for `capacity` samples that are not initialised: decoding writes them, and only the
  // first size() of them are ever read. Throws std::bad_alloc like any allocation.
  static TrackSamples uninitialised(SampleStorage storage, std::size_t capacity);

  SampleStorage storage() const noexcept { return storage_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t bytes() const noexcept { return size_ * element_size(); }
  std::size_t element_size() const noexcept { return storage_ == SampleStorage::Int16 ? 2 : 4; }

  // The samples in their storage; the other view is empty.
  std::span<const float> floats() const noexcept {
    return storage_ == SampleStorage::Float32 ? std::span<const float>(static_cast<const float*>(data_.get()), size_)
                                              : std::span<const float>();
  }
  std::span<const std::int16_t> int16s() const noexcept {
    return storage_ == SampleStorage::Int16
               ? std::span<const std::int16_t>(static_cast<const std::int16_t*>(data_.get()), size_)
               : std::span<const std::int16_t>();
  }
  // Writable room of the whole capacity, for the decoder.
  float* float_room() noexcept { return static_cast<float*>(data_.get()); }
  std::int16_t* int16_room() noexcept { return static_cast<std::int16_t*>(data_.get()); }
  // The memory itself, for a writer that may outlive this object: the samples resampled behind
  // the load are written after the track that reads them may be gone.
  std::shared_ptr<void> share_memory() const noexcept { return data_; }
  // Sets how many samples hold data (at most the capacity).
  void set_size(std::size_t size) noexcept { size_ = size < capacity_ ? size : capacity_; }

  // Sample `index` as the float it plays as.
  float at(std::size_t index) const noexcept {
    return storage_ == SampleStorage::Int16 ? static_cast<float>(int16s()[index]) * INT16_SCALE : floats()[index];
  }
  std::vector<float> to_floats() const;

  friend bool operator==(const TrackSamples& a, const std::vector<float>& b);
  friend bool operator==(const TrackSamples& a, const TrackSamples& b);

 private:
  struct Free {
    void operator()(void* p) const noexcept;
  };
  std::shared_ptr<void> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  SampleStorage storage_ = SampleStorage::Float32;
};

}  // namespace vorla::tracks
