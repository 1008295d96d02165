#pragma once
// Text shown in double quotes for a reader of the log, so that the exact bytes are visible.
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

}  // namespace support
