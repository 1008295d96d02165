// Text traces: one "<seconds> <command>" per line, the console's sensor and transport commands
// plus locations, track updates and an end; and the merge of several traces into one walk.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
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
using detail::shown_bare;

// Blank- or tab-separated words up to a word that begins with '#'. A line has at most a time, a
// command and four arguments; `count` goes one past that when there are more.
struct Words {
  // Six is the longest line the table of commands admits: a time, a command and the four arguments
  // of update or setting.
  static constexpr std::size_t MAX = 6;
  std::array<std::string_view, MAX> word;
  std::size_t count = 0;
};

// Splits without copying: the words are views into `line` and last only as long as its characters
// do. A carriage return counts as a blank, so lines ending in CRLF read the same. A '#' opens a
// comment only where a word would begin: "vel 3#x" has the words "vel" and "3#x".
Words words(std::string_view line) {
  Words result;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos || line[at] == '#') break;
    // The last word has no blank behind it and the search gives npos; the clamp to the line's size
    // makes it end there, and the next round then finds nothing more.
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    if (result.count == Words::MAX) {
      // The seventh word is counted but not stored. A count of 7 means five arguments, which no
      // command takes, so the argument check in line() refuses it before the words are walked by
      // index.
      ++result.count;
      break;
    }
    result.word[result.count++] = line.substr(at, end - at);
    at = end;
  }
  return result;
}

// A REST update word: decimal (negative ones as the 32-bit signed value REST takes) or 0x hex.
std::optional<std::uint32_t> parse_word(std::string_view text) {
  // Wide enough to hold both the negative signed values and the unsigned ones above 2147483647, so
  // the range can be checked after parsing.
  long long value = 0;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  // from_chars does not take a "0x" of its own, which is why the prefix was cut off above.
  // Stopping before the end of the text means trailing characters, and the word is refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Accepts -2147483648 to 4294967295. The cast then wraps negatives: -1 becomes 4294967295, the
  // same word as 0xFFFFFFFF, while 4294967296 is refused.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// One command a trace line may hold: its exact number of arguments, and the form quoted when that
// number is wrong.
struct Command {
  std::string_view name;
  std::size_t arguments;
  const char* usage;
};

// line() looks verbs up here first and then branches on the same names, so a new command needs an
// entry here, a branch there and a place in the "unknown command" message.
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

// Gives an event to play, nothing (a blank or comment line, an end, or whatever follows an end),
// or an error naming the line. It keeps state between calls, so one parser must get the lines of
// one trace, in order and without skipping blank ones, or the line numbers and the time check go
// wrong.
std::expected<std::optional<TimedEvent>, TraceError> TextTraceLines::line(std::string_view line) {
  ++number_;
  auto fail = [&](std::string what) {
    return std::unexpected(TraceError{fmt::format("{} line {}: {}", name_, number_, what)});
  };
  const Words parts = words(line);
  if (parts.count == 0) return std::nullopt;
  const auto seconds = parse_finite(parts.word[0]);
  if (!seconds || *seconds < 0) return fail(fmt::format("{} is not a time in seconds", shown(parts.word[0])));
  // Equal times are allowed, so several commands can share one moment; only a step back fails.
  // Lines after an end take part in this check too.
  if (previous_ && *seconds < *previous_) {
    return fail(fmt::format("time {} goes back from the previous line's {}", shown_bare(parts.word[0]), *previous_));
  }
  previous_ = *seconds;
  if (parts.count < 2) return fail("a time without a command");
  const std::string_view verb = parts.word[1];
  // Answered before the table lookup, so that this command gets its own reason instead of "unknown
  // command".
  if (verb == "s" || verb == "samplerate") {
    return fail("the sample rate cannot change within a render (the output file has one rate)");
  }
  const auto command = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                    [&](const Command& known) { return known.name == verb; });
  if (command == std::end(COMMANDS)) {
    return fail(fmt::format("unknown command {} (vel, accel, p, r, loc, update, setting or end)", shown(verb)));
  }
  // At least two words are present here, so the subtraction cannot wrap. "vel" alone gives 0
  // against the expected 1 and fails.
  if (parts.count - 2 != command->arguments) return fail(fmt::format("expected \"{}\"", command->usage));
  std::array<double, 2> numbers{};
  // update and setting carry a track name and an update word before their numbers, so these start
  // at word 4; elsewhere they start at word 2. Either way at most two are left, which is what
  // `numbers` holds: 6 - 4 for update, 4 - 2 for loc.
  const std::size_t first_number = verb == "update" || verb == "setting" ? 4 : 2;
  for (std::size_t k = first_number; k < parts.count; ++k) {
    const auto value = parse_finite(parts.word[k]);
    if (!value) return fail(fmt::format("{} is not a number", shown(parts.word[k])));
    numbers[k - first_number] = *value;
  }
  if (end_seconds_) return std::nullopt;  // what follows the end is checked, not played
  // Set for the end line as well, but for nothing after it, because the return above comes first.
  // A second end therefore leaves both times as the first one set them.
  last_seconds_ = *seconds;
  auto event = [&](vorla::commands::Command e) -> std::optional<TimedEvent> {
    return TimedEvent{*seconds, std::move(e)};
  };
  if (verb == "vel") return event(command::Velocity{static_cast<float>(numbers[0])});
  if (verb == "accel") return event(command::Acceleration{static_cast<float>(numbers[0])});
  if (verb == "p") return event(command::Pause{});
  if (verb == "r") return event(command::Resume{});
  if (verb == "loc") {
    if (numbers[0] < -90.0 || numbers[0] > 90.0) return fail(fmt::format("{} is not a latitude", shown_bare(parts.word[2])));
    if (numbers[1] < -180.0 || numbers[1] > 180.0) return fail(fmt::format("{} is not a longitude", shown_bare(parts.word[3])));
    // Rounded to the 32-bit floats the engine reads, so that the walk holds what plays.
    return event(command::Location{support::geo::to_float_precision({numbers[0], numbers[1]})});
  }
  if (verb == "update" || verb == "setting") {
    const auto word = parse_word(parts.word[3]);
    if (!word) return fail(fmt::format("{} is not an update word", shown(parts.word[3])));
    const auto value = static_cast<float>(numbers[0]);
    const auto value2 = static_cast<float>(numbers[1]);
    // The track name is copied into a string of its own, because the words point into the caller's
    // line, which TraceLineFile overwrites as it reads on.
    if (verb == "setting") return event(command::TrackSettings{std::string(parts.word[2]), *word, value, value2});
    return event(command::TrackPlugInParams{std::string(parts.word[2]), *word, value, value2});
  }
  // Only "end" gets this far: the table has refused unknown verbs and every other known one has
  // returned above.
  end_seconds_ = *seconds;
  return std::nullopt;
}

