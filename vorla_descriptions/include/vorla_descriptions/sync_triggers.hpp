#pragma once
// Turning a leader's sync triggers into the events of one block, and the conditions guarding them.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "vorla_descriptions/audio_format.hpp"
#include "vorla_descriptions/descriptions.hpp"
#include "vorla_descriptions/engine_data.hpp"

namespace vorla_descriptions {

struct SyncEvent {
  std::uint64_t offset = 0;     // frames from the start of the current block
  std::uint64_t num_loops = 0;  // the leader loop the event belongs to
  std::uint8_t group_id = 0;
  TriggerType trigger_type = TriggerType::SyncTrigger;
  // Which of the leader's triggers (its place in the list) made the event, for the reports of
  // what fired; the same event whichever place in the list it came from.
  std::uint16_t trigger = 0;
  bool operator==(const SyncEvent& other) const {
    return offset == other.offset && num_loops == other.num_loops && group_id == other.group_id &&
           trigger_type == other.trigger_type;
  }
};

// Names a leader in log lines by its first group id, or "none" when it belongs to no group.
struct LeaderName {
  std::span<const std::uint8_t> group_ids;
};

// The leader as the selection sees it. `state` is the track state code: 0 Playing, 1 Hold, 2 Dormant.
struct LeaderView {
  std::uint64_t position = 0;  // samples
  std::uint64_t length = 0;    // samples
  std::uint64_t num_loops = 0;
  std::span<const std::uint8_t> group_ids;
  std::uint8_t state = 0;
  // The leader's walker ended its pass exactly at `position` (the end of the audio) in the last
  // block and `num_loops` already counts that end, so an event wrapped into the next loop belongs
  // to that count rather than to the one after it.
  bool end_counted = false;
};

// What a leader remembers of one trigger from its last block. A wrapped event at offset 256 starts
// its group at the first frame of the next block; once the leader has restarted, that frame is
// also where the next block's in-loop event of the same trigger falls (offset 0). The mark lets
// the trigger fire once per pass. It names the trigger by its pos and group as well as by its
// place in the list, so a trigger replaced by an update in between is not taken for it.
struct WrapMark {
  bool fired_past_block = false;
  std::uint64_t pos = 0;
  std::uint8_t group_id = 0;
  bool operator==(const WrapMark&) const = default;
};

// At most one event of `trigger` for the leader's coming block.
std::optional<SyncEvent> select_sync_event(const SyncTrigger& trigger, const LeaderView& leader,
                                           const EngineData& data);
// Appends the events of all triggers, in list order. Allocation-free while `out` has room.
void select_sync_events(std::span<const SyncTrigger> triggers, const LeaderView& leader,
                        const EngineData& data, std::vector<SyncEvent>& out);
// The same, for a leader that keeps one mark per trigger (`marks[i]` for `triggers[i]`) from block
// to block: an in-loop event at offset 0 of a trigger that fired at offset 256 in the last block
// is not emitted again, and the marks are left as this block set them. Triggers past the end of
// `marks` are selected without memory. Non-blocking guarantee: no locks, no allocation while
// `out` has room.
void select_sync_events(std::span<const SyncTrigger> triggers, const LeaderView& leader,
                        const EngineData& data, std::vector<SyncEvent>& out, std::span<WrapMark> marks);

std::optional<SyncEvent> as_upcoming_offset(const SyncTrigger& trigger, std::uint64_t channels,
                                            std::uint64_t position, std::uint8_t state,
                                            std::span<const std::uint8_t> group_ids,
                                            std::uint64_t num_loops, const EngineData& data);
std::optional<SyncEvent> as_looped_offset(const SyncTrigger& trigger, std::uint64_t channels,
                                          std::uint64_t position, std::uint64_t length,
                                          std::uint8_t state, std::span<const std::uint8_t> group_ids,
                                          std::uint64_t next_loop, const EngineData& data);
bool conditions_met(const SyncTrigger& trigger, SyncEvent& event, std::uint8_t state,
                    std::uint64_t loop, const EngineData& data);

}  // namespace vorla_descriptions

template <>
struct fmt::formatter<vorla_descriptions::LeaderName> : fmt::formatter<std::string_view> {
  auto format(const vorla_descriptions::LeaderName& leader, fmt::format_context& context) const {
    if (leader.group_ids.empty()) return fmt::formatter<std::string_view>::format("none", context);
    return fmt::format_to(context.out(), "{}", leader.group_ids.front());
  }
};
