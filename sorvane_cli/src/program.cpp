#include "sorvane_cli/program.hpp"

#include <unistd.h>

// GCC 12 reports a null dereference inside the command-line library's string splitting (a vector
// of strings growing), a false report that depends on how the compiler inlines it in this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sorvane_cli/console.hpp"
#include "sorvane_cli/gpsd/client.hpp"
#include "sorvane_cli/ipc/ipc.hpp"
#include "sorvane_cli/server.hpp"
#include "sorvane_cli/standard_streams.hpp"
#include "sorvane_cli/version.hpp"
#include "vorla/error.hpp"

namespace sorvane_cli {
namespace {

// Waits until the process is ended; the engine goes on playing meanwhile.
[[noreturn]] void wait_forever() {
  std::cout.flush();
  while (true) ::pause();
}

// What the command line asks for: at most one of an album, the REST server and the IPC channel.
struct Options {
  std::optional<std::string> album;
  std::optional<std::string> ipc_path;
  bool serve = false;
  std::optional<std::string> gpsd;  // HOST:PORT, empty for the default
};

// The options, or the status to end with after help, version or a usage error.
std::variant<Options, int> parse_command_line(int argc, char** argv) {
  CLI::App app{ABOUT, PROGRAM_NAME};
  app.set_version_flag("-V,--version", VERSION);
  app.get_formatter()->column_width(48);  // room for the value names
  Options options;
  CLI::Option* album_option =
      app.add_option("-a,--album", options.album)->type_name("<path to album directory to play>");
  CLI::Option* serve_option = app.add_flag("-s,--serve", options.serve, "run a rest server for the player engine");
  CLI::Option* ipc_option =
      app.add_option("-i,--ipc", options.ipc_path, "run using ipc sockets")->type_name("<path of ipc socket>");
  album_option->excludes(serve_option)->excludes(ipc_option);
  serve_option->excludes(ipc_option);
  // Live position from gpsd goes beside any of them.
  app.add_option("--gpsd", options.gpsd, "take position and velocity from gpsd (default " +
                                              std::string(gpsd::DEFAULT_ADDRESS) + ")")
      ->expected(0, 1)
      ->type_name("<HOST:PORT>")
      ->check([](const std::string& text) {
        auto address = gpsd::parse_address(text);
        return address ? std::string() : address.error();
      });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int status = app.exit(error);
    // Help and version end successfully; usage errors with the conventional status.
    return status == 0 ? 0 : 2;
  }
  return options;
}

// The gpsd front end, started beside the chosen mode once that mode can take readings.
std::unique_ptr<gpsd::GpsdClient> start_gpsd(const Options& options) {
  if (!options.gpsd) return nullptr;
  return gpsd::start_front_end(*gpsd::parse_address(*options.gpsd));
}

}  // namespace

int run_program(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);

  if (options.serve) {
    standard_streams::enter_serving_mode();
    std::cout << "Running Sorvane as server" << std::endl;
    auto gps = start_gpsd(options);
    sorvane_cli::serve();
    return 1;
  }
  if (options.ipc_path) {
    standard_streams::enter_serving_mode();
    auto gps = start_gpsd(options);
    ipc::run_ipc(*options.ipc_path);
    return 1;
  }

  // The console's own output stays plain; what it says on standard error keeps its place among the
  // log lines, which never wait for a reader.
  standard_streams::queue_standard_error();
  console::GlobalEngine engine;
  if (options.album) {
    auto loaded = engine.add_album(*options.album);
    if (!loaded) std::cout << "Error adding album: " << vorla::to_string(loaded.error()) << std::endl;
    engine.resume();
    std::cout << "Playing " << console::playing_name(*options.album) << std::endl;
  } else {
    std::cout << "Welcome to Sorvane CLI. Pass an album directory by typing \"album [path to directory]\""
              << std::endl;
  }
  auto gps = start_gpsd(options);
  console::Console loop(engine, std::cout, std::cerr);
  console::FdLineSource input(STDIN_FILENO);
  if (loop.run(input) == console::Console::End::Stopped) return 1;
  wait_forever();
}

}  // namespace sorvane_cli
