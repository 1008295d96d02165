/*
 * Owns socket descriptors and wraps the blocking calls tests use to talk over Unix stream sockets.
 * A listener from listen_unix goes to accept_within, and the accepted descriptor then serves
 * send_all and receive_until_closed. Failures are reported by value, as a negative fd, false or a
 * shorter string.
 */
#include "testing/sockets.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace testing_support {

Socket::Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    reset();
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}
Socket::~Socket() { reset(); }
void Socket::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string receive_until_closed(int fd, std::chrono::milliseconds quiet_limit) {
  std::string received;
  char chunk[4096];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    // The limit restarts with each chunk, so it bounds the silence and not the whole reception.
    if (::poll(&waiting, 1, static_cast<int>(quiet_limit.count())) <= 0) break;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  return received;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

Socket listen_unix(const std::string& path) {
  Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = unix_address(path);
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 4) != 0) {
    listener.reset();
  }
  return listener;
}

Socket accept_within(const Socket& listener, int timeout_ms) {
  pollfd waiting{listener.fd, POLLIN, 0};
  if (::poll(&waiting, 1, timeout_ms) != 1) return Socket();
  return Socket(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace testing_support
