#pragma once
// A GPX track point's own speed, which receivers write in GPX 1.0's <speed> or, in GPX 1.1, in an
// extension (Garmin's TrackPointExtension <speed>, or a plain <speed> under <extensions>).
#include <optional>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "sorvane_render/walk.hpp"

namespace sorvane_render::detail {

// m/s, or nothing when the point has none or it is not a finite number.
std::optional<double> point_speed(const pugi::xml_node& point);

// The walk's last time, and a warning when it has no duration (one point, or all at one time).
void note_duration(Walk& walk, const std::vector<GpxReading>& readings, std::string_view name);

}  // namespace sorvane_render::detail
