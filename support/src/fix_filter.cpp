/*
 * Judges position fixes one at a time and settles a speed for those it accepts. offer() turns away
 * fixes that are too uncertain, go back in time or imply a speed above the limit, and feeds the
 * other timed ones to VelocitySmoother, which runs one position-and-velocity Kalman filter for
 * east and one for north. The smoother's speed is used only where the receiver gave no usable one.
 * Each timed fix is measured against the last accepted one, so the order of calls matters.
 */
#include "support/fix_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace support::fix_filter {

namespace {
constexpr double METRES_PER_DEGREE = geo::MEAN_EARTH_RADIUS_M * std::numbers::pi / 180.0;
constexpr double POSITION_VARIANCE = POSITION_SD_M * POSITION_SD_M;
}  // namespace

// Validity is tested after narrowing to float, so a finite 1e300 is refused because it becomes
// infinite there; the double itself is returned unrounded.
std::optional<double> usable_speed(std::optional<double> reported_m_s) noexcept {
  if (!reported_m_s) return std::nullopt;
  const auto narrowed = static_cast<float>(*reported_m_s);
  if (!std::isfinite(narrowed) || narrowed < 0.0f) return std::nullopt;
  return *reported_m_s;
}

std::optional<double> horizontal_error(std::optional<double> eph, std::optional<double> epx,
                                       std::optional<double> epy) noexcept {
  if (eph) return eph;
  if (epx && epy) return std::max(*epx, *epy);
  return epx ? epx : epy;
}

void VelocitySmoother::Axis::start(double at) noexcept {
  x = at;
  v = 0;
  pxx = POSITION_VARIANCE;
  pxv = 0;
  pvv = START_VELOCITY_SD_M_S * START_VELOCITY_SD_M_S;
}

// A zero dt leaves the prediction as it was and only corrects. The prediction lines must keep
// their order: pxx needs the old pxv and pvv, and pxv the old pvv.
void VelocitySmoother::Axis::step(double dt, double measured) noexcept {
  // Predict over dt with white acceleration of density q.
  const double q = ACCELERATION_DENSITY;
  x += v * dt;
  pxx += 2 * dt * pxv + dt * dt * pvv + q * dt * dt * dt / 3;
  pxv += dt * pvv + q * dt * dt / 2;
  pvv += q * dt;
  // Correct with the measured position.
  const double s = pxx + POSITION_VARIANCE;
  const double kx = pxx / s;
  const double kv = pxv / s;
  const double innovation = measured - x;
  x += kx * innovation;
  v += kv * innovation;
  const double new_pxx = (1 - kx) * pxx;
  const double new_pxv = (1 - kx) * pxv;
  // Uses pxv from before the correction, which is why its new value waits in a local.
  pvv -= kv * pxv;
  pxx = new_pxx;
  pxv = new_pxv;
}

void VelocitySmoother::update(geo::Position position, double seconds) noexcept {
  if (!started_) {
    started_ = true;
    origin_ = position;
    // The east scale is fixed at the first fix's latitude: at 60 degrees the cosine is 0.5, so a
    // degree of longitude counts half as many metres.
    metres_per_degree_east_ = METRES_PER_DEGREE * std::cos(position.latitude * std::numbers::pi / 180.0);
    first_seconds_ = seconds;
    last_seconds_ = seconds;
    east_.start(0);
    north_.start(0);
    return;
  }
  const double dt = std::max(0.0, seconds - last_seconds_);
  last_seconds_ = std::max(last_seconds_, seconds);
  east_.step(dt, (position.longitude - origin_.longitude) * metres_per_degree_east_);
  north_.step(dt, (position.latitude - origin_.latitude) * METRES_PER_DEGREE);
}

double VelocitySmoother::velocity_sd() const noexcept {
  if (!started_) return std::numeric_limits<double>::infinity();
  return std::sqrt(std::max(east_.pvv, north_.pvv));
}

std::optional<double> VelocitySmoother::speed() const noexcept {
  const double sd = velocity_sd();
  const bool sure = sd <= GATE_SD_M_S || (sd <= CONVERGED_SD_M_S && last_seconds_ - first_seconds_ >= CONVERGED_SPAN_S);
  if (!sure) return std::nullopt;
  return std::hypot(east_.v, north_.v);
}

Outcome FixFilter::offer(const Input& input) {
  Outcome outcome;
  if (input.horizontal_error_m && *input.horizontal_error_m > options_.max_error_m) {
    ++dropped_uncertain_;
    outcome.verdict = Verdict::TooUncertain;
    return outcome;
  }
  const std::optional<double> reported =
      options_.use_reported_speed ? usable_speed(input.reported_speed_m_s) : std::nullopt;
  if (reported) outcome.speed = Speed{*reported, SpeedSource::Receiver};
  if (!input.seconds) {
    // Nothing to measure it against: the position is taken as it is.
    outcome.restarted = !last_;
    return outcome;
  }
  const geo::Fix fix{input.position, *input.seconds};
  bool restart = !last_;
  if (last_) {
    if (fix.seconds < last_->seconds) {
      outcome.verdict = Verdict::Backwards;
      outcome.speed.reset();
      return outcome;
    }
    // A second fix of the same moment is measured from the fix before that moment.
    const std::optional<geo::Fix>& from = fix.seconds == last_->seconds ? before_last_ : last_;
    // Right after a start there is no earlier moment, so a second fix of the same second passes
    // unmeasured.
    if (from && fix.seconds - from->seconds > RESTART_GAP_S) {
      restart = true;
    } else if (from) {
      const double implied = geo::distance_m(from->position, fix.position) / (fix.seconds - from->seconds);
      if (implied > options_.max_speed_m_s) {
        // Drops leave last_ alone; after RESTART_AFTER_DROPS in a row the next too-fast fix is
        // believed and becomes the new start.
        if (drops_in_row_ < RESTART_AFTER_DROPS) {
          ++drops_in_row_;
          ++dropped_too_fast_;
          outcome.verdict = Verdict::TooFast;
          outcome.implied_speed_m_s = implied;
          outcome.speed.reset();
          return outcome;
        }
        restart = true;
      }
    }
  }
  drops_in_row_ = 0;
  if (restart) {
    smoother_.reset();
    before_last_.reset();
  } else if (fix.seconds != last_->seconds) {
    // Only a new moment shifts the history, which keeps before_last_ strictly earlier than last_
    // and the divisor above positive.
    before_last_ = last_;
  }
  last_ = fix;
  smoother_.update(fix.position, fix.seconds);
  outcome.restarted = restart;
  if (!outcome.speed) {
    if (auto computed = smoother_.speed()) outcome.speed = Speed{*computed, SpeedSource::Computed};
  }
  return outcome;
}

}  // namespace support::fix_filter
