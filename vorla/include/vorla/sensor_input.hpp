#pragma once
// The listener's position: where the engine's location test keeps its origin and last reading.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "vorla_descriptions/descriptions.hpp"

namespace vorla::engine {

// Projection origin, scales and the last reading of the listener's position.
struct GeoState {
  float reference_latitude = 34.05223f;
  float reference_longitude = -118.24368f;
  float km_per_degree_longitude = 92.33029f;
  float km_per_degree_latitude = 110.92013f;
  float last_x = 0.0f;
  float last_y = 0.0f;
  std::optional<std::uint32_t> current_location_id;
  // Once a location is entered, readings stay in it until they lie farther than its radius plus
  // this from its centre (km). 0 is the plain test: every reading outside leaves.
  float margin_km = 0.0f;
};

// The location test on `geo` (32-bit float arithmetic throughout): moves the origin on a jump of
// more than 100 km, records the reading, and answers whether it has just entered a location (the
// first match in list order wins; staying in or leaving a location answers no). With a margin, a
// reading within the current location's radius plus the margin stays in it and answers no.
bool locate(GeoState& geo, std::span<const vorla_descriptions::GeoLocation> locations, float longitude,
            float latitude);

// Kilometres per degree of longitude and of latitude at `latitude` degrees.
std::pair<float, float> km_per_degree(float latitude);

}  // namespace vorla::engine
