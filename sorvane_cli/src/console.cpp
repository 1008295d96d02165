/*
 * Turns console lines into engine commands, with replies on one stream and refused input on
 * another. run takes lines one by one from its source and hands each to handle_line, which acts on
 * the first prefix that matches. Commands that need a number pass through with_number, so
 * argument_of and parse_number must both succeed before anything is printed as set or sent. The
 * buffer in run is shared with the line source, which adds to it, so it has to be emptied between
 * lines.
 */
#include "sorvane_cli/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <system_error>
#include <thread>

#include "support/float_format.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "vorla/album_loading.hpp"

namespace sorvane_cli::console {
namespace {

constexpr std::string_view TARGET = "sorvane_cli";
constexpr std::string_view BAD_NUMBER = "Could not parse velocity input";
// What a line beginning with "help" prints: every command, in the order lines are matched.
constexpr std::string_view HELP = R"(Commands, one per line, recognised by how the line begins:
  stop               end the program
  vel <number>       velocity reading in m/s (also velocity <number>)
  accel <number>     acceleration magnitude reading
  p                  pause (also pause, play)
  r                  resume
  s <rate>           set the sample rate in Hz (also samplerate <rate>)
  album <directory>  load the album in <directory> and play it
  help               this list
)";

}  // namespace

// The whole text must be one number: "12.5" gives 12.5, while "12.5x" and the empty text give
// nothing. "inf" and "nan" are forms from_chars knows, so they come through as values.
std::optional<float> parse_number(std::string_view text) {
  // One leading plus is allowed; from_chars takes only the minus.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  // from_chars would also take a nan followed by characters in parentheses; the parenthesis test
  // keeps that form out.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  float value = 0.0f;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Tested before the range error, because from_chars still reports where an out-of-range number
  // stops: "1e99x" is refused here, while "1e99" goes on to become infinity.
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Too large becomes infinity and too small zero, with the sign kept.
    std::string copy(text);
    // strtof needs a terminating null, which a string_view does not promise, hence the copy.
    return std::strtof(copy.c_str(), nullptr);
  }
  if (error != std::errc{}) return std::nullopt;
  return value;
}

// Takes the text between the first and the second space: "vel 12.5 fast" gives "12.5". Without a
// space there is no argument; with two spaces in a row the argument is empty, which parse_number
// refuses.
std::optional<std::string> argument_of(std::string_view line) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  std::size_t second = rest.find(' ');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  return std::string(support::trim(rest));
}

std::string playing_name(std::string_view path) {
  auto name = vorla::engine::last_component(path);
  return vorla::engine::quoted_text(name ? std::string_view(*name) : path);
}

// ---- the console ----

template <typename Call>
void Console::with_number(std::string_view line, Call call) {
  auto argument = argument_of(line);
  std::optional<float> number = argument ? parse_number(*argument) : std::nullopt;
  if (!number) {
    err_ << BAD_NUMBER << std::endl;
    return;
  }
  call(*number);
}

// The order of the tests is part of the behaviour: "stop" must come before the single letter s, or
// it would be read as a sample rate. A line that matches nothing, a blank one included, is passed
// over without a reply.
LineOutcome Console::handle_line(std::string_view line) {
  using support::float_format::display;
  if (line.starts_with("stop")) {
    out_ << "Good-bye" << std::endl;
    return LineOutcome::Stop;
  }
  if (line.starts_with("vel")) {
    with_number(line, [this](float velocity) {
      out_ << "Setting Velocity to " << display(velocity) << "m/s" << std::endl;
      (void)engine_.send(vorla::commands::Velocity{velocity});
    });
  } else if (line.starts_with("accel")) {
    with_number(line, [this](float magnitude) {
      out_ << "Setting Acceleration to " << display(magnitude) << "m/s" << std::endl;
      (void)engine_.send(vorla::commands::Acceleration{magnitude});
    });
  } else if (line.starts_with('p')) {
    (void)engine_.send(vorla::commands::Pause{});
  } else if (line.starts_with('r')) {
    (void)engine_.send(vorla::commands::Resume{});
  } else if (line.starts_with('s')) {
    with_number(line, [this](float rate) { (void)engine_.send(vorla::commands::SampleRate{rate}); });
  } else if (line.starts_with("album")) {
    auto path = argument_of(line);
    if (!path) {
      err_ << BAD_NUMBER << std::endl;
      return LineOutcome::Continue;
    }
    auto loaded = engine_.send(vorla::commands::LoadAlbum{*path});
    // Playback is resumed only after the load succeeded; a refused album leaves the engine without
    // a Resume.
    if (!loaded) {
      out_ << "Error: " << vorla::commands::describe(loaded.error()) << std::endl;
    } else {
      (void)engine_.send(vorla::commands::Resume{});
      out_ << "Playing " << playing_name(*path) << std::endl;
    }
  } else if (line.starts_with("help")) {
    out_ << HELP << std::flush;
  }
  return LineOutcome::Continue;
}

Console::End Console::run(LineSource& input) {
  using namespace std::chrono_literals;
  std::string buffer;
  auto back_off = 50ms;
  while (true) {
    auto read = input.read_line(buffer);
    // An overlong line is a fault of that line and not of the input, so the next read follows
    // without a wait.
    if (!read && read.error().kind == ReadError::Kind::LineTooLong) {
      err_ << read.error().text << std::endl;
      continue;
    }
    if (!read) {
      support::log::error(TARGET, "{}", read.error().text);
      // A failing input usually keeps failing: do not spin on it.
      std::this_thread::sleep_for(back_off);
      // Successive failures wait 50, 100, 200, 400, 800, 1600, 3200 and then 5000 ms, where the
      // doubling is capped; a successful read starts again at 50.
      back_off = std::min(back_off * 2, std::chrono::milliseconds(5000));
      continue;
    }
    back_off = 50ms;
    // At the end of input the buffer is empty and nothing would match.
    if (*read == 0) return End::EndOfInput;
    if (handle_line(buffer) == LineOutcome::Stop) return End::Stopped;
    buffer.clear();
  }
}

}  // namespace sorvane_cli::console
