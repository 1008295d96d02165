#pragma once
// Conveniences for front ends over the engine and the meter table.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorla/error.hpp"
#include "vorla/metering.hpp"

namespace vorla::interface {

// Loads an album under the engine lock and logs the outcome.
std::expected<std::vector<std::string>, VorlaError> add_album(std::string_view path);
void resume();
// A copy of the track's meter, or nothing when it has none.
std::optional<metering::RMSData> get_track_meter(const std::string& track_name);

}  // namespace vorla::interface
