#pragma once
// The sensors whose readings start tracks. Their codes are sparse and fixed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/enum_table.hpp"

namespace vorla_descriptions {

enum class Sensor : std::int32_t {
  Accelerometer = 1,
  LinearAcceleration = 10,
  Step = 18,
  Velocity = 42,
  Geo = 43,
  // Leaving one of the track's places; added after the original five.
  GeoExit = 44,
};

inline constexpr support::EnumTable<Sensor, 5> SENSORS{{{
    {1, Sensor::Accelerometer, "Accelerometer"},
    {10, Sensor::LinearAcceleration, "LinearAcceleration"},
    {18, Sensor::Step, "Step"},
    {42, Sensor::Velocity, "Velocity"},
    {43, Sensor::Geo, "Geo"},
}}};

// Sensors beyond the original five: accepted by name and code, but left out of the list an
// unknown name is answered with.
inline constexpr support::EnumTable<Sensor, 1> EXTENDED_SENSORS{{{
    {44, Sensor::GeoExit, "GeoExit"},
}}};

std::string_view name(Sensor sensor) noexcept;
// "Unknown sensor type received: {}" for any code but 1, 10, 18, 42, 43.
std::expected<Sensor, std::string> sensor_from_code(std::int32_t code);
// The same, accepting the extended sensors' codes as well (44, GeoExit): what update words use.
std::expected<Sensor, std::string> extended_sensor_from_code(std::int32_t code);

}  // namespace vorla_descriptions
