// Walk music, rendered: a track's gain follows the listener's distance to a place, leaving a place
// starts a track, and a sensor start waits for its leader's grid. Each is checked on the recorded
// samples of an offline render along a walk of position readings.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/allocations.hpp"
#include "testing/band_levels.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "vorla/mixer.hpp"
#include "vorla/render.hpp"

namespace {

using testing_support::AlbumTrack;
using vorla::render::RenderSession;
namespace command = vorla::commands;

constexpr int RATE = 48000;
constexpr std::size_t BLOCK = RenderSession::BLOCK_FRAMES;
// The engine's projection origin before any reading: a walk near it never moves the origin.
constexpr double ORIGIN_LATITUDE = 34.05223;
constexpr double ORIGIN_LONGITUDE = -118.24368;
constexpr double KM_PER_DEGREE_LONGITUDE = 92.33029;

// A position `east_m` metres east of the origin, as the engine's projection measures it.
command::Location east_of_origin(double east_m) {
  return command::Location{{ORIGIN_LATITUDE, ORIGIN_LONGITUDE + east_m / 1000.0 / KM_PER_DEGREE_LONGITUDE}};
}

const std::string PLACE_AT_ORIGIN =
    fmt::format(R"([{{"locationId": 1, "longitude": {}, "latitude": {}, "radius": 0.05}}])", ORIGIN_LONGITUDE,
                ORIGIN_LATITUDE);

// A leader that plays from the start and restarts itself at every loop end.
constexpr const char* SELF_LOOPING_LEADER =
    R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []}])";

// One second of a 480 Hz sine (a whole number of periods, so the loop joins without a step).
std::vector<float> sine_second(float amplitude) {
  std::vector<float> samples(2 * RATE);
  for (int i = 0; i < RATE; ++i) {
    const float value = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 480.0 * i / RATE));
    samples[2 * static_cast<std::size_t>(i)] = value;
    samples[2 * static_cast<std::size_t>(i) + 1] = value;
  }
  return samples;
}

// Renders `blocks` blocks, giving each command before the block of its number.
struct Step {
  std::size_t block = 0;
  command::Command command;
};
std::vector<float> render(RenderSession& session, std::size_t blocks, const std::vector<Step>& steps) {
  std::vector<float> out;
  out.reserve(blocks * BLOCK * 2);
  auto next = steps.begin();
  for (std::size_t b = 0; b < blocks; ++b) {
    for (; next != steps.end() && next->block == b; ++next) session.apply(next->command);
    const auto block = session.next_block();
    out.insert(out.end(), block.begin(), block.end());
    // A short block (every track ended) is padded, so frame numbers stay the clock's.
    out.resize((b + 1) * BLOCK * 2, 0.0f);
  }
  return out;
}

std::unique_ptr<RenderSession> open(const std::filesystem::path& album) {
  auto session = RenderSession::open(album.string());
  EXPECT_TRUE(session) << vorla::to_string(session.error());
  return session ? std::move(*session) : nullptr;
}

// ---- gain by distance ----

// A straight walk at 10 m/s from 200 m west of the place to 200 m east of it, a reading every
// 16 blocks.
std::vector<Step> straight_walk(std::size_t blocks) {
  std::vector<Step> steps;
  for (std::size_t b = 0; b < blocks; b += 16) {
    const double seconds = static_cast<double>(b * BLOCK) / RATE;
    steps.push_back({b, east_of_origin(-200.0 + 10.0 * seconds)});
  }
  return steps;
}

std::string drone_json(const std::string& curve) {
  return std::string(SELF_LOOPING_LEADER) + R"(, "plugIns": ["FadeOnDistance"], "parameters": {)" +
         R"("acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0], "curve": "Linear"},)" +
         R"("gain": 0.0, "maxTriggers": 2,)" + R"("distance": {"locationId": 1, "inner": 30, "outer": 120, "curve": ")" +
         curve + R"("}})";
}

