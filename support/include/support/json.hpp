#pragma once
// Position-aware JSON reading into typed records.
//
// `Document::parse` reads one JSON text into a small tree whose nodes remember where they are in
// the text. When the text is malformed, the tree holds everything read before the fault and the
// document keeps the syntax error; decoders walk the tree in document order and report the
// syntax error only when they reach the unfinished part, so the first fault in the text wins.
//
// Typed decoders are small function objects `Result<T> operator()(const Context&, const Node&)`:
// Integer<T>, Float32, String, Boolean, Optional<D>, Sequence<D>, FixedArray<D, N>,
// Enumeration<E> and Record<R> (object form with keys and aliases, or array form with the fields
// in order). `decode` runs one on a whole text and yields the value or a message ending in
// " at line L column C".
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace support::json {

// Line (1-based) and column: the number of bytes of that line up to and including the character
// an error points at; column 0 means nothing of the line was read yet (an empty text).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// `index` counts the bytes read when the fault was found: the offending character is the byte at
// index - 1.
Position position_of(std::string_view text, std::size_t index);

struct Error {
  std::string message;
  std::size_t index = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

struct Member;

struct Node {
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool closed = true;  // containers: the closing bracket was read
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  std::string text;            // strings, unescaped
  std::size_t begin = 0;       // offset of the first character
  std::size_t end = 0;         // offset just past the last character read
  std::vector<Node> elements;  // arrays
  std::vector<Member> members; // objects, in text order
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just past the key's closing quote
  bool has_value = false;   // false: the text ended or broke before the value
  Node value;
};

// Containers nest at most this deep; deeper text is refused with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

class Document {
 public:
  static Document parse(std::string_view text);

  std::string_view text() const noexcept { return text_; }
  const Node* root() const noexcept { return root_ ? &*root_ : nullptr; }
  // The first syntax fault, if any.
  const std::optional<Error>& syntax_error() const noexcept { return syntax_error_; }
  // "trailing characters" when something other than white space follows the root value.
  std::optional<Error> trailing_error() const;
  // message + " at line L column C"
  std::string describe(const Error& error) const;

 private:
  std::string_view text_;
  std::optional<Node> root_;
  std::optional<Error> syntax_error_;
};

// What decoders see: the document, for positions and for its syntax error.
class Context {
 public:
  explicit Context(const Document& document) : document_(document) {}
  const Document& document() const noexcept { return document_; }
  std::string_view text() const noexcept { return document_.text(); }

  // The syntax error, reported where a decoder needs what the text never finished.
  Error unfinished() const;
  // Errors in the reader's words, positioned on the node.
  Error invalid_type(const Node& node, std::string_view expected) const;
  Error invalid_value(const Node& node, std::string_view expected) const;
  Error invalid_length(const Node& array, std::size_t length, std::string_view expected) const;
  Error missing_field(const Node& object, std::string_view key) const;
  Error duplicate_field(const Member& member, std::string_view key) const;
  Error unknown_variant(std::string_view found, std::size_t index, const std::vector<std::string_view>& names) const;
  // "expected value" at the node's first character.
  Error expected_value(const Node& node) const;

  // Array form: after the wanted `count` elements nothing but the closing bracket may follow.
  Result<void> no_more_elements(const Node& array, std::size_t count) const;
  // A skipped value must still be complete JSON.
  Result<void> complete(const Node& node) const;
  // Index just past the first non-blank character at or after `offset` (the text end if none).
  std::size_t next_token_index(std::size_t offset) const;

 private:
  const Document& document_;
};

// How a found value reads in messages: "integer `5`", "string \"x\"", "map", ...
std::string unexpected_text(const Node& node);
// Shortest round-trip text of a double: 1.5, 100000.0, 1e16, 1.8446744073709552e19, 1e-7.
std::string shortest_double(double value);

// ---------------------------------------------------------------------------------------------
// Decoders

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

// A JSON integer within T's range; fractions and exponents are refused.
template <typename T>
struct Integer {
  Result<T> operator()(const Context& context, const Node& node) const {
    constexpr std::string_view name = integer_name<T>();
    if (node.kind == Node::Kind::Unsigned) {
      if (node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(context.invalid_value(node, name));
      }
      return static_cast<T>(node.unsigned_value);
    }
    if (node.kind == Node::Kind::Signed) {
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(context.invalid_value(node, name));
      } else {
        if (node.signed_value < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return std::unexpected(context.invalid_value(node, name));
        }
        return static_cast<T>(node.signed_value);
      }
    }
    return std::unexpected(context.invalid_type(node, name));
  }
};

// Any JSON number, rounded to single precision (beyond its range: infinity).
float round_to_float(double value) noexcept;
struct Float32 {
  Result<float> operator()(const Context& context, const Node& node) const;
};

struct String {
  Result<std::string> operator()(const Context& context, const Node& node) const;
};

struct Boolean {
  Result<bool> operator()(const Context& context, const Node& node) const;
};

// Accepts any complete value and keeps nothing of it.
struct Skip {
  Result<std::monostate> operator()(const Context& context, const Node& node) const {
    if (auto whole = context.complete(node); !whole) return std::unexpected(std::move(whole.error()));
    return std::monostate{};
  }
};

template <typename D>
using decoded_t = typename std::invoke_result_t<const D&, const Context&, const Node&>::value_type;

// JSON null is none; anything else goes to the inner decoder.
template <typename D>
struct Optional {
  D inner;
  Result<std::optional<decoded_t<D>>> operator()(const Context& context, const Node& node) const {
    if (node.kind == Node::Kind::Null) return std::optional<decoded_t<D>>{};
    auto value = inner(context, node);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<decoded_t<D>>{std::move(*value)};
  }
};
template <typename D>
Optional(D) -> Optional<D>;

template <typename D>
struct Sequence {
  D element;
  Result<std::vector<decoded_t<D>>> operator()(const Context& context, const Node& node) const {
    if (node.kind != Node::Kind::Array) return std::unexpected(context.invalid_type(node, "a sequence"));
    std::vector<decoded_t<D>> values;
    values.reserve(node.elements.size());
    for (const Node& child : node.elements) {
      auto value = element(context, child);
      if (!value) return std::unexpected(std::move(value.error()));
      values.push_back(std::move(*value));
    }
    if (!node.closed) return std::unexpected(context.unfinished());
    return values;
  }
};
template <typename D>
Sequence(D) -> Sequence<D>;

// Exactly N elements.
template <typename D, std::size_t N>
struct FixedArray {
  D element;
  Result<std::array<decoded_t<D>, N>> operator()(const Context& context, const Node& node) const {
    const std::string expected = "an array of length " + std::to_string(N);
    if (node.kind != Node::Kind::Array) return std::unexpected(context.invalid_type(node, expected));
    std::array<decoded_t<D>, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= node.elements.size()) {
        if (!node.closed) return std::unexpected(context.unfinished());
        return std::unexpected(context.invalid_length(node, i, expected));
      }
      auto value = element(context, node.elements[i]);
      if (!value) return std::unexpected(std::move(value.error()));
      values[i] = std::move(*value);
    }
    if (auto rest = context.no_more_elements(node, N); !rest) return std::unexpected(std::move(rest.error()));
    return values;
  }
};

