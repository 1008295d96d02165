#include "sorvane_cli/program.hpp"

#include <unistd.h>

// GCC 12 reports a null dereference inside the command-line library's string splitting (a vector
// of strings growing), a false report that depends on how the compiler inlines it in this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sorvane_cli/console.hpp"
#include "sorvane_cli/engine_sink.hpp"
#include "sorvane_cli/gpsd/client.hpp"
#include "sorvane_cli/ipc/ipc.hpp"
#include "sorvane_cli/osc/osc_front.hpp"
#include "sorvane_cli/server.hpp"
#include "sorvane_cli/standard_streams.hpp"
#include "sorvane_cli/version.hpp"
#include "support/geo.hpp"
#include "support/logging.hpp"
#include "vorla/audio_engines/output_devices.hpp"
#include "vorla/engine.hpp"
#include "vorla/error.hpp"
#include "vorla/stream_data.hpp"

namespace sorvane_cli {
namespace {

constexpr std::string_view TARGET = "sorvane_cli";

// Waits until the process is ended; the engine goes on playing meanwhile.
[[noreturn]] void wait_forever() {
  std::cout.flush();
  while (true) ::pause();
}

// What the command line asks for: at most one of an album, the REST server and the IPC channel,
// and the front ends that run beside the console or the REST server.
struct Options {
  std::optional<std::string> album;
  std::optional<std::string> ipc_path;
  bool serve = false;
  std::optional<osc::OscOptions> osc;
  // Beyond the three modes: where the servers listen, and the device listing.
  std::uint16_t port = DEFAULT_PORT;
  std::string meter_socket = ipc::OUTPUT_SOCKET_PATH;
  bool list_devices = false;
  std::optional<std::string> gpsd;  // HOST:PORT, empty for the default
  std::optional<double> stream_longer_than;  // seconds
  double place_margin_m = 0.0;
  gpsd::ClientOptions gps;
};

// Adds the endpoint and device options; they come after the three modes in the help.
void add_endpoint_options(CLI::App& app, Options& options, CLI::Option* serve_option, CLI::Option* ipc_option) {
  app.add_option("--port", options.port, "port of the rest server on 127.0.0.1 (0: any free port)")
      ->type_name("<port>")
      ->default_str(std::to_string(DEFAULT_PORT))
      ->needs(serve_option);
  app.add_option("--meter-socket", options.meter_socket, "path of the meter output socket")
      ->type_name("<path>")
      ->default_str(ipc::OUTPUT_SOCKET_PATH)
      ->needs(ipc_option)
      ->check([](const std::string& path) {
        // What fits in a Unix socket address.
        return path.empty() || path.size() > 107 ? std::string("a socket path of 1 to 107 bytes") : std::string();
      });
  // Not declared as excluding the modes: that would add to their help lines. Checked after parsing.
  app.add_flag("--list-devices", options.list_devices, "list the audio output devices and exit");
  app.add_option("--stream-longer-than", options.stream_longer_than,
                 "keep only the first SECONDS of longer tracks in memory and stream the rest from disk")
      ->type_name("<SECONDS>")
      ->check(CLI::NonNegativeNumber);
}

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

  osc::OscOptions osc;
  CLI::Option* osc_option =
      app.add_option("--osc", osc.port, "run an OSC front end on this UDP port (0: any free one)")
          ->type_name("<udp port>");
  app.add_option("--osc-bind", osc.bind, "address for OSC to listen on (default 127.0.0.1)")
      ->type_name("<address>")
      ->needs(osc_option);
  app.add_option("--osc-allow", osc.allow, "the only senders OSC accepts; required beyond the loopback")
      ->type_name("<address>")
      ->needs(osc_option);
  app.add_option("--osc-map", osc.map_file, "file mapping other senders' OSC addresses to sensor readings")
      ->type_name("<file>")
      ->needs(osc_option);
  osc_option->excludes(ipc_option);

  add_endpoint_options(app, options, serve_option, ipc_option);

