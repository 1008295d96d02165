// GPX 1.0 and 1.1 walks: track points with their times, read with pugixml. Element names are
// compared without their namespace prefix, so files written with a prefixed GPX namespace read
// the same.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "gpx_speed.hpp"
#include "sorvane_render/walk.hpp"
#include "text_numbers.hpp"

namespace sorvane_render {
namespace {

// The view points into the name pugixml stores, so it lasts no longer than the document.
// "gpx:trkpt" gives "trkpt", and a name without a colon comes back whole.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The type test keeps text, comments and the null node from matching, so callers may pass any
// node, including an empty result.
bool named(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && local_name(node) == name;
}

// The first match in document order wins. With no match the null node comes back, which tests as
// false.
pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (named(child, name)) return child;
  }
  return {};
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long days_from_civil(long long year, unsigned month, unsigned day) {
  // January and February count as the end of the year before, so that a leap day falls last in its
  // year and shifts no later month.
  year -= month <= 2 ? 1 : 0;
  // Subtracting 399 first makes the division round down for negative years: January of year 0
  // becomes year -1 here, which belongs to era -1 and not to era 0.
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Months count from March as 0, and (153 * m + 2) / 5 is the number of days before month m:
  // April is 1 and gives 31. The -3 wraps in unsigned arithmetic, but the sum comes out right.
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, so era 4, year 369 and
  // day of year 306 give day of era 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

// Line numbers of byte offsets. Asked in increasing order, as a walk through the document does,
// it counts each newline once; an earlier offset starts the count again.
class Lines {
 public:
  // Keeps a view only, so the text must outlive this object.
  explicit Lines(std::string_view text) : text_(text) {}
  std::size_t at(std::ptrdiff_t offset) {
    const auto to = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text_.size())));
    if (to < counted_to_) {
      counted_to_ = 0;
      line_ = 1;
    }
    line_ += static_cast<std::size_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(counted_to_),
                                                 text_.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    counted_to_ = to;
    return line_;
  }

 private:
  std::string_view text_;
  std::size_t counted_to_ = 0;
  std::size_t line_ = 1;
};

// A time stamp as written: whole seconds apart from the fraction, so that stamps of one walk
// subtract without losing their digits, and how many fraction digits it has.
struct Stamp {
  // Seconds since 1970 in UTC, with the zone offset already taken off. A double near 1.7e9 has
  // steps of about 2.4e-7 s, which is why the fraction is kept apart.
  long long whole = 0;
  double fraction = 0;
  // 0 when the stamp has no fraction. read_gpx_text uses it to tell a coarser stamp from a step
  // back in time.
  int digits = 0;
};

// The whole trimmed text has to be a stamp; anything left over after the seconds, fraction and
// zone gives nothing.
std::optional<Stamp> parse_stamp(std::string_view text) {
  // Reads exactly `count` decimal digits, with no sign or space allowed. It captures `text` by
  // reference, so its positions refer to the trimmed text set below.
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<unsigned> {
    if (at + count > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = at; k < at + count; ++k) {
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[k] - '0');
    }
    return value;
  };
  text = support::trim(text);
  // 19 characters is the length of "2024-05-01T12:00:00". The size is tested first because the
  // other tests index into the text.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Hour 24 and second 60 are let through and carry over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 24 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  Stamp stamp;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      stamp.fraction += scale * (text[at] - '0');
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
    // A point with no digit after it was refused just above, so the count is at least 1 here. The
    // cap keeps the power of ten later made from it well above zero.
    stamp.digits = static_cast<int>(std::min<std::size_t>(at - start, 30));
  }
  // Stays 0 for a stamp that names no zone, which is therefore taken as UTC.
  long long offset_seconds = 0;
  if (at < text.size()) {
    if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
      ++at;
    } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
      auto zone_hours = digits(at + 1, 2), zone_minutes = digits(at + 4, 2);
      if (!zone_hours || !zone_minutes || *zone_hours > 23 || *zone_minutes > 59) return std::nullopt;
      // A zone ahead of UTC is positive and is subtracted below: 12:00:00+02:00 gives 7200 and
      // becomes 10:00:00 UTC.
      offset_seconds = (*zone_hours * 3600LL + *zone_minutes * 60LL) * (text[at] == '+' ? 1 : -1);
      at += 6;
    } else {
      return std::nullopt;
    }
  }
  const long long days = days_from_civil(*year, *month, *day);
  stamp.whole = days * 86400 + *hour * 3600LL + *minute * 60LL + *second - offset_seconds;
  return stamp;
}

