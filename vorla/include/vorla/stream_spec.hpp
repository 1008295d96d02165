#pragma once
// The format of one decoded stream, and of the mixer's output.
#include <cstdint>

#include "vorla_descriptions/audio_format.hpp"

namespace vorla {

enum class SampleFormat : std::uint8_t { Int, Float };

struct StreamSpec {
  SampleFormat sample_format = SampleFormat::Float;
  std::int32_t sample_rate = vorla_descriptions::DEFAULT_SAMPLE_RATE;
  std::uint16_t bit_depth = 32;
  std::int16_t channels = 2;
  bool operator==(const StreamSpec&) const = default;

  // The format as a WAV file states it (logged at debug level).
  static StreamSpec from_wav_format(SampleFormat sample_format, std::int32_t sample_rate, std::uint16_t bit_depth,
                                    std::int16_t channels);
};

}  // namespace vorla
