#include "sorvane_cli/server_connections.hpp"

#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <sys/resource.h>

#include <algorithm>

namespace sorvane_cli::connections {
namespace {

// Descriptors kept back from the connection cap for everything else: album loading opens a file
// per decoding worker, and the log, the audio output, the reactor and the listener need theirs.
constexpr rlim_t DESCRIPTOR_RESERVE = 64;

}  // namespace

bool ConnectionTable::any_idle() const {
  return std::any_of(open_.begin(), open_.end(), [](const Connection* c) { return c->idle; });
}

bool ConnectionTable::close_oldest_idle() {
  Connection* oldest = nullptr;
  for (Connection* connection : open_) {
    if (connection->idle && (oldest == nullptr || connection->idle_since < oldest->idle_since)) oldest = connection;
  }
  if (oldest == nullptr) return false;
  oldest->finish();
  return true;
}

std::size_t connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  const rlim_t soft = limit.rlim_cur;
  const rlim_t cap = soft > 2 * DESCRIPTOR_RESERVE ? soft - DESCRIPTOR_RESERVE : std::max<rlim_t>(soft / 2, 1);
  return static_cast<std::size_t>(std::min<rlim_t>(cap, 65536));
}

boost::asio::awaitable<void> watch(std::shared_ptr<Connection> connection) {
  while (!connection->finished) {
    connection->watchdog.expires_at(connection->deadline);
    co_await connection->watchdog.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!connection->finished && Clock::now() >= connection->deadline) {
      connection->finish();
    }
  }
}

}  // namespace sorvane_cli::connections
