// Plays generated albums through the console with the wav output and checks the recording
// sample by sample against the mix the album must produce. Track samples encode their own
// position, so where a track starts in the recording and whether anything was lost, repeated or
// misaligned can be read off the samples themselves; no check depends on timing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;
using namespace std::chrono_literals;

struct TrackSpec {
  std::string file;
  std::vector<float> samples;  // interleaved stereo
  std::string json;            // the track's description without fileName/displayName
};

// Writes album directory `name` holding name.json and the tracks' WAV files.
std::filesystem::path write_album(const TempDir& dir, const std::string& name, const std::vector<TrackSpec>& tracks) {
  const auto album = dir / name;
  std::filesystem::create_directories(album);
  std::string entries;
  for (const auto& track : tracks) {
    testing_support::write_wav(album / track.file, track.samples, 2, 48000, testing_support::WavEncoding::Float32);
    if (!entries.empty()) entries += ",";
    entries += fmt::format(R"({{"fileName":"{}","displayName":"{}",{}}})", track.file, track.file, track.json);
  }
  testing_support::write_text(
      album / (name + ".json"),
      fmt::format(R"({{"version":1,"albumName":"{}","numTracks":{},"sampleRate":48000,"format":1,"type":"wav",)"
                  R"("bitDepth":32,"tracks":[{}]}})",
                  name, tracks.size(), entries));
  return album;
}

// Sample k holds (k + 1) * step: never zero, every value distinct and exact.
std::vector<float> ramp(std::size_t count, float step, float base = 0.0f) {
  std::vector<float> samples(count);
  for (std::size_t k = 0; k < count; ++k) samples[k] = base + static_cast<float>(k + 1) * step;
  return samples;
}

class Player {
 public:
  explicit Player(const TempDir& dir, std::vector<std::string> extra_env = {})
      : wav_path_((dir / "out.wav").string()), process_(SORVANE_CLI_PATH, {}, environment(extra_env)) {}

