#include "support/json.hpp"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "support/quote.hpp"

namespace support::json {
namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The reader's input: a private copy of the text read by offset. Positions are worked out from
// the offset only when an error is reported, which keeps Take() trivial. Strings are unescaped in
// place (the reader's in-situ mode), over bytes already read, so the reader never needs its own
// growing buffer; everything else looks at the caller's untouched text.
class TextStream {
 public:
  using Ch = char;
  explicit TextStream(std::string_view text) : buffer_(text) {}
  Ch Peek() const { return offset_ < buffer_.size() ? buffer_[offset_] : '\0'; }
  Ch Take() { return offset_ < buffer_.size() ? buffer_[offset_++] : '\0'; }
  std::size_t Tell() const { return offset_; }
  Ch* PutBegin() {
    write_ = offset_;
    return buffer_.data() + write_;
  }
  // The reader keeps putting bytes while it takes '\0' at the end of a broken text; those are
  // dropped (the string is refused anyway).
  void Put(Ch c) {
    if (write_ < buffer_.size()) buffer_[write_] = c;
    ++write_;
  }
  void Flush() {}
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(buffer_.data() + write_ - begin); }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t write_ = 0;
};

Node node_of(Node::Kind kind) {
  Node node;
  node.kind = kind;
  return node;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07u;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) return false;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

// Builds the tree from the reader's events. Containers under construction sit on a stack and move
// into their parent when they close (or when the text breaks off).
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  TreeBuilder(std::string_view text, const TextStream& stream) : text_(text), stream_(stream) {}

  bool Null() { return scalar(node_of(Node::Kind::Null), 4); }
  bool Bool(bool value) {
    Node node = node_of(Node::Kind::Boolean);
    node.boolean = value;
    return scalar(std::move(node), value ? 4 : 5);
  }
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    // The number's own bytes, from the untouched text.
    return number(text_.substr(stream_.Tell() - length, length));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::size_t end = stream_.Tell();
    // Raw bytes are validated by the reader; an escaped lone surrogate is what can still slip by.
    if (!valid_utf8(std::string_view(text, length))) return fail("lone leading surrogate in hex escape", end);
    Node node = node_of(Node::Kind::String);
    node.text.assign(text, length);
    node.begin = value_begin();
    node.end = end;
    return finish(std::move(node));
  }
  bool StartObject() { return open(Node::Kind::Object); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::size_t end = stream_.Tell();
    if (!valid_utf8(std::string_view(text, length))) return fail("lone leading surrogate in hex escape", end);
    Member member;
    member.key.assign(text, length);
    member.key_end = end;
    open_.back().members.push_back(std::move(member));
    last_end_ = end;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Node::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Moves whatever is still open into its parent, marked unfinished.
  void unwind() {
    while (!open_.empty()) {
      Node node = std::move(open_.back());
      open_.pop_back();
      node.closed = false;
      node.end = stream_.Tell();
      attach(std::move(node));
    }
  }

  std::optional<Node> take_root() { return std::move(root_); }
  const std::optional<Error>& own_error() const { return own_error_; }
  std::size_t last_end() const { return last_end_; }
  const Node* innermost() const { return open_.empty() ? nullptr : &open_.back(); }

 private:
  bool fail(std::string message, std::size_t index) {
    own_error_ = Error{std::move(message), index};
    return false;
  }

  // First character of the value whose last character was just read.
  std::size_t value_begin() const {
    std::size_t i = last_end_;
    while (i < text_.size() && (is_blank(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    return i;
  }

  bool scalar(Node node, std::size_t length) {
    node.end = stream_.Tell();
    node.begin = node.end - length;
    return finish(std::move(node));
  }

  bool number(std::string_view raw) {
    const std::size_t end = stream_.Tell();
    // A leading zero stands alone: "01" is not a number.
    std::string_view unsigned_part = raw.front() == '-' ? raw.substr(1) : raw;
    if (unsigned_part == "0" && end < text_.size() && is_digit(text_[end])) return fail("invalid number", end + 1);

    Node node;
    node.begin = end - raw.size();
    node.end = end;
    const bool integral = raw.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
      std::uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), magnitude);
      if (ec == std::errc{} && ptr == unsigned_part.data() + unsigned_part.size()) {
        if (raw.front() != '-') {
          node.kind = Node::Kind::Unsigned;
          node.unsigned_value = magnitude;
          return finish(std::move(node));
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (magnitude != 0 && magnitude <= kMinMagnitude) {
          node.kind = Node::Kind::Signed;
          node.signed_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(magnitude);
          return finish(std::move(node));
        }
      }
      // Too large for 64 bits, or "-0": it reads as a float.
    }
    auto value = parse_double(raw);
    if (!value) return fail("number out of range", end);
    node.kind = Node::Kind::Float;
    node.float_value = *value;
    return finish(std::move(node));
  }

  // Correctly rounded; underflow gives zero, overflow gives none.
  static std::optional<double> parse_double(std::string_view raw) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    if (ec == std::errc{}) return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range either way: decide by the decimal magnitude of the value.
    const bool negative = raw.front() == '-';
    std::string_view body = negative ? raw.substr(1) : raw;
    std::size_t exponent_at = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, exponent_at);
    long long exponent = 0;
    if (exponent_at != std::string_view::npos) {
      std::string_view digits = body.substr(exponent_at + 1);
      bool exponent_negative = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
      for (char c : digits) {
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
      }
      if (exponent_negative) exponent = -exponent;
    }
    std::size_t point = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    long long magnitude = 0;
    std::size_t first = whole.find_first_not_of('0');
    if (first != std::string_view::npos) {
      magnitude = static_cast<long long>(whole.size() - first);
    } else {
      std::size_t nonzero = fraction.find_first_not_of('0');
      magnitude = nonzero == std::string_view::npos ? -1'000'000'000LL : -static_cast<long long>(nonzero);
    }
    if (magnitude + exponent > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }

  bool open(Node::Kind kind) {
    const std::size_t bracket = stream_.Tell() - 1;
    if (open_.size() >= kMaxDepth) return fail("recursion limit exceeded", bracket + 1);
    Node node = node_of(kind);
    node.begin = bracket;
    open_.push_back(std::move(node));
    last_end_ = stream_.Tell();
    return true;
  }

  bool close() {
    Node node = std::move(open_.back());
    open_.pop_back();
    node.end = stream_.Tell();
    return finish(std::move(node));
  }

  bool finish(Node node) {
    last_end_ = node.end;
    attach(std::move(node));
    return true;
  }

  void attach(Node node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    Node& parent = open_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.elements.push_back(std::move(node));
    } else {
      Member& member = parent.members.back();
      member.value = std::move(node);
      member.has_value = true;
    }
  }

  std::string_view text_;
  const TextStream& stream_;
  std::vector<Node> open_;
  std::optional<Node> root_;
  std::optional<Error> own_error_;
  std::size_t last_end_ = 0;
};

