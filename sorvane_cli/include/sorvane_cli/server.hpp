#pragma once
// The REST control server on 127.0.0.1, port 9744 unless the command line names another.
#include <cstdint>

namespace sorvane_cli {

inline constexpr std::uint16_t DEFAULT_PORT = 9744;

// Serves on `port` (0: a free port the system picks, announced on standard output) until the
// server fails; returns then. Exits the process with a failure status when the address cannot be
// bound.
void serve(std::uint16_t port = DEFAULT_PORT);

}  // namespace sorvane_cli