// Names in code order; the message lists them in that order.
template <typename E>
struct Variants {
  std::vector<std::pair<std::string_view, E>> entries;
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& entry : entries) out.push_back(entry.first);
    return out;
  }
  const E* find(std::string_view name) const {
    for (const auto& entry : entries) {
      if (entry.first == name) return &entry.second;
    }
    return nullptr;
  }
};

// A variant name as a string, or an object {"Name": null}.
template <typename E>
struct Enumeration {
  Variants<E> variants;
  Result<E> operator()(const Context& context, const Node& node) const {
    if (node.kind == Node::Kind::String) {
      if (const E* found = variants.find(node.text)) return *found;
      return std::unexpected(context.unknown_variant(node.text, node.end, variants.names()));
    }
    if (node.kind != Node::Kind::Object) return std::unexpected(context.expected_value(node));
    if (node.members.empty()) {
      if (!node.closed) return std::unexpected(context.unfinished());
      return std::unexpected(Error{"expected value", node.end});
    }
    const Member& member = node.members.front();
    const E* found = variants.find(member.key);
    if (!found) return std::unexpected(context.unknown_variant(member.key, member.key_end, variants.names()));
    if (!member.has_value) return std::unexpected(context.unfinished());
    if (member.value.kind != Node::Kind::Null) return std::unexpected(context.invalid_type(member.value, "unit"));
    if (node.members.size() > 1) {
      return std::unexpected(Error{"expected value", context.next_token_index(member.value.end)});
    }
    if (!node.closed) return std::unexpected(context.unfinished());
    return *found;
  }
};

// A record read from an object (keys in any order, aliases, unknown keys skipped, repeated keys
// refused, the first missing required key in field order reported) or from an array holding every
// field in order.
template <typename R>
class Record {
 public:
  explicit Record(std::string name) : name_(std::move(name)) {}

