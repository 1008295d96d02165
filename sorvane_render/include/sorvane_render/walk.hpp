#pragma once
// A walk: the events of one or more traces on one time line, read from GPX tracks and from
// text traces, and merged by time.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fix_filter.hpp"
#include "support/geo.hpp"
#include "vorla/render.hpp"

namespace sorvane_render {

struct TimedEvent {
  double seconds = 0;  // from the start of the walk
  vorla::commands::Command event;
};

struct Walk {
  std::vector<TimedEvent> events;     // in time order
  std::optional<double> end_seconds;  // an `end` command: the render stops there
  std::optional<double> last_seconds;  // the time of the last event, `end` included
  std::vector<std::string> warnings;   // what renders but is likely not what was meant, one line each
  std::uint64_t dropped_fixes = 0;     // GPX points the fix filter did not believe
};

// Every error names the file, the line (or GPX element) and what is wrong, in one line.
struct TraceError {
  std::string message;
};

// One track point of a GPX file with what it gives: a location and, when the previous point of
// its segment is close enough in time, a velocity.
struct GpxReading {
  double seconds = 0;  // from the first point
  support::geo::Position position;
  std::optional<double> speed_m_s;
  std::optional<double> reported_speed_m_s;  // the point's own <speed> (GPX 1.0 or an extension)
};

// How GPX walks are read: `start_at` moves the whole walk so that its first point lies there
// (speeds stay those of the walk as recorded); `pace_m_s` gives track points without a time the
// times of a walk at that pace; `filter` is the fix filter their points are played through.
struct TraceOptions {
  std::optional<support::geo::Position> start_at = std::nullopt;
  std::optional<double> pace_m_s = std::nullopt;
  support::fix_filter::Options filter = {};
};

// The track points of all tracks and segments in order. Points without a <time> are refused
// unless a pace is given: then points between two timed ones get times spread by distance between
// those two, and the others times at the pace from the nearest timed point (or from the first
// point, when none has a time).
std::expected<std::vector<GpxReading>, TraceError> read_gpx(const std::filesystem::path& path,
                                                            const TraceOptions& options = {});
// The same from a GPX text in memory; `name` stands for the file in messages.
std::expected<std::vector<GpxReading>, TraceError> read_gpx_text(std::string_view text, std::string_view name,
                                                                 const TraceOptions& options = {});
// The same as events: a location at every point, then its velocity when there is one. A walk of
// no duration (one point, or all at one time) carries a warning saying so; `name` names the file.
Walk gpx_walk(const std::vector<GpxReading>& readings, std::string_view name = "the GPX walk");

// A text trace read one line at a time: what it keeps between lines is the line number, the
// previous time and whether the end was reached.
class TextTraceLines {
 public:
  explicit TextTraceLines(std::string name) : name_(std::move(name)) {}
  // The event of the next line (without its newline); nothing for a blank or comment line, for
  // `end` and for what follows it (which is checked, not played).
  std::expected<std::optional<TimedEvent>, TraceError> line(std::string_view text);
  std::optional<double> end_seconds() const { return end_seconds_; }
  std::optional<double> last_seconds() const { return last_seconds_; }
  std::size_t lines() const { return number_; }

 private:
  std::string name_;
  std::size_t number_ = 0;
  std::optional<double> previous_;
  std::optional<double> end_seconds_;
  std::optional<double> last_seconds_;
};

// The same as the renderer plays them: through the shared fix filter, the points a live receiver's
// fixes would give (a point implying more than the speed bound is dropped and counted), each with
// the point's own <speed> when usable and otherwise the speed smoothed from the positions.
// A walk of no duration carries the same warning as gpx_walk's; `name` names the file.
Walk believed_gpx_walk(const std::vector<GpxReading>& readings, const support::fix_filter::Options& options = {},
                       std::string_view name = "the GPX walk");

// A text trace: "<seconds> <command>" per line; `#` starts a comment.
std::expected<Walk, TraceError> read_text_trace(const std::filesystem::path& path);
// The same from a text in memory; `name` stands for the file in messages.
std::expected<Walk, TraceError> read_text_trace_text(std::string_view text, std::string_view name);

// A trace by its extension: ".gpx" (as believed_gpx_walk plays it) or ".trace".
std::expected<Walk, TraceError> read_trace(const std::filesystem::path& path, const TraceOptions& options = {});

// Traces merged by time; at equal times the earlier trace on the command line goes first. The
// earliest `end` of any trace ends the walk, and what comes after it is dropped.
Walk merge_walks(std::vector<Walk> walks);

// "2010-08-05T14:23:59Z", with optional fractions of a second and a zone offset ("+01:00"), as
// seconds since 1970; nothing when the text is not such a time.
std::optional<double> parse_xml_time(std::string_view text);

}  // namespace sorvane_render
