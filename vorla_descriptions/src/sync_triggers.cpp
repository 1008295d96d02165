/*
 * Finds the sync triggers that a leader reaches within the current audio block and turns them into
 * events with a frame offset into that block. The list form of select_sync_events hands each
 * trigger to select_sync_event, which places it either ahead in the running loop or after the
 * loop's end. The matching offset builder then creates the event and passes it through the
 * trigger's conditions, which can drop it or change its type. WrapMark entries belong to the
 * caller and carry what happened at a loop's end into the next block's call.
 */
#include "vorla_descriptions/sync_triggers.hpp"

#include <cstdlib>
#include <limits>
#include <type_traits>

#include "support/logging.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace vorla_descriptions {

namespace {

constexpr std::string_view LOG_TARGET = "vorla_descriptions::descriptions";
constexpr std::uint8_t STATE_HOLD = 1;

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  support::log::debug(LOG_TARGET, format, std::forward<Args>(args)...);
}

bool velocity_passes(const condition::Velocity& velocity, SyncEvent& event, std::uint8_t state,
                     const EngineData& data) {
  // Both ends of the range count as inside: with 2 to 5, a velocity of 5 passes and 5.1 does not.
  // The event comes by reference because the hold case below rewrites its type.
  const float v = data.velocity;
  if (velocity.range[0] <= v && v <= velocity.range[1]) {
    debug("------ VELOCITY CONDITION MET ------");
    return true;
  }
  // A wrapped loop restart of a holding leader still goes ahead, as a Hold restart.
  if (state == STATE_HOLD && event.trigger_type == TriggerType::LoopTrigger) {
    debug("------ VELOCITY HOLD OVERRIDE ------");
    event.trigger_type = TriggerType::HoldTrigger;
    return true;
  }
  debug("------ VELOCITY CONDITION FAILED ------");
  return false;
}

bool loops_pass(const condition::Loops& loops, std::uint64_t loop) {
  // The float bounds are cut toward zero and are inclusive, so a range of 1.9 to 3.2 lets loops 1,
  // 2 and 3 through. A negative bound becomes 0.
  const std::uint64_t min = truncate_to_u64(loops.range[0]);
  const std::uint64_t max = truncate_to_u64(loops.range[1]);
  if (min > loop || max < loop) {
    debug("------ LOOPS CONDITION FAILED ------");
    return false;
  }
  debug("------ LOOPS CONDITION MET ------");
  return true;
}

bool geo_passes(const condition::GeoLocationId& geo, const EngineData& data) {
  // With no known location, one positive id is enough to fail, while an empty list or one with
  // only negative ids passes.
  if (!data.location_id) {
    for (std::int64_t id : geo.ids) {
      if (id > 0) {
        debug("------ GEO CONDITION FAILED ------");
        return false;
      }
    }
    return true;
  }
  const std::uint32_t current = *data.location_id;
  for (std::int64_t id : geo.ids) {
    // This test has to precede the negation below, because the smallest 64-bit integer has no
    // positive counterpart and negating it is undefined.
    if (id == std::numeric_limits<std::int64_t>::min()) {
      debug("------ GEO CONDITION ID OVERFLOW!! CONDITION FAILED ------");
      return false;
    }
    const auto magnitude = static_cast<std::uint32_t>(static_cast<std::uint64_t>(id < 0 ? -id : id));
    // The first id whose magnitude equals the current location decides, and its sign gives the
    // answer: with 5 and -7 listed, location 5 passes and location 7 fails.
    if (magnitude != current) continue;
    if (id > 0) {
      debug("------ GEO CONDITION MET ------");
      return true;
    }
    debug("------ GEO CONDITION FAILED ------");
    return false;
  }
  return true;
}

std::optional<SyncEvent> checked(const SyncTrigger& trigger, SyncEvent event, std::uint8_t state,
                                 std::span<const std::uint8_t> group_ids, const EngineData& data) {
  // The event is this function's own copy, so a type changed by the conditions appears both in the
  // log line and in the returned event.
  if (!conditions_met(trigger, event, state, event.num_loops, data)) return std::nullopt;
  debug("{} for Group {} from Leader {} at Pos {} with NumLoops {}", name(event.trigger_type),
        trigger.group_id, LeaderName{group_ids}, trigger.pos, event.num_loops);
  return event;
}

}  // namespace

std::optional<SyncEvent> select_sync_event(const SyncTrigger& trigger, const LeaderView& leader,
                                           const EngineData& data) {
  const std::uint64_t p = leader.position;
  const std::uint64_t length = leader.length;
  // Positions and lengths count samples over two interleaved channels, whereas trigger positions
  // count frames, hence the division by 2.
  const std::uint64_t frame = p / 2;
  // The window is half open: a trigger on the current frame gets offset 0, and one exactly
  // BLOCK_FRAMES ahead is left to the next block.
  if (frame <= trigger.pos && trigger.pos < frame + BLOCK_FRAMES) {
    return as_upcoming_offset(trigger, 2, p, leader.state, leader.group_ids, leader.num_loops, data);
  }
  if (trigger.pos <= BLOCK_FRAMES && length > 0) {
    // A position at or past the end leaves nothing of the current loop in the block.
    const std::uint64_t remaining = p < length ? length - p : 0;
    // The second comparison admits equality, so a wrapped event can land exactly one frame past
    // the block. The marks in select_sync_events exist for that case.
    if (remaining < BLOCK_SAMPLES && trigger.pos <= BLOCK_FRAMES - remaining / 2) {
      // The next loop's number, unless the pass that just ended has been counted already.
      const std::uint64_t next_loop = leader.end_counted && p >= length ? leader.num_loops : leader.num_loops + 1;
      return as_looped_offset(trigger, 2, p, length, leader.state, leader.group_ids, next_loop, data);
    }
  }
  return std::nullopt;
}

