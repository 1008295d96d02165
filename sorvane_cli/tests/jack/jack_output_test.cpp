// The PortAudio output through a real JACK server: a server of the test's own with the dummy
// driver (no sound card), the program choosing its device by name, and a JACK client of the test
// recording what the program plays. Without a server, choosing a JACK device is a usage error
// that says why.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/jack.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::ChildProcess;
using testing_support::JackCapture;
using testing_support::JackServer;

constexpr float LEVEL = 0.25f;

// A leader that starts at once and restarts itself at every end (its sync trigger starts its own
// group): a constant LEVEL for as long as it plays, every frame LEVEL exactly.
std::filesystem::path write_constant_album(const testing_support::TempDir& dir) {
  testing_support::AlbumTrack track;
  track.file_name = "hum.wav";
  track.extra_json =
      R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []}])";
  track.samples = std::vector<float>(2 * 4800, LEVEL);
  return testing_support::write_album(dir.path(), "hum", {track});
}

class JackOutput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ready()) << "jackd did not come up:\n" << server_.log(); }
  JackServer server_;
};

TEST_F(JackOutput, TheServersDeviceIsListed) {
  ChildProcess listing(SORVANE_CLI_PATH, {"--list-devices"}, {server_.environment()});
  ASSERT_EQ(listing.wait(10s), 0) << listing.stderr_text();
  const std::string out = listing.stdout_text();
  EXPECT_THAT(out, HasSubstr("JACK Audio Connection Kit"));
  EXPECT_THAT(out, HasSubstr("  \"system\": 2 output channels, 2 input channels, default rate 48000 Hz"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("no server is running")));
}

TEST_F(JackOutput, ADeviceChosenByPartOfItsNamePlaysIntoJack) {
  testing_support::TempDir dir;
  const auto album = write_constant_album(dir);
  JackCapture capture(server_, LEVEL);
  ASSERT_TRUE(capture.opened());
  ChildProcess program(SORVANE_CLI_PATH, {"--album", album.string()},
                       {server_.environment(), "SORVANE_AUDIO_OUTPUT=portaudio:syst",
                        "SORVANE_AUDIO_LATENCY=0.2", "SORVANE_LOG=vorla::audio_engines=info",
                        "SORVANE_LOG_STYLE=never"});
  ASSERT_TRUE(capture.connect_to("sorvane", 10s)) << program.stderr_text() << server_.log();
  // A quarter of a second of the album's level, sample for sample, reaches the capture client.
  EXPECT_TRUE(capture.wait_for_value_frames(12000, 10s))
      << capture.value_frames() << " of " << capture.frames() << " frames at the level, "
      << capture.nonsilent_frames() << " not silent\n"
      << program.stdout_text() << program.stderr_text();
  EXPECT_THAT(program.stderr_text(),
              HasSubstr("INFO  vorla::audio_engines::coreaudio_engine] Audio output: portaudio, device \"system\" "
                        "(JACK Audio Connection Kit), 48000 Hz, latency "));
  // JACK's latency is its period, whatever is asked for; the line shows both.
  EXPECT_THAT(program.stderr_text(), HasSubstr(" ms (asked for 200.0 ms)\n"));
  program.write_stdin("stop\n");
  EXPECT_EQ(program.wait(10s), 1);
}

TEST(JackMissing, ChoosingAJackDeviceWithoutAServerIsAUsageErrorThatSaysWhy) {
  const std::string absent = "JACK_DEFAULT_SERVER=" + JackServer::unused_name();
  ChildProcess program(SORVANE_CLI_PATH, {}, {absent, "SORVANE_AUDIO_OUTPUT=portaudio:system"});
  ASSERT_EQ(program.wait(10s), 2) << program.stderr_text();
  EXPECT_THAT(program.stderr_text(), HasSubstr("SORVANE_AUDIO_OUTPUT: no output device is named \"system\""));
  EXPECT_THAT(program.stderr_text(), HasSubstr("No JACK server is running, so no JACK device is listed."));
  EXPECT_EQ(program.stdout_text(), "") << "nothing starts";

  ChildProcess listing(SORVANE_CLI_PATH, {"--list-devices"}, {absent});
  ASSERT_EQ(listing.wait(10s), 0) << listing.stderr_text();
  EXPECT_THAT(listing.stdout_text(), HasSubstr("JACK: no server is running"));
}

}  // namespace
