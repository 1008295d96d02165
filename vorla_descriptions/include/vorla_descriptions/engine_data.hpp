#pragma once
// The mixer's latest sensor readings and sample rate, lent read-only to plug-ins and sync conditions.
#include <cstdint>
#include <optional>
#include <span>

#include "vorla_descriptions/audio_format.hpp"

namespace vorla_descriptions {

// How far the listener is from one of the album's places, in metres (NaN for a position the
// projection cannot place).
struct PlaceDistance {
  std::uint32_t location_id = 0;
  float metres = 0.0f;
};

struct EngineData {
  float acceleration = 0.0f;
  float velocity = 0.0f;
  std::optional<std::uint32_t> location_id;
  float sample_rate = static_cast<float>(DEFAULT_SAMPLE_RATE);
  // The listener's distance to every place, from the last position reading; empty before the
  // first one, and for albums that do not ask for positions. The mixer owns the table.
  std::span<const PlaceDistance> place_distances{};
};

// The distance to `location_id`, when a reading placed the listener.
inline std::optional<float> distance_to(const EngineData& data, std::uint32_t location_id) noexcept {
  for (const PlaceDistance& place : data.place_distances) {
    if (place.location_id == location_id) return place.metres;
  }
  return std::nullopt;
}

}  // namespace vorla_descriptions
