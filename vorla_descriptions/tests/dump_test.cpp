/*
 * Pins the exact text that dump() gives for description records, and the enum tables that turn
 * codes into names and back. Most checks build a record by hand, dump it and compare the whole
 * string, so field order, spacing and number format are all part of the contract. One album is
 * read from JSON first, to show how large numbers look after being stored as floats. The later
 * tests check lookups in both directions, then parse loop playback texts, where a failure must
 * both return an error and log it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/logging.hpp"
#include "testing/log_capture.hpp"
#include "vorla_descriptions/descriptions.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace vd = vorla_descriptions;

namespace {

// A condition dumps as its kind's name around a bracketed list. Whole floats keep a ".0" so that
// they can't be taken for integers, while 1e20 switches to exponent form. The smallest 64-bit
// integer comes from numeric_limits because C++ has no negative literals: its digits alone would
// not fit the signed type before the minus is applied.
TEST(DumpRecords, ConditionsAsTupleVariants) {
  struct Case {
    vd::Condition condition;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {vd::condition::Velocity{{0.5f, 3.0f}}, "Velocity([0.5, 3.0])"},
      {vd::condition::Acceleration{{-1.25f, 800.0f}}, "Acceleration([-1.25, 800.0])"},
      {vd::condition::Loops{{0.0f, 1e20f}}, "Loops([0.0, 1e20])"},
      {vd::condition::GeoLocationId{{4, -2}}, "GeoLocationId([4, -2])"},
      {vd::condition::GeoLocationId{{}}, "GeoLocationId([])"},
      {vd::condition::GeoLocationId{{std::numeric_limits<std::int64_t>::min()}},
       "GeoLocationId([-9223372036854775808])"},
  };
  for (const auto& c : cases) EXPECT_EQ(vd::dump(c.condition), c.expected);
}

TEST(DumpRecords, SyncTriggerWithAndWithoutConditions) {
  // An absent list and an empty one are different states and must stay apart in the text: nullopt
  // gives None here, while the empty vector further down gives Some([]).
  vd::SyncTrigger bare{.pos = 4800, .conditions = std::nullopt, .group_id = 3};
  EXPECT_EQ(vd::dump(bare), "SyncTrigger { pos: 4800, conditions: None, group_id: 3 }");

  // 18446744073709551615 is 2^64 - 1, so a position that passed through a signed or floating type
  // on its way to the text would show up here. The group id 255 must likewise come out as digits.
  vd::SyncTrigger guarded{.pos = 18446744073709551615ULL,
                          .conditions = std::vector<vd::Condition>{vd::condition::Loops{{1.0f, 2.0f}},
                                                                   vd::condition::GeoLocationId{{7}}},
                          .group_id = 255};
  EXPECT_EQ(vd::dump(guarded),
            "SyncTrigger { pos: 18446744073709551615, conditions: Some([Loops([1.0, 2.0]), "
            "GeoLocationId([7])]), group_id: 255 }");

  vd::SyncTrigger empty_conditions{.pos = 0, .conditions = std::vector<vd::Condition>{}, .group_id = 0};
  EXPECT_EQ(vd::dump(empty_conditions), "SyncTrigger { pos: 0, conditions: Some([]), group_id: 0 }");
}

TEST(DumpRecords, ParameterRecords) {
  // Mixes set and unset optional records to show the nesting: a present record is wrapped in
  // Some(...), an absent one is None. max_triggers is given a plain 2 but is optional, hence
  // Some(2). The distance record is left unset and has no entry at all in the expected text,
  // unlike velocity, which is printed as None.
  vd::PlugInParameters parameters{
      .acceleration = {.min_accel = {0.0f, 0.5f, -1.0f}, .max_accel = {9.81f, 9.81f, 0.0f},
                       .curve = vd::CurveType::Exponential},
      .velocity = std::nullopt,
      .fade = vd::FadeParameters{.fade_in_length = 2.0f, .fade_out_length = 0.25f, .fade_pos = 100.0f,
                                 .curve = vd::CurveType::Linear, .last_dir = vd::FadeDirection::In},
      .gain = -3.0f,
      .max_triggers = 2,
  };
  EXPECT_EQ(vd::dump(parameters),
            "PlugInParameters { acceleration: AccelerationParameters { min_accel: [0.0, 0.5, -1.0], "
            "max_accel: [9.81, 9.81, 0.0], curve: Exponential }, velocity: None, fade: "
            "Some(FadeParameters { fade_in_length: 2.0, fade_out_length: 0.25, fade_pos: 100.0, "
            "curve: Linear, last_dir: In }), gain: -3.0, max_triggers: Some(2) }");

  EXPECT_EQ(vd::dump(vd::VelocityParameters{.min_velocity = 1.5f, .max_velocity = 10.0f}),
            "VelocityParameters { min_velocity: 1.5, max_velocity: 10.0 }");
  // 13.405 and -52.52 have no exact float form. The dump has to choose digits at float precision;
  // widening to double first would bring out the rounding error as extra digits.
  EXPECT_EQ(vd::dump(vd::GeoLocation{.id = 4, .longitude = 13.405f, .latitude = -52.52f, .radius = 0.5f}),
            "GeoLocation { id: 4, longitude: 13.405, latitude: -52.52, radius: 0.5 }");
}

TEST(DumpRecords, TextsAreQuotedAndEscaped) {
  vd::TrackDescription track;
  track.file_name = "say \"hi\"\\.wav";
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the c, a and f of the next word would all be swallowed. The bytes c3 a9 are the UTF-8 form
  // of é.
  track.display_name = "line\nbreak\ttab\x01\x7f" "caf\xc3\xa9";
  track.group_ids = {};
  // An empty string is still a present value, so it must dump as Some("") and not as None.
  track.playback = "";
  const std::string dumped = vd::dump(track);
  // The expected texts are raw literals, so each backslash in them is a character of the dump.
  // Quotes and backslashes gain a backslash in front.
  EXPECT_NE(dumped.find(R"(file_name: "say \"hi\"\\.wav")"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find(R"(display_name: "line\nbreak\ttab\u{1}\u{7f}café")"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find(R"(playback: Some(""))"), std::string::npos) << dumped;
}

TEST(DumpRecords, TrackDescriptionAllFieldsInOrder) {
  // Designated initialisers must follow the order in which the members are declared, so reordering
  // the struct stops this from compiling. The playback text is kept as a plain string here, which
  // is why it dumps in quotes, unlike a parsed LoopPlayBack. Quantize is not set and leaves no
  // trace in the expected text.
  vd::TrackDescription track{
      .file_name = "lead.wav",
      .display_name = "Lead",
      .plug_ins = std::vector<vd::PlugInId>{vd::PlugInId::Gain, vd::PlugInId::FadeOnVelocity},
      .group_ids = {1, 2},
      .sync_triggers = std::vector<vd::SyncTrigger>{{.pos = 48000, .conditions = std::nullopt, .group_id = 1}},
      .trigger = vd::Sensor::Velocity,
      .parameters = std::nullopt,
      .start = true,
      .track_type = vd::TrackType::Leader,
      .hold_time = 2.5f,
      .playback = "Odd",
      .location_ids = std::vector<std::int64_t>{-3},
  };
  EXPECT_EQ(vd::dump(track),
            "TrackDescription { file_name: \"lead.wav\", display_name: \"Lead\", plug_ins: "
            "Some([Gain, FadeOnVelocity]), group_ids: [1, 2], sync_triggers: Some([SyncTrigger { pos: "
            "48000, conditions: None, group_id: 1 }]), trigger: Some(Velocity), parameters: None, start: "
            "Some(true), track_type: Leader, hold_time: Some(2.5), playback: Some(\"Odd\"), "
            "location_ids: Some([-3]) }");
}

TEST(DumpRecords, AlbumDescriptionWithFloatsOfEveryShape) {
  // The floats cover a whole number, a fraction, a value small enough for exponent form (1e-7) and
  // infinity, which dumps as inf. The integer -1 must stay without a decimal point, next to floats
  // that have one.
  vd::AlbumDescription album{
      .version = 1,
      .album_name = "Demo",
      .num_tracks = 0,
      .sample_rate = 800.0f,
      .sample_format = -1,
      .file_type = "wav",
      .sample_bit_depth = 16,
      .tracks = {},
      .locations = std::vector<vd::GeoLocation>{
          {.id = 1, .longitude = 0.1f, .latitude = 1e-7f, .radius = std::numeric_limits<float>::infinity()}},
  };
  EXPECT_EQ(vd::dump(album),
            "AlbumDescription { version: 1, album_name: \"Demo\", num_tracks: 0, sample_rate: 800.0, "
            "sample_format: -1, file_type: \"wav\", sample_bit_depth: 16, tracks: [], locations: "
            "Some([GeoLocation { id: 1, longitude: 0.1, latitude: 1e-7, radius: inf }]) }");
  album.locations.reset();
  // NaN never compares equal to anything, itself included, so its text is the practical thing to
  // check. Only the two changed parts are searched for, since the rest of the record was compared
  // above.
  album.sample_rate = std::nanf("");
  EXPECT_NE(vd::dump(album).find("sample_rate: NaN,"), std::string::npos);
  EXPECT_NE(vd::dump(album).find("locations: None }"), std::string::npos);
}

TEST(DumpRecords, LargeFloatsDumpByTheShortestTextThatReadsBack) {
  // Read from the description's own text, as the load log line shows it.
  auto album = vd::read_album_description(
      R"({"version": 1, "albumName": "A", "numTracks": 0, "sampleRate": 123456789, "format": 1,
          "type": "wav", "bitDepth": 16, "tracks": [],
          "locations": [{"id": 1, "longitude": 3e9, "latitude": 16777217, "radius": 1e20}]})");
  // Stops the test when the read fails, because the next line dereferences the result.
  ASSERT_TRUE(album.has_value()) << album.error();
  const std::string text = vd::dump(*album);
  // Floats of this size are 8 apart, so 123456789 is stored as 123456792. The dump shows
  // 123456790, the text with the fewest significant digits that still reads back as that same
  // float.
  EXPECT_NE(text.find("sample_rate: 123456790.0,"), std::string::npos) << text;
  // 16777217 is 2^24 + 1, halfway between two floats, and rounds to the even one, 16777216. 3e9 is
  // written out in full, while 1e20 keeps its exponent.
  EXPECT_NE(text.find("longitude: 3000000000.0, latitude: 16777216.0, radius: 1e20 }"), std::string::npos) << text;
}

TEST(EnumNames, VariantNamesOfEveryEnumeration) {
  EXPECT_EQ(vd::name(vd::TrackType::Leader), "Leader");
  EXPECT_EQ(vd::name(vd::TrackType::Sensor), "Sensor");
  EXPECT_EQ(vd::name(vd::TrackType::Group), "Group");
  EXPECT_EQ(vd::track_type_group(), vd::TrackType::Group);
  EXPECT_EQ(vd::name(vd::TriggerType::SyncTrigger), "SyncTrigger");
  EXPECT_EQ(vd::name(vd::TriggerType::SensorTrigger), "SensorTrigger");
  EXPECT_EQ(vd::name(vd::TriggerType::LoopTrigger), "LoopTrigger");
  EXPECT_EQ(vd::name(vd::TriggerType::HoldTrigger), "HoldTrigger");
  // Pins the number as well as the names: inserting an enumerator before this one would shift its
  // value.
  EXPECT_EQ(static_cast<int>(vd::TriggerType::HoldTrigger), 3);
}

// Every entry reads the same whichever way it is looked up, its code is the enumerator's value,
// and codes and names are not repeated.
template <typename E, std::size_t N>
void expect_consistent(const support::EnumTable<E, N>& table, std::string_view table_name) {
  for (std::size_t i = 0; i < N; ++i) {
    const auto& entry = table.entries[i];
    // Adds the table and entry to any failure message below; without it a failed comparison would
    // not say which of the many entries was at fault.
    SCOPED_TRACE(std::string(table_name) + " " + std::string(entry.name));
    // The code is compared with the enumerator's value and not with the index i, because codes may
    // have gaps: the sensors, for one, accept 1 and 10 but refuse 4 and 5.
    EXPECT_EQ(static_cast<std::int64_t>(entry.value), entry.code);
    EXPECT_EQ(table.from_code(entry.code), entry.value);
    EXPECT_EQ(table.from_name(entry.name), entry.value);
    EXPECT_EQ(table.name(entry.value), entry.name);
    EXPECT_EQ(table.code(entry.value), entry.code);
    // Starting at i + 1 compares each pair once and never an entry with itself. Four entries, for
    // example, give six pairs.
    for (std::size_t j = i + 1; j < N; ++j) {
      EXPECT_NE(table.entries[j].code, entry.code);
      EXPECT_NE(table.entries[j].name, entry.name);
    }
  }
}

// The template deduces the enumeration and the entry count from the table, so a longer table needs
// no change here, but a new table needs a line of its own.
TEST(EnumNames, OneConsistentTablePerEnumeration) {
  expect_consistent(vd::TRACK_TYPES, "TrackType");
  expect_consistent(vd::TRIGGER_TYPES, "TriggerType");
  expect_consistent(vd::LOOP_PLAYBACK_KINDS, "LoopPlayBack");
  expect_consistent(vd::SENSORS, "Sensor");
  expect_consistent(vd::PLUG_IN_IDS, "PlugInId");
  expect_consistent(vd::CURVE_TYPES, "CurveType");
  expect_consistent(vd::FADE_DIRECTIONS, "FadeDirection");
  expect_consistent(vd::PARAMETER_UPDATES, "ParameterUpdate");
  expect_consistent(vd::CONDITION_KINDS, "Condition");
  // The kind follows from which alternative the condition holds, so default-made conditions are
  // enough.
  EXPECT_EQ(vd::kind(vd::Condition{vd::condition::Loops{}}), vd::ConditionKind::Loops);
  EXPECT_EQ(vd::kind(vd::Condition{vd::condition::GeoLocationId{}}), vd::ConditionKind::GeoLocationId);
}

TEST(EnumNames, CodesOutsideATableAreRefusedWithTheirText) {
  struct Case {
    std::int32_t code;
    bool sensor;
    bool plug_in;
  };
  // The codes sit on and just beyond the edges: plug-in ids are accepted at 0 and 4 and refused at
  // -1 and 5, sensors are accepted at 43 and refused at 44. Code 1 is valid for both, so the two
  // lookups must not be mixed up.
  const Case cases[] = {{-1, false, false}, {0, false, true}, {1, true, true},  {4, false, true},
                        {5, false, false},  {10, true, false}, {43, true, false}, {44, false, false}};
  for (const Case& c : cases) {
    const auto sensor = vd::sensor_from_code(c.code);
    EXPECT_EQ(sensor.has_value(), c.sensor) << c.code;
    if (!sensor) {
      // The message is compared whole. The sensor text has a colon before the number and the
      // plug-in text below has none.
      EXPECT_EQ(sensor.error(), "Unknown sensor type received: " + std::to_string(c.code));
    }
    const auto plug_in = vd::plug_in_id_from_code(c.code);
    EXPECT_EQ(plug_in.has_value(), c.plug_in) << c.code;
    if (!plug_in) {
      EXPECT_EQ(plug_in.error(), "Unknown plugin id received " + std::to_string(c.code));
    }
  }
  // 12 is accepted and 13 is not. This lookup returns an empty optional for a bad number and,
  // unlike the two above, gives no message.
  EXPECT_EQ(vd::parameter_update_from_i64(12), vd::ParameterUpdate::SyncTrigger);
  EXPECT_EQ(vd::parameter_update_from_i64(13), std::nullopt);
  EXPECT_EQ(vd::parameter_update_from_i64(-1), std::nullopt);
  // A value cast from a bad integer still has a name to log.
  EXPECT_EQ(vd::name(static_cast<vd::Sensor>(2)), "Unknown");
}

class LoopPlayBackTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // capture.
  testing_support::LogCapture logs{"error"};
};

TEST_F(LoopPlayBackTest, KeywordsAndNumbers) {
  using Kind = vd::LoopPlayBack::Kind;
  struct Case {
    std::string text;
    vd::LoopPlayBack expected;
    std::string dumped;
  };
  // Keywords carry the number 0, and digits select FromLoop with their value. One leading plus is
  // allowed, and leading zeros are read as decimal, so 007 is 7. The last entry is 2^64 - 1, the
  // largest number that fits.
  const std::vector<Case> cases = {
      {"All", {Kind::All, 0}, "All"},
      {"Odd", {Kind::Odd, 0}, "Odd"},
      {"Even", {Kind::Even, 0}, "Even"},
      {"0", {Kind::FromLoop, 0}, "FromLoop(0)"},
      {"3", {Kind::FromLoop, 3}, "FromLoop(3)"},
      {"+12", {Kind::FromLoop, 12}, "FromLoop(12)"},
      {"007", {Kind::FromLoop, 7}, "FromLoop(7)"},
      {"18446744073709551615", {Kind::FromLoop, 18446744073709551615ULL}, "FromLoop(18446744073709551615)"},
  };
  for (const auto& c : cases) {
    auto result = vd::LoopPlayBack::from(c.text);
    ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.text;
    EXPECT_EQ(vd::dump(*result), c.dumped);
  }
  // Checked once after the loop, since captured lines pile up: a line logged by any of the texts
  // would still be here.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LoopPlayBackTest, FailuresLogTheParsingError) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Keywords are case-sensitive and spaces are not trimmed. Scanning runs from left to right and
  // the first problem decides the message: twenty nines overflow before the x is reached, while in
  // "1x999..." the x comes first. An empty text has a message of its own, but a lone plus counts
  // as an invalid digit.
  const std::vector<Case> cases = {
      {"odd", "invalid digit found in string"},
      // The dump's name of the numbered kind is no keyword of a description.
      {"FromLoop", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {" 3", "invalid digit found in string"},
      {"3 ", "invalid digit found in string"},
      {"1.5", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"99999999999999999999x", "number too large to fit in target type"},
      {"1x99999999999999999999", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // Drops the line logged for the previous text, so that the count of exactly one below belongs
    // to this text alone.
    logs.clear();
    auto result = vd::LoopPlayBack::from(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
    ASSERT_EQ(logs.lines().size(), 1u) << c.text;
    // The returned error holds only the parsing message, while the log line puts the "Unknown
    // LoopPlayBack variant" wording before it. Only the end of the line is compared, which leaves
    // whatever precedes the level open.
    const std::string suffix = "ERROR vorla_descriptions::descriptions] Unknown LoopPlayBack variant " + c.error;
    EXPECT_TRUE(logs.lines()[0].ends_with(suffix)) << logs.lines()[0];
  }
}

}  // namespace
