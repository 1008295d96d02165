/*
 * Keeps, for each group id, the positions of its tracks in the order they were added, each at most
 * once. An entry appears with its first track, and a swap is a removal followed by an addition.
 */
#include "vorla/mixer/group_table.hpp"

#include <algorithm>

#include "vorla/mixer.hpp"

namespace vorla::mixer {

void add_to_group(GroupTable& table, std::uint8_t group, std::uint64_t position) {
  auto& entry = table[group];
  if (!entry) {
    entry.emplace(1, position);
  } else if (std::find(entry->begin(), entry->end(), position) == entry->end()) {
    entry->push_back(position);
  }
}

void remove_from_group(GroupTable& table, std::uint8_t group, std::uint64_t position) {
  auto& entry = table[group];
  if (!entry) return;
  // The entry stays even when its last position goes, so routing then finds an empty list, not a
  // group without an entry.
  if (auto found = std::find(entry->begin(), entry->end(), position); found != entry->end()) entry->erase(found);
}

void update_group_ids(GroupTable& group_table, const TrackList& tracks_list, std::uint64_t position,
                      GroupOperation operation, std::uint8_t group_id) {
  switch (operation.kind) {
    case GroupOperation::Kind::Add: add_to_group(group_table, group_id, position); return;
    case GroupOperation::Kind::Remove: remove_from_group(group_table, group_id, position); return;
    case GroupOperation::Kind::Swap: {
      if (position >= tracks_list.size()) return;
      auto ids = tracks_list[position]->group_ids();
      if (operation.index >= ids.size()) return;
      // Removing first matters when the old and new ids are equal: the position goes and comes
      // back, where the reverse order would leave it out.
      remove_from_group(group_table, ids[operation.index], position);
      add_to_group(group_table, group_id, position);
      return;
    }
  }
}

void Mixer::update_group_ids(GroupTable& group_table, const TrackList& tracks_list, std::uint64_t position,
                             GroupOperation operation, std::uint8_t group_id) {
  mixer::update_group_ids(group_table, tracks_list, position, operation, group_id);
}

}  // namespace vorla::mixer
