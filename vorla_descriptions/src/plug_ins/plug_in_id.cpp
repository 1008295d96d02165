/*
 * Translates plug-in ids, curve types and fade directions to names and integer codes to plug-in
 * ids, all through lookup tables.
 */
#include "vorla_descriptions/plug_ins/plug_in_id.hpp"

#include <fmt/format.h>

#include "vorla_descriptions/plug_ins/parameters.hpp"

namespace vorla_descriptions {

std::string_view name(PlugInId id) noexcept {
  if (EXTENDED_PLUG_IN_IDS.code(id)) return EXTENDED_PLUG_IN_IDS.name(id);
  return PLUG_IN_IDS.name(id);
}

std::expected<PlugInId, std::string> plug_in_id_from_code(std::int32_t code) {
  if (auto id = PLUG_IN_IDS.from_code(code)) return *id;
  return std::unexpected(fmt::format("Unknown plugin id received {}", code));
}

std::expected<PlugInId, std::string> extended_plug_in_id_from_code(std::int32_t code) {
  // A code held by both tables resolves to the extended id. A miss in both returns the base
  // lookup's error, so callers see one wording.
  if (auto id = EXTENDED_PLUG_IN_IDS.from_code(code)) return *id;
  return plug_in_id_from_code(code);
}

std::string_view name(CurveType curve) noexcept { return CURVE_TYPES.name(curve); }

std::string_view name(FadeDirection direction) noexcept { return FADE_DIRECTIONS.name(direction); }

}  // namespace vorla_descriptions