std::expected<Walk, TraceError> read_text_trace_text(std::string_view text, std::string_view name) {
  TextTraceLines lines{std::string(name)};
  Walk walk;
  for (std::size_t at = 0; at < text.size();) {
    // A last line without a newline runs to the end of the text. A newline at the very end adds no
    // empty line, since `at` then equals the size and the loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    auto event = lines.line(text.substr(at, end - at));
    at = end + 1;
    if (!event) return std::unexpected(std::move(event.error()));
    if (*event) walk.events.push_back(std::move(**event));
  }
  walk.end_seconds = lines.end_seconds();
  walk.last_seconds = lines.last_seconds();
  return walk;
}

// Gives the same walk as read_text_trace_text but reads line by line, so only the events and the
// longest line are held in memory.
std::expected<Walk, TraceError> read_text_trace(const std::filesystem::path& path) {
  auto file = detail::TraceLineFile::open(path);
  if (!file) return std::unexpected(TraceError{file.error()});
  TextTraceLines lines{path.string()};
  Walk walk;
  while (true) {
    auto line = file->next();
    // The line that could not be read never reached the parser, so its number is one more than the
    // parser has counted.
    if (!line) return std::unexpected(TraceError{fmt::format("{} line {}: {}", path.string(), lines.lines() + 1, line.error())});
    if (!*line) break;
    auto event = lines.line(**line);
    if (!event) return std::unexpected(std::move(event.error()));
    if (*event) walk.events.push_back(std::move(**event));
  }
  walk.end_seconds = lines.end_seconds();
  walk.last_seconds = lines.last_seconds();
  return walk;
}

