// Track updates between blocks: a settings or plug-in parameter word with its two values, the
// group table changes they ask for, and the report of the track's new rules to the meters.
// All of it: mixer thread between blocks: may allocate (docs/realtime.md), except
// report_parameters, which a block may call too.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "mixer/mixer_internal.hpp"
#include "support/logging.hpp"
#include "vorla/mixer.hpp"

namespace vorla::mixer {

using detail::TARGET;
using vorla_descriptions::truncate_to_i32;
using vorla_descriptions::UpdateFlags;

namespace {
bool is_group_id(float value) { return value >= 0.0f && value <= 255.0f; }

// The walk-music form of a kind: FadeOnDistance's code in the plug-in type field of a Fade,
// Location or Trigger update.
std::optional<tracks::ParameterUpdate> walk_music_kind(std::uint32_t word, std::uint32_t code) {
  using tracks::ParameterUpdate;
  if ((word & UpdateFlags::PLUGIN_TYPE_MASK) != UpdateFlags::PLUGIN_TYPE_FADEONDISTANCE) return std::nullopt;
  const auto kind = static_cast<ParameterUpdate>(code);
  if (code > 15 || (kind != ParameterUpdate::Fade && kind != ParameterUpdate::Location && kind != ParameterUpdate::Trigger)) {
    return std::nullopt;
  }
  return kind;
}
}  // namespace

void Mixer::apply(TrackUpdateMessage&& message) {
  support::log::trace(TARGET, "Mixer Received track update for {}", message.track_name);
  const tracks::UpdateValues values{message.value, message.value2};
  if ((message.word & UpdateFlags::PARAMETER_MARKER) != 0) {
    const std::uint32_t code = message.word & UpdateFlags::UPDATE_MASK;
    if (auto walk = walk_music_kind(message.word, code)) {
      update_walk_music(message.track_name, *walk, values);
      return;
    }
    auto kind = vorla_descriptions::parameter_update_from_i64(code);
    if (!kind) {
      support::log::error(TARGET, "Unknown ParameterUpdate code {} in update word {:#010x} for track {}. Will not update",
                          code, message.word, message.track_name);
      return;
    }
    update_track(message.track_name, *kind, values);
  } else {
    // Settings codes are the kinds plus one; the Trigger kind has no settings form.
    const std::uint32_t code = message.word & UpdateFlags::UPDATE_MASK;
    if (auto walk = code != 0 ? walk_music_kind(message.word, code - 1) : std::nullopt;
        walk && *walk != tracks::ParameterUpdate::Trigger) {
      update_walk_music(message.track_name, *walk, values);
      return;
    }
    update_track_settings(message.track_name, message.word, values);
  }
}

void Mixer::update_walk_music(const std::string& tag, tracks::ParameterUpdate kind, tracks::UpdateValues values) {
  auto position = track_position(tag);
  if (!position || *position >= tracks_list_.size()) {
    support::log::error(TARGET, "Could not find idx for track {}. Will not update", tag);
    return;
  }
  tracks_list_[*position]->update_walk_music(kind, values);
  report_parameters(*position);
  report_rules(*position);
}

void Mixer::update_track_settings(const std::string& tag, std::uint32_t word, tracks::UpdateValues values) {
  auto position = track_position(tag);
  if (!position || *position >= tracks_list_.size()) {
    support::log::error(TARGET, "Could not find idx for track {}. Will not update", tag);
    return;
  }
  if ((word & UpdateFlags::UPDATE_MASK) == UpdateFlags::TRACK_GROUP && is_group_id(values.second)) {
    const std::uint32_t operation = word & UpdateFlags::OP_MASK;
    GroupOperation group_operation;
    if (operation == UpdateFlags::OP_ADD) {
      group_operation.kind = GroupOperation::Kind::Add;
    } else if (operation == UpdateFlags::OP_REMOVE) {
      group_operation.kind = GroupOperation::Kind::Remove;
    } else if (operation == UpdateFlags::OP_SWAP) {
      group_operation.kind = GroupOperation::Kind::Swap;
      const std::int32_t index = vorla_descriptions::get_index(word);
      // A negative index names no group id, so nothing in the table can change.
      group_operation.index = index >= 0 ? static_cast<std::size_t>(index) : std::numeric_limits<std::size_t>::max();
    } else {
      support::log::error(TARGET, "Unknown OP FLAG {}", vorla_descriptions::dump(UpdateFlags{operation}));
      return;
    }
    update_group_ids(group_table_, tracks_list_, *position, group_operation, static_cast<std::uint8_t>(values.second));
  }
  tracks_list_[*position]->update_track_settings(word, values);
  report_parameters(*position);
  report_rules(*position);
}

void Mixer::update_track(const std::string& tag, tracks::ParameterUpdate kind, tracks::UpdateValues values) {
  auto position = track_position(tag);
  if (!position || *position >= tracks_list_.size()) {
    support::log::error(TARGET, "Could not find idx for track {}. Will not update", tag);
    return;
  }
  if (kind == tracks::ParameterUpdate::Group && is_group_id(values.second)) {
    const auto selector = static_cast<std::int8_t>(static_cast<std::uint8_t>(truncate_to_i32(values.first) & 0xFF));
    std::optional<GroupOperation> group_operation;
    if (selector == 0) {
      group_operation = GroupOperation{GroupOperation::Kind::Remove, 0};
    } else if (selector == 1) {
      group_operation = GroupOperation{GroupOperation::Kind::Add, 0};
    } else if (selector <= -1 && selector >= -127) {
      group_operation = GroupOperation{GroupOperation::Kind::Swap, static_cast<std::size_t>(-selector - 1)};
    }
    if (group_operation) {
      update_group_ids(group_table_, tracks_list_, *position, *group_operation, static_cast<std::uint8_t>(values.second));
    }
  }
  tracks_list_[*position]->update_track(kind, values);
  report_parameters(*position);
  report_rules(*position);
}

void Mixer::report_parameters(std::uint64_t position) noexcept {
  const tracks::Track& track = *tracks_list_[position];
  std::optional<vorla_descriptions::PlugInParameters> parameters;
  if (const auto* held = track.params()) parameters = *held;
  if (auto sent = channels_.meter.try_send(metering::ParameterReport{position, parameters, track.hold_time()}); !sent) {
    // Sent again, with the rules as they are then, before the next block.
    unreported_[position] |= UNREPORTED_PARAMETERS;
    any_unreported_ = true;
    support::log::debug(TARGET, "Mixer could not report the parameters of track {}: {}", position, sent.error());
  }
}

void Mixer::report_rules(std::uint64_t position) {
  tracks::TrackRules now = tracks_list_[position]->rules();
  // The groups that route to the track are the table's: a settings update changes the table
  // even where the track's own list stays as it was.
  now.group_ids.clear();
  for (std::size_t group = 0; group < group_table_.size(); ++group) {
    const auto& members = group_table_[group];
    if (members && std::find(members->begin(), members->end(), position) != members->end()) {
      now.group_ids.push_back(static_cast<std::uint8_t>(group));
    }
  }
  auto rules = std::make_shared<const tracks::TrackRules>(std::move(now));
  if (auto sent = channels_.meter.try_send(metering::RulesReport{position, std::move(rules)}); !sent) {
    if (std::find(rules_unreported_.begin(), rules_unreported_.end(), position) == rules_unreported_.end()) {
      rules_unreported_.push_back(position);
    }
    support::log::debug(TARGET, "Mixer could not report the rules of track {}: {}", position, sent.error());
  }
}

void Mixer::resend_rules() {
  std::vector<std::uint64_t> pending;
  pending.swap(rules_unreported_);
  for (std::uint64_t position : pending) {
    if (position < tracks_list_.size()) report_rules(position);
  }
}

}  // namespace vorla::mixer
