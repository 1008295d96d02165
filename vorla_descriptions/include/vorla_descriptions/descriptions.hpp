#pragma once
// The album description: the records a description file is read into, their enumerations and
// integer codes, the JSON reader with its exact error messages, and one-line textual dumps.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/enum_table.hpp"
#include "vorla_descriptions/plug_ins/parameters.hpp"
#include "vorla_descriptions/plug_ins/plug_in_id.hpp"
#include "vorla_descriptions/sensors.hpp"

namespace vorla_descriptions {

enum class TrackType : std::uint8_t { Leader = 0, Sensor = 1, Group = 2 };
// Why a track is being started.
enum class TriggerType : std::uint8_t { SyncTrigger = 0, SensorTrigger = 1, LoopTrigger = 2, HoldTrigger = 3 };

inline constexpr support::EnumTable<TrackType, 3> TRACK_TYPES{{{
    {0, TrackType::Leader, "Leader"},
    {1, TrackType::Sensor, "Sensor"},
    {2, TrackType::Group, "Group"},
}}};
inline constexpr support::EnumTable<TriggerType, 4> TRIGGER_TYPES{{{
    {0, TriggerType::SyncTrigger, "SyncTrigger"},
    {1, TriggerType::SensorTrigger, "SensorTrigger"},
    {2, TriggerType::LoopTrigger, "LoopTrigger"},
    {3, TriggerType::HoldTrigger, "HoldTrigger"},
}}};

std::string_view name(TrackType type) noexcept;
std::string_view name(TriggerType type) noexcept;
constexpr TrackType track_type_group() noexcept { return TrackType::Group; }

// On which leader loops a loop trigger restarts a track.
struct LoopPlayBack {
  enum class Kind : std::uint8_t { All = 0, Odd = 1, Even = 2, FromLoop = 3 };
  Kind kind = Kind::All;
  std::uint64_t from_loop = 0;  // meaningful for FromLoop only

  // "All", "Odd", "Even" or an unsigned decimal; otherwise logs "Unknown LoopPlayBack variant {}"
  // with the number-parsing error and fails with that error text.
  static std::expected<LoopPlayBack, std::string> from(std::string_view text);
  bool operator==(const LoopPlayBack&) const = default;
};

// The kinds' names; "FromLoop" is only the dump's, a description writes the loop number instead.
inline constexpr support::EnumTable<LoopPlayBack::Kind, 4> LOOP_PLAYBACK_KINDS{{{
    {0, LoopPlayBack::Kind::All, "All"},
    {1, LoopPlayBack::Kind::Odd, "Odd"},
    {2, LoopPlayBack::Kind::Even, "Even"},
    {3, LoopPlayBack::Kind::FromLoop, "FromLoop"},
}}};

namespace condition {
struct Velocity {
  std::array<float, 2> range{};
  bool operator==(const Velocity&) const = default;
};
struct Acceleration {
  std::array<float, 2> range{};
  bool operator==(const Acceleration&) const = default;
};
struct Loops {
  std::array<float, 2> range{};
  bool operator==(const Loops&) const = default;
};
struct GeoLocationId {
  std::vector<std::int64_t> ids;  // positive ids require a location, negative ones exclude it
  bool operator==(const GeoLocationId&) const = default;
};
}  // namespace condition

// The alternative's index is the condition's code: Velocity 0, Acceleration 1, Loops 2, GeoLocationId 3.
using Condition = std::variant<condition::Velocity, condition::Acceleration, condition::Loops,
                               condition::GeoLocationId>;

// The kinds of condition by their codes, with the names a description's "type" gives them.
enum class ConditionKind : std::uint8_t { Velocity = 0, Acceleration = 1, Loops = 2, GeoLocationId = 3 };
inline constexpr support::EnumTable<ConditionKind, 4> CONDITION_KINDS{{{
    {0, ConditionKind::Velocity, "Velocity"},
    {1, ConditionKind::Acceleration, "Acceleration"},
    {2, ConditionKind::Loops, "Loops"},
    {3, ConditionKind::GeoLocationId, "GeoLocationId"},
}}};
static_assert(std::variant_size_v<Condition> == CONDITION_KINDS.entries.size());
constexpr ConditionKind kind(const Condition& condition) noexcept {
  return static_cast<ConditionKind>(condition.index());
}

struct SyncTrigger {
  std::uint64_t pos = 0;  // frames from the start of the leader's audio
  std::optional<std::vector<Condition>> conditions;
  std::uint8_t group_id = 0;
  bool operator==(const SyncTrigger&) const = default;
};

struct GeoLocation {
  std::uint32_t id = 0;
  float longitude = 0.0f;  // degrees
  float latitude = 0.0f;   // degrees
  float radius = 0.0f;     // kilometres
  bool operator==(const GeoLocation&) const = default;
};

// Starts a Sensor or Geo track on its leader's grid: at the next frame where the position of the
// leader in group `leader` is a multiple of `every` frames.
struct Quantize {
  std::uint8_t leader = 0;
  std::uint64_t every = 0;
  bool operator==(const Quantize&) const = default;
};

struct TrackDescription {
  std::string file_name;
  std::string display_name;
  std::optional<std::vector<PlugInId>> plug_ins;
  std::vector<std::uint8_t> group_ids;
  std::optional<std::vector<SyncTrigger>> sync_triggers;
  std::optional<Sensor> trigger;
  std::optional<PlugInParameters> parameters;
  std::optional<bool> start;
  TrackType track_type = TrackType::Group;
  std::optional<float> hold_time;
  std::optional<std::string> playback;
  std::optional<std::vector<std::int64_t>> location_ids;
  // Beyond the original record: read only from the object form, dumped only when present.
  std::optional<Quantize> quantize{};
  bool operator==(const TrackDescription&) const = default;
};

struct AlbumDescription {
  std::uint32_t version = 0;
  std::string album_name;
  std::uint8_t num_tracks = 0;
  float sample_rate = 0.0f;
  std::int32_t sample_format = 0;
  std::string file_type;
  std::uint16_t sample_bit_depth = 0;
  std::vector<TrackDescription> tracks;
  std::optional<std::vector<GeoLocation>> locations;
  bool operator==(const AlbumDescription&) const = default;
};

// Reads one album description; the error is the reader's message ending in
// " at line L column C".
std::expected<AlbumDescription, std::string> read_album_description(std::string_view json);

// A key the reader skips: it names no field of its record (nor an alias), so what it holds has no
// effect. `path` is where it is, e.g. tracks[1].holdtime; `known` the record's own keys.
struct SkippedKey {
  std::string path;
  std::string key;
  std::vector<std::string> known;
};
// Every skipped key of a description, in text order; for a description that reads.
std::vector<SkippedKey> skipped_keys(std::string_view json);

// One-line textual dumps: `Name { field: value, ... }`, Some(..)/None, floats with a fraction.
std::string dump(const AlbumDescription& value);
std::string dump(const TrackDescription& value);
std::string dump(const SyncTrigger& value);
std::string dump(const Condition& value);
std::string dump(const GeoLocation& value);
std::string dump(const PlugInParameters& value);
std::string dump(const AccelerationParameters& value);
std::string dump(const VelocityParameters& value);
std::string dump(const FadeParameters& value);
std::string dump(const DistanceParameters& value);
std::string dump(const Quantize& value);
std::string dump(const LoopPlayBack& value);

}  // namespace vorla_descriptions
