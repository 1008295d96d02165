// Fuzzes the OSC map reader, on text and through a file: any map text gives rules or one message
// naming its line, never a crash; every rule read is one the packet handler can apply.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "memory_file.hpp"
#include "sorvane_cli/osc/osc_map.hpp"

namespace {

using namespace sorvane_cli::osc;
using fuzzing::check;

std::size_t arguments_of(MapKind kind) {
  switch (kind) {
    case MapKind::Velocity:
    case MapKind::Acceleration: return 1;
    case MapKind::AccelerationMagnitude: return 3;
    case MapKind::Location: return 2;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::MemoryFile file;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = parse_map(text);
  if (!rules) {
    check(rules.error().starts_with("line "));
    check(rules.error().find('\n') == std::string::npos);
  } else {
    for (const MapRule& rule : *rules) {
      check(!rule.address.empty() && rule.address.front() == '/');
      check(rule.arguments.size() == arguments_of(rule.kind));
      for (std::size_t index : rule.arguments) check(index <= MAX_ARGUMENT_INDEX);
      check(std::isfinite(rule.scale));
      check(!rule.minus_gravity || rule.kind == MapKind::AccelerationMagnitude);
    }
  }
  // The file reader gives the same rules, or the same message after the file's name.
  const std::string path = file.hold(data, size);
  auto loaded = load_map(path);
  check(loaded.has_value() == rules.has_value());
  if (loaded) {
    check(*loaded == *rules);
  } else {
    check(loaded.error() == "OSC map " + path + ", " + rules.error());
  }
  return 0;
}