std::vector<double> level_per_second(const std::vector<float>& samples, std::size_t seconds) {
  std::vector<double> levels;
  for (std::size_t s = 0; s < seconds; ++s) {
    levels.push_back(testing_support::band_level_db(samples, 2, RATE, s * RATE, (s + 1) * RATE, {400.0, 560.0}));
  }
  return levels;
}

class DistanceWalk : public ::testing::TestWithParam<std::string> {};

TEST_P(DistanceWalk, TheLevelRisesToTheInnerRadiusAndFallsAfterIt) {
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  const auto album = testing_support::write_album(dir.path(), "walk", {{"drone.wav", "", drone_json(GetParam()), sine_second(0.5f)}},
                                                  {48000.0f, PLACE_AT_ORIGIN});
  auto session = open(album);
  ASSERT_TRUE(session);
  const std::size_t seconds = 40;
  const std::size_t blocks = seconds * RATE / BLOCK;
  const std::vector<float> samples = render(*session, blocks, straight_walk(blocks));
  const std::vector<double> levels = level_per_second(samples, seconds);

  // Seconds 0..7 lie beyond the outer radius (120 m at 10 m/s from -200 m), 17..23 inside the
  // inner one, 32..39 beyond the outer one again.
  for (std::size_t s = 0; s < 7; ++s) EXPECT_LT(levels[s], -120.0) << "second " << s;
  for (std::size_t s = 0; s + 1 < 18; ++s) EXPECT_GE(levels[s + 1], levels[s] - 0.01) << "rising, second " << s;
  for (std::size_t s = 8; s + 1 < 17; ++s) EXPECT_GT(levels[s + 1], levels[s] + 0.2) << "ramp, second " << s;
  for (std::size_t s = 22; s + 1 < seconds; ++s) EXPECT_LE(levels[s + 1], levels[s] + 0.01) << "falling, second " << s;
  for (std::size_t s = 23; s + 1 < 32; ++s) EXPECT_LT(levels[s + 1], levels[s] - 0.2) << "ramp, second " << s;
  for (std::size_t s = 33; s < seconds; ++s) EXPECT_LT(levels[s], -120.0) << "second " << s;
  // Inside the inner radius the drone plays at its own level, sample for sample.
  const std::vector<float> source = sine_second(0.5f);
  for (std::size_t frame = 18 * RATE; frame < 22 * RATE; ++frame) {
    ASSERT_EQ(samples[2 * frame], source[2 * (frame % RATE)]) << "frame " << frame;
  }
  // The gain never steps: from one frame to the next it moves by at most a one-second fade's step.
  for (std::size_t frame = RATE; frame + 1 < seconds * RATE; ++frame) {
    const float a = samples[2 * frame];
    const float b = samples[2 * frame + 2];
    ASSERT_LE(std::abs(b - a), 0.5f * 2.0f * static_cast<float>(M_PI) * 480.0f / RATE + 0.5f / RATE + 1e-5f)
        << "frame " << frame;
  }
  EXPECT_EQ(log.count("ERROR"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Curves, DistanceWalk, ::testing::Values("Linear", "Exponential"));

TEST(DistanceWalk, WithoutThePlugInTheWalkChangesNothing) {
  testing_support::TempDir dir;
  const auto album = testing_support::write_album(dir.path(), "plain", {{"drone.wav", "", SELF_LOOPING_LEADER, sine_second(0.5f)}},
                                                  {48000.0f, PLACE_AT_ORIGIN});
  const std::size_t blocks = 20 * RATE / BLOCK;
  auto walked = open(album);
  auto standing = open(album);
  ASSERT_TRUE(walked && standing);
  EXPECT_EQ(render(*walked, blocks, straight_walk(blocks)), render(*standing, blocks, {}));
}

TEST(DistanceWalk, BeforeAnyReadingTheTrackIsSilent) {
  testing_support::TempDir dir;
  const auto album = testing_support::write_album(dir.path(), "early", {{"drone.wav", "", drone_json("Linear"), sine_second(0.5f)}},
                                                  {48000.0f, PLACE_AT_ORIGIN});
  auto session = open(album);
  ASSERT_TRUE(session);
  const std::vector<float> samples = render(*session, 40, {});
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }));
}

