// GPX points as the renderer plays them: through the same fix filter as the live gpsd front end,
// so that one walk triggers the same way offline and live; and the points' own speeds.
#include <string_view>

#include "gpx_speed.hpp"
#include "sorvane_render/walk.hpp"
#include "support/logging.hpp"
#include "text_numbers.hpp"

namespace sorvane_render {
namespace {

constexpr std::string_view TARGET = "sorvane_render";

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<double> speed_text(const pugi::xml_node& node) {
  return detail::parse_finite(node.text().as_string());
}

}  // namespace

namespace detail {

std::optional<double> point_speed(const pugi::xml_node& point) {
  for (pugi::xml_node child : point.children()) {
    if (child.type() == pugi::node_element && local_name(child) == "speed") return speed_text(child);
  }
  for (pugi::xml_node child : point.children()) {
    if (child.type() != pugi::node_element || local_name(child) != "extensions") continue;
    // Any <speed> below <extensions>, at whatever depth the extension puts it.
    for (pugi::xml_node node = child.first_child(); node && node != child;) {
      if (node.type() == pugi::node_element && local_name(node) == "speed") return speed_text(node);
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      while (node != child && !node.next_sibling()) node = node.parent();
      if (node != child) node = node.next_sibling();
    }
  }
  return std::nullopt;
}

}  // namespace detail

Walk believed_gpx_walk(const std::vector<GpxReading>& readings, const support::fix_filter::Options& options,
                       std::string_view name) {
  namespace command = vorla::commands;
  namespace ff = support::fix_filter;
  ff::FixFilter filter(options);
  Walk walk;
  for (const GpxReading& reading : readings) {
    const ff::Outcome outcome = filter.offer({reading.position, reading.seconds, reading.reported_speed_m_s, {}});
    if (outcome.verdict != ff::Verdict::Accepted) {
      if (support::log::enabled(support::log::Level::Debug, TARGET)) {
        support::log::debug(TARGET, "Dropped the GPX point at {:.3f} s: it implies {:.1f} m/s (bound {} m/s)",
                            reading.seconds, outcome.implied_speed_m_s, options.max_speed_m_s);
      }
      continue;
    }
    // Rounded to the 32-bit floats the engine reads, so that the walk holds what plays.
    walk.events.emplace_back(reading.seconds, command::Location{support::geo::to_float_precision(reading.position)});
    if (outcome.speed) {
      walk.events.emplace_back(reading.seconds, command::Velocity{static_cast<float>(outcome.speed->m_s)});
    }
  }
  walk.dropped_fixes = filter.dropped_too_fast();
  detail::note_duration(walk, readings, name);
  return walk;
}

}  // namespace sorvane_render
