// How a memory track applies live changes of its rules. Runs on the mixer thread between blocks;
// a refused update leaves the track as it was.
#include <algorithm>
#include <cmath>

#include <fmt/ranges.h>

#include "log_text.hpp"
#include "support/logging.hpp"
#include "vorla/tracks/mem_track.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace vorla::tracks {

namespace slog = support::log;
namespace vd = vorla_descriptions;
using vd::UpdateFlags;

namespace {

// Group ids travel as floats: the low 8 bits of the value truncated to a signed 32-bit integer.
std::uint8_t group_id_from(float value) noexcept {
  // 300.7 becomes 300, whose low 8 bits are 44; -1 becomes 255. Callers that want a range check do
  // it first.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(vd::truncate_to_i32(value)) & 0xFFu);
}

// 255.9 passes and is later cut to 255. NaN fails both comparisons and is refused.
bool is_group(float value) noexcept { return value >= 0.0f && value < 256.0f; }

// Negates in unsigned arithmetic, because -id would overflow for the lowest 64-bit value, whose
// magnitude is 2^63. Both 5 and -5 give 5.
std::uint64_t magnitude(std::int64_t id) noexcept {
  const auto bits = static_cast<std::uint64_t>(id);
  return id < 0 ? ~bits + 1 : bits;
}

// A list position from a signed index; none when it is outside the list.
std::optional<std::size_t> checked_index(std::int64_t index, std::size_t size) noexcept {
  if (index < 0 || static_cast<std::uint64_t>(index) >= size) return std::nullopt;
  return static_cast<std::size_t>(index);
}

}  // namespace

// Routes an update by the code in its word. Conditions and sync triggers read an operation and an
// index from the same word; the other codes become a ParameterUpdate and use just the two values.
// A word that maps to no parameter is dropped without a log line.
void MemTrack::update_track_settings(std::uint32_t word, UpdateValues values) {
  const std::uint32_t code = word & UpdateFlags::UPDATE_MASK;
  switch (code) {
    case UpdateFlags::TRIGGER_CONDITION: update_condition(word, values); return;
    case UpdateFlags::TRACK_SYNC_TRIGGER:
      update_sync_trigger(word, values);
      // Adding or removing a trigger changes the list's length, and upcoming_sync needs the marks
      // to match it before the next block. Condition updates keep the length, so they need no such
      // step.
      fit_wrap_marks();
      return;
    case 0:
    case UpdateFlags::TRACK_LOOP:
    case 0xE:
    case 0xF:
      slog::error(LOG_TARGET, "Unknown UPDATE FLAG {}", vd::dump(UpdateFlags{code}));
      return;
    default:
      if (auto kind = vd::get_parameter_update(word)) update_track(*kind, values);
      return;
  }
}

// Gives some parameter kinds another meaning than update_track does: Trigger sets the quantize
// grid, Fade the two radii and Location the place measured from. The grid belongs to the track
// itself, so it is handled before the check for parameters.
void MemTrack::update_walk_music(ParameterUpdate kind, UpdateValues values) {
  const auto [value, value2] = values;
  if (kind == ParameterUpdate::Trigger) {
    // value: every (frames), value2: the leader's group; every 0 ends the grid.
    if (value == 0.0f) {
      quantize_.reset();
    } else if (value > 0.0f && is_group(value2)) {
      // A value of 24000 with a value2 of 3 means every 24000 frames of leader group 3.
      quantize_ = vd::Quantize{static_cast<std::uint8_t>(value2), vd::truncate_to_u64(value)};
    } else {
      slog::warn(LOG_TARGET, "Cannot quantize to every {} frames of leader group {}", DisplayFloat{value},
                 DisplayFloat{value2});
    }
    return;
  }
  if (!params_) {
    slog::warn(LOG_TARGET, "Attempted to change parameters on a track with no parameters!");
    return;
  }
  // Other kinds leave before the next step, so they do not create a distance record.
  if (kind != ParameterUpdate::Fade && kind != ParameterUpdate::Location) return;
  // A record made by the update starts silent, at the place 0 unless told.
  if (!params_->distance) params_->distance.emplace();
  vd::DistanceParameters& distance = *params_->distance;
  if (kind == ParameterUpdate::Fade) {
    distance.inner_radius = value;
    distance.outer_radius = value2;
  } else if (value >= 0.0f && value < 4294967296.0f) {
    distance.location_id = static_cast<std::uint32_t>(value);
  } else {
    slog::warn(LOG_TARGET, "Cannot measure the distance to location {}", DisplayFloat{value});
  }
}

