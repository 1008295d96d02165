#pragma once
// The errors album loading returns to front ends, and the mixer's kill signal.
#include <string>
#include <variant>

namespace vorla {

struct DescriptionMalformed {
  std::string message;  // the JSON reader's message, naming line and column
};
struct IoError {
  std::string message;  // the I/O error's own text
};
struct NotAnAlbum {};

using VorlaError = std::variant<DescriptionMalformed, IoError, NotAnAlbum>;

std::string to_string(const VorlaError& error);

// Raised by the mixer when it receives Kill.
struct KillMessage {
  static constexpr const char* display = "Mixer recieved kill message";
  static constexpr const char* debug = "KillMessage";
};

}  // namespace vorla
