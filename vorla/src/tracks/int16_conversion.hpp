#pragma once
// The conversions of 16-bit samples to the floats they stand for (k / 32768), one per kind of
// machine; put_samples uses the best this machine runs. Tests check each of them.
// Real-time: wait-free, no allocation.
#include <cstdint>
#include <span>

namespace vorla::tracks::detail {

struct Int16Conversion {
  const char* name;
  // out[i] = in[i] / 32768 for i < count.
  void (*write)(const std::int16_t* in, float* out, std::uint64_t count) noexcept;
  // out[i] += in[i] / 32768 for i < count.
  void (*add)(const std::int16_t* in, float* out, std::uint64_t count) noexcept;
};

// Every conversion this machine can run, the portable one first and the fastest last.
std::span<const Int16Conversion> int16_conversions() noexcept;

}  // namespace vorla::tracks::detail
