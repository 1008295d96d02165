#pragma once
// Endpoints of a test's own: the REST server on a free port the program picks and announces, so
// that tests, other checkouts and a running show never compete for the default port or socket.
#include <chrono>
#include <optional>
#include <string_view>

#include "testing/process.hpp"

namespace testing_support {

// The port of the "Listening on http://127.0.0.1:N" line in `text`, once the line is complete.
std::optional<unsigned short> listening_port(std::string_view text);

// Waits for that line on the program's standard output (started with --serve --port 0).
std::optional<unsigned short> wait_for_listening_port(ChildProcess& program,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace testing_support
