#pragma once
// The OSC map: how the addresses of other senders (phone sensor apps, patches) become sensor
// readings. One rule per line, blank lines and lines starting with '#' ignored; argument indexes
// count from 0:
//
//   ADDRESS velocity I [SCALE]               argument I times SCALE (default 1)
//   ADDRESS acceleration I [SCALE]           the same, as an acceleration magnitude
//   ADDRESS acceleration I J K [SCALE] [minus-gravity]
//                                            the magnitude of three arguments times SCALE; with
//                                            minus-gravity its distance from 9.80665
//   ADDRESS location ILAT ILON               one position reading per message
//
// An address may have several rules (a message carrying a position and a speed); they are applied
// in file order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane_cli::osc {

// Standard gravity: what a phone's accelerometer reads at rest, in m/s².
inline constexpr double STANDARD_GRAVITY = 9.80665;
// Argument indexes stop here: no sensor app sends more, and a bound keeps rules cheap to check.
inline constexpr std::size_t MAX_ARGUMENT_INDEX = 255;
// A map is a few lines; anything this large is not one.
inline constexpr std::size_t MAX_MAP_BYTES = 1 << 20;

enum class MapKind : std::uint8_t { Velocity, Acceleration, AccelerationMagnitude, Location };

struct MapRule {
  std::string address;
  MapKind kind = MapKind::Velocity;
  // Velocity and Acceleration: {I}; AccelerationMagnitude: {I, J, K}; Location: {ILAT, ILON}.
  std::vector<std::size_t> arguments;
  double scale = 1.0;
  bool minus_gravity = false;
  bool operator==(const MapRule&) const = default;
};

// The rules of a map's text; the error names the line: "line 3: unknown kind \"speed\"".
std::expected<std::vector<MapRule>, std::string> parse_map(std::string_view text);
// The rules of a map file; the error names the file and the line.
std::expected<std::vector<MapRule>, std::string> load_map(const std::filesystem::path& path);

}  // namespace sorvane_cli::osc
