#pragma once
// The fixed shape of playback, for every component: the block the mixer produces and every track
// fills, and the rate the engine plays at until told otherwise.
#include <cstddef>
#include <cstdint>

namespace vorla_descriptions {

// Fixed by the album format and the engine's messages: sync trigger positions, the wrap rule of
// a trigger near a loop's end and hold times count in blocks of 256 frames of two channels.
inline constexpr std::size_t BLOCK_CHANNELS = 2;
inline constexpr std::size_t BLOCK_FRAMES = 256;
inline constexpr std::size_t BLOCK_SAMPLES = BLOCK_FRAMES * BLOCK_CHANNELS;  // interleaved samples per block

// Fixed by the engine's protocol: the output rate (Hz) from start-up until an album or a
// sample-rate command sets another.
inline constexpr std::int32_t DEFAULT_SAMPLE_RATE = 48000;

}  // namespace vorla_descriptions
