// GPX 1.0 and 1.1 walks: track points with their times, read with pugixml. Element names are
// compared without their namespace prefix, so files written with a prefixed GPX namespace read
// the same.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "gpx_speed.hpp"
#include "sorvane_render/walk.hpp"
#include "text_numbers.hpp"

namespace sorvane_render {
namespace {

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool named(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && local_name(node) == name;
}

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (named(child, name)) return child;
  }
  return {};
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long days_from_civil(long long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

class Lines {
 public:
  explicit Lines(const std::string& text) : text_(text) {}
  std::size_t at(std::ptrdiff_t offset) const {
    const auto end = text_.begin() + std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text_.size()));
    return 1 + static_cast<std::size_t>(std::count(text_.begin(), end, '\n'));
  }

 private:
  const std::string& text_;
};

}  // namespace

std::optional<double> parse_xml_time(std::string_view text) {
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
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 24 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  double fraction = 0;
  if (at < text.size() && text[at] == '.') {
    double scale = 0.1;
    std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += scale * (text[at] - '0');
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  long long offset_seconds = 0;
  if (at < text.size()) {
    if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
      ++at;
    } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
      auto zone_hours = digits(at + 1, 2), zone_minutes = digits(at + 4, 2);
      if (!zone_hours || !zone_minutes || *zone_hours > 23 || *zone_minutes > 59) return std::nullopt;
      offset_seconds = (*zone_hours * 3600LL + *zone_minutes * 60LL) * (text[at] == '+' ? 1 : -1);
      at += 6;
    } else {
      return std::nullopt;
    }
  }
  const long long days = days_from_civil(*year, *month, *day);
  const long long whole = days * 86400 + *hour * 3600LL + *minute * 60LL + *second - offset_seconds;
  return static_cast<double>(whole) + fraction;
}

std::expected<std::vector<GpxReading>, TraceError> read_gpx(const std::filesystem::path& path,
                                                            std::optional<support::geo::Position> start_at) {
  const std::string name = path.string();
  auto fail_at = [&](std::size_t line, std::string what) {
    return std::unexpected(TraceError{fmt::format("{} line {}: {}", name, line, what)});
  };

  auto read = detail::read_trace_file(path);
  if (!read) return std::unexpected(TraceError{read.error()});
  std::string& text = *read;
  const Lines lines(text);

  pugi::xml_document document;
  // Parsed in place of a copy, so node offsets count bytes of the file as it is.
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) return fail_at(lines.at(parsed.offset), fmt::format("malformed XML: {}", parsed.description()));
  const pugi::xml_node gpx = document.document_element();
  if (!named(gpx, "gpx")) {
    return fail_at(lines.at(gpx.offset_debug()), fmt::format("not a GPX file: the root element is <{}>", gpx.name()));
  }

  std::vector<GpxReading> readings;
  std::optional<double> first_time;
  std::optional<support::geo::Fix> previous;  // the previous point of the same segment
  double previous_time = 0;
  for (pugi::xml_node track : gpx.children()) {
    if (!named(track, "trk")) continue;
    for (pugi::xml_node segment : track.children()) {
      if (!named(segment, "trkseg")) continue;
      previous.reset();
      for (pugi::xml_node point : segment.children()) {
        if (!named(point, "trkpt")) continue;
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
        const pugi::xml_node time_node = child_named(point, "time");
        if (!time_node) return fail_at(line, "<trkpt> has no <time>");
        const auto time = parse_xml_time(time_node.text().as_string());
        if (!time) {
          return fail_at(lines.at(time_node.offset_debug()),
                         fmt::format("<time> {} is not a time", detail::shown(time_node.text().as_string())));
        }
        if (first_time && *time < previous_time) {
          return fail_at(lines.at(time_node.offset_debug()),
                         fmt::format("<time> {} goes back from the previous point's",
                                     detail::shown(time_node.text().as_string())));
        }
        if (!first_time) first_time = *time;
        previous_time = *time;
        const support::geo::Fix fix{{*latitude, *longitude}, *time};
        GpxReading reading{*time - *first_time, fix.position, std::nullopt, detail::point_speed(point)};
        if (previous) reading.speed_m_s = support::geo::speed_between(*previous, fix);
        previous = fix;
        readings.push_back(reading);
      }
    }
  }
  if (readings.empty()) return fail_at(lines.at(gpx.offset_debug()), "<gpx> holds no track points (<trkpt>)");
  if (start_at) {
    const double shift_latitude = start_at->latitude - readings.front().position.latitude;
    const double shift_longitude = start_at->longitude - readings.front().position.longitude;
    for (GpxReading& reading : readings) {
      reading.position.latitude += shift_latitude;
      reading.position.longitude += shift_longitude;
    }
  }
  return readings;
}

Walk gpx_walk(const std::vector<GpxReading>& readings) {
  namespace command = vorla::commands;
  Walk walk;
  for (const GpxReading& reading : readings) {
    // Rounded to the 32-bit floats the engine reads, so that the walk holds what plays.
    const command::Location location{support::geo::to_float_precision(reading.position)};
    walk.events.emplace_back(reading.seconds, location);
    if (reading.speed_m_s) {
      walk.events.emplace_back(reading.seconds, command::Velocity{static_cast<float>(*reading.speed_m_s)});
    }
  }
  if (!readings.empty()) walk.last_seconds = readings.back().seconds;
  return walk;
}

}  // namespace sorvane_render
