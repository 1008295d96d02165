/*
 * Tests the album description reader by feeding it whole JSON texts and comparing the parsed
 * fields, a full dump or the exact error message. Small builders wrap a fragment in the keys that
 * an album or track requires, so a test spells out only what it is about. The error helpers turn a
 * failed read into text, with or without its position. The larger tests are tables of inputs and
 * expected results run in a loop, and the last one checks which keys the reader reports as
 * skipped.
 */
#include "vorla_descriptions/descriptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd = vorla_descriptions;

namespace {

// The required album keys, to which a test appends its own.
std::string album_with(const std::string& extra, const std::string& tracks = "[]") {
  // Both arguments are pasted in as raw JSON, so a test can pass null for the tracks. The extra
  // keys come last; repeating one of the keys above, as the numTracks case does, therefore gives a
  // duplicate. numTracks stays 1 even with an empty track list, which the reader accepts.
  return R"({"version": 1, "albumName": "A", "numTracks": 1, "sampleRate": 48000, "format": 1,
             "type": "wav", "bitDepth": 16, "tracks": )" +
         tracks + (extra.empty() ? "" : ", " + extra) + "}";
}

std::string one_track(const std::string& keys) {
  // The keys are pasted without a leading comma, which is added here. groupIds is already present,
  // so a test of its alias or its absence has to build the track through album_with instead.
  return album_with("", R"([{"fileName": "a.wav", "displayName": "A", "groupIds": [])" +
                            (keys.empty() ? "" : ", " + keys) + "}]");
}

vd::TrackDescription read_track(const std::string& keys) {
  auto album = vd::read_album_description(one_track(keys));
  // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
  // here, and the next line returns a default track so that the caller does not read from a
  // missing album.
  EXPECT_TRUE(album.has_value()) << keys << ": " << (album ? "" : album.error());
  if (!album || album->tracks.size() != 1) return {};
  return album->tracks[0];
}

std::string error_of(const std::string& text) {
  auto album = vd::read_album_description(text);
  // Text that was wrongly accepted yields a marker that equals no expected message, so the failing
  // comparison shows what happened and error() is never called on a successful result.
  if (album) return "<accepted>";
  return album.error();
}

// Drops the " at line L column C" so tables deep inside an album need not count columns.
std::string message_of(const std::string& text) {
  std::string error = error_of(text);
  // The last occurrence is searched for, since the position ends the message. If there is none,
  // rfind returns npos and substr keeps the whole text, so the accepted marker passes through
  // unchanged.
  return error.substr(0, error.rfind(" at line "));
}

