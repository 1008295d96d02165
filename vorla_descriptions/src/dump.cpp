// One-line textual dumps of the description records, as they appear in log lines:
// `Name { field: value, ... }`, Some(..)/None, quoted and escaped texts, enum variant names.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/float_format.hpp"
#include "support/quote.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace vorla_descriptions {

// Looks the name up in the TRACK_TYPES table and returns a view, not a new string. The put
// overload for TrackType appends this view as it is, so an enum variant appears in a dump without
// quotes.
std::string_view name(TrackType type) noexcept { return TRACK_TYPES.name(type); }

std::string_view name(TriggerType type) noexcept { return TRIGGER_TYPES.name(type); }

namespace {

// Each overload appends one value's dump; the templates below compose them.
void put(std::string& out, std::uint64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }
void put(std::string& out, std::int64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }
// The narrower integers widen to 64 bits and reuse the two overloads above. Brace initialisation
// accepts only conversions that cannot lose a value, so signed types go through int64_t and
// unsigned ones through uint64_t.
void put(std::string& out, std::uint32_t value) { put(out, std::uint64_t{value}); }
void put(std::string& out, std::int32_t value) { put(out, std::int64_t{value}); }
void put(std::string& out, std::uint16_t value) { put(out, std::uint64_t{value}); }
// Widening to a number first means that 65 is written as the digits 65; appending the byte itself
// to the string would add the character A.
void put(std::string& out, std::uint8_t value) { put(out, std::uint64_t{value}); }
void put(std::string& out, bool value) { out += value ? "true" : "false"; }
void put(std::string& out, float value) { out += support::float_format::debug(value); }
void put(std::string& out, TrackType value) { out += name(value); }
void put(std::string& out, Sensor value) { out += name(value); }
void put(std::string& out, PlugInId value) { out += name(value); }
void put(std::string& out, CurveType value) { out += name(value); }
void put(std::string& out, FadeDirection value) { out += name(value); }

// Quoted, with the escapes a reader of the log needs to see the exact bytes.
void put(std::string& out, const std::string& text) { out += support::debug_quoted(text, support::InvalidUtf8::pass_through); }

// These three templates are declared before any body because they call each other through put. For
// an element such as std::array<float, 3>, argument-dependent lookup searches only namespace std,
// so the overload must already be visible where put_list and the optional version are defined, or
// nested containers would not compile.
template <typename T>
void put(std::string& out, const std::vector<T>& list);
template <typename T, std::size_t N>
void put(std::string& out, const std::array<T, N>& list);
template <typename T>
void put(std::string& out, const std::optional<T>& value);

// Records go back through the public dump overloads, so a nested record reads exactly as it does
// when dumped alone. This closes the recursion: dump calls field, field calls put, and put calls
// dump for the inner record.
void put(std::string& out, const Condition& value) { out += dump(value); }
void put(std::string& out, const SyncTrigger& value) { out += dump(value); }
void put(std::string& out, const GeoLocation& value) { out += dump(value); }
void put(std::string& out, const TrackDescription& value) { out += dump(value); }
void put(std::string& out, const PlugInParameters& value) { out += dump(value); }
void put(std::string& out, const AccelerationParameters& value) { out += dump(value); }
void put(std::string& out, const VelocityParameters& value) { out += dump(value); }
void put(std::string& out, const FadeParameters& value) { out += dump(value); }
void put(std::string& out, const DistanceParameters& value) { out += dump(value); }
void put(std::string& out, const Quantize& value) { out += dump(value); }

// Shared by vectors and arrays: 1, 2, 3 becomes [1, 2, 3], and an empty list becomes [].
template <typename Range>
void put_list(std::string& out, const Range& list) {
  out += '[';
  bool first = true;
  for (const auto& element : list) {
    // The separator goes in front of every element but the first, so none is left trailing and no
    // size is needed.
    if (!first) out += ", ";
    first = false;
    put(out, element);
  }
  out += ']';
}

template <typename T>
void put(std::string& out, const std::vector<T>& list) {
  put_list(out, list);
}

template <typename T, std::size_t N>
void put(std::string& out, const std::array<T, N>& list) {
  put_list(out, list);
}

// An empty optional becomes None and a held 5 becomes Some(5). The content goes through put again,
// so lists and records inside it keep their own format.
template <typename T>
void put(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *value);
  out += ')';
}

// Builds `Name { a: .., b: .. }` one field at a time.
class RecordDump {
 public:
  // Leaves the brace open; the text is complete only once finish has added the closing one.
  explicit RecordDump(std::string_view record_name) {
    out_ += record_name;
    out_ += " { ";
  }

  // A field added after the record's dump was fixed: written only when present, so that a
  // description without it dumps as it always did.
  template <typename T>
  RecordDump& extension(std::string_view field_name, const std::optional<T>& value) {
    // Passes the optional itself, not its content, so a present value still reads as Some(..),
    // just as it would through a plain field call.
    if (value) field(field_name, value);
    return *this;
  }

  // Appends at once, so the order of the calls is the order in the text: a = 1 then b = 2 gives
  // "a: 1, b: 2". Returning the same object lets calls be chained on a temporary, which lives
  // until the full expression ends.
  template <typename T>
  RecordDump& field(std::string_view field_name, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += field_name;
    out_ += ": ";
    put(out_, value);
    return *this;
  }

