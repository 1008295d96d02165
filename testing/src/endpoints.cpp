/*
 * Finds the port that a started program announces on its standard output. wait_for_listening_port
 * polls the collected output and hands it to listening_port until a port appears, the program ends
 * or the time runs out.
 */
#include "testing/endpoints.hpp"

#include <charconv>
#include <string>
#include <thread>

namespace testing_support {

std::optional<unsigned short> listening_port(std::string_view text) {
  constexpr std::string_view PREFIX = "Listening on http://127.0.0.1:";
  const auto at = text.find(PREFIX);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + PREFIX.size());
  const auto end = rest.find('\n');
  // Without the newline the number may still be arriving: 80 could be the start of 8080.
  if (end == std::string_view::npos) return std::nullopt;
  unsigned short port = 0;
  const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, port);
  // Digits must fill the rest of the line, so 8080/ is refused, as are 0 and 65536.
  if (error != std::errc() || stop != rest.data() + end || port == 0) return std::nullopt;
  return port;
}

std::optional<unsigned short> wait_for_listening_port(ChildProcess& program, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto port = listening_port(program.stdout_text())) return port;
    if (program.wait(std::chrono::milliseconds(0)).has_value()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace testing_support
