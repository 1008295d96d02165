#pragma once
// Position-aware JSON reading into typed records.
//
// `Document::parse` reads one JSON text into a small tree whose nodes remember where they are in
// the text. When the text is malformed, the tree holds everything read before the fault and the
// document keeps the syntax error; decoders walk the tree in document order and report the
// syntax error only when they reach the unfinished part, so the first fault in the text wins.
//
// Typed decoders are small function objects `Result<T> operator()(const Context&, const Node&)`:
// Integer<T>, Float32, Float64, String, Boolean, Optional<D>, Sequence<D>, FixedArray<D, N>,
// Enumeration<E> and Record<R> (object form with keys and aliases, or array form with the fields
// in order). `decode` runs one on a whole text and yields the value or a message ending in
// " at line L column C".
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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

// Which parts of a value a decoder will look at. The reader stores only those: values under keys
// no decoder knows are validated and dropped as they are read, scalar decoders keep a container
// they are handed without its contents (they refuse it by its kind), and fixed-length arrays keep
// one element past their length (enough to point at it). What is dropped can never change what a
// decoder reports, so the messages stay those of a full tree.
class Shape {
 public:
  using Ptr = std::shared_ptr<const Shape>;
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // Nothing is stored (only for values nobody reads: unknown keys, surplus elements).
  static const Shape* drop();
  // The value itself with its kind, position and scalar content; a container's contents are not kept.
  static Ptr leaf();
  // Everything below is kept.
  static Ptr whole();

  struct Key {
    std::string_view key;
    Ptr shape;
  };
  // An object's known keys with their values' shapes; other keys are dropped, or kept as leaves
  // up to `member_limit` stored members. An array's elements by position, then `rest` for the
  // following ones, at most `element_limit` elements stored.
  static Ptr select(std::vector<Key> members, std::vector<Ptr> elements, Ptr rest,
                    std::size_t element_limit, bool keep_other_members = false,
                    std::size_t member_limit = kUnlimited);

  // The shape of the value under `key`, given how many members are already stored; drop() if it
  // is not to be stored.
  const Shape* member(std::string_view key, std::size_t stored) const;
  const Shape* element(std::size_t index) const;
  // The keys an object's selection names (aliases included), in order; none for a shape that
  // keeps or drops every key.
  std::vector<std::string_view> keys() const;

 private:
  enum class Mode : std::uint8_t { Drop, Leaf, Whole, Select };
  explicit Shape(Mode mode) : mode_(mode) {}
  Mode mode_;
  std::vector<Key> members_;
  bool keep_other_members_ = false;
  std::size_t member_limit_ = kUnlimited;
  std::vector<Ptr> elements_;
  Ptr rest_;
  std::size_t element_limit_ = 0;
};

// One stored value. Nodes live in the document's arena in text order, a container followed by
// its contents; an object's contents are keys, each followed by its value when one was read.
// Scalars keep only their kind and place: numbers are read again from the text when decoded,
// strings are views into the document's unescaped copy of the text.
struct Node {
  enum class Kind : std::uint8_t {
    Null, Boolean, Unsigned, Signed, Float, String, Array, Object,
    OutOfRange,  // a number beyond what a double holds: fine where skipped, refused where read
    Key,
  };
  Kind kind = Kind::Null;
  bool closed = true;      // containers: the closing bracket was read
  bool boolean = false;
  bool has_value = false;  // keys: the value after it was read
  std::uint32_t begin = 0;  // offset of the first character
  std::uint32_t end = 0;    // offset just past the last character read
  std::uint32_t next = 0;   // arena index just past this node and its contents
  std::uint32_t aux = 0;    // strings and keys: unescaped length; containers: own arena index
};
static_assert(sizeof(Node) == 20, "nodes are kept for every value read");

// A key with its value, as decoders see an object's contents.
struct Member {
  std::string_view key;
  std::size_t key_end = 0;  // offset just past the key's closing quote
  bool has_value = false;   // false: the text ended or broke before the value
  const Node* value = nullptr;
};

// Containers nest at most this deep; deeper text is refused with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

class Document {
 public:
  // Stores what `shape` asks for (everything by default).
  static Document parse(std::string_view text, const Shape* shape = nullptr);

  std::string_view text() const noexcept { return text_; }
  const Node* root() const noexcept { return nodes_.empty() ? nullptr : &nodes_.front(); }
  // The first syntax fault, if any.
  const std::optional<Error>& syntax_error() const noexcept { return syntax_error_; }
  // "trailing characters" when something other than white space follows the root value.
  std::optional<Error> trailing_error() const;
  // message + " at line L column C"
  std::string describe(const Error& error) const;