// Seconds from `origin` to `stamp`.
double seconds_since(const Stamp& origin, const Stamp& stamp) {
  // Whole parts are subtracted as integers before anything is added to a fraction, so the large
  // common part cancels exactly. The result is negative when `stamp` is the earlier one.
  return static_cast<double>(stamp.whole - origin.whole) + (stamp.fraction - origin.fraction);
}

// One track point as read, before points without a time get theirs.
struct Point {
  support::geo::Position position;
  std::optional<double> seconds;  // from the first timed point
  // Set on the first point of each <trkseg>, so that no speed is worked out across the break
  // before it.
  bool starts_segment = false;
  bool timed = false;  // its time is its own, not given by the pace
  std::optional<double> reported_speed_m_s;  // its own <speed>
};

// Gives the points without a time theirs: spread by distance between two timed points, at the
// pace before the first and after the last (from the first point when none has a time).
void give_times(std::vector<Point>& points, double pace_m_s) {
  // The leg that ends at point k, so k must be at least 1.
  auto hop = [&](std::size_t k) { return support::geo::distance_m(points[k - 1].position, points[k].position); };
  std::size_t first_timed = 0;
  while (first_timed < points.size() && !points[first_timed].seconds) ++first_timed;
  // No point has a time, so the first is put at 0 and the loops below pace all the others from it.
  // The list must not be empty, which read_gpx_text makes sure of.
  if (first_timed == points.size()) {
    points.front().seconds = 0.0;
    first_timed = 0;
  }
  // Runs backwards because each time is derived from the next point's. Times can become negative:
  // 14 m before a point at 0 s, at 1.4 m/s, gives -10 s. read_gpx_text moves the origin
  // afterwards.
  for (std::size_t k = first_timed; k-- > 0;) points[k].seconds = *points[k + 1].seconds - hop(k + 1) / pace_m_s;
  std::size_t from = first_timed;
  // At the top of each round points[from] has a time, and so has every point before it.
  while (from + 1 < points.size()) {
    std::size_t to = from + 1;
    while (to < points.size() && !points[to].seconds) ++to;
    if (to == points.size()) {
      for (std::size_t k = from + 1; k < points.size(); ++k) points[k].seconds = *points[k - 1].seconds + hop(k) / pace_m_s;
      break;
    }
    if (to > from + 1) {
      double total = 0;
      // The leg into the timed point `to` is included, so that the points between take only their
      // part of the span.
      for (std::size_t k = from + 1; k <= to; ++k) total += hop(k);
      const double start = *points[from].seconds, span = *points[to].seconds - start;
      double along = 0;
      for (std::size_t k = from + 1; k < to; ++k) {
        // With legs of 30 m and 10 m between points at 100 s and 140 s, the middle point has a
        // share of 0.75 and gets 130 s.
        along += hop(k);
        // Points that do not move at all are spread evenly instead.
        const double share = total > 0 ? along / total : static_cast<double>(k - from) / static_cast<double>(to - from);
        points[k].seconds = start + span * share;
      }
    }
    from = to;
  }
}

}  // namespace

// Joins both parts into one double since 1970, so fine fractions are rounded here. Within a walk,
// differences are taken from the stamps instead.
std::optional<double> parse_xml_time(std::string_view text) {
  const auto stamp = parse_stamp(text);
  if (!stamp) return std::nullopt;
  return static_cast<double>(stamp->whole) + stamp->fraction;
}

std::expected<std::vector<GpxReading>, TraceError> read_gpx(const std::filesystem::path& path,
                                                            const TraceOptions& options) {
  auto read = detail::read_trace_file(path);
  if (!read) return std::unexpected(TraceError{read.error()});
  return read_gpx_text(*read, path.string(), options);
}

