/*
 * Checks how 32-bit update words are split into fields, printed and turned into typed values. Bits
 * 0..3 hold the update code, bits 4..7 the condition code, bits 20..23 the sub-index and the top
 * byte a signed index. Each reader masks out its own field, so many test words carry extra bits
 * that must not change the result. Float parameters of a condition go through truncation rules
 * that are checked on their own at the end.
 */
#include "vorla_descriptions/update_flags.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logging.hpp"
#include "testing/log_capture.hpp"

namespace vd = vorla_descriptions;
using vd::ParameterUpdate;
using vd::UpdateFlags;

namespace {

class UpdateFlagsLogTest : public ::testing::Test {
 protected:
  testing_support::LogCapture logs{"trace"};
};

struct DumpCase {
  std::uint32_t word;
  const char* text;
};

}  // namespace

// A constant is listed when all of its bits are set, so overlapping constants appear together: 0x3
// contains 0x1, 0x2 and 0x3 and prints three names.
TEST(UpdateFlagsDump, ListsEveryContainedConstantInOrder) {
  // Bits that complete no constant are left out of the text, which is why 0x200 and 0x100000 print
  // as empty. Bit 31 is the exception and is printed as a number.
  const DumpCase cases[] = {
      {0x0, "(empty)"},
      {0x80000000, "0x80000000"},
      {0x10011, "PLUGIN_GAIN | CONDITION_VELOCITY | OP_ADD"},
      {0x3, "PLUGIN_GAIN | PLUGIN_ACCELERATION | PLUGIN_VELOCITY"},
      {0x7, "PLUGIN_GAIN | PLUGIN_ACCELERATION | PLUGIN_VELOCITY | PLUGIN_FADE | TRACK_SENSOR | "
            "PLUGIN_PLUGINS | TRACK_LOOP"},
      {0x80000001, "PLUGIN_GAIN | 0x80000000"},
      {0x50, "CONDITION_VELOCITY | CONDITION_GEOLOCATION | CONDITION_HEARTRATE"},
      {0x600, "PLUGIN_TYPE_ONLYABOVEVELOCITY | PLUGIN_TYPE_FADEONVELOCITY"},
      {0x300, "PLUGIN_TYPE_ONLYONACCEL | PLUGIN_TYPE_FADEONACCEL"},
      {0x200, "(empty)"},
      {0x40000, "OP_SWAP"},
      {0x100000, "(empty)"},
      {0x7F000000, "INDEX_MASK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vd::dump(UpdateFlags{c.word}), c.text) << std::hex << c.word;
  }
}

TEST(UpdateFlagsDump, AllBitsNameEveryConstant) {
  const std::string all = vd::dump(UpdateFlags{0xFFFFFFFF});
  EXPECT_TRUE(all.starts_with("PLUGIN_GAIN | PLUGIN_ACCELERATION"));
  EXPECT_TRUE(all.ends_with("SUB_INDEX_MASK | INDEX_MASK | 0x80000000"));
  // Counting separators catches a constant missing from the middle of the list, which the checks
  // of both ends would not notice.
  std::size_t separators = 0;
  for (std::size_t at = all.find(" | "); at != std::string::npos; at = all.find(" | ", at + 1)) ++separators;
  EXPECT_EQ(separators, 33u);  // 33 constants and the marker
}

// These codes are the enum values themselves, 0..12. Code 0 is valid here, unlike in the update
// word, where the codes start at 1.
TEST(ParameterUpdateCodes, FromI64AcceptsOnlyTheThirteenKinds) {
  for (std::int64_t code = 0; code <= 12; ++code) {
    auto kind = vd::parameter_update_from_i64(code);
    ASSERT_TRUE(kind.has_value()) << code;
    EXPECT_EQ(static_cast<std::int64_t>(*kind), code);
  }
  for (std::int64_t code : {std::int64_t{-1}, std::int64_t{13}, std::int64_t{15},
                            std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_FALSE(vd::parameter_update_from_i64(code).has_value()) << code;
  }
  EXPECT_EQ(vd::name(ParameterUpdate::MaxTriggers), "MaxTriggers");
  EXPECT_EQ(vd::name(ParameterUpdate::SyncTrigger), "SyncTrigger");
}

TEST_F(UpdateFlagsLogTest, SettingsCodesMapToKindMinusOne) {
  struct Case {
    std::uint32_t word;
    std::optional<ParameterUpdate> kind;
  };
  // Codes 1..13 map to kinds 0..12: 0x1 gives kind 0 and 0xD gives kind 12.
  const Case cases[] = {
      {0x1, ParameterUpdate::Gain},
      {0x6, ParameterUpdate::PlugIns},
      {0x8, ParameterUpdate::Location},
      {0x9, ParameterUpdate::Group},
      {0xC, ParameterUpdate::HoldTime},
      {0xD, ParameterUpdate::SyncTrigger},
      // Bits outside the update code are not read.
      {0x7FF1FFF1, ParameterUpdate::Gain},
      // The settings numbering (code - 1) applies whatever bit 31 says.
      {0x80000003, ParameterUpdate::Velocity},
  };
  for (const auto& c : cases) EXPECT_EQ(vd::get_parameter_update(c.word), c.kind) << std::hex << c.word;
  EXPECT_TRUE(logs.lines().empty());
}

// Code 0 has no kind below it, and 0xE and 0xF would give 13 and 14, past the last kind. Each
// refusal returns nothing and logs one error.
TEST_F(UpdateFlagsLogTest, RefusedSettingsCodesLogTheirDump) {
  struct Case {
    std::uint32_t word;
    const char* message;
  };
  // Only the masked code is printed, not the whole word: 0x10000 alone would print as OP_ADD, but
  // its code is 0 and the message says empty.
  const Case cases[] = {
      {0x0, "Unknown UPDATE FLAG (empty)"},
      {0x10000, "Unknown UPDATE FLAG (empty)"},
      {0x7, "Unknown UPDATE FLAG PLUGIN_GAIN | PLUGIN_ACCELERATION | PLUGIN_VELOCITY | PLUGIN_FADE | "
            "TRACK_SENSOR | PLUGIN_PLUGINS | TRACK_LOOP"},
      {0xE, "Unknown UPDATE FLAG PLUGIN_ACCELERATION | PLUGIN_FADE | PLUGIN_PLUGINS | TRACK_LOCATION | "
            "TRIGGER_CONDITION | TRACK_HOLDTIME"},
      {0xF, nullptr},
  };
  for (const auto& c : cases) {
    logs.clear();
    EXPECT_FALSE(vd::get_parameter_update(c.word).has_value());
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("ERROR vorla_descriptions::descriptions] Unknown UPDATE FLAG "),
              std::string::npos);
    if (c.message) {
      EXPECT_TRUE(logs.lines()[0].ends_with(c.message)) << logs.lines()[0];
    }
  }
  // Reads the line left by the last row, so the 0xF case has to stay at the end of the table.
  EXPECT_TRUE(logs.lines()[0].ends_with("| UPDATE_MASK"));  // 0xF holds every code and the mask
}

// The top byte is read as two's complement: 0x7F is 127, 0xFF is -1 and 0x80 is -128. In
// 0x0314004A the index is 3 and the next four bits give sub-index 1.
TEST(UpdateWordIndexes, IndexIsASignedByteAndSubIndexFourBits) {
  struct Case {
    std::uint32_t word;
    std::int32_t index;
    std::uint32_t sub_index;
  };
  const Case cases[] = {
      {0x7F000000, 127, 0}, {0xFF000000, -1, 0},   {0x80000000, -128, 0},
      {0x0201001A, 2, 0},   {0x0314004A, 3, 1},    {0x00F00000, 0, 15},
      {0x0, 0, 0},          {0x01FFFFFF, 1, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vd::get_index(c.word), c.index) << std::hex << c.word;
    EXPECT_EQ(vd::get_sub_index(c.word), c.sub_index) << std::hex << c.word;
  }
}

TEST(IntoCondition, BuildsTheConditionOfTheCode) {
  namespace cond = vd::condition;
  struct Case {
    std::uint32_t word;
    float value;
    float value2;
    std::optional<vd::Condition> expected;
  };
  // Only bits 4..7 choose the condition, so 0x1A and 0x10 mean the same. A geo value equal to
  // zero, also -0.0, adds no id. That test comes before truncation, so 0.4 still adds id 0, while
  // 17.9 becomes 17 and -5.9 becomes -5.
  const Case cases[] = {
      {0x0201001A, 0.5f, 3.0f, cond::Velocity{{0.5f, 3.0f}}},
      {0x20, -1.0f, 2.0f, cond::Acceleration{{-1.0f, 2.0f}}},
      {0x30, 2.7f, 4.0f, cond::Loops{{2.7f, 4.0f}}},
      {0x0314004A, 0.0f, 17.9f, cond::GeoLocationId{{17}}},
      {0x40, -5.9f, 3.2f, cond::GeoLocationId{{-5, 3}}},
      {0x40, 0.0f, -0.0f, cond::GeoLocationId{{}}},
      {0x40, 0.4f, 0.0f, cond::GeoLocationId{{0}}},  // truncated to 0, but not skipped
      {0x0000005A, 1.0f, 2.0f, std::nullopt},
      {0x00, 1.0f, 2.0f, std::nullopt},
      {0x60, 1.0f, 2.0f, std::nullopt},
      {0xF0, 1.0f, 2.0f, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vd::into_condition(c.word, c.value, c.value2), c.expected) << std::hex << c.word;
  }
}

// A plain C++ cast from a float outside the target range is undefined, so each type needs its
// limits handled explicitly.
TEST(Truncation, TowardZeroWithSaturation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    std::uint64_t u64;
    std::int64_t i64;
    std::int32_t i32;
  };
  // NaN becomes 0 and negative values become 0 for the unsigned type. 3e9 fits both 64-bit types
  // but saturates at the int32 maximum, and -9.3e18 lies just below the int64 minimum.
  const Case cases[] = {
      {2.7f, 2, 2, 2},
      {-2.7f, 0, -2, -2},
      {nan, 0, 0, 0},
      {inf, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int32_t>::max()},
      {-inf, 0, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
      {1e20f, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int32_t>::max()},
      {3e9f, 3000000000u, 3000000000, std::numeric_limits<std::int32_t>::max()},
      {-9.3e18f, 0, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vd::truncate_to_u64(c.value), c.u64) << c.value;
    EXPECT_EQ(vd::truncate_to_i64(c.value), c.i64) << c.value;
    EXPECT_EQ(vd::truncate_to_i32(c.value), c.i32) << c.value;
  }
}