  const Node& node(std::size_t index) const { return nodes_[index]; }
  std::size_t node_count() const noexcept { return nodes_.size(); }
  // A string's or key's unescaped text.
  std::string_view string(const Node& node) const {
    return std::string_view(unescaped_).substr(node.begin + 1, node.aux);
  }

 private:
  std::string_view text_;
  std::string unescaped_;  // the text with every string unescaped in place
  std::deque<Node> nodes_;
  std::optional<Error> syntax_error_;
};

// A container's contents, in text order.
class Elements {
 public:
  class iterator {
   public:
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Document* document, std::size_t index) : document_(document), index_(index) {}
    const Node& operator*() const { return document_->node(index_); }
    const Node* operator->() const { return &document_->node(index_); }
    iterator& operator++() {
      index_ = document_->node(index_).next;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    const Document* document_ = nullptr;
    std::size_t index_ = 0;
  };
  Elements(const Document& document, const Node& node)
      : document_(&document), first_(node.aux + 1u), last_(node.next) {}
  iterator begin() const { return {document_, first_}; }
  iterator end() const { return {document_, last_}; }
  bool empty() const { return first_ >= last_; }

 private:
  const Document* document_;
  std::size_t first_;
  std::size_t last_;
};

class Members {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Document* document, std::size_t index) : document_(document), index_(index) {}
    Member operator*() const {
      const Node& key = document_->node(index_);
      return Member{document_->string(key), key.end, key.has_value,
                    key.has_value ? &document_->node(index_ + 1) : nullptr};
    }
    iterator& operator++() {
      const Node& key = document_->node(index_);
      index_ = key.has_value ? document_->node(index_ + 1).next : key.next;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    const Document* document_ = nullptr;
    std::size_t index_ = 0;
  };
  Members(const Document& document, const Node& node)
      : document_(&document), first_(node.aux + 1u), last_(node.next) {}
  iterator begin() const { return {document_, first_}; }
  iterator end() const { return {document_, last_}; }
  bool empty() const { return first_ >= last_; }

 private:
  const Document* document_;
  std::size_t first_;
  std::size_t last_;
};

// What decoders see: the document, for positions, contents and its syntax error.
class Context {
 public:
  explicit Context(const Document& document) : document_(document) {}
  const Document& document() const noexcept { return document_; }
  std::string_view text() const noexcept { return document_.text(); }

  Elements elements(const Node& array) const { return Elements(document_, array); }
  Members members(const Node& object) const { return Members(document_, object); }
  std::string_view string(const Node& node) const { return document_.string(node); }
  // The number's value, read again from its text.
  std::uint64_t unsigned_value(const Node& node) const;
  std::int64_t signed_value(const Node& node) const;
  double float_value(const Node& node) const;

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
std::string unexpected_text(const Context& context, const Node& node);

// ---------------------------------------------------------------------------------------------
// Decoders

// What a decoder reads of its value: its own `shape()`, or everything.
template <typename D>
Shape::Ptr shape_of(const D& decoder) {
  if constexpr (requires { decoder.shape(); }) {
    return decoder.shape();
  } else {
    return Shape::whole();
  }
}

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
  Shape::Ptr shape() const { return Shape::leaf(); }
  Result<T> operator()(const Context& context, const Node& node) const {
    constexpr std::string_view name = integer_name<T>();
    if (node.kind == Node::Kind::Unsigned) {
      const std::uint64_t value = context.unsigned_value(node);
      if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(context.invalid_value(node, name));
      }
      return static_cast<T>(value);
    }
    if (node.kind == Node::Kind::Signed) {
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(context.invalid_value(node, name));
      } else {
        const std::int64_t value = context.signed_value(node);
        if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return std::unexpected(context.invalid_value(node, name));
        }
        return static_cast<T>(value);
      }
    }
    return std::unexpected(context.invalid_type(node, name));
  }
};

// Any JSON number, rounded to single precision (beyond its range: infinity).
float round_to_float(double value) noexcept;
struct Float32 {
  Shape::Ptr shape() const { return Shape::leaf(); }
  Result<float> operator()(const Context& context, const Node& node) const;
};

// Any JSON number at double precision (beyond its range: refused).
struct Float64 {
  Shape::Ptr shape() const { return Shape::leaf(); }
  Result<double> operator()(const Context& context, const Node& node) const;
};

struct String {
  Shape::Ptr shape() const { return Shape::leaf(); }
  Result<std::string> operator()(const Context& context, const Node& node) const;
};

struct Boolean {
  Shape::Ptr shape() const { return Shape::leaf(); }
  Result<bool> operator()(const Context& context, const Node& node) const;
};

