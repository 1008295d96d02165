#pragma once
// Shortest texts of 32-bit floats, each reading back as the same value.
//   display: 3, 2.5, 0.0000001 (never an exponent, no ".0" on whole numbers); NaN, inf, -inf
//   debug:   800.0, 2.5, 1e-7 (at least one fractional digit; exponent for very large or small)
//   json:    1.0, -12.5, 1e-7, null for a value that is not finite
// and of doubles, as the JSON reader's messages show a found number:
//   debug_double: 1.5, 100000.0, 1e16, 1.8446744073709552e19, 0.00001, 1e-6
#include <string>

namespace support::float_format {

std::string display(float value);
std::string debug(float value);
std::string json(float value);
std::string debug_double(double value);

}  // namespace support::float_format
