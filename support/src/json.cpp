/*
 * Reads JSON into a flat list of nodes in text order, keeping only what a Shape asks for.
 * Document::parse runs RapidJSON's event reader over a TextStream; TreeBuilder turns the events
 * into nodes, and SyntaxErrorMapper rewords the reader's faults. Nodes hold offsets rather than
 * values, so numbers are classified again from the text when a Context or one of the typed readers
 * at the end asks for them. An Error's index counts the bytes up to and including the faulty one,
 * and position_of makes a line and column of it.
 */
#include "support/json.hpp"

#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "support/float_format.hpp"
#include "support/quote.hpp"

namespace support::json {
namespace {

// The four blanks JSON allows; form feed and vertical tab are not among them, unlike in
// support::WHITE_SPACE.
bool is_blank(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The reader's input: a private copy of the text read by offset. Positions are worked out from
// the offset only when an error is reported, which keeps Take() trivial. Strings are unescaped in
// place (the reader's in-situ mode), over bytes already read, so the reader never needs its own
// growing buffer and the document keeps string values as views into this copy; everything else
// looks at the caller's untouched text.
class TextStream {
 public:
  using Ch = char;
  explicit TextStream(std::string_view text) : buffer_(text) {}
  // '\0' is how RapidJSON recognises the end of its input, so it is returned there instead of
  // reading past the buffer.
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

  // Valid only for pointers into the private copy, such as those the reader hands to String() and
  // Key().
  std::size_t offset_of(const Ch* pointer) const { return static_cast<std::size_t>(pointer - buffer_.data()); }
  std::string& buffer() { return buffer_; }
  // Leaves the stream without its text, so it comes last, after the reader and the builder are
  // done.
  std::string release() { return std::move(buffer_); }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t write_ = 0;
};

// Strict UTF-8: overlong forms, surrogates and code points above U+10FFFF are refused. For example
// C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is accepted, while ED A0 80 gives 0xD800, which is
// not.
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
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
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
    // Two-byte forms need no check here, as their lead byte already rules out overlong ones. E0 80
    // 80 decodes to 0 and is refused, being below 0x800.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF))) return false;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

// Correctly rounded; underflow gives zero, overflow gives none.
std::optional<double> parse_double(std::string_view raw) {
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // The end pointer is not looked at: the text is a number the tokeniser has already delimited.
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
      // Capped at every digit, so an exponent of any length cannot overflow the sum.
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    if (exponent_negative) exponent = -exponent;
  }
  std::size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  std::size_t first = whole.find_first_not_of('0');
  std::size_t nonzero = fraction.find_first_not_of('0');
  // All digits zero: zero whatever the exponent.
  if (first == std::string_view::npos && nonzero == std::string_view::npos) return negative ? -0.0 : 0.0;
  // The value lies between 10^(magnitude - 1) and 10^magnitude before the exponent is applied:
  // "123.4" gives 3 and "0.001" gives -2.
  long long magnitude = 0;
  if (first != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - first);
  } else {
    magnitude = -static_cast<long long>(nonzero);
  }
  // The value is already known to be outside the range of a double, so the sign of the total is
  // enough to tell huge from tiny: "1e400" gives 1 + 400 and is refused, "1e-400" gives 1 - 400
  // and becomes zero, with its sign kept.
  if (magnitude + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// The result of classify(): only the value field that matches `kind` is set, the others stay zero.
// The default kind covers a number no double can hold.
struct Number {
  Node::Kind kind = Node::Kind::OutOfRange;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
};

// A JSON number's text: an integer when it has neither fraction nor exponent and fits 64 bits
// ("-0" reads as a float), else a double, else out of range.
Number classify(std::string_view raw) {
  // `raw` must not be empty, since its first character is read at once.
  Number number;
  std::string_view unsigned_part = raw.front() == '-' ? raw.substr(1) : raw;
  if (raw.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), magnitude);
    if (ec == std::errc{} && ptr == unsigned_part.data() + unsigned_part.size()) {
      if (raw.front() != '-') {
        number.kind = Node::Kind::Unsigned;
        number.unsigned_value = magnitude;
        return number;
      }
      // The magnitude of the smallest 64-bit integer is one more than the largest, so it cannot be
      // negated as a signed value and gets its own case. -9223372036854775809 is already past it
      // and goes on to be read as a double.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        number.kind = Node::Kind::Signed;
        number.signed_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(magnitude);
        return number;
      }
    }
  }
  // Integers beyond 64 bits end up here as well: 18446744073709551616 becomes a float and loses
  // exactness rather than being refused.
  if (auto value = parse_double(raw)) {
    number.kind = Node::Kind::Float;
    number.float_value = *value;
  }
  return number;
}