// Accepts any complete value and keeps nothing of it.
struct Skip {
  Shape::Ptr shape() const { return Shape::leaf(); }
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
  Shape::Ptr shape() const { return shape_of(inner); }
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
  Shape::Ptr shape() const { return Shape::select({}, {}, shape_of(element), Shape::kUnlimited); }
  Result<std::vector<decoded_t<D>>> operator()(const Context& context, const Node& node) const {
    if (node.kind != Node::Kind::Array) return std::unexpected(context.invalid_type(node, "a sequence"));
    const Elements children = context.elements(node);
    std::vector<decoded_t<D>> values;
    values.reserve(static_cast<std::size_t>(std::distance(children.begin(), children.end())));
    for (const Node& child : children) {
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
  // One element past the length is kept, to point at it.
  Shape::Ptr shape() const {
    return Shape::select({}, std::vector<Shape::Ptr>(N, shape_of(element)), Shape::leaf(), N + 1);
  }
  Result<std::array<decoded_t<D>, N>> operator()(const Context& context, const Node& node) const {
    const std::string expected = "an array of length " + std::to_string(N);
    if (node.kind != Node::Kind::Array) return std::unexpected(context.invalid_type(node, expected));
    std::array<decoded_t<D>, N> values{};
    const Elements children = context.elements(node);
    auto child = children.begin();
    for (std::size_t i = 0; i < N; ++i, ++child) {
      if (child == children.end()) {
        if (!node.closed) return std::unexpected(context.unfinished());
        return std::unexpected(context.invalid_length(node, i, expected));
      }
      auto value = element(context, *child);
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
  // Accepted like the entries but never listed: names added to an enumeration whose message
  // for an unknown name must stay as it was.
  std::vector<std::pair<std::string_view, E>> unlisted{};
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& entry : entries) out.push_back(entry.first);
    return out;
  }
  const E* find(std::string_view name) const {
    for (const auto& entry : entries) {
      if (entry.first == name) return &entry.second;
    }
    for (const auto& entry : unlisted) {
      if (entry.first == name) return &entry.second;
    }
    return nullptr;
  }
};

// A variant name as a string, or an object {"Name": null}.
template <typename E>
struct Enumeration {
  Variants<E> variants;
  // The object form needs its first member and to know whether a second one follows.
  Shape::Ptr shape() const { return Shape::select({}, {}, nullptr, 0, true, 2); }
  Result<E> operator()(const Context& context, const Node& node) const {
    if (node.kind == Node::Kind::String) {
      const std::string_view text = context.string(node);
      if (const E* found = variants.find(text)) return *found;
      return std::unexpected(context.unknown_variant(text, node.end, variants.names()));
    }
    if (node.kind != Node::Kind::Object) return std::unexpected(context.expected_value(node));
    const Members members = context.members(node);
    if (members.empty()) {
      if (!node.closed) return std::unexpected(context.unfinished());
      return std::unexpected(Error{"expected value", node.end});
    }
    auto first = members.begin();
    const Member member = *first;
    const E* found = variants.find(member.key);
    if (!found) return std::unexpected(context.unknown_variant(member.key, member.key_end, variants.names()));
    if (!member.has_value) return std::unexpected(context.unfinished());
    if (member.value->kind != Node::Kind::Null) return std::unexpected(context.invalid_type(*member.value, "unit"));
    if (++first != members.end()) {
      return std::unexpected(Error{"expected value", context.next_token_index(member.value->end)});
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
    Shape::Ptr shape = shape_of(decoder);
    fields_.push_back(Field{key, {aliases.begin(), aliases.end()}, std::move(shape),
                            setter(member, std::move(decoder)), [](R&) { return false; }});
    return *this;
  }

  // Absent or null: none.
  template <typename D, typename M>
  Record& optional(std::string_view key, std::optional<M> R::*member, D decoder,
                   std::initializer_list<std::string_view> aliases = {}) {
    Shape::Ptr shape = shape_of(decoder);
    fields_.push_back(Field{key, {aliases.begin(), aliases.end()}, std::move(shape),
                            setter(member, Optional<D>{std::move(decoder)}), [member](R& record) {
                              record.*member = std::nullopt;
                              return true;
                            }});
    return *this;
  }

  // Absent or null: none. A key added to a record after its array form was fixed: read from the
  // object form only, so the array form keeps its length and its message.
  template <typename D, typename M>
  Record& extension(std::string_view key, std::optional<M> R::*member, D decoder) {
    optional(key, member, std::move(decoder));
    fields_.back().positional = false;
    return *this;
  }

  // Absent: the fallback (null is refused like any wrong value).
  template <typename D, typename M>
  Record& with_default(std::string_view key, M R::*member, D decoder, M fallback,
                       std::initializer_list<std::string_view> aliases = {}) {
    Shape::Ptr shape = shape_of(decoder);
    fields_.push_back(Field{key, {aliases.begin(), aliases.end()}, std::move(shape),
                            setter(member, std::move(decoder)), [member, fallback](R& record) {
                              record.*member = fallback;
                              return true;
                            }});
    return *this;
  }

  // Known keys and aliases with their fields' shapes, unknown keys dropped; in the array form the
  // fields in order and one element more, to point at it.
  Shape::Ptr shape() const {
    std::vector<Shape::Key> keys;
    std::vector<Shape::Ptr> elements;
    for (const Field& field : fields_) {
      keys.push_back({field.key, field.shape});
      for (std::string_view alias : field.aliases) keys.push_back({alias, field.shape});
      if (field.positional) elements.push_back(field.shape);
    }
    return Shape::select(std::move(keys), std::move(elements), Shape::leaf(), positional_count() + 1);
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
    Shape::Ptr shape;
    std::function<Result<void>(const Context&, const Node&, R&)> decode;
    std::function<bool(R&)> when_absent;  // false: the field is required
    bool positional = true;                // false: an extension, absent from the array form
  };

  std::size_t positional_count() const {
    std::size_t count = 0;
    for (const Field& field : fields_) count += field.positional ? 1 : 0;
    return count;
  }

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
    for (const Member member : context.members(node)) {
      auto index = field_of(member.key);
      if (!index) {
        // Unknown keys are only here when the whole tree was kept.
        if (!member.has_value) return std::unexpected(context.unfinished());
        if (auto whole = context.complete(*member.value); !whole) return std::unexpected(std::move(whole.error()));
        continue;
      }
      const Field& field = fields_[*index];
      if (seen[*index]) return std::unexpected(context.duplicate_field(member, field.key));
      if (!member.has_value) return std::unexpected(context.unfinished());
      if (auto done = field.decode(context, *member.value, record); !done) return std::unexpected(std::move(done.error()));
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
    const Elements children = context.elements(node);
    auto child = children.begin();
    const std::size_t count = positional_count();
    std::size_t i = 0;
    for (const Field& field : fields_) {
      if (!field.positional) {
        field.when_absent(record);
        continue;
      }
      if (child == children.end()) {
        if (!node.closed) return std::unexpected(context.unfinished());
        return std::unexpected(context.invalid_length(
            node, i, "struct " + name_ + " with " + std::to_string(count) + (count == 1 ? " element" : " elements")));
      }
      if (auto done = field.decode(context, *child, record); !done) {
        return std::unexpected(std::move(done.error()));
      }
      ++i;
      ++child;
    }
    if (auto rest = context.no_more_elements(node, count); !rest) return std::unexpected(std::move(rest.error()));
    return record;
  }

  std::string name_;
  std::vector<Field> fields_;
};

// Reads one whole text with `decoder`, keeping what `shape` (the decoder's, shape_of) names: the
// first fault in document order wins, then anything but white space after the value is
// "trailing characters".
template <typename D>
std::expected<decoded_t<D>, std::string> decode(std::string_view text, const D& decoder, const Shape* shape) {
  const Document document = Document::parse(text, shape);
  const Context context(document);
  const Node* root = document.root();
  if (root == nullptr) return std::unexpected(document.describe(context.unfinished()));
  auto value = decoder(context, *root);
  if (!value) return std::unexpected(document.describe(value.error()));
  if (document.syntax_error()) return std::unexpected(document.describe(*document.syntax_error()));
  if (auto trailing = document.trailing_error()) return std::unexpected(document.describe(*trailing));
  return std::move(*value);
}

// The same with the shape made from the decoder on each call.
template <typename D>
std::expected<decoded_t<D>, std::string> decode(std::string_view text, const D& decoder) {
  const Shape::Ptr shape = shape_of(decoder);
  return decode(text, decoder, shape.get());
}

// A decoder with its shape made once, for texts of one kind read again and again (request bodies).
template <typename D>
class PreparedDecoder {
 public:
  explicit PreparedDecoder(D decoder) : decoder_(std::move(decoder)), shape_(shape_of(decoder_)) {}
  std::expected<decoded_t<D>, std::string> operator()(std::string_view text) const {
    return decode(text, decoder_, shape_.get());
  }

 private:
  D decoder_;
  Shape::Ptr shape_;
};

}  // namespace support::json
