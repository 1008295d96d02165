/*
 * Pins what the JSON decoders accept, the values they build, and the wording and position of the
 * faults they report. The record from `sample_decoder` covers the field kinds, and `read_error`
 * turns an outcome into a string that the tables can compare. Decoding stops at the first fault in
 * text order, so an expected column also tells how far the reading got. `nodes_kept` looks instead
 * at how much of a text is stored when the decoder's shape guides the parse. The last test runs a
 * folder of files through a decoder that skips the value, which leaves the syntax alone to judge.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include "testing/testdata.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace json = support::json;

namespace {

enum class Colour : std::uint8_t { Red = 0, Green = 1, Blue = 2 };

struct Inner {
  std::array<float, 2> pair{};
  Colour colour = Colour::Red;
};

// A record with one field of every kind the decoders offer.
struct Sample {
  std::uint8_t small = 0;
  std::int32_t signed_number = 0;
  std::string name;
  std::optional<bool> flag;
  std::vector<std::uint16_t> list;
  Colour colour = Colour::Green;
  std::optional<Inner> inner;
  std::optional<float> ratio;
};

// The order matters: the message for an unknown variant lists the names as they stand here.
const json::Enumeration<Colour> kColour{{{{"Red", Colour::Red}, {"Green", Colour::Green}, {"Blue", Colour::Blue}}}};

// The order of the calls is part of the format. It sets the places in the array form of a record
// and decides which of several missing fields is named first. Moving a field here changes the
// texts that `ReadsArrayFormWithNullForAbsentOptionals` reads and the messages in `RecordRules`.
json::Record<Sample> sample_decoder() {
  json::Record<Inner> inner("Inner");
  inner.required("pair", &Inner::pair, json::FixedArray<json::Float32, 2>{})
      .required("colour", &Inner::colour, kColour);
  json::Record<Sample> sample("Sample");
  // `tiny` is a second key for the same field. Messages use `small` whichever key the text had.
  sample.required("small", &Sample::small, json::Integer<std::uint8_t>{}, {"tiny"})
      .required("signed", &Sample::signed_number, json::Integer<std::int32_t>{})
      .required("name", &Sample::name, json::String{})
      .optional("flag", &Sample::flag, json::Boolean{})
      .required("list", &Sample::list, json::Sequence{json::Integer<std::uint16_t>{}})
      .with_default("colour", &Sample::colour, kColour, Colour::Green)
      .optional("inner", &Sample::inner, inner)
      .optional("ratio", &Sample::ratio, json::Float32{});
  return sample;
}

std::string read_error(std::string_view text) {
  // Built once and shared by all the calls, since decoding with it is all that happens here.
  static const auto decoder = sample_decoder();
  auto result = json::decode(text, decoder);
  // A marker that is no fault text, so a table can also expect a text to be accepted.
  if (result) return "<accepted>";
  return result.error();
}

TEST(JsonRecord, ReadsObjectFormWithAliasesDefaultsAndUnknownKeys) {
  const auto decoder = sample_decoder();
  // The inner record has its keys in the opposite order to the decoder, which the object form
  // allows. `colour` is left out of the outer record to bring in its default, and the unknown key
  // holds nested containers that must be passed over whole.
  auto sample = json::decode(
      R"({"tiny": 255, "signed": -2147483648, "name": "a\"b\u00e9", "list": [0, 65535],
          "ignored": {"deep": [1, [2, {"x": null}]]}, "inner": {"colour": {"Blue": null}, "pair": [1, 2.5e-1]},
          "ratio": 800})",
      decoder);
  ASSERT_TRUE(sample.has_value()) << sample.error();
  EXPECT_EQ(sample->small, 255);
  EXPECT_EQ(sample->signed_number, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(sample->name, "a\"b\xc3\xa9");
  EXPECT_FALSE(sample->flag.has_value());
  EXPECT_EQ(sample->list, (std::vector<std::uint16_t>{0, 65535}));
  EXPECT_EQ(sample->colour, Colour::Green);
  ASSERT_TRUE(sample->inner.has_value());
  // A variant may be written as a string or, as here, as an object with the name as its one key
  // and `null` as the value.
  EXPECT_EQ(sample->inner->colour, Colour::Blue);
  EXPECT_EQ(sample->inner->pair, (std::array<float, 2>{1.0f, 0.25f}));
  EXPECT_EQ(sample->ratio, 800.0f);
}

TEST(JsonRecord, ReadsArrayFormWithNullForAbsentOptionals) {
  const auto decoder = sample_decoder();
  // Each element goes to the field registered at that place, so `flag` and `ratio` need a `null`
  // to hold theirs. The inner record is in array form as well: first the pair, then the colour.
  auto sample = json::decode(R"([7, -1, "n", null, [], "Red", [[0.1, 3], "Green"], null])", decoder);
  ASSERT_TRUE(sample.has_value()) << sample.error();
  EXPECT_EQ(sample->small, 7);
  EXPECT_EQ(sample->signed_number, -1);
  EXPECT_FALSE(sample->flag.has_value());
  EXPECT_EQ(sample->colour, Colour::Red);
  ASSERT_TRUE(sample->inner.has_value());
  EXPECT_EQ(sample->inner->pair[0], 0.1f);
  EXPECT_FALSE(sample->ratio.has_value());
}

TEST(JsonRecord, FloatsRoundToSinglePrecision) {
  struct Case {
    std::string number;
    float expected;
  };
  // 16777217 lies halfway between the floats 16777216 and 16777218 and goes to the one with the
  // even mantissa. A number too large for a float but not for a double becomes infinite, and one
  // too small becomes zero; neither is refused.
  const std::vector<Case> cases = {
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},
      {"-5", -5.0f},
      {"1e-50", 0.0f},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e39", -std::numeric_limits<float>::infinity()},
      {"18446744073709551616", 18446744073709551616.0f},
  };
  const auto decoder = sample_decoder();
  for (const auto& c : cases) {
    // The other keys are the required fields with the shortest values they allow, so only `ratio`
    // decides the outcome.
    auto sample = json::decode(R"({"small":1,"signed":1,"name":"","list":[],"ratio":)" + c.number + "}", decoder);
    ASSERT_TRUE(sample.has_value()) << c.number << ": " << sample.error();
    EXPECT_EQ(sample->ratio, c.expected) << c.number;
  }
}

TEST(JsonFloat64, KeepsDoublePrecisionAndRefusesWhatIsNoNumber) {
  struct Case {
    std::string text;
    std::optional<double> expected;  // none: refused with `message`
    std::string message;
  };
  // 18446744073709551615 is one below 2 to the 64th and has no exact double, so it is read as the
  // nearest one. Unlike 1e39 for a float field, 1e400 is beyond a double and is refused.
  const std::vector<Case> cases = {
      {"45.772183333", 45.772183333, ""},
      {"-14", -14.0, ""},
      {"18446744073709551615", 18446744073709551615.0, ""},
      {"1e300", 1e300, ""},
      {"1e400", std::nullopt, "number out of range at line 1 column 5"},
      {"\"45.7\"", std::nullopt, "invalid type: string \"45.7\", expected f64 at line 1 column 6"},
      {"null", std::nullopt, "invalid type: null, expected f64 at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto value = json::decode(c.text, json::Float64{});
    if (c.expected) {
      ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error();
      EXPECT_EQ(*value, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(value.has_value()) << c.text;
      EXPECT_EQ(value.error(), c.message) << c.text;
    }
  }
}

struct ErrorCase {
  std::string text;
  std::string message;
};

TEST(JsonErrors, TypedFaultsNameWhatWasFoundAndWanted) {
  // A scalar of the wrong kind is reported at its last byte: `{"small": ` takes 10 bytes, so 256
  // ends at column 13. A container is reported at its opening bracket, column 11, before its
  // contents are read. Floating-point numbers are written out anew in the message, so 1e2 appears
  // as `100.0`. The missing `signed` and `name` are not mentioned, because the fault in `small`
  // comes first.
  const std::vector<ErrorCase> cases = {
      {R"({"small": 256})", "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {R"({"small": -1})", "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"small": 1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 13"},
      {R"({"small": 1e2})", "invalid type: floating point `100.0`, expected u8 at line 1 column 13"},
      {R"({"small": 1e16})", "invalid type: floating point `1e16`, expected u8 at line 1 column 14"},
      {R"({"small": 1e-7})", "invalid type: floating point `1e-7`, expected u8 at line 1 column 14"},
      {R"({"small": "7"})", "invalid type: string \"7\", expected u8 at line 1 column 13"},
      {R"({"small": "a\nb"})", "invalid type: string \"a\\nb\", expected u8 at line 1 column 16"},
      {R"({"small": null})", "invalid type: null, expected u8 at line 1 column 14"},
      {R"({"small": [1]})", "invalid type: sequence, expected u8 at line 1 column 11"},
      {R"({"small": {}})", "invalid type: map, expected u8 at line 1 column 11"},
      {R"({"small": 1, "signed": 2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 33"},
      {R"({"small": 1, "signed": -2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 34"},
      {R"({"small": 1, "signed": 1, "name": 5})", "invalid type: integer `5`, expected a string at line 1 column 35"},
      {R"({"small": 1, "signed": 1, "name": "", "flag": 1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 47"},
      {R"({"small": 1, "signed": 1, "name": "", "list": {"a": 1}})",
       "invalid type: map, expected a sequence at line 1 column 47"},
      {R"({"small": 1, "signed": 1, "name": "", "list": [], "ratio": true})",
       "invalid type: boolean `true`, expected f32 at line 1 column 63"},
      {"true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {"-3", "invalid type: integer `-3`, expected struct Sample at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonErrors, RecordRules) {
  // A duplicate is reported at the end of the second key and a missing field at the closing brace.
  // A variant that is neither string nor object is reported at the first byte of its value, column
  // 61, while an unknown name is reported at the end of that name. Too few elements show at the
  // closing bracket and too many at the first one that is not wanted. In the array form `[1, 2,
  // "x", null]` the four places end just before `list`, which is required, hence the length 4.
  const std::vector<ErrorCase> cases = {
      {R"({"small": 1, "tiny": 2})", "duplicate field `small` at line 1 column 19"},
      {R"({"small": 1, "small": [)", "duplicate field `small` at line 1 column 20"},
      {R"({"signed": 1})", "missing field `small` at line 1 column 13"},
      {R"({"small": 1, "name": "x"})", "missing field `signed` at line 1 column 25"},
      {"{\n  \"small\": 1,\n  \"signed\": 1\n}", "missing field `name` at line 4 column 1"},
      {R"({"small": 1, "signed": 1, "name": "", "list": [], "colour": null})", "expected value at line 1 column 61"},
      {R"({"small": 1, "signed": 1, "name": "", "list": [], "colour": 2})", "expected value at line 1 column 61"},
      {R"({"small": 1, "signed": 1, "name": "", "list": [], "colour": "Pink"})",
       "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue` at line 1 column 66"},
      {R"({"small": 1, "signed": 1, "name": "", "list": [], "colour": {"Pink": null}})",
       "unknown variant `Pink`, expected one of `Red`, `Green`, `Blue` at line 1 column 67"},
      {R"({"small": 1, "signed": 1, "name": "", "list": [], "colour": {"Red": 1}})",
       "invalid type: integer `1`, expected unit at line 1 column 69"},
      {R"({"small": 1, "signed": 1, "name": "", "list": [], "inner": {"pair": [1], "colour": "Red"}})",
       "invalid length 1, expected an array of length 2 at line 1 column 71"},
      {R"({"small": 1, "signed": 1, "name": "", "list": [], "inner": {"pair": [1, 2, 3], "colour": "Red"}})",
       "trailing characters at line 1 column 76"},
      {R"([1, 2, "x", null])", "invalid length 4, expected struct Sample with 8 elements at line 1 column 17"},
      {R"([1, 2, "x", null, [], "Red", null, null, 9])", "trailing characters at line 1 column 42"},
      {R"([])", "invalid length 0, expected struct Sample with 8 elements at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonErrors, SyntaxFaultsUseTheReadersWording) {
  // When the text ends too soon, the position is that of the last byte, or column 0 where the line
  // has none. A broken word is reported at the byte that does not fit: in `nul}` that is the
  // brace. Bad UTF-8 is reported at the closing quote, so a string cut off before its quote counts
  // as ended text, even in the middle of a character. The case with a zero byte is built as a
  // `std::string` so that the byte belongs to the text.
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"small")", "EOF while parsing an object at line 1 column 8"},
      {R"({"small":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"small":1)", "EOF while parsing an object at line 1 column 10"},
      {R"({"small":1,)", "EOF while parsing a value at line 1 column 11"},
      {R"({"small)", "EOF while parsing a string at line 1 column 7"},
      {R"({"small" 1})", "expected `:` at line 1 column 10"},
      {R"({"small":1 "x":2})", "expected `,` or `}` at line 1 column 12"},
      {R"({"small":1,})", "trailing comma at line 1 column 12"},
      {R"({"small":1,"list":[1,]})", "trailing comma at line 1 column 22"},
      {R"({"small":1,"list":[1 2]})", "expected `,` or `]` at line 1 column 22"},
      {R"({"small":1,"list":[1)", "EOF while parsing a list at line 1 column 20"},
      {R"({"small":1,"list":[)", "EOF while parsing a list at line 1 column 19"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"small":x})", "expected value at line 1 column 10"},
      {R"({"small":nul})", "expected ident at line 1 column 13"},
      {R"({"small":-})", "invalid number at line 1 column 11"},
      {R"({"small":01})", "invalid number at line 1 column 11"},
      {R"({"small":1.})", "invalid number at line 1 column 12"},
      {R"({"small":1e+})", "invalid number at line 1 column 13"},
      {R"({"small":1e999})", "number out of range at line 1 column 14"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"\u00G0"})", "invalid escape at line 1 column 14"},
      {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"a\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"name\":\"\xf4\x8f", "EOF while parsing a string at line 1 column 11"},
      {"{\"name\":\"\xc3\"}", "invalid unicode code point at line 1 column 11"},
      {std::string("{\"small\":1,\"signed\":1,\"name\":\"\",\"list\":[]}") + '\0',
       "trailing characters at line 1 column 43"},
      {"{\"small\":1,\"signed\":1,\"name\":\"\",\"list\":[]} x", "trailing characters at line 1 column 44"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// These cases pin the order between kinds of fault. A reader that checked the syntax of the whole
// text before any types would report the missing value after `signed` in the first case, and one
// that looked for missing fields last would report the trailing `x` in the second.
TEST(JsonErrors, FirstFaultInDocumentOrderWins) {
  const std::vector<ErrorCase> cases = {
      // a type error before a later syntax error
      {R"({"small": "x", "signed": })", "invalid type: string \"x\", expected u8 at line 1 column 13"},
      // a missing field before trailing characters
      {"{}  x", "missing field `small` at line 1 column 2"},
      // a syntax error inside a skipped value comes before the missing fields
      {R"({"unknown": [1, 2,]})", "trailing comma at line 1 column 19"},
      // a syntax error before a later type error
      {R"({"small": 1 "signed": "x"})", "expected `,` or `}` at line 1 column 13"},
      // a duplicate key before its broken value
      {R"({"small": 1, "small")", "duplicate field `small` at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonErrors, NestingIsBoundedWithOneMessage) {
  // Far more brackets than the limit, so a reader that went down a level for each of them without
  // counting would use a very deep stack. Reading must stop at the 128th.
  const std::string deep(100000, '[');
  auto skipped = json::decode(deep, json::Skip{});
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error(), "recursion limit exceeded at line 1 column 128");
  // Read as a record, the first element is already of the wrong type.
  EXPECT_EQ(read_error(deep), "invalid type: sequence, expected u8 at line 1 column 2");
  // As a skipped value inside the record the limit holds the same way.
  std::string nested = R"({"unknown": )" + std::string(200, '[') + std::string(200, ']') + "}";
  // The object is the first level, so the 127th bracket opens level 128. The key part before the
  // brackets takes 12 bytes, and 12 + 127 gives column 139. In the text below, the object and 126
  // arrays make exactly 127 levels.
  EXPECT_EQ(read_error(nested), "recursion limit exceeded at line 1 column 139");
  // 127 levels are still read.
  std::string fine = R"({"small":1,"signed":1,"name":"","list":[],"x":)" + std::string(126, '[') +
                     std::string(126, ']') + "}";
  EXPECT_EQ(read_error(fine), "<accepted>");
}

TEST(JsonNumbers, BeyondDoubleRangeIsRefusedOnlyWhereRead) {
  // Left without its closing brace, so each case can add its own member. It is 41 bytes long:
  // `,"ratio":` ends at column 50 and `1e400` at column 55.
  const std::string head = R"({"small":1,"signed":1,"name":"","list":[])";
  struct Case {
    std::string text;
    std::string outcome;  // "<accepted>" or the message
  };
  // The case with 400 sevens stands in `name`, which wants a string. The number is still reported
  // as out of range and not as the wrong type, so the range is checked before the type. The same
  // digits under an unknown key do no harm, since nothing reads them as a number.
  const std::vector<Case> cases = {
      // zero stays zero whatever its exponent
      {head + R"(,"ratio":0e99999999999})", "<accepted>"},
      {head + R"(,"ratio":-0.000E+400})", "<accepted>"},
      // skipped under an unknown key, however large
      {head + R"(,"unknown":1e400})", "<accepted>"},
      {head + R"(,"unknown":[-)" + std::string(400, '9') + R"(, {"x": 2e999}]})", "<accepted>"},
      // read by a field, it is out of range
      {head + R"(,"ratio":1e400})", "number out of range at line 1 column 55"},
      {R"({"small":1e400})", "number out of range at line 1 column 14"},
      {R"({"small":1,"signed":1,"name":)" + std::string(400, '7') + "}", "number out of range at line 1 column 429"},
      // a fault before it still comes first, one after it still comes later
      {R"({"small":"x","unknown":1e400})", "invalid type: string \"x\", expected u8 at line 1 column 12"},
      {head + R"(,"unknown":1e400,})", "trailing comma at line 1 column 59"},
  };
  // Cut to 80 characters because some of the texts hold 400 digits.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.outcome) << c.text.substr(0, 80);

  // Strings that look like such numbers keep their text.
  const auto decoder = sample_decoder();
  // The escaped quote must not end the string, or `7e777` would be taken for a number outside it.
  auto sample = json::decode(R"({"small":1,"signed":1,"name":"1e400 -0e99999 \" 7e777","list":[],"x":5e5000})", decoder);
  ASSERT_TRUE(sample.has_value()) << sample.error();
  EXPECT_EQ(sample->name, "1e400 -0e99999 \" 7e777");
  auto zero = json::decode(head + R"(,"ratio":0e99999999999})", decoder);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->ratio, 0.0f);
}

TEST(JsonErrors, BadUnicodeEscapeIsReportedAtTheOffendingCharacter) {
  const std::vector<ErrorCase> cases = {
      {R"({"name":"\uG000"})", "invalid escape at line 1 column 12"},
      {R"({"name":"\u0G00"})", "invalid escape at line 1 column 13"},
      {R"({"name":"\u00G0"})", "invalid escape at line 1 column 14"},
      {R"({"name":"\u000G"})", "invalid escape at line 1 column 15"},
      // a short escape with four characters after the "u": the closing quote is the fault, not
      // what follows it
      {R"({"name":"\u12"})", "invalid escape at line 1 column 14"},
      {"{\"name\":\"\\u1\"}\n\n", "invalid escape at line 1 column 13"},
      // fewer than four characters left after the "u": the text ends inside the string
      {R"({"albumName":"\u1"})", "EOF while parsing a string at line 1 column 19"},
      {R"({"name":"\u1)", "EOF while parsing a string at line 1 column 12"},
      {R"({"name":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {R"({"name":"\u123)", "EOF while parsing a string at line 1 column 14"},
      {R"({"name":"\uD800\u12)", "EOF while parsing a string at line 1 column 19"},
      // in the second half of a surrogate pair
      {R"({"name":"\uD800\uDZ00"})", "invalid escape at line 1 column 19"},
      // the text ends inside the escape
      {R"({"name":"\u00)", "EOF while parsing a string at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonErrors, CommaThenBracketAfterAFullFixedArrayIsATrailingComma) {
  const std::string head = R"({"small":1,"signed":1,"name":"","list":[],"inner":{"pair":)";
  // The head takes 58 bytes, so the comma after the second element is at column 63 and what
  // follows it at column 64. That byte decides the message: a closing bracket makes it a trailing
  // comma, anything else trailing characters. In `[1,2,3,]` the third element comes first, so the
  // comma at the end is never reached. White space before the bracket only moves the position,
  // even onto the next line.
  const std::vector<ErrorCase> cases = {
      {head + R"([1,2,],"colour":"Red"}})", "trailing comma at line 1 column 64"},
      {head + "[1,2 ,\n ]}}", "trailing comma at line 2 column 2"},
      // more elements than wanted stay trailing characters
      {head + R"([1,2,3],"colour":"Red"}})", "trailing characters at line 1 column 64"},
      {head + R"([1,2,3,],"colour":"Red"}})", "trailing characters at line 1 column 64"},
      // the array form of a record
      {R"([1, 2, "x", null, [], "Red", null, null,])", "trailing comma at line 1 column 41"},
      {R"([1, 2, "x", null, [], "Red", null, null, ])", "trailing comma at line 1 column 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// How many nodes a decoder's reading keeps of a text.
std::size_t nodes_kept(const std::string& text) {
  static const auto decoder = sample_decoder();
  // The shape describes which parts of a text the decoder will read. The parser goes by it when it
  // chooses what to store, which is why the count depends on the decoder and not on the text
  // alone.
  const auto shape = json::shape_of(decoder);
  return json::Document::parse(text, shape.get()).node_count();
}

// `zeros(3)` gives `[0,0,0]`. For a count above zero the text has 2 * count + 1 bytes, which the
// sizes below can be checked against.
std::string zeros(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

TEST(JsonShape, UnknownKeysAndUnreadContentsAreNotStored) {
  // `list` is left out so that the cases can fill it themselves.
  const std::string head = R"({"small":1,"signed":1,"name":"")";
  // the root, four keys and their values
  const std::size_t base = nodes_kept(head + R"(,"list":[]})");
  EXPECT_EQ(base, 9u);
  // Whatever an unknown key holds, nothing of it is kept.
  EXPECT_EQ(nodes_kept(head + R"(,"list":[],"unknown":)" + zeros(100000) + "}"), base);
  // Objects inside the unknown value are dropped like arrays, keys included.
  EXPECT_EQ(nodes_kept(head + R"(,"list":[],"unknown":{"a":)" + zeros(1000) + R"(,"b":{"c":"d"}}})"), base);
  // A scalar field handed a container keeps the container only, to refuse it.
  EXPECT_EQ(nodes_kept(R"({"small":)" + zeros(1000) + "}"), 3u);
  // A fixed-length array keeps one element past its length (key and object, key and array, 2 + 1).
  EXPECT_EQ(nodes_kept(head + R"(,"list":[],"inner":{"pair":)" + zeros(1000) + "}}"), base + 2 + 2 + 3);
  // What is read is kept: one node per element.
  EXPECT_EQ(nodes_kept(head + R"(,"list":)" + zeros(1000) + "}"), base + 1000);

  // Dropped values are still read through: their faults are reported, in text order.
  const std::string big = zeros(50000);
  // The closing bracket of the array is replaced by `,]`. After the head come 11 bytes of
  // `,"unknown":`, then the array with the comma in place of its bracket, which is `big.size()`
  // bytes, and the bracket is one further.
  EXPECT_EQ(read_error(head + R"(,"unknown":)" + big.substr(0, big.size() - 1) + ",]}"),
            "trailing comma at line 1 column " + std::to_string(head.size() + 11 + big.size() + 1));
  // `list` is missing from this text too, but that would only show at the closing brace, after the
  // fault in the dropped value. The `]` after `tru` is at column 59.
  EXPECT_EQ(read_error(head + R"(,"unknown":{"a":[1,{"b":tru}]}})"), "expected ident at line 1 column 59");
  EXPECT_EQ(read_error(head + R"(,"unknown":"\u12x"})"), "invalid escape at line 1 column 48");
  EXPECT_EQ(read_error(head + R"(,"list":[],"unknown":[01]})"), "invalid number at line 1 column 55");
}

TEST(JsonText, PositionsCountBytesOfTheLine) {
  const std::string text = "ab\ncd\n\nef";
  EXPECT_EQ(json::position_of(text, 0), (json::Position{1, 0}));
  EXPECT_EQ(json::position_of(text, 2), (json::Position{1, 2}));
  EXPECT_EQ(json::position_of(text, 3), (json::Position{2, 0}));
  EXPECT_EQ(json::position_of(text, 5), (json::Position{2, 2}));
  EXPECT_EQ(json::position_of(text, 7), (json::Position{4, 0}));
  // An offset past the end is taken as the end of the text, which is 9 bytes long.
  EXPECT_EQ(json::position_of(text, 99), (json::Position{4, 2}));
}

// Opened as binary so that the bytes reach the decoder unchanged, line ends included. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(JsonConformance, PublicParsingSuite) {
  SORVANE_TESTDATA_OR_SKIP(folder, "json/test_parsing");
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    // `Skip` asks for no type, so a text can fail only on its syntax or its nesting.
    auto result = json::decode(text, json::Skip{});
    // The prefix of the file name holds the expected outcome: `y_` must be accepted and `n_`
    // refused. Files with another prefix may go either way, but a refusal still needs a message
    // with a position.
    if (name.starts_with("y_")) {
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(result.has_value()) << name;
    }
    if (!result) {
      // One message, positioned.
      EXPECT_NE(result.error().find(" at line "), std::string::npos) << name;
    }
    ++checked;
  }
  // Without this the test would pass on an empty or half-filled folder, because the loop would
  // have little or nothing to check.
  EXPECT_GT(checked, 300u);
}

}  // namespace
