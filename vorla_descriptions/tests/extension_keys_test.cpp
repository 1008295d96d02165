// The keys added after the description format was fixed (a FadeOnDistance plug-in with its
// "distance" record, the GeoExit trigger, a track's "quantize") are opt-in: a description without
// them reads, fails and dumps exactly as before, whatever the reader was given. The JSON corpus and
// the demo's description from before its walk music are checked against their reads as recorded
// before the keys existed; messages that name variants list only the original ones.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/testdata.hpp"
#include "vorla_descriptions/descriptions.hpp"
#include "vorla_descriptions/plug_ins/gain.hpp"

namespace {

namespace vd = vorla_descriptions;
namespace fs = std::filesystem;

// What a read gave, as one text: the dump, or the error message.
std::string read_result(const std::string& json) {
  auto read = vd::read_album_description(json);
  // The leading word keeps the two outcomes apart, so a failed read can never match a recorded
  // success.
  return read ? "ok " + vd::dump(*read) : "error " + read.error();
}

// FNV-1a, 64 bits: what the recorded reads keep of each result.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  // Going through unsigned char matters for bytes above 7f: where char is signed, they would widen
  // to negative values and flip the upper bits of the hash as well.
  for (unsigned char c : text) {
    hash ^= c;
    // Unsigned multiplication wraps modulo 2^64 by definition, so the overflow here is intended
    // and gives the same result everywhere.
    hash *= 1099511628211ull;
  }
  return hash;
}

std::map<std::string, std::uint64_t> recorded_reads() {
  // Each line holds a path, a tab and a hash in hex. If the file can't be opened the map stays
  // empty, and the callers notice: the corpus test finds no entry for its first file, and at()
  // throws in the demo test. A repeated path keeps its last hash.
  std::map<std::string, std::uint64_t> reads;
  std::ifstream in(SORVANE_DESCRIPTION_READS);
  std::string path, hash;
  while (std::getline(in, path, '\t') && std::getline(in, hash)) reads[path] = std::stoull(hash, nullptr, 16);
  return reads;
}

TEST(ExtensionKeys, TheJsonCorpusReadsAsItDidBeforeTheKeys) {
  SORVANE_TESTDATA_OR_SKIP(corpus, "json");
  const auto recorded = recorded_reads();
  std::size_t compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.path().extension() != ".json") continue;
    // The key is the path relative to the corpus, so the recorded list does not depend on where
    // the corpus lies on disk.
    const std::string name = fs::relative(entry.path(), corpus).string();
    const auto found = recorded.find(name);
    // A corpus file without a recorded hash ends the test instead of being passed over, so adding
    // a file means recording its read too.
    ASSERT_NE(found, recorded.end()) << name << " has no recorded read";
    EXPECT_EQ(fnv1a(read_result(testing_support::read_text(entry.path()))), found->second) << name;
    ++compared;
  }
  // The loop only looks from the files to the records, so a file missing from the corpus would go
  // unnoticed without this count. It has to change along with the corpus.
  EXPECT_EQ(compared, 340u);
}

// The demo's description as it was before it gained a drone, a sting and a chime that use the keys.
TEST(ExtensionKeys, TheDemoBeforeItsWalkMusicReadsAndDumpsAsItDidBeforeTheKeys) {
  const std::string result = read_result(testing_support::read_text(SORVANE_DEMO_BEFORE_WALK_MUSIC));
  // This hash sits in the same list under a key of its own. The full text is printed on failure
  // because a differing hash alone says nothing about what changed.
  EXPECT_EQ(fnv1a(result), recorded_reads().at("demo/night_walk.json")) << result;
}

// Wraps one track in a minimal album, on a single line. The text before the track is 125
// characters long, so the track starts at column 126. The error columns expected below include
// that offset: any edit to this prefix, even a space, moves them all.
std::string album(const std::string& track) {
  return R"({"version": 1, "albumName": "a", "numTracks": 1, "sampleRate": 48000, "format": 1, "type": "wav", "bitDepth": 16, "tracks": [)" +
         track + "]}";
}

