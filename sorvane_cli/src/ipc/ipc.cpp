// The IPC channel's tasks, all on one single-threaded io_context: the command task reads framed
// requests from the controller's socket and calls the engine; the output service accepts meter
// queries on OUTPUT_SOCKET_PATH, one connection task per client.
#include "sorvane_cli/ipc/ipc.hpp"

#include <cstdio>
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

asio::awaitable<void> connection_task(Protocol::socket socket) {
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

asio::awaitable<void> output_service() {
  auto executor = co_await asio::this_coro::executor;
  std::error_code remove_error;
  std::filesystem::remove(OUTPUT_SOCKET_PATH, remove_error);  // a stale file from an earlier run

  Protocol::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(Protocol(), error);
  if (!error) acceptor.bind(Protocol::endpoint(OUTPUT_SOCKET_PATH), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fputs(fmt::format("Failed to open output socket: {}\n", error.message()).c_str(), stderr);
    co_return;
  }
  print_line(OUTPUT_SOCKET_PATH);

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
    asio::co_spawn(executor, connection_task(std::move(socket)),
                   [](std::exception_ptr failure) { log_task_failure("meter connection", failure); });
  }
}

asio::awaitable<void> command_task(std::string path) {
  auto executor = co_await asio::this_coro::executor;
  Protocol::socket socket(executor);
  auto endpoint = endpoint_for(path);
  boost::system::error_code connect_error = asio::error::invalid_argument;
  if (endpoint) std::tie(connect_error) = co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    print_line("Error: could not connect to path");
    co_return;
  }

  asio::co_spawn(executor, output_service(),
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

void run_ipc(const std::string& socket_path) {
  asio::io_context context(1);
  asio::co_spawn(context, command_task(socket_path), [&context](std::exception_ptr failure) {
    log_task_failure("command task", failure);
    context.stop();
  });
  context.run();
}

}  // namespace sorvane_cli::ipc