  template <typename D, typename M>
  Record& required(std::string_view key, M R::*member, D decoder,
                   std::initializer_list<std::string_view> aliases = {}) {
    fields_.push_back(Field{key, {aliases.begin(), aliases.end()}, setter(member, std::move(decoder)),
                            [](R&) { return false; }});
    return *this;
  }

  // Absent or null: none.
  template <typename D, typename M>
  Record& optional(std::string_view key, std::optional<M> R::*member, D decoder,
                   std::initializer_list<std::string_view> aliases = {}) {
    fields_.push_back(Field{key, {aliases.begin(), aliases.end()},
                            setter(member, Optional<D>{std::move(decoder)}), [member](R& record) {
                              record.*member = std::nullopt;
                              return true;
                            }});
    return *this;
  }

  // Absent: the fallback (null is refused like any wrong value).
  template <typename D, typename M>
  Record& with_default(std::string_view key, M R::*member, D decoder, M fallback,
                       std::initializer_list<std::string_view> aliases = {}) {
    fields_.push_back(Field{key, {aliases.begin(), aliases.end()}, setter(member, std::move(decoder)),
                            [member, fallback](R& record) {
                              record.*member = fallback;
                              return true;
                            }});
    return *this;
  }

  Result<R> operator()(const Context& context, const Node& node) const {
    if (node.kind == Node::Kind::Object) return from_object(context, node);
    if (node.kind == Node::Kind::Array) return from_array(context, node);
    return std::unexpected(context.invalid_type(node, "struct " + name_));
  }

 private:
  struct Field {
    std::string_view key;
    std::vector<std::string_view> aliases;
    std::function<Result<void>(const Context&, const Node&, R&)> decode;
    std::function<bool(R&)> when_absent;  // false: the field is required
  };

  template <typename M, typename D>
  static std::function<Result<void>(const Context&, const Node&, R&)> setter(M R::*member, D decoder) {
    return [member, decoder = std::move(decoder)](const Context& context, const Node& node, R& record) -> Result<void> {
      auto value = decoder(context, node);
      if (!value) return std::unexpected(std::move(value.error()));
      record.*member = std::move(*value);
      return {};
    };
  }

  std::optional<std::size_t> field_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
      if (std::find(fields_[i].aliases.begin(), fields_[i].aliases.end(), key) != fields_[i].aliases.end()) return i;
    }
    return std::nullopt;
  }

  Result<R> from_object(const Context& context, const Node& node) const {
    R record{};
    std::vector<bool> seen(fields_.size(), false);
    for (const Member& member : node.members) {
      auto index = field_of(member.key);
      if (!index) {
        if (!member.has_value) return std::unexpected(context.unfinished());
        if (auto whole = context.complete(member.value); !whole) return std::unexpected(std::move(whole.error()));
        continue;
      }
      const Field& field = fields_[*index];
      if (seen[*index]) return std::unexpected(context.duplicate_field(member, field.key));
      if (!member.has_value) return std::unexpected(context.unfinished());
      if (auto done = field.decode(context, member.value, record); !done) return std::unexpected(std::move(done.error()));
      seen[*index] = true;
    }
    if (!node.closed) return std::unexpected(context.unfinished());
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      if (!fields_[i].when_absent(record)) return std::unexpected(context.missing_field(node, fields_[i].key));
    }
    return record;
  }

  Result<R> from_array(const Context& context, const Node& node) const {
    R record{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= node.elements.size()) {
        if (!node.closed) return std::unexpected(context.unfinished());
        return std::unexpected(context.invalid_length(
            node, i,
            "struct " + name_ + " with " + std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements")));
      }
      if (auto done = fields_[i].decode(context, node.elements[i], record); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    if (auto rest = context.no_more_elements(node, fields_.size()); !rest) return std::unexpected(std::move(rest.error()));
    return record;
  }

  std::string name_;
  std::vector<Field> fields_;
};

// Reads one whole text with `decoder`: the first fault in document order wins, then anything but
// white space after the value is "trailing characters".
template <typename D>
std::expected<decoded_t<D>, std::string> decode(std::string_view text, const D& decoder) {
  const Document document = Document::parse(text);
  const Context context(document);
  const Node* root = document.root();
  if (root == nullptr) return std::unexpected(document.describe(context.unfinished()));
  auto value = decoder(context, *root);
  if (!value) return std::unexpected(document.describe(value.error()));
  if (document.syntax_error()) return std::unexpected(document.describe(*document.syntax_error()));
  if (auto trailing = document.trailing_error()) return std::unexpected(document.describe(*trailing));
  return std::move(*value);
}

}  // namespace support::json