// Descriptions without the new keys, near them: their messages and dumps are the original ones.
TEST(ExtensionKeys, MessagesNearTheNewNamesStayTheOriginalOnes) {
  struct Case {
    std::string track;
    std::string expected;
  };
  // The column is where the reader stopped. The closing quote of "GeoExi" is character 77 of its
  // track, and 125 + 77 gives 202. The expected variant lists leave out FadeOnDistance and GeoExit
  // although both can be read. In the array forms a track still has exactly 12 elements and the
  // parameters 5: one more is reported as trailing characters, one fewer as an invalid length.
  const Case cases[] = {
      {R"({"fileName": "a.wav", "displayName": "A", "groupIds": [], "plugIns": ["FadeOnDistanc"]})",
       "error unknown variant `FadeOnDistanc`, expected one of `Gain`, `OnlyOnAccel`, `FadeOnAccel`, "
       "`OnlyAboveVelocity`, `FadeOnVelocity` at line 1 column 210"},
      {R"({"fileName": "a.wav", "displayName": "A", "groupIds": [], "trigger": "GeoExi"})",
       "error unknown variant `GeoExi`, expected one of `Accelerometer`, `LinearAcceleration`, `Step`, `Velocity`, "
       "`Geo` at line 1 column 202"},
      {R"({"fileName": "a.wav", "displayName": "A", "groupIds": [], "plugIns": [{"FadeOnVelocit": null}], "trigger": "Geo"})",
       "error unknown variant `FadeOnVelocit`, expected one of `Gain`, `OnlyOnAccel`, `FadeOnAccel`, "
       "`OnlyAboveVelocity`, `FadeOnVelocity` at line 1 column 211"},
      // The array forms keep their lengths: the new fields are not elements of them.
      {R"(["a.wav", "A", null, [], null, null, null, null, "Group", null, null, null])",
       "ok AlbumDescription { version: 1, album_name: \"a\", num_tracks: 1, sample_rate: 48000.0, sample_format: 1, "
       "file_type: \"wav\", sample_bit_depth: 16, tracks: [TrackDescription { file_name: \"a.wav\", display_name: "
       "\"A\", plug_ins: None, group_ids: [], sync_triggers: None, trigger: None, parameters: None, start: None, "
       "track_type: Group, hold_time: None, playback: None, location_ids: None }], locations: None }"},
      {R"(["a.wav", "A", null, [], null, null, null, null, "Group", null, null, null, {"leader": 0, "every": 4}])",
       "error trailing characters at line 1 column 202"},
      {R"(["a.wav", "A", null, [], null, null, null, null, "Group", null, null])",
       "error invalid length 11, expected struct TrackDescription with 12 elements at line 1 column 194"},
      {R"({"fileName": "a.wav", "displayName": "A", "groupIds": [], "parameters": [[[0,0,0],[1,1,0],"Linear"], null, null, 0, 1, {"locationId": 1, "inner": 1, "outer": 2, "curve": "Linear"}]})",
       "error trailing characters at line 1 column 245"},
      {R"({"fileName": "a.wav", "displayName": "A", "groupIds": [], "parameters": [[[0,0,0],[1,1,0],"Linear"], null, null, 0]})",
       "error invalid length 4, expected struct PlugInParameters with 5 elements at line 1 column 240"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_result(album(c.track)), c.expected) << c.track;
}

TEST(ExtensionKeys, TheNewKeysReadAndDumpWhenPresent) {
  // Plug-ins appear here both as a bare name and as an object with a null value, and "every" comes
  // before "leader" to show that the order of keys does not matter. Line breaks inside the literal
  // are harmless because no error column is checked in this test.
  const std::string track =
      R"({"fileName": "a.wav", "displayName": "A", "groupIds": [], "trackType": "Sensor", "trigger": "GeoExit",
          "locationIds": [2], "plugIns": ["Gain", {"FadeOnDistance": null}], "quantize": {"every": 24000, "leader": 0},
          "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [1, 1, 0], "curve": "Linear"}, "gain": 0,
                         "distance": {"id": 2, "inner": 25, "outer": 150.5, "curve": "Exponential"}}})";
  auto read = vd::read_album_description(album(track));
  ASSERT_TRUE(read) << read.error();
  const vd::TrackDescription& t = read->tracks[0];
  EXPECT_EQ(t.trigger, vd::Sensor::GeoExit);
  EXPECT_EQ(t.quantize, (vd::Quantize{0, 24000}));
  // Both optionals have to be checked, the outer one first, before the next line dereferences
  // them.
  ASSERT_TRUE(t.parameters && t.parameters->distance);
  // The last value, 0.0, has no key in the JSON above; it is the level the record holds right
  // after reading.
  EXPECT_EQ(*t.parameters->distance, (vd::DistanceParameters{2, 25.0f, 150.5f, vd::CurveType::Exponential, 0.0f}));
  const std::string dumped = vd::dump(t);
  EXPECT_NE(dumped.find("plug_ins: Some([Gain, FadeOnDistance])"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("trigger: Some(GeoExit)"), std::string::npos) << dumped;
  // The dump uses the field names and not the JSON keys: "inner" appears as inner_radius and "id"
  // as location_id. The distance entry comes after max_triggers, where a record without it would
  // simply close.
  EXPECT_NE(dumped.find("max_triggers: None, distance: Some(DistanceParameters { location_id: 2, inner_radius: 25.0, "
                        "outer_radius: 150.5, curve: Exponential, level: 0.0 }) })"),
            std::string::npos)
      << dumped;
  EXPECT_NE(dumped.find("location_ids: Some([2]), quantize: Some(Quantize { leader: 0, every: 24000 }) }"),
            std::string::npos)
      << dumped;
}

