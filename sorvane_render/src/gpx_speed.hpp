#pragma once
// A GPX track point's own speed, which receivers write in GPX 1.0's <speed> or, in GPX 1.1, in an
// extension (Garmin's TrackPointExtension <speed>, or a plain <speed> under <extensions>).
#include <optional>

#include <pugixml.hpp>

namespace sorvane_render::detail {

// m/s, or nothing when the point has none or it is not a finite number.
std::optional<double> point_speed(const pugi::xml_node& point);

}  // namespace sorvane_render::detail
