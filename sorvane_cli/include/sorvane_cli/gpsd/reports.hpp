#pragma once
// gpsd's reports: one JSON object per line, each naming its "class". Only the position reports
// ("TPV") matter to the player; they are read with the project's JSON reader, every other class
// is passed over.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane_cli::gpsd {

// What a position report says. gpsd's modes: 0 unknown, 1 no fix, 2 a 2D fix, 3 a 3D fix.
struct PositionReport {
  int mode = 0;
  std::optional<double> time;  // seconds since 1970-01-01T00:00:00Z
  std::optional<double> latitude;   // degrees, north positive
  std::optional<double> longitude;  // degrees, east positive
  std::optional<double> speed;      // over ground, m/s
  // The receiver's error estimates (metres, 95 %): horizontal, and along longitude and latitude.
  std::optional<double> eph;
  std::optional<double> epx;
  std::optional<double> epy;

  // A 2D or 3D fix with a latitude and a longitude on the globe.
  bool has_fix() const noexcept;
};

// One line from gpsd: a position report, nothing for a report of another class, or why the line
// is no report (the reader's message, ending in " at line L column C", or a bad time).
std::expected<std::optional<PositionReport>, std::string> decode_report(std::string_view line);

// gpsd's time stamps, "2026-12-18T09:56:41.250Z" (the fraction may be absent or of any length),
// as seconds since 1970; nothing for any other text.
std::optional<double> parse_time(std::string_view text);

// Asks gpsd for its JSON reports on the connection it is sent on.
inline constexpr std::string_view WATCH_COMMAND = "?WATCH={\"enable\":true,\"json\":true}\n";

}  // namespace sorvane_cli::gpsd
