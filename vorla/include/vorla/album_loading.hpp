#pragma once
// Pieces of album loading: finding and reading an album's description, opening and decoding one
// track file, and the texts loading writes about them. The album checker reads an album through
// the same functions, so it reports what a load would do in the load's own words.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorla/error.hpp"
#include "vorla/stream_data.hpp"
#include "vorla/wav_reader.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace vorla::engine {

// An album directory N with its description N.json, read.
struct AlbumSource {
  std::filesystem::path directory;
  std::filesystem::path description_path;
  std::string text;  // the description as read
  vorla_descriptions::AlbumDescription description;
};

// Finds and reads the album at `path`: NotAnAlbum without a directory N holding N.json, IoError
// when the description cannot be read, DescriptionMalformed with the reader's message.
std::expected<AlbumSource, VorlaError> read_album(std::string_view path);

// Where a track's file is: relative to the album directory, or an absolute file name as it is.
std::filesystem::path track_path(const std::filesystem::path& album, std::string_view file_name);

// Opens a track file for decoding. The error is the whole line a load logs when it skips the file:
// a name that does not end in ".wav", or the reason the file cannot be read as WAV.
std::expected<WavReader, std::string> open_track_file(const std::filesystem::path& path);

// What a load says when a file's rate is not the album's (nothing when they agree): at info level
// when the file is resampled to the album's rate ("... resampled to 48000 Hz"); otherwise (an
// album rate the outputs do not play) a warning that it plays at the album's rate.
struct SampleRateNote {
  bool resampled = false;
  std::string text;
};
std::optional<SampleRateNote> sample_rate_note(std::string_view tag, std::int32_t file_rate, float album_rate);

// Decodes one track file into its tag (the file name) and data, with the description set.
// Nothing when the file is not a ".wav" or cannot be decoded (each logged at error level). With
// `album_rate`, a file of another rate is resampled to it (StreamData::from_reader).
std::optional<std::pair<std::string, StreamData>> description_to_stream_tag_and_data(
    const std::filesystem::path& path, vorla_descriptions::TrackDescription description,
    std::optional<float> album_rate = std::nullopt);

// The last component of a path as written ("a/b/" gives "b"); nothing for "/", "." or "..".
std::optional<std::string> last_component(std::string_view path);

// Text between double quotes, with quotes, backslashes, control characters and bytes that are
// not UTF-8 escaped.
std::string quoted_text(std::string_view text);

}  // namespace vorla::engine
