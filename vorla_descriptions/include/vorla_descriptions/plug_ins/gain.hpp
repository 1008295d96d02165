#pragma once
// The gain plug-ins: a fixed gain, gates on acceleration and velocity, and fades driven by them.
// Non-blocking guarantee for every plug-in: no allocation, no locks; the only log line is
// fade_on_accel's undefined-state error.
#include <cstdint>
#include <span>

#include "vorla_descriptions/engine_data.hpp"
#include "vorla_descriptions/plug_ins/parameters.hpp"
#include "vorla_descriptions/plug_ins/plug_in_id.hpp"

namespace vorla_descriptions {

// Processes one interleaved block in place. All plug-in state lives in the parameters.
// Real-time: wait-free, no allocation.
using PlugInFn = void (*)(std::span<float> block, PlugInParameters& params, const EngineData& data,
                          std::uint8_t channels) noexcept;

PlugInFn to_plugin(PlugInId id) noexcept;

namespace plug_ins::gain {
void gain(std::span<float> block, PlugInParameters& params, const EngineData& data, std::uint8_t channels) noexcept;
void only_on_accel(std::span<float> block, PlugInParameters& params, const EngineData& data, std::uint8_t channels) noexcept;
void only_above_velocity(std::span<float> block, PlugInParameters& params, const EngineData& data, std::uint8_t channels) noexcept;
void fade_on_accel(std::span<float> block, PlugInParameters& params, const EngineData& data, std::uint8_t channels) noexcept;
void fade_on_velocity(std::span<float> block, PlugInParameters& params, const EngineData& data, std::uint8_t channels) noexcept;
// FadeOnDistance: the gain the listener's distance to the `distance` record's place asks for (1
// within the inner radius, 0 beyond the outer one and before any position reading, the curve
// between), reached at the speed of the track's fade record (the default one without it): per
// step unit by at most 1/(s x sr), s the fade-in length while rising, the fade-out length while
// falling. Without a `distance` record the block is left as it is.
void fade_on_distance(std::span<float> block, PlugInParameters& params, const EngineData& data, std::uint8_t channels) noexcept;
// The gain a distance in metres asks for: 1 at most `inner`, 0 from `outer` on (and for NaN), the
// curve between (Exponential: the square of the linear value).
float distance_gain(const DistanceParameters& distance, float metres) noexcept;
}  // namespace plug_ins::gain

}  // namespace vorla_descriptions
