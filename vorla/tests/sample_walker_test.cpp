// The 16-bit conversions: every value and every length, written or added, gives the float the
// sample stands for, bit for bit (so a block holds what float storage gives), through each
// conversion this machine runs and through put_samples, which uses the fastest.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "tracks/int16_conversion.hpp"
#include "vorla/tracks/sample_walker.hpp"

namespace {

using vorla::tracks::INT16_SCALE;

using Convert = void (*)(const std::int16_t* in, float* out, std::uint64_t count) noexcept;

struct Way {
  std::string name;
  Convert write;
  Convert add;
};

// put_samples, then each conversion this machine runs.
std::vector<Way> every_way() {
  std::vector<Way> ways{{"put_samples",
                         [](const std::int16_t* in, float* out, std::uint64_t count) noexcept {
                           vorla::tracks::put_samples(out, in, count, false);
                         },
                         [](const std::int16_t* in, float* out, std::uint64_t count) noexcept {
                           vorla::tracks::put_samples(out, in, count, true);
                         }}};
  for (const auto& conversion : vorla::tracks::detail::int16_conversions()) {
    ways.push_back({conversion.name, conversion.write, conversion.add});
  }
  return ways;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

float as_float(std::int16_t sample) { return static_cast<float>(sample) * INT16_SCALE; }

// The portable loop is always tested; a machine with AVX also tests, and fills with, the AVX one.
TEST(SampleWalkerConversion, ThePortableConversionComesFirstAndTheFastestLast) {
  const auto conversions = vorla::tracks::detail::int16_conversions();
  ASSERT_FALSE(conversions.empty());
  EXPECT_EQ(std::string(conversions.front().name), "portable");
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) {
    EXPECT_EQ(std::string(conversions.back().name), "avx");
  }
#endif
}

TEST(SampleWalkerConversion, EverySixteenBitValueIsWrittenAndAddedAsItsFloat) {
  std::vector<std::int16_t> in;
  for (int v = -32768; v <= 32767; ++v) in.push_back(static_cast<std::int16_t>(v));
  // What the block held before an add: sums that round, that cancel to +0.0, and a -0.0 that an
  // added +0.0 turns into +0.0.
  std::vector<float> before(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    before[i] = i % 3 == 0 ? 0.1f * static_cast<float>(i % 97) : (i % 3 == 1 ? -0.0f : -as_float(in[i]));
  }
  for (const Way& way : every_way()) {
    SCOPED_TRACE(way.name);
    std::vector<float> written(in.size(), -7.0f);
    way.write(in.data(), written.data(), in.size());
    std::vector<float> added = before;
    way.add(in.data(), added.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(bits(written[i]), bits(as_float(in[i]))) << "value " << in[i];
      ASSERT_EQ(bits(added[i]), bits(before[i] + as_float(in[i]))) << "value " << in[i];
    }
  }
}

// Every length up to a few wide passes and every start, so the wide passes and each tail run,
// and nothing outside the samples is touched.
TEST(SampleWalkerConversion, EveryLengthAndOffsetConvertsExactlyItsSamples) {
  constexpr std::size_t LONGEST = 100;
  constexpr std::size_t STARTS = 8;
  constexpr float OLD = 0.25f;
  std::vector<std::int16_t> in(STARTS + LONGEST);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<std::int16_t>(static_cast<int>(i * 7919 % 65536) - 32768);
  }
  for (const Way& way : every_way()) {
    for (const bool add : {false, true}) {
      for (std::size_t offset = 0; offset < STARTS; ++offset) {
        for (std::size_t count = 0; count <= LONGEST; ++count) {
          std::vector<float> out(in.size() + 8, OLD);
          (add ? way.add : way.write)(in.data() + offset, out.data() + offset, count);
          for (std::size_t i = 0; i < out.size(); ++i) {
            const bool inside = i >= offset && i < offset + count;
            const float want = !inside ? OLD : (add ? OLD + as_float(in[i]) : as_float(in[i]));
            ASSERT_EQ(bits(out[i]), bits(want))
                << way.name << " add " << add << " offset " << offset << " count " << count << " index " << i;
          }
        }
      }
    }
  }
}

}  // namespace
