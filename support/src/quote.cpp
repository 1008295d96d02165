/*
 * Renders text for display: quoted with escapes, with only its control characters escaped, or cut
 * to a byte limit. Quoting sends ASCII bytes through a shared escaper and tests longer UTF-8
 * sequences as a whole. The limited forms shorten the text first and then append its full size.
 */
#include "support/quote.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace support {
namespace {

// Length of a well-formed UTF-8 sequence starting at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  // Bytes 0x80 to 0xC1 and 0xF5 upwards cannot start a sequence, so they leave the length at 0.
  if (byte < 0x80) length = 1;
  else if (byte >= 0xC2 && byte <= 0xDF) length = 2;
  else if (byte >= 0xE0 && byte <= 0xEF) length = 3;
  else if (byte >= 0xF0 && byte <= 0xF4) length = 4;
  if (length <= 1) return length;
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  if (length > 2) {
    auto second = static_cast<unsigned char>(text[i + 1]);
    // Overlong forms, surrogates and values above U+10FFFF pass the continuation test and show
    // only in the second byte; ED A0 80 would be U+D800.
    if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second > 0x9F) || (byte == 0xF0 && second < 0x90) ||
        (byte == 0xF4 && second > 0x8F)) {
      return 0;
    }
  }
  return length;
}

void put_ascii(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", byte);
      } else {
        out += static_cast<char>(byte);
      }
  }
}

}  // namespace

std::string debug_quoted(std::string_view text, InvalidUtf8 invalid) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      put_ascii(out, byte);
      ++i;
      continue;
    }
    if (invalid == InvalidUtf8::pass_through) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += fmt::format("\\x{:02X}", byte);
      // Skipping a single byte keeps what follows a broken start: E2 82 41 gives \xE2\x82A.
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  out += '"';
  return out;
}

namespace {

// The first `max_bytes` bytes of `text`, moved back to the start of a UTF-8 sequence cut there.
std::string_view head(std::string_view text, std::size_t max_bytes) {
  // The text must be longer than max_bytes because text[cut] is read; both callers check this
  // first. With bytes 61 C3 A9 62 and a limit of 2, A9 is a continuation, so the cut moves back to
  // 1.
  std::size_t cut = max_bytes;
  for (std::size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  return text.substr(0, cut);
}

std::string bytes_left(std::size_t total) { return fmt::format("... ({} bytes)", total); }

}  // namespace

std::string escaped_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      put_ascii(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string quoted_value(std::string_view text, InvalidUtf8 invalid, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return debug_quoted(text, invalid);
  // The limit counts bytes before escaping, and the note lands after the closing quote.
  return debug_quoted(head(text, max_bytes), invalid) + bytes_left(text.size());
}

std::string clipped_value(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(head(text, max_bytes)) + bytes_left(text.size());
}

}  // namespace support