// The two tracks divide the optional keys between them. The first sets all but trigger; the second
// sets trigger and leaves out the plug-ins, sync triggers, start, hold time, playback and location
// ids, so that None is printed for each. The text also mixes aliases such as id and group, unknown
// keys that are skipped, and conditions written as objects in either key order and as an array.
TEST(AlbumDescription, FullDescriptionReadsEveryKeyAndDumps) {
  const std::string text = R"({
  "version": 2, "albumName": "Night Run", "numTracks": 2, "sampleRate": 44100.5, "format": -3,
  "type": "wav", "bitDepth": 24, "comment": ["skipped", {"whatever": 1}],
  "locations": [{"locationId": 4, "longitude": 13.4, "latitude": 52.5, "radius": 0.5},
                {"id": 7, "longitude": -0.1, "latitude": 51.5, "radius": 2}],
  "tracks": [
    {"fileName": "lead.wav", "displayName": "Lead", "groupIds": [1, 2], "trackType": "Leader",
     "holdTime": 2.5, "playback": "Odd", "start": true,
     "plugIns": ["Gain", "OnlyOnAccel", "FadeOnAccel", "OnlyAboveVelocity", {"FadeOnVelocity": null}],
     "syncTriggers": [
       {"pos": 4800, "group_id": 3},
       {"groupId": 4, "pos": 9600, "conditions": [
         {"type": "Velocity", "value": [0.5, 3]},
         {"value": [5, -7], "type": "GeoLocationId"},
         ["Acceleration", [1, 2]],
         {"type": "Loops", "note": "skipped", "value": [1, 1e3]}]}],
     "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0], "curve": "Exponential"},
                    "velocity": {"minVelocity": 1, "maxVelocity": 8.5},
                    "fade": {"fadeIn": 1, "fadeOut": 2, "fadePos": 0, "curve": "Linear", "lastDir": "In"},
                    "gain": -3, "maxTriggers": 2},
     "locationIds": [4, -7]},
    {"fileName": "pad.wav", "displayName": "Pad", "group": [], "trigger": "Geo", "trackType": "Sensor",
     "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [1, 1, 1], "curve": "Linear"},
                    "gain": 0}}
  ]
})";
  auto album = vd::read_album_description(text);
  ASSERT_TRUE(album.has_value()) << album.error();
  // Comparing the whole dump checks values, field order and number format together. Float fields
  // print with a decimal point even when the JSON has none, so gain -3 appears as -3.0 and 1e3 as
  // 1000.0, while location ids stay whole numbers. A change to the dump's wording fails here even
  // if the reader is unchanged.
  EXPECT_EQ(vd::dump(*album),
            "AlbumDescription { version: 2, album_name: \"Night Run\", num_tracks: 2, sample_rate: 44100.5, "
            "sample_format: -3, file_type: \"wav\", sample_bit_depth: 24, tracks: [TrackDescription { "
            "file_name: \"lead.wav\", display_name: \"Lead\", plug_ins: Some([Gain, OnlyOnAccel, FadeOnAccel, "
            "OnlyAboveVelocity, FadeOnVelocity]), group_ids: [1, 2], sync_triggers: Some([SyncTrigger { pos: "
            "4800, conditions: None, group_id: 3 }, SyncTrigger { pos: 9600, conditions: Some([Velocity([0.5, "
            "3.0]), GeoLocationId([5, -7]), Acceleration([1.0, 2.0]), Loops([1.0, 1000.0])]), group_id: 4 }]), "
            "trigger: None, parameters: Some(PlugInParameters { acceleration: AccelerationParameters { "
            "min_accel: [0.0, 0.0, 0.0], max_accel: [9.81, 9.81, 0.0], curve: Exponential }, velocity: "
            "Some(VelocityParameters { min_velocity: 1.0, max_velocity: 8.5 }), fade: Some(FadeParameters { "
            "fade_in_length: 1.0, fade_out_length: 2.0, fade_pos: 0.0, curve: Linear, last_dir: In }), gain: "
            "-3.0, max_triggers: Some(2) }), start: Some(true), track_type: Leader, hold_time: Some(2.5), "
            "playback: Some(\"Odd\"), location_ids: Some([4, -7]) }, TrackDescription { file_name: "
            "\"pad.wav\", display_name: \"Pad\", plug_ins: None, group_ids: [], sync_triggers: None, trigger: "
            "Some(Geo), parameters: Some(PlugInParameters { acceleration: AccelerationParameters { min_accel: "
            "[0.0, 0.0, 0.0], max_accel: [1.0, 1.0, 1.0], curve: Linear }, velocity: None, fade: None, gain: "
            "0.0, max_triggers: None }), start: None, track_type: Sensor, hold_time: None, playback: None, "
            "location_ids: None }], locations: Some([GeoLocation { id: 4, longitude: 13.4, latitude: 52.5, "
            "radius: 0.5 }, GeoLocation { id: 7, longitude: -0.1, latitude: 51.5, radius: 2.0 }]) }");
}

