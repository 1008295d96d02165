// The demo album's bells, which only location readings ring: the built program runs with --ipc,
// connected to a socket of this test, and records through the wav output while the test walks
// into and out of the album's two places; the command socket and the meter socket are this test's
// own. The bells' band of the recording is checked around each reading; where a reading lands in
// the recording is read off the recording's length before it was sent and after the engine logged
// it, so the checks do not depend on the machine's speed.
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../demo_album_parts.hpp"
#include "testing/band_levels.hpp"
#include "testing/files.hpp"
#include "testing/ipc_frames.hpp"
#include "testing/process.hpp"
#include "testing/recording.hpp"
#include "testing/sockets.hpp"

namespace {

using namespace std::chrono_literals;
namespace frames = testing_support::ipc_frames;
using testing_support::send_all;
using testing_support::Socket;

constexpr int RATE = 48000;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

constexpr std::size_t BELLS = demo::BELLS;

TEST(DemoAlbumOverIpc, BellsRingOnEnteringEitherPlaceAndNotOnLeavingOrStaying) {
  ASSERT_TRUE(std::filesystem::exists(demo::album() / "night_walk.json")) << "build the demo_album target first";
  const double silent = testing_support::silent_levels_db(demo::album(), demo::parts(), RATE * 9 / 10)[BELLS];

  testing_support::TempDir dir;
  const auto wav = dir / "bells.wav";
  const std::string path = (dir / "control.sock").string();
  Socket listener = testing_support::listen_unix(path);
  ASSERT_GE(listener.fd, 0) << std::strerror(errno);
  // The engine's trace lines tell when each reading has been taken.
  testing_support::ChildProcess program(
      SORVANE_CLI_PATH, {"--ipc", path, "--meter-socket", (dir / "meter.sock").string()},
      {"SORVANE_AUDIO_OUTPUT=wav:" + wav.string(), "SORVANE_LOG_STYLE=never",
       "SORVANE_LOG=error,vorla::engine=trace,vorla::interface=info"});
  Socket command = testing_support::accept_within(listener, 10000);
  ASSERT_GE(command.fd, 0) << "the program did not connect";
  ASSERT_TRUE(send_all(command.fd, frames::frame(frames::add_album(demo::album().string()))));
  ASSERT_TRUE(program.wait_for_stderr("Album loaded successfully. Tracks: 9", 20s)) << program.stderr_text();
  ASSERT_TRUE(send_all(command.fd, frames::frame(frames::control(0))));  // resume

  auto wait_until = [&](double seconds) {
    while (testing_support::wav_frames(wav) < static_cast<std::size_t>(seconds * RATE)) {
      ASSERT_FALSE(program.wait(0ms).has_value()) << "the program ended: " << program.stderr_text();
      std::this_thread::sleep_for(5ms);
    }
  };
  struct Reading {
    double longitude, latitude;
    bool rings;
    double at;  // seconds of recording at which to send it
  };
  // Place 1, then outside both, then place 2, then place 2 again.
  const Reading walk[] = {
      {-118.24368, 34.06123, true, 1.0},
      {-118.26, 34.03, false, 3.6},
      {-118.23, 34.05, true, 4.8},
      {-118.23001, 34.05001, false, 7.3},
  };
  struct Landing {
    double sent, answered;  // recording seconds
  };
  std::vector<Landing> landings;
  const std::string TAKEN = "Got new location";
  for (const auto& reading : walk) {
    ASSERT_NO_FATAL_FAILURE(wait_until(reading.at));
    const std::size_t taken = count(program.stderr_text(), TAKEN);
    Landing landing{static_cast<double>(testing_support::wav_frames(wav)) / RATE, 0.0};
    ASSERT_TRUE(send_all(command.fd, frames::frame(frames::set_engine(2, static_cast<float>(reading.longitude),
                                                                      static_cast<float>(reading.latitude)))));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count(program.stderr_text(), TAKEN) == taken) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << program.stderr_text();
      std::this_thread::sleep_for(2ms);
    }
    landing.answered = static_cast<double>(testing_support::wav_frames(wav)) / RATE;
    landings.push_back(landing);
  }
  ASSERT_NO_FATAL_FAILURE(wait_until(8.6));
  program.kill(9);  // the recording stays valid
  const auto recording = testing_support::read_wav(wav).samples;

  auto level = [&](double from, double to) {
    return testing_support::band_level_db(recording, 2, RATE, static_cast<std::size_t>(from * RATE),
                                          static_cast<std::size_t>(to * RATE), demo::parts()[BELLS].band);
  };
  // Before any reading: no bells.
  EXPECT_LT(level(0.05, landings[0].sent - 0.05), silent + 12.0) << "bells before any place was entered";
  for (std::size_t i = 0; i < landings.size(); ++i) {
    SCOPED_TRACE(fmt::format("reading {} at {:.2f}-{:.2f} s", i, landings[i].sent, landings[i].answered));
    // Most of the second after the reading was taken (the mixer is a few blocks ahead of the recording).
    const double from = landings[i].answered + 0.1;
    const double heard = level(from, from + 0.9);
    if (walk[i].rings) {
      EXPECT_GE(heard, silent + 12.0) << "entering a place rings the bells";
    } else {
      EXPECT_LT(heard, silent + 12.0) << "leaving a place or staying in it rings nothing";
    }
  }
}

}  // namespace
