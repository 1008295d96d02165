// The endpoints the program uses when the command line names none: the REST server on
// 127.0.0.1:9744 and the meter socket at /tmp/sorvane.cli_out. Every other test picks its own;
// these two use the machine-wide defaults and so run one at a time (a CTest resource lock).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/ipc_frames.hpp"
#include "testing/process.hpp"
#include "testing/sockets.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing_support::ChildProcess;
using testing_support::send_all;
using testing_support::Socket;

// What arrives next, or nothing after 5 s or when the peer closes.
std::string receive_some(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, 5000) <= 0) return {};
  char chunk[512];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
}

std::optional<Socket> connect_tcp(unsigned short port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  return socket;
}

// One request on a connection of its own; the whole reply.
std::string request(std::string_view head) {
  auto connection = connect_tcp(9744);
  if (!connection) return {};
  send_all(connection->fd, fmt::format("{}Connection: close\r\n\r\n", head));
  return testing_support::receive_until_closed(connection->fd);
}

TEST(DefaultEndpoints, TheRestServerListensOn127001Port9744) {
  ChildProcess server(SORVANE_CLI_PATH, {"--serve"},
                      {"SORVANE_AUDIO_OUTPUT=null", "SORVANE_LOG=sorvane_cli=info", "SORVANE_LOG_STYLE=never"});
  ASSERT_TRUE(server.wait_for_stderr("INFO  sorvane_cli] listening on http://127.0.0.1:9744\n", 15s))
      << server.stderr_text();
  // The two streams are read apart: the announcement may reach us after the log line.
  server.wait_for_stdout("Running Sorvane as server\n", 5s);
  EXPECT_EQ(server.stdout_text(), "Running Sorvane as server\n") << "the default port is not announced there";

  EXPECT_THAT(request("GET /pause HTTP/1.1\r\nHost: 127.0.0.1:9744\r\n"), EndsWith("\r\n\r\nPaused Successfully"));
  EXPECT_THAT(request("GET /resume HTTP/1.1\r\nHost: localhost:9744\r\nOrigin: http://localhost:9744\r\n"),
              EndsWith("\r\n\r\nResumed Successfully"));
  EXPECT_THAT(request("GET /resume HTTP/1.1\r\nHost: 127.0.0.1:9745\r\n"), EndsWith("\r\n\r\nForbidden"));

  ChildProcess second(SORVANE_CLI_PATH, {"--serve"}, {"SORVANE_AUDIO_OUTPUT=null", "SORVANE_LOG_STYLE=never"});
  const auto status = second.wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_THAT(second.stderr_text(), HasSubstr("ERROR sorvane_cli] error binding to 127.0.0.1:9744: Address already in use"));
}

TEST(DefaultEndpoints, MetersAreServedAtTmpSorvaneCliOut) {
  constexpr const char* METER_SOCKET = "/tmp/sorvane.cli_out";
  testing_support::TempDir dir;
  const std::string command_path = (dir / "control.sock").string();
  Socket listener = testing_support::listen_unix(command_path);
  ASSERT_GE(listener.fd, 0) << std::strerror(errno);
  ChildProcess program(SORVANE_CLI_PATH, {"--ipc", command_path}, {"SORVANE_AUDIO_OUTPUT=null"});
  Socket command = testing_support::accept_within(listener, 10000);
  ASSERT_GE(command.fd, 0) << "the program did not connect";
  ASSERT_TRUE(program.wait_for_stdout(std::string(METER_SOCKET) + "\n")) << program.stdout_text() << program.stderr_text();

  Socket client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un meter = testing_support::unix_address(METER_SOCKET);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&meter), sizeof meter), 0) << std::strerror(errno);
  ASSERT_TRUE(send_all(client.fd, testing_support::ipc_frames::frame("lead.wav")));
  std::string reply;
  while (reply.size() < 4) {
    const std::string more = receive_some(client.fd);
    if (more.empty()) break;
    reply += more;
  }
  EXPECT_EQ(reply, "null");
  command.reset();
  EXPECT_EQ(program.wait(10s), 1);
}

}  // namespace
