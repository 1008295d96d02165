// The album JSON Schema (docs/album.schema.json) against the album reader, through a real
// validator (python3-jsonschema): the demo and every description these tests play validate, and
// on a table of faulty descriptions the schema refuses what the reader refuses. The rules a
// schema cannot state are in their own table, so the format reference stays true about them.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "album_cases.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// One description under test. The text is written to a file, judged by the validator, and also
// handed to the reader, so both sides see the same bytes.
struct Description {
  // Becomes the file stem and the key of the verdict map, so it must be unique within one test,
  // fit in a file name and hold no colon, because the verdict line is cut at the first one.
  std::string name;
  std::string json;
};

// A whole description around `track` (the members of one track object) and `top` (more members
// of the album object).
std::string album(const std::string& track, const std::string& top = "") {
  // The fixed text ends in a comma before `track`, so `track` needs at least one member and no
  // comma of its own in front, while `top` must bring its leading comma. Everything before `top`
  // is the same for any arguments. The tables rely on that: they look up an offset in `album("")`
  // and replace at that offset in a longer description.
  return R"({"version": 1, "albumName": "a", "numTracks": 1, "sampleRate": 48000, "format": 1, "type": "wav",
             "bitDepth": 16)" + top + R"(, "tracks": [{"fileName": "a.wav", "displayName": "A", )" + track + "}]}";
}
// The members go into a single sync trigger of a leader in group 0. The array and object brackets
// are added here, so callers pass bare members.
std::string trigger(const std::string& members) {
  return album(R"("groupIds": [0], "trackType": "Leader", "syncTriggers": [{)" + members + "}]");
}
// Unlike the other helpers, this one takes a whole JSON value with its own brackets. Position and
// group are already valid, so a refusal can only come from the conditions.
std::string conditions(const std::string& list) {
  return trigger(R"("pos": 0, "group_id": 0, "conditions": )" + list);
}
// Fills the `parameters` object of an otherwise plain track in no group. Callers usually begin
// with ACCELERATION and append more members, each with a leading comma.
std::string parameters(const std::string& members) {
  return album(R"("groupIds": [], "parameters": {)" + members + "}");
}
// A valid acceleration record to build on. It is not enough by itself: the faulty case
// `parameters_without_gain` passes it alone and expects a refusal.
const std::string ACCELERATION =
    R"("acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0], "curve": "Linear"})";
// Locations belong to the album and not to the track, so the record travels through `top`, which
// is why the text here starts with a comma.
std::string location(const std::string& members) {
  return album(R"("groupIds": [])", R"(, "locations": [{)" + members + "}]");
}

