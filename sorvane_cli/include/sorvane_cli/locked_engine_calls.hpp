#pragma once
// The engine operations of the remote front ends on the one global engine: each call takes the
// engine lock for that call only, as a REST handler does, so fronts on several threads interleave
// per operation and never hold the lock between two.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sorvane_cli/server_routes.hpp"

namespace sorvane_cli {

class LockedEngineCalls final : public server::EngineCalls {
 public:
  std::expected<void, std::string> add_album(std::string_view directory) override;
  void pause() override;
  void resume() override;
  void update_accel_magnitude(float magnitude) override;
  void update_velocity(float velocity) override;
  void update_location(float longitude, float latitude) override;
  void update_track_plug_in_params(std::string_view name, std::uint32_t word,
                                   std::pair<float, float> values) override;
  void update_track_settings(std::string_view name, std::uint32_t word,
                             std::pair<float, float> values) override;
  std::optional<vorla::metering::RMSData> track_meter(const std::string& name) override;
};

}  // namespace sorvane_cli
