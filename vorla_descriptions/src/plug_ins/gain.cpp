#include "vorla_descriptions/plug_ins/gain.hpp"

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

// Calls `next_gain` once per step unit and multiplies the unit's samples by its result. A unit is
// one sample for mono, otherwise a pair of consecutive samples; an odd last sample is a unit of
// its own.
template <typename NextGain>
inline void for_each_step_unit(std::span<float> block, std::uint8_t channels, NextGain&& next_gain) noexcept {
  std::size_t i = 0;
  const std::size_t size = block.size();
  if (channels == 1) {
    for (; i < size; ++i) block[i] *= next_gain();
    return;
  }
  for (; i + 1 < size; i += 2) {
    const float gain = next_gain();
    block[i] *= gain;
    block[i + 1] *= gain;
  }
  if (i < size) block[i] *= next_gain();
}

// The linear curve: the gain moves by `step` per unit toward 1 (in) or 0 (out). Returns the last
// gain applied.
inline float linear_fade(std::span<float> block, std::uint8_t channels, float gain, float step,
                         bool fading_in) noexcept {
  const float delta = fading_in ? step : -step;
  for_each_step_unit(block, channels, [&] {
    gain = clamp_to(gain + delta, 1.0f);
    return gain;
  });
  return gain;
}

// The exponential curve is a square law: gain = x^2, where x runs linearly by `step` per unit
// from sqrt(current gain) toward 1 (in) or 0 (out). So a fade resumes exactly where fade_pos
// left it, rises slowly first when fading in and falls fast first when fading out, and a full
// fade takes as many units (s * sr) as the linear one. Returns the last gain applied.
inline float exponential_fade(std::span<float> block, std::uint8_t channels, float gain, float step,
                              bool fading_in) noexcept {
  if (block.empty()) return gain;
  float x = std::sqrt(clamp_to(gain, 1.0f));
  const float delta = fading_in ? step : -step;
  for_each_step_unit(block, channels, [&] {
    x = clamp_to(x + delta, 1.0f);
    return x * x;
  });
  return x * x;
}

// FadeOnAccel's linear curve counts percent, one sample per step whatever the channel count.
inline float linear_percent_fade(std::span<float> block, float percent, float step_percent,
                                 bool fading_in) noexcept {
  const float delta = fading_in ? step_percent : -step_percent;
  for (float& sample : block) {
    percent = clamp_to(percent + delta, 100.0f);
    sample *= percent / 100.0f;
  }
  return percent;
}

}  // namespace

void gain(std::span<float> block, PlugInParameters& params, const EngineData&, std::uint8_t) {
  const float factor = std::pow(10.0f, params.gain / 10.0f);
  for (float& sample : block) sample *= factor;
}

void only_on_accel(std::span<float> block, PlugInParameters& params, const EngineData& data, std::uint8_t) {
  if (params.acceleration.min_accel[0] > data.acceleration) silence(block);
}

void only_above_velocity(std::span<float> block, PlugInParameters& params, const EngineData& data,
                         std::uint8_t) {
  if (!params.velocity) return;
  const float v = data.velocity;
  if (v < params.velocity->min_velocity || v >= params.velocity->max_velocity) silence(block);
}

void fade_on_velocity(std::span<float> block, PlugInParameters& params, const EngineData& data,
                      std::uint8_t channels) {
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
                   std::uint8_t channels) {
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

PlugInFn to_plugin(PlugInId id) noexcept {
  switch (id) {
    case PlugInId::Gain: return &plug_ins::gain::gain;
    case PlugInId::OnlyOnAccel: return &plug_ins::gain::only_on_accel;
    case PlugInId::FadeOnAccel: return &plug_ins::gain::fade_on_accel;
    case PlugInId::OnlyAboveVelocity: return &plug_ins::gain::only_above_velocity;
    case PlugInId::FadeOnVelocity: return &plug_ins::gain::fade_on_velocity;
  }
  return &plug_ins::gain::gain;
}

}  // namespace vorla_descriptions