// End of the JSON number starting at `i`, or `i` when none starts there.
std::size_t number_end(std::string_view text, std::size_t i) {
  std::size_t j = i;
  if (j < text.size() && text[j] == '-') ++j;
  if (j >= text.size() || !is_digit(text[j])) return i;
  if (text[j] == '0') {
    ++j;
  } else {
    while (j < text.size() && is_digit(text[j])) ++j;
  }
  if (j + 1 < text.size() && text[j] == '.' && is_digit(text[j + 1])) {
    j += 2;
    while (j < text.size() && is_digit(text[j])) ++j;
  }
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (k < text.size() && is_digit(text[k])) {
      while (k < text.size() && is_digit(text[k])) ++k;
      j = k;
    }
  }
  return j;
}

// The tokeniser refuses numbers with very long integer parts or large exponents outright, though
// a skipped value may hold them and zero may carry any exponent. Such numbers are overwritten in
// the private copy by a plain zero of the same length; the handler reads numbers from the
// caller's text, so it still sees and judges the real one. Strings are passed over the way the
// tokeniser reads them, so the two agree on what is a number up to the first syntax fault.
void mask_long_numbers(std::string& buffer) {
  bool in_string = false;
  std::size_t i = 0;
  while (i < buffer.size()) {
    const char c = buffer[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character too, so that \" does not end the string. The index may step
        // past the end here, which the loop condition catches.
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const std::size_t end = number_end(buffer, i);
    if (end == i) {
      ++i;
      continue;
    }
    // A minus sign stays in place; only what follows it is overwritten.
    const std::size_t start = c == '-' ? i + 1 : i;
    std::string_view number(buffer.data() + start, end - start);
    const std::size_t exponent = number.find_first_of("eE");
    const std::size_t integer_digits = number.find_first_of(".eE");
    // Without a point or exponent the search gives npos, and the whole length counts as integer
    // digits.
    const bool long_integer = std::min(integer_digits, number.size()) > 300;
    // The count includes the "e" and any sign: "e99" is 3 and stays, "e100" is 4 and is masked.
    // "e+10" is masked as well, which does no harm because its value is read from the caller's
    // text.
    const bool large_exponent = exponent != std::string_view::npos && number.size() - exponent > 3;
    if (long_integer || large_exponent) {
      // "-1e400" becomes "-0e000". Keeping the length keeps each offset in the copy equal to the
      // one in the caller's text, which the nodes and error positions depend on. A number that
      // gets here has at least five characters after its sign, so both writes fit.
      buffer[start] = '0';
      buffer[start + 1] = 'e';
      std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(start + 2), buffer.begin() + static_cast<std::ptrdiff_t>(end), '0');
    }
    i = end;
  }
}

}  // namespace