// In the array form the position alone selects the field, so an absent optional value needs a null
// to hold its place. The album takes nine elements, ending with the locations, and a track takes
// twelve, ending with its location ids.
TEST(AlbumDescription, ArrayFormOfTheWholeAlbum) {
  auto album = vd::read_album_description(
      R"([1, "x", 2, 800, 1, "wav", 16, [["a.wav", "A", null, [3], null, "Step", null, false, "Group", null, "5", null]], null])");
  ASSERT_TRUE(album.has_value()) << album.error();
  EXPECT_EQ(album->sample_rate, 800.0f);
  // Checked fatally because the lines below index the first track.
  ASSERT_EQ(album->tracks.size(), 1u);
  EXPECT_EQ(album->tracks[0].group_ids, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(album->tracks[0].trigger, vd::Sensor::Step);
  EXPECT_EQ(album->tracks[0].start, false);
  EXPECT_EQ(album->tracks[0].playback, "5");
  EXPECT_FALSE(album->locations.has_value());
}

TEST(AlbumDescription, LocationsAbsentNullOrEmpty) {
  struct Case {
    std::string extra;
    std::optional<std::size_t> count;
  };
  // Null counts as absent, but an empty array is a present list of size 0. A missing count in the
  // table stands for the first outcome.
  const std::vector<Case> cases = {{"", std::nullopt}, {R"("locations": null)", std::nullopt}, {R"("locations": [])", 0}};
  for (const auto& c : cases) {
    auto album = vd::read_album_description(album_with(c.extra));
    ASSERT_TRUE(album.has_value()) << c.extra << ": " << album.error();
    // Presence has to agree before the size is read; if it did not, the dereference below would
    // touch an empty optional.
    ASSERT_EQ(album->locations.has_value(), c.count.has_value()) << c.extra;
    if (c.count) {
      EXPECT_EQ(album->locations->size(), *c.count);
    }
  }
}

TEST(TrackDescription, DefaultsAndAliases) {
  // A track with only the required keys falls back to the Group type and leaves its optional
  // fields unset rather than filling them with zeros or empty lists.
  vd::TrackDescription bare = read_track("");
  EXPECT_EQ(bare.track_type, vd::TrackType::Group);
  EXPECT_FALSE(bare.plug_ins || bare.sync_triggers || bare.trigger || bare.parameters || bare.start ||
               bare.hold_time || bare.playback || bare.location_ids);

  // Built by hand because one_track already writes groupIds, and a second spelling of the same
  // field would be refused as a duplicate.
  auto album = vd::read_album_description(
      album_with("", R"([{"fileName": "a.wav", "displayName": "A", "group": [1, 2]}])"));
  ASSERT_TRUE(album.has_value()) << album.error();
  EXPECT_EQ(album->tracks[0].group_ids, (std::vector<std::uint8_t>{1, 2}));

  EXPECT_EQ(read_track(R"("trigger": "Velocity")").trigger, vd::Sensor::Velocity);
  // The enumerator's numeric value is 42, but the JSON must use the word: the edge cases further
  // down show that a bare 42 is rejected for this key.
  EXPECT_EQ(static_cast<int>(*read_track(R"("trigger": "Velocity")").trigger), 42);
  // An enumeration value may also be written as an object with the variant as its key and null as
  // its content.
  EXPECT_EQ(read_track(R"("trackType": {"Leader": null})").track_type, vd::TrackType::Leader);
  // A whole number is accepted for a float field.
  EXPECT_EQ(read_track(R"("holdTime": 3)").hold_time, 3.0f);
  // Null is as good as leaving the key out for this optional field; trackType, in contrast,
  // refuses null.
  EXPECT_EQ(read_track(R"("start": null)").start, std::nullopt);
}

TEST(SyncTrigger, EveryGroupAliasAndTheirDuplicates) {
  // Five spellings fill the same field. The whole trigger is compared, so an alias that also
  // disturbed the position or the conditions would be noticed.
  for (const std::string key : {"group_id", "id", "group", "groups", "groupId"}) {
    auto track = read_track(R"("syncTriggers": [{")" + key + R"(": 3, "pos": 4800}])");
    ASSERT_TRUE(track.sync_triggers.has_value()) << key;
    EXPECT_EQ((*track.sync_triggers)[0], (vd::SyncTrigger{.pos = 4800, .conditions = std::nullopt, .group_id = 3}))
        << key;
  }
  // Aliases share one slot, so two different spellings in one object clash. The message uses
  // group_id whichever spelling was written, and the same holds when the field is missing.
  EXPECT_EQ(message_of(one_track(R"("syncTriggers": [{"id": 3, "groupId": 4, "pos": 1}])")),
            "duplicate field `group_id`");
  EXPECT_EQ(message_of(one_track(R"("syncTriggers": [{"pos": 1}])")), "missing field `group_id`");
  EXPECT_EQ(message_of(one_track(R"("syncTriggers": [{"group_id": 1}])")), "missing field `pos`");
}

TEST(Condition, ObjectAndArrayForms) {
  // Four spellings of one condition: tag first, content first, content first with an unknown key
  // in between, and a two-element array. With the content first, the reader has to hold on to it
  // until the tag tells how to read it.
  const std::vector<std::string> same = {
      R"({"type": "GeoLocationId", "value": [5, -7]})",
      R"({"value": [5, -7], "type": "GeoLocationId"})",
      R"({"value": [5, -7], "other": {"x": [1]}, "type": "GeoLocationId"})",
      R"(["GeoLocationId", [5, -7]])",
  };
  for (const auto& condition : same) {
    auto track = read_track(R"("syncTriggers": [{"id": 1, "pos": 0, "conditions": [)" + condition + "]}]");
    ASSERT_TRUE(track.sync_triggers.has_value()) << condition;
    const auto& conditions = (*track.sync_triggers)[0].conditions;
    ASSERT_TRUE(conditions.has_value()) << condition;
    ASSERT_EQ(conditions->size(), 1u);
    // The comparison covers the kind of condition as well as its numbers, and the order and sign
    // of the ids must survive.
    EXPECT_EQ((*conditions)[0], vd::Condition(vd::condition::GeoLocationId{{5, -7}})) << condition;
  }
}

TEST(Condition, Errors) {
  struct Case {
    std::string condition;
    std::string message;
  };
  // Too few and too many elements fail differently. One number reports the length found, whereas a
  // third number is met where the closing bracket should be and so counts as trailing characters.
  // Ids are read as integers, so 1.5 is refused there although the other conditions take
  // fractions.
  const std::vector<Case> cases = {
      {R"({"type": "Velocity"})", "missing field `value`"},
      {R"({"value": [1, 2]})", "missing field `type`"},
      {R"({"type": "Speed", "value": [1, 2]})",
       "unknown variant `Speed`, expected one of `Velocity`, `Acceleration`, `Loops`, `GeoLocationId`"},
      {R"({"type": "Velocity", "value": [1]})", "invalid length 1, expected an array of length 2"},
      {R"({"type": "Velocity", "value": [1, 2, 3]})", "trailing characters"},
      {R"({"type": "GeoLocationId", "value": [1.5]})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"type": "Loops", "type": "Loops", "value": [1, 2]})", "duplicate field `type`"},
      {R"({"type": "Loops", "value": [1, 2], "value": [1, 2]})", "duplicate field `value`"},
      {R"({"type": 3, "value": [1, 2]})", "invalid type: integer `3`, expected variant identifier"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum Condition"},
      {R"(["Velocity"])", "invalid length 1, expected adjacently tagged enum Condition"},
      {"[]", "invalid length 0, expected adjacently tagged enum Condition"},
  };
  for (const auto& c : cases) {
    // The condition is pasted in raw, which lets the table hold a bare 5 or an empty array as well
    // as objects.
    EXPECT_EQ(message_of(one_track(R"("syncTriggers": [{"id": 1, "pos": 0, "conditions": [)" + c.condition + "]}]")),
              c.message)
        << c.condition;
  }
}

TEST(Condition, ContentBeforeTagFailsWhereTheTagIsRead) {
  // The content can only be judged once the tag is known, so its fault is placed at the tag.
  const std::string text =
      R"([1, "x", 2, 800, 1, "wav", 16, [["a.wav", "A", null, [], [[0, [{"value": [1], "type": "Loops"}], 1]],)"
      R"( null, null, null, "Group", null, null, null]], null])";
  // The search gives the zero-based start of the quoted tag, which is 7 characters long with its
  // quotes. Adding 7 gives the one-based column of the closing quote.
  const std::size_t tag_end = text.find(R"("Loops")") + 7;
  EXPECT_EQ(error_of(text),
            "invalid length 1, expected an array of length 2 at line 1 column " + std::to_string(tag_end));
  // Swaps in the same condition with its tag first. Cutting at the first braces works because the
  // album and track are in array form, which leaves the condition as the only object in the text.
  const std::string tag_first = text.substr(0, text.find("{")) + R"({"type": "Loops", "value": [1]})" +
                                text.substr(text.find("}") + 1);
  // Now the tag is known when the content is read, so the fault lies at the bracket that closes
  // the short array. That bracket is the third character of the match, hence the 3.
  const std::size_t bracket = tag_first.find("[1]}") + 3;
  EXPECT_EQ(error_of(tag_first),
            "invalid length 1, expected an array of length 2 at line 1 column " + std::to_string(bracket));
}

// Each input is correct up to a single fault in a type, range, name, length or key, and the
// message has to name what was found and what was expected.
TEST(AlbumDescription, EdgeCasesOfTheFormat) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Reading stops at the first fault, so several texts end early without the remaining required
  // keys. A location with both id and locationId reports the duplicate although its other keys are
  // missing too, because missing fields are looked for only once the object has ended.
  const std::vector<Case> cases = {
      {one_track(R"("trackType": null)"), "expected value"},
      {one_track(R"("trackType": "Boss")"), "unknown variant `Boss`, expected one of `Leader`, `Sensor`, `Group`"},
      {album_with("", R"([{"fileName": "a.wav", "displayName": "A", "groupIds": [256]}])"),
       "invalid value: integer `256`, expected u8"},
      {album_with("", R"([{"file_name": "a.wav", "displayName": "A", "groupIds": []}])"), "missing field `fileName`"},
      {album_with("", R"([{"fileName": "a.wav", "displayName": "A"}])"), "missing field `groupIds`"},
      {one_track(R"("trigger": 42)"), "expected value"},
      {one_track(R"("trigger": "Gps")"),
       "unknown variant `Gps`, expected one of `Accelerometer`, `LinearAcceleration`, `Step`, `Velocity`, `Geo`"},
      {one_track(R"("plugIns": ["Gain", "Loud"])"),
       "unknown variant `Loud`, expected one of `Gain`, `OnlyOnAccel`, `FadeOnAccel`, `OnlyAboveVelocity`, "
       "`FadeOnVelocity`"},
      {one_track(R"("parameters": {"acceleration": {"min_accel": [0, 0], "max_accel": [0, 0, 0], "curve": "Linear"}, "gain": 0})"),
       "invalid length 2, expected an array of length 3"},
      {one_track(R"("parameters": {"acceleration": {"minAccel": [0, 0, 0], "max_accel": [0, 0, 0], "curve": "Linear"}, "gain": 0})"),
       "missing field `min_accel`"},
      {one_track(R"("parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [0, 0, 0], "curve": "Cubic"}, "gain": 0})"),
       "unknown variant `Cubic`, expected `Linear` or `Exponential`"},
      {one_track(R"("parameters": {"gain": 0})"), "missing field `acceleration`"},
      {one_track(R"("parameters": {"acceleration": [[0, 0, 0], [0, 0, 0], "Linear"], "gain": 0, "fade": {"fadeIn": 1}})"),
       "missing field `fadeOut`"},
      {one_track(R"("parameters": {"acceleration": [[0, 0, 0], [0, 0, 0], "Linear"], "gain": 0, "fade": [1, 1, 0, "Linear", "Up"]})"),
       "unknown variant `Up`, expected `In` or `Out`"},
      {one_track(R"("parameters": {"acceleration": [[0, 0, 0], [0, 0]], "gain": 0})"),
       "invalid length 2, expected an array of length 3"},
      {one_track(R"("parameters": {"acceleration": [[0, 0, 0], [0, 0, 0]], "gain": 0})"),
       "invalid length 2, expected struct AccelerationParameters with 3 elements"},
      {one_track(R"("parameters": {"acceleration": [[0, 0, 0], [0, 0, 0], "Linear"], "velocity": [1], "gain": 0})"),
       "invalid length 1, expected struct VelocityParameters with 2 elements"},
      {one_track(R"("parameters": {"acceleration": [[0, 0, 0], [0, 0, 0], "Linear"], "gain": 0, "maxTriggers": 300})"),
       "invalid value: integer `300`, expected u8"},
      {one_track(R"("parameters": [])"), "invalid length 0, expected struct PlugInParameters with 5 elements"},
      {one_track(R"("syncTriggers": [[1]])"), "invalid length 1, expected struct SyncTrigger with 3 elements"},
      {one_track(R"("syncTriggers": [{"id": 1, "pos": -4}])"), "invalid value: integer `-4`, expected u64"},
      {one_track(R"("locationIds": [1, "2"])"), "invalid type: string \"2\", expected i64"},
      {one_track(R"("start": "yes")"), "invalid type: string \"yes\", expected a boolean"},
      {one_track(R"("holdTime": "2")"), "invalid type: string \"2\", expected f32"},
      {album_with("", R"([["a.wav"]])"), "invalid length 1, expected struct TrackDescription with 12 elements"},
      {album_with(R"("locations": [{"id": 1, "longitude": 0, "latitude": 0}])"), "missing field `radius`"},
      {album_with(R"("locations": [{"longitude": 0, "latitude": 0, "radius": 1}])"), "missing field `locationId`"},
      {album_with(R"("locations": [{"id": 1, "locationId": 2}])"), "duplicate field `locationId`"},
      {album_with(R"("locations": [{"id": -1, "longitude": 0, "latitude": 0, "radius": 1}])"),
       "invalid value: integer `-1`, expected u32"},
      {album_with(R"("locations": [[1, 0, 0]])"), "invalid length 3, expected struct GeoLocation with 4 elements"},
      {album_with(R"("locations": {})"), "invalid type: map, expected a sequence"},
      {album_with(R"("numTracks": 3)"), "duplicate field `numTracks`"},
      {R"({"version": 1, "albumName": "A", "numTracks": 2.5})", "invalid type: floating point `2.5`, expected u8"},
      {R"({"version": 1, "albumName": "A", "numTracks": 1, "sampleRate": "fast"})",
       "invalid type: string \"fast\", expected f32"},
      {R"({"version": 1, "albumName": "A", "numTracks": 1, "sampleRate": 1, "format": 2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"version": 1, "albumName": "A", "numTracks": 1, "sampleRate": 1, "format": 1, "type": "wav", "bitDepth": 65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"version": 1, "albumName": "A", "numTracks": 1, "sampleRate": 1, "format": 1, "type": "wav", "bitDepth": 16})",
       "missing field `tracks`"},
      {album_with("", "null"), "invalid type: null, expected a sequence"},
      {album_with("") + " {}", "trailing characters"},
  };
  // Positions are dropped here; the tests that compare through error_of check them.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(AlbumDescription, NumbersReadByTheirFieldKind) {
  auto album = vd::read_album_description(
      R"({"version": 4294967295, "albumName": "", "numTracks": 255, "sampleRate": 800, "format": -2147483648,
          "type": "", "bitDepth": 65535, "tracks": []})");
  // The integers sit on the edges of their types: the largest unsigned 32-, 8- and 16-bit values
  // and the smallest signed 32-bit one. The edge cases above cover one step beyond for several of
  // them. Empty strings are accepted for the name and the file type.
  ASSERT_TRUE(album.has_value()) << album.error();
  EXPECT_EQ(album->version, 4294967295u);
  EXPECT_EQ(album->num_tracks, 255);
  // The sample rate was written as 800 without a fraction, but it is held as a float and so prints
  // as 800.0.
  EXPECT_EQ(vd::dump(*album).find("sample_rate: 800.0,") != std::string::npos, true);
  EXPECT_EQ(album->sample_format, -2147483648);
  EXPECT_EQ(album->sample_bit_depth, 65535);
}

