#include "sorvane_cli/ipc/channel_io.hpp"

#include <cstdio>
#include <exception>

#include "support/logging.hpp"

namespace sorvane_cli::ipc {

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A path too long for a socket address makes Asio throw; we want a plain failure instead.
std::optional<Protocol::endpoint> endpoint_for(const std::string& path) {
  try {
    return Protocol::endpoint(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void log_task_failure(std::string_view task, const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    support::log::error(LOG_TARGET, "IPC {} ended: {}", task, error.what());
  } catch (...) {
    support::log::error(LOG_TARGET, "IPC {} ended by an unknown failure", task);
  }
}

}  // namespace sorvane_cli::ipc
