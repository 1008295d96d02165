// Loop numbers as a listener hears them: a leader that restarts itself at pos 0 and a follower
// started by a pos-0 trigger under a `Loops` condition or a `playback` rule, rendered offline and
// the follower's onsets read off the recording by band energy. A leader whose pass ends exactly on
// a block boundary must count 0, 1, 2... like one whose pass ends inside a block.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/band_levels.hpp"
#include "testing/files.hpp"
#include "vorla/render.hpp"

namespace {

using testing_support::AlbumTrack;
using testing_support::Band;

constexpr int RATE = 48000;
constexpr double LEADER_HZ = 100.0;
constexpr double FOLLOWER_HZ = 3000.0;
constexpr Band FOLLOWER_BAND{2500.0, 3500.0};
constexpr double FOLLOWER_SECONDS = 0.3;
constexpr double WINDOW = 0.01;    // seconds per judged window
constexpr double TOLERANCE = 0.02;  // seconds an onset may be off

// A tone with 5 ms ramps at both ends, so that no seam clicks into the follower's band.
std::vector<float> tone(double hz, std::size_t frames, double amplitude) {
  std::vector<float> samples(frames * 2);
  constexpr double RAMP = 240.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double edge = std::min({1.0, static_cast<double>(i) / RAMP, static_cast<double>(frames - i) / RAMP});
    const auto value =
        static_cast<float>(edge * amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / RATE));
    samples[2 * i] = value;
    samples[2 * i + 1] = value;
  }
  return samples;
}

std::vector<float> render(const std::filesystem::path& album, double seconds) {
  auto opened = vorla::render::RenderSession::open(album.string());
  EXPECT_TRUE(opened) << vorla::to_string(opened.error());
  std::vector<float> out;
  if (!opened) return out;
  auto& session = **opened;
  const auto frames = static_cast<std::uint64_t>(seconds * RATE);
  while (session.frames() < frames) {
    const auto block = session.next_block();
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Times (s) at which the follower's band rises from silence to sound.
std::vector<double> onsets(const std::vector<float>& recording) {
  std::vector<double> result;
  const auto window = static_cast<std::size_t>(WINDOW * RATE);
  bool sounding = false;
  for (std::size_t begin = 0; begin + window <= recording.size() / 2; begin += window) {
    const bool now = testing_support::band_level_db(recording, 2, RATE, begin, begin + window, FOLLOWER_BAND) > -40.0;
    if (now && !sounding) result.push_back(static_cast<double>(begin) / RATE);
    sounding = now;
  }
  return result;
}

void expect_onsets(const std::vector<double>& heard, const std::vector<double>& expected) {
  ASSERT_EQ(heard.size(), expected.size()) << fmt::format("heard at {::.3f} s, expected at {::.3f} s", heard, expected);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    // The window holding the onset starts up to one window before it.
    EXPECT_NEAR(heard[i], expected[i] - WINDOW / 2, TOLERANCE) << "onset " << i;
  }
}

AlbumTrack follower(const std::string& rule) {
  return {"follower.wav", "", R"("groupIds": [1])" + rule, tone(FOLLOWER_HZ, static_cast<std::size_t>(FOLLOWER_SECONDS * RATE), 0.3)};
}

struct Row {
  const char* name;
  const char* condition;  // the follower trigger's "conditions" member, empty for none
  const char* playback;   // the follower's "playback" member, empty for none
  std::vector<double> loops;  // the loop numbers (times the leader's length) it must start at
};

const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"Loops [0,0]", R"(, "conditions": [{"type": "Loops", "value": [0, 0]}])", "", {0}},
      {"Loops [1,1]", R"(, "conditions": [{"type": "Loops", "value": [1, 1]}])", "", {1}},
      {"Loops [2,2]", R"(, "conditions": [{"type": "Loops", "value": [2, 2]}])", "", {2}},
      {"Odd", "", R"(, "playback": "Odd")", {1, 3, 5}},
      {"Even", "", R"(, "playback": "Even")", {0, 2, 4}},
  };
  return all;
}

TEST(LoopNumbers, AFollowerStartsOnTheLoopItsRuleNamesWhereverTheLeadersPassEnds) {
  // 96000 frames end on a block boundary (375 blocks of 256); 96480 end inside a block.
  for (std::size_t frames : {96000u, 96480u}) {
    const double loop = static_cast<double>(frames) / RATE;
    for (const Row& row : rows()) {
      SCOPED_TRACE(fmt::format("leader of {} frames, follower {}", frames, row.name));
      testing_support::TempDir dir;
      const std::string triggers = fmt::format(
          R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [)"
          R"({{"pos": 0, "group_id": 0, "conditions": []}}, {{"pos": 0, "group_id": 1{}}}])",
          row.condition);
      const auto album = testing_support::write_album(
          dir.path(), "loops", {{"leader.wav", "", triggers, tone(LEADER_HZ, frames, 0.3)}, follower(row.playback)});
      std::vector<double> expected;
      for (double n : row.loops) expected.push_back(n * loop);
      expect_onsets(onsets(render(album, 5.5 * loop)), expected);
    }
  }
}

