#pragma once
// Request bodies of the REST routes, read with the same typed JSON reader as album descriptions
// (object or array form). Errors are the reader's message, " at line L column C" included.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane_cli::rest {

struct PlayRequest {
  std::string album_directory;  // "albumDirectory"
};

struct EngineUpdate {
  std::string update;           // "update"
  float value = 0.0f;           // "value"
  std::optional<float> value2;  // "value2"
};

struct TrackUpdate {
  std::string track_name;           // "trackName"
  std::int32_t parameter_id = 0;    // "parameterId"
  std::array<float, 2> value{};     // "value": exactly two numbers
};

struct TrackMeter {
  std::string track_name;  // "trackName"
};

std::expected<PlayRequest, std::string> decode_play_request(std::string_view body);
std::expected<EngineUpdate, std::string> decode_engine_update(std::string_view body);
std::expected<TrackUpdate, std::string> decode_track_update(std::string_view body);
std::expected<TrackMeter, std::string> decode_track_meter(std::string_view body);

}  // namespace sorvane_cli::rest
