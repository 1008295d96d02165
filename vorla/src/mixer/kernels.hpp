#pragma once
// The block's arithmetic: adding a track into the mix and clamping the mix to the unit range.
// Real-time: wait-free, no allocation.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "vorla/tracks/track.hpp"

namespace vorla::mixer::kernels {

// Eight lanes at a time with the compiler's vector types, so the per-track add and the clamp
// stay vectorised whatever the optimisation level; the same arithmetic as the scalar loop.
using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t LANES = sizeof(Lanes) / sizeof(float);

void add_into(float* mix, const float* samples, std::size_t count) noexcept {
  std::size_t j = 0;
  for (; j + LANES <= count; j += LANES) {
    Lanes sum;
    Lanes add;
    std::memcpy(&sum, mix + j, sizeof(Lanes));
    std::memcpy(&add, samples + j, sizeof(Lanes));
    sum += add;
    std::memcpy(mix + j, &sum, sizeof(Lanes));
  }
  for (; j < count; ++j) mix[j] += samples[j];
}

// Values above 1 become 1, below -1 become -1; NaN passes as std::clamp lets it.
void clamp_unit(float* mix, std::size_t count) noexcept {
  const Lanes high = Lanes{} + 1.0f;
  const Lanes low = Lanes{} - 1.0f;
  std::size_t j = 0;
  for (; j + LANES <= count; j += LANES) {
    Lanes value;
    std::memcpy(&value, mix + j, sizeof(Lanes));
    value = value > high ? high : value;
    value = value < low ? low : value;
    std::memcpy(mix + j, &value, sizeof(Lanes));
  }
  for (; j < count; ++j) mix[j] = std::clamp(mix[j], -1.0f, 1.0f);
}

// Tracks whose levels are summed together.
inline constexpr std::size_t LEVEL_LANES = 8;

// sums[k] = blocks[k][0]^2 + blocks[k][1]^2 + ... + blocks[k][511]^2 in 32-bit floats, added in
// index order exactly as a plain loop over one block does, for k < count (at most LEVEL_LANES).
// The tracks' sums are independent chains, so the processor overlaps their additions.
inline void square_sums(const float* const* blocks, std::size_t count, float* sums) noexcept {
  std::array<const float*, LEVEL_LANES> lanes{};
  for (std::size_t k = 0; k < LEVEL_LANES; ++k) lanes[k] = blocks[k < count ? k : 0];
  std::array<float, LEVEL_LANES> sum{};
  for (std::size_t j = 0; j < tracks::BLOCK_SAMPLES; ++j) {
    for (std::size_t k = 0; k < LEVEL_LANES; ++k) sum[k] += lanes[k][j] * lanes[k][j];
  }
  for (std::size_t k = 0; k < count; ++k) sums[k] = sum[k];
}

}  // namespace vorla::mixer::kernels
