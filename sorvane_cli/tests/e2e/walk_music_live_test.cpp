// The walk-music rules in the live player: the program serves REST on a port of its own and
// records through the wav output while the test walks into and out of a place twice. Whatever the
// machine's speed, the recording must hold one exit sting per exit, and each quantized bell must
// start on a frame where the leader's own mark sounds in the same recording.

// g++ 12 reports null dereferences inside Asio's scheduler after inlining, which are not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/endpoints.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/recording.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::size_t LEADER_FRAMES = 48000;
constexpr std::size_t EVERY = 12000;

// One request on a connection of its own; the reply's status.
unsigned post(unsigned short port, const std::string& target, const std::string& body) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return response.result_int();
}

TEST(WalkMusicLive, ExitsStartTheStingOnceEachAndQuantizedBellsStartOnTheLeadersMarks) {
  testing_support::TempDir dir;
  // The leader marks every quarter of its bar in the left channel; the sting (0.5) and the bell
  // (0.25) mark their first frame in the right one.
  std::vector<float> leader(2 * LEADER_FRAMES, 0.0f);
  for (std::size_t frame = 0; frame < LEADER_FRAMES; frame += EVERY) leader[2 * frame] = 0.5f;
  auto mark = [](float level) {
    std::vector<float> samples(2 * 2000, 0.0f);
    samples[1] = level;
    return samples;
  };
  const std::string params = R"("parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0],)"
                             R"( "curve": "Linear"}, "gain": 0.0, "maxTriggers": 4})";
  const auto album = testing_support::write_album(
      dir.path(), "live",
      {{"leader.wav", "", R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []}])", leader},
       {"sting.wav", "", R"("trackType": "Sensor", "trigger": "GeoExit", "locationIds": [1], )" + params, mark(0.5f)},
       {"bell.wav", "", R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1], "quantize": {"leader": 0, "every": 12000}, )" + params,
        mark(0.25f)}},
      {48000.0f, R"([{"locationId": 1, "longitude": -118.24368, "latitude": 34.05223, "radius": 0.05}])"});
  const auto wav = dir / "live.wav";
  testing_support::ChildProcess program(SORVANE_CLI_PATH, {"--serve", "--port", "0"},
                                        {"SORVANE_AUDIO_OUTPUT=wav:" + wav.string(), "SORVANE_LOG_STYLE=never"});
  const auto port = testing_support::wait_for_listening_port(program);
  ASSERT_TRUE(port) << program.stderr_text();
  ASSERT_EQ(post(*port, "/play", fmt::format(R"({{"albumDirectory":"{}"}})", album.string())), 200u);
  auto location = [&](double east_m) {
    const double longitude = -118.24368 + east_m / 1000.0 / 92.33029;
    EXPECT_EQ(post(*port, "/engineUpdate", fmt::format(R"({{"update":"L","value":{:.7f},"value2":34.05223}})", longitude)),
              200u);
    std::this_thread::sleep_for(300ms);
  };
  for (double east_m : {-200.0, 0.0, 200.0, 10.0, -300.0}) location(east_m);
  std::this_thread::sleep_for(500ms);
  program.kill(9);
  (void)program.wait(5s);

  const auto recorded = testing_support::read_wav(wav);
  ASSERT_EQ(recorded.channels, 2);
  std::vector<std::size_t> stings, bells;
  for (std::size_t frame = 0; 2 * frame + 1 < recorded.samples.size(); ++frame) {
    const float right = recorded.samples[2 * frame + 1];
    if (right == 0.5f) stings.push_back(frame);
    if (right == 0.25f) bells.push_back(frame);
  }
  EXPECT_EQ(stings.size(), 2u) << "one sting per exit";
  ASSERT_EQ(bells.size(), 2u) << "one bell per entry";
  for (std::size_t frame : bells) EXPECT_EQ(recorded.samples[2 * frame], 0.5f) << "a bell off the leader's grid at " << frame;
  ASSERT_EQ(stings.size(), 2u);
  EXPECT_LT(bells[0], stings[0]);
  EXPECT_LT(stings[0], bells[1]);
  EXPECT_LT(bells[1], stings[1]);
}

}  // namespace
