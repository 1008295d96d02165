#include "vorla/tracks/sample_walker.hpp"

#include <algorithm>

namespace vorla::tracks {

SampleWalker::Fill SampleWalker::fill(std::span<float, BLOCK_SAMPLES> block, std::span<const float> source,
                                      bool& block_written) noexcept {
  if (start_offset) {
    if (*start_offset >= BLOCK_SAMPLES) {
      *start_offset -= BLOCK_SAMPLES;
      return Fill::Deferred;
    }
    buf_idx = *start_offset;
    start_offset.reset();
  } else {
    buf_idx = 0;
  }
  const std::uint64_t length = source.size();
  if (read_pos >= length) return Fill::ReachedEnd;

  const std::uint64_t count = std::min(length - read_pos, BLOCK_SAMPLES - buf_idx);
  float* out = block.data() + buf_idx;
  const float* in = source.data() + read_pos;
  if (!block_written) {
    std::fill(block.data(), out, 0.0f);
    std::copy_n(in, count, out);
    std::fill(out + count, block.data() + BLOCK_SAMPLES, 0.0f);
    block_written = true;
    read_pos += count;
    buf_idx += count;
    return read_pos >= length ? Fill::ReachedEnd : Fill::Played;
  }
  // Fixed-size chunks through a temporary let the compiler vectorise the mix at -O2 (the source
  // and the block could alias as far as it knows).
  constexpr std::uint64_t CHUNK = 8;
  std::uint64_t i = 0;
  for (; i + CHUNK <= count; i += CHUNK) {
    float sum[CHUNK];
    for (std::uint64_t k = 0; k < CHUNK; ++k) sum[k] = out[i + k] + in[i + k];
    for (std::uint64_t k = 0; k < CHUNK; ++k) out[i + k] = sum[k];
  }
  for (; i < count; ++i) out[i] += in[i];
  read_pos += count;
  buf_idx += count;
  return read_pos >= length ? Fill::ReachedEnd : Fill::Played;
}

}  // namespace vorla::tracks
