#pragma once
// A TCP server on a free loopback port for tests that play the peer of a client under test: it
// accepts one connection, reads what the client says line by line and writes what the test says.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class LoopbackServer {
 public:
  LoopbackServer();  // listening on 127.0.0.1 at a port the system picks (port() 0 if it failed)
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Takes the next connection; false when none came in time.
  bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next line from the accepted connection, without its newline (what came, on time-out or end).
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes all of `text` to it; false when it is gone.
  bool send(std::string_view text);

 private:
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
