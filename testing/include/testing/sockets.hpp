#pragma once
// Sockets for tests that play a client of the program or its controlling application. Every
// descriptor is close-on-exec, so a program a test starts never holds the test's connections.
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

// A socket descriptor, closed on destruction.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  void reset();
};

// Sends everything; false when the peer stopped taking it.
bool send_all(int fd, std::string_view bytes);
// Everything the peer sends until it closes, or until `quiet_limit` passes in silence.
std::string receive_until_closed(int fd, std::chrono::milliseconds quiet_limit = std::chrono::seconds(5));

sockaddr_un unix_address(const std::string& path);
// A Unix-domain stream socket listening at `path` (fd -1 when that failed).
Socket listen_unix(const std::string& path);
// The next connection within `timeout_ms` (fd -1 when none came).
Socket accept_within(const Socket& listener, int timeout_ms);

}  // namespace testing_support