// All tracks and segments are joined into one list of points. Times are settled first, then
// speeds, then the shift to `start_at`; the returned times count from the first point.
std::expected<std::vector<GpxReading>, TraceError> read_gpx_text(std::string_view text, std::string_view name,
                                                                 const TraceOptions& options) {
  auto fail_at = [&](std::size_t line, std::string what) {
    return std::unexpected(TraceError{fmt::format("{} line {}: {}", name, line, what)});
  };
  // Refused before any parsing because give_times divides by the pace. The finite test also stops
  // NaN and infinity.
  if (options.pace_m_s && !(std::isfinite(*options.pace_m_s) && *options.pace_m_s > 0)) {
    return std::unexpected(TraceError{fmt::format("{}: a pace of {} m/s walks nowhere (it must be over 0)", name,
                                                  *options.pace_m_s)});
  }
  Lines lines(text);

  pugi::xml_document document;
  // Node offsets count bytes of the text as given.
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) return fail_at(lines.at(parsed.offset), fmt::format("malformed XML: {}", parsed.description()));
  const pugi::xml_node gpx = document.document_element();
  if (!named(gpx, "gpx")) {
    return fail_at(lines.at(gpx.offset_debug()), fmt::format("not a GPX file: the root element is <{}>", detail::shown_bare(gpx.name())));
  }

  std::vector<Point> points;
  // Times are measured from this stamp. `previous_stamp` and `previous_time_node` mean something
  // only once it is set.
  std::optional<Stamp> first_stamp;
  Stamp previous_stamp;
  pugi::xml_node previous_time_node;
  bool untimed = false;
  for (pugi::xml_node track : gpx.children()) {
    if (!named(track, "trk")) continue;
    for (pugi::xml_node segment : track.children()) {
      if (!named(segment, "trkseg")) continue;
      bool starts_segment = true;
      for (pugi::xml_node point : segment.children()) {
        if (!named(point, "trkpt")) continue;
        // Looked up for every point, not just on an error, so that offsets mostly rise and `lines`
        // need not count from the start.
        const std::size_t line = lines.at(point.offset_debug());
        const auto latitude = detail::parse_finite(point.attribute("lat").as_string());
        const auto longitude = detail::parse_finite(point.attribute("lon").as_string());
        if (!latitude || *latitude < -90.0 || *latitude > 90.0) {
          return fail_at(line, fmt::format("<trkpt> lat {} is not a latitude",
                                           detail::shown(point.attribute("lat").as_string())));
        }
        if (!longitude || *longitude < -180.0 || *longitude > 180.0) {
          return fail_at(line, fmt::format("<trkpt> lon {} is not a longitude",
                                           detail::shown(point.attribute("lon").as_string())));
        }
        Point read{{*latitude, *longitude}, std::nullopt, starts_segment, false, detail::point_speed(point)};
        starts_segment = false;
        const pugi::xml_node time_node = child_named(point, "time");
        if (!time_node) {
          if (!options.pace_m_s) {
            return fail_at(line, "<trkpt> has no <time> (--pace M/S gives points without times those of a walk at "
                                 "that pace)");
          }
          // `previous_stamp` is left alone, so the next timed point is compared with the last
          // timed one, across untimed points, segments and tracks.
          untimed = true;
          points.push_back(read);
          continue;
        }
        auto stamp = parse_stamp(time_node.text().as_string());
        if (!stamp) {
          return fail_at(lines.at(time_node.offset_debug()),
                         fmt::format("<time> {} is not a time", detail::shown(time_node.text().as_string())));
        }
        if (first_stamp) {
          const double back = seconds_since(*stamp, previous_stamp);
          if (back > 0) {
            // Stamps of one instant written to different precisions ("52.2073437" then "52.207")
            // differ by less than a unit of the coarser one's last digit: the point is at the same time.
            const double unit = std::pow(10.0, -std::min(stamp->digits, previous_stamp.digits));
            // A step of exactly one unit can come out slightly short in floating point; the small
            // allowance still treats it as going back. With 7 and 3 digits the unit is 0.001, so
            // 0.0003437 s back passes, while 1 s back between whole-second stamps is refused.
            if (back >= unit * (1 - 1e-9)) {
              return fail_at(lines.at(time_node.offset_debug()),
                             fmt::format("<time> {} goes back from the previous point's {}",
                                         detail::shown(time_node.text().as_string()),
                                         detail::shown(previous_time_node.text().as_string())));
            }
            *stamp = previous_stamp;
          }
        } else {
          first_stamp = *stamp;
        }
        // After a small step back this is still the earlier, later-valued stamp with its digit
        // count, so a run of coarse stamps cannot drift backwards.
        previous_stamp = *stamp;
        previous_time_node = time_node;
        read.seconds = seconds_since(*first_stamp, *stamp);
        read.timed = true;
        points.push_back(read);
      }
    }
  }
  // Has to come before give_times and the front() calls below, which need at least one point.
  if (points.empty()) return fail_at(lines.at(gpx.offset_debug()), "<gpx> holds no track points (<trkpt>)");
  // `untimed` is set only when a pace was given, so the pace is there to read.
  if (untimed) give_times(points, *options.pace_m_s);

  std::vector<GpxReading> readings;
  readings.reserve(points.size());
  // Points paced before the first timed one have negative times. If the first is at -10 s, it
  // moves to 0 and the first timed point to 10 s.
  const double origin = *points.front().seconds;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const Point& point = points[k];
    GpxReading reading{*point.seconds - origin, point.position, std::nullopt, point.reported_speed_m_s};
    // The first point of a segment keeps its time but gets no speed, as the way from the previous
    // segment was not recorded.
    if (k > 0 && !point.starts_segment) {
      const Point& previous = points[k - 1];
      // A gap between times the pace gave says nothing about a lost fix: the speed is that pace.
      const double max_gap = previous.timed && point.timed ? support::geo::MAX_SPEED_GAP_S
                                                           : std::numeric_limits<double>::infinity();
      reading.speed_m_s = support::geo::speed_between({previous.position, *previous.seconds},
                                                      {point.position, *point.seconds}, max_gap);
    }
    readings.push_back(reading);
  }
  // Every point moves by the same number of degrees. This comes after the speeds, which therefore
  // stay those of the recorded positions.
  if (options.start_at) {
    const double shift_latitude = options.start_at->latitude - readings.front().position.latitude;
    const double shift_longitude = options.start_at->longitude - readings.front().position.longitude;
    for (GpxReading& reading : readings) {
      reading.position.latitude += shift_latitude;
      reading.position.longitude += shift_longitude;
    }
  }
  return readings;
}