// ---- leaving a place ----

// A track whose first frame is a mark in the right channel only, then 100 quieter frames.
std::vector<float> right_mark(std::size_t frames = 400) {
  std::vector<float> samples(frames * 2, 0.0f);
  samples[1] = 0.5f;
  for (std::size_t i = 1; i <= 100; ++i) samples[2 * i + 1] = 0.125f;
  return samples;
}

// Frames at which the right channel rises from silence to the mark's 0.5 (alone or over others).
std::vector<std::size_t> right_onsets(const std::vector<float>& samples) {
  std::vector<std::size_t> onsets;
  for (std::size_t frame = 0; 2 * frame + 1 < samples.size(); ++frame) {
    const float now = samples[2 * frame + 1];
    const float before = frame == 0 ? 0.0f : samples[2 * frame - 1];
    if (now >= 0.5f && before < 0.5f) onsets.push_back(frame);
  }
  return onsets;
}

struct ExitCase {
  std::string what;
  float margin_km = 0.0f;
  std::vector<std::pair<std::size_t, double>> readings;  // block, metres east of the place
  std::vector<std::size_t> exit_blocks;
};

class LeavingAPlace : public ::testing::TestWithParam<ExitCase> {};

TEST_P(LeavingAPlace, EachExitStartsTheTrackOnceAtTheExit) {
  const ExitCase& c = GetParam();
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  const std::string sting =
      R"("trackType": "Sensor", "trigger": "GeoExit", "locationIds": [1],)"
      R"( "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0], "curve": "Linear"},)"
      R"( "gain": 0.0, "maxTriggers": 4})";
  const auto album =
      testing_support::write_album(dir.path(), "exits", {{"sting.wav", "", sting, right_mark()}}, {48000.0f, PLACE_AT_ORIGIN});
  auto session = open(album);
  ASSERT_TRUE(session);
  session->set_place_margin(c.margin_km);
  std::vector<Step> steps;
  for (const auto& [block, east] : c.readings) steps.push_back({block, east_of_origin(east)});
  const std::vector<float> samples = render(*session, 400, steps);
  std::vector<std::size_t> expected;
  for (std::size_t block : c.exit_blocks) expected.push_back(block * BLOCK);
  EXPECT_EQ(right_onsets(samples), expected) << c.what;
  EXPECT_EQ(log.count("ERROR"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Walks, LeavingAPlace,
    ::testing::Values(
        ExitCase{"in and out twice", 0.0f, {{0, -100.0}, {20, 0.0}, {60, 100.0}, {100, 20.0}, {150, 30.0}, {200, -90.0}, {300, -95.0}},
                 {60, 200}},
        ExitCase{"a margin keeps the first step out inside", 0.03f,
                 {{0, -100.0}, {20, 0.0}, {60, 70.0}, {80, 100.0}, {150, 10.0}, {200, -60.0}, {250, -200.0}},
                 {80, 250}},
        ExitCase{"no place entered, nothing left", 0.0f, {{0, -100.0}, {50, 100.0}, {100, -300.0}}, {}}),
    [](const auto& param_info) { return std::to_string(param_info.index); });

// ---- stingers on the leader's grid ----

constexpr std::size_t LEADER_FRAMES = 48000;

// The leader: a mark in the left channel every `every` frames from its first frame.
std::vector<float> left_marks(std::size_t every) {
  std::vector<float> samples(LEADER_FRAMES * 2, 0.0f);
  for (std::size_t frame = 0; frame < LEADER_FRAMES; frame += every) samples[2 * frame] = 0.5f;
  return samples;
}

std::vector<std::size_t> left_onsets(const std::vector<float>& samples) {
  std::vector<std::size_t> onsets;
  for (std::size_t frame = 0; 2 * frame < samples.size(); ++frame) {
    if (samples[2 * frame] >= 0.5f) onsets.push_back(frame);
  }
  return onsets;
}

struct GridCase {
  std::string what;
  std::size_t every = 0;
  std::string quantize;  // the track's "quantize" value
  bool on_grid = true;   // false: the leader named is not playing, the sting starts at once
};

class StingOnTheGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(StingOnTheGrid, APlaceEnteredAtARandomTimeStartsItsStingOnTheNextGridFrame) {
  const GridCase& c = GetParam();
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  const std::string sting = R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1], "quantize": )" + c.quantize +
                            R"(, "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0],)"
                            R"( "curve": "Linear"}, "gain": 0.0, "maxTriggers": 8})";
  const auto album = testing_support::write_album(
      dir.path(), "grid", {{"leader.wav", "", SELF_LOOPING_LEADER, left_marks(c.every)}, {"sting.wav", "", sting, right_mark()}},
      {48000.0f, PLACE_AT_ORIGIN});
  auto session = open(album);
  ASSERT_TRUE(session);
  // Enter the place at random blocks, leaving it in between.
  std::mt19937 random(20261219u + static_cast<unsigned>(c.every));
  std::vector<Step> steps;
  std::vector<std::size_t> entries;
  std::size_t block = 3;
  for (int k = 0; k < 6; ++k) {
    block += 20 + random() % 150;
    steps.push_back({block, east_of_origin(0.0)});
    entries.push_back(block * BLOCK);
    steps.push_back({block + 10, east_of_origin(500.0)});
  }
  const std::vector<float> samples = render(*session, block + 400, steps);
  const std::vector<std::size_t> grid = left_onsets(samples);
  const std::vector<std::size_t> stings = right_onsets(samples);
  ASSERT_EQ(stings.size(), entries.size()) << c.what;
  ASSERT_GT(grid.size(), 10u);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!c.on_grid) {
      EXPECT_EQ(stings[k], entries[k]) << c.what << ": starts at once";
      continue;
    }
    // The leader's first own onset at or after the reading's block.
    const auto next = std::lower_bound(grid.begin(), grid.end(), entries[k]);
    ASSERT_NE(next, grid.end());
    EXPECT_EQ(stings[k], *next) << c.what << ": entry " << k << " at frame " << entries[k];
  }
  EXPECT_EQ(log.count("ERROR"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Grids, StingOnTheGrid,
    ::testing::Values(GridCase{"quarters of the bar", 12000, R"({"leader": 0, "every": 12000})"},
                      // 48000 is no multiple of 20000: after frame 40000 the next grid frame is the loop start.
                      GridCase{"a grid that wraps at the loop", 20000, R"({"leader": 0, "every": 20000})"},
                      GridCase{"an odd grid", 4999, R"({"leader": 0, "every": 4999})"},
                      GridCase{"no leader in that group", 12000, R"({"leader": 7, "every": 12000})", false}),
    [](const auto& param_info) { return std::to_string(param_info.index); });

// ---- the same rules set by update words while the album plays ----

TEST(WalkMusicUpdates, UpdateWordsGiveAPlayingTrackTheDistanceFadeAndTheGrid) {
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  const std::string params =
      R"("parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0], "curve": "Linear"},)"
      R"( "gain": 0.0, "maxTriggers": 8})";
  const std::string sting = R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1], )" + params;
  const auto album = testing_support::write_album(
      dir.path(), "updates",
      {{"leader.wav", "", SELF_LOOPING_LEADER + std::string(", ") + params, left_marks(12000)},
       {"sting.wav", "", sting, right_mark()}},
      {48000.0f, PLACE_AT_ORIGIN});
  auto session = open(album);
  ASSERT_TRUE(session);
  constexpr std::uint32_t WALK = 0x1000;  // FadeOnDistance's code in the plug-in type field
  // The leader fades by its distance to place 1: radii 30..120 m (Fade), the place (Location),
  // then the plug-in itself (PlugIns, appended); the sting waits for quarters of the bar (Trigger).
  const std::vector<Step> steps = {
      {0, east_of_origin(-500.0)},
      {1, command::TrackPlugInParams{"leader.wav", WALK | 3, 30.0f, 120.0f}},
      {1, command::TrackSettings{"leader.wav", WALK | 0x8, 1.0f, 0.0f}},
      {1, command::TrackPlugInParams{"leader.wav", 5, 0.0f, 16.0f}},
      {1, command::TrackPlugInParams{"sting.wav", WALK | 9, 12000.0f, 0.0f}},
      {2, east_of_origin(-400.0)},
      {400, east_of_origin(0.0)},
  };
  const std::vector<float> samples = render(*session, 700, steps);
  // The rules the meters (and so the panel) are told carry the grid the update set.
  ASSERT_TRUE(session->mixer());
  const auto sting_position = session->mixer()->track_position("sting.wav");
  ASSERT_TRUE(sting_position);
  EXPECT_EQ(session->mixer()->tracks_list()[*sting_position]->rules().quantize, (vorla_descriptions::Quantize{0, 12000}));
  const std::vector<std::size_t> grid = left_onsets(samples);
  // Far from the place the leader is silent after the update; at the place it plays its marks.
  EXPECT_TRUE(std::none_of(grid.begin(), grid.end(), [](std::size_t f) { return f >= 2 * BLOCK + RATE && f < 400 * BLOCK; }));
  ASSERT_FALSE(grid.empty());
  EXPECT_GE(grid.back(), 400 * BLOCK);
  const std::vector<std::size_t> stings = right_onsets(samples);
  ASSERT_EQ(stings.size(), 1u);
  EXPECT_EQ(stings[0] % 12000, 0u) << stings[0];
  EXPECT_GE(stings[0], 400 * BLOCK);
  EXPECT_LT(stings[0], 400 * BLOCK + 12000);
  EXPECT_EQ(log.count("ERROR"), 0u);
}

