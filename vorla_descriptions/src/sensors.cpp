/*
 * Maps sensors to names and integer codes to sensors by table lookup.
 */
#include "vorla_descriptions/sensors.hpp"

#include <fmt/format.h>

namespace vorla_descriptions {

std::string_view name(Sensor sensor) noexcept {
  if (EXTENDED_SENSORS.code(sensor)) return EXTENDED_SENSORS.name(sensor);
  return SENSORS.name(sensor);
}

std::expected<Sensor, std::string> sensor_from_code(std::int32_t code) {
  if (auto sensor = SENSORS.from_code(code)) return *sensor;
  return std::unexpected(fmt::format("Unknown sensor type received: {}", code));
}

std::expected<Sensor, std::string> extended_sensor_from_code(std::int32_t code) {
  // The extended table wins when both hold the code; a miss here is no error yet, as the base
  // lookup decides.
  if (auto sensor = EXTENDED_SENSORS.from_code(code)) return *sensor;
  return sensor_from_code(code);
}

}  // namespace vorla_descriptions