  // Live position from gpsd goes beside any of them.
  CLI::Option* gpsd_option =
      app.add_option("--gpsd", options.gpsd, "take position and velocity from gpsd (default " +
                                                 std::string(gpsd::DEFAULT_ADDRESS) + ")")
          ->expected(0, 1)
          ->type_name("<HOST:PORT>")
          ->check([](const std::string& text) {
            auto address = gpsd::parse_address(text);
            return address ? std::string() : address.error();
          });
  app.add_option("--max-speed", options.gps.filter.max_speed_m_s,
                 "drop gpsd fixes implying more than this from the last one (default 60)")
      ->type_name("<m/s>")
      ->check(CLI::PositiveNumber)
      ->needs(gpsd_option);
  app.add_option("--max-error", options.gps.filter.max_error_m,
                 "drop gpsd fixes whose error estimate exceeds this (default 50)")
      ->type_name("<metres>")
      ->check(CLI::NonNegativeNumber)
      ->needs(gpsd_option);
  app.add_flag_callback(
         "--computed-speed", [&options] { options.gps.filter.use_reported_speed = false; },
         "ignore gpsd's speed and smooth one from the fixes")
      ->needs(gpsd_option);
  app.add_option_function<std::string>(
         "--start-at",
         [&options](const std::string& text) { options.gps.start_at = support::geo::parse_position(text); },
         "move the gpsd walk so that its first fix lies here")
      ->type_name("<LAT,LON>")
      ->check([](const std::string& text) {
        return support::geo::parse_position(text) ? std::string()
                                                  : std::string("expected LAT,LON (degrees, latitude first)");
      })
      ->needs(gpsd_option);
  app.add_option("--place-margin", options.place_margin_m,
                 "readings stay in an entered place until this far beyond its radius (default 0)")
      ->type_name("<metres>")
      ->check(CLI::NonNegativeNumber);
  try {
    app.parse(argc, argv);
    if (options.list_devices && (options.album || options.serve || options.ipc_path || options.gpsd ||
                                 osc_option->count() > 0)) {
      throw CLI::ExcludesError("--list-devices", "--album, --serve, --ipc, --osc and --gpsd");
    }
  } catch (const CLI::ParseError& error) {
    int status = app.exit(error);
    // Help and version end successfully; usage errors with the conventional status.
    return status == 0 ? 0 : 2;
  }
  if (osc_option->count() > 0) options.osc = std::move(osc);
  return options;
}

// --list-devices: what PortAudio offers, on standard output.
int list_devices() {
  auto list = vorla::audio_engines::list_devices();
  if (!list) {
    std::cerr << "Cannot list the audio devices: " << list.error().message << std::endl;
    return 1;
  }
  std::cout << vorla::audio_engines::format_device_list(*list) << std::flush;
  return 0;
}

// The gpsd front end, started beside the chosen mode once that mode can take readings.
std::unique_ptr<gpsd::GpsdClient> start_gpsd(const Options& options) {
  if (!options.gpsd) return nullptr;
  create_engine();
  return gpsd::start_front_end(*gpsd::parse_address(*options.gpsd), engine_sink(), options.gps,
                               [] { return EngineView()->geo_state().current_location_id; });
}

}  // namespace

int run_program(int argc, char** argv) {
  auto parsed = parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  // Installed here rather than with the engine, so that this line, and anything a mode logs before
  // it first uses the engine, is not lost.
  support::log::install_from_env();
  support::log::info(TARGET, "{} {} ({})", PROGRAM_NAME, VERSION, BUILD_DESCRIPTION);

  if (options.list_devices) return list_devices();
  if (options.stream_longer_than) {
    vorla::DecodeSettings settings = vorla::decode_settings();
    settings.stream_longer_than = options.stream_longer_than;
    vorla::set_decode_settings(settings);
  }
  // Only when asked: the engine is otherwise created when a mode first needs it.
  if (options.place_margin_m > 0.0) {
    vorla::engine::ENGINE()->set_place_margin(static_cast<float>(options.place_margin_m / 1000.0));
  }
  // A mistyped output or device is a usage error, before anything plays into the wrong place.
  if (auto checked = vorla::audio_engines::check_output_environment(); !checked) {
    std::cerr << checked.error().message << std::endl;
    return 2;
  }

  // Front ends beside the mode, on the same engine, until the process ends. A front serves others,
  // so standard output is queued for it whatever the mode.
  std::unique_ptr<osc::OscFront> osc_front;
  if (options.osc) {
    standard_streams::enter_serving_mode();
    auto started = osc::start_front(*options.osc);
    if (!started) {
      std::cerr << "Error: " << started.error().text << std::endl;
      return started.error().exit_status;
    }
    osc_front = std::move(*started);
  }

  if (options.serve) {
    standard_streams::enter_serving_mode();
    std::cout << "Running Sorvane as server" << std::endl;
    auto gps = start_gpsd(options);
    sorvane_cli::serve(options.port);
    return 1;
  }
  if (options.ipc_path) {
    standard_streams::enter_serving_mode();
    auto gps = start_gpsd(options);
    ipc::run_ipc(*options.ipc_path, options.meter_socket);
    return 1;
  }

  // The console's own output stays plain; what it says on standard error keeps its place among the
  // log lines, which never wait for a reader.
  standard_streams::queue_standard_error();
  EngineSink& engine = engine_sink();
  if (options.album) {
    auto loaded = engine.send(vorla::commands::LoadAlbum{*options.album});
    if (!loaded) std::cout << "Error adding album: " << vorla::commands::describe(loaded.error()) << std::endl;
    (void)engine.send(vorla::commands::Resume{});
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