// Valid forms the test albums do not use: arrays of fields, enumerations as objects, aliases,
// nulls for optional fields, unknown keys.
std::vector<Description> other_valid_forms() {
  // Both sides must accept each entry. In the array forms the position stands for the key: the
  // album array has 9 entries here and a track array 12, and the faulty table has an album of 10
  // and a track of 11. `largest_integers` sits on the upper edges, such as group 255 and pos
  // 18446744073709551615, whose next values, 256 and 18446744073709551616, are among the faults.
  // Changing a limit therefore means changing both tables.
  return {
      {"array_forms",
       R"([1, "a", 1, 48000, 1, "wav", 16,
           [["a.wav", "A", ["Gain"], [0], [[0, [["Loops", [1, 2]]], 0]], null,
             [[[0, 0, 0], [1, 1, 0], "Linear"], [0, 10], [1, 1, 0, "Exponential", "In"], 0, 2],
             true, "Leader", 2.5, "Odd", [3]]],
           [[3, 10.5, 20.25, 0.5]]])"},
      {"enumerations_as_objects",
       album(R"("groupIds": [], "trackType": {"Sensor": null}, "trigger": {"Velocity": null}, "plugIns": [{"Gain": null}])")},
      {"aliases",
       album(R"("group": [1], "trackType": "Leader", "syncTriggers": [{"pos": 0, "id": 1}, {"pos": 1, "group": 1},
                {"pos": 2, "groups": 1}, {"pos": 3, "groupId": 1}])",
             R"(, "locations": [{"id": 1, "longitude": 0, "latitude": 0, "radius": 1}])")},
      {"nulls_for_optional_fields",
       album(R"("groupIds": [], "plugIns": null, "syncTriggers": null, "trigger": null, "parameters": null,
                "start": null, "holdTime": null, "playback": null, "locationIds": null)",
             R"(, "locations": null)")},
      {"unknown_keys", album(R"("groupIds": [], "comment": {"any": ["thing", 1.5, null]}, "file_name": "b.wav")",
                             R"(, "author": "me")")},
      {"condition_forms",
       conditions(R"([{"value": [1, 2], "type": "Velocity"}, ["GeoLocationId", [4, -7]], {"type": "Loops",
                     "value": [2.7, 4], "note": "skipped"}, {"type": "Acceleration", "value": [0, 1]}])")},
      {"parameters_without_optional_records", parameters(ACCELERATION + R"(, "gain": -3.5)")},
      {"keys_added_later",
       album(R"("groupIds": [], "trackType": "Sensor", "trigger": {"GeoExit": null}, "locationIds": [1],
                "plugIns": ["FadeOnDistance"], "quantize": [0, 4800],
                "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [1, 1, 0], "curve": "Linear"},
                               "gain": 0, "distance": {"id": 1, "inner": 10, "outer": 20.5, "curve": "Exponential"}})")},
      {"distance_as_array",
       parameters(ACCELERATION + R"(, "gain": 0, "distance": [1, 10, 20, "Linear", 0.5], "maxTriggers": null)")},
      {"largest_integers",
       album(R"("groupIds": [255], "trackType": "Leader", "syncTriggers": [{"pos": 18446744073709551615, "group_id": 255}],
                "locationIds": [-9223372036854775808, 9223372036854775807])",
             R"(, "locations": [{"locationId": 4294967295, "longitude": 0, "latitude": 0, "radius": 1}])")},
  };
}

