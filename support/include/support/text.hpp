#pragma once
// Small helpers on text that several front ends and parsers share.
#include <string_view>

namespace support {

// Blank, tab, newline, carriage return, form feed and vertical tab: white space in the C locale.
inline constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";
// Blank and tab only: the optional white space around HTTP header values and their parts.
inline constexpr std::string_view BLANKS = " \t";

// `text` without the characters of `drop` at its beginning and end.
constexpr std::string_view trim(std::string_view text, std::string_view drop = WHITE_SPACE) noexcept {
  const std::size_t begin = text.find_first_not_of(drop);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(drop);
  return text.substr(begin, end - begin + 1);
}

}  // namespace support