// Stores the reader's events as the shape asks, in text order. A container's node is stored
// when it opens and finished when it closes (or when the text breaks off); dropped values are
// still read through, so their syntax is checked all the same.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  // One per open container, dropped ones included, so that nesting depth and the separators
  // between values are tracked for them too.
  struct Frame {
    bool is_array = false;
    std::int64_t node = -1;                 // arena index, -1 when not stored
    const Shape* shape = Shape::drop();     // for the contents
    std::size_t seen = 0;                   // elements or keys read so far
    std::size_t stored = 0;                 // members stored so far
    const Shape* value_shape = Shape::drop();  // objects: for the value after the last key
    std::int64_t key = -1;                  // objects: the last stored key
  };

  TreeBuilder(std::string_view text, const TextStream& stream, std::deque<Node>& nodes, const Shape* root)
      : text_(text), stream_(stream), nodes_(nodes), root_(root) {}

  bool Null() { return scalar(Node::Kind::Null, false, 4); }
  bool Bool(bool value) { return scalar(Node::Kind::Boolean, value, value ? 4 : 5); }
  // The pointer argument is ignored: the number's range is worked out from the read offset,
  // because the copy may hold a masked number.
  bool RawNumber(const char*, rapidjson::SizeType length, bool) {
    const std::size_t end = stream_.Tell();
    // The number's own bytes, from the untouched text.
    const std::string_view raw = text_.substr(end - length, length);
    // A leading zero stands alone: "01" is not a number.
    std::string_view unsigned_part = raw.front() == '-' ? raw.substr(1) : raw;
    // "-01" is caught as well, since the sign is taken off first. Without this test the reader
    // would stop after the zero and complain about a missing comma, or report nothing at all at
    // the root.
    if (unsigned_part == "0" && end < text_.size() && is_digit(text_[end])) return fail("invalid number", end + 1);
    const Shape* shape = next_shape();
    last_end_ = end;
    if (shape == Shape::drop()) return true;
    Node node;
    // Only the kind is kept, and the value is computed again from the range on demand. A dropped
    // number returns before this, so one that is out of range does no harm there.
    node.kind = classify(raw).kind;
    node.begin = static_cast<std::uint32_t>(end - length);
    node.end = static_cast<std::uint32_t>(end);
    store(node);
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::size_t end = stream_.Tell();
    // Raw bytes are validated by the reader; an escaped lone surrogate is what can still slip by.
    if (!valid_utf8(std::string_view(text, length))) return fail("lone leading surrogate in hex escape", end);
    const Shape* shape = next_shape();
    last_end_ = end;
    if (shape == Shape::drop()) return true;
    Node node;
    node.kind = Node::Kind::String;
    // `text` points just after the opening quote, so the node's range includes both quotes.
    node.begin = static_cast<std::uint32_t>(stream_.offset_of(text) - 1);
    node.end = static_cast<std::uint32_t>(end);
    // The unescaped length, which can be less than the range suggests: "a\nb" spans 6 bytes with
    // its quotes and has a length of 3.
    node.aux = length;
    store(node);
    return true;
  }
  bool StartObject() { return open(Node::Kind::Object); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::size_t end = stream_.Tell();
    if (!valid_utf8(std::string_view(text, length))) return fail("lone leading surrogate in hex escape", end);
    Frame& frame = open_.back();
    // Counts dropped keys too: SyntaxErrorMapper needs to know whether any key came before, while
    // `stored` is what a shape's member limit is held against.
    ++frame.seen;
    last_end_ = end;
    frame.value_shape = frame.shape->member(std::string_view(text, length), frame.stored);
    // Cleared first, so that the value of a dropped key is not credited to the stored key before
    // it.
    frame.key = -1;
    if (frame.value_shape == Shape::drop()) return true;
    Node node;
    node.kind = Node::Kind::Key;
    node.begin = static_cast<std::uint32_t>(stream_.offset_of(text) - 1);
    node.end = static_cast<std::uint32_t>(end);
    node.aux = length;
    frame.key = static_cast<std::int64_t>(nodes_.size());
    ++frame.stored;
    // The value's node, if one comes, directly follows its key. has_value is set by store() when
    // it arrives, so a key whose value was cut off by a syntax fault can be told apart.
    node.next = static_cast<std::uint32_t>(nodes_.size() + 1);
    nodes_.push_back(node);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Node::Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Finishes whatever is still open, marked unfinished.
  void unwind() {
    // Works from the innermost container outwards. The nodes read before the fault are kept, and
    // `next` is set to the end of the list so that stepping over an unfinished container still
    // lands in a valid place.
    while (!open_.empty()) {
      const Frame frame = open_.back();
      open_.pop_back();
      if (frame.node < 0) continue;
      Node& node = nodes_[static_cast<std::size_t>(frame.node)];
      node.closed = false;
      node.end = static_cast<std::uint32_t>(stream_.Tell());
      node.next = static_cast<std::uint32_t>(nodes_.size());
    }
  }

  const std::optional<Error>& own_error() const { return own_error_; }
  // SyntaxErrorMapper starts from here to find the value at fault, so each accepted token has to
  // update it.
  std::size_t last_end() const { return last_end_; }
  const Frame* innermost() const { return open_.empty() ? nullptr : &open_.back(); }

 private:
  // Returning false from a handler stops the reader with kParseErrorTermination; Document::parse
  // then takes the error kept here instead of the reader's own.
  bool fail(std::string message, std::size_t index) {
    own_error_ = Error{std::move(message), index};
    return false;
  }

  // The shape of the value that starts now; the root is always stored.
  const Shape* next_shape() {
    if (open_.empty()) return root_;
    Frame& frame = open_.back();
    if (frame.is_array) return frame.shape->element(frame.seen++);
    return frame.value_shape;
  }

  void store(Node node) {
    const std::size_t index = nodes_.size();
    // Zero means not set yet: a scalar is followed directly by the next node. Containers set their
    // own and change it when they close.
    if (node.next == 0) node.next = static_cast<std::uint32_t>(index + 1);
    nodes_.push_back(node);
    if (!open_.empty() && !open_.back().is_array && open_.back().key >= 0) {
      nodes_[static_cast<std::size_t>(open_.back().key)].has_value = true;
    }
  }

  // The reader has just consumed the whole word, so its start is the read offset less the word's
  // length.
  bool scalar(Node::Kind kind, bool value, std::size_t length) {
    const std::size_t end = stream_.Tell();
    const Shape* shape = next_shape();
    last_end_ = end;
    if (shape == Shape::drop()) return true;
    Node node;
    node.kind = kind;
    node.boolean = value;
    node.begin = static_cast<std::uint32_t>(end - length);
    node.end = static_cast<std::uint32_t>(end);
    store(node);
    return true;
  }

  bool open(Node::Kind kind) {
    const std::size_t bracket = stream_.Tell() - 1;
    // Dropped containers count as well, because the reader calls itself for each level and the
    // limit is what bounds its use of the stack.
    if (open_.size() >= kMaxDepth) return fail("recursion limit exceeded", bracket + 1);
    const Shape* shape = next_shape();
    Frame frame;
    frame.is_array = kind == Node::Kind::Array;
    if (shape != Shape::drop()) {
      Node node;
      node.kind = kind;
      node.begin = static_cast<std::uint32_t>(bracket);
      // A container's aux is its own index. Its contents are the nodes from aux + 1 up to, but not
      // including, next, which close() fills in.
      node.aux = static_cast<std::uint32_t>(nodes_.size());
      node.next = node.aux + 1;
      frame.node = static_cast<std::int64_t>(nodes_.size());
      frame.shape = shape;
      // Must come before the new frame is pushed: store() marks the key of the enclosing object,
      // which has to be the innermost frame at that moment.
      store(node);
    }
    open_.push_back(frame);
    last_end_ = stream_.Tell();
    return true;
  }

  // A dropped container only loses its frame. For a stored one, `next` moves past everything
  // stored inside it, so a walk over siblings can jump across: with the array at index 3 and two
  // scalars in it, next is 6.
  bool close() {
    const Frame frame = open_.back();
    open_.pop_back();
    last_end_ = stream_.Tell();
    if (frame.node >= 0) {
      Node& node = nodes_[static_cast<std::size_t>(frame.node)];
      node.end = static_cast<std::uint32_t>(last_end_);
      node.next = static_cast<std::uint32_t>(nodes_.size());
    }
    return true;
  }

  std::string_view text_;
  const TextStream& stream_;
  std::deque<Node>& nodes_;
  const Shape* root_;
  std::vector<Frame> open_;
  std::optional<Error> own_error_;
  // Offset just past the last key, scalar or bracket that was accepted.
  std::size_t last_end_ = 0;
};

