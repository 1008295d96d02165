// The IPC channel's command task, on one single-threaded io_context with the output service
// (output_service.cpp): it reads framed requests from the controller's socket and turns each into
// a command for the engine.
#include "sorvane_cli/ipc/ipc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// GCC's -Wnull-dereference fires inside Asio's scheduler once it is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "sorvane_cli/engine_sink.hpp"
#include "sorvane_cli/ipc/channel_io.hpp"
#include "sorvane_cli/ipc/ipc_reader.hpp"
#include "support/overloaded.hpp"

namespace sorvane_cli::ipc {

namespace asio = boost::asio;
namespace command = vorla::commands;

std::optional<command::Command> to_command(const Request& request) {
  return std::visit(
      support::Overloaded{
          [](const std::monostate&) -> std::optional<command::Command> { return std::nullopt; },
          [](const ControlRequest& control) -> std::optional<command::Command> {
            if (control.action == ControlAction::RESUME) return command::Resume{};
            if (control.action == ControlAction::PAUSE) return command::Pause{};
            return std::nullopt;
          },
          [](const SetEngine& reading) -> std::optional<command::Command> {
            switch (reading.input) {
              case EngineInput::ACCELERATION: return command::Acceleration{reading.value};
              case EngineInput::VELOCITY: return command::Velocity{reading.value};
              // The fields give longitude first.
              case EngineInput::LOCATION: return command::Location{{.latitude = reading.value2, .longitude = reading.value}};
            }
            return std::nullopt;
          },
          [](const UpdateTrack& update) -> std::optional<command::Command> {
            return command::TrackPlugInParams{update.track_name, update.word(), update.value, update.value2};
          },
          [](const UpdateTrackSettings& update) -> std::optional<command::Command> {
            return command::TrackSettings{update.track_name, update.word(), update.value, update.value2};
          },
          // Meters are read on the output socket; on the command connection this does nothing.
          [](const TrackMeterRequest&) -> std::optional<command::Command> { return std::nullopt; },
          [](const AddAlbum& album) -> std::optional<command::Command> {
            return command::LoadAlbum{album.album_directory};
          },
      },
      request.message);
}

namespace {

void execute(const Request& request, vorla::commands::Sink& engine) {
  if (std::holds_alternative<std::monostate>(request.message)) return print_line("No message found");
  // add_album logs its own outcome; no resume follows.
  if (auto command = to_command(request)) (void)engine.send(*command);
}

asio::awaitable<void> command_task(std::string path, std::string output_path, vorla::commands::Sink& engine) {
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
    execute(*request, engine);
  }
}

}  // namespace

void run_ipc(const std::string& socket_path, const std::string& output_socket_path) {
  asio::io_context context(1);
  asio::co_spawn(context, command_task(socket_path, output_socket_path, engine_sink()), [&context](std::exception_ptr failure) {
    log_task_failure("command task", failure);
    context.stop();
  });
  context.run();
}

}  // namespace sorvane_cli::ipc
