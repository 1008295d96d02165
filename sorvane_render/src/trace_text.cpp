// Text traces: one "<seconds> <command>" per line, the console's sensor and transport commands
// plus locations, track updates and an end; and the merge of several traces into one walk.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "sorvane_render/walk.hpp"
#include "text_numbers.hpp"

namespace sorvane_render {
namespace {

namespace command = vorla::commands;
using detail::parse_finite;
using detail::shown;

// Blank- or tab-separated words up to a word that begins with '#'.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> result;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos || line[at] == '#') break;
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    result.push_back(line.substr(at, end - at));
    at = end;
  }
  return result;
}

// A REST update word: decimal (negative ones as the 32-bit signed value REST takes) or 0x hex.
std::optional<std::uint32_t> parse_word(std::string_view text) {
  long long value = 0;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct Command {
  std::string_view name;
  std::size_t arguments;
  const char* usage;
};

constexpr Command COMMANDS[] = {
    {"vel", 1, "vel N"},
    {"accel", 1, "accel N"},
    {"p", 0, "p"},
    {"r", 0, "r"},
    {"loc", 2, "loc LAT LON"},
    {"update", 4, "update TRACK WORD VALUE VALUE2"},
    {"setting", 4, "setting TRACK WORD VALUE VALUE2"},
    {"end", 0, "end"},
};

}  // namespace

std::expected<Walk, TraceError> read_text_trace(const std::filesystem::path& path) {
  const std::string name = path.string();
  auto read = detail::read_trace_file(path);
  if (!read) return std::unexpected(TraceError{read.error()});
  const std::string_view text = *read;
  Walk walk;
  std::size_t number = 0;
  std::optional<double> previous;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    auto fail = [&](std::string what) {
      return std::unexpected(TraceError{fmt::format("{} line {}: {}", name, number, what)});
    };
    const auto parts = words(line);
    if (parts.empty()) continue;
    const auto seconds = parse_finite(parts[0]);
    if (!seconds || *seconds < 0) return fail(fmt::format("{} is not a time in seconds", shown(parts[0])));
    if (previous && *seconds < *previous) {
      return fail(fmt::format("time {} goes back from the previous line's {}", parts[0], *previous));
    }
    previous = *seconds;
    if (parts.size() < 2) return fail("a time without a command");
    const std::string_view verb = parts[1];
    if (verb == "s" || verb == "samplerate") {
      return fail("the sample rate cannot change within a render (the output file has one rate)");
    }
    const auto command = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                      [&](const Command& known) { return known.name == verb; });
    if (command == std::end(COMMANDS)) {
      return fail(fmt::format("unknown command {} (vel, accel, p, r, loc, update, setting or end)", shown(verb)));
    }
    if (parts.size() - 2 != command->arguments) return fail(fmt::format("expected \"{}\"", command->usage));
    std::vector<double> numbers;
    const std::size_t first_number = verb == "update" || verb == "setting" ? 4 : 2;
    for (std::size_t k = first_number; k < parts.size(); ++k) {
      const auto value = parse_finite(parts[k]);
      if (!value) return fail(fmt::format("{} is not a number", shown(parts[k])));
      numbers.push_back(*value);
    }
    if (walk.end_seconds) continue;  // what follows the end is checked, not played
    walk.last_seconds = *seconds;
    auto add = [&](vorla::commands::Command e) { walk.events.push_back({*seconds, std::move(e)}); };
    if (verb == "vel") {
      add(command::Velocity{static_cast<float>(numbers[0])});
    } else if (verb == "accel") {
      add(command::Acceleration{static_cast<float>(numbers[0])});
    } else if (verb == "p") {
      add(command::Pause{});
    } else if (verb == "r") {
      add(command::Resume{});
    } else if (verb == "loc") {
      if (numbers[0] < -90.0 || numbers[0] > 90.0) return fail(fmt::format("{} is not a latitude", parts[2]));
      if (numbers[1] < -180.0 || numbers[1] > 180.0) return fail(fmt::format("{} is not a longitude", parts[3]));
      // Rounded to the 32-bit floats the engine reads, so that the walk holds what plays.
      add(command::Location{support::geo::to_float_precision({numbers[0], numbers[1]})});
    } else if (verb == "update" || verb == "setting") {
      const auto word = parse_word(parts[3]);
      if (!word) return fail(fmt::format("{} is not an update word", shown(parts[3])));
      const auto value = static_cast<float>(numbers[0]);
      const auto value2 = static_cast<float>(numbers[1]);
      if (verb == "setting") {
        add(command::TrackSettings{std::string(parts[2]), *word, value, value2});
      } else {
        add(command::TrackPlugInParams{std::string(parts[2]), *word, value, value2});
      }
    } else {
      walk.end_seconds = *seconds;
    }
  }
  return walk;
}

std::expected<Walk, TraceError> read_trace(const std::filesystem::path& path,
                                           std::optional<support::geo::Position> start_at,
                                           const support::fix_filter::Options& filter) {
  const std::string extension = detail::lower_extension(path);
  if (extension == ".gpx") {
    auto readings = read_gpx(path, start_at);
    if (!readings) return std::unexpected(readings.error());
    return believed_gpx_walk(*readings, filter);
  }
  if (extension == ".trace") return read_text_trace(path);
  return std::unexpected(
      TraceError{fmt::format("{}: unknown kind of trace {} (.gpx or .trace)", path.string(),
                             shown(path.extension().string()))});
}

Walk merge_walks(std::vector<Walk> walks) {
  Walk merged;
  for (Walk& walk : walks) {
    if (walk.end_seconds && (!merged.end_seconds || *walk.end_seconds < *merged.end_seconds)) {
      merged.end_seconds = walk.end_seconds;
    }
    std::move(walk.events.begin(), walk.events.end(), std::back_inserter(merged.events));
    merged.dropped_fixes += walk.dropped_fixes;
    if (walk.last_seconds && (!merged.last_seconds || *walk.last_seconds > *merged.last_seconds)) {
      merged.last_seconds = walk.last_seconds;
    }
  }
  std::stable_sort(merged.events.begin(), merged.events.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.seconds < b.seconds; });
  if (merged.end_seconds) {
    std::erase_if(merged.events, [&](const TimedEvent& e) { return e.seconds >= *merged.end_seconds; });
    merged.last_seconds = std::min(merged.last_seconds.value_or(*merged.end_seconds), *merged.end_seconds);
  }
  return merged;
}

}  // namespace sorvane_render