TEST(ExtensionKeys, FaultsInTheNewRecordsAreReportedInTheOriginalStyle) {
  // Leaves the track object open: each entry of members must add its own closing brace.
  const std::string head = R"({"fileName": "a.wav", "displayName": "A", "groupIds": [], )";
  // Supplies the acceleration and gain, so that the fault under test is the one reported.
  const std::string acceleration = R"("acceleration": {"min_accel": [0, 0, 0], "max_accel": [1, 1, 0], "curve": "Linear"}, "gain": 0)";
  struct Case {
    std::string members;
    std::string expected;
  };
  // The head is 58 characters, so members start at column 184. A missing field is noticed only at
  // the record's closing brace (208), a bad value at its last character: the 6 of 256 is at 209.
  // 256 is the first number too large for a u8.
  const Case cases[] = {
      {R"("quantize": {"leader": 0}})", "missing field `every` at line 1 column 208"},
      {R"("quantize": {"leader": 256, "every": 1}})", "invalid value: integer `256`, expected u8 at line 1 column 209"},
      {R"("quantize": {"leader": 0, "every": 1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 221"},
      {R"("quantize": 3})", "invalid type: integer `3`, expected struct Quantize at line 1 column 196"},
      {R"("parameters": {)" + acceleration + R"(, "distance": {"locationId": 1, "inner": 1, "curve": "Linear"}}})",
       "missing field `outer` at line 1 column 354"},
      {R"("parameters": {)" + acceleration + R"(, "distance": {"locationId": 1, "inner": 1, "outer": 2, "curve": "Square"}}})",
       "unknown variant `Square`, expected `Linear` or `Exponential` at line 1 column 365"},
  };
  for (const Case& c : cases) {
    // Calls the reader directly, so the expected messages carry no "error " prefix as they do in
    // read_result.
    auto read = vd::read_album_description(album(head + c.members));
    ASSERT_FALSE(read) << c.members;
    EXPECT_EQ(read.error(), c.expected) << c.members;
  }
}

TEST(ExtensionKeys, TheDistanceGainFollowsItsCurveBetweenTheRadii) {
  const vd::DistanceParameters linear{1, 20.0f, 120.0f, vd::CurveType::Linear, 0.0f};
  const vd::DistanceParameters square{1, 20.0f, 120.0f, vd::CurveType::Exponential, 0.0f};
  EXPECT_EQ(vd::plug_ins::gain::distance_gain(linear, 0.0f), 1.0f);
  EXPECT_EQ(vd::plug_ins::gain::distance_gain(linear, 20.0f), 1.0f);
  // 70 is halfway between the radii: (120 - 70) / (120 - 20) = 0.5. The exponential curve squares
  // that to 0.25. At or inside the inner radius the gain is exactly 1, and from the outer radius
  // on it is exactly 0.
  EXPECT_FLOAT_EQ(vd::plug_ins::gain::distance_gain(linear, 70.0f), 0.5f);
  EXPECT_FLOAT_EQ(vd::plug_ins::gain::distance_gain(square, 70.0f), 0.25f);
  EXPECT_EQ(vd::plug_ins::gain::distance_gain(linear, 120.0f), 0.0f);
  EXPECT_EQ(vd::plug_ins::gain::distance_gain(linear, 1e9f), 0.0f);
  // An unusable distance gives silence, so no NaN can reach the samples.
  EXPECT_EQ(vd::plug_ins::gain::distance_gain(linear, std::numeric_limits<float>::quiet_NaN()), 0.0f);
}

}  // namespace
