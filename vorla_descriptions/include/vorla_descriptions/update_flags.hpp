#pragma once
// The 32-bit track update word: its fields, named constants, update kinds and decoders.
//
//   bits 0-3 update code | 4-7 condition | 8-15 plug-in type | 16-19 operation
//   20-23 sub-index | 24-30 index | 31 set: a parameter update, clear: a settings update
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorla_descriptions/descriptions.hpp"

namespace vorla_descriptions {

struct UpdateFlags {
  std::uint32_t bits = 0;

  static constexpr std::uint32_t PLUGIN_GAIN = 0x1;
  static constexpr std::uint32_t PLUGIN_ACCELERATION = 0x2;
  static constexpr std::uint32_t PLUGIN_VELOCITY = 0x3;
  static constexpr std::uint32_t PLUGIN_FADE = 0x4;
  static constexpr std::uint32_t TRACK_SENSOR = 0x5;
  static constexpr std::uint32_t PLUGIN_PLUGINS = 0x6;
  static constexpr std::uint32_t TRACK_LOOP = 0x7;
  static constexpr std::uint32_t TRACK_LOCATION = 0x8;
  static constexpr std::uint32_t TRACK_GROUP = 0x9;
  static constexpr std::uint32_t TRIGGER_CONDITION = 0xA;
  static constexpr std::uint32_t TRACK_MAXTRIGGERS = 0xB;
  static constexpr std::uint32_t TRACK_HOLDTIME = 0xC;
  static constexpr std::uint32_t TRACK_SYNC_TRIGGER = 0xD;
  static constexpr std::uint32_t CONDITION_VELOCITY = 0x10;
  static constexpr std::uint32_t CONDITION_ACCELERATION = 0x20;
  static constexpr std::uint32_t CONDITION_LOOPS = 0x30;
  static constexpr std::uint32_t CONDITION_GEOLOCATION = 0x40;
  static constexpr std::uint32_t CONDITION_HEARTRATE = 0x50;
  static constexpr std::uint32_t PLUGIN_TYPE_ONLYONACCEL = 0x100;
  static constexpr std::uint32_t PLUGIN_TYPE_FADEONACCEL = 0x300;
  static constexpr std::uint32_t PLUGIN_TYPE_ONLYABOVEVELOCITY = 0x400;
  static constexpr std::uint32_t PLUGIN_TYPE_FADEONVELOCITY = 0x600;
  static constexpr std::uint32_t PLUGIN_TYPE_GAIN = 0x800;
  // FadeOnDistance's code in the plug-in type field: marks the walk-music forms of the Fade
  // (distance radii), Location (distance place) and Trigger (quantize) kinds. Not in the dump's
  // names, which stay the original ones.
  static constexpr std::uint32_t PLUGIN_TYPE_FADEONDISTANCE = 0x1000;
  static constexpr std::uint32_t OP_ADD = 0x10000;
  static constexpr std::uint32_t OP_REMOVE = 0x20000;
  static constexpr std::uint32_t OP_SWAP = 0x40000;
  static constexpr std::uint32_t OP_UPDATE = 0x80000;
  static constexpr std::uint32_t UPDATE_MASK = 0xF;
  static constexpr std::uint32_t CONDITION_MASK = 0xF0;
  static constexpr std::uint32_t PLUGIN_TYPE_MASK = 0xFF00;
  static constexpr std::uint32_t OP_MASK = 0xF0000;
  static constexpr std::uint32_t SUB_INDEX_MASK = 0xF00000;
  static constexpr std::uint32_t INDEX_MASK = 0x7F000000;
  static constexpr std::uint32_t PARAMETER_MARKER = 0x80000000;
};

// "PLUGIN_GAIN | CONDITION_VELOCITY | OP_ADD", "0x80000000", "(empty)".
std::string dump(UpdateFlags flags);

enum class ParameterUpdate : std::uint8_t {
  Gain = 0,
  Acceleration = 1,
  Velocity = 2,
  Fade = 3,
  Sensor = 4,
  PlugIns = 5,
  Loop = 6,
  Location = 7,
  Group = 8,
  Trigger = 9,
  MaxTriggers = 10,
  HoldTime = 11,
  SyncTrigger = 12,
};

inline constexpr support::EnumTable<ParameterUpdate, 13> PARAMETER_UPDATES{{{
    {0, ParameterUpdate::Gain, "Gain"},
    {1, ParameterUpdate::Acceleration, "Acceleration"},
    {2, ParameterUpdate::Velocity, "Velocity"},
    {3, ParameterUpdate::Fade, "Fade"},
    {4, ParameterUpdate::Sensor, "Sensor"},
    {5, ParameterUpdate::PlugIns, "PlugIns"},
    {6, ParameterUpdate::Loop, "Loop"},
    {7, ParameterUpdate::Location, "Location"},
    {8, ParameterUpdate::Group, "Group"},
    {9, ParameterUpdate::Trigger, "Trigger"},
    {10, ParameterUpdate::MaxTriggers, "MaxTriggers"},
    {11, ParameterUpdate::HoldTime, "HoldTime"},
    {12, ParameterUpdate::SyncTrigger, "SyncTrigger"},
}}};

std::string_view name(ParameterUpdate kind) noexcept;
std::optional<ParameterUpdate> parameter_update_from_i64(std::int64_t code) noexcept;

// Settings word: update code c in 1-6 or 8-13 gives kind c - 1; otherwise logs
// "Unknown UPDATE FLAG {}" and fails.
std::optional<ParameterUpdate> get_parameter_update(std::uint32_t word);
std::int32_t get_index(std::uint32_t word) noexcept;       // bits 24-31 as a signed byte
std::uint32_t get_sub_index(std::uint32_t word) noexcept;  // bits 20-23
std::optional<Condition> into_condition(std::uint32_t word, float value, float value2);

// Integers that travel as 32-bit floats, truncated toward zero. NaN becomes 0 and values beyond
// the target range saturate (negative values become 0 for the unsigned forms).
std::uint64_t truncate_to_u64(float value) noexcept;
std::int64_t truncate_to_i64(float value) noexcept;
std::int32_t truncate_to_i32(float value) noexcept;

}  // namespace vorla_descriptions