TEST(LoopNumbers, ALeaderStartedInsideABlockCountsItsFirstPassWhenItEndsOnABoundary) {
  // A conductor starts the leader at frame 100; 96156 frames later, at frame 96256, its pass ends
  // on a block boundary.
  constexpr std::size_t START = 100;
  constexpr std::size_t FRAMES = 96256 - START;
  const double loop = static_cast<double>(FRAMES) / RATE;
  struct Case {
    const char* condition;
    std::vector<double> loops;
  };
  const Case cases[] = {
      {R"([{"type": "Loops", "value": [1, 1]}])", {1}},
      {R"([{"type": "Loops", "value": [2, 2]}])", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    testing_support::TempDir dir;
    const std::string conductor = fmt::format(
        R"("trackType": "Leader", "start": true, "groupIds": [5], "syncTriggers": [)"
        R"({{"pos": 0, "group_id": 5, "conditions": [{{"type": "Loops", "value": [0, 0]}}]}}, {{"pos": {}, "group_id": 0}}])",
        START);
    const std::string leader = fmt::format(
        R"("trackType": "Leader", "groupIds": [0], "syncTriggers": [)"
        R"({{"pos": 0, "group_id": 0, "conditions": []}}, {{"pos": 0, "group_id": 1, "conditions": {}}}])",
        c.condition);
    const auto album = testing_support::write_album(
        dir.path(), "started",
        {{"conductor.wav", "", conductor, std::vector<float>(2 * 10 * RATE, 0.0f)},
         {"leader.wav", "", leader, tone(LEADER_HZ, FRAMES, 0.3)},
         follower("")});
    std::vector<double> expected;
    for (double n : c.loops) expected.push_back(static_cast<double>(START) / RATE + n * loop);
    expect_onsets(onsets(render(album, 3.5 * loop)), expected);
  }
}

TEST(LoopNumbers, AHoldingLeaderAndALeaderRestartedAfterDormantCountFromTheirPasses) {
  struct Case {
    const char* name;
    const char* leader_rule;  // the leader's own restart conditions
    const char* hold;
    const char* condition;    // the follower's
    std::vector<double> seconds;
  };
  // The holding leader's pass ends on a block boundary, so it is in Hold when its restart fires
  // (the conditions list keeps that restart a loop restart). The other leader plays one pass,
  // holds half a second, goes Dormant and is started again at 4 s by the conductor.
  const Case cases[] = {
      {"holding, Loops [1,1]", "[]", "1.0", R"([{"type": "Loops", "value": [1, 1]}])", {2.0}},
      {"holding, Loops [2,2]", "[]", "1.0", R"([{"type": "Loops", "value": [2, 2]}])", {4.0}},
      {"restarted, Loops [0,0]", R"([{"type": "Loops", "value": [0, 0]}])", "0.5",
       R"([{"type": "Loops", "value": [0, 0]}])", {0.0}},
      {"restarted, Loops [1,1]", R"([{"type": "Loops", "value": [0, 0]}])", "0.5",
       R"([{"type": "Loops", "value": [1, 1]}])", {2.0, 6.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const std::string leader = fmt::format(
        R"("trackType": "Leader", "start": true, "holdTime": {}, "groupIds": [0], "syncTriggers": [)"
        R"({{"pos": 0, "group_id": 0, "conditions": {}}}, {{"pos": 0, "group_id": 1, "conditions": {}}}])",
        c.hold, c.leader_rule, c.condition);
    // Starts the leader again at 4 s (a block boundary), while a restarted leader is Dormant.
    const std::string conductor =
        R"("trackType": "Leader", "start": true, "groupIds": [5], "syncTriggers": [)"
        R"({"pos": 0, "group_id": 5, "conditions": [{"type": "Loops", "value": [0, 0]}]}, {"pos": 192000, "group_id": 0}])";
    std::vector<AlbumTrack> tracks = {{"leader.wav", "", leader, tone(LEADER_HZ, 96000, 0.3)}, follower("")};
    if (std::string(c.hold) == "0.5") tracks.push_back({"conductor.wav", "", conductor, std::vector<float>(2 * 10 * RATE, 0.0f)});
    const auto album = testing_support::write_album(dir.path(), "hold", tracks);
    expect_onsets(onsets(render(album, 7.5)), c.seconds);
  }
}

}  // namespace