// Needs parameters for every kind, even those that change only the track's own fields, such as the
// sensor or the groups. The two values mean something different for each kind.
void MemTrack::update_track(ParameterUpdate kind, UpdateValues values) {
  if (!params_) {
    slog::warn(LOG_TARGET, "Attempted to change parameters on a track with no parameters!");
    return;
  }
  const auto [value, value2] = values;
  PlugInParameters& params = *params_;
  switch (kind) {
    case ParameterUpdate::Gain: params.gain = value; return;
    // Sets the first element of each bound; the other elements keep their values.
    case ParameterUpdate::Acceleration:
      params.acceleration.min_accel[0] = value;
      params.acceleration.max_accel[0] = value2;
      return;
    case ParameterUpdate::Velocity: params.velocity = vd::VelocityParameters{value, value2}; return;
    case ParameterUpdate::Fade:
      // An existing fade record keeps its other fields, whereas a velocity update replaces its
      // whole record.
      if (!params.fade) params.fade.emplace();
      params.fade->fade_in_length = value;
      params.fade->fade_out_length = value2;
      return;
    case ParameterUpdate::Sensor: {
      // 0 removes the sensor. An unknown code is logged and the present sensor stays.
      if (value == 0.0f) {
        trigger_sensor_.reset();
        return;
      }
      auto sensor = vd::extended_sensor_from_code(vd::truncate_to_i32(value));
      if (!sensor) {
        slog::error(LOG_TARGET, "{}", sensor.error());
        return;
      }
      trigger_sensor_ = *sensor;
      return;
    }
    case ParameterUpdate::PlugIns: update_plug_ins(values); return;
    case ParameterUpdate::Loop: slog::warn(LOG_TARGET, "Loop parameter update is deprecated"); return;
    case ParameterUpdate::Location: update_location(values); return;
    case ParameterUpdate::Group: update_group(values); return;
    case ParameterUpdate::Trigger:
    case ParameterUpdate::SyncTrigger:
      slog::warn(LOG_TARGET, "Attempted to update Trigger via ParameterUpdate. DEPRECATED!");
      return;
    case ParameterUpdate::MaxTriggers:
      // Any value that truncates to 0..255 is taken, so 255.9 gives 255 and 256 is refused.
      if (value >= 0.0f && value < 256.0f) {
        params.max_triggers = static_cast<std::uint8_t>(value);
        // A higher limit needs more room, and getting it here spares trigger_sync the allocation.
        reserve_walkers();
      } else {
        slog::warn(LOG_TARGET,
                   "Attempted to set an invalid max_triggers value of {}. Only values from 0 to 255 are valid!",
                   DisplayFloat{value});
      }
      return;
    case ParameterUpdate::HoldTime:
      if (track_type_ != TrackType::Leader) {
        slog::warn(LOG_TARGET, "Updating the hold_time of a track type other than Leader will have no effect");
      }
      if (value < 0.0f) {
        slog::warn(LOG_TARGET, "Cannot set hold_time to negative value \"{}\"", DisplayFloat{value});
        return;
      }
      // 0 is accepted and turns Hold off, because sample_playing enters it only for a time above
      // 0.
      hold_time_ = value;
      return;
  }
}

// The sign of value selects the operation: 0 or NaN appends, a positive number replaces and a
// negative one removes, counting from 1. So 2 replaces the second plug-in and -2 removes it. The
// id in value2 is checked first, so a removal must carry a valid one too.
void MemTrack::update_plug_ins(UpdateValues values) {
  const auto [value, value2] = values;
  auto id = vd::extended_plug_in_id_from_code(vd::truncate_to_i32(value2));
  if (!id) {
    slog::error(LOG_TARGET, "{}", id.error());
    return;
  }
  const PlugInFn plug_in = vd::to_plugin(*id);
  if (value == 0.0f || std::isnan(value)) {
    add_plug_in(plug_in);
    return;
  }
  const std::uint64_t k = vd::truncate_to_u64(std::fabs(value));  // counted from 1
  if (value > 0.0f) {
    // Without a list there is nothing to replace, so the plug-in is added whatever the position. A
    // list emptied by removals still exists, and then a positive position is out of range.
    if (!plug_ins_) {
      add_plug_in(plug_in);
    } else if (k == 0 || k > plug_ins_->size()) {
      slog::error(LOG_TARGET, "Could not update plugIn at index {}. Out of Range", DisplayFloat{value});
    } else {
      (*plug_ins_)[k - 1] = plug_in;
    }
    return;
  }
  if (!plug_ins_) {
    slog::error(LOG_TARGET, "Attempted to remove plug_in on a track that has none");
    return;
  }
  if (k == 0 || k > plug_ins_->size()) return;
  plug_ins_->erase(plug_ins_->begin() + static_cast<std::ptrdiff_t>(k - 1));
}

