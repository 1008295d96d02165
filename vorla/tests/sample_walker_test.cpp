// The walker's 16-bit conversion: every value and every length, written or added, gives the float
// the sample stands for, bit for bit (the block then holds what float storage gives).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "vorla/tracks/sample_walker.hpp"

namespace {

using vorla::tracks::INT16_SCALE;
using vorla::tracks::put_samples;

std::vector<std::int16_t> every_value() {
  std::vector<std::int16_t> values;
  for (int v = -32768; v <= 32767; ++v) values.push_back(static_cast<std::int16_t>(v));
  return values;
}

TEST(SampleWalkerConversion, EverySixteenBitValueIsWrittenAsItsFloat) {
  const std::vector<std::int16_t> in = every_value();
  std::vector<float> out(in.size(), -7.0f);
  put_samples(out.data(), in.data(), in.size(), false);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(static_cast<float>(in[i]) * INT16_SCALE))
        << "value " << in[i];
  }
}

TEST(SampleWalkerConversion, EverySixteenBitValueIsAddedAsItsFloat) {
  const std::vector<std::int16_t> in = every_value();
  std::vector<float> out(in.size());
  std::vector<float> expected(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Sums that round, cancel to zero and keep a negative zero.
    const float before = i % 3 == 0 ? 0.1f * static_cast<float>(i % 97) : (i % 3 == 1 ? -0.0f : -static_cast<float>(in[i]) * INT16_SCALE);
    out[i] = before;
    expected[i] = before + static_cast<float>(in[i]) * INT16_SCALE;
  }
  put_samples(out.data(), in.data(), in.size(), true);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected[i])) << "index " << i;
  }
}

// Every length of a block and every start, so the wide passes and the tails all run, and nothing
// past the count is touched.
TEST(SampleWalkerConversion, EveryLengthAndOffsetConvertsExactlyItsSamples) {
  constexpr std::size_t SIZE = 80;
  std::vector<std::int16_t> in(SIZE + 8);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(static_cast<int>(i * 7919 % 65536) - 32768);
  for (const bool add : {false, true}) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (std::size_t count = 0; count <= SIZE; ++count) {
        std::vector<float> out(SIZE + 16, 0.25f);
        put_samples(out.data() + offset, in.data() + offset, count, add);
        for (std::size_t i = 0; i < out.size(); ++i) {
          const bool inside = i >= offset && i < offset + count;
          const float sample = static_cast<float>(in[i < in.size() ? i : 0]) * INT16_SCALE;
          const float want = !inside ? 0.25f : (add ? 0.25f + sample : sample);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want))
              << "add " << add << " offset " << offset << " count " << count << " index " << i;
        }
      }
    }
  }
}

}  // namespace