  void command(const std::string& line) { process_.write_stdin(line + "\n"); }
  void load(const std::filesystem::path& album) {
    command("album " + album.string());
    ASSERT_TRUE(process_.wait_for_stdout("Playing \"" + album.filename().string() + "\"", 20s))
        << process_.stdout_text() << process_.stderr_text();
    // "Playing" is printed once the tracks and the resume are sent; the mixer takes its channels in
    // random order, so a reading sent now could reach it before its tracks. Once the output runs,
    // the resume, and every track sent before it, has been applied.
    ASSERT_TRUE(wait_for_recording([](const std::vector<float>& r) { return !r.empty(); }, 20s))
        << process_.stderr_text();
  }
  // The recording so far (empty until the output has started).
  std::vector<float> recording() const {
    if (!std::filesystem::exists(wav_path_)) return {};
    auto contents = testing_support::read_wav(wav_path_);
    return contents.samples;
  }
  // Waits until the recording satisfies `done`; false after `timeout`.
  bool wait_for_recording(const std::function<bool(const std::vector<float>&)>& done,
                          std::chrono::milliseconds timeout = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(recording())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until `samples` more samples were recorded than now: the output ran that long.
  bool wait_for_more(std::size_t samples) const {
    const std::size_t start = recording().size();
    return wait_for_recording([&](const std::vector<float>& r) { return r.size() >= start + samples; });
  }
  void stop() {
    command("stop");
    auto status = process_.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
  }
  ChildProcess& process() { return process_; }

 private:
  std::vector<std::string> environment(std::vector<std::string> extra) const {
    extra.push_back("SORVANE_AUDIO_OUTPUT=wav:" + wav_path_);
    return extra;
  }
  std::string wav_path_;
  ChildProcess process_;
};

std::optional<std::size_t> first_nonzero(const std::vector<float>& samples, std::size_t from = 0) {
  for (std::size_t n = from; n < samples.size(); ++n) {
    if (samples[n] != 0.0f) return n;
  }
  return std::nullopt;
}

// The recording holds `expected` starting at its first non-zero sample, and silence around it.
void expect_recorded_once(const std::vector<float>& recording, const std::vector<float>& expected) {
  auto onset = first_nonzero(recording);
  ASSERT_TRUE(onset) << "nothing was played";
  ASSERT_GE(recording.size(), *onset + expected.size()) << "the recording ends early";
  for (std::size_t j = 0; j < expected.size(); ++j) {
    ASSERT_EQ(recording[*onset + j], expected[j]) << "sample " << j << " after the onset at " << *onset;
  }
  auto after = first_nonzero(recording, *onset + expected.size());
  EXPECT_FALSE(after) << "unexpected sound at " << *after;
}

bool holds_sound_ending(const std::vector<float>& recording, float last_value, std::size_t silence_after) {
  auto found = std::find(recording.begin(), recording.end(), last_value);
  return found != recording.end() && static_cast<std::size_t>(recording.end() - found) > silence_after;
}

TEST(Playback, VelocityStartsSensorTracksWhoseLoudSumIsClampedAndTheRecordingSurvivesAKill) {
  TempDir dir;
  constexpr std::size_t LENGTH = 4096;
  auto quiet = ramp(LENGTH, 1.0f / 4194304.0f, 0.5f);
  std::vector<float> loud(LENGTH);
  for (std::size_t k = 0; k < LENGTH; ++k) {
    static constexpr float PATTERN[4] = {0.7f, -1.7f, -0.2f, 0.0f};
    loud[k] = PATTERN[k % 4];
  }
  const std::string sensor = R"("groupIds":[],"trackType":"Sensor","trigger":"Velocity")";
  auto album = write_album(dir, "loud", {{"quiet.wav", quiet, sensor}, {"loud.wav", loud, sensor}});
  std::vector<float> expected(LENGTH);
  for (std::size_t k = 0; k < LENGTH; ++k) {
    float sum = 0.0f;
    sum += quiet[k];
    sum += loud[k];
    expected[k] = std::clamp(sum, -1.0f, 1.0f);
  }
  ASSERT_EQ(expected[0], 1.0f);
  ASSERT_EQ(expected[1], -1.0f);
  ASSERT_GT(expected[2], 0.29f);
  ASSERT_LT(expected[2], 0.31f);

  Player player(dir);
  ASSERT_NO_FATAL_FAILURE(player.load(album));
  ASSERT_TRUE(player.wait_for_more(4800)) << "the output does not run";
  EXPECT_FALSE(first_nonzero(player.recording())) << "silence until a reading starts the tracks";
  player.command("vel 3");
  ASSERT_TRUE(player.process().wait_for_stdout("Setting Velocity to 3m/s"));
  ASSERT_TRUE(player.wait_for_recording([&](const auto& r) { return holds_sound_ending(r, expected.back(), 1024); }))
      << player.process().stderr_text();
  player.process().kill(9);  // the file must be valid however the process ends
  expect_recorded_once(player.recording(), expected);
}

TEST(Playback, ALeadersSyncTriggerStartsTheGroupStemAtTheTriggerFrame) {
  TempDir dir;
  constexpr std::size_t LEADER = 4096;
  constexpr std::size_t STEM = 2048;
  constexpr std::size_t TRIGGER_FRAME = 300;  // past the first block, so it fires in the second
  auto leader = ramp(LEADER, 1.0f / 1048576.0f);
  auto stem = ramp(STEM, -1.0f / 65536.0f);
  auto album = write_album(
      dir, "sync",
      {{"leader.wav", leader,
        fmt::format(R"("groupIds":[1],"trackType":"Leader","trigger":"Velocity","syncTriggers":[{{"pos":{},"group_id":2}}])",
                    TRIGGER_FRAME)},
       {"stem.wav", stem, R"("groupIds":[2],"trackType":"Group")"}});
  std::vector<float> expected(LEADER);
  for (std::size_t k = 0; k < LEADER; ++k) {
    float sum = 0.0f;
    sum += leader[k];
    if (k >= 2 * TRIGGER_FRAME && k - 2 * TRIGGER_FRAME < STEM) sum += stem[k - 2 * TRIGGER_FRAME];
    expected[k] = std::clamp(sum, -1.0f, 1.0f);
  }

  Player player(dir);
  ASSERT_NO_FATAL_FAILURE(player.load(album));
  player.command("vel 3");
  ASSERT_TRUE(player.wait_for_recording([&](const auto& r) { return holds_sound_ending(r, expected.back(), 1024); }))
      << player.process().stderr_text();
  player.stop();
  expect_recorded_once(player.recording(), expected);
}

TEST(Playback, PauseAndResumeNeitherLoseNorRepeatASample) {
  TempDir dir;
  constexpr std::size_t LENGTH = 48000 * 2;  // one second of stereo
  auto track = ramp(LENGTH, 1.0f / 262144.0f);
  auto album = write_album(dir, "pause", {{"long.wav", track, R"("groupIds":[],"trackType":"Sensor","trigger":"Velocity")"}});

  Player player(dir);
  ASSERT_NO_FATAL_FAILURE(player.load(album));
  player.command("vel 3");
  ASSERT_TRUE(player.wait_for_recording([&](const auto& r) {
    auto onset = first_nonzero(r);
    return onset && r.size() > *onset + LENGTH / 4;
  })) << player.process().stderr_text();
  player.command("p");
  std::this_thread::sleep_for(150ms);
  const std::size_t paused_at = player.recording().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(player.recording().size(), paused_at) << "a paused output pulls nothing";
  auto partial = player.recording();
  auto onset = first_nonzero(partial);
  ASSERT_TRUE(onset);
  EXPECT_LT(partial.size(), *onset + LENGTH) << "the pause came before the end of the track";
  player.command("r");
  ASSERT_TRUE(player.wait_for_recording([&](const auto& r) { return holds_sound_ending(r, track.back(), 1024); }))
      << player.process().stderr_text();
  player.stop();
  expect_recorded_once(player.recording(), track);
}

TEST(Playback, AnAccelerationGateSilencesTheTrackUntilTheReadingReachesItsThreshold) {
  TempDir dir;
  // Two seconds of stereo: room for a slow machine between the two readings.
  constexpr std::size_t LENGTH = 192000;
  auto track = ramp(LENGTH, 1.0f / 262144.0f);
  auto album = write_album(
      dir, "gate",
      {{"gated.wav", track,
        R"("groupIds":[],"trackType":"Sensor","trigger":"Velocity","plugIns":["OnlyOnAccel"],)"
        R"("parameters":{"acceleration":{"min_accel":[2.0,0.0,0.0],"max_accel":[9.81,9.81,0.0],"curve":"Linear"},)"
        R"("velocity":{"minVelocity":0.0,"maxVelocity":10.0},"gain":0.0})"}});

  Player player(dir);
  ASSERT_NO_FATAL_FAILURE(player.load(album));
  player.command("vel 3");
  ASSERT_TRUE(player.process().wait_for_stdout("Setting Velocity to 3m/s"));
  ASSERT_TRUE(player.wait_for_more(48000 / 5)) << "a fifth of a second played while gated";
  EXPECT_FALSE(first_nonzero(player.recording())) << "acceleration 0 is below the gate's 2.0";
  player.command("accel 2.5");
  ASSERT_TRUE(player.wait_for_recording([&](const auto& r) { return holds_sound_ending(r, track.back(), 1024); }))
      << player.process().stderr_text();
  player.stop();

  auto recording = player.recording();
  auto opened = first_nonzero(recording);
  ASSERT_TRUE(opened);
  // The gate opens at a block boundary of the running track: its position is read off the sample.
  const auto position = static_cast<std::size_t>(std::lround(recording[*opened] * 262144.0f)) - 1;
  EXPECT_GT(position, 0u) << "blocks before the reading were silenced";
  EXPECT_EQ(position % 512, 0u);
  std::vector<float> tail(track.begin() + static_cast<std::ptrdiff_t>(position), track.end());
  expect_recorded_once(recording, tail);
}

TEST(Playback, TheAutomaticOutputWritesNoAudioLibraryNoise) {
  TempDir dir;
  auto album = write_album(dir, "quiet", {{"one.wav", ramp(512, 1.0f / 65536.0f), R"("groupIds":[])"}});
  ChildProcess process(SORVANE_CLI_PATH, {}, {"SORVANE_AUDIO_OUTPUT=auto", "SORVANE_LOG=warn"});
  process.write_stdin("album " + album.string() + "\n");
  ASSERT_TRUE(process.wait_for_stdout("Playing \"quiet\"", 20s)) << process.stderr_text();
  std::this_thread::sleep_for(100ms);
  process.write_stdin("stop\n");
  ASSERT_TRUE(process.wait(20s));
  const std::string errors = process.stderr_text();
  EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr("ALSA lib")));
  EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr("jack")));
  EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr("JackShm")));
  std::size_t warnings = 0;
  for (const auto& line : testing_support::lines(errors)) {
    if (line.find("No audio output device found") != std::string::npos) ++warnings;
  }
  EXPECT_LE(warnings, 1u) << errors;
}

}  // namespace