// Each is refused by the reader, and must be by the schema.
std::vector<Description> faulty_descriptions() {
  // Cases that alter a fixed member patch the finished text: the offset comes from `album("")`,
  // and the count must equal the length of the text replaced, such as 14 for `"numTracks": 1` or
  // 12 for `"version": 1`. A wrong count would break the JSON, and the case would then be refused
  // for its syntax and no longer test the intended fault.
  return {
      {"quantize_without_every", album(R"("groupIds": [], "quantize": {"leader": 0})")},
      {"quantize_every_fraction", album(R"("groupIds": [], "quantize": {"leader": 0, "every": -4})")},
      {"distance_without_place", parameters(ACCELERATION + R"(, "gain": 0, "distance": {"inner": 1, "outer": 2, "curve": "Linear"})")},
      {"distance_array_too_short", parameters(ACCELERATION + R"(, "gain": 0, "distance": [1, 10, 20, "Linear"])")},
      {"distance_plug_in_misspelt", album(R"("groupIds": [], "plugIns": ["FadeOnDistances"])")},
      {"missing_tracks", R"({"version": 1, "albumName": "a", "numTracks": 1, "sampleRate": 48000, "format": 1,
                            "type": "wav", "bitDepth": 16})"},
      {"num_tracks_256", album(R"("groupIds": [])").replace(album("").find("\"numTracks\": 1"), 14, "\"numTracks\": 256")},
      {"sample_rate_text", album(R"("groupIds": [])").replace(album("").find("48000"), 5, "\"48000\"")},
      {"version_null", album(R"("groupIds": [])").replace(album("").find("\"version\": 1"), 12, "\"version\": null")},
      {"tracks_object", R"({"version": 1, "albumName": "a", "numTracks": 1, "sampleRate": 48000, "format": 1,
                          "type": "wav", "bitDepth": 16, "tracks": {}})"},
      {"album_array_too_long", R"([1, "a", 1, 48000, 1, "wav", 16, [], null, 5])"},
      {"track_without_file_name", R"({"version": 1, "albumName": "a", "numTracks": 1, "sampleRate": 48000,
         "format": 1, "type": "wav", "bitDepth": 16, "tracks": [{"displayName": "A", "groupIds": []}]})"},
      {"display_name_null", album(R"("groupIds": [])").replace(album("").find("\"A\""), 3, "null")},
      {"group_ids_missing", album(R"("start": true)")},
      {"group_ids_null", album(R"("groupIds": null)")},
      {"group_id_256", album(R"("groupIds": [256])")},
      {"group_ids_and_group", album(R"("groupIds": [1], "group": [2])")},
      {"track_type_null", album(R"("groupIds": [], "trackType": null)")},
      {"track_type_lower_case", album(R"("groupIds": [], "trackType": "leader")")},
      {"trigger_code", album(R"("groupIds": [], "trigger": 42)")},
      {"trigger_object_not_null", album(R"("groupIds": [], "trigger": {"Velocity": 1})")},
      {"trigger_object_two_names", album(R"("groupIds": [], "trigger": {"Velocity": null, "Geo": null})")},
      {"plug_in_unknown", album(R"("groupIds": [], "plugIns": ["Reverb"])")},
      {"start_text", album(R"("groupIds": [], "start": "yes")")},
      {"hold_time_text", album(R"("groupIds": [], "holdTime": "2")")},
      {"playback_number", album(R"("groupIds": [], "playback": 3)")},
      {"location_ids_fraction", album(R"("groupIds": [], "locationIds": [1.5])")},
      {"track_array_too_short", R"([1, "a", 1, 48000, 1, "wav", 16, [["a.wav", "A", null, [], null, null, null,
                                    null, "Group", null, null]], null])"},
      {"trigger_without_group", trigger(R"("pos": 0)")},
      {"trigger_group_and_alias", trigger(R"("pos": 0, "group_id": 1, "id": 1)")},
      {"trigger_pos_negative", trigger(R"("pos": -1, "group_id": 0)")},
      {"trigger_pos_beyond_u64", trigger(R"("pos": 18446744073709551616, "group_id": 0)")},
      {"condition_without_value", conditions(R"([{"type": "Velocity"}])")},
      {"condition_unknown_type", conditions(R"([{"type": "Heartrate", "value": [1, 2]}])")},
      {"condition_one_bound", conditions(R"([{"type": "Velocity", "value": [1]}])")},
      {"condition_fractional_id", conditions(R"([{"type": "GeoLocationId", "value": [1.5]}])")},
      {"condition_array_short", conditions(R"([["Loops"]])")},
      {"condition_type_as_object", conditions(R"([{"type": {"Loops": null}, "value": [1, 2]}])")},
      {"min_accel_two_numbers",
       parameters(R"("acceleration": {"min_accel": [0, 0], "max_accel": [1, 1, 0], "curve": "Linear"}, "gain": 0)")},
      {"min_accel_camel_case",
       parameters(R"("acceleration": {"minAccel": [0, 0, 0], "max_accel": [1, 1, 0], "curve": "Linear"}, "gain": 0)")},
      {"parameters_without_gain", parameters(ACCELERATION)},
      {"fade_without_last_dir",
       parameters(ACCELERATION + R"(, "gain": 0, "fade": {"fadeIn": 1, "fadeOut": 1, "fadePos": 0, "curve": "Linear"})")},
      {"fade_direction_unknown", parameters(ACCELERATION + R"(, "gain": 0, "fade": {"fadeIn": 1, "fadeOut": 1,
                                            "fadePos": 0, "curve": "Linear", "lastDir": "Up"})")},
      {"velocity_without_max", parameters(ACCELERATION + R"(, "gain": 0, "velocity": {"minVelocity": 1})")},
      {"max_triggers_300", parameters(ACCELERATION + R"(, "gain": 0, "maxTriggers": 300)")},
      {"location_without_radius", location(R"("locationId": 1, "longitude": 0, "latitude": 0)")},
      {"location_id_and_alias", location(R"("locationId": 1, "id": 2, "longitude": 0, "latitude": 0, "radius": 1)")},
      {"location_id_negative", location(R"("locationId": -1, "longitude": 0, "latitude": 0, "radius": 1)")},
      // Numbers beyond a double's range in the fields that read them as floats.
      {"sample_rate_beyond_double", album(R"("groupIds": [])").replace(album("").find("48000"), 5, "1e400")},
      {"hold_time_beyond_double", album(R"("groupIds": [], "holdTime": 1e400)")},
      {"longitude_beyond_double", location(R"("locationId": 1, "longitude": -1e400, "latitude": 0, "radius": 1)")},
  };
}

