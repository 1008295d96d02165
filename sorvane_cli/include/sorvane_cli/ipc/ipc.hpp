#pragma once
// The IPC control channel: commands from a Unix socket the controlling application listens on,
// meter queries on the program's own output socket.
#include <string>

namespace sorvane_cli::ipc {

inline constexpr const char* OUTPUT_SOCKET_PATH = "/tmp/sorvane.cli_out";

// Runs until the command connection fails to connect or ends.
void run_ipc(const std::string& socket_path);

}  // namespace sorvane_cli::ipc
