#pragma once
// The IPC control channel: commands from a Unix socket the controlling application listens on,
// meter queries on the program's own output socket.
#include <string>

namespace sorvane_cli::ipc {

inline constexpr const char* OUTPUT_SOCKET_PATH = "/tmp/sorvane.cli_out";

// Runs until the command connection fails to connect or ends. Meter queries are served on
// `output_socket_path`, unless another process is already serving there.
void run_ipc(const std::string& socket_path, const std::string& output_socket_path = OUTPUT_SOCKET_PATH);

}  // namespace sorvane_cli::ipc
