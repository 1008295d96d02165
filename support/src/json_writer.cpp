/*
 * Builds compact JSON by appending straight to one string. Keys, values and opening brackets first
 * go through separate(), which uses after_key_ and the first_ stack, one flag per open container,
 * to decide on a comma. Callers must pair begin and end calls and follow each key with one value.
 */
#include "support/json_writer.hpp"

#include <iterator>

#include <fmt/format.h>

#include "support/float_format.hpp"

namespace support::json {

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

void Writer::separate() {
  // key() already placed any comma, so its value must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  // In [1,2] the flag starts true, so 1 gets no comma and clears it, and 2 gets one.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  // The parent's flag was cleared when this object opened or at its key, so a following sibling
  // gets its comma.
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  append_string(out_, text);
  return *this;
}

Writer& Writer::number(float value) {
  separate();
  out_ += float_format::json(value);
  return *this;
}

Writer& Writer::integer(std::uint64_t value) {
  separate();
  out_ += fmt::format_int(value).c_str();
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  separate();
  out_ += fmt::format_int(value).c_str();
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  // The text goes in unescaped and must be one complete JSON value.
  separate();
  out_ += json;
  return *this;
}

}  // namespace support::json
