/*
 * Fixes the exact texts that `display`, `debug`, `json` and `debug_double` give for floating-point
 * values. `display` stays positional even for 1e30, while `debug` keeps a fractional digit and
 * changes to an exponent outside a range. `json` has to read back as the same float, or be `null`
 * where JSON has no number for the value.
 */
#include "support/float_format.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ff = support::float_format;

TEST(FloatFormat, DisplayIsShortestWithoutExponentOrTrailingZero) {
  EXPECT_EQ(ff::display(3.0f), "3");
  EXPECT_EQ(ff::display(2.5f), "2.5");
  EXPECT_EQ(ff::display(9.81f), "9.81");
  EXPECT_EQ(ff::display(0.0000001f), "0.0000001");
  EXPECT_EQ(ff::display(-0.5f), "-0.5");
  EXPECT_EQ(ff::display(44100.0f), "44100");
  EXPECT_EQ(ff::display(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(ff::display(std::nanf("")), "NaN");
}

TEST(FloatFormat, DebugKeepsOneFractionalDigit) {
  EXPECT_EQ(ff::debug(800.0f), "800.0");
  EXPECT_EQ(ff::debug(0.0f), "0.0");
  EXPECT_EQ(ff::debug(9.81f), "9.81");
  EXPECT_EQ(ff::debug(1e-7f), "1e-7");
  EXPECT_EQ(ff::debug(1.5e20f), "1.5e20");
}

TEST(FloatFormat, JsonReadsBackAndWritesNullForNonFinite) {
  EXPECT_EQ(ff::json(1.0f), "1.0");
  EXPECT_EQ(ff::json(-12.5f), "-12.5");
  EXPECT_EQ(ff::json(-std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(ff::json(std::nanf("")), "null");
  // 1.17549435e-38 is the smallest normal float and -3.4e38 lies close to the negative limit, so
  // reading back is tried at both ends of the range.
  for (float value : {0.1f, 1.0f / 3.0f, 123456.789f, -3.4e38f, 1.17549435e-38f}) {
    EXPECT_EQ(std::stof(ff::json(value)), value) << ff::json(value);
  }
}

TEST(FloatFormat, LargeFloatsUseTheShortestDigitsThatReadBack) {
  struct Case {
    float value;
    const char* display;
    const char* debug;
  };
  // Floats near 123456792 lie 8 apart, so 123456790 is close enough to read back, and the last
  // digit is filled with a zero. 16777218 needs all eight digits, because 16777220 is a float of
  // its own.
  const Case cases[] = {
      {123456792.0f, "123456790", "123456790.0"},
      {16777216.0f, "16777216", "16777216.0"},
      {16777218.0f, "16777218", "16777218.0"},
      {-987654321.0f, "-987654340", "-987654340.0"},
      {1e10f, "10000000000", "10000000000.0"},
      {3e9f, "3000000000", "3000000000.0"},
      {1e30f, "1000000000000000000000000000000", "1e30"},
      {-0.0f, "-0", "-0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ff::display(c.value), c.display) << c.debug;
    EXPECT_EQ(ff::debug(c.value), c.debug) << c.debug;
    // Negative zero equals zero in this comparison, so its sign is checked only by the texts
    // above.
    EXPECT_EQ(std::stof(ff::display(c.value)), c.value) << c.debug;
    EXPECT_EQ(std::stof(ff::debug(c.value)), c.value) << c.debug;
  }
}

TEST(FloatFormat, ExponentOnlyOutsideTheirPositionalRanges) {
  struct Case {
    float value;
    const char* debug;
  };
  // For floats, 0.0001 is still positional and 0.00001 is not; at the upper end the exponent
  // starts at 1e16.
  const Case cases[] = {
      {0.0001f, "0.0001"}, {0.00001f, "1e-5"}, {-0.000123f, "-0.000123"}, {-0.0000123f, "-1.23e-5"},
      {9.9999992e15f, "9999999000000000.0"}, {1e16f, "1e16"},
  };
  for (const auto& c : cases) EXPECT_EQ(ff::debug(c.value), c.debug) << c.debug;
}

TEST(FloatFormat, DebugDoubleTexts) {
  struct Case {
    double value;
    std::string text;
  };
  // The lower limit differs from the one for floats: 0.00001 stays positional here and the
  // exponent starts at 0.000001.
  const std::vector<Case> cases = {
      {1.5, "1.5"},       {100000.0, "100000.0"},         {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {18446744073709551616.0, "1.8446744073709552e19"},
      {1e-7, "1e-7"},     {0.00001, "0.00001"},           {0.000001, "1e-6"},
      {-0.0, "-0.0"},     {0.0, "0.0"},                   {123.456, "123.456"},
      {-2.5e-300, "-2.5e-300"},
      {std::nan(""), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(ff::debug_double(c.value), c.text);
}
