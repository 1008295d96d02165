#include "support/float_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace support::float_format {
namespace {

std::string shortest(float value, std::chars_format format) {
  std::array<char, 64> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
  if (error != std::errc{}) return "NaN";
  return std::string(buffer.data(), end);
}

// The shortest digits that read back as the value, laid out without an exponent. Fixed notation
// from to_chars writes a large float's exact integer value (123456792) where fewer digits
// (123456790) already name it, so the digits come from the scientific form and are padded with
// zeros.
std::string shortest_positional(float value) {
  const std::string scientific = shortest(value, std::chars_format::scientific);
  std::string_view text = scientific;
  std::string sign;
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return scientific;
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (digits == "0") return sign + "0";
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length) return sign + digits + std::string(static_cast<std::size_t>(point - length), '0');
  if (point > 0) {
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
}

// "1e-07" -> "1e-7", "1.5e+20" -> "1.5e20": the exponent without sign padding.
std::string compact_exponent(std::string text) {
  auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string_view exponent = std::string_view(text).substr(e + 1);
  bool negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exponent);
}

std::string non_finite(float value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

bool needs_exponent(float value) {
  float magnitude = std::fabs(value);
  return magnitude != 0.0f && (magnitude < 1e-4f || magnitude >= 1e16f);
}

}  // namespace

std::string display(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  return shortest_positional(value);
}

std::string debug(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  if (needs_exponent(value)) return compact_exponent(shortest(value, std::chars_format::scientific));
  std::string text = shortest_positional(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string json(float value) {
  if (!std::isfinite(value)) return "null";
  return debug(value);
}

}  // namespace support::float_format