TEST(AlbumDescription, NumbersBeyondRangeAndTrailingCommasInFixedArrays) {
  // Zero with a huge exponent is zero; a huge number under an unknown key is skipped.
  auto album = vd::read_album_description(album_with(R"("sampleRate2": 1e400, "notes": [1e400, -1e999])")
                                              .replace(album_with("").find("48000"), 5, "0e99999999999"));
  // The input overwrites the five characters of 48000 in the standard album. The offset is looked
  // up in the album without extra keys and still fits, because those are appended after it.
  ASSERT_TRUE(album.has_value()) << album.error();
  EXPECT_EQ(album->sample_rate, 0.0f);
  // The same huge number that was skipped under an unknown key is an error under a known one,
  // where its value is needed.
  EXPECT_EQ(message_of(album_with("").replace(album_with("").find("48000"), 5, "1e400")), "number out of range");

  // Leaves the acceleration object open; the loop below appends the array under test and the text
  // that closes it.
  const std::string accel = R"("parameters": {"acceleration": {"min_accel": )";
  struct Case {
    std::string min_accel;
    std::string message;
  };
  // What follows the comma decides the message. A closing bracket gives a trailing comma, even
  // after only two of three numbers, while a fourth number gives trailing characters.
  const std::vector<Case> cases = {
      {"[1, 2, 3,]", "trailing comma"},
      {"[1, 2, 3, ]", "trailing comma"},
      {"[1, 2, 3, 4]", "trailing characters"},
      {"[1, 2,]", "trailing comma"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(one_track(accel + c.min_accel + R"(, "max_accel": [0, 0, 0], "curve": "Linear"}, "gain": 0})")),
              c.message)
        << c.min_accel;
  }
}

