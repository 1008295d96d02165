#include "vorla_descriptions/plug_ins/gain.hpp"

#include <algorithm>
#include <cmath>

#include "support/logging.hpp"

namespace vorla_descriptions {

namespace plug_ins::gain {

namespace {

constexpr std::string_view LOG_TARGET = "vorla_descriptions::plug_ins::gain";

// Clamps to [0, hi]; NaN (from a zero-by-zero fade length, say) becomes silence, never NaN audio.
inline float clamp_to(float value, float hi) noexcept {
  if (value > hi) return hi;
  if (value >= 0.0f) return value;
  return 0.0f;
}

inline void silence(std::span<float> block) noexcept {
  for (float& sample : block) sample = 0.0f;
}

// Ramps are computed in closed form, value(k) = start + delta * k for the k-th step unit from 1,
// rather than by adding delta once per unit: the same ramp without the rounding drift of a long
// chain of additions, and without the serial dependency, so the compiler can vectorise it.
// Chunks of a fixed size let it do so at -O2.
constexpr std::size_t CHUNK = 8;

// Multiplies each step unit (UNIT consecutive samples) by its gain: the ramp value clamped to
// [0, hi], squared when SQUARE, over `divisor`. An odd last sample is a unit of its own.
// Returns the clamped ramp value of the last unit (`start` for an empty block).
template <std::size_t UNIT, bool SQUARE>
float apply_ramp(std::span<float> block, float start, float delta, float hi, float divisor) noexcept {
  // One multiplication instead of a division per unit; for the percent ramp this may differ from
  // p / 100 in the last bit.
  const float scale = 1.0f / divisor;
  if (std::isnan(delta)) {  // a NaN fade length or sample rate: silence rather than NaN audio
    start = 0.0f;
    delta = 0.0f;
  }
  // std::min/max and a 32-bit unit number (exact: a block holds far fewer than 2^24 units) are
  // the forms the compiler maps onto vector instructions; NaN cannot reach them now.
  const auto value_at = [&](std::size_t unit) {
    return std::min(std::max(start + delta * static_cast<float>(static_cast<std::int32_t>(unit + 1)), 0.0f), hi);
  };
  const auto gain_of = [&](std::size_t unit) {
    const float x = value_at(unit);
    return (SQUARE ? x * x : x) * scale;
  };
  float* data = block.data();
  const std::size_t full_units = block.size() / UNIT;
  std::size_t unit = 0;
  for (; unit + CHUNK <= full_units; unit += CHUNK) {
    float gains[CHUNK];
    for (std::size_t k = 0; k < CHUNK; ++k) {  // written out: the compiler vectorises this form
      float x = start + delta * static_cast<float>(static_cast<std::int32_t>(unit + k + 1));
      x = std::min(std::max(x, 0.0f), hi);
      gains[k] = (SQUARE ? x * x : x) * scale;
    }
    for (std::size_t k = 0; k < CHUNK; ++k) {
      for (std::size_t c = 0; c < UNIT; ++c) data[(unit + k) * UNIT + c] *= gains[k];
    }
  }
  for (; unit < full_units; ++unit) {
    const float gain = gain_of(unit);
    for (std::size_t c = 0; c < UNIT; ++c) data[unit * UNIT + c] *= gain;
  }
  std::size_t units = full_units;
  if (block.size() % UNIT != 0) data[units++ * UNIT] *= gain_of(full_units);
  if (units == 0) return start;
  return value_at(units - 1);
}

// A fade in gain units: one sample per unit for mono, otherwise pairs. Returns the last value of
// the ramp variable.
template <bool SQUARE>
float fade_units(std::span<float> block, std::uint8_t channels, float start, float delta) noexcept {
  return channels == 1 ? apply_ramp<1, SQUARE>(block, start, delta, 1.0f, 1.0f)
                       : apply_ramp<2, SQUARE>(block, start, delta, 1.0f, 1.0f);
}

// The linear curve: the gain moves by `step` per unit toward 1 (in) or 0 (out). Returns the last
// gain applied.
inline float linear_fade(std::span<float> block, std::uint8_t channels, float gain, float step,
                         bool fading_in) noexcept {
  return fade_units<false>(block, channels, clamp_to(gain, 1.0f), fading_in ? step : -step);
}

// The exponential curve is a square law: gain = x^2, where x runs linearly by `step` per unit
// from sqrt(current gain) toward 1 (in) or 0 (out). So a fade resumes exactly where fade_pos
// left it, rises slowly first when fading in and falls fast first when fading out, and a full
// fade takes as many units (s * sr) as the linear one. Returns the last gain applied.
inline float exponential_fade(std::span<float> block, std::uint8_t channels, float gain, float step,
                              bool fading_in) noexcept {
  if (block.empty()) return gain;
  const float x = fade_units<true>(block, channels, std::sqrt(clamp_to(gain, 1.0f)), fading_in ? step : -step);
  return x * x;
}

// FadeOnAccel's linear curve counts percent, one sample per step whatever the channel count.
inline float linear_percent_fade(std::span<float> block, float percent, float step_percent,
                                 bool fading_in) noexcept {
  return apply_ramp<1, false>(block, clamp_to(percent, 100.0f), fading_in ? step_percent : -step_percent, 100.0f,
                              100.0f);
}

}  // namespace

void gain(std::span<float> block, PlugInParameters& params, const EngineData&, std::uint8_t) noexcept {
  const float factor = std::pow(10.0f, params.gain / 10.0f);
  float* data = block.data();
  std::size_t i = 0;
  for (; i + CHUNK <= block.size(); i += CHUNK) {
    for (std::size_t k = 0; k < CHUNK; ++k) data[i + k] *= factor;
  }
  for (; i < block.size(); ++i) data[i] *= factor;
}

void only_on_accel(std::span<float> block, PlugInParameters& params, const EngineData& data, std::uint8_t) noexcept {
  if (params.acceleration.min_accel[0] > data.acceleration) silence(block);
}

void only_above_velocity(std::span<float> block, PlugInParameters& params, const EngineData& data,
                         std::uint8_t) noexcept {
  if (!params.velocity) return;
  const float v = data.velocity;
  if (v < params.velocity->min_velocity || v >= params.velocity->max_velocity) silence(block);
}

void fade_on_velocity(std::span<float> block, PlugInParameters& params, const EngineData& data,
                      std::uint8_t channels) noexcept {
  if (!params.fade || !params.velocity) return;
  FadeParameters& fade = *params.fade;
  const float v = data.velocity;
  const float lo = params.velocity->min_velocity;
  const float hi = params.velocity->max_velocity;
  if (v >= lo && fade.fade_pos == 1.0f && v < hi) return;

  const bool out = v < lo || v >= hi;
  const float seconds = out ? fade.fade_out_length : fade.fade_in_length;
  const float step = 1.0f / (seconds * data.sample_rate);
  float last_gain = fade.fade_pos;
  if (!block.empty()) {
    last_gain = fade.curve == CurveType::Linear ? linear_fade(block, channels, fade.fade_pos, step, !out)
                                                : exponential_fade(block, channels, fade.fade_pos, step, !out);
  }
  fade.last_dir = out ? FadeDirection::Out : FadeDirection::In;
  fade.fade_pos = last_gain;
}

void fade_on_accel(std::span<float> block, PlugInParameters& params, const EngineData& data,
                   std::uint8_t channels) noexcept {
  if (!params.fade) return;
  FadeParameters& fade = *params.fade;
  const float a = data.acceleration;
  const float threshold = params.acceleration.min_accel[0];
  const float p = fade.fade_pos;
  const float sr = data.sample_rate;
  const bool linear = fade.curve == CurveType::Linear;
  // The exponential curve always takes its speed from the fade-out length.
  const float exponential_step = 1.0f / (fade.fade_out_length * sr);

  if (a >= threshold && p == 100.0f) return;
  if (a <= threshold && p == 0.0f) {
    const float factor = p / 100.0f;
    for (float& sample : block) sample *= factor;
    return;
  }
  if (a == 0.0f && p > 0.0f && p < 100.0f) {
    // No reading: carry on with the last fade.
    const bool fading_in = fade.last_dir == FadeDirection::In;
    if (block.empty()) return;
    if (linear) {
      const float step = 100.0f / ((fading_in ? fade.fade_in_length : fade.fade_out_length) * sr);
      fade.fade_pos = linear_percent_fade(block, p, step, fading_in);
    } else {
      fade.fade_pos = exponential_fade(block, channels, p, exponential_step, fading_in);
    }
    return;
  }
  if (a > threshold || a < threshold) {
    const bool fading_in = a > threshold;
    if (!block.empty()) {
      if (linear) {
        // Both directions step by the fade-in length.
        fade.fade_pos = linear_percent_fade(block, p, 100.0f / (fade.fade_in_length * sr), fading_in);
      } else {
        fade.fade_pos = exponential_fade(block, channels, p, exponential_step, fading_in);
      }
    }
    // The linear curve sets the direction with each sample, the exponential one after the block.
    if (!block.empty() || !linear) fade.last_dir = fading_in ? FadeDirection::In : FadeDirection::Out;
    return;
  }
  support::log::error(LOG_TARGET, "fade_on_accel in undefined state. returning unfaded sample");
}

}  // namespace plug_ins::gain

namespace plug_ins::gain {

float distance_gain(const DistanceParameters& distance, float metres) noexcept {
  if (std::isnan(metres)) return 0.0f;
  if (metres <= distance.inner_radius) return 1.0f;
  if (metres >= distance.outer_radius) return 0.0f;
  const float x = (distance.outer_radius - metres) / (distance.outer_radius - distance.inner_radius);
  const float linear = clamp_to(x, 1.0f);
  return distance.curve == CurveType::Exponential ? linear * linear : linear;
}

void fade_on_distance(std::span<float> block, PlugInParameters& params, const EngineData& data,
                      std::uint8_t channels) noexcept {
  if (!params.distance) return;
  DistanceParameters& distance = *params.distance;
  const std::optional<float> metres = distance_to(data, distance.location_id);
  const float target = metres ? distance_gain(distance, *metres) : 0.0f;
  float level = clamp_to(distance.level, 1.0f);
  if (level == 1.0f && target == 1.0f) return;

  const FadeParameters speed = params.fade.value_or(FadeParameters{});
  const bool rising = target > level;
  const float seconds = rising ? speed.fade_in_length : speed.fade_out_length;
  float step = 1.0f / (seconds * data.sample_rate);
  // A zero or negative length, or no rate: jump, as a fade of no length would.
  if (!(step > 0.0f) || std::isinf(step)) step = 1.0f;
  const std::size_t unit = channels <= 1 ? 1 : 2;
  for (std::size_t i = 0; i < block.size(); i += unit) {
    level = rising ? std::min(target, level + step) : std::max(target, level - step);
    const std::size_t end = std::min(block.size(), i + unit);
    for (std::size_t k = i; k < end; ++k) block[k] *= level;
  }
  distance.level = level;
}

}  // namespace plug_ins::gain

PlugInFn to_plugin(PlugInId id) noexcept {
  switch (id) {
    case PlugInId::Gain: return &plug_ins::gain::gain;
    case PlugInId::OnlyOnAccel: return &plug_ins::gain::only_on_accel;
    case PlugInId::FadeOnAccel: return &plug_ins::gain::fade_on_accel;
    case PlugInId::OnlyAboveVelocity: return &plug_ins::gain::only_above_velocity;
    case PlugInId::FadeOnVelocity: return &plug_ins::gain::fade_on_velocity;
    case PlugInId::FadeOnDistance: return &plug_ins::gain::fade_on_distance;
  }
  return &plug_ins::gain::gain;
}

}  // namespace vorla_descriptions