// A value of 1 adds the id and any other value removes it. Ids are read as signed, the minus sign
// marking an exclusion.
void MemTrack::update_location(UpdateValues values) {
  const auto [value, value2] = values;
  const std::int64_t id = vd::truncate_to_i64(value2);
  if (value == 1.0f) {
    if (!location_ids_) {
      location_ids_.emplace({id});
      return;
    }
    // One entry per location: adding -5 where 5 is held turns it into an exclusion.
    auto same = std::ranges::find_if(*location_ids_,
                                     [&](std::int64_t held) { return magnitude(held) == magnitude(id); });
    if (same != location_ids_->end()) {
      *same = id;
    } else {
      location_ids_->push_back(id);
    }
    return;
  }
  if (!location_ids_) return;
  // Removal compares the sign as well: asking to remove 5 while -5 is held only logs a warning.
  auto held = std::ranges::find(*location_ids_, id);
  if (held == location_ids_->end()) {
    slog::warn(LOG_TARGET, "Attempted to remove location_id \"{}\" that was not held by the track!", id);
    return;
  }
  location_ids_->erase(held);
}

void MemTrack::update_group(UpdateValues values) {
  const auto [value, value2] = values;
  // Written as a negation so that NaN is refused too. The limit here is exactly 255, so 255.5 is
  // turned away.
  if (!(value2 >= 0.0f && value2 <= 255.0f)) {
    slog::warn(LOG_TARGET, "Attempted to set an invalid group_id value \"{}\". Only values from 0 to 255 are valid!",
               DisplayFloat{value2});
    return;
  }
  const std::uint8_t group = group_id_from(value2);
  if (value == 1.0f) {
    if (std::ranges::find(group_ids_, group) != group_ids_.end()) {
      slog::warn(LOG_TARGET, "Attempted to add groupd_id \"{}\" to a track that already belongs to that group!",
                 group);
      return;
    }
    group_ids_.push_back(group);
  } else if (value == 0.0f) {
    auto held = std::ranges::find(group_ids_, group);
    if (held == group_ids_.end()) {
      slog::warn(LOG_TARGET,
                 "Attempted to remove group_id \"{}\" from a track that does not belong to that group!", group);
      return;
    }
    group_ids_.erase(held);
  } else if (value < 0.0f) {
    // Positions count from 1, so -2 addresses index 1. A value of -0.5 gives -1, which
    // checked_index refuses; this is why k stays signed.
    const std::int64_t k = vd::truncate_to_i64(std::fabs(value)) - 1;
    auto index = checked_index(k, group_ids_.size());
    if (!index) {
      slog::warn(LOG_TARGET, "Attempted to swap group_id at invalid index \"{}\". Length of group_ids is {}", k,
                 group_ids_.size());
      return;
    }
    group_ids_[*index] = group;
  } else {
    // Other values, such as 0.5 or 2, select no operation and change nothing.
    return;
  }
  slog::debug(LOG_TARGET, "GroupIds Updated, now: [{}]", fmt::join(group_ids_, ", "));
}