void select_sync_events(std::span<const SyncTrigger> triggers, const LeaderView& leader,
                        const EngineData& data, std::vector<SyncEvent>& out) {
  // With an empty span of marks nothing is remembered between calls, so no event is held back as
  // already started.
  select_sync_events(triggers, leader, data, out, {});
}

void select_sync_events(std::span<const SyncTrigger> triggers, const LeaderView& leader,
                        const EngineData& data, std::vector<SyncEvent>& out, std::span<WrapMark> marks) {
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    const SyncTrigger& trigger = triggers[i];
    WrapMark* mark = i < marks.size() ? &marks[i] : nullptr;
    // A mark is trusted only if position and group still match, since the trigger list may have
    // changed between blocks and marks are found by index alone.
    const bool fired_past_last_block = mark != nullptr && mark->fired_past_block && mark->pos == trigger.pos &&
                                       mark->group_id == trigger.group_id;
    // The mark is cleared after it has been read and before any early continue, so it lasts for
    // one block only.
    if (mark != nullptr) *mark = WrapMark{};
    // The in-loop event at the block's first frame is the one the wrapped event already started.
    if (fired_past_last_block && leader.position / 2 == trigger.pos) continue;
    auto event = select_sync_event(trigger, leader, data);
    if (!event) continue;
    // In-loop offsets stay inside the block, so only a wrapped event reaches one frame past it.
    if (mark != nullptr && event->offset == BLOCK_FRAMES) *mark = WrapMark{true, trigger.pos, trigger.group_id};
    // The event refers to its trigger by index, so it has meaning only with the same list in the
    // same order. Events are appended; what out already held stays.
    event->trigger = static_cast<std::uint16_t>(i);
    out.push_back(*event);
  }
}

std::optional<SyncEvent> as_upcoming_offset(const SyncTrigger& trigger, std::uint64_t channels,
                                            std::uint64_t position, std::uint8_t state,
                                            std::span<const std::uint8_t> group_ids,
                                            std::uint64_t num_loops, const EngineData& data) {
  // Rules out a division by zero and an unsigned subtraction below zero. Position 800 with 2
  // channels is frame 400, so a trigger at 500 gets offset 100.
  if (channels == 0 || trigger.pos < position / channels) return std::nullopt;
  const SyncEvent event{trigger.pos - position / channels, num_loops, trigger.group_id,
                        TriggerType::SyncTrigger};
  return checked(trigger, event, state, group_ids, data);
}

std::optional<SyncEvent> as_looped_offset(const SyncTrigger& trigger, std::uint64_t channels,
                                          std::uint64_t position, std::uint64_t length,
                                          std::uint8_t state, std::span<const std::uint8_t> group_ids,
                                          std::uint64_t next_loop, const EngineData& data) {
  if (channels == 0) return std::nullopt;
  const std::uint64_t remaining = position < length ? length - position : 0;
  bool own_group = false;
  for (std::uint8_t id : group_ids) own_group = own_group || id == trigger.group_id;
  // With 100 samples left and 2 channels the loop ends 50 frames in, so a trigger at 10 lands at
  // offset 60. A trigger for one of the leader's own groups is its loop restart; for another group
  // it stays a sync trigger.
  const SyncEvent event{remaining / channels + trigger.pos, next_loop, trigger.group_id,
                        own_group ? TriggerType::LoopTrigger : TriggerType::SyncTrigger};
  return checked(trigger, event, state, group_ids, data);
}

bool conditions_met(const SyncTrigger& trigger, SyncEvent& event, std::uint8_t state,
                    std::uint64_t loop, const EngineData& data) {
  // No condition list and an empty one differ: only the former turns the event of a holding leader
  // into a hold trigger, while the latter passes with the type untouched.
  if (!trigger.conditions) {
    if (state == STATE_HOLD) event.trigger_type = TriggerType::HoldTrigger;
    return true;
  }
  for (const Condition& condition : *trigger.conditions) {
    bool passed = false;
    if (const auto* velocity = std::get_if<condition::Velocity>(&condition)) {
      passed = velocity_passes(*velocity, event, state, data);
    } else if (std::holds_alternative<condition::Acceleration>(condition)) {
      support::log::error(LOG_TARGET,
                          "not yet implemented: Acceleration conditional sync triggers are not implemented");
    } else if (const auto* loops = std::get_if<condition::Loops>(&condition)) {
      passed = loops_pass(*loops, loop);
    } else if (const auto* geo = std::get_if<condition::GeoLocationId>(&condition)) {
      passed = geo_passes(*geo, data);
    }
    // The conditions are joined by "and", and the first failure ends the check. The event's type
    // may have been changed by then, so a caller must discard the event on false.
    if (!passed) return false;
  }
  return true;
}

}  // namespace vorla_descriptions
