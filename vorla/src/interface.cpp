/*
 * Thin entry points to the global engine and the meter tables; each engine call holds the engine's
 * lock until its statement ends.
 */
#include "vorla/interface.hpp"

#include "vorla/commands.hpp"
#include "vorla/engine.hpp"

namespace vorla::interface {

std::expected<std::vector<std::string>, VorlaError> add_album(std::string_view path) {
  return commands::load_album_logged(*engine::ENGINE(), path);
}

void resume() { (void)engine::ENGINE()->resume(); }

std::optional<metering::RMSData> get_track_meter(const std::string& track_name) {
  return metering::lookup(track_name);
}

}  // namespace vorla::interface