namespace {

// Turns the reader's error into this reader's wording and position.
class SyntaxErrorMapper {
 public:
  // Must be used before TreeBuilder::unwind(), since the messages depend on which containers are
  // still open and on how much they have seen.
  SyntaxErrorMapper(std::string_view text, const TreeBuilder& builder) : text_(text), builder_(builder) {}

  Error map(rapidjson::ParseErrorCode code, std::size_t offset) const {
    using rapidjson::ParseErrorCode;
    const bool at_end = offset >= text_.size();
    switch (code) {
      // The reader uses one code for a missing first key and for a missing key after a comma; the
      // count of keys tells them apart. In {"a":1,} the brace at offset 7 follows a key, so it is
      // a trailing comma at index 8.
      case rapidjson::kParseErrorObjectMissName: {
        const TreeBuilder::Frame* object = builder_.innermost();
        const bool after_comma = object != nullptr && !object->is_array && object->seen > 0;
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
  // Faults at the end of the text point at its last character.
  Error eof(std::string message) const { return Error{std::move(message), text_.size()}; }
  std::size_t skip_blanks(std::size_t i) const {
    while (i < text_.size() && is_blank(text_[i])) ++i;
    return i;
  }

  // A fault where a value was expected, or inside one.
  Error value_error(rapidjson::ParseErrorCode code, std::size_t offset) const {
    // The value starts after blanks and the one separator the reader accepted before it.
    std::size_t start = skip_blanks(builder_.last_end());
    // Only a separator before the reader's offset was accepted. In "[,1]" both are at offset 1, so
    // the comma itself is the fault; in "[1,]" the comma at 2 lies before the offset 3 and is
    // skipped, which leads to the bracket.
    if (start < offset && (text_[start] == ',' || text_[start] == ':')) start = skip_blanks(start + 1);
    const TreeBuilder::Frame* container = builder_.innermost();
    const bool in_array = container != nullptr && container->is_array;
    if (start >= text_.size()) {
      // `seen` grows only when a value is complete, so "[" ends inside a list while "[1," ends
      // where a value was due.
      const bool first_in_array = in_array && container->seen == 0;
      return eof(first_in_array ? "EOF while parsing a list" : "EOF while parsing a value");
    }
    const char first = text_[start];
    if (first == ']' && in_array && container->seen > 0) return at(start, "trailing comma");
    if (first == 't' || first == 'f' || first == 'n') return literal_error(start);
    if (first == '-' || is_digit(first)) {
      // The error points at the last character of the number, so its end is searched for here
      // instead of using the reader's offset.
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

  // Finds the first letter that departs from the word its first letter announces: "trve" fails at
  // the "v", index 3 when it starts the text, and "tru" at the end of the text is an early end.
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
        // A '\0' byte inside the string looks like the end of input to the reader. An offset
        // before the real end shows that it was such a byte, hence a control character.
        if (offset >= text_.size()) return eof("EOF while parsing a string");
        return control_character(offset);
      case rapidjson::kParseErrorStringEscapeInvalid:
        // The code alone does not prove a bad escape: without a backslash at the offset, the fault
        // is a raw control character.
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
    // Checks the four characters from `from`, and gives nothing when all of them are hex digits.
    auto hex_at = [&](std::size_t from) -> std::optional<Error> {
      // Four characters are taken first: a text that ends before them ends inside the string,
      // whatever they are. Of four, the first that is not a hex digit is the fault.
      if (text_.size() - std::min(from, text_.size()) < 4) return eof("EOF while parsing a string");
      for (std::size_t i = 0; i < 4; ++i) {
        if (!is_hex(text_[from + i])) return at(from + i, "invalid escape");
      }
      return std::nullopt;
    };
    if (auto bad = hex_at(backslash + 2)) return *bad;
    // Just past the six characters of the first escape. Its digits are good by now, so what is
    // wrong must be the pairing of surrogates.
    const std::size_t second = backslash + 6;
    if (second + 1 >= text_.size() || text_[second] != '\\' || text_[second + 1] != 'u') {
      if (second >= text_.size()) return eof("EOF while parsing a string");
      return at(second - 1, "lone leading surrogate in hex escape");
    }
    if (auto bad = hex_at(second + 2)) return *bad;
    // The second escape is well formed but does not complete the pair, so the error moves to its
    // last digit.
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
        // strchr also finds the terminator of its string, so a '\0' byte would pass for a valid
        // escape without the extra test.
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

// One shared object that stands for "do not store". Callers compare pointers with it, so shapes
// that mean dropping must be this very object, and lookups return it rather than null.
const Shape* Shape::drop() {
  static const Shape shape(Mode::Drop);
  return &shape;
}

// The value itself is stored but nothing inside it: an array read as a leaf gives one node without
// children.
Shape::Ptr Shape::leaf() {
  static const Ptr shape(new Shape(Mode::Leaf));
  return shape;
}

Shape::Ptr Shape::whole() {
  static const Ptr shape(new Shape(Mode::Whole));
  return shape;
}

// Null pointers among `members`, `elements` and `rest` are allowed and mean that the value is
// dropped.
Shape::Ptr Shape::select(std::vector<Key> members, std::vector<Ptr> elements, Ptr rest, std::size_t element_limit,
                         bool keep_other_members, std::size_t member_limit) {
  auto* shape = new Shape(Mode::Select);
  Ptr owned(shape);
  shape->members_ = std::move(members);
  shape->elements_ = std::move(elements);
  shape->rest_ = std::move(rest);
  shape->element_limit_ = element_limit;
  shape->keep_other_members_ = keep_other_members;
  shape->member_limit_ = member_limit;
  return owned;
}

// A listed key is matched first and the limit does not apply to it, but it still adds to `stored`.
// With a limit of 2, two listed keys already stored leave no room for other ones. A listed key
// without a shape is dropped even when other members are kept.
const Shape* Shape::member(std::string_view key, std::size_t stored) const {
  switch (mode_) {
    case Mode::Drop:
    case Mode::Leaf: return drop();
    case Mode::Whole: return this;
    case Mode::Select: break;
  }
  for (const Key& known : members_) {
    if (known.key == key) return known.shape ? known.shape.get() : drop();
  }
  if (keep_other_members_ && stored < member_limit_) return leaf().get();
  return drop();
}

// The limit comes first, then the shape for the position, then `rest`. With one element shape, a
// `rest` and a limit of 3, index 0 takes the first, 1 and 2 take `rest`, and 3 is dropped.
const Shape* Shape::element(std::size_t index) const {
  switch (mode_) {
    case Mode::Drop:
    case Mode::Leaf: return drop();
    case Mode::Whole: return this;
    case Mode::Select: break;
  }
  if (index >= element_limit_) return drop();
  if (index < elements_.size()) return elements_[index] ? elements_[index].get() : drop();
  return rest_ ? rest_.get() : drop();
}

// Empty for shapes that do not select by key, including whole(), which keeps them all.
std::vector<std::string_view> Shape::keys() const {
  std::vector<std::string_view> names;
  if (mode_ != Mode::Select) return names;
  for (const Key& known : members_) names.push_back(known.key);
  return names;
}

Document Document::parse(std::string_view text, const Shape* shape) {
  Document document;
  document.text_ = text;
  // Nodes hold 32-bit offsets, so a text they could not address is refused before anything is
  // copied.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    document.syntax_error_ = Error{"input too large", 0};
    return document;
  }
  // A missing or dropping root shape means everything is kept, as the root must have a node.
  const Shape* root = shape != nullptr && shape != Shape::drop() ? shape : Shape::whole().get();
  bool mask = false;
  // Runs at most twice: the second pass has `mask` set, and then no error starts another.
  while (true) {
    // A fresh copy for each pass, because the first one has already unescaped strings in its own.
    TextStream stream(text);
    if (mask) mask_long_numbers(stream.buffer());
    document.nodes_.clear();
    document.syntax_error_.reset();
    TreeBuilder builder(text, stream, document.nodes_, root);
    rapidjson::Reader reader;
    // kParseStopWhenDoneFlag leaves text after the value to trailing_error(). Numbers as strings
    // keep the reader from converting them, so RawNumber() judges them. In-situ parsing is what
    // makes the reader write through PutBegin() and Put().
    constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
    rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (result.IsError()) {
      // Numbers the tokeniser will not take are judged by the handler instead, on a second pass.
      if (result.Code() == rapidjson::kParseErrorNumberTooBig && !mask) {
        mask = true;
        continue;
      }
      if (result.Code() == rapidjson::kParseErrorTermination && builder.own_error()) {
        document.syntax_error_ = *builder.own_error();
      } else {
        document.syntax_error_ = SyntaxErrorMapper(text, builder).map(result.Code(), result.Offset());
      }
      // After the mapping above, which still needs the open frames that this empties.
      builder.unwind();
    }
    // Nodes refer to this text by offset, not by pointer, so moving the string does not disturb
    // them. It is kept after a syntax fault too, for the strings read before it.
    document.unescaped_ = stream.release();
    return document;
  }
}

// Text after the root value is not a syntax error of the parse and has to be asked for. The root
// is the first node, so the search starts at its end; after a syntax error there is nothing to
// add.
std::optional<Error> Document::trailing_error() const {
  if (nodes_.empty() || syntax_error_) return std::nullopt;
  std::size_t i = nodes_.front().end;
  while (i < text_.size() && is_blank(text_[i])) ++i;
  if (i >= text_.size()) return std::nullopt;
  return Error{"trailing characters", i + 1};
}

std::string Document::describe(const Error& error) const {
  Position position = position_of(text_, error.index);
  return fmt::format("{} at line {} column {}", error.message, position.line, position.column);
}

// For reading that ran into the place where the text broke off: the syntax fault found there
// explains it better than the absence of a value.
Error Context::unfinished() const {
  if (document_.syntax_error()) return *document_.syntax_error();
  return Error{"EOF while parsing a value", text().size()};
}

namespace {
// Scalars are pointed at by their last character, containers by their opening bracket.
std::size_t index_of(const Node& node) {
  // A node's begin is an offset and an Error's index is one more, hence the 1. The end is
  // exclusive and so already has the right value: in "[true]" the word ends at 5, the index of its
  // "e".
  if (node.kind == Node::Kind::Array || node.kind == Node::Kind::Object) return node.begin + 1;
  return node.end;
}

// A number too large for a double is refused wherever it is read.
Error out_of_range(const Node& node) { return Error{"number out of range", node.end}; }
}  // namespace

// Gives 0 for a node of another kind, so the kind has to be checked first.
std::uint64_t Context::unsigned_value(const Node& node) const {
  return classify(text().substr(node.begin, node.end - node.begin)).unsigned_value;
}

std::int64_t Context::signed_value(const Node& node) const {
  return classify(text().substr(node.begin, node.end - node.begin)).signed_value;
}

double Context::float_value(const Node& node) const {
  return classify(text().substr(node.begin, node.end - node.begin)).float_value;
}

Error Context::invalid_type(const Node& node, std::string_view expected) const {
  // A number that is out of range is reported as that, whatever type was expected.
  if (node.kind == Node::Kind::OutOfRange) return out_of_range(node);
  return Error{fmt::format("invalid type: {}, expected {}", unexpected_text(*this, node), expected), index_of(node)};
}

Error Context::invalid_value(const Node& node, std::string_view expected) const {
  if (node.kind == Node::Kind::OutOfRange) return out_of_range(node);
  return Error{fmt::format("invalid value: {}, expected {}", unexpected_text(*this, node), expected), index_of(node)};
}

Error Context::invalid_length(const Node& array, std::size_t length, std::string_view expected) const {
  return Error{fmt::format("invalid length {}, expected {}", length, expected), array.end};
}

Error Context::missing_field(const Node& object, std::string_view key) const {
  // Points at the end of the object, since only there is it certain that the key will not come.
  return Error{fmt::format("missing field `{}`", key), object.end};
}

Error Context::duplicate_field(const Member& member, std::string_view key) const {
  return Error{fmt::format("duplicate field `{}`", key), member.key_end};
}

// With two names the text reads "unknown variant `x`, expected `a` or `b`"; from three on it lists
// them after "expected one of", separated by commas.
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

Error Context::expected_value(const Node& node) const {
  if (node.kind == Node::Kind::OutOfRange) return out_of_range(node);
  return Error{"expected value", node.begin + 1u};
}

// Index of the first character from `offset` on that is not blank, or of the last character when
// only blanks remain.
std::size_t Context::next_token_index(std::size_t offset) const {
  std::string_view text = this->text();
  while (offset < text.size() && is_blank(text[offset])) ++offset;
  return std::min(offset + 1, text.size());
}

// Checks that nothing follows the first `count` elements. Fewer elements than that in a closed
// array are not a fault here.
Result<void> Context::no_more_elements(const Node& array, std::size_t count) const {
  std::size_t seen = 0;
  const Node* last = nullptr;
  for (const Node& element : elements(array)) {
    if (seen == count) return std::unexpected(Error{"trailing characters", element.begin + 1u});
    last = &element;
    ++seen;
  }
  if (array.closed) return {};
  // Broken off: a comma after the last wanted element already means more was coming, and a
  // closing bracket right after that comma makes it a trailing comma.
  std::string_view text = this->text();
  std::size_t i = last == nullptr ? array.begin + 1u : last->end;
  while (i < text.size() && is_blank(text[i])) ++i;
  // With no elements wanted, a comma after the bracket is a plain syntax fault and is left to
  // unfinished().
  if (count > 0 && i < text.size() && text[i] == ',') {
    std::size_t next = i + 1;
    while (next < text.size() && is_blank(text[next])) ++next;
    // In "[1,2,]" with a count of 2 the last element ends at 4, the comma is there and the bracket
    // at 5, so the error is a trailing comma at index 6.
    if (next < text.size() && text[next] == ']') return std::unexpected(Error{"trailing comma", next + 1});
    return std::unexpected(Error{"trailing characters", next_token_index(i + 1)});
  }
  return std::unexpected(unfinished());
}

// Scalars need no test: a node is made for them only once they have been read to their end.
Result<void> Context::complete(const Node& node) const {
  // A container closes only after everything in it is complete.
  if ((node.kind == Node::Kind::Array || node.kind == Node::Kind::Object) && !node.closed) {
    return std::unexpected(unfinished());
  }
  return {};
}

std::string unexpected_text(const Context& context, const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", context.unsigned_value(node));
    case Node::Kind::Signed: return fmt::format("integer `{}`", context.signed_value(node));
    // debug_double always shows a fraction or an exponent, so 1.0 is not mistaken for the integer
    // 1 in the message.
    case Node::Kind::Float: return fmt::format("floating point `{}`", support::float_format::debug_double(context.float_value(node)));
    case Node::Kind::String:
    case Node::Kind::Key:
      return "string " + support::debug_quoted(context.string(node), support::InvalidUtf8::pass_through);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    case Node::Kind::OutOfRange: return "number out of range";
  }
  return "value";
}

// C++ leaves converting a double beyond the float range undefined, so those values are settled by
// hand the way rounding to nearest would. 3.4028235e38 is slightly above the largest float and
// becomes that float; 3.5e38 becomes infinity. NaN and infinities go straight to the cast.
float round_to_float(double value) noexcept {
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Half a unit in the last place above the largest float: from there on it rounds to infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::isfinite(value) && std::fabs(value) > kMax) {
    // Strictly below: a value exactly halfway rounds to even, which here means infinity.
    if (std::fabs(value) < kOverflow) return value < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// Integers are accepted as well and rounded where needed: 16777217 becomes 16777216. A double too
// large for a float gives infinity, not an error; only a number no double can hold is refused,
// through invalid_type().
Result<float> Float32::operator()(const Context& context, const Node& node) const {
  switch (node.kind) {
    case Node::Kind::Unsigned: return static_cast<float>(context.unsigned_value(node));
    case Node::Kind::Signed: return static_cast<float>(context.signed_value(node));
    case Node::Kind::Float: return round_to_float(context.float_value(node));
    default: return std::unexpected(context.invalid_type(node, "f32"));
  }
}

// Integers above 2^53 may lose their last digits: 9007199254740993 becomes 9007199254740992.
Result<double> Float64::operator()(const Context& context, const Node& node) const {
  switch (node.kind) {
    case Node::Kind::Unsigned: return static_cast<double>(context.unsigned_value(node));
    case Node::Kind::Signed: return static_cast<double>(context.signed_value(node));
    case Node::Kind::Float: return context.float_value(node);
    default: return std::unexpected(context.invalid_type(node, "f64"));
  }
}

// Returns a copy of the unescaped text, so the result does not depend on the document. Numbers and
// null are not turned into strings.
Result<std::string> String::operator()(const Context& context, const Node& node) const {
  if (node.kind != Node::Kind::String) return std::unexpected(context.invalid_type(node, "a string"));
  return std::string(context.string(node));
}

// Takes only true and false; 0, 1 and the string "true" are type errors.
Result<bool> Boolean::operator()(const Context& context, const Node& node) const {
  if (node.kind != Node::Kind::Boolean) return std::unexpected(context.invalid_type(node, "a boolean"));
  return node.boolean;
}

}  // namespace support::json
