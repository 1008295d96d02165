#include "support/quote.hpp"

#include <cstddef>

#include <fmt/format.h>

namespace support {
namespace {

// Length of a well-formed UTF-8 sequence starting at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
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
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace support
