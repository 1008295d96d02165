// The PortAudio output through a real JACK server: a server of the test's own with the dummy
// driver (no sound card), the program choosing its device by name, and a JACK client of the test
// recording what the program plays. Without a server, choosing a JACK device is a usage error
// that says why, also when a crashed server left its state behind. The whole binary runs in a
// private /dev/shm, so what other servers on the machine did or left does not count.
#include <csignal>
#include <chrono>
#include <filesystem>
#include <optional>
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

// Before any test, and before the process has threads of its own.
class PrivateDevShm : public ::testing::Environment {
 public:
  void SetUp() override { (void)testing_support::enter_private_dev_shm(); }
};
const auto* const private_dev_shm = ::testing::AddGlobalTestEnvironment(new PrivateDevShm);

#define SKIP_WITHOUT_PRIVATE_DEV_SHM()                                            \
  do {                                                                            \
    if (auto entered = testing_support::enter_private_dev_shm(); !entered) {      \
      GTEST_SKIP() << entered.error();                                            \
    }                                                                             \
  } while (false)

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
  void SetUp() override {
    SKIP_WITHOUT_PRIVATE_DEV_SHM();
    server_.emplace();
    ASSERT_TRUE(server_->ready()) << "jackd did not come up:\n" << server_->log();
  }
  std::optional<JackServer> server_;
};

TEST_F(JackOutput, TheServersDeviceIsListed) {
  ChildProcess listing(SORVANE_CLI_PATH, {"--list-devices"}, {server_->environment()});
  ASSERT_EQ(listing.wait(10s), 0) << listing.stderr_text();
  const std::string out = listing.stdout_text();
  EXPECT_THAT(out, HasSubstr("JACK Audio Connection Kit"));
  EXPECT_THAT(out, HasSubstr("  \"system\": 2 output channels, 2 input channels, default rate 48000 Hz"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("no server is running")));
}

TEST_F(JackOutput, ADeviceChosenByPartOfItsNamePlaysIntoJack) {
  testing_support::TempDir dir;
  const auto album = write_constant_album(dir);
  JackCapture capture(*server_, LEVEL);
  ASSERT_TRUE(capture.opened());
  ChildProcess program(SORVANE_CLI_PATH, {"--album", album.string()},
                       {server_->environment(), "SORVANE_AUDIO_OUTPUT=portaudio:syst",
                        "SORVANE_AUDIO_LATENCY=0.2", "SORVANE_LOG=vorla::audio_engines=info",
                        "SORVANE_LOG_STYLE=never"});
  ASSERT_TRUE(capture.connect_to("sorvane", 10s)) << program.stderr_text() << server_->log();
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

// Without a server the device probe neither starts one nor waits for one: listing and choosing
// end as quickly as with a clean /dev/shm (a hang runs into the waits' deadlines).
void expect_missing_server_reported(const std::string& absent) {
  ChildProcess program(SORVANE_CLI_PATH, {}, {absent, "SORVANE_AUDIO_OUTPUT=portaudio:system"});
  ASSERT_EQ(program.wait(10s), 2) << program.stderr_text();
  EXPECT_THAT(program.stderr_text(), HasSubstr("SORVANE_AUDIO_OUTPUT: no output device is named \"system\""));
  EXPECT_THAT(program.stderr_text(), HasSubstr("No JACK server is running, so no JACK device is listed."));
  EXPECT_EQ(program.stdout_text(), "") << "nothing starts";

  ChildProcess listing(SORVANE_CLI_PATH, {"--list-devices"}, {absent});
  ASSERT_EQ(listing.wait(10s), 0) << listing.stderr_text();
  EXPECT_THAT(listing.stdout_text(), HasSubstr("JACK: no server is running"));
}

TEST(JackMissing, AServerThatWasKilledWithItsClientsLeavesNothingThatHoldsUpTheProbe) {
  SKIP_WITHOUT_PRIVATE_DEV_SHM();
  testing_support::TempDir dir;
  const auto album = write_constant_album(dir);
  std::string name;
  {
    JackServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    name = server.name();
    ChildProcess program(SORVANE_CLI_PATH, {"--album", album.string()},
                         {server.environment(), "SORVANE_AUDIO_OUTPUT=portaudio:syst", "SORVANE_LOG=off"});
    JackCapture capture(server, LEVEL);
    ASSERT_TRUE(capture.connect_to("sorvane", 10s)) << program.stderr_text() << server.log();
    // A crash of both: the server's registry, segments, semaphores and metadata database stay.
    server.kill_hard();
    program.kill(SIGKILL);
  }
  const auto left = testing_support::dev_shm_entries();
  ASSERT_FALSE(left.empty()) << "the crash was to leave JACK's state behind";
  // Semaphores of an earlier run's clients, as killed test runs leave them.
  testing_support::write_text(std::filesystem::path("/dev/shm") / ("jack_sem.0_" + name + "_stale"), "");
  expect_missing_server_reported("JACK_DEFAULT_SERVER=" + name);
  expect_missing_server_reported("JACK_DEFAULT_SERVER=default");
}

TEST(JackMissing, ChoosingAJackDeviceWithoutAServerIsAUsageErrorThatSaysWhy) {
  SKIP_WITHOUT_PRIVATE_DEV_SHM();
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
