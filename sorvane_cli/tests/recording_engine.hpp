/*
 * Stands in for the engine behind EngineCalls: each call is turned into one line of text and
 * appended to a shared list, so a test can compare both the calls and their order. Results come
 * from two optional members that a test sets beforehand; left empty, loading succeeds and no meter
 * is found.
 */
#pragma once
// Engine calls that only write down what they were asked, for tests of the front ends' handlers.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sorvane_cli/server_routes.hpp"

namespace sorvane_cli::server {

class RecordingEngine final : public EngineCalls {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> add_album_error;
  std::optional<vorla::metering::RMSData> meter;

  std::expected<void, std::string> add_album(std::string_view directory) override {
    calls.push_back(fmt::format("add_album {}", directory));
    // The call is already on the list, so a failed load is recorded like a successful one.
    if (add_album_error) return std::unexpected(*add_album_error);
    return {};
  }
  void pause() override { calls.emplace_back("pause"); }
  void resume() override { calls.emplace_back("resume"); }
  void update_accel_magnitude(float magnitude) override {
    // Whole floats print without decimals: 2.0f gives "accel 2".
    calls.push_back(fmt::format("accel {}", magnitude));
  }
  void update_velocity(float velocity) override { calls.push_back(fmt::format("velocity {}", velocity)); }
  void update_location(float longitude, float latitude) override {
    calls.push_back(fmt::format("location {} {}", longitude, latitude));
  }
  void update_track_plug_in_params(std::string_view name, std::uint32_t word,
                                   std::pair<float, float> values) override {
    // The word is unsigned, so the bits of -1 read 4294967295.
    calls.push_back(fmt::format("plug_in {} {} {} {}", name, word, values.first, values.second));
  }
  void update_track_settings(std::string_view name, std::uint32_t word,
                             std::pair<float, float> values) override {
    calls.push_back(fmt::format("settings {} {} {} {}", name, word, values.first, values.second));
  }
  std::optional<vorla::metering::RMSData> track_meter(const std::string& name) override {
    calls.push_back(fmt::format("meter {}", name));
    // The same reading is returned whatever the track's name.
    return meter;
  }
};

}  // namespace sorvane_cli::server
