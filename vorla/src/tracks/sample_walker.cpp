#include "vorla/tracks/sample_walker.hpp"

#include "tracks/int16_conversion.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorla::tracks {
namespace {

// The float a stored sample plays as; exact for both kinds.
template <typename Sample>
inline float value(Sample s) noexcept {
  if constexpr (std::is_same_v<Sample, float>) return s;
  else return static_cast<float>(s) * INT16_SCALE;
}

// The portable conversion: eight samples at a time with the compiler's vector types, one vector
// convert and one multiply per eight samples whatever the optimisation level.
using Shorts = std::int16_t __attribute__((vector_size(16)));
using Floats = float __attribute__((vector_size(32)));
constexpr std::uint64_t VECTOR = 8;

template <bool Add>
void convert_int16_portable(const std::int16_t* in, float* out, std::uint64_t count) noexcept {
  std::uint64_t i = 0;
  for (; i + VECTOR <= count; i += VECTOR) {
    Shorts s;
    std::memcpy(&s, in + i, sizeof(s));
    Floats v = __builtin_convertvector(s, Floats) * INT16_SCALE;
    if constexpr (Add) {
      Floats sum;
      std::memcpy(&sum, out + i, sizeof(sum));
      v = sum + v;
    }
    std::memcpy(out + i, &v, sizeof(v));
  }
  for (; i < count; ++i) out[i] = Add ? out[i] + value(in[i]) : value(in[i]);
}

#if defined(__x86_64__)
// Machines with AVX: one widening load, one convert and one multiply per four samples, in 128-bit
// instructions. A 256-bit version was as fast in the fill alone and no faster in the whole block
// (in one comparison slower: 256-bit floating-point work may lower the core's clock for a while),
// so the narrower one is kept. The VEX encoding keeps clear of the penalty for mixing legacy SSE
// with 256-bit code elsewhere. The same values as the portable loop: the conversion and the
// multiply by a power of two are exact, the addition is the same one.
template <bool Add>
__attribute__((target("avx"))) void convert_int16_avx(const std::int16_t* in, float* out,
                                                      std::uint64_t count) noexcept {
  const __m128 scale = _mm_set1_ps(INT16_SCALE);
  auto four = [&](std::uint64_t at) __attribute__((target("avx"))) {
    const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + at));
    __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(_mm_cvtepi16_epi32(s)), scale);
    if constexpr (Add) v = _mm_add_ps(_mm_loadu_ps(out + at), v);
    _mm_storeu_ps(out + at, v);
  };
  std::uint64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    four(i);
    four(i + 4);
    four(i + 8);
    four(i + 12);
  }
  for (; i + 4 <= count; i += 4) four(i);
  for (; i < count; ++i) out[i] = Add ? out[i] + value(in[i]) : value(in[i]);
}
#endif

constexpr detail::Int16Conversion PORTABLE{"portable", convert_int16_portable<false>, convert_int16_portable<true>};
#if defined(__x86_64__)
constexpr detail::Int16Conversion AVX{"avx", convert_int16_avx<false>, convert_int16_avx<true>};
#endif

// Chosen once, by a static initialiser: not per call, and not through an ifunc resolver (which
// the loader runs before ThreadSanitizer's runtime is up). Until it runs the portable loop is
// used, so a conversion in an earlier initialiser still works.
detail::Int16Conversion conversion = PORTABLE;

[[maybe_unused]] const bool conversion_chosen = [] {
  const auto available = detail::int16_conversions();
  conversion = available.back();
  return true;
}();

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
  (add ? conversion.add : conversion.write)(in, out, count);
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

namespace detail {

std::span<const Int16Conversion> int16_conversions() noexcept {
#if defined(__x86_64__)
  static constexpr Int16Conversion WITH_AVX[] = {PORTABLE, AVX};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) return WITH_AVX;
#endif
  static constexpr Int16Conversion ONLY_PORTABLE[] = {PORTABLE};
  return ONLY_PORTABLE;
}

}  // namespace detail

}  // namespace vorla::tracks
