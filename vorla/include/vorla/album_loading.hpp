#pragma once
// Pieces of album loading: decoding one track file, and the names that loading derives.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorla/stream_data.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace vorla::engine {

// Decodes one track file into its tag (the file name) and data, with the description set.
// Nothing when the file is not a ".wav" or cannot be decoded (each logged at error level).
std::optional<std::pair<std::string, StreamData>> description_to_stream_tag_and_data(
    const std::filesystem::path& path, vorla_descriptions::TrackDescription description);

// The last component of a path as written ("a/b/" gives "b"); nothing for "/", "." or "..".
std::optional<std::string> last_component(std::string_view path);

// Text between double quotes, with quotes, backslashes, control characters and bytes that are
// not UTF-8 escaped.
std::string quoted_text(std::string_view text);

}  // namespace vorla::engine
