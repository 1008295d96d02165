#pragma once
// Parameters of a track's gain plug-ins. Default-constructed records hold the engine's defaults;
// the fade position and direction are state the fades rewrite on every block.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/enum_table.hpp"

namespace vorla_descriptions {

enum class CurveType : std::uint8_t { Linear = 0, Exponential = 1 };
enum class FadeDirection : std::uint8_t { In = 0, Out = 1 };

inline constexpr support::EnumTable<CurveType, 2> CURVE_TYPES{{{
    {0, CurveType::Linear, "Linear"},
    {1, CurveType::Exponential, "Exponential"},
}}};
inline constexpr support::EnumTable<FadeDirection, 2> FADE_DIRECTIONS{{{
    {0, FadeDirection::In, "In"},
    {1, FadeDirection::Out, "Out"},
}}};

std::string_view name(CurveType curve) noexcept;
std::string_view name(FadeDirection direction) noexcept;

struct AccelerationParameters {
  std::array<float, 3> min_accel{0.0f, 0.0f, 0.0f};
  std::array<float, 3> max_accel{9.81f, 9.81f, 0.0f};
  CurveType curve = CurveType::Linear;
  bool operator==(const AccelerationParameters&) const = default;
};

struct VelocityParameters {
  float min_velocity = 0.0f;
  float max_velocity = 10.0f;
  bool operator==(const VelocityParameters&) const = default;
};

struct FadeParameters {
  float fade_in_length = 1.0f;   // seconds
  float fade_out_length = 1.0f;  // seconds
  float fade_pos = 0.0f;         // current gain: a fraction, or percent for FadeOnAccel's Linear curve
  CurveType curve = CurveType::Linear;
  FadeDirection last_dir = FadeDirection::Out;
  bool operator==(const FadeParameters&) const = default;
};

// Gain by the listener's distance to a place (FadeOnDistance): 1 within `inner_radius`, 0 beyond
// `outer_radius`, the curve between. Radii in metres; `level` is the gain the plug-in last applied
// (state, like a fade's position).
struct DistanceParameters {
  std::uint32_t location_id = 0;
  float inner_radius = 0.0f;
  float outer_radius = 0.0f;
  CurveType curve = CurveType::Linear;
  float level = 0.0f;
  bool operator==(const DistanceParameters&) const = default;
};

struct PlugInParameters {
  AccelerationParameters acceleration{};
  std::optional<VelocityParameters> velocity = VelocityParameters{};
  std::optional<FadeParameters> fade = FadeParameters{};
  float gain = 0.0f;  // decibels over ten: the factor is 10^(gain / 10)
  std::optional<std::uint8_t> max_triggers = 1;
  // Beyond the original record: read only from the object form, dumped only when present.
  std::optional<DistanceParameters> distance{};
  bool operator==(const PlugInParameters&) const = default;
};

}  // namespace vorla_descriptions
