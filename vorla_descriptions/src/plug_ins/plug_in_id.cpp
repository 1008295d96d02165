#include "vorla_descriptions/plug_ins/plug_in_id.hpp"

#include <fmt/format.h>

#include "vorla_descriptions/plug_ins/parameters.hpp"

namespace vorla_descriptions {

std::string_view name(PlugInId id) noexcept {
  switch (id) {
    case PlugInId::Gain: return "Gain";
    case PlugInId::OnlyOnAccel: return "OnlyOnAccel";
    case PlugInId::FadeOnAccel: return "FadeOnAccel";
    case PlugInId::OnlyAboveVelocity: return "OnlyAboveVelocity";
    case PlugInId::FadeOnVelocity: return "FadeOnVelocity";
  }
  return "Unknown";
}

std::expected<PlugInId, std::string> plug_in_id_from_code(std::int32_t code) {
  if (code < 0 || code > 4) return std::unexpected(fmt::format("Unknown plugin id received {}", code));
  return static_cast<PlugInId>(code);
}

std::string_view name(CurveType curve) noexcept {
  return curve == CurveType::Linear ? "Linear" : "Exponential";
}

std::string_view name(FadeDirection direction) noexcept {
  return direction == FadeDirection::In ? "In" : "Out";
}

}  // namespace vorla_descriptions