  // Call it last and only once. The text is moved out because returning a member would otherwise
  // copy it, and the builder's string is then in an unspecified state.
  std::string finish() {
    out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

template <typename T>
std::string tuple_variant(std::string_view variant_name, const T& content) {
  std::string out(variant_name);
  out += '(';
  put(out, content);
  out += ')';
  return out;
}

// A condition as `Kind(content)`.
struct ConditionContent {
  // A view, so the name must outlive the visitor. Of the two call operators, the non-template one
  // wins for GeoLocationId; a new alternative without a range member needs its own overload or the
  // visit will not compile.
  std::string_view kind_name;
  std::string operator()(const condition::GeoLocationId& c) const { return tuple_variant(kind_name, c.ids); }
  // Velocity, Acceleration and Loops: a range.
  std::string operator()(const auto& c) const { return tuple_variant(kind_name, c.range); }
};

}  // namespace

std::string dump(const AlbumDescription& value) {
  return RecordDump("AlbumDescription")
      .field("version", value.version)
      .field("album_name", value.album_name)
      .field("num_tracks", value.num_tracks)
      .field("sample_rate", value.sample_rate)
      .field("sample_format", value.sample_format)
      .field("file_type", value.file_type)
      .field("sample_bit_depth", value.sample_bit_depth)
      .field("tracks", value.tracks)
      .field("locations", value.locations)
      .finish();
}

// Without a quantize value the text ends after location_ids, with no None in its place.
std::string dump(const TrackDescription& value) {
  return RecordDump("TrackDescription")
      .field("file_name", value.file_name)
      .field("display_name", value.display_name)
      .field("plug_ins", value.plug_ins)
      .field("group_ids", value.group_ids)
      .field("sync_triggers", value.sync_triggers)
      .field("trigger", value.trigger)
      .field("parameters", value.parameters)
      .field("start", value.start)
      .field("track_type", value.track_type)
      .field("hold_time", value.hold_time)
      .field("playback", value.playback)
      .field("location_ids", value.location_ids)
      .extension("quantize", value.quantize)
      .finish();
}

std::string dump(const SyncTrigger& value) {
  return RecordDump("SyncTrigger")
      .field("pos", value.pos)
      .field("conditions", value.conditions)
      .field("group_id", value.group_id)
      .finish();
}

std::string dump(const Condition& value) {
  // The name comes from the kind and the content from the alternative that is held, so the name
  // must be looked up before the visit starts.
  return std::visit(ConditionContent{CONDITION_KINDS.name(kind(value))}, value);
}

std::string dump(const GeoLocation& value) {
  return RecordDump("GeoLocation")
      .field("id", value.id)
      .field("longitude", value.longitude)
      .field("latitude", value.latitude)
      .field("radius", value.radius)
      .finish();
}

// An empty velocity or fade is still written as None, whereas an empty distance leaves no trace.
std::string dump(const PlugInParameters& value) {
  return RecordDump("PlugInParameters")
      .field("acceleration", value.acceleration)
      .field("velocity", value.velocity)
      .field("fade", value.fade)
      .field("gain", value.gain)
      .field("max_triggers", value.max_triggers)
      .extension("distance", value.distance)
      .finish();
}

std::string dump(const AccelerationParameters& value) {
  return RecordDump("AccelerationParameters")
      .field("min_accel", value.min_accel)
      .field("max_accel", value.max_accel)
      .field("curve", value.curve)
      .finish();
}

std::string dump(const VelocityParameters& value) {
  return RecordDump("VelocityParameters")
      .field("min_velocity", value.min_velocity)
      .field("max_velocity", value.max_velocity)
      .finish();
}

// fade_pos and last_dir are rewritten by the fade plug-ins as they process blocks, so the dump
// shows the state at that moment. The scale of fade_pos varies: up to 1 under fade_on_velocity,
// but up to 100 under the linear curve of fade_on_accel.
std::string dump(const FadeParameters& value) {
  return RecordDump("FadeParameters")
      .field("fade_in_length", value.fade_in_length)
      .field("fade_out_length", value.fade_out_length)
      .field("fade_pos", value.fade_pos)
      .field("curve", value.curve)
      .field("last_dir", value.last_dir)
      .finish();
}

// level is running state too: fade_on_distance stores the last gain it reached there, between 0
// and 1.
std::string dump(const DistanceParameters& value) {
  return RecordDump("DistanceParameters")
      .field("location_id", value.location_id)
      .field("inner_radius", value.inner_radius)
      .field("outer_radius", value.outer_radius)
      .field("curve", value.curve)
      .field("level", value.level)
      .finish();
}

std::string dump(const Quantize& value) {
  return RecordDump("Quantize").field("leader", value.leader).field("every", value.every).finish();
}

std::string dump(const LoopPlayBack& value) {
  const std::string_view kind = LOOP_PLAYBACK_KINDS.name(value.kind);
  // from_loop is written only for this kind; the others are dumped as the bare name, so a value
  // left in from_loop does not show.
  if (value.kind == LoopPlayBack::Kind::FromLoop) return tuple_variant(kind, value.from_loop);
  return std::string(kind);
}

}  // namespace vorla_descriptions
