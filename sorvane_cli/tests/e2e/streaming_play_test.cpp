// Streaming while playing in real time: a streamed file cut while it plays gives one error line
// and silence for what could not be read, and the player plays on and still answers.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;
namespace fs = std::filesystem;

constexpr std::size_t RATE = 48000;
constexpr std::size_t TRACK_FRAMES = RATE * 4;

// Sample k holds (k + 1) / 2^20: never zero, every value distinct and exact.
std::vector<float> position_ramp() {
  std::vector<float> samples(TRACK_FRAMES * 2);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>(k + 1) / 1048576.0f;
  return samples;
}

std::vector<float> samples_of(const fs::path& path) {
  std::error_code error;
  if (fs::file_size(path, error) < 82 || error) return {};
  return testing_support::read_wav(path).samples;
}

bool wait_for_samples(const fs::path& path, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (samples_of(path).size() >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(StreamingPlayer, AStreamedFileCutWhilePlayingGivesOneErrorLineAndSilenceAndPlaysOn) {
  TempDir dir;
  const std::vector<float> track = position_ramp();
  const fs::path album = testing_support::write_album(
      dir.path(), "cut",
      {testing_support::AlbumTrack{"long.wav", "Long", R"("trackType": "Sensor", "trigger": "Velocity")", track}});
  const fs::path recording = dir / "out.wav";
  ChildProcess player(SORVANE_CLI_PATH, {"--album", album.string(), "--stream-longer-than", "0.25"},
                      {"SORVANE_AUDIO_OUTPUT=wav:" + recording.string(), "SORVANE_LOG_STYLE=never", "SORVANE_LOG=error"});
  ASSERT_TRUE(player.wait_for_stdout("Playing \"cut\"", 20s)) << player.stderr_text();
  ASSERT_TRUE(wait_for_samples(recording, 512)) << player.stderr_text();
  player.write_stdin("vel 3\n");
  ASSERT_TRUE(player.wait_for_stdout("Setting Velocity to 3m/s"));
  // Cut the file to its header and one second of frames while it plays.
  ASSERT_EQ(::truncate((album / "long.wav").c_str(), 80 + RATE * 2 * 4), 0);
  const std::size_t before = samples_of(recording).size();
  ASSERT_TRUE(wait_for_samples(recording, before + (TRACK_FRAMES + RATE) * 2)) << "the output stalled";

  const std::vector<float> recorded = samples_of(recording);
  std::size_t onset = 0;
  while (onset < recorded.size() && recorded[onset] == 0.0f) ++onset;
  ASSERT_LT(onset, recorded.size()) << "nothing was played";
  // The track from its start as far as it was read, then silence: never a sample from elsewhere.
  std::size_t played = 0;
  while (onset + played < recorded.size() && played < track.size() && recorded[onset + played] == track[played]) {
    ++played;
  }
  EXPECT_GE(played, RATE / 4 * 2) << "the resident head plays whole";
  EXPECT_LT(played, track.size()) << "the cut end cannot have played";
  for (std::size_t j = played; onset + j < recorded.size(); ++j) {
    ASSERT_EQ(recorded[onset + j], 0.0f) << "sample " << j;
  }
  player.write_stdin("stop\n");
  auto status = player.wait(20s);
  ASSERT_TRUE(status) << "the player does not answer";
  EXPECT_EQ(*status, 1);
  std::size_t errors = 0;
  for (const auto& line : testing_support::lines(player.stderr_text())) {
    if (line.find(" ERROR ") == std::string::npos) continue;
    ++errors;
    EXPECT_THAT(line, testing::HasSubstr("Could not stream WAV file \"long.wav\""));
  }
  EXPECT_EQ(errors, 1u) << player.stderr_text();
}

}  // namespace