// The reader refuses these; a JSON Schema cannot tell them apart from what it accepts.
std::vector<Description> beyond_a_schema() {
  // The schema has to accept each of these, so a case must be faulty in one way only. For example,
  // `1e1` is 10, a group number well within range, and is refused by the reader just for how it is
  // written. In `key_twice` the first `displayName` is the one `album` writes itself.
  return {
      // JSON Schema's integer is a number with no fraction: 1.0 is one, and 1e1 too.
      {"integer_with_fraction", album(R"("groupIds": [])").replace(album("").find("\"version\": 1"), 12, "\"version\": 1.0")},
      {"integer_with_exponent", album(R"("groupIds": [1e1])")},
      // A validator sees one value per key.
      {"key_twice", album(R"("groupIds": [], "displayName": "B")")},
      // Nesting past the reader's limit, under a key it skips. (Numbers beyond a double's range it
      // skips there too; in the fields that read them the schema's bounds refuse them as well.)
      // A validator takes a lone surrogate for a character; the reader's strings are UTF-8.
      {"lone_surrogate", album(R"("groupIds": [])").replace(album("").find("\"A\""), 3, R"("\udc00")")},
      {"lone_surrogate_pair_half", R"({"version": 1, "albumName": "\ud800x", "numTracks": 1, "sampleRate": 48000,
         "format": 1, "type": "wav", "bitDepth": 16, "tracks": []})"},
      {"lone_surrogate_skipped", album(R"("groupIds": [], "note": "\udfff")")},
      {"lone_surrogate_in_a_skipped_key", album(R"("groupIds": [], "\ud83d": 1)")},
      {"nesting_too_deep", album(R"("groupIds": [], "comment": )" + std::string(200, '[') + std::string(200, ']'))},
  };
}

// Only the outcome counts here; the reader's error is dropped, so the tests do not compare its
// reason with the validator's.
bool reader_accepts(const std::string& json) { return vorla_descriptions::read_album_description(json).has_value(); }

// "accept" or "refuse: reason" for each file, from the validator.
std::map<std::string, std::string> schema_verdicts(const fs::path& dir, const std::vector<Description>& descriptions) {
  // The script takes the schema first and then the description files. One run judges them all,
  // which saves starting Python once per case.
  std::vector<std::string> args = {SORVANE_SCHEMA_SCRIPT, SORVANE_SCHEMA_PATH};
  for (const auto& d : descriptions) {
    // Written byte for byte, since some cases depend on spelling that parsing and writing again
    // would lose, such as `1.0`, a repeated key or a lone surrogate.
    testing_support::write_text(dir / (d.name + ".json"), d.json);
    args.push_back((dir / (d.name + ".json")).string());
  }
  testing_support::ChildProcess python(SORVANE_PYTHON, args);
  // The script gets its input through its arguments, so nothing is ever written to its standard
  // input.
  python.close_stdin();
  const auto status = python.wait(std::chrono::seconds(60));
  // A refused description is a normal result and must leave the exit status at 0; another status
  // means the run itself failed. This is an EXPECT because GoogleTest's fatal assertions cannot be
  // used in a function that returns a value.
  EXPECT_EQ(status, 0) << python.stderr_text();
  std::map<std::string, std::string> verdicts;
  // Each line is a verdict, a blank, the file name and, for a refusal, a colon and the reason.
  // From `refuse demo.json: reason` the blank is at 6 and the colon at 16, so the 9 characters
  // between them are `demo.json`.
  for (const std::string& line : testing_support::lines(python.stdout_text())) {
    const auto blank = line.find(' ');
    // The first colon after the blank ends the name, so later colons inside the reason do no harm.
    // An accepted file has none, and the name then runs to the end of the line.
    const auto name_end = line.find_first_of(":", blank);
    std::string file = line.substr(blank + 1, name_end == std::string::npos ? std::string::npos : name_end - blank - 1);
    // Dropping the 5 characters of `.json` gives back the description's name. The file name is cut
    // out of the value, leaving `refuse: reason` or a bare `accept`, which the second test
    // compares exactly.
    verdicts[file.substr(0, file.size() - 5)] = line.substr(0, blank) + (name_end == std::string::npos ? "" : line.substr(name_end));
  }
  return verdicts;
}

