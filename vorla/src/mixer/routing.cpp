/*
 * Decides which tracks start, and at which frame of a block. Sensor changes start matching tracks
 * at once, or leave a wait in quantized_waits_ that start_quantized counts down block by block.
 * Sync events take another path: they are collected from the leaders, looked up in the group table
 * by group id, and passed to each member that its trigger limit and loop rule let through.
 */
#include "vorla/mixer/routing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "mixer/mixer_internal.hpp"
#include "support/logging.hpp"

namespace vorla::mixer {

using detail::TARGET;
using tracks::PlugInParameters;
using tracks::Sensor;
using tracks::SyncEvent;
using tracks::Track;
using tracks::TrackState;
using tracks::TrackType;
using tracks::TriggerType;

bool playback_allows(const tracks::LoopPlayBack& playback, std::uint64_t num_loops) noexcept {
  using Kind = tracks::LoopPlayBack::Kind;
  switch (playback.kind) {
    case Kind::All: return true;
    case Kind::Odd: return num_loops % 2 == 1;
    case Kind::Even: return num_loops % 2 == 0;
    case Kind::FromLoop: return num_loops >= playback.from_loop;
  }
  // Reached only by a kind outside the enumerators; such a track does not start.
  return false;
}

// Compares direction and level, not a strict crossing: a rise passes at or above the minimum, a
// fall at or below the maximum. With a minimum of 2, both 1 to 2.5 and 2.5 to 3 pass. An unchanged
// value never passes, nor does velocity without its parameters.
bool crosses_threshold(Sensor sensor, const PlugInParameters& params, float current, float before) noexcept {
  if (sensor == Sensor::LinearAcceleration) {
    return (current > before && current >= params.acceleration.min_accel[0]) ||
           (before > current && current <= params.acceleration.max_accel[0]);
  }
  if (sensor == Sensor::Velocity && params.velocity) {
    return (current > before && current >= params.velocity->min_velocity) ||
           (before > current && current <= params.velocity->max_velocity);
  }
  return false;
}

// With a maximum of 2, a loop restart at offset 100 is still allowed while 2 triggers are counted,
// but not at 3. At offset 0 the normal limit holds. Without a maximum in the parameters, 1 is
// used.
bool may_trigger(const Track& track, const SyncEvent& event) {
  if (track.less_than_max_triggers()) return true;
  if (event.trigger_type != TriggerType::LoopTrigger || event.offset == 0) return false;
  // A loop restart may add one walker beyond the maximum while the ending pass still plays.
  std::uint64_t maximum = 1;
  const PlugInParameters defaults{};
  const PlugInParameters& params = track.params() ? *track.params() : defaults;
  if (params.max_triggers) maximum = *params.max_triggers;
  return track.num_triggers() <= maximum;
}

void Mixer::trigger_tracks(Sensor sensor, std::optional<float> previous) {
  float current = 0.0f;
  switch (sensor) {
    case Sensor::LinearAcceleration: current = engine_data_.acceleration; break;
    case Sensor::Velocity: current = engine_data_.velocity; break;
    case Sensor::Geo: current = static_cast<float>(engine_data_.location_id.value_or(0)); break;
    case Sensor::GeoExit: current = previous.value_or(0.0f); break;  // the place left
    default: return;
  }
  // Every comparison with NaN is false, so a first reading, which has nothing before it, starts no
  // acceleration or velocity track.
  const float before = previous.value_or(std::numeric_limits<float>::quiet_NaN());
  const PlugInParameters defaults{};
  const bool place_sensor = sensor == Sensor::Geo || sensor == Sensor::GeoExit;
  for (std::size_t position = 0; position < tracks_list_.size(); ++position) {
    auto& track = tracks_list_[position];
    if (track->get_trigger_sensor() != sensor || !track->less_than_max_triggers()) continue;
    const PlugInParameters& params = track->params() ? *track->params() : defaults;
    bool passes = false;
    if (!place_sensor) {
      passes = crosses_threshold(sensor, params, current, before);
    } else {
      if (sensor == Sensor::Geo) support::log::debug(TARGET, "Geo Sensor Triggered!");
      const std::vector<std::int64_t>* ids = track->location_ids();
      if (ids == nullptr) {
        support::log::warn(TARGET, "Track did not have any location ids to trigger with sensor!!");
        continue;
      }
      passes = std::find(ids->begin(), ids->end(), vorla_descriptions::truncate_to_i64(current)) != ids->end();
    }
    if (!passes) continue;
    // No wait means the track has no usable grid and starts now; a wait of 0 still goes through
    // start_quantized.
    if (const std::optional<std::uint64_t> wait = quantized_wait(*track)) {
      // One start waits per track; a trigger while it waits joins it.
      if (!quantized_waits_[position]) quantized_waits_[position] = *wait;
      any_quantized_ = true;
    } else {
      track->trigger(TriggerType::SensorTrigger);
    }
  }
}

// Returns the frames from the start of the coming block to the next grid point of the leader, or
// nothing if the start need not wait. The first playing leader in the grid's group decides alone:
// if its clock is missing or its length is 0, no other leader is tried.
std::optional<std::uint64_t> Mixer::quantized_wait(const Track& track) const {
  const std::optional<vorla_descriptions::Quantize> grid = track.quantize();
  if (!grid || grid->every == 0) return std::nullopt;
  for (const auto& candidate : tracks_list_) {
    if (candidate->track_type() != TrackType::Leader || candidate->track_state() != TrackState::Playing) continue;
    const auto groups = candidate->group_ids();
    if (std::find(groups.begin(), groups.end(), grid->leader) == groups.end()) continue;
    const std::optional<Track::LeaderClock> clock = candidate->leader_clock();
    if (!clock || clock->length == 0) return std::nullopt;
    // As a sync event counts: the coming block starts at `frame` of the leader's audio, and the
    // next pass starts at its length, which is also on the grid.
    const std::uint64_t frame = std::min(clock->frame, clock->length);
    // Rounds up to a multiple of the grid: frame 1000 with a grid of 480 gives 1440, a wait of
    // 440, while frame 960 is already on the grid and waits 0. If the leader is 1200 frames long,
    // its end comes first and frame 1000 waits 200.
    const std::uint64_t next = (frame + grid->every - 1) / grid->every * grid->every;
    return std::min(next, clock->length) - frame;
  }
  return std::nullopt;
}

// Real-time: no lock, no allocation.
void Mixer::start_quantized() noexcept {
  // Cleared first and set again below only if some wait outlasts this block.
  any_quantized_ = false;
  for (std::size_t position = 0; position < quantized_waits_.size(); ++position) {
    std::optional<std::uint64_t>& wait = quantized_waits_[position];
    if (!wait) continue;
    // A wait shorter than a block becomes the offset inside it. With blocks of 256 frames, a wait
    // of 600 drops to 344, then 88, and the third call starts the track at frame 88.
    if (*wait < tracks::BLOCK_FRAMES) {
      Track& track = *tracks_list_[position];
      // The limit is checked again because the track may have reached it while waiting; the start
      // is then dropped, since the wait is reset either way.
      if (track.less_than_max_triggers()) track.trigger_sync(*wait, TriggerType::SensorTrigger);
      wait.reset();
    } else {
      *wait -= tracks::BLOCK_FRAMES;
      any_quantized_ = true;
    }
  }
}

// Real-time: wait-free, no allocation; one line at the start of a run of events for groups
// without tracks, and one with their count when an event reaches tracks again.
void Mixer::route_sync_events() noexcept {
  // All leaders are asked before any event is routed, so a track started below cannot change which
  // events this block collects.
  sync_events_.clear();
  for (std::size_t leader = 0; leader < tracks_list_.size(); ++leader) {
    Track& track = *tracks_list_[leader];
    if (track.track_type() != TrackType::Leader || track.track_state() == TrackState::Dormant) continue;
    // Marks where this leader's events begin, so that the meter messages carry the right leader
    // position.
    const std::size_t first = sync_events_.size();
    track.upcoming_sync(engine_data_, sync_events_);
    // What fired goes to the meters beside the levels (a fixed-size message, sent wait-free).
    for (std::size_t i = first; i < sync_events_.size(); ++i) {
      const SyncEvent& event = sync_events_[i];
      if (auto sent = channels_.meter.try_send_quietly(metering::SyncFired{leader, event.trigger, event.num_loops});
          !sent) {
        count_meter_drop(sent.error());
      }
    }
  }
  for (const SyncEvent& event : sync_events_) {
    const auto& group = group_table_[event.group_id];
    if (!group) {
      // Only the first event of a run is logged here; the counter keeps the rest for
      // end_unrouted_events.
      if (unrouted_events_++ == 0) {
        support::log::error(TARGET, "No tracks found for trigger with group_id {}. Cannot trigger!", event.group_id);
      }
      continue;
    }
    end_unrouted_events();
    for (std::uint64_t position : *group) {
      if (position >= tracks_list_.size()) continue;
      Track& track = *tracks_list_[position];
      if (!may_trigger(track, event) || !playback_allows(track.playback(), event.num_loops)) continue;
      // The offset places the start inside the block, in line with the leader's event.
      track.trigger_sync(event.offset, event.trigger_type);
    }
  }
}

// Real-time: wait-free.
void Mixer::end_unrouted_events() noexcept {
  if (unrouted_events_ == 0) return;
  // A run of one already has its own line. For a run of 5, the first was logged as it came and
  // this line gives the total of 5.
  if (unrouted_events_ > 1) {
    support::log::error(TARGET, "Mixer dropped {} sync events for groups without tracks", unrouted_events_);
  }
  unrouted_events_ = 0;
}

}  // namespace vorla::mixer
