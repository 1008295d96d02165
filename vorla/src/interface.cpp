#include "vorla/interface.hpp"

#include "support/logging.hpp"
#include "vorla/engine.hpp"

namespace vorla::interface {
namespace {
constexpr std::string_view TARGET = "vorla::interface";
}

std::expected<std::vector<std::string>, VorlaError> add_album(std::string_view path) {
  auto result = engine::ENGINE()->load_album(path);
  if (!result) {
    support::log::error(TARGET, "{}", to_string(result.error()));
  } else {
    support::log::info(TARGET, "Album loaded successfully. Tracks: {}", result->size());
  }
  return result;
}

void resume() { engine::ENGINE()->resume(); }

std::optional<metering::RMSData> get_track_meter(const std::string& track_name) {
  return metering::lookup(track_name);
}

}  // namespace vorla::interface
