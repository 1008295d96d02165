#include "vorla_descriptions/sensors.hpp"

#include <fmt/format.h>

namespace vorla_descriptions {

std::string_view name(Sensor sensor) noexcept {
  switch (sensor) {
    case Sensor::Accelerometer: return "Accelerometer";
    case Sensor::LinearAcceleration: return "LinearAcceleration";
    case Sensor::Step: return "Step";
    case Sensor::Velocity: return "Velocity";
    case Sensor::Geo: return "Geo";
  }
  return "Unknown";
}

std::expected<Sensor, std::string> sensor_from_code(std::int32_t code) {
  switch (code) {
    case 1: return Sensor::Accelerometer;
    case 10: return Sensor::LinearAcceleration;
    case 18: return Sensor::Step;
    case 42: return Sensor::Velocity;
    case 43: return Sensor::Geo;
    default: return std::unexpected(fmt::format("Unknown sensor type received: {}", code));
  }
}

}  // namespace vorla_descriptions