// Chooses the reader by the extension in any case (".GPX" works too); the contents are not looked
// at. The message shows the extension as it was written.
std::expected<Walk, TraceError> read_trace(const std::filesystem::path& path, const TraceOptions& options) {
  const std::string extension = detail::lower_extension(path);
  if (extension == ".gpx") {
    auto readings = read_gpx(path, options);
    if (!readings) return std::unexpected(readings.error());
    return believed_gpx_walk(*readings, options.filter, path.string());
  }
  if (extension == ".trace") return read_text_trace(path);
  return std::unexpected(
      TraceError{fmt::format("{}: unknown kind of trace {} (.gpx or .trace)", path.string(),
                             shown(path.extension().string()))});
}

// The merged walk ends at the earliest end of any walk, and its last time is the latest of theirs,
// cut to that end.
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
  // Stable, so events at equal times stay in the order of `walks`, and within one walk in their
  // own order.
  std::stable_sort(merged.events.begin(), merged.events.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.seconds < b.seconds; });
  if (merged.end_seconds) {
    // An event exactly at the end is dropped too. With one walk ending at 60 and another whose
    // last reading is at 90, events from 60 on go and the last time becomes 60.
    std::erase_if(merged.events, [&](const TimedEvent& e) { return e.seconds >= *merged.end_seconds; });
    merged.last_seconds = std::min(merged.last_seconds.value_or(*merged.end_seconds), *merged.end_seconds);
  }
  for (Walk& walk : walks) std::move(walk.warnings.begin(), walk.warnings.end(), std::back_inserter(merged.warnings));
  return merged;
}

}  // namespace sorvane_render

namespace sorvane_render::detail {

std::expected<TraceLineFile, std::string> TraceLineFile::open(const std::filesystem::path& path) {
  auto file = vorla::open_regular_file(path);
  if (!file) return std::unexpected(path.string() + ": cannot read: " + file.error());
  return TraceLineFile(std::move(file->descriptor));
}

// The line is a view into buffer_, which a later call may shift or reallocate. `searched` marks
// how far the unfinished line has been scanned, so a long line is not searched again from its
// start after each read.
std::expected<std::optional<std::string_view>, std::string> TraceLineFile::next() {
  constexpr std::size_t CHUNK = 1 << 16;
  std::size_t searched = begin_;
  while (true) {
    const std::size_t newline = buffer_.find('\n', searched);
    if (newline != std::string::npos) {
      const std::string_view line(buffer_.data() + begin_, newline - begin_);
      begin_ = newline + 1;
      return line;
    }
    if (at_end_) {
      // A file that ends in a newline has nothing left here and gives no extra empty line;
      // otherwise the unterminated rest is handed out once as the last line.
      if (begin_ == buffer_.size()) return std::nullopt;
      const std::string_view line(buffer_.data() + begin_, buffer_.size() - begin_);
      begin_ = buffer_.size();
      return line;
    }
    // Keep only the unfinished line, then read more behind it.
    buffer_.erase(0, begin_);
    begin_ = 0;
    searched = buffer_.size();
    // After the erase the buffer holds one unfinished line and nothing else, so the limit applies
    // to a line and not to the file.
    if (buffer_.size() > MAX_TRACE_BYTES) return std::unexpected(std::string("longer than 256 MiB"));
    buffer_.resize(searched + CHUNK);
    ssize_t got = 0;
    do {
      got = ::read(descriptor_.get(), buffer_.data() + searched, CHUNK);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      // Saved at once, since the resize that follows could change errno.
      const int error = errno;
      buffer_.resize(searched);
      return std::unexpected("cannot read: " + std::error_code(error, std::generic_category()).message());
    }
    // A read may give fewer bytes than asked for; the buffer is cut back so that the unused tail
    // is never taken for text. Zero bytes means the end of the file, and the loop goes round once
    // more to hand out what is left.
    buffer_.resize(searched + static_cast<std::size_t>(got));
    if (got == 0) at_end_ = true;
  }
}

}  // namespace sorvane_render::detail
