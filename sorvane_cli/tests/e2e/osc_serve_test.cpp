// The REST server and the OSC front end together on one engine: the built program with
// --serve --osc, driven over HTTP and OSC at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../osc_clients.hpp"
#include "../osc_packets.hpp"
#include "testing/album.hpp"
#include "testing/endpoints.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::ChildProcess;

// Starts the program with both network fronts and checks that commands from either reach the same
// engine and that their output lines do not mix. An album loaded over HTTP is started by OSC
// readings and measured over HTTP again; then a thread sends OSC resumes while the main thread
// sends HTTP pauses. The lines on standard output are counted at the end, after a meter reply has
// shown that the earlier OSC messages were handled.
constexpr std::string_view LISTENING = "OSC on udp://127.0.0.1:";

// One HTTP/1.1 request on a connection of its own; the reply's body.
std::string rest(unsigned short port, std::string_view method, std::string_view target, std::string_view body = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                    method, target, port, body.size(), body);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[4096];
    // The request asks for Connection: close, so the reply ends when the server closes the
    // connection and recv gives 0; an error gives -1 and ends the loop too.
    for (ssize_t read = 0; (read = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(read));
  }
  ::close(fd);
  const auto body_at = reply.find("\r\n\r\n");
  // Empty when the connection failed or no blank line ended the headers. The status line is
  // dropped, so callers compare the body alone.
  return body_at == std::string::npos ? std::string() : reply.substr(body_at + 4);
}

TEST(OscBesideRest, BothFrontsDriveOneEngineAndTheirLinesStayWhole) {
  testing_support::TempDir dir;
  const auto album = testing_support::write_album(
      dir.path(), "beside",
      {{"run.wav", "", R"("trackType":"Sensor","trigger":"Velocity")", std::vector<float>(48000 * 2 * 10, 0.5f)}});
  ChildProcess program(SORVANE_CLI_PATH, {"--serve", "--port", "0", "--osc", "0"},
                       {"SORVANE_AUDIO_OUTPUT=wav:" + (dir / "out.wav").string(), "SORVANE_LOG_STYLE=never",
                        "SORVANE_LOG=error,sorvane_cli=info"});
  const auto rest_port = testing_support::wait_for_listening_port(program);
  ASSERT_TRUE(rest_port) << program.stderr_text();
  ASSERT_TRUE(program.wait_for_stderr(LISTENING));
  const std::string err = program.stderr_text();
  // Port 0 lets the system choose, so the number is read from the log line; stoi stops at the
  // first character that is not a digit.
  const auto port = static_cast<unsigned short>(std::stoi(err.substr(err.find(LISTENING) + LISTENING.size())));
  EXPECT_THAT(program.stdout_text(), HasSubstr("Running Sorvane as server\n"));

  // Loaded over REST, started over OSC, measured over REST.
  ASSERT_EQ(rest(*rest_port, "POST", "/play", fmt::format(R"({{"albumDirectory":"{}"}})", album.string())),
            "Playing " + album.string());
  std::string meter;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!meter.starts_with(R"({"data":{)") && std::chrono::steady_clock::now() < deadline) {
    // A rise from 0 to 3 is sent afresh in each round, so a reading that was lost or came before
    // the track was ready does not matter.
    osc_clients::oscsend(port, {"/sorvane/velocity", "f", "0"});
    osc_clients::oscsend(port, {"/sorvane/velocity", "f", "3"});
    std::this_thread::sleep_for(50ms);
    meter = rest(*rest_port, "GET", "/trackMeter", R"({"trackName":"run.wav"})");
  }
  // 20 log10(0.5) is -6.02 dB, the level of the constant 0.5 track with no gain on it.
  EXPECT_THAT(meter, ::testing::StartsWith(R"({"data":{"level":-6.02)"));

  // Both fronts print at once; every line arrives whole.
  constexpr int EACH = 100;
  std::thread osc([port] {
    for (int i = 0; i < EACH; ++i) osc_clients::send_datagram(port, osc_packets::message("/sorvane/resume"));
  });
  for (int i = 0; i < EACH; ++i) ASSERT_EQ(rest(*rest_port, "GET", "/pause"), "Paused Successfully");
  osc.join();
  // The last OSC message was handled once a meter reply to it comes back.
  const unsigned short dump_port = osc_clients::free_udp_port();
  ChildProcess dump(osc_clients::tool("oscdump"), {"-L", std::to_string(dump_port)});
  // oscdump may not have bound its port yet, so the request is repeated until a reply shows up.
  while (!dump.wait_for_stdout("/sorvane/meter", 200ms)) {
    osc_clients::oscsend(port, {"/sorvane/meter", "si", "run.wav", std::to_string(dump_port)});
  }
  std::size_t pausing = 0, paused = 0, resuming = 0, resumed = 0;
  for (const std::string& line : testing_support::lines(program.stdout_text())) {
    if (line == "Pausing") ++pausing;
    else if (line == "Pause Called") ++paused;
    else if (line == "Resuming") ++resuming;
    else if (line == "Resume Called") ++resumed;
    else {
      // A line made of pieces of two messages matches none of the known ones and ends up here. A
      // full run has 400 counted lines: 100 commands from each front, two lines a command.
      EXPECT_TRUE(line == "Running Sorvane as server" || line == album.string() ||
                  line == fmt::format("Listening on http://127.0.0.1:{}", *rest_port))
          << "a torn line: " << line;
    }
  }
  EXPECT_EQ(pausing, static_cast<std::size_t>(EACH));
  EXPECT_EQ(paused, static_cast<std::size_t>(EACH));
  // UDP may lose a datagram; on the loopback with a reader this quick it does not.
  EXPECT_EQ(resuming, static_cast<std::size_t>(EACH));
  EXPECT_EQ(resumed, static_cast<std::size_t>(EACH));
  program.kill();
}

}  // namespace
