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

inline std::string shown(std::string_view text) { return support::debug_quoted(text, support::InvalidUtf8::hex_escape); }

// A file name's extension in lower case (".GPX" gives ".gpx").
inline std::string lower_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

// A walk of many hours is a few megabytes; more than this is not a trace.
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

}  // namespace sorvane_render::detail
