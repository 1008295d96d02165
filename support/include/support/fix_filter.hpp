#pragma once
// Position fixes that can be believed: one filter for every source of fixes (a live receiver
// through gpsd, a recorded GPX walk), so that the same points always give the same readings.
// It drops fixes that imply an impossible speed or that their receiver itself doubts, and gives
// each accepted fix a velocity: the receiver's own speed when it has a usable one, otherwise one
// computed from the positions and smoothed over time.
//
// The smoothing is a constant-velocity Kalman filter per axis on local east/north metres. A
// computed speed is given only once the filter is sure of it (the velocity's standard deviation
// at most GATE_SD_M_S on each axis; or, for fixes far apart, whose doubt never falls that low, at
// most CONVERGED_SD_M_S once the run spans CONVERGED_SPAN_S), so a listener standing still under
// several metres of position noise never seems to walk, at the price of a lag of about 15 s after
// a change of pace.
#include <cstdint>
#include <optional>

#include "support/geo.hpp"

namespace support::fix_filter {

struct Options {
  double max_speed_m_s = 60.0;  // a fix implying more than this from the last accepted one is dropped
  double max_error_m = 50.0;    // a fix whose horizontal error estimate exceeds this is dropped
  // False: every speed is smoothed from the positions, whatever the source reports (gpsd reports
  // its own differences of positions as the speed of a receiver that gives none).
  bool use_reported_speed = true;
};

// After a gap this long between fixes, or this many drops in a row, the next fix is accepted and
// the filter starts again: a true jump, a dropout or a ride must not drop every later fix.
inline constexpr double RESTART_GAP_S = 60.0;
inline constexpr int RESTART_AFTER_DROPS = 3;

// The smoother's model: the position error of each fix (standard deviation, metres, on each axis),
// how freely the velocity wanders (white acceleration, m^2/s^3), what it knows of the velocity at a
// start (standard deviation, m/s), and how sure it must be before it gives a computed speed.
inline constexpr double POSITION_SD_M = 5.0;
inline constexpr double ACCELERATION_DENSITY = 0.02;
inline constexpr double START_VELOCITY_SD_M_S = 20.0;
inline constexpr double GATE_SD_M_S = 0.42;
inline constexpr double CONVERGED_SD_M_S = 0.52;
inline constexpr double CONVERGED_SPAN_S = 20.0;

// A receiver's speed as the engine can take it: nothing when it is negative or not finite as a
// 32-bit float (the engine's readings are floats).
std::optional<double> usable_speed(std::optional<double> reported_m_s) noexcept;

// The horizontal error estimate of a report: `eph`, or else the larger of `epx` and `epy`.
std::optional<double> horizontal_error(std::optional<double> eph, std::optional<double> epx,
                                       std::optional<double> epy) noexcept;

struct Input {
  geo::Position position;
  std::optional<double> seconds;              // on any clock; without it no speed is checked or computed
  std::optional<double> reported_speed_m_s;   // the receiver's (or the file's) own speed
  std::optional<double> horizontal_error_m;   // the receiver's estimate, when it gives one
};

enum class Verdict {
  Accepted,
  TooFast,       // implies more than max_speed_m_s from the last accepted fix: dropped
  TooUncertain,  // its horizontal error estimate exceeds max_error_m: dropped
  Backwards,     // its time lies before the last accepted fix's: dropped
};

enum class SpeedSource { Receiver, Computed };

struct Speed {
  double m_s = 0;
  SpeedSource source = SpeedSource::Receiver;
};

struct Outcome {
  Verdict verdict = Verdict::Accepted;
  bool restarted = false;        // accepted as the start of a new run (the first fix, after a gap or drops)
  std::optional<Speed> speed;    // with an accepted fix: its velocity, when one is known
  double implied_speed_m_s = 0;  // with TooFast: the speed it implied
};

// Smooths the velocity of a walk from its positions. Deterministic, no allocation.
class VelocitySmoother {
 public:
  void reset() noexcept { started_ = false; }
  // Takes a position at a time (not before the previous one's).
  void update(geo::Position position, double seconds) noexcept;
  // The smoothed speed once it is sure enough of it.
  std::optional<double> speed() const noexcept;
  // The larger of the velocity's standard deviations east and north (m/s); infinite before a start.
  double velocity_sd() const noexcept;

 private:
  struct Axis {
    double x = 0, v = 0;           // metres, m/s
    double pxx = 0, pxv = 0, pvv = 0;  // covariance
    void start(double at) noexcept;
    void step(double dt, double measured) noexcept;
  };
  bool started_ = false;
  geo::Position origin_;
  double metres_per_degree_east_ = 0;
  double first_seconds_ = 0;
  double last_seconds_ = 0;
  Axis east_, north_;
};

class FixFilter {
 public:
  explicit FixFilter(Options options = {}) : options_(options) {}

  Outcome offer(const Input& input);

  std::uint64_t dropped_too_fast() const noexcept { return dropped_too_fast_; }
  std::uint64_t dropped_uncertain() const noexcept { return dropped_uncertain_; }
  const Options& options() const noexcept { return options_; }

 private:
  Options options_;
  std::optional<geo::Fix> last_;         // the last accepted fix with a time
  std::optional<geo::Fix> before_last_;  // the accepted one before it with an earlier time
  int drops_in_row_ = 0;
  VelocitySmoother smoother_;
  std::uint64_t dropped_too_fast_ = 0;
  std::uint64_t dropped_uncertain_ = 0;
};

}  // namespace support::fix_filter