// Turns the reader's error into this reader's wording and position.
class SyntaxErrorMapper {
 public:
  SyntaxErrorMapper(std::string_view text, const TreeBuilder& builder) : text_(text), builder_(builder) {}

  Error map(rapidjson::ParseErrorCode code, std::size_t offset) const {
    using rapidjson::ParseErrorCode;
    const bool at_end = offset >= text_.size();
    switch (code) {
      case rapidjson::kParseErrorObjectMissName: {
        const Node* object = builder_.innermost();
        const bool after_comma = object != nullptr && !object->members.empty();
        if (at_end) return eof(after_comma ? "EOF while parsing a value" : "EOF while parsing an object");
        if (after_comma && text_[offset] == '}') return at(offset, "trailing comma");
        return at(offset, "key must be a string");
      }
      case rapidjson::kParseErrorObjectMissColon:
        return at_end ? eof("EOF while parsing an object") : at(offset, "expected `:`");
      case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
        return at_end ? eof("EOF while parsing an object") : at(offset, "expected `,` or `}`");
      case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
        return at_end ? eof("EOF while parsing a list") : at(offset, "expected `,` or `]`");
      default:
        return value_error(code, offset);
    }
  }

 private:
  Error at(std::size_t offset, std::string message) const { return Error{std::move(message), offset + 1}; }
  Error eof(std::string message) const { return Error{std::move(message), text_.size()}; }
  std::size_t skip_blanks(std::size_t i) const {
    while (i < text_.size() && is_blank(text_[i])) ++i;
    return i;
  }

  // A fault where a value was expected, or inside one.
  Error value_error(rapidjson::ParseErrorCode code, std::size_t offset) const {
    // The value starts after blanks and the one separator the reader accepted before it.
    std::size_t start = skip_blanks(builder_.last_end());
    if (start < offset && (text_[start] == ',' || text_[start] == ':')) start = skip_blanks(start + 1);
    const Node* container = builder_.innermost();
    const bool in_array = container != nullptr && container->kind == Node::Kind::Array;
    if (start >= text_.size()) {
      const bool first_in_array = in_array && container->elements.empty();
      return eof(first_in_array ? "EOF while parsing a list" : "EOF while parsing a value");
    }
    const char first = text_[start];
    if (first == ']' && in_array && !container->elements.empty()) return at(start, "trailing comma");
    if (first == 't' || first == 'f' || first == 'n') return literal_error(start);
    if (first == '-' || is_digit(first)) {
      if (code == rapidjson::kParseErrorNumberTooBig) {
        std::size_t end = start + 1;
        while (end < text_.size() && (is_digit(text_[end]) || std::strchr(".eE+-", text_[end]) != nullptr)) ++end;
        return Error{"number out of range", end};
      }
      if (offset >= text_.size()) return eof("EOF while parsing a value");
      return at(offset, "invalid number");
    }
    if (first == '"') return string_error(code, offset);
    return at(start, "expected value");
  }

