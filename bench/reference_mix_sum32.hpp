#pragma once
// mixer_bench's 32-partial-sums reference loop, in a file of its own so that only it is built at -O3.
#include <cstddef>

namespace sorvane_bench {

// One block of `track_count` tracks: each track's 512 samples from `offset` on added into `mix`,
// its level (the sum of its squares, as 32 partial sums) into `levels[t]`; then `mix` clamped to
// [-1, 1]. `mix` holds 512 samples.
void reference_mix_sum32(const float* const* sources, std::size_t track_count, std::size_t offset, float* mix,
                         float* levels) noexcept;

}  // namespace sorvane_bench
