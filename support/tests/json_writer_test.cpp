/*
 * Compares the exact text a JSON writer returns for nested objects and arrays, floats and strings.
 * Each case chains its calls on a fresh writer and checks the whole result, so a stray space or
 * comma fails it.
 */
#include "support/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace json = support::json;

TEST(JsonWriter, CompactMembersAndElementsInWrittenOrder) {
  json::Writer w;
  w.begin_object()
      .key("data")
      .begin_object()
      .key("level")
      .number(-12.5f)
      .key("positions")
      .begin_array()
      .number(std::uint64_t{120})
      .number(512)
      .number(std::int64_t{-3})
      .end_array()
      .end_object()
      .key("error")
      .null()
      .key("list")
      .begin_array()
      .begin_array()
      .end_array()
      .begin_object()
      .end_object()
      .string("x")
      .raw("true")
      .boolean(false)
      .boolean(true)
      .end_array()
      .end_object();
  EXPECT_EQ(w.text(),
            R"({"data":{"level":-12.5,"positions":[120,512,-3]},"error":null,"list":[[],{},"x",true,false,true]})");
}

TEST(JsonWriter, FloatsReadBackAndNonFiniteIsNull) {
  struct Case {
    float value;
    const char* text;
  };
  // A whole float keeps its fraction, so 1 becomes 1.0, and 0.1f is written as 0.1, without the
  // extra digits it shows once widened to double. JSON has no infinity or NaN, hence null.
  const Case cases[] = {
      {1.0f, "[1.0]"},
      {0.1f, "[0.1]"},
      {-std::numeric_limits<float>::infinity(), "[null]"},
      {std::nanf(""), "[null]"},
      {1e-7f, "[1e-7]"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    w.begin_array().number(c.value).end_array();
    EXPECT_EQ(w.text(), c.text);
  }
}

TEST(JsonWriter, StringsEscapeQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // The length 4 keeps the trailing NUL in the string; built from the pointer alone it would end
  // after three characters and never reach that escape.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\x7f \xc3\xa9 \xff", "\"\x7f \xc3\xa9 \xff\""},  // DEL and every byte above it as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::quoted(c.text), c.quoted);
    json::Writer w;
    // The text serves as key and as value, because both have to escape alike.
    w.begin_object().key(c.text).string(c.text).end_object();
    EXPECT_EQ(w.text(), "{" + c.quoted + ":" + c.quoted + "}");
  }
}
