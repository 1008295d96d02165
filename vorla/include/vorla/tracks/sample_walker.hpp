#pragma once
// One running instance of a track's audio: where it reads in the samples and where it writes in
// the block. A track may run several at once, each adding into the same block.
#include <cstdint>
#include <optional>
#include <span>

#include "vorla/tracks/track.hpp"
#include "vorla/tracks/track_samples.hpp"

namespace vorla::tracks {

struct SampleWalker {
  // What one fill did.
  enum class Fill : std::uint8_t {
    Deferred,    // starts in a later block: nothing written yet
    Played,      // wrote samples, more remain
    ReachedEnd,  // reached the end of the samples (one loop done)
  };

  std::uint64_t read_pos = 0;  // next sample of the source to play
  std::uint64_t buf_idx = 0;   // next block index to add into
  // Sample index in the block where the first fill starts writing; an index of a block's length
  // or more means a later block, and is reduced by one block per fill until it lands.
  std::optional<std::uint64_t> start_offset;
  // A streamed track's walker: the slot whose ring serves it past the resident head (NO_SLOT:
  // none), and the samples it played as silence while the ring was dry, to be skipped when they
  // arrive so that the stream stays in step with the position.
  static constexpr std::uint8_t NO_SLOT = 0xff;
  std::uint8_t stream_slot = NO_SLOT;
  std::uint64_t stream_skip = 0;

  SampleWalker() = default;
  explicit SampleWalker(std::uint64_t start_sample) : start_offset(start_sample) {}

  // The start of every fill: false while the walker's first samples land in a later block (one
  // block of its offset used up); else `buf_idx` is where this block's samples go. Real-time:
  // wait-free.
  bool start_block() noexcept {
    if (!start_offset) {
      buf_idx = 0;
      return true;
    }
    if (*start_offset >= BLOCK_SAMPLES) {
      *start_offset -= BLOCK_SAMPLES;
      return false;
    }
    buf_idx = *start_offset;
    start_offset.reset();
    return true;
  }

  // Adds the walker's next samples into `block`. While `block_written` is false (no walker wrote
  // this block yet) the block's old contents are ignored instead: the samples are copied in, the
  // rest of the block is silenced and `block_written` becomes true, which spares the track
  // clearing its block first. 16-bit samples are converted on the way (one exact multiply each),
  // so the block holds the same floats either way. Real-time: wait-free, no allocation.
  Fill fill(std::span<float, BLOCK_SAMPLES> block, const TrackSamples& source, bool& block_written) noexcept;
  Fill fill(std::span<float, BLOCK_SAMPLES> block, std::span<const float> source, bool& block_written) noexcept;
  Fill fill(std::span<float, BLOCK_SAMPLES> block, std::span<const std::int16_t> source, bool& block_written) noexcept;

  bool operator==(const SampleWalker&) const = default;
};

// Copies (add: adds) `count` samples into `out`, as a walker's fill does.
void put_samples(float* out, const float* in, std::uint64_t count, bool add) noexcept;
void put_samples(float* out, const std::int16_t* in, std::uint64_t count, bool add) noexcept;

}  // namespace vorla::tracks
