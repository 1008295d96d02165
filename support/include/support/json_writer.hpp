#pragma once
// A small compact JSON writer: no blanks, members and elements in the order they are written,
// floats in their shortest text that reads back (null when not finite). For the replies of the
// remote-control front ends and the meter texts; the reader is in json.hpp.
//
//   support::json::Writer w;
//   w.begin_object().key("level").number(-12.5f).key("positions").begin_array().number(120u).end_array().end_object();
//   w.text() == R"({"level":-12.5,"positions":[120]})"
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace support::json {

// Appends `text` as a JSON string: \" \\ \b \f \n \r \t, other control characters as \u00xx,
// every other byte as it is.
void append_string(std::string& out, std::string_view text);
// `text` as a JSON string.
std::string quoted(std::string_view text);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next member's key; its value follows.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& number(float value);
  template <std::integral Int>
    requires(!std::same_as<Int, bool>)
  Writer& number(Int value) {
    if constexpr (std::is_signed_v<Int>) return integer(static_cast<std::int64_t>(value));
    else return integer(static_cast<std::uint64_t>(value));
  }
  Writer& null();
  Writer& boolean(bool value);
  // A value that is already JSON text, copied as it is.
  Writer& raw(std::string_view json);

  const std::string& text() const& noexcept { return out_; }
  std::string take() && noexcept { return std::move(out_); }

 private:
  // The comma between members or elements; nothing right after a key or an opening bracket.
  void separate();
  Writer& integer(std::int64_t value);
  Writer& integer(std::uint64_t value);

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace support::json
