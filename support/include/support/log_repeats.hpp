#pragma once
// Collapsing of repeated log lines. A line identical to the previous line of its target (same
// level and text; the time does not count) is not written again but counted; when a different line
// comes for that target, or a second after the first counted repeat, one line at the same level and
// target says "(last message repeated N times)". The first occurrence is always written.
//
// Not thread-safe: the owner serialises every call (the log queue does, under its lock).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/logging.hpp"

namespace support::log {

class RepeatCollapser {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration WINDOW = std::chrono::seconds(1);

  RepeatCollapser() { entries_.reserve(32); }

  // Offers one line. `emit(level, target, text)` is called for what is to be written, in order:
  // first a pending repeat count of this target, then the line itself unless it is a repeat.
  // Returns false for a counted repeat. `arm(deadline)` hears when a repeat window opens.
  template <typename Emit, typename Arm>
  bool offer(Level level, std::string_view target, std::string_view text, Clock::time_point now, Emit&& emit,
             Arm&& arm) {
    Entry& entry = entry_for(target);
    if (entry.used && entry.level == level && entry.text == text) {
      if (entry.repeats++ == 0) {
        entry.window_end = now + WINDOW;
        arm(entry.window_end);
      }
      return false;
    }
    if (entry.repeats > 0) emit_repeats(entry, emit);
    entry.used = true;
    entry.level = level;
    entry.text.assign(text);
    emit(level, target, text);
    return true;
  }

  // Writes the counts of every target whose window has closed by `now` (they go on collapsing, with
  // a fresh window). Returns the end of the earliest window still open.
  template <typename Emit>
  std::optional<Clock::time_point> flush_due(Clock::time_point now, Emit&& emit) {
    std::optional<Clock::time_point> next;
    for (Entry& entry : entries_) {
      if (entry.repeats == 0) continue;
      if (entry.window_end <= now) {
        emit_repeats(entry, emit);
      } else if (!next || entry.window_end < *next) {
        next = entry.window_end;
      }
    }
    return next;
  }

 private:
  struct Entry {
    std::string target;
    bool used = false;
    Level level = Level::Off;
    std::string text;
    std::uint64_t repeats = 0;
    Clock::time_point window_end{};
  };

  template <typename Emit>
  void emit_repeats(Entry& entry, Emit& emit) {
    char buffer[64];
    auto written = fmt::format_to_n(buffer, sizeof buffer, "(last message repeated {} times)", entry.repeats);
    entry.repeats = 0;
    emit(entry.level, std::string_view(entry.target), std::string_view(buffer, written.size));
  }

  Entry& entry_for(std::string_view target) {
    if (last_ < entries_.size() && entries_[last_].target == target) return entries_[last_];
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].target == target) {
        last_ = i;
        return entries_[i];
      }
    }
    Entry& created = entries_.emplace_back();
    created.target.assign(target);
    created.text.reserve(256);
    last_ = entries_.size() - 1;
    return created;
  }

  std::vector<Entry> entries_;  // one per target that has logged; a handful
  std::size_t last_ = 0;
};

}  // namespace support::log
