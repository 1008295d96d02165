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
  return shortest(value, std::chars_format::fixed);
}

std::string debug(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  if (needs_exponent(value)) return compact_exponent(shortest(value, std::chars_format::scientific));
  std::string text = shortest(value, std::chars_format::fixed);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string json(float value) {
  if (!std::isfinite(value)) return "null";
  return debug(value);
}

}  // namespace support::float_format
