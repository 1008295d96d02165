// The wav output as a user meets it: the program plays an album into a recording, and the tests
// read the recording's samples and header. The track's samples encode their own position, so
// what was played, and whether anything was lost or repeated, is read off the samples.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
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

constexpr std::size_t TRACK_SAMPLES = 48000 * 2 * 8;  // eight seconds: longer than any test plays

// Sample k holds (k + 1) / 2^20: never zero, every value distinct and exact.
std::vector<float> position_ramp() {
  std::vector<float> samples(TRACK_SAMPLES);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>(k + 1) / 1048576.0f;
  return samples;
}

fs::path write_playing_album(const TempDir& dir, float sample_rate) {
  return testing_support::write_album(
      dir.path(), "take",
      {testing_support::AlbumTrack{"lead.wav", "Lead", R"("trackType": "Sensor", "trigger": "Velocity")", position_ramp()}},
      testing_support::AlbumOptions{sample_rate, ""});
}

// What the file at `path` holds so far; nothing until the output has written its header.
std::vector<float> samples_of(const fs::path& path) {
  constexpr std::uintmax_t HEADER_BYTES = 82;
  std::error_code error;
  if (fs::file_size(path, error) < HEADER_BYTES || error) return {};
  return testing_support::read_wav(path).samples;
}

// The recording is silence and then the track from its start, with nothing lost or repeated.
void expect_the_track_from_its_start(const std::vector<float>& recording) {
  static const std::vector<float> track = position_ramp();
  std::size_t onset = 0;
  while (onset < recording.size() && recording[onset] == 0.0f) ++onset;
  ASSERT_LT(onset, recording.size()) << "nothing was played";
  ASSERT_LE(recording.size() - onset, track.size());
  for (std::size_t j = 0; onset + j < recording.size(); ++j) {
    ASSERT_EQ(recording[onset + j], track[j]) << "sample " << j << " after the onset at " << onset;
  }
}

class Recording {
 public:
  explicit Recording(const TempDir& dir, std::string file = "out.wav")
      : path_(dir / file),
        process_(SORVANE_CLI_PATH, {},
                 {"SORVANE_AUDIO_OUTPUT=wav:" + path_.string(), "SORVANE_LOG_STYLE=never", "SORVANE_LOG=error"}) {}