  Error literal_error(std::size_t start) const {
    std::string_view word = text_[start] == 't' ? "true" : text_[start] == 'f' ? "false" : "null";
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (start + i >= text_.size()) return eof("EOF while parsing a value");
      if (text_[start + i] != word[i]) return at(start + i, "expected ident");
    }
    return at(start, "expected value");
  }

  Error string_error(rapidjson::ParseErrorCode code, std::size_t offset) const {
    switch (code) {
      case rapidjson::kParseErrorStringMissQuotationMark:
        if (offset >= text_.size()) return eof("EOF while parsing a string");
        return control_character(offset);
      case rapidjson::kParseErrorStringEscapeInvalid:
        if (text_[offset] != '\\') return control_character(offset);
        if (offset + 1 >= text_.size()) return eof("EOF while parsing a string");
        return at(offset + 1, "invalid escape");
      case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
        return unicode_escape_error(offset);
      case rapidjson::kParseErrorStringInvalidEncoding:
        return invalid_encoding(offset);
      default:
        return at(offset, "expected value");
    }
  }

  Error control_character(std::size_t offset) const {
    return at(offset, "control character (\\u0000-\\u001F) found while parsing a string");
  }

  // `backslash` starts a \uXXXX escape (possibly the first of a surrogate pair).
  Error unicode_escape_error(std::size_t backslash) const {
    auto hex_at = [&](std::size_t from) -> std::optional<Error> {
      for (std::size_t i = 0; i < 4; ++i) {
        if (from + i >= text_.size()) return eof("EOF while parsing a string");
      }
      for (std::size_t i = 0; i < 4; ++i) {
        if (!is_hex(text_[from + i])) return at(from + 3, "invalid escape");
      }
      return std::nullopt;
    };
    if (auto bad = hex_at(backslash + 2)) return *bad;
    const std::size_t second = backslash + 6;
    if (second + 1 >= text_.size() || text_[second] != '\\' || text_[second + 1] != 'u') {
      if (second >= text_.size()) return eof("EOF while parsing a string");
      return at(second - 1, "lone leading surrogate in hex escape");
    }
    if (auto bad = hex_at(second + 2)) return *bad;
    return at(second + 5, "lone leading surrogate in hex escape");
  }

  // Bad UTF-8 is reported when the string ends, unless the string breaks earlier.
  Error invalid_encoding(std::size_t offset) const {
    for (std::size_t i = offset; i < text_.size(); ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') return at(i, "invalid unicode code point");
      if (c < 0x20) return control_character(i);
      if (c == '\\') {
        if (i + 1 >= text_.size()) break;
        ++i;
        if (std::strchr("\"\\/bfnrtu", text_[i]) == nullptr || text_[i] == '\0') return at(i, "invalid escape");
      }
    }
    return eof("EOF while parsing a string");
  }

  std::string_view text_;
  const TreeBuilder& builder_;
};

}  // namespace

Position position_of(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::string_view before = text.substr(0, index);
  std::size_t last_newline = before.rfind('\n');
  std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  return Position{lines + 1, index - line_start};
}

Document Document::parse(std::string_view text) {
  Document document;
  document.text_ = text;
  TextStream stream(text);
  TreeBuilder builder(text, stream);
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination && builder.own_error()) {
      document.syntax_error_ = *builder.own_error();
    } else {
      document.syntax_error_ = SyntaxErrorMapper(text, builder).map(result.Code(), result.Offset());
    }
    builder.unwind();
  }
  document.root_ = builder.take_root();
  return document;
}

std::optional<Error> Document::trailing_error() const {
  if (!root_ || syntax_error_) return std::nullopt;
  std::size_t i = root_->end;
  while (i < text_.size() && is_blank(text_[i])) ++i;
  if (i >= text_.size()) return std::nullopt;
  return Error{"trailing characters", i + 1};
}

std::string Document::describe(const Error& error) const {
  Position position = position_of(text_, error.index);
  return fmt::format("{} at line {} column {}", error.message, position.line, position.column);
}

