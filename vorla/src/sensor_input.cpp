// The location test: a geographic position is tested against the album's locations.
#include "vorla/sensor_input.hpp"

#include <cmath>
#include <tuple>

#include "support/float_format.hpp"
#include "support/logging.hpp"

namespace vorla::engine {
namespace {

constexpr std::string_view TARGET = "vorla::engine";
// This is compared with the step between two successive readings, not with the distance from the
// origin, so a move of 100 km or less keeps the origin and its scale factors.
constexpr float ORIGIN_MOVE_KM = 100.0f;

using support::float_format::display;
float distance(float x1, float y1, float x2, float y2) {
  float dx = x2 - x1;
  float dy = y2 - y1;
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

// Takes degrees and returns the longitude factor first. Each further cosine comes from the two
// before it, cos(n+1) = 2·c·cos(n) − cos(n−1), so one call to std::cos is enough. At the equator
// every cosine is 1, which gives about 111.32 km per degree of longitude and 110.57 of latitude.
std::pair<float, float> km_per_degree(float latitude) {
  float c = std::cos(latitude * 0.017453292f);
  float cos2 = 2.0f * c * c - 1.0f;
  float cos3 = 2.0f * c * cos2 - c;
  float cos4 = 2.0f * c * cos3 - cos2;
  float cos5 = 2.0f * c * cos4 - cos3;
  float longitude_km = 111.41513f * c - 0.09455f * cos3 + 0.00012f * cos5;
  float latitude_km = 111.13209f - 0.56605f * cos2 + 0.0012f * cos4;
  return {longitude_km, latitude_km};
}

// Returns true only when the reading enters a location other than the current one. Leaving every
// location clears the current id but returns false, so a caller that must notice it has to look at
// `geo`.
bool locate(GeoState& geo, std::span<const vorla_descriptions::GeoLocation> locations, float longitude,
            float latitude) {
  auto project = [&geo](float lon, float lat) {
    return std::pair{(lon - geo.reference_longitude) * geo.km_per_degree_longitude,
                     (lat - geo.reference_latitude) * geo.km_per_degree_latitude};
  };
  auto [x, y] = project(longitude, latitude);
  if (support::log::enabled(support::log::Level::Trace, TARGET)) {
    support::log::trace(TARGET, "Got new location X: {}, Y: {}. Last location was X: {}, Y: {}", display(x),
                        display(y), display(geo.last_x), display(geo.last_y));
  }
  // A reading that is not finite never moves the origin: its scale factors would be NaN and no
  // later reading could move it back. After such a reading the last position means nothing, so
  // the next finite reading sets the origin as if it had jumped.
  bool finite = std::isfinite(longitude) && std::isfinite(latitude);
  bool lost = !std::isfinite(geo.last_x) || !std::isfinite(geo.last_y);
  if (finite && (lost || distance(geo.last_x, geo.last_y, x, y) > ORIGIN_MOVE_KM)) {
    std::tie(geo.km_per_degree_longitude, geo.km_per_degree_latitude) = km_per_degree(latitude);
    geo.reference_latitude = latitude;
    geo.reference_longitude = longitude;
    // The reading is now the origin itself. The old x and y were measured from the previous
    // origin, whereas `project` uses the new one from here on.
    x = 0.0f;
    y = 0.0f;
  }
  // Stored even when it is not finite: the distances below then fail their tests against finite
  // radii, and the current location is cleared.
  geo.last_x = x;
  geo.last_y = y;

  const vorla_descriptions::GeoLocation* matched = nullptr;
  const vorla_descriptions::GeoLocation* current = nullptr;
  for (const auto& location : locations) {
    if (geo.current_location_id == location.id && current == nullptr) current = &location;
  }
  for (const auto& location : locations) {
    auto [lx, ly] = project(location.longitude, location.latitude);
    float e = distance(geo.last_x, geo.last_y, lx, ly);
    if (support::log::enabled(support::log::Level::Trace, TARGET)) {
      support::log::trace(TARGET, "Testing location X: {}, Y: {}, R: {}, Current X: {}, Y: {}", display(lx),
                          display(ly), display(location.radius), display(geo.last_x), display(geo.last_y));
      support::log::trace(TARGET, "Location distance: {}, R: {}", display(e), display(location.radius));
    }
    // The first location in list order wins, not the nearest, and the edge itself counts as
    // inside.
    if (location.radius >= e) {
      matched = &location;
      break;
    }
  }
  // The margin keeps a reading near the edge from flipping in and out: with a radius of 0.5 km and
  // a margin of 0.1 km, the location holds up to 0.6 km. Within that distance it also holds
  // against another location that matched.
  if (current != nullptr && geo.margin_km > 0.0f && matched != current) {
    auto [cx, cy] = project(current->longitude, current->latitude);
    const float e = distance(geo.last_x, geo.last_y, cx, cy);
    if (e <= current->radius + geo.margin_km) {
      if (support::log::enabled(support::log::Level::Debug, TARGET)) {
        support::log::debug(TARGET, "Kept in location {} by the margin: distance {} km, radius {} km, margin {} km",
                            current->id, display(e), display(current->radius), display(geo.margin_km));
      }
      return false;
    }
  }
  if (matched == nullptr) {
    // Forgetting the id lets a later return to the same location count as an entry again.
    geo.current_location_id.reset();
    return false;
  }
  if (geo.current_location_id == matched->id) return false;
  geo.current_location_id = matched->id;
  return true;
}

}  // namespace vorla::engine
