#pragma once
// The block's arithmetic: adding tracks into the mix with their levels, and clamping the mix to
// the unit range.
// Real-time: wait-free, no allocation.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "vorla/tracks/track.hpp"

namespace vorla::mixer::kernels {

// Eight lanes at a time with the compiler's vector types, so the clamp stays vectorised whatever
// the optimisation level; the same arithmetic as the scalar loop.
using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t LANES = sizeof(Lanes) / sizeof(float);

// Values above 1 become 1, below -1 become -1, and NaN becomes silence: whatever got into the
// mix, the output never carries a NaN.
inline void clamp_unit(float* mix, std::size_t count) noexcept {
  const Lanes high = Lanes{} + 1.0f;
  const Lanes low = Lanes{} - 1.0f;
  const Lanes zero = Lanes{};
  std::size_t j = 0;
  for (; j + LANES <= count; j += LANES) {
    Lanes value;
    std::memcpy(&value, mix + j, sizeof(Lanes));
    value = value > high ? high : value;
    value = value < low ? low : value;
    value = value == value ? value : zero;
    std::memcpy(mix + j, &value, sizeof(Lanes));
  }
  for (; j < count; ++j) mix[j] = std::isnan(mix[j]) ? 0.0f : std::clamp(mix[j], -1.0f, 1.0f);
}

// Tracks whose levels are summed together: four groups of four.
inline constexpr std::size_t LEVEL_LANES = 16;

using Quad = float __attribute__((vector_size(16)));
using QuadMask = int __attribute__((vector_size(16)));

// Lanes I, J, K, L of (a, b) taken as one eight-lane vector. GCC and clang name this shuffle
// differently; the fuzz targets are built with clang.
template <int I, int J, int K, int L>
inline Quad shuffle(Quad a, Quad b) noexcept {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I, J, K, L);
#else
  return __builtin_shuffle(a, b, QuadMask{I, J, K, L});
#endif
}

// Adds the squares of samples at, at + 1, at + 2, at + 3 of four tracks to `acc`, whose lane q
// is track q's sum: the four quads are transposed so that each addition adds one sample of each
// track, in index order.
inline void add_squares(Quad& acc, const float* const* four, std::size_t at) noexcept {
  Quad r0;
  Quad r1;
  Quad r2;
  Quad r3;
  std::memcpy(&r0, four[0] + at, sizeof(Quad));
  std::memcpy(&r1, four[1] + at, sizeof(Quad));
  std::memcpy(&r2, four[2] + at, sizeof(Quad));
  std::memcpy(&r3, four[3] + at, sizeof(Quad));
  const Quad t0 = shuffle<0, 4, 1, 5>(r0, r1);
  const Quad t1 = shuffle<2, 6, 3, 7>(r0, r1);
  const Quad t2 = shuffle<0, 4, 1, 5>(r2, r3);
  const Quad t3 = shuffle<2, 6, 3, 7>(r2, r3);
  const Quad c0 = shuffle<0, 1, 4, 5>(t0, t2);  // sample `at` of the four
  const Quad c1 = shuffle<2, 3, 6, 7>(t0, t2);  // sample at + 1
  const Quad c2 = shuffle<0, 1, 4, 5>(t1, t3);
  const Quad c3 = shuffle<2, 3, 6, 7>(t1, t3);
  acc += c0 * c0;
  acc += c1 * c1;
  acc += c2 * c2;
  acc += c3 * c3;
}

// One pass over the blocks of up to LEVEL_LANES tracks: adds each into the mix over its first
// fills[k] samples, in list order (mix[j] = ((mix[j] + b0[j]) + b1[j]) + ..., the same additions
// as adding the tracks one after the other), and sums each block's squares: sums[k] =
// blocks[k][0]^2 + blocks[k][1]^2 + ... + blocks[k][511]^2 in 32-bit floats, added in index order
// exactly as a plain loop over one block does. Each sample is read once for both. A mix sample's
// additions form one chain through all the tracks, so SPAN samples are mixed side by side: their
// chains are independent and overlap. Four samples of four tracks are transposed so that each
// lane of a level accumulator is one track's ordered sum; the groups' accumulators are
// independent chains too.
inline void mix_and_square_sums(float* mix, const float* const* blocks, const std::size_t* fills, std::size_t count,
                                float* sums) noexcept {
  constexpr std::size_t GROUPS = LEVEL_LANES / 4;
  constexpr std::size_t QUADS = 4;  // quads of samples side by side
  constexpr std::size_t SPAN = 4 * QUADS;
  std::array<const float*, LEVEL_LANES> lanes{};
  for (std::size_t k = 0; k < LEVEL_LANES; ++k) lanes[k] = blocks[k < count ? k : 0];
  // Samples past a track's fill add +0.0 instead, which changes no sum: a mix sample that starts at
  // +0.0 never becomes -0.0, and x + 0.0 is x for every other x, NaN and infinities included.
  // Masking the sample keeps the choice out of the chain of additions.
  std::array<int, LEVEL_LANES> limits{};
  bool whole = true;
  for (std::size_t k = 0; k < count; ++k) {
    limits[k] = static_cast<int>(fills[k]);
    whole = whole && fills[k] >= tracks::BLOCK_SAMPLES;
  }
  const std::size_t groups = (count + 3) / 4;
  const QuadMask index = {0, 1, 2, 3};
  Quad acc[GROUPS] = {};
  for (std::size_t j = 0; j < tracks::BLOCK_SAMPLES; j += SPAN) {
    Quad m[QUADS];
    std::memcpy(m, mix + j, sizeof(m));
    for (std::size_t g = 0; g < groups; ++g) {
      for (std::size_t q = 0; q < 4 && 4 * g + q < count; ++q) {
        const float* block = lanes[4 * g + q] + j;
        const int limit = limits[4 * g + q];
        // Unrolled, so that the SPAN samples of the mix stay in registers; GCC at -O2 otherwise
        // keeps them in memory and every track's addition waits for the last one's store (the
        // block took 9-23 % longer at 16 tracks and more).
#pragma GCC unroll 4
        for (std::size_t u = 0; u < QUADS; ++u) {
          Quad r;
          std::memcpy(&r, block + 4 * u, sizeof(Quad));
          if (!whole) r = (index + static_cast<int>(j + 4 * u)) < limit ? r : Quad{};
          m[u] += r;
        }
      }
#pragma GCC unroll 4
      for (std::size_t u = 0; u < QUADS; ++u) {
        add_squares(acc[g], &lanes[4 * g], j + 4 * u);
      }
    }
    std::memcpy(mix + j, m, sizeof(m));
  }
  for (std::size_t k = 0; k < count; ++k) sums[k] = acc[k / 4][k % 4];
}

}  // namespace vorla::mixer::kernels
