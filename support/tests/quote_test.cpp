/*
 * Checks how text is put into quotes, clipped to a byte limit, or has only its control characters
 * escaped. One table of inputs feeds two tests, one per policy for bytes that are not well-formed
 * UTF-8, so each input carries both expected results. The length tests run the quoted and the
 * unquoted form over the same rows, which holds both to the same cut and the same length note.
 */
#include "support/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using support::debug_quoted;
using support::InvalidUtf8;

// Views into string literals, written with the sv suffix so that the length comes from the
// literal: "nul\0end" keeps all seven bytes instead of ending at the NUL.
struct Case {
  std::string_view text;
  std::string_view pass_through;
  std::string_view hex_escape;
};

using namespace std::string_view_literals;

// Both policies agree on ASCII and on well-formed UTF-8; they differ only on malformed bytes.
const Case cases[] = {
    {""sv, R"("")"sv, R"("")"sv},
    {"night_walk"sv, R"("night_walk")"sv, R"("night_walk")"sv},
    {"a\"b\\c"sv, R"("a\"b\\c")"sv, R"("a\"b\\c")"sv},
    {"tab\there\nnl\r"sv, R"("tab\there\nnl\r")"sv, R"("tab\there\nnl\r")"sv},
    {"nul\0end"sv, R"("nul\0end")"sv, R"("nul\0end")"sv},
    {"\x01\x1f\x7f"sv, R"("\u{1}\u{1f}\u{7f}")"sv, R"("\u{1}\u{1f}\u{7f}")"sv},
    {"~ space"sv, R"("~ space")"sv, R"("~ space")"sv},
    {"caf\xC3\xA9"sv, "\"caf\xC3\xA9\""sv, "\"caf\xC3\xA9\""sv},
    {"\xE2\x82\xAC\xF0\x9F\x8E\xB5"sv, "\"\xE2\x82\xAC\xF0\x9F\x8E\xB5\""sv, "\"\xE2\x82\xAC\xF0\x9F\x8E\xB5\""sv},
    {"bad\xFF"sv, "\"bad\xFF\""sv, R"("bad\xFF")"sv},
    {"\x80"sv, "\"\x80\""sv, R"("\x80")"sv},
    // A truncated sequence: the lead byte is escaped, the ASCII after it is quoted as usual.
    {"\xC3\n"sv, "\"\xC3\\n\""sv, R"("\xC3\n")"sv},
    {"\xE2\x82"sv, "\"\xE2\x82\""sv, R"("\xE2\x82")"sv},
    // Overlong forms and surrogates are not well-formed.
    {"\xC0\xAF"sv, "\"\xC0\xAF\""sv, R"("\xC0\xAF")"sv},
    {"\xE0\x80\xAF"sv, "\"\xE0\x80\xAF\""sv, R"("\xE0\x80\xAF")"sv},
    {"\xED\xA0\x80"sv, "\"\xED\xA0\x80\""sv, R"("\xED\xA0\x80")"sv},
    {"\xF4\x90\x80\x80"sv, "\"\xF4\x90\x80\x80\""sv, R"("\xF4\x90\x80\x80")"sv},
};

TEST(DebugQuoted, PassThroughCopiesEveryByteAbove0x7F) {
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.text, InvalidUtf8::pass_through), c.pass_through) << c.text;
  }
}

TEST(DebugQuoted, HexEscapeWritesMalformedBytesAsUpperCaseHex) {
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.text, InvalidUtf8::hex_escape), c.hex_escape) << c.text;
  }
}

TEST(QuotedValue, AValueLongerThanTheLimitShowsItsHeadAndItsLength) {
  struct Row {
    std::string text;
    std::size_t max_bytes;
    // The limit counts bytes of the source, not of the output: with 4, "a\nbcdef" keeps a, the
    // newline, b and c, and the quoted form then spends two characters on the newline.
    std::string quoted, clipped;
  };
  const std::string huge(104857600, '7');
  const Row rows[] = {
      {"46.5", 80, "\"46.5\"", "46.5"},
      {std::string(80, 'a'), 80, "\"" + std::string(80, 'a') + "\"", std::string(80, 'a')},
      {std::string(81, 'a'), 80, "\"" + std::string(80, 'a') + "\"... (81 bytes)", std::string(80, 'a') + "... (81 bytes)"},
      {huge, 80, "\"" + std::string(80, '7') + "\"... (104857600 bytes)", std::string(80, '7') + "... (104857600 bytes)"},
      // escapes count as the one byte they stand for
      {"a\nbcdef", 4, "\"a\\nbc\"... (7 bytes)", "a\nbc... (7 bytes)"},
      // a cut inside a multi-byte character moves before it: "\u00e9" is two bytes
      {"abc\u00e9z", 4, "\"abc\"... (6 bytes)", "abc... (6 bytes)"},
      {"ab\u20acz", 4, "\"ab\"... (6 bytes)", "ab... (6 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 20));
    const std::string quoted = support::quoted_value(row.text, InvalidUtf8::hex_escape, row.max_bytes);
    EXPECT_EQ(quoted, row.quoted);
    EXPECT_EQ(support::clipped_value(row.text, row.max_bytes), row.clipped);
  }
  // 82 is the 80 bytes kept plus two quotes; 15 is the length of "... (100 bytes)".
  EXPECT_EQ(support::quoted_value(std::string(100, 'x'), InvalidUtf8::pass_through).size(), 82u + 15u)
      << "80 bytes by default";
}

TEST(EscapedControls, ControlCharactersAreWrittenAsTheQuotedFormWritesThem) {
  EXPECT_EQ(support::escaped_controls("\x1b]0;title\x07 a\nb\tc\r\x7f \"q\" \\ \u00e9"),
            "\\u{1b}]0;title\\u{7} a\\nb\\tc\\r\\u{7f} \"q\" \\ \u00e9");
  // The explicit length 3 is needed because a view built from a plain char pointer would stop at
  // the NUL.
  EXPECT_EQ(support::escaped_controls(std::string_view("a\0b", 3)), "a\\0b");
}

}  // namespace
