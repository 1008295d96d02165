#pragma once
// The IPC control channel: commands from a Unix socket the controlling application listens on,
// meter queries on the program's own output socket.
#include <optional>
#include <string>

#include "sorvane_cli/ipc/request.hpp"
#include "vorla/commands.hpp"

namespace sorvane_cli::ipc {

inline constexpr const char* OUTPUT_SOCKET_PATH = "/tmp/sorvane.cli_out";

// The command a request asks for; nothing for an empty request, a meter query (answered on the
// output socket) or a control action other than pause and resume.
std::optional<vorla::commands::Command> to_command(const Request& request);

// Runs until the command connection fails to connect or ends. Meter queries are served on
// `output_socket_path`, unless another process is already serving there.
void run_ipc(const std::string& socket_path, const std::string& output_socket_path = OUTPUT_SOCKET_PATH);

}  // namespace sorvane_cli::ipc
