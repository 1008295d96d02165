// Opt-in keys on the demo walk: the demo with added tracks that use every new key (a distance
// fade, a place-exit trigger, a quantized start) renders the demo's own tracks byte for byte as
// the demo alone does, when the added tracks are silent; audible, they are heard.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path DEMO_ALBUM = fs::path(SORVANE_CLI_PATH).parent_path().parent_path() / "examples" / "night_walk";
const fs::path TRACE = fs::path(SORVANE_SOURCE_DIR) / "examples" / "night_walk.trace";

// The demo album copied to `dir`/night_walk, with `tracks` (members of the "tracks" list) added.
fs::path demo_with(const fs::path& dir, const std::string& tracks, float level) {
  const fs::path album = dir / "night_walk";
  fs::create_directories(album);
  for (const auto& entry : fs::directory_iterator(DEMO_ALBUM)) fs::copy_file(entry.path(), album / entry.path().filename());
  std::string json = testing_support::read_text(album / "night_walk.json");
  const std::size_t end = json.rfind(']');
  json.insert(end, ",\n" + tracks + "\n  ");
  fs::remove(album / "night_walk.json");
  testing_support::write_text(album / "night_walk.json", json);
  std::vector<float> tone(2 * 48000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 2) % 100 < 50 ? level : -level;
  for (const char* name : {"drone2.wav", "exit.wav", "bell2.wav"}) testing_support::write_wav(album / name, tone, 2, 48000);
  return album;
}

const std::string ADDED = R"(
    {"fileName": "drone2.wav", "displayName": "Drone 2", "trackType": "Leader", "start": true, "groupIds": [9],
     "syncTriggers": [{"pos": 0, "group_id": 9, "conditions": []}], "plugIns": ["FadeOnDistance"],
     "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0], "curve": "Linear"},
                    "gain": 0.0, "maxTriggers": 2,
                    "distance": {"locationId": 2, "inner": 100, "outer": 400, "curve": "Linear"}}},
    {"fileName": "exit.wav", "displayName": "Exit", "trackType": "Sensor", "trigger": "GeoExit", "groupIds": [],
     "locationIds": [1, 2]},
    {"fileName": "bell2.wav", "displayName": "Bell 2", "trackType": "Sensor", "trigger": "Geo", "groupIds": [],
     "locationIds": [1, 2], "quantize": {"leader": 0, "every": 24000}})";

std::string render(const fs::path& album, const fs::path& out) {
  testing_support::ChildProcess process(SORVANE_RENDER_PATH,
                                        {album.string(), "--trace", TRACE.string(), "-o", out.string(), "-q"});
  auto status = process.wait(120s);
  if (!status) process.kill(9);
  EXPECT_EQ(status.value_or(-1), 0) << process.stderr_text();
  return testing_support::read_text(out);
}

TEST(ExtensionKeysOnTheDemo, SilentAddedTracksLeaveTheDemoWalkByteForByte) {
  testing_support::TempDir plain, silent, audible;
  const std::string demo = render(DEMO_ALBUM, plain.path() / "demo.wav");
  ASSERT_GT(demo.size(), 1000000u);
  EXPECT_EQ(render(demo_with(silent.path(), ADDED, 0.0f), silent.path() / "walk.wav"), demo);
  // The control: the same tracks audible change the walk, so they were loaded and played.
  EXPECT_NE(render(demo_with(audible.path(), ADDED, 0.1f), audible.path() / "walk.wav"), demo);
}

}  // namespace
