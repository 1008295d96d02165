/*
 * Turns position reports into readings, optionally moves them to a chosen start and spaces them
 * out in time. FixFollower runs each report through the filter and tracks whether there is a fix;
 * StartShift and RateLimiter then work on its readings. Backoff separately supplies growing waits,
 * each returned before it is doubled up to the longest.
 */
#include "sorvane_cli/gpsd/fixes.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sorvane_cli::gpsd {

FixFollower::Outcome FixFollower::follow(const PositionReport& report) {
  namespace ff = support::fix_filter;
  if (!report.has_fix()) {
    // Loss is reported once; further reports without a fix give None.
    const bool lost = has_fix_;
    has_fix_ = false;
    return {std::nullopt, lost ? Event::FixLost : Event::None};
  }
  const ff::Input input{{*report.latitude, *report.longitude},
                        report.time,
                        report.speed,
                        ff::horizontal_error(report.eph, report.epx, report.epy)};
  const ff::Outcome filtered = filter_.offer(input);
  switch (filtered.verdict) {
    case ff::Verdict::Accepted: break;
    case ff::Verdict::Backwards: return {std::nullopt, Event::Backwards};
    case ff::Verdict::TooFast: return {std::nullopt, Event::TooFast, filtered.implied_speed_m_s};
    case ff::Verdict::TooUncertain: return {std::nullopt, Event::TooUncertain};
  }
  Reading reading{support::geo::to_float_precision(input.position), std::nullopt};
  if (filtered.speed) {
    reading.velocity = static_cast<float>(filtered.speed->m_s);
    reading.velocity_source = filtered.speed->source;
  }
  const Event event = has_fix_ ? Event::None : Event::FirstFix;
  has_fix_ = true;
  return {reading, event};
}

void StartShift::apply(Reading& reading) {
  if (!start_at_) return;
  // The first reading sets the offset: with a start latitude of 10 and a first reading at 52, it
  // is -42, so a later 52.5 becomes 10.5.
  if (!offset_) {
    offset_ = std::pair{start_at_->latitude - reading.position.latitude,
                        start_at_->longitude - reading.position.longitude};
  }
  const double latitude = std::clamp(reading.position.latitude + offset_->first, -90.0, 90.0);
  double longitude = reading.position.longitude + offset_->second;
  // Keep it on the globe when the walk crosses the date line after the move.
  if (longitude > 180.0) longitude -= 360.0;
  if (longitude < -180.0) longitude += 360.0;
  reading.position = support::geo::to_float_precision({latitude, longitude});
}

std::optional<Reading> RateLimiter::offer(const Reading& reading, Clock::time_point now) {
  // While a reading waits, a newer one replaces it even if the interval is over, leaving delivery
  // to take_due.
  if (!waiting_ && (!last_passed_ || now - *last_passed_ >= INTERVAL)) {
    last_passed_ = now;
    return reading;
  }
  waiting_ = reading;
  return std::nullopt;
}

std::optional<RateLimiter::Clock::time_point> RateLimiter::due() const {
  if (!waiting_) return std::nullopt;
  // A reading waits only after another has passed, so last_passed_ is set here.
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
