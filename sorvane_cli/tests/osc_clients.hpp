#pragma once
// The OSC clients of the end-to-end tests: liblo-tools' oscsend, and plain datagrams for packets
// no client would send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/process.hpp"

namespace osc_clients {

// liblo-tools' programs, found on PATH.
inline std::string tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/usr/bin";
  while (!directories.empty()) {
    const auto colon = directories.find(':');
    const std::filesystem::path candidate = std::filesystem::path(directories.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    directories = colon == std::string_view::npos ? std::string_view{} : directories.substr(colon + 1);
  }
  ADD_FAILURE() << name << " not found on PATH: scripts/install-deps installs liblo-tools";
  return name;
}

// One oscsend run: `oscsend 127.0.0.1 PORT ADDRESS [TYPES VALUES...]`.
inline void oscsend(unsigned short port, std::vector<std::string> message) {
  message.insert(message.begin(), {"127.0.0.1", std::to_string(port)});
  testing_support::ChildProcess sender(tool("oscsend"), message);
  const auto status = sender.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  ASSERT_EQ(*status, 0) << fmt::format("oscsend {}: {}", fmt::join(message, " "), sender.stderr_text());
}

// A UDP port nobody uses right now, for a listener of the test's own.
inline unsigned short free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Raw datagrams, for packets no OSC client would send.
inline void send_datagram(unsigned short port, const std::vector<std::byte>& packet) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
}

}  // namespace osc_clients
