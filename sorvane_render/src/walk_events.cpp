/*
 * Plays several traces as one stream of events in time order, by the same rules as merge_walks but
 * without holding the text traces in memory. open() reads each text trace through once, to check
 * it and learn its end and last times, then opens it again for reading on demand; other traces are
 * kept as whole walks. peek() compares the next event of each source and returns the earliest, and
 * pop() takes that one away. The pointer from peek() is good until the pop() that follows it.
 * Events at or after the earliest end of any trace are held back.
 */
#include "sorvane_render/walk_events.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "text_numbers.hpp"

namespace sorvane_render {

// One trace: its events in memory, or its file and the line parser that reads it again.
struct WalkEvents::Source {
  std::filesystem::path path;
  Walk walk;                      // a GPX walk; empty for a text trace
  // Index of the first event in `walk` that has not been taken.
  std::size_t next_in_walk = 0;
  std::optional<detail::TraceLineFile> file;  // a text trace being read again
  // Starts afresh for the second reading, since its line count and time check must begin again at
  // the first line.
  std::optional<TextTraceLines> lines;
  std::optional<TimedEvent> pending;  // of a text trace: read, not yet taken
  bool done = false;

  // The source's next event, read when needed.
  std::expected<const TimedEvent*, TraceError> front() {
    // Once the source has run out it stays so, and the file is not read again.
    if (done) return nullptr;
    if (!file) {
      if (next_in_walk < walk.events.size()) return &walk.events[next_in_walk];
      done = true;
      return nullptr;
    }
    // Goes on past lines that give no event, such as comments and the end. An event already
    // waiting is returned again without reading, so front() can be called repeatedly until take().
    while (!pending) {
      auto line = file->next();
      if (!line) {
        return std::unexpected(TraceError{fmt::format("{} line {}: {}", path.string(), lines->lines() + 1, line.error())});
      }
      if (!*line) {
        done = true;
        return nullptr;
      }
      auto event = lines->line(**line);
      if (!event) return std::unexpected(std::move(event.error()));
      pending = std::move(*event);
    }
    return &*pending;
  }

  // Call only after front() has given an event; it drops that event, and pointers to it from a
  // text trace are no longer valid.
  void take() {
    if (file) {
      pending.reset();
    } else {
      ++next_in_walk;
    }
  }
};

// Defaulted here and not in the header because destroying the sources needs the complete Source
// type.
WalkEvents::WalkEvents() = default;
WalkEvents::WalkEvents(WalkEvents&&) noexcept = default;
WalkEvents& WalkEvents::operator=(WalkEvents&&) noexcept = default;
WalkEvents::~WalkEvents() = default;

// An error in any line of any trace fails here, before a single event is handed out.
std::expected<WalkEvents, TraceError> WalkEvents::open(const std::vector<std::filesystem::path>& traces,
                                                       const TraceOptions& options) {
  WalkEvents events;
  for (const std::filesystem::path& path : traces) {
    auto source = std::make_unique<Source>();
    source->path = path;
    std::optional<double> end, last;
    if (detail::lower_extension(path) == ".trace") {
      // The first pass checks every line and keeps nothing of them.
      auto file = detail::TraceLineFile::open(path);
      if (!file) return std::unexpected(TraceError{file.error()});
      TextTraceLines lines{path.string()};
      while (true) {
        auto line = file->next();
        if (!line) {
          return std::unexpected(TraceError{fmt::format("{} line {}: {}", path.string(), lines.lines() + 1, line.error())});
        }
        if (!*line) break;
        if (auto event = lines.line(**line); !event) return std::unexpected(std::move(event.error()));
      }
      end = lines.end_seconds();
      last = lines.last_seconds();
      auto again = detail::TraceLineFile::open(path);
      if (!again) return std::unexpected(TraceError{again.error()});
      source->file.emplace(std::move(*again));
      source->lines.emplace(path.string());
    } else {
      auto walk = read_trace(path, options);
      if (!walk) return std::unexpected(std::move(walk.error()));
      end = walk->end_seconds;
      last = walk->last_seconds;
      // Taken out before the walk moves into its source, so that warnings of all traces are
      // gathered in the order of `traces`.
      std::move(walk->warnings.begin(), walk->warnings.end(), std::back_inserter(events.warnings_));
      walk->warnings.clear();
      events.dropped_fixes_ += walk->dropped_fixes;
      source->walk = std::move(*walk);
    }
    if (end && (!events.end_seconds_ || *end < *events.end_seconds_)) events.end_seconds_ = end;
    if (last && (!events.last_seconds_ || *last > *events.last_seconds_)) events.last_seconds_ = last;
    events.sources_.push_back(std::move(source));
  }
  if (events.end_seconds_) {
    events.last_seconds_ = std::min(events.last_seconds_.value_or(*events.end_seconds_), *events.end_seconds_);
  }
  return events;
}

std::expected<const TimedEvent*, TraceError> WalkEvents::peek() {
  const TimedEvent* earliest = nullptr;
  for (const auto& source : sources_) {
    auto front = source->front();
    if (!front) return front;
    // Strictly earlier only: at equal times the earlier trace keeps its turn.
    if (*front && (!earliest || (*front)->seconds < earliest->seconds)) earliest = *front;
  }
  // The earliest event is already at or past the end, so no other source has one to play either.
  if (earliest && end_seconds_ && earliest->seconds >= *end_seconds_) return nullptr;
  return earliest;
}

// Must choose exactly as peek() does, including the strict comparison at equal times, or it would
// take a different event from the one shown. It does not look at the end time, so call it only
// after peek() has returned an event.
void WalkEvents::pop() {
  const TimedEvent* earliest = nullptr;
  Source* from = nullptr;
  for (const auto& source : sources_) {
    auto front = source->front();
    if (front && *front && (!earliest || (*front)->seconds < earliest->seconds)) {
      earliest = *front;
      from = source.get();
    }
  }
  if (from) from->take();
}

}  // namespace sorvane_render
