// The output socket of the IPC channel: each client sends framed track names and gets each
// track's meter back as JSON ("null" for a track without one).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

// GCC's -Wnull-dereference fires inside Asio's scheduler once it is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "sorvane_cli/accept_backoff.hpp"
#include "sorvane_cli/ipc/channel_io.hpp"
#include "sorvane_cli/ipc/meter_queries.hpp"
#include "sorvane_cli/ipc/ipc_reader.hpp"
#include "vorla/interface.hpp"
#include "vorla/metering.hpp"

namespace sorvane_cli::ipc {

namespace asio = boost::asio;

namespace {

// Whether some process accepts connections on the socket at `path`. A connection that cannot be
// made at once because the listener's queue is full still means someone listens there.
bool someone_accepts_at(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                        errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return accepted;
}

// Binds and listens at `path`. A file already there is replaced only when nobody accepts on it:
// a stale socket from an earlier run goes, a running program's socket stays its own.
boost::system::error_code listen_at(Protocol::acceptor& acceptor, const std::string& path, bool& in_use) {
  in_use = false;
  auto endpoint = endpoint_for(path);
  if (!endpoint) return asio::error::name_too_long;
  boost::system::error_code error;
  acceptor.open(Protocol(), error);
  if (error) return error;
  acceptor.bind(*endpoint, error);
  if (error == asio::error::address_in_use) {
    if (someone_accepts_at(path)) {
      in_use = true;
      return error;
    }
    std::error_code remove_error;
    std::filesystem::remove(path, remove_error);  // a stale file from an earlier run
    error.clear();
    acceptor.bind(*endpoint, error);
  }
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  return error;
}

}  // namespace

asio::awaitable<void> serve_meter_queries(Protocol::socket socket) {
  IpcReader reader(socket);
  for (;;) {
    auto length = co_await reader.read_message();
    auto name = length ? reader.payload_text()
                       : std::expected<std::string_view, IpcError>(std::unexpected(std::move(length.error())));
    if (!name) {
      print_line(fmt::format("Error reading message: {}. Closing Socket.", name.error().to_string()));
      co_return;
    }
    auto meter = vorla::interface::get_track_meter(std::string(*name));
    const std::string reply = meter ? vorla::metering::to_json(*meter) : std::string("null");
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (error) {
      print_line(fmt::format("Error writing message: {}. Closing Socket", error.message()));
      co_return;
    }
  }
}

asio::awaitable<void> output_service(std::string path) {
  auto executor = co_await asio::this_coro::executor;
  Protocol::acceptor acceptor(executor);
  bool in_use = false;
  if (auto error = listen_at(acceptor, path, in_use)) {
    const std::string reason =
        in_use ? fmt::format("{} is in use by another process", path) : error.message();
    std::fputs(fmt::format("Failed to open output socket: {}\n", reason).c_str(), stderr);
    co_return;
  }
  print_line(path);

  asio::steady_timer backoff_timer(executor);
  AcceptBackoff backoff;
  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) {
      // Failures such as running out of descriptors repeat at once: one line per run of them,
      // and a growing pause so that they neither spin nor flood the output.
      if (backoff.failures() == 0) print_line("Could not create socket output stream");
      backoff_timer.expires_after(backoff.next_delay());
      co_await backoff_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff.reset();
    asio::co_spawn(executor, serve_meter_queries(std::move(socket)),
                   [](std::exception_ptr failure) { log_task_failure("meter connection", failure); });
  }
}

}  // namespace sorvane_cli::ipc