// Edits one condition of one sync trigger. The word carries the trigger's index, the operation,
// the kind of condition and the condition's index; the values carry its content. Operations
// refused with a return skip the closing log line.
void MemTrack::update_condition(std::uint32_t word, UpdateValues values) {
  const auto [value, value2] = values;
  const std::int32_t trigger_index = vd::get_index(word);
  slog::debug(LOG_TARGET, "Updating SyncTrigger at Index {}", trigger_index);
  if (!sync_triggers_) return;
  auto index = checked_index(trigger_index, sync_triggers_->size());
  if (!index) return;
  SyncTrigger& trigger = (*sync_triggers_)[*index];
  auto& conditions = trigger.conditions;
  const UpdateFlags condition_code{word & UpdateFlags::CONDITION_MASK};
  const std::uint32_t sub_index = vd::get_sub_index(word);
  // False both when the trigger has no condition list and when the index lies past its end, so the
  // operations below test it before they touch an element.
  const bool sub_index_held = conditions && sub_index < conditions->size();

  switch (word & UpdateFlags::OP_MASK) {
    case UpdateFlags::OP_ADD: {
      // The condition is built before the list is created, so an unknown kind does not leave an
      // empty list behind.
      auto condition = vd::into_condition(word, value, value2);
      if (!condition) {
        slog::error(LOG_TARGET, "Unknown CONDITION FLAG {}", Dumped<UpdateFlags>{condition_code});
        return;
      }
      if (!conditions) conditions.emplace();
      conditions->push_back(std::move(*condition));
      slog::debug(LOG_TARGET, "{} Condition Added to Trigger", Dumped<UpdateFlags>{condition_code});
      break;
    }
    case UpdateFlags::OP_REMOVE:
      if (conditions) {
        if (!sub_index_held) return;
        conditions->erase(conditions->begin() + sub_index);
      }
      slog::debug(LOG_TARGET, "Condition At Index {} Removed", sub_index);
      break;
    case UpdateFlags::OP_SWAP: {
      auto condition = vd::into_condition(word, value, value2);
      if (!condition) {
        slog::error(LOG_TARGET, "Unknown CONDITION FLAG {}", Dumped<UpdateFlags>{condition_code});
        return;
      }
      if (conditions) {
        if (!sub_index_held) return;
        (*conditions)[sub_index] = std::move(*condition);
      }
      slog::debug(LOG_TARGET, "{} Condition Swapped Into Index {}", Dumped<UpdateFlags>{condition_code},
                  sub_index);
      break;
    }
    case UpdateFlags::OP_UPDATE:
      if (conditions) {
        if (!sub_index_held) return;
        vd::Condition& condition = (*conditions)[sub_index];
        if (auto* geo = std::get_if<vd::condition::GeoLocationId>(&condition)) {
          const std::uint64_t position = vd::truncate_to_u64(value);
          const std::int64_t id = vd::truncate_to_i64(value2);
          // With three ids held, position 1 overwrites the second, while position 7 appends a
          // fourth instead of leaving a gap.
          if (position < geo->ids.size()) {
            geo->ids[position] = id;
          } else {
            geo->ids.push_back(id);
          }
          slog::debug(LOG_TARGET, "{} Condition at Index {} Updated", Dumped<UpdateFlags>{condition_code},
                      sub_index);
        } else {
          slog::warn(LOG_TARGET, "OP UPDATE not available for condition {}", Dumped<vd::Condition>{condition});
        }
      }
      break;
    default:
      slog::error(LOG_TARGET, "Unknown OP FLAG {}", Dumped<UpdateFlags>{UpdateFlags{word & UpdateFlags::OP_MASK}});
      return;
  }
  slog::debug(LOG_TARGET, "SyncTrigger at Index {} now {}", trigger_index, Dumped<SyncTrigger>{trigger});
}

void MemTrack::update_sync_trigger(std::uint32_t word, UpdateValues values) {
  const auto [value, value2] = values;
  // The new trigger has no conditions, so adding or swapping starts without them. A value of 48000
  // with a value2 of 2 gives position 48000 and group 2.
  const SyncTrigger fresh{vd::truncate_to_u64(value), std::nullopt, group_id_from(value2)};
  const std::uint32_t operation = word & UpdateFlags::OP_MASK;
  if (!sync_triggers_) {
    if (operation != UpdateFlags::OP_ADD) {
      slog::warn(LOG_TARGET, "Did not receive an OP_ADD for a track with no SyncTriggers! No change!");
      return;
    }
    sync_triggers_.emplace({fresh});
    // The first trigger makes the track a Leader whatever its type was, since leading is what sync
    // triggers are for.
    track_type_ = TrackType::Leader;
    return;
  }
  std::vector<SyncTrigger>& triggers = *sync_triggers_;
  const auto index = checked_index(vd::get_index(word), triggers.size());
  switch (operation) {
    case UpdateFlags::OP_ADD:
      triggers.push_back(fresh);
      // This covers a list that exists but was emptied: removing its last trigger turned the
      // Leader into a Group track, and adding one turns it back. Other types keep theirs.
      if (track_type_ == TrackType::Group) track_type_ = TrackType::Leader;
      return;
    case UpdateFlags::OP_REMOVE:
      if (!index) return;
      triggers.erase(triggers.begin() + static_cast<std::ptrdiff_t>(*index));
      if (triggers.empty() && track_type_ == TrackType::Leader) track_type_ = TrackType::Group;
      return;
    case UpdateFlags::OP_SWAP:
      if (!index) return;
      triggers[*index] = fresh;
      return;
    case UpdateFlags::OP_UPDATE:
      if (!index) return;
      // Position and group are set one by one so that the trigger keeps its conditions, which a
      // swap would discard.
      triggers[*index].pos = fresh.pos;
      triggers[*index].group_id = fresh.group_id;
      slog::debug(LOG_TARGET, "SyncTrigger updated! Now: {}", Dumped<SyncTrigger>{triggers[*index]});
      return;
    default:
      slog::error(LOG_TARGET, "Unknown OP FLAG {}", Dumped<UpdateFlags>{UpdateFlags{operation}});
      return;
  }
}

}  // namespace vorla::tracks
