// Fuzzes the GPX reader of the renderer: any file must give track points or one error line that
// names the file, never a crash. The file reader and the reader of a text in memory must agree,
// and what is read must be a walk the renderer can play; a pace (for points without times) must
// keep it so.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "memory_file.hpp"
#include "sorvane_render/walk.hpp"

namespace {

using fuzzing::check;
using Readings = std::expected<std::vector<sorvane_render::GpxReading>, sorvane_render::TraceError>;

void check_readings(const Readings& readings, const std::string& name) {
  if (!readings) {
    check(readings.error().message.starts_with(name));
    check(readings.error().message.find('\n') == std::string::npos);
    return;
  }
  check(!readings->empty());
  double previous = 0;
  for (const sorvane_render::GpxReading& reading : *readings) {
    check(std::isfinite(reading.seconds) && reading.seconds >= previous);
    previous = reading.seconds;
    check(std::abs(reading.position.latitude) <= 90.0 && std::abs(reading.position.longitude) <= 180.0);
    if (reading.speed_m_s) check(!std::isnan(*reading.speed_m_s) && *reading.speed_m_s >= 0);
  }
  const sorvane_render::Walk walk = sorvane_render::gpx_walk(*readings, name);
  check(walk.events.size() >= readings->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::MemoryFile file;
  const std::string path = file.hold(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Readings from_file = sorvane_render::read_gpx(path);
  const Readings from_text = sorvane_render::read_gpx_text(text, path);
  check_readings(from_file, path);
  check(from_file.has_value() == from_text.has_value());
  if (from_file) {
    check(from_file->size() == from_text->size());
  } else {
    check(from_file.error().message == from_text.error().message);
  }
  check_readings(sorvane_render::read_gpx_text(text, path, {std::nullopt, 1.4}), path);
  // A walk moved elsewhere keeps its shape.
  const Readings moved = sorvane_render::read_gpx_text(text, path, {support::geo::Position{10.0, 20.0}, std::nullopt});
  check(moved.has_value() == from_text.has_value());
  if (moved) check(moved->size() == from_text->size());
  return 0;
}