  void command(const std::string& line) { process_.write_stdin(line + "\n"); }
  void load(const fs::path& album) {
    command("album " + album.string());
    ASSERT_TRUE(process_.wait_for_stdout("Playing \"" + album.filename().string() + "\"", 20s))
        << process_.stdout_text() << process_.stderr_text();
  }
  // Loads the album and starts its track with a velocity reading, once the output runs: the
  // mixer takes its channels in no fixed order, and the output running means it has the track.
  void play(const fs::path& album) {
    ASSERT_NO_FATAL_FAILURE(load(album));
    ASSERT_TRUE(wait_for_more(path_, 512)) << "the output does not run: " << process_.stderr_text();
    command("vel 3");
    ASSERT_TRUE(process_.wait_for_stdout("Setting Velocity to 3m/s"));
  }
  // Waits until the file at `path` holds `count` samples more than it held when asked.
  bool wait_for_more(const fs::path& path, std::size_t count) const {
    const std::size_t start = samples_of(path).size();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (samples_of(path).size() >= start + count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void stop() {
    command("stop");
    auto status = process_.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
  }
  // The log lines written at error level.
  std::vector<std::string> errors() const {
    std::vector<std::string> found;
    for (const auto& line : testing_support::lines(process_.stderr_text())) {
      if (line.find(" ERROR ") != std::string::npos) found.push_back(line.substr(line.find("] ") + 2));
    }
    return found;
  }
  const fs::path& path() const { return path_; }
  ChildProcess& process() { return process_; }

 private:
  fs::path path_;
  ChildProcess process_;
};

const std::string REFUSED = "Error setting AudioUnit SampleRate unsupported sample rate ";

struct RefusedRateCase {
  const char* name;
  float album_rate;
  std::string command;  // sent once the recording runs; empty: none
  std::string refused_text;
};
void PrintTo(const RefusedRateCase& c, std::ostream* out) { *out << c.name; }
class RefusedRate : public ::testing::TestWithParam<RefusedRateCase> {};

TEST_P(RefusedRate, PlaybackGoesOnAtTheRateItHasAndTheRecordingSaysSo) {
  TempDir dir;
  auto album = write_playing_album(dir, GetParam().album_rate);
  Recording recording(dir);
  ASSERT_NO_FATAL_FAILURE(recording.play(album));
  ASSERT_TRUE(recording.wait_for_more(recording.path(), 9600)) << recording.process().stderr_text();
  if (!GetParam().command.empty()) recording.command(GetParam().command);
  const std::string line = REFUSED + GetParam().refused_text + " Hz (the output runs at 8000 to 384000 Hz)";
  ASSERT_TRUE(recording.process().wait_for_stderr(line)) << recording.process().stderr_text();
  // A tenth of a second more at 48 kHz: at the refused rate this would take minutes.
  ASSERT_TRUE(recording.wait_for_more(recording.path(), 9600)) << "playback stalled";
  recording.stop();
  EXPECT_THAT(recording.errors(), ::testing::ElementsAre(line));
  auto recorded = testing_support::read_wav(recording.path());
  EXPECT_EQ(recorded.sample_rate, 48000);
  EXPECT_FALSE(fs::exists(dir / "out.1.wav")) << "the rate did not change, so the file goes on";
  expect_the_track_from_its_start(recorded.samples);
}

INSTANTIATE_TEST_SUITE_P(Rates, RefusedRate,
                         ::testing::Values(RefusedRateCase{"ConsoleOneHertz", 48000.0f, "s 1", "1"},
                                           RefusedRateCase{"ConsoleTooHigh", 48000.0f, "s 400000", "400000"},
                                           RefusedRateCase{"DescriptionBelowTheRange", 4000.0f, "", "4000"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WavRecording, ARateChangeGoesOnInANumberedFileAndTogetherTheyHoldEverySampleOnce) {
  TempDir dir;
  auto album = write_playing_album(dir, 48000.0f);
  Recording recording(dir);
  ASSERT_NO_FATAL_FAILURE(recording.play(album));
  ASSERT_TRUE(recording.wait_for_more(recording.path(), 9600));
  recording.command("s 44100");
  const fs::path next = dir / "out.1.wav";
  ASSERT_TRUE(recording.wait_for_more(next, 9600)) << recording.process().stderr_text();
  recording.stop();
  EXPECT_THAT(recording.errors(), ::testing::ElementsAre());
  auto first = testing_support::read_wav(recording.path());
  auto second = testing_support::read_wav(next);
  EXPECT_EQ(first.sample_rate, 48000);
  EXPECT_EQ(second.sample_rate, 44100);
  std::vector<float> all = first.samples;
  all.insert(all.end(), second.samples.begin(), second.samples.end());
  expect_the_track_from_its_start(all);
}

TEST(WavRecording, AFifoAtThePathGivesOneErrorLineAndNoOutput) {
  TempDir dir;
  auto album = write_playing_album(dir, 48000.0f);
  ASSERT_EQ(::mkfifo((dir / "out.wav").c_str(), 0644), 0);
  Recording recording(dir);
  ASSERT_NO_FATAL_FAILURE(recording.load(album));
  const std::string line =
      "Error starting AudioUnit cannot open WAV output " + (dir / "out.wav").string() + ": not a regular file";
  ASSERT_TRUE(recording.process().wait_for_stderr(line)) << recording.process().stderr_text();
  recording.command("vel 1");  // the console and the engine still answer
  ASSERT_TRUE(recording.process().wait_for_stdout("Setting Velocity to 1m/s"));
  recording.stop();
  EXPECT_THAT(recording.errors(), ::testing::ElementsAre(line));
  EXPECT_TRUE(fs::is_fifo(dir / "out.wav"));
}

}  // namespace
