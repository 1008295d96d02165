#pragma once
// What the trace readers share: reading a trace file, its numbers, and texts shown quoted.
#include <charconv>
#include <expected>
#include <filesystem>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/quote.hpp"
#include "support/text.hpp"
#include "vorla/regular_file.hpp"

namespace sorvane_render::detail {

// A finite decimal number filling the whole text (white space around it allowed, one leading plus).
inline std::optional<double> parse_finite(std::string_view text) {
  text = support::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// A value from a trace in a message: quoted, escaped and cut short when long.
inline std::string shown(std::string_view text) { return support::quoted_value(text, support::InvalidUtf8::hex_escape); }
// A value known to be a number as written, shown as it is but cut short when long.
inline std::string shown_bare(std::string_view text) { return support::clipped_value(text); }

// A file name's extension in lower case (".GPX" gives ".gpx").
inline std::string lower_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

// A walk of many hours is a few megabytes; more than this is not a GPX file (read whole, as XML),
// and not a line of a text trace (read line by line, whatever its length).
inline constexpr std::size_t MAX_TRACE_BYTES = std::size_t{256} << 20;

// The whole trace file, or "FILE: cannot read: reason" (a FIFO or device is refused unread).
inline std::expected<std::string, std::string> read_trace_file(const std::filesystem::path& path) {
  auto text = vorla::read_regular_file(path, MAX_TRACE_BYTES, 1 << 16);
  if (!text) {
    return std::unexpected(path.string() + ": cannot read: " +
                           (text.error().too_large ? std::string("larger than 256 MiB") : text.error().message));
  }
  return std::move(*text);
}

// A text file read one line at a time through a buffer of its own, so that a trace of any
// length takes the memory of its longest line. A FIFO or device is refused unread.
class TraceLineFile {
 public:
  // "FILE: cannot read: reason" when it does not open.
  static std::expected<TraceLineFile, std::string> open(const std::filesystem::path& path);
  // The next line without its newline (valid until the next call), nothing at the end of the
  // file, or what went wrong ("cannot read: reason", "longer than 256 MiB").
  std::expected<std::optional<std::string_view>, std::string> next();

 private:
  explicit TraceLineFile(vorla::FileDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  vorla::FileDescriptor descriptor_;
  std::string buffer_;
  std::size_t begin_ = 0;  // of the next line in buffer_
  bool at_end_ = false;    // the file has no more bytes
};

}  // namespace sorvane_render::detail
