/*
 * Decodes 32-bit parameter words into an update kind, an index, a sub-index and a condition, and
 * prints flag words as text for logs. The fields share one word, so each decoder masks or shifts
 * out its own part and can be called independently of the others. The float-to-integer conversions
 * at the end serve the condition values here and the loop bounds of the sync triggers.
 */
#include "vorla_descriptions/update_flags.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "support/logging.hpp"

namespace vorla_descriptions {

namespace {

constexpr std::string_view LOG_TARGET = "vorla_descriptions::descriptions";

// The dump lists the constants in this order.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 33> FLAG_NAMES{{
    {UpdateFlags::PLUGIN_GAIN, "PLUGIN_GAIN"},
    {UpdateFlags::PLUGIN_ACCELERATION, "PLUGIN_ACCELERATION"},
    {UpdateFlags::PLUGIN_VELOCITY, "PLUGIN_VELOCITY"},
    {UpdateFlags::PLUGIN_FADE, "PLUGIN_FADE"},
    {UpdateFlags::TRACK_SENSOR, "TRACK_SENSOR"},
    {UpdateFlags::PLUGIN_PLUGINS, "PLUGIN_PLUGINS"},
    {UpdateFlags::TRACK_LOOP, "TRACK_LOOP"},
    {UpdateFlags::TRACK_LOCATION, "TRACK_LOCATION"},
    {UpdateFlags::TRACK_GROUP, "TRACK_GROUP"},
    {UpdateFlags::TRIGGER_CONDITION, "TRIGGER_CONDITION"},
    {UpdateFlags::TRACK_MAXTRIGGERS, "TRACK_MAXTRIGGERS"},
    {UpdateFlags::TRACK_HOLDTIME, "TRACK_HOLDTIME"},
    {UpdateFlags::TRACK_SYNC_TRIGGER, "TRACK_SYNC_TRIGGER"},
    {UpdateFlags::CONDITION_VELOCITY, "CONDITION_VELOCITY"},
    {UpdateFlags::CONDITION_ACCELERATION, "CONDITION_ACCELERATION"},
    {UpdateFlags::CONDITION_LOOPS, "CONDITION_LOOPS"},
    {UpdateFlags::CONDITION_GEOLOCATION, "CONDITION_GEOLOCATION"},
    {UpdateFlags::CONDITION_HEARTRATE, "CONDITION_HEARTRATE"},
    {UpdateFlags::PLUGIN_TYPE_ONLYONACCEL, "PLUGIN_TYPE_ONLYONACCEL"},
    {UpdateFlags::PLUGIN_TYPE_FADEONACCEL, "PLUGIN_TYPE_FADEONACCEL"},
    {UpdateFlags::PLUGIN_TYPE_ONLYABOVEVELOCITY, "PLUGIN_TYPE_ONLYABOVEVELOCITY"},
    {UpdateFlags::PLUGIN_TYPE_FADEONVELOCITY, "PLUGIN_TYPE_FADEONVELOCITY"},
    {UpdateFlags::PLUGIN_TYPE_GAIN, "PLUGIN_TYPE_GAIN"},
    {UpdateFlags::OP_ADD, "OP_ADD"},
    {UpdateFlags::OP_REMOVE, "OP_REMOVE"},
    {UpdateFlags::OP_SWAP, "OP_SWAP"},
    {UpdateFlags::OP_UPDATE, "OP_UPDATE"},
    {UpdateFlags::UPDATE_MASK, "UPDATE_MASK"},
    {UpdateFlags::CONDITION_MASK, "CONDITION_MASK"},
    {UpdateFlags::PLUGIN_TYPE_MASK, "PLUGIN_TYPE_MASK"},
    {UpdateFlags::OP_MASK, "OP_MASK"},
    {UpdateFlags::SUB_INDEX_MASK, "SUB_INDEX_MASK"},
    {UpdateFlags::INDEX_MASK, "INDEX_MASK"},
}};

