#include "testing/loopback.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

LoopbackServer::LoopbackServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0, from the zeroed address, lets the kernel choose a free port, which getsockname reads
  // back.
  if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener_, 4) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

LoopbackServer::~LoopbackServer() {
  if (client_ >= 0) ::close(client_);
  if (listener_ >= 0) ::close(listener_);
}

bool LoopbackServer::accept(std::chrono::milliseconds timeout) {
  pollfd waiting{listener_, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
  // The earlier client is dropped once a new one is waiting, so a timeout leaves it connected.
  if (client_ >= 0) ::close(client_);
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return client_ >= 0;
}

std::string LoopbackServer::read_line(std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{client_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) != 1) continue;
    // Reading a byte at a time leaves what follows the newline in the socket for the next call. A
    // close or an error also ends the line, and what came so far is returned.
    if (::read(client_, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

bool LoopbackServer::send(std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into a failed call instead of a SIGPIPE.
    const ssize_t sent = ::send(client_, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace testing_support