// Each reading gives a location and then, at the same time, a velocity if there is one; hence room
// for two events each. The velocity is the one worked out between points, not the point's own
// reported speed.
Walk gpx_walk(const std::vector<GpxReading>& readings, std::string_view name) {
  namespace command = vorla::commands;
  Walk walk;
  walk.events.reserve(readings.size() * 2);
  for (const GpxReading& reading : readings) {
    // Rounded to the 32-bit floats the engine reads, so that the walk holds what plays.
    const command::Location location{support::geo::to_float_precision(reading.position)};
    walk.events.emplace_back(reading.seconds, location);
    if (reading.speed_m_s) {
      walk.events.emplace_back(reading.seconds, command::Velocity{static_cast<float>(*reading.speed_m_s)});
    }
  }
  detail::note_duration(walk, readings, name);
  return walk;
}

// Takes the last reading, not the last event, so a walk whose final points the fix filter dropped
// still lasts its full time. With no readings the walk is left as it was.
void detail::note_duration(Walk& walk, const std::vector<GpxReading>& readings, std::string_view name) {
  if (readings.empty()) return;
  walk.last_seconds = readings.back().seconds;
  // Readings count from 0, so a last time of 0 means that no time passes in the whole walk.
  if (readings.back().seconds <= 0) {
    walk.warnings.push_back(readings.size() == 1
                                ? fmt::format("{}: one track point: the walk has no duration", name)
                                : fmt::format("{}: all {} track points have the same time: the walk has no duration",
                                              name, readings.size()));
  }
}

}  // namespace sorvane_render
