// Fuzzes the renderer's text traces ("<seconds> <command>" lines): any file must give a walk or
// one error line that names the file and the line, never a crash. The file reader and the reader
// of a text in memory must agree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memory_file.hpp"
#include "sorvane_render/walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzing::check;
  static fuzzing::MemoryFile file;
  const std::string path = file.hold(data, size);
  auto walk = sorvane_render::read_text_trace(path);
  auto from_text = sorvane_render::read_text_trace_text(std::string_view(reinterpret_cast<const char*>(data), size), path);
  check(walk.has_value() == from_text.has_value());
  if (!walk) {
    check(walk.error().message.starts_with(path + " line "));
    check(walk.error().message.find('\n') == std::string::npos);
    check(walk.error().message == from_text.error().message);
    return 0;
  }
  check(walk->events.size() == from_text->events.size() && walk->end_seconds == from_text->end_seconds);
  double previous = 0;
  for (const sorvane_render::TimedEvent& event : walk->events) {
    check(std::isfinite(event.seconds) && event.seconds >= previous);
    previous = event.seconds;
  }
  const auto end = walk->end_seconds;
  if (end) check(walk->events.empty() || walk->events.back().seconds <= *end);
  // Merged with itself, a walk keeps every event before its end, in time order.
  std::size_t kept = 0;
  for (const sorvane_render::TimedEvent& event : walk->events) {
    if (!end || event.seconds < *end) ++kept;
  }
  std::vector<sorvane_render::Walk> twice{*walk, *walk};
  const sorvane_render::Walk merged = sorvane_render::merge_walks(std::move(twice));
  check(merged.events.size() == 2 * kept);
  return 0;
}
