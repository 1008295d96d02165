#pragma once
// The format of one decoded stream, and of the mixer's output.
#include <cstdint>

namespace vorla {

enum class SampleFormat : std::uint8_t { Int, Float };

struct StreamSpec {
  SampleFormat sample_format = SampleFormat::Float;
  std::int32_t sample_rate = 48000;
  std::uint16_t bit_depth = 32;
  std::int16_t channels = 2;
  bool operator==(const StreamSpec&) const = default;
};

}  // namespace vorla
