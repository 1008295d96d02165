#pragma once
// Distances and speeds between positions on the Earth, shared by every source of position readings
// (recorded walks and live receivers), so that the same points always give the same velocity.
#include <optional>
#include <string_view>

namespace support::geo {

// The mean Earth radius (IUGG), in metres: the sphere on which walking distances are measured.
inline constexpr double MEAN_EARTH_RADIUS_M = 6'371'008.8;

// Readings further apart than this say nothing about the speed in between (the receiver lost its
// fix, or the walker stopped recording).
inline constexpr double MAX_SPEED_GAP_S = 60.0;

// The one position type of our code: latitude first. Where the outside world orders them the
// other way (the engine's `update_location`, REST bodies, IPC fields, log lines) the order is
// turned at that edge.
struct Position {
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
  bool operator==(const Position&) const = default;
};

// The position in the 32-bit floats the engine's location test reads, kept as a Position.
Position to_float_precision(Position position) noexcept;

struct Fix {
  Position position;
  double seconds = 0;  // on any clock, as long as both fixes use the same one
};

// Great-circle distance in metres (haversine, which stays exact for the short hops of a walk).
double distance_m(Position a, Position b) noexcept;

// Speed in m/s from `earlier` to `later`, or nothing when their times are equal, go backwards or
// lie more than `max_gap_s` apart.
std::optional<double> speed_between(const Fix& earlier, const Fix& later,
                                    double max_gap_s = MAX_SPEED_GAP_S) noexcept;

// "LAT,LON" in degrees, latitude first as maps write it; nothing unless both are finite numbers
// on the globe.
std::optional<Position> parse_position(std::string_view text) noexcept;

}  // namespace support::geo
