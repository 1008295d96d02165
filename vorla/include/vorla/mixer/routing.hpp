#pragma once
// The album's rules for starting tracks: sensor thresholds, and which followers a leader's sync
// event may start (trigger limits and loop playback).
#include <cstdint>

#include "vorla/tracks/track.hpp"

namespace vorla::mixer {

// Whether a reading moving from `before` to `current` crosses the track's threshold for a
// threshold sensor (linear acceleration or velocity): rising to at least the minimum, or falling
// to at most the maximum. False for a track without a velocity record (velocity), for NaN and for
// other sensors.
bool crosses_threshold(tracks::Sensor sensor, const tracks::PlugInParameters& params, float current,
                       float before) noexcept;

// Whether `track` may get another walker for `event`: below its maximum, or, for a loop restart
// inside the block, one walker beyond it while the ending pass still plays.
bool may_trigger(const tracks::Track& track, const tracks::SyncEvent& event);

// Whether the follower's loop playback lets an event of leader loop `num_loops` start it.
bool playback_allows(const tracks::LoopPlayBack& playback, std::uint64_t num_loops) noexcept;

}  // namespace vorla::mixer