// Truncation toward zero that cannot overflow: NaN is 0, out-of-range values saturate.
template <typename Int>
Int saturating_truncate(float value) noexcept {
  // NaN compares false with both limits below, so without this test it would reach the cast, where
  // its conversion is undefined.
  if (std::isnan(value)) return 0;
  // The limits as floats: the lowest is exact (a power of two); max() rounds up to 2^N, so a
  // value at or above that float is out of range.
  constexpr float lowest = static_cast<float>(std::numeric_limits<Int>::lowest());
  constexpr float beyond_max = static_cast<float>(std::numeric_limits<Int>::max());
  // For an unsigned type the lowest value is 0, so -1 becomes 0 here instead of reaching the cast.
  if (value <= lowest) return std::numeric_limits<Int>::lowest();
  if (value >= beyond_max) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

}  // namespace

std::string dump(UpdateFlags flags) {
  std::string text;
  for (const auto& [constant, constant_name] : FLAG_NAMES) {
    // A constant is listed only if all its bits are set. Update kinds are numbers, not single
    // bits, so a word holding 3 lists any constant equal to 1, 2 or 3.
    if ((flags.bits & constant) != constant) continue;
    if (!text.empty()) text += " | ";
    text += constant_name;
  }
  // The marker bit has no entry in FLAG_NAMES, so it is added by hand, as a number and after the
  // names.
  if ((flags.bits & UpdateFlags::PARAMETER_MARKER) != 0) {
    if (!text.empty()) text += " | ";
    text += "0x80000000";
  }
  // Also reached by a word whose set bits complete no listed constant, not just by zero.
  if (text.empty()) text = "(empty)";
  return text;
}

std::string_view name(ParameterUpdate kind) noexcept { return PARAMETER_UPDATES.name(kind); }

std::optional<ParameterUpdate> parameter_update_from_i64(std::int64_t code) noexcept {
  return PARAMETER_UPDATES.from_code(code);
}

std::optional<ParameterUpdate> get_parameter_update(std::uint32_t word) {
  const std::uint32_t code = word & UpdateFlags::UPDATE_MASK;
  // Zero names no kind, TRACK_LOOP is refused as an update, and TRACK_SYNC_TRIGGER is the highest
  // code accepted.
  if (code == 0 || code == UpdateFlags::TRACK_LOOP || code > UpdateFlags::TRACK_SYNC_TRIGGER) {
    support::log::error(LOG_TARGET, "Unknown UPDATE FLAG {}", dump(UpdateFlags{code}));
    return std::nullopt;
  }
  // Codes in the word start at 1 and the enumerators at 0, so code 1 becomes enumerator 0.
  return static_cast<ParameterUpdate>(code - 1);
}

std::int32_t get_index(std::uint32_t word) noexcept {
  // The top byte is a signed number: going through int8_t before widening makes 0xFF come out as
  // -1, while 0x05 stays 5.
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(word >> 24));
}

std::uint32_t get_sub_index(std::uint32_t word) noexcept {
  // Masking comes first so that the index bits higher up cannot leak into the result.
  return (word & UpdateFlags::SUB_INDEX_MASK) >> 20;
}

std::optional<Condition> into_condition(std::uint32_t word, float value, float value2) {
  // The whole condition field is compared, not single bits, and a field that matches no case
  // yields no condition.
  switch (word & UpdateFlags::CONDITION_MASK) {
    case UpdateFlags::CONDITION_VELOCITY: return condition::Velocity{{value, value2}};
    case UpdateFlags::CONDITION_ACCELERATION: return condition::Acceleration{{value, value2}};
    case UpdateFlags::CONDITION_LOOPS: return condition::Loops{{value, value2}};
    case UpdateFlags::CONDITION_GEOLOCATION: {
      condition::GeoLocationId geo;
      for (float id : {value, value2}) {
        // Zero marks an unused slot, so 5 and 0 give a list with just 5. Two zeros still return a
        // geo condition, with an empty list. The sign is kept, as it carries meaning when the
        // condition is checked.
        if (id != 0.0f) geo.ids.push_back(truncate_to_i64(id));
      }
      return geo;
    }
    default: return std::nullopt;
  }
}

std::uint64_t truncate_to_u64(float value) noexcept { return saturating_truncate<std::uint64_t>(value); }
std::int64_t truncate_to_i64(float value) noexcept { return saturating_truncate<std::int64_t>(value); }
std::int32_t truncate_to_i32(float value) noexcept { return saturating_truncate<std::int32_t>(value); }

}  // namespace vorla_descriptions
