#pragma once
// The mixer's latest sensor readings and sample rate, lent read-only to plug-ins and sync conditions.
#include <cstdint>
#include <optional>

#include "vorla_descriptions/audio_format.hpp"

namespace vorla_descriptions {

struct EngineData {
  float acceleration = 0.0f;
  float velocity = 0.0f;
  std::optional<std::uint32_t> location_id;
  float sample_rate = static_cast<float>(DEFAULT_SAMPLE_RATE);
};

}  // namespace vorla_descriptions
