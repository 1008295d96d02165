/*
 * Passes each call on to the vorla engine library and keeps no state between calls. Most methods
 * go through the object that ENGINE() returns, which lives only until the end of the statement,
 * while add_album and track_meter call free functions instead. Only add_album reports an error, as
 * text made from the library's error value.
 */
#include "sorvane_cli/locked_engine_calls.hpp"

#include "vorla/engine.hpp"
#include "vorla/error.hpp"
#include "vorla/interface.hpp"
#include "vorla/metering.hpp"

namespace sorvane_cli {

std::expected<void, std::string> LockedEngineCalls::add_album(std::string_view directory) {
  auto added = vorla::interface::add_album(directory);
  if (!added) return std::unexpected(vorla::to_string(added.error()));
  return {};
}

void LockedEngineCalls::pause() { vorla::engine::ENGINE()->pause(); }

void LockedEngineCalls::resume() { vorla::engine::ENGINE()->resume(); }

void LockedEngineCalls::update_accel_magnitude(float magnitude) {
  vorla::engine::ENGINE()->update_accel_magnitude(magnitude);
}

void LockedEngineCalls::update_velocity(float velocity) { vorla::engine::ENGINE()->update_velocity(velocity); }

// Longitude comes first here, while a location rule in an OSC map gives latitude first. Both are
// floats, so a swapped call still compiles.
void LockedEngineCalls::update_location(float longitude, float latitude) {
  vorla::engine::ENGINE()->update_location(longitude, latitude);
}

void LockedEngineCalls::update_track_plug_in_params(std::string_view name, std::uint32_t word,
                                                    std::pair<float, float> values) {
  vorla::engine::ENGINE()->update_track_plug_in_params(name, word, values);
}

void LockedEngineCalls::update_track_settings(std::string_view name, std::uint32_t word,
                                              std::pair<float, float> values) {
  vorla::engine::ENGINE()->update_track_settings(name, word, values);
}

std::optional<vorla::metering::RMSData> LockedEngineCalls::track_meter(const std::string& name) {
  return vorla::metering::lookup(name);
}

}  // namespace sorvane_cli
