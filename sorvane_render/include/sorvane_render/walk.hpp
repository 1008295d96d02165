#pragma once
// A walk: the events of one or more traces on one time line, read from GPX tracks and from
// text traces, and merged by time.
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// The track points of all tracks and segments in order. `start_at` moves the whole walk so that
// its first point lies there; speeds are those of the walk as recorded.
std::expected<std::vector<GpxReading>, TraceError> read_gpx(const std::filesystem::path& path,
                                                            std::optional<support::geo::Position> start_at = {});
// The same as events: a location at every point, then its velocity when there is one.
Walk gpx_walk(const std::vector<GpxReading>& readings);

// The same as the renderer plays them: through the shared fix filter, the points a live receiver's
// fixes would give (a point implying more than the speed bound is dropped and counted), each with
// the point's own <speed> when usable and otherwise the speed smoothed from the positions.
Walk believed_gpx_walk(const std::vector<GpxReading>& readings, const support::fix_filter::Options& options = {});

// A text trace: "<seconds> <command>" per line; `#` starts a comment.
std::expected<Walk, TraceError> read_text_trace(const std::filesystem::path& path);

// A trace by its extension: ".gpx" (as believed_gpx_walk plays it) or ".trace".
std::expected<Walk, TraceError> read_trace(const std::filesystem::path& path,
                                           std::optional<support::geo::Position> start_at = {},
                                           const support::fix_filter::Options& filter = {});

// Traces merged by time; at equal times the earlier trace on the command line goes first. The
// earliest `end` of any trace ends the walk, and what comes after it is dropped.
Walk merge_walks(std::vector<Walk> walks);

// "2010-08-05T14:23:59Z", with optional fractions of a second and a zone offset ("+01:00"), as
// seconds since 1970; nothing when the text is not such a time.
std::optional<double> parse_xml_time(std::string_view text);

}  // namespace sorvane_render
