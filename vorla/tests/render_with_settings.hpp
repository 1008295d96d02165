#pragma once
// A render opened with decode settings of the test's choosing: `change` edits a copy of the
// current settings, the album loads with them, and the settings are put back before this returns,
// so that no other test sees them.
#include <filesystem>

#include "vorla/render.hpp"
#include "vorla/stream_data.hpp"

namespace vorla_tests {

template <typename Change>
auto open_render_with(const std::filesystem::path& album, Change change) {
  const vorla::DecodeSettings saved = vorla::decode_settings();
  vorla::DecodeSettings settings = saved;
  change(settings);
  vorla::set_decode_settings(settings);
  auto session = vorla::render::RenderSession::open(album.string());
  vorla::set_decode_settings(saved);
  return session;
}

}  // namespace vorla_tests
