#include "vorla/tracks/sample_walker.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace vorla::tracks {
namespace {

// The float a stored sample plays as; exact for both kinds.
template <typename Sample>
inline float value(Sample s) noexcept {
  if constexpr (std::is_same_v<Sample, float>) return s;
  else return static_cast<float>(s) * INT16_SCALE;
}

// Eight samples at a time with the compiler's vector types: one vector convert and one multiply
// per eight samples whatever the optimisation level. Machines with AVX2 take a clone that
// converts eight at once (the same values: the conversion and the multiply by a power of two are
// exact either way).
using Shorts = std::int16_t __attribute__((vector_size(16)));
using Floats = float __attribute__((vector_size(32)));
constexpr std::uint64_t VECTOR = 8;

// ThreadSanitizer instruments the clones' resolver, which the loader runs before the sanitizer's
// runtime is up (the program crashes before main): those builds keep the default clone only.
#if defined(__SANITIZE_THREAD__)
#define INT16_CLONES __attribute__((noinline))
#elif defined(__clang__)
// Clang refuses noinline beside target_clones; its clones are called through the resolver anyway.
#define INT16_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define INT16_CLONES __attribute__((target_clones("avx2", "default"), noinline))
#endif

// out[i] = in[i] / 32768 (add: out[i] += in[i] / 32768) for i < count.
INT16_CLONES void convert_int16(const std::int16_t* in, float* out, std::uint64_t count, bool add) noexcept {
  std::uint64_t i = 0;
  for (; i + VECTOR <= count; i += VECTOR) {
    Shorts s;
    std::memcpy(&s, in + i, sizeof(s));
    Floats v = __builtin_convertvector(s, Floats) * INT16_SCALE;
    if (add) {
      Floats sum;
      std::memcpy(&sum, out + i, sizeof(sum));
      v = sum + v;
    }
    std::memcpy(out + i, &v, sizeof(v));
  }
  for (; i < count; ++i) out[i] = add ? out[i] + value(in[i]) : value(in[i]);
}

template <typename Sample>
SampleWalker::Fill fill_from(SampleWalker& walker, std::span<float, BLOCK_SAMPLES> block,
                             std::span<const Sample> source, bool& block_written) noexcept {
  if (!walker.start_block()) return SampleWalker::Fill::Deferred;
  const std::uint64_t length = source.size();
  if (walker.read_pos >= length) return SampleWalker::Fill::ReachedEnd;

  const std::uint64_t count = std::min(length - walker.read_pos, BLOCK_SAMPLES - walker.buf_idx);
  float* out = block.data() + walker.buf_idx;
  const Sample* in = source.data() + walker.read_pos;
  if (!block_written) {
    std::fill(block.data(), out, 0.0f);
    put_samples(out, in, count, false);
    std::fill(out + count, block.data() + BLOCK_SAMPLES, 0.0f);
    block_written = true;
  } else {
    put_samples(out, in, count, true);
  }
  walker.read_pos += count;
  walker.buf_idx += count;
  return walker.read_pos >= length ? SampleWalker::Fill::ReachedEnd : SampleWalker::Fill::Played;
}

}  // namespace

void put_samples(float* out, const float* in, std::uint64_t count, bool add) noexcept {
  if (!add) {
    std::copy_n(in, count, out);
    return;
  }
  // Fixed-size chunks through a temporary let the compiler vectorise at -O2 (the source and the
  // block could alias as far as it knows).
  constexpr std::uint64_t CHUNK = 8;
  std::uint64_t i = 0;
  for (; i + CHUNK <= count; i += CHUNK) {
    float sum[CHUNK];
    for (std::uint64_t k = 0; k < CHUNK; ++k) sum[k] = out[i + k] + in[i + k];
    for (std::uint64_t k = 0; k < CHUNK; ++k) out[i + k] = sum[k];
  }
  for (; i < count; ++i) out[i] += in[i];
}

void put_samples(float* out, const std::int16_t* in, std::uint64_t count, bool add) noexcept {
  convert_int16(in, out, count, add);
}

SampleWalker::Fill SampleWalker::fill(std::span<float, BLOCK_SAMPLES> block, std::span<const float> source,
                                      bool& block_written) noexcept {
  return fill_from(*this, block, source, block_written);
}

SampleWalker::Fill SampleWalker::fill(std::span<float, BLOCK_SAMPLES> block, std::span<const std::int16_t> source,
                                      bool& block_written) noexcept {
  return fill_from(*this, block, source, block_written);
}

SampleWalker::Fill SampleWalker::fill(std::span<float, BLOCK_SAMPLES> block, const TrackSamples& source,
                                      bool& block_written) noexcept {
  if (source.storage() == SampleStorage::Int16) return fill_from(*this, block, source.int16s(), block_written);
  return fill_from(*this, block, source.floats(), block_written);
}

}  // namespace vorla::tracks
