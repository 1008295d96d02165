#include "support/float_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace support::float_format {
namespace {

// A finite value's shortest round-trip digits: value = 0.digits × 10^point, negated when
// `negative`; zero is the single digit "0".
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;  // digits before the decimal point (negative: zeros after it first)

  int exponent() const noexcept { return point - 1; }  // of the scientific form d.ddd × 10^e
};

// The digits come from the scientific form: fixed notation from to_chars writes a large value's
// exact integer (123456792 for a float) where fewer digits (123456790) already name it.
template <typename F>
Decimal decimal(F value) {
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  Decimal out;
  if (error != std::errc{}) return out;
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  if (text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

// 123456790, 2.5, 0.0000001: never an exponent.
std::string positional(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  if (d.point >= length) return out + d.digits + std::string(static_cast<std::size_t>(d.point - length), '0');
  if (d.point > 0) {
    const auto point = static_cast<std::size_t>(d.point);
    return out + d.digits.substr(0, point) + "." + d.digits.substr(point);
  }
  return out + "0." + std::string(static_cast<std::size_t>(-d.point), '0') + d.digits;
}

// 1.5e20, 1e-7: the exponent without a plus sign or leading zeros.
std::string exponential(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  return out + "e" + std::to_string(d.exponent());
}

// Positional with at least one fractional digit inside [10^lowest, 10^16), exponential outside.
std::string with_fraction(const Decimal& d, int lowest_positional_exponent) {
  const bool zero = d.digits == "0";
  if (!zero && (d.exponent() < lowest_positional_exponent || d.exponent() >= 16)) return exponential(d);
  std::string text = positional(d);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string display(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  return positional(decimal(value));
}

std::string debug(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  return with_fraction(decimal(value), -4);
}

std::string json(float value) {
  if (!std::isfinite(value)) return "null";
  return debug(value);
}

std::string debug_double(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  return with_fraction(decimal(value), -5);
}

}  // namespace support::float_format
