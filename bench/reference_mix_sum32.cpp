// The bound for mixer_bench's per-track cost: the reference loop with the level as 32 partial sums
// of the squares, compiled at -O3 (bench/CMakeLists.txt). GCC keeps an ordered sum in order even
// at -O3, so one ordered level costs several times this loop; 32 independent sums let it
// vectorise and overlap the additions. It reassociates the level, so its levels may differ from
// the mixer's in the last bits: a bound on the cost, not an equivalent.
#include "reference_mix_sum32.hpp"

#include <cstddef>

namespace sorvane_bench {

void reference_mix_sum32(const float* const* sources, std::size_t track_count, std::size_t offset, float* mix,
                         float* levels) noexcept {
  constexpr std::size_t SAMPLES = 512;
  constexpr std::size_t SUMS = 32;
  for (std::size_t j = 0; j < SAMPLES; ++j) mix[j] = 0.0f;
  for (std::size_t t = 0; t < track_count; ++t) {
    const float* samples = sources[t] + offset;
    float sums[SUMS] = {};
    for (std::size_t j = 0; j < SAMPLES; j += SUMS) {
      for (std::size_t k = 0; k < SUMS; ++k) {
        mix[j + k] += samples[j + k];
        sums[k] += samples[j + k] * samples[j + k];
      }
    }
    float squares = 0.0f;
    for (std::size_t k = 0; k < SUMS; ++k) squares += sums[k];
    levels[t] = squares;
  }
  for (std::size_t j = 0; j < SAMPLES; ++j) mix[j] = mix[j] > 1.0f ? 1.0f : (mix[j] < -1.0f ? -1.0f : mix[j]);
}

}  // namespace sorvane_bench
