#include "support/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using support::debug_quoted;
using support::InvalidUtf8;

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

}  // namespace
