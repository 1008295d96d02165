// The IPC channel's tasks, all on one single-threaded io_context: the command task reads framed
// requests from the controller's socket and calls the engine; the output service accepts meter
// queries on the output socket (OUTPUT_SOCKET_PATH unless the command line names another), one
// connection task per client.
#include "sorvane_cli/ipc/ipc.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

// GCC's -Wnull-dereference fires inside Asio's scheduler once it is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "sorvane_cli/ipc/accept_backoff.hpp"
#include "sorvane_cli/ipc/ipc_reader.hpp"
#include "sorvane_cli/ipc/meter_queries.hpp"
#include "sorvane_cli/ipc/request.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "vorla/engine.hpp"
#include "vorla/interface.hpp"
#include "vorla/metering.hpp"

namespace sorvane_cli::ipc {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

namespace {

constexpr std::string_view LOG_TARGET = "sorvane_cli";

// Standard-output lines are read by the controlling application as they come: flush each one.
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

// Logs what escaped a task; a task that ends normally passes a null pointer.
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

void execute(const Request& request) {
  std::visit(
      support::Overloaded{
          [](const std::monostate&) { print_line("No message found"); },
          [](const ControlRequest& control) {
            if (control.action == ControlAction::RESUME) vorla::engine::ENGINE()->resume();
            if (control.action == ControlAction::PAUSE) vorla::engine::ENGINE()->pause();
          },
          [](const SetEngine& reading) {
            switch (reading.input) {
              case EngineInput::ACCELERATION:
                vorla::engine::ENGINE()->update_accel_magnitude(reading.value_a);
                break;
              case EngineInput::VELOCITY: vorla::engine::ENGINE()->update_velocity(reading.value_a); break;
              case EngineInput::LOCATION:
                vorla::engine::ENGINE()->update_location(reading.value_a, reading.value_b);
                break;
            }
          },
          [](const UpdateTrack& update) {
            vorla::engine::ENGINE()->update_track_plug_in_params(update.track_name, update.word(),
                                                                 {update.value_a, update.value_b});
          },
          [](const UpdateTrackSettings& update) {
            vorla::engine::ENGINE()->update_track_settings(update.track_name, update.word(),
                                                           {update.value_a, update.value_b});
          },
          // Meters are read on the output socket; on the command connection this does nothing.
          [](const TrackMeterRequest&) {},
          // add_album logs its own outcome; no resume follows.
          [](const AddAlbum& album) { (void)vorla::interface::add_album(album.album_directory); },
      },
      request.message);
}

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

asio::awaitable<void> command_task(std::string path, std::string output_path) {
  auto executor = co_await asio::this_coro::executor;
  Protocol::socket socket(executor);
  auto endpoint = endpoint_for(path);
  boost::system::error_code connect_error = asio::error::invalid_argument;
  if (endpoint) std::tie(connect_error) = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    print_line("Error: could not connect to path");
    co_return;
  }

  asio::co_spawn(executor, output_service(std::move(output_path)),
                 [](std::exception_ptr failure) { log_task_failure("output service", failure); });

  // Nothing is ever written back to the controller.
  boost::system::error_code ignored;
  socket.shutdown(Protocol::socket::shutdown_send, ignored);

  IpcReader reader(socket);
  for (;;) {
    // Frames already received are handled without suspending; only an empty buffer waits.
    auto length = reader.next_buffered();
    if (!length) {
      if (auto filled = co_await reader.fill(); !filled) length = std::unexpected(std::move(filled.error()));
      else continue;
    }
    if (!*length) {
      print_line(fmt::format("Error: {}", length->error().to_string()));
      // A closed or broken connection delivers nothing more; reading on would spin.
      if (length->error().connection_lost()) co_return;
      continue;
    }
    auto request = decode_request(reader.payload());
    if (!request) {
      print_line(fmt::format("Error: {}", request.error().to_string()));
      continue;
    }
    execute(*request);
  }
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

void run_ipc(const std::string& socket_path, const std::string& output_socket_path) {
  asio::io_context context(1);
  asio::co_spawn(context, command_task(socket_path, output_socket_path), [&context](std::exception_ptr failure) {
    log_task_failure("command task", failure);
    context.stop();
  });
  context.run();
}

}  // namespace sorvane_cli::ipc