TEST(AlbumDescription, HostileInputGivesOneMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Full messages are compared, so the columns show where reading stopped. Deep nesting under a
  // known key fails on its type within a few characters. Under an unknown key it is skipped level
  // by level: the prefix takes 6 characters, so column 133 is the 127th bracket, or the 128th
  // level counting the outer object. The balanced text fails at the same place, so missing closing
  // brackets are not the cause. The last text passes its length of 13 because a null byte would
  // otherwise end the literal early.
  const std::vector<Case> cases = {
      {std::string(100000, '['), "invalid type: sequence, expected u32 at line 1 column 2"},
      {std::string(100000, '{'), "key must be a string at line 1 column 2"},
      {R"({"tracks": )" + std::string(100000, '['), "invalid type: sequence, expected a string at line 1 column 14"},
      {R"({"x": )" + std::string(100000, '['), "recursion limit exceeded at line 1 column 133"},
      {R"({"x": )" + std::string(5000, '[') + std::string(5000, ']') + "}", "recursion limit exceeded at line 1 column 133"},
      {R"({"version": 1)" + std::string(400, '0') + "}", "number out of range at line 1 column 413"},
      {R"({"version": 1)" + std::string(400, '0') + ".5", "number out of range at line 1 column 415"},
      {"{\"albumName\": \"\xc3\x28\"}", "invalid unicode code point at line 1 column 18"},
      {"{\"albumName\": \"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {std::string("{\"version\":\0}", 13), "expected value at line 1 column 12"},
  };
  // Only the first 40 characters are printed on failure, as some inputs are 100000 characters
  // long.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text.substr(0, 40);
}

}  // namespace

