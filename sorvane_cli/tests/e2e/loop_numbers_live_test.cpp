// Loop numbers in the live player: a 2 s leader (96000 frames, a whole number of blocks) that
// restarts itself, and followers on pos-0 triggers under Loops and playback rules, played through
// the wav output; each follower in its own band, its onsets read off the recording.
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/band_levels.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/recording.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::Band;

// Plays one album through the built player into a wav file, then checks when three short tones
// begin in that recording. tone() makes the source audio, onsets() finds the starts within one
// frequency band, and the test joins them: it starts the process, waits for enough audio, stops
// the process and only then reads the samples. Times count from the leader's first frame, not from
// the start of the file.
constexpr int RATE = 48000;

// Interleaved stereo sine at amplitude 0.2 with a 240-frame (5 ms) ramp at both ends, so that a
// start or stop makes no click that would spill into another follower's band.
std::vector<float> tone(double hz, std::size_t frames) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double edge = std::min({1.0, static_cast<double>(i) / 240.0, static_cast<double>(frames - i) / 240.0});
    const auto value = static_cast<float>(0.2 * edge * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / RATE));
    samples[2 * i] = samples[2 * i + 1] = value;
  }
  return samples;
}

// Seconds after `origin` (a frame, not a sample) where the band rises above -40 dB, judged in 10
// ms windows. A start is reported as the beginning of its window, and a tail shorter than a window
// is ignored.
std::vector<double> onsets(const std::vector<float>& recording, std::size_t origin, Band band) {
  std::vector<double> found;
  constexpr std::size_t WINDOW = 480;
  bool sounding = false;
  for (std::size_t begin = origin; begin + WINDOW <= recording.size() / 2; begin += WINDOW) {
    const bool now = testing_support::band_level_db(recording, 2, RATE, begin, begin + WINDOW, band) > -40.0;
    if (now && !sounding) found.push_back(static_cast<double>(begin - origin) / RATE);
    sounding = now;
  }
  return found;
}

TEST(LoopNumbersLive, FollowersStartOnTheLoopsTheirRulesNameWhenTheLeaderEndsOnABlockBoundary) {
  testing_support::TempDir dir;
  const std::string leader =
      R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [
         {"pos": 0, "group_id": 0, "conditions": []},
         {"pos": 0, "group_id": 1, "conditions": [{"type": "Loops", "value": [1, 1]}]},
         {"pos": 0, "group_id": 2, "conditions": [{"type": "Loops", "value": [2, 2]}]},
         {"pos": 0, "group_id": 3}])";
  const std::size_t short_frames = RATE / 4;
  const auto album = testing_support::write_album(
      dir.path(), "live",
      {{"leader.wav", "", leader, tone(100.0, 96000)},
       {"one.wav", "", R"("groupIds": [1])", tone(1500.0, short_frames)},
       {"two.wav", "", R"("groupIds": [2])", tone(3000.0, short_frames)},
       {"odd.wav", "", R"("groupIds": [3], "playback": "Odd")", tone(6000.0, short_frames)}});
  const auto wav = dir / "live.wav";
  testing_support::ChildProcess player(SORVANE_CLI_PATH, {"--album", album.string()},
                                       {"SORVANE_AUDIO_OUTPUT=wav:" + wav.string(), "SORVANE_LOG_STYLE=never",
                                        "SORVANE_LOG=error"});
  ASSERT_TRUE(player.wait_for_stdout("Playing \"live\"", 20s)) << player.stderr_text();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The last expected start is at 4.0 s and that tone lasts 0.25 s, so 4.6 s holds it whole, while
  // the next Odd start at 6 s is still well ahead.
  while (testing_support::wav_frames(wav) < static_cast<std::size_t>(4.6 * RATE) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  player.write_stdin("stop\n");
  ASSERT_EQ(player.wait(20s), 1);
  const auto recording = testing_support::read_wav(wav).samples;
  std::size_t origin = 0;
  while (origin < recording.size() && recording[origin] == 0.0f) ++origin;
  ASSERT_LT(origin, recording.size()) << "nothing was played";
  origin = origin / 2 - 1;  // the leader's first frame is 0 (its ramp starts there)

  struct Row {
    const char* rule;
    Band band;
    std::vector<double> seconds;
  };
  const Row rows[] = {
      {"Loops [1,1]", {1300.0, 1700.0}, {2.0}},
      {"Loops [2,2]", {2700.0, 3300.0}, {4.0}},
      {"Odd", {5500.0, 6500.0}, {2.0}},  // and 6, 10...; with skipped numbers it came at 4
  };
  for (const Row& row : rows) {
    const auto heard = onsets(recording, origin, row.band);
    ASSERT_EQ(heard.size(), row.seconds.size()) << row.rule << fmt::format(": heard at {::.3f} s", heard);
    // A start is reported up to 10 ms early, as its window's beginning, so the expected time is
    // moved by half a window: 2.0 s accepts 1.975 to 2.015.
    for (std::size_t k = 0; k < heard.size(); ++k) EXPECT_NEAR(heard[k], row.seconds[k] - 0.005, 0.02) << row.rule;
  }
}

}  // namespace
