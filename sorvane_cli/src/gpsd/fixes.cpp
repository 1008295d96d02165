#include "sorvane_cli/gpsd/fixes.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sorvane_cli::gpsd {

FixFollower::Outcome FixFollower::follow(const PositionReport& report) {
  if (!report.has_fix()) {
    const bool lost = has_fix_;
    has_fix_ = false;
    return {std::nullopt, lost ? Event::FixLost : Event::None};
  }
  const support::geo::Position position{*report.latitude, *report.longitude};
  std::optional<double> speed = report.speed;
  if (report.time) {
    if (last_ && *report.time < last_->seconds) return {std::nullopt, Event::Backwards};
    const support::geo::Fix fix{position, *report.time};
    // A second report of the same moment (gpsd reports a cycle's sentences as they come) is
    // measured from the fix before that moment, not from its twin.
    if (last_ && fix.seconds == last_->seconds) {
      last_ = fix;
    } else {
      before_last_ = last_;
      last_ = fix;
    }
    if (!speed && before_last_) speed = support::geo::speed_between(*before_last_, fix);
  }
  Reading reading{support::geo::to_float_precision(position), std::nullopt};
  if (speed && std::isfinite(*speed)) reading.velocity = static_cast<float>(*speed);
  const Event event = has_fix_ ? Event::None : Event::FirstFix;
  has_fix_ = true;
  return {reading, event};
}

std::optional<Reading> RateLimiter::offer(const Reading& reading, Clock::time_point now) {
  if (!waiting_ && (!last_passed_ || now - *last_passed_ >= INTERVAL)) {
    last_passed_ = now;
    return reading;
  }
  waiting_ = reading;
  return std::nullopt;
}

std::optional<RateLimiter::Clock::time_point> RateLimiter::due() const {
  if (!waiting_) return std::nullopt;
  return *last_passed_ + INTERVAL;
}

std::optional<Reading> RateLimiter::take_due(Clock::time_point now) {
  if (!waiting_ || now < *last_passed_ + INTERVAL) return std::nullopt;
  last_passed_ = now;
  return std::exchange(waiting_, std::nullopt);
}

std::chrono::seconds Backoff::next() {
  const std::chrono::seconds wait = wait_;
  wait_ = std::min(wait_ * 2, LONGEST);
  return wait;
}

}  // namespace sorvane_cli::gpsd