// ---- real time ----

TEST(WalkMusicRealtime, BlocksWithADistanceFadeAndAWaitingStartAllocateNothing) {
  testing_support::TempDir dir;
  const std::string params =
      R"("parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0], "curve": "Linear"},)"
      R"( "gain": 0.0, "maxTriggers": 2, "distance": {"locationId": 1, "inner": 30, "outer": 120, "curve": "Exponential"}})";
  const auto album = testing_support::write_album(
      dir.path(), "rt",
      {{"leader.wav", "", SELF_LOOPING_LEADER + std::string(R"(, "plugIns": ["FadeOnDistance"], )") + params, left_marks(12000)},
       {"sting.wav", "", R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1], "quantize": {"leader": 0, "every": 48000})",
        right_mark()}},
      {48000.0f, PLACE_AT_ORIGIN});
  auto session = open(album);
  ASSERT_TRUE(session);
  session->apply(east_of_origin(-100.0));
  (void)session->next_block();
  session->apply(east_of_origin(0.0));  // entered: the sting waits for the next bar, the fade rises
  ASSERT_TRUE(session->mixer());
  const auto sting = session->mixer()->track_position("sting.wav");
  ASSERT_TRUE(sting);
  ASSERT_TRUE(session->mixer()->quantized_waits()[*sting].has_value());
  testing_support::AllocationCounter counter;
  for (int k = 0; k < 200; ++k) ASSERT_FALSE(session->next_block().empty());
  EXPECT_EQ(counter.count(), 0u) << "fading by distance and waiting for the grid allocate nothing";
  EXPECT_FALSE(session->mixer()->quantized_waits()[*sting].has_value()) << "the sting has started";
}

}  // namespace