// Gathers description texts without saying which are valid: many of the broken albums are faulty
// in ways other than their description, so the caller only asks that reader and schema agree on
// them.
std::vector<Description> test_album_descriptions(const fs::path& dir) {
  std::vector<Description> found;
  found.push_back({"demo", testing_support::read_text(fs::path(SORVANE_DEMO_ALBUM) / "night_walk.json")});
  const fs::path healthy =
      testing_support::write_album(dir, "healthy", {check_cases::leader(), check_cases::follower()});
  found.push_back({"healthy", testing_support::read_text(healthy / "healthy.json")});
  for (const auto& c : check_cases::broken_albums()) {
    const fs::path album_dir = testing_support::write_album(dir, c.name, c.tracks, c.options);
    // Has to run between writing the album and reading its description back, so that changes made
    // to the description itself are what gets tested.
    if (c.tamper) c.tamper(album_dir);
    const fs::path description = album_dir / (c.name + ".json");
    // A case may leave no description file behind; there is then no text to judge, and it is left
    // out.
    if (fs::is_regular_file(description)) found.push_back({c.name, testing_support::read_text(description)});
  }
  return found;
}

// Puts the three groups in one list, has the validator judge them in a single run, and then
// compares each verdict with the reader's. The order matters: test albums, then other valid forms,
// then faults, with the two saved sizes as the borders that decide which expectation applies to an
// index.
TEST(AlbumSchema, TheDemoAndEveryTestAlbumValidateAndFaultsAreRefusedAsTheReaderRefusesThem) {
  TempDir dir;
  std::vector<Description> all = test_album_descriptions(dir / "albums");
  const std::size_t test_albums = all.size();
  for (auto& d : other_valid_forms()) all.push_back(std::move(d));
  const std::size_t valid_end = all.size();
  for (auto& d : faulty_descriptions()) all.push_back(std::move(d));
  fs::create_directories(dir / "descriptions");
  const auto verdicts = schema_verdicts(dir / "descriptions", all);
  // Two descriptions of the same name would share one file and one map entry, and show up here as
  // a smaller count. It is fatal because the lookups below need a verdict for every name.
  ASSERT_EQ(verdicts.size(), all.size());

  std::size_t accepted = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    const bool reader = reader_accepts(all[i].json);
    // Test albums, below the first border, get no fixed expectation here; the final count covers
    // them.
    if (i >= test_albums && i < valid_end) {
      EXPECT_TRUE(reader) << "a valid form the reader refuses";
    } else if (i >= valid_end) {
      EXPECT_FALSE(reader) << "a fault the reader accepts";
    }
    const std::string& verdict = verdicts.at(all[i].name);
    // Checked for every description, whichever group it is in. Agreement alone would also hold if
    // both sides were wrong together, which is why the branches above pin the reader's answer
    // separately.
    EXPECT_EQ(verdict.starts_with("accept"), reader) << verdict;
    // Counts what the reader accepts. With the faults all refused, the total can only reach
    // `valid_end - 1` if exactly one test album is refused.
    accepted += reader ? 1 : 0;
  }
  // The test albums are all readable but the one whose description is malformed on purpose.
  EXPECT_EQ(accepted, valid_end - 1);
}

// Pins the gap from both sides. If the schema learns to refuse one of these, the test fails, and
// the case then belongs in the faulty table.
TEST(AlbumSchema, WhatASchemaCannotStateIsOnlyTheReadersToRefuse) {
  TempDir dir;
  const auto cases = beyond_a_schema();
  const auto verdicts = schema_verdicts(dir.path(), cases);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reader_accepts(c.json));
    // `at` throws when a verdict is absent, so a description the script did not report cannot pass
    // unnoticed.
    EXPECT_EQ(verdicts.at(c.name), "accept");
  }
}

}  // namespace
