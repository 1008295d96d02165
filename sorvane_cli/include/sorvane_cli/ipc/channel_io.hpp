#pragma once
// What the IPC channel's tasks share: the socket type, the standard-output lines the controller
// reads, and the logging of a task that ended by an exception.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

// GCC's -Wnull-dereference fires inside Asio's scheduler once it is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#pragma GCC diagnostic pop

namespace sorvane_cli::ipc {

using Protocol = boost::asio::local::stream_protocol;

inline constexpr std::string_view LOG_TARGET = "sorvane_cli";

// One line on standard output, flushed: the controlling application reads lines as they come.
void print_line(std::string_view line);

// The socket address of `path`, or nothing when the path is too long for one.
std::optional<Protocol::endpoint> endpoint_for(const std::string& path);

// Logs what escaped a task; a task that ends normally passes a null pointer.
void log_task_failure(std::string_view task, const std::exception_ptr& failure);

// Serves meter queries on the output socket at `path` (one connection task per client) until the
// io_context stops; says on standard error why when it cannot listen there.
boost::asio::awaitable<void> output_service(std::string path);

}  // namespace sorvane_cli::ipc
