#include "vorla/tracks/sample_walker.hpp"

#include <algorithm>

namespace vorla::tracks {

SampleWalker::Fill SampleWalker::fill(std::span<float, BLOCK_SAMPLES> block,
                                      std::span<const float> source) noexcept {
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
  for (std::uint64_t i = 0; i < count; ++i) out[i] += in[i];
  read_pos += count;
  buf_idx += count;
  return read_pos >= length ? Fill::ReachedEnd : Fill::Played;
}

}  // namespace vorla::tracks
