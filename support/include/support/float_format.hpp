#pragma once
// Shortest texts of 32-bit floats, each reading back as the same value.
//   display: 3, 2.5, 0.0000001 (never an exponent, no ".0" on whole numbers); NaN, inf, -inf
//   debug:   800.0, 2.5, 1e-7 (at least one fractional digit; exponent for very large or small)
//   json:    1.0, -12.5, 1e-7, null for a value that is not finite
#include <string>

namespace support::float_format {

std::string display(float value);
std::string debug(float value);
std::string json(float value);

}  // namespace support::float_format