Error Context::unfinished() const {
  if (document_.syntax_error()) return *document_.syntax_error();
  return Error{"EOF while parsing a value", text().size()};
}

namespace {
// Scalars are pointed at by their last character, containers by their opening bracket.
std::size_t index_of(const Node& node) {
  if (node.kind == Node::Kind::Array || node.kind == Node::Kind::Object) return node.begin + 1;
  return node.end;
}
}  // namespace

Error Context::invalid_type(const Node& node, std::string_view expected) const {
  return Error{fmt::format("invalid type: {}, expected {}", unexpected_text(node), expected), index_of(node)};
}

Error Context::invalid_value(const Node& node, std::string_view expected) const {
  return Error{fmt::format("invalid value: {}, expected {}", unexpected_text(node), expected), index_of(node)};
}

Error Context::invalid_length(const Node& array, std::size_t length, std::string_view expected) const {
  return Error{fmt::format("invalid length {}, expected {}", length, expected), array.end};
}

Error Context::missing_field(const Node& object, std::string_view key) const {
  return Error{fmt::format("missing field `{}`", key), object.end};
}

Error Context::duplicate_field(const Member& member, std::string_view key) const {
  return Error{fmt::format("duplicate field `{}`", key), member.key_end};
}

Error Context::unknown_variant(std::string_view found, std::size_t index,
                               const std::vector<std::string_view>& names) const {
  std::string expected;
  if (names.empty()) {
    expected = "there are no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return Error{fmt::format("unknown variant `{}`, {}", found, expected), index};
}

Error Context::expected_value(const Node& node) const { return Error{"expected value", node.begin + 1}; }

std::size_t Context::next_token_index(std::size_t offset) const {
  std::string_view text = this->text();
  while (offset < text.size() && is_blank(text[offset])) ++offset;
  return std::min(offset + 1, text.size());
}

Result<void> Context::no_more_elements(const Node& array, std::size_t count) const {
  if (array.elements.size() > count) {
    return std::unexpected(Error{"trailing characters", array.elements[count].begin + 1});
  }
  if (array.closed) return {};
  // Broken off: a comma after the last wanted element already means more was coming.
  std::string_view text = this->text();
  std::size_t i = array.elements.empty() ? array.begin + 1 : array.elements.back().end;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (count > 0 && i < text.size() && text[i] == ',') {
    return std::unexpected(Error{"trailing characters", next_token_index(i + 1)});
  }
  return std::unexpected(unfinished());
}

Result<void> Context::complete(const Node& node) const {
  // Only the last child of an unfinished container can itself be unfinished.
  const Node* current = &node;
  while (current->kind == Node::Kind::Array || current->kind == Node::Kind::Object) {
    if (!current->closed) return std::unexpected(unfinished());
    if (current->kind == Node::Kind::Array) {
      if (current->elements.empty()) break;
      current = &current->elements.back();
    } else {
      if (current->members.empty()) break;
      if (!current->members.back().has_value) return std::unexpected(unfinished());
      current = &current->members.back().value;
    }
  }
  return {};
}

std::string unexpected_text(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case Node::Kind::Signed: return fmt::format("integer `{}`", node.signed_value);
    case Node::Kind::Float: return fmt::format("floating point `{}`", shortest_double(node.float_value));
    case Node::Kind::String: return "string " + support::debug_quoted(node.text, support::InvalidUtf8::pass_through);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::string shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (digits == "0") return sign + "0.0";

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = sign;
  if (point >= length && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

float round_to_float(double value) noexcept {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Half a unit in the last place above the largest float: from there on it rounds to infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::isfinite(value) && std::fabs(value) > kMax) {
    if (std::fabs(value) < kOverflow) return value < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

Result<float> Float32::operator()(const Context& context, const Node& node) const {
  switch (node.kind) {
    case Node::Kind::Unsigned: return static_cast<float>(node.unsigned_value);
    case Node::Kind::Signed: return static_cast<float>(node.signed_value);
    case Node::Kind::Float: return round_to_float(node.float_value);
    default: return std::unexpected(context.invalid_type(node, "f32"));
  }
}

Result<std::string> String::operator()(const Context& context, const Node& node) const {
  if (node.kind != Node::Kind::String) return std::unexpected(context.invalid_type(node, "a string"));
  return node.text;
}

Result<bool> Boolean::operator()(const Context& context, const Node& node) const {
  if (node.kind != Node::Kind::Boolean) return std::unexpected(context.invalid_type(node, "a boolean"));
  return node.boolean;
}

}  // namespace support::json
