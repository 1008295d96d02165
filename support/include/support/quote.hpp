#pragma once
// Text shown in double quotes for a reader of the log, so that the exact bytes are visible.
#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// What happens to bytes that are not part of a well-formed UTF-8 sequence.
enum class InvalidUtf8 {
  // Copied as they are (for text that is known to be UTF-8 already, such as parsed JSON strings).
  pass_through,
  // Written as \xHH in upper-case hex (for paths and other raw byte strings).
  hex_escape,
};

// `text` in double quotes with \" \\ \n \r \t \0 escapes; other control characters and DEL as
// \u{..} in lower-case hex; well-formed multi-byte UTF-8 sequences copied as they are; bytes of
// malformed sequences as `invalid` says.
std::string debug_quoted(std::string_view text, InvalidUtf8 invalid);

// `text` with its control characters and DEL written as `debug_quoted` writes them (\n, \t,
// \u{1b}, ...) and everything else as it is: for lines of text output that carry names from
// outside, so that a name cannot move the cursor, retitle the terminal or split a line.
std::string escaped_controls(std::string_view text);

// How much of a value our own messages show: a line stays readable and a hostile value of
// megabytes costs no more than a short one.
inline constexpr std::size_t SHOWN_VALUE_BYTES = 80;

// A value for a message: `debug_quoted` of the whole text when it holds at most `max_bytes`
// bytes; otherwise of its first `max_bytes` bytes (cut before a multi-byte character rather than
// inside it), followed by "... (N bytes)" with the whole text's length.
std::string quoted_value(std::string_view text, InvalidUtf8 invalid, std::size_t max_bytes = SHOWN_VALUE_BYTES);

// The same without quotes and escapes, for a text already known to be printable (a number as
// written, an element name): the whole text, or its first `max_bytes` bytes and "... (N bytes)".
std::string clipped_value(std::string_view text, std::size_t max_bytes = SHOWN_VALUE_BYTES);

}  // namespace support
