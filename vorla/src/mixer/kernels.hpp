#pragma once
// The block's arithmetic: adding a track into the mix and clamping the mix to the unit range.
// Real-time: wait-free, no allocation.
#include <algorithm>
#include <cstddef>
#include <cstring>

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

}  // namespace vorla::mixer::kernels
