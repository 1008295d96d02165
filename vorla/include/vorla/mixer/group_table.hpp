#pragma once
// Which tracks belong to which group: the table sync events are routed through.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vorla/tracks/track.hpp"

namespace vorla::mixer {

// group id -> positions in the track list; an absent entry differs from an empty one.
using GroupTable = std::array<std::optional<std::vector<std::uint64_t>>, 256>;
using TrackList = std::vector<std::unique_ptr<tracks::Track>>;

struct GroupOperation {
  enum class Kind : std::uint8_t { Add, Remove, Swap };
  Kind kind = Kind::Add;
  std::size_t index = 0;  // Swap: which of the track's group ids is replaced
};

// Appends `position` to the group unless it is listed there already, creating the entry.
void add_to_group(GroupTable& table, std::uint8_t group, std::uint64_t position);
// Removes the first occurrence of `position`; an absent entry stays absent.
void remove_from_group(GroupTable& table, std::uint8_t group, std::uint64_t position);
// Swap replaces the track's `index`-th group id by `group_id` in the table (the track's own list
// is changed by the track afterwards).
void update_group_ids(GroupTable& group_table, const TrackList& tracks_list, std::uint64_t position,
                      GroupOperation operation, std::uint8_t group_id);

}  // namespace vorla::mixer