namespace {

// Keys the reader skips are found where they are, with their record's own keys; aliases, the
// enumerations' object form and the array forms hold none.
TEST(SkippedKeys, NameEveryKeyTheReaderSkipsAndNothingElse) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> paths;
  };
  // Paths are expected in document order, which puts author last because album_with appends it
  // after the tracks. A skipped key is reported once and its content is not searched, so note
  // appears without deep. Inside an array form the path uses the index: [8] is the ninth album
  // element, the locations.
  const Case cases[] = {
      {"none", album_with(R"("locations": [{"id": 1, "longitude": 0, "latitude": 0, "radius": 1}])",
                          R"([{"fileName": "a.wav", "displayName": "A", "trackType": {"Leader": null}, "group": [1],
                              "syncTriggers": [{"pos": 0, "groups": 1}]}])"),
       {}},
      {"album and track", album_with(R"("author": "me")", R"([{"fileName": "a.wav", "displayName": "A", "groupIds": [],
         "holdtime": 2, "note": {"deep": {"deeper": 1}}}])"),
       {"tracks[0].holdtime", "tracks[0].note", "author"}},
      {"condition", one_track(R"("syncTriggers": [{"pos": 0, "group_id": 1, "conditions": [{"type": "Loops",
         "value": [1, 2], "why": 1}]}])"),
       {"tracks[0].syncTriggers[0].conditions[0].why"}},
      {"parameters", one_track(R"("parameters": {"acceleration": {"minAccel": [1, 1, 1], "min_accel": [0, 0, 0],
         "max_accel": [1, 1, 0], "curve": "Linear"}, "gain": 0, "fade": null})"),
       {"tracks[0].parameters.acceleration.minAccel"}},
      {"array forms", R"([1, "a", 1, 48000, 1, "wav", 16, [["a.wav", "A", null, [], null, null, null, null, "Group",
         null, null, null]], [{"id": 1, "longitude": 0, "latitude": 0, "radius": 1, "name": "home"}]])",
       {"[8][0].name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipped keys must not make the read fail, so each text has to be accepted before its paths
    // are compared.
    ASSERT_TRUE(vd::read_album_description(c.json).has_value()) << error_of(c.json);
    std::vector<std::string> paths;
    for (const auto& skipped : vd::skipped_keys(c.json)) paths.push_back(skipped.path);
    EXPECT_EQ(paths, c.paths);
  }
  const auto skipped = vd::skipped_keys(album_with(R"("tracksx": 1)"));
  // Exactly one entry must exist before it is indexed below.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].key, "tracksx");
  // Besides the unknown key, the entry lists the keys its record does accept, in the same order as
  // the elements of the album's array form.
  EXPECT_EQ(skipped[0].known, (std::vector<std::string>{"version", "albumName", "numTracks", "sampleRate", "format",
                                                        "type", "bitDepth", "tracks", "locations"}));
}

}  // namespace
