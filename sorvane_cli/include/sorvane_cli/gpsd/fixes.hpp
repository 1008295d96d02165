#pragma once
// From gpsd's position reports to the readings the engine takes: only fixes that can be believed,
// in time order, each with a velocity (the report's speed, or one smoothed from the positions: the
// shared fix filter, which gives a recorded walk the same numbers for the same points), and no
// more than the engine needs.
#include <chrono>
#include <optional>

#include "sorvane_cli/gpsd/reports.hpp"
#include "support/fix_filter.hpp"
#include "support/geo.hpp"

namespace sorvane_cli::gpsd {

// One position reading with its velocity, as the engine's sensor operations take them.
struct Reading {
  // Rounded to the 32-bit floats the engine reads.
  support::geo::Position position;
  std::optional<float> velocity;  // m/s; none when neither a speed nor the smoothed fixes give one
  support::fix_filter::SpeedSource velocity_source = support::fix_filter::SpeedSource::Receiver;
  bool operator==(const Reading&) const = default;
};

// --start-at: the first fix is moved to a place and every later one by the same offset, so that
// a walk recorded elsewhere reaches an album's places. Without a place it moves nothing.
class StartShift {
 public:
  explicit StartShift(std::optional<support::geo::Position> start_at = {}) : start_at_(start_at) {}
  void apply(Reading& reading);

 private:
  std::optional<support::geo::Position> start_at_;
  std::optional<std::pair<double, double>> offset_;  // latitude, longitude in degrees
};

// Follows the reports of one connection.
class FixFollower {
 public:
  enum class Event {
    None,
    FirstFix,   // a fix after none (at the start, or after the fix was lost)
    FixLost,    // a report without a fix after one with a fix
    Backwards,  // a fix whose time lies before the last fix's: ignored
    TooFast,    // a fix implying more than the speed bound: dropped
    TooUncertain,  // a fix whose error estimate exceeds the bound: dropped
  };
  struct Outcome {
    std::optional<Reading> reading;
    Event event = Event::None;
    double implied_speed_m_s = 0;  // with TooFast
  };

  explicit FixFollower(support::fix_filter::Options options = {}) : filter_(options) {}
  Outcome follow(const PositionReport& report);
  const support::fix_filter::FixFilter& filter() const noexcept { return filter_; }

 private:
  bool has_fix_ = false;
  support::fix_filter::FixFilter filter_;
};

// At most one reading per INTERVAL: a reading that comes sooner waits for its turn, and a newer
// one replaces it while it waits.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration INTERVAL = std::chrono::milliseconds(100);

  // The reading to pass on now, or nothing when it has to wait (see due()).
  std::optional<Reading> offer(const Reading& reading, Clock::time_point now);
  // When the waiting reading's turn comes; nothing when none waits.
  std::optional<Clock::time_point> due() const;
  // The waiting reading once its turn has come.
  std::optional<Reading> take_due(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_passed_;
  std::optional<Reading> waiting_;
};

// Waits between connection attempts: 1 s, doubling up to 30 s, and 1 s again after a connection
// that worked.
class Backoff {
 public:
  static constexpr std::chrono::seconds FIRST{1};
  static constexpr std::chrono::seconds LONGEST{30};

  std::chrono::seconds next();
  void reset() { wait_ = FIRST; }

 private:
  std::chrono::seconds wait_ = FIRST;
};

}  // namespace sorvane_cli::gpsd
