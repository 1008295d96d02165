/*
 * Works on latitude and longitude in degrees without any state: great-circle distance on a
 * spherical Earth, the speed between two timed fixes, a position read from text, and a position
 * rounded to float precision.
 */
#include "support/geo.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace support::geo {

namespace {
constexpr double radians(double degrees) noexcept { return degrees * std::numbers::pi / 180.0; }
}  // namespace

// Haversine formula. The longitude difference needs no wrapping, because the squared sine of its
// half repeats every 360 degrees: 179 to -179 counts as 2 degrees.
double distance_m(Position a, Position b) noexcept {
  const double lat1 = radians(a.latitude);
  const double lat2 = radians(b.latitude);
  const double half_dlat = radians(b.latitude - a.latitude) / 2;
  const double half_dlon = radians(b.longitude - a.longitude) / 2;
  const double h = std::sin(half_dlat) * std::sin(half_dlat) +
                   std::cos(lat1) * std::cos(lat2) * std::sin(half_dlon) * std::sin(half_dlon);
  // Rounding can push h a hair above 1 for antipodal points.
  return 2 * MEAN_EARTH_RADIUS_M * std::asin(std::sqrt(std::clamp(h, 0.0, 1.0)));
}

std::optional<double> speed_between(const Fix& earlier, const Fix& later, double max_gap_s) noexcept {
  const double dt = later.seconds - earlier.seconds;
  // Written as !(dt > 0) so that a NaN time gives nothing either, like equal or reversed times.
  if (!(dt > 0) || dt > max_gap_s) return std::nullopt;
  return distance_m(earlier.position, later.position) / dt;
}

std::optional<Position> parse_position(std::string_view text) noexcept {
  auto number = [](std::string_view part) -> std::optional<double> {
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    // std::from_chars takes no leading plus sign.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars reads "inf" and "nan" and stops quietly at stray text, so both the finite test
    // and the end test are needed: in "1,2,3" the longitude part "2,3" fails on its end.
    if (part.empty() || error != std::errc{} || end != part.data() + part.size() || !std::isfinite(value)) {
      return std::nullopt;
    }
    return value;
  };
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto latitude = number(text.substr(0, comma));
  const auto longitude = number(text.substr(comma + 1));
  if (!latitude || !longitude || std::abs(*latitude) > 90.0 || std::abs(*longitude) > 180.0) return std::nullopt;
  return Position{*latitude, *longitude};
}

namespace {

// Kept out of line: GCC 12's SLP vectorizer folds the round trip of a pair of doubles through
// floats into nothing (-O2), which would leave the full doubles in place.
[[gnu::noinline]] double to_float_precision(double degrees) noexcept {
  return static_cast<double>(static_cast<float>(degrees));
}

}  // namespace

Position to_float_precision(Position position) noexcept {
  const double latitude = to_float_precision(position.latitude);
  return Position{latitude, to_float_precision(position.longitude)};
}

}  // namespace support::geo
