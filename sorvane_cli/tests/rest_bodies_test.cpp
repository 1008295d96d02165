/*
 * Checks how JSON request bodies are decoded into the structs the REST routes use, and the exact
 * error text when they are not. Accepted bodies come as objects or as arrays in field order.
 * Rejected ones are compared with their full message, line and column included, because that text
 * ends up in the reply to the client.
 */
#include "sorvane_cli/rest_bodies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rest = sorvane_cli::rest;

namespace {

template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  // An expected that holds a value has no error to read, so a body accepted by mistake yields this
  // marker and fails the comparison with a readable text.
  return result ? "<accepted>" : result.error();
}

TEST(RestBodies, PlayRequestAndTrackMeter) {
  // The unknown key is skipped, whatever its value.
  auto play = rest::decode_play_request(R"({"albumDirectory": "/music/Night Run", "extra": [1]})");
  ASSERT_TRUE(play.has_value()) << play.error();
  EXPECT_EQ(play->album_directory, "/music/Night Run");
  auto array_form = rest::decode_play_request(R"(["albums/a"])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error();
  EXPECT_EQ(array_form->album_directory, "albums/a");

  auto meter = rest::decode_track_meter(R"({"trackName": "lead.wav"})");
  ASSERT_TRUE(meter.has_value()) << meter.error();
  EXPECT_EQ(meter->track_name, "lead.wav");
}

TEST(RestBodies, EngineUpdateWithAndWithoutSecondValue) {
  auto velocity = rest::decode_engine_update(R"({"update": "Vel", "value": 2.5})");
  ASSERT_TRUE(velocity.has_value()) << velocity.error();
  EXPECT_EQ(velocity->update, "Vel");
  EXPECT_EQ(velocity->value, 2.5f);
  EXPECT_FALSE(velocity->value2.has_value());

  // Keys may come in any order, and the integer 13 is taken for a float.
  auto location = rest::decode_engine_update(R"({"value2": 52.5, "value": 13, "update": "L"})");
  ASSERT_TRUE(location.has_value()) << location.error();
  EXPECT_EQ(location->value, 13.0f);
  EXPECT_EQ(location->value2, 52.5f);

  // An explicit null counts the same as leaving the second value out.
  auto nulled = rest::decode_engine_update(R"(["Loc", 1, null])");
  ASSERT_TRUE(nulled.has_value()) << nulled.error();
  EXPECT_FALSE(nulled->value2.has_value());
}

TEST(RestBodies, TrackUpdateKeepsTheWordsBitPattern) {
  // The id is a signed 32-bit number in JSON but is used as a word of bits. The lowest value,
  // -2147483648, must arrive as 0x80000000 with just the top bit set.
  auto update = rest::decode_track_update(R"({"trackName": "pad.wav", "parameterId": -2147483648, "value": [1, 0.5]})");
  ASSERT_TRUE(update.has_value()) << update.error();
  EXPECT_EQ(update->track_name, "pad.wav");
  EXPECT_EQ(static_cast<std::uint32_t>(update->parameter_id), 0x80000000u);
  EXPECT_EQ(update->value, (std::array<float, 2>{1.0f, 0.5f}));
}

TEST(RestBodies, UndecodableBodies) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Columns count from 1 and name the last byte read. With one value that is the closing bracket,
  // 49; with three it is the surplus 3 itself, 54. 2147483648 is one above the i32 maximum and is
  // reported at its last digit. A duplicate key fails right after the key, before its value.
  const std::vector<Case> track_updates = {
      {R"({"trackName": "a", "parameterId": 1, "value": [1]})",
       "invalid length 1, expected an array of length 2 at line 1 column 49"},
      {R"({"trackName": "a", "parameterId": 1, "value": [1, 2, 3]})", "trailing characters at line 1 column 54"},
      {R"({"trackName": "a", "parameterId": 2147483648, "value": [1, 2]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 44"},
      {R"({"trackName": "a", "parameterId": 1.5, "value": [1, 2]})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 37"},
      {R"({"trackName": "a", "value": [1, 2]})", "missing field `parameterId` at line 1 column 35"},
      {R"({"trackName": "a", "trackName": "b"})", "duplicate field `trackName` at line 1 column 30"},
      {R"(5)", "invalid type: integer `5`, expected struct TrackUpdate at line 1 column 1"},
      {R"(["a", 1])", "invalid length 2, expected struct TrackUpdate with 3 elements at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : track_updates) EXPECT_EQ(error_of(rest::decode_track_update(c.body)), c.message) << c.body;

  EXPECT_EQ(error_of(rest::decode_play_request(R"({"albumDirectory": null})")),
            "invalid type: null, expected a string at line 1 column 23");
  EXPECT_EQ(error_of(rest::decode_play_request("{}")), "missing field `albumDirectory` at line 1 column 2");
  EXPECT_EQ(error_of(rest::decode_engine_update(R"({"update": "V", "value": "fast"})")),
            "invalid type: string \"fast\", expected f32 at line 1 column 31");
  EXPECT_EQ(error_of(rest::decode_engine_update(R"({"update": "V"})")), "missing field `value` at line 1 column 15");
  // The first object ends at column 18; the blank after it is allowed, and the second object at
  // column 20 is not.
  EXPECT_EQ(error_of(rest::decode_track_meter(R"({"trackName": "a"} {})")), "trailing characters at line 1 column 20");
  EXPECT_EQ(error_of(rest::decode_track_meter("[]")),
            "invalid length 0, expected struct TrackMeter with 1 element at line 1 column 2");
}

}  // namespace
