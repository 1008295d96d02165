#pragma once
// Names of the gain plug-ins a track can carry; `to_plugin` (in gain.hpp) makes the callable.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/enum_table.hpp"

namespace vorla_descriptions {

enum class PlugInId : std::uint8_t {
  Gain = 0,
  OnlyOnAccel = 1,
  FadeOnAccel = 2,
  OnlyAboveVelocity = 3,
  FadeOnVelocity = 4,
  // Added after the original five; its code leaves 5..15 unknown, as they always were.
  FadeOnDistance = 16,
};

inline constexpr support::EnumTable<PlugInId, 5> PLUG_IN_IDS{{{
    {0, PlugInId::Gain, "Gain"},
    {1, PlugInId::OnlyOnAccel, "OnlyOnAccel"},
    {2, PlugInId::FadeOnAccel, "FadeOnAccel"},
    {3, PlugInId::OnlyAboveVelocity, "OnlyAboveVelocity"},
    {4, PlugInId::FadeOnVelocity, "FadeOnVelocity"},
}}};

// Plug-ins beyond the original five: accepted by name and code, but left out of the list an
// unknown name is answered with, which stays the original one.
inline constexpr support::EnumTable<PlugInId, 1> EXTENDED_PLUG_IN_IDS{{{
    {16, PlugInId::FadeOnDistance, "FadeOnDistance"},
}}};

std::string_view name(PlugInId id) noexcept;
// "Unknown plugin id received {}" for any code outside 0..4.
std::expected<PlugInId, std::string> plug_in_id_from_code(std::int32_t code);
// The same, accepting the extended plug-ins' codes as well (16, FadeOnDistance): what update
// words use.
std::expected<PlugInId, std::string> extended_plug_in_id_from_code(std::int32_t code);

}  // namespace vorla_descriptions
