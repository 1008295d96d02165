// Fuzzes what a gpsd (or anything listening where gpsd should be) can send: the input is split
// into lines as the client splits its stream, each line is decoded, and the reports are followed
// and rate limited as the client does. Nothing may crash, and every reading passed on must be a
// position on the globe.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "memory_file.hpp"
#include "sorvane_cli/gpsd/fixes.hpp"
#include "sorvane_cli/gpsd/reports.hpp"

namespace {

using namespace sorvane_cli::gpsd;
using fuzzing::check;

void check_reading(const Reading& reading) {
  check(std::isfinite(reading.position.latitude) && std::abs(reading.position.latitude) <= 90.0);
  check(std::isfinite(reading.position.longitude) && std::abs(reading.position.longitude) <= 180.0);
  if (reading.velocity) check(!std::isnan(*reading.velocity));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  FixFollower follower;
  RateLimiter limiter;
  RateLimiter::Clock::time_point now{};
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t end = std::min(stream.find('\n', at), stream.size());
    const std::string_view line = stream.substr(at, end - at);
    at = end + 1;
    auto decoded = decode_report(line);
    auto again = decode_report(line);
    check(decoded.has_value() == again.has_value());
    if (!decoded) {
      check(!decoded.error().empty() && decoded.error() == again.error());
      continue;
    }
    if (!*decoded) continue;
    const PositionReport& report = **decoded;
    if (report.has_fix()) check(std::isfinite(*report.latitude) && std::isfinite(*report.longitude));
    const FixFollower::Outcome outcome = follower.follow(report);
    if (outcome.reading) {
      check(report.has_fix());
      check_reading(*outcome.reading);
      // Time goes on by a step the line chooses, so that both waiting and passing are reached.
      now += std::chrono::milliseconds(line.size() % 7 * 30);
      if (auto due = limiter.due(); due && *due <= now) {
        auto taken = limiter.take_due(now);
        check(taken.has_value());
        check_reading(*taken);
      }
      if (auto passed = limiter.offer(*outcome.reading, now)) check_reading(*passed);
      else check(limiter.due().has_value());
    }
  }
  (void)parse_time(stream);
  return 0;
}
