// Album loading: the album directory and its description, the parallel decoding of the track
// files, and the hand-over of the tracks to the new mixer.
#include "vorla/album_loading.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "support/float_format.hpp"
#include "support/logging.hpp"
#include "support/quote.hpp"
#include "vorla/engine.hpp"
#include "vorla/regular_file.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vorla::engine {
namespace {

// Debian's oneTBB is not built with ThreadSanitizer, which therefore does not see that a decode
// worker's writes come before the loading thread's reads once parallel_for returns. The tracks'
// samples are read where the workers wrote them, so without the edge every block the mixer reads
// is one more (suppressed) report, each costing a stack walk: the hand-off is told to it here.
void tbb_hand_off_release([[maybe_unused]] const void* item) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(item));
#endif
}
void tbb_hand_off_acquire([[maybe_unused]] const void* item) noexcept {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(item));
#endif
}

constexpr std::string_view TARGET = "vorla::engine";
constexpr std::size_t DESCRIPTION_READ_BUFFER = 8192;
constexpr std::size_t DESCRIPTION_MAX_BYTES = std::size_t{64} << 20;

using support::float_format::display;
namespace message = mixer::message;

std::string_view text(support::channel::SendError error) { return support::channel::describe(error); }

// The whole description as text, or the I/O error's own text. A FIFO or device is refused before
// anything is read (it could block the load for ever), and so is a description too large to be
// one: by its size when opened, and again while reading one that grows or reports no size.
std::expected<std::string, std::string> read_description(const std::filesystem::path& path) {
  auto json = read_regular_file(path, DESCRIPTION_MAX_BYTES, DESCRIPTION_READ_BUFFER);
  if (!json) {
    if (json.error().too_large) return std::unexpected(std::string("description larger than 64 MiB"));
    return std::unexpected(std::move(json.error().message));
  }
  return std::move(*json);
}

// A track file's path in our own failure lines: whole when the system could open it at all (a
// path has at most PATH_MAX bytes), cut short when a description names a longer one.
std::string quoted_path(const std::filesystem::path& path) {
  constexpr std::size_t PATH_BYTES = 4096;
  return support::quoted_value(path.native(), support::InvalidUtf8::hex_escape, PATH_BYTES);
}

std::optional<std::pair<std::string, StreamData>> decode_track(const std::filesystem::path& album,
                                                               vorla_descriptions::TrackDescription description,
                                                               float album_rate) {
  std::filesystem::path path = track_path(album, description.file_name);
  try {
    return description_to_stream_tag_and_data(path, std::move(description), album_rate);
  } catch (const std::bad_alloc&) {
    support::log::error(TARGET, "Could not read WAV file {}: not enough memory", quoted_path(path));
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") last = part;
    begin = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::string quoted_text(std::string_view text) {
  return support::debug_quoted(text, support::InvalidUtf8::hex_escape);
}

std::filesystem::path track_path(const std::filesystem::path& album, std::string_view file_name) {
  // An absolute file name replaces the album directory when joined.
  return album / file_name;
}

std::expected<WavReader, std::string> open_track_file(const std::filesystem::path& path) {
  std::filesystem::path extension = path.extension();
  if (extension.empty()) return std::unexpected(std::string("File is not WAV. Only WAV is supported."));
  if (extension != ".wav") {
    return std::unexpected(
        fmt::format("File is not WAV. Only WAV is supported. Got ext {}", quoted_text(extension.native().substr(1))));
  }
  auto reader = WavReader::open(path);
  if (!reader) return std::unexpected(fmt::format("Could not read WAV file {}: {}", quoted_path(path), reader.error()));
  return reader;
}

std::optional<SampleRateNote> sample_rate_note(std::string_view tag, std::int32_t file_rate, float album_rate) {
  if (static_cast<float>(file_rate) == album_rate) return std::nullopt;
  if (resamples(file_rate, album_rate)) {
    return SampleRateNote{true, fmt::format("File {} has sample rate {} Hz; resampled to {} Hz", quoted_text(tag),
                                            file_rate, display(album_rate))};
  }
  return SampleRateNote{false, fmt::format("File {} has sample rate {} Hz; the album plays at {} Hz",
                                           quoted_text(tag), file_rate, display(album_rate))};
}

std::expected<AlbumSource, VorlaError> read_album(std::string_view path) {
  // The system would cut a path at a NUL byte and look at some other directory.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(NotAnAlbum{});
  auto name = last_component(path);
  if (!name) return std::unexpected(NotAnAlbum{});
  AlbumSource album;
  album.directory = std::filesystem::path(path);
  album.description_path = album.directory / (*name + ".json");
  std::error_code ignored;
  if (!std::filesystem::is_directory(album.directory, ignored) ||
      !std::filesystem::exists(album.description_path, ignored)) {
    return std::unexpected(NotAnAlbum{});
  }
  auto json = read_description(album.description_path);
  if (!json) return std::unexpected(IoError{std::move(json.error())});
  auto description = vorla_descriptions::read_album_description(*json);
  if (!description) return std::unexpected(DescriptionMalformed{std::move(description.error())});
  album.text = std::move(*json);
  album.description = std::move(*description);
  return album;
}

namespace {

// Whether the track needs the listener's position or the places left, which the mixer is only
// told for albums that ask.
bool asks_for_positions(const vorla_descriptions::TrackDescription& track) {
  using vorla_descriptions::PlugInId;
  if (track.trigger == vorla_descriptions::Sensor::GeoExit) return true;
  if (track.parameters && track.parameters->distance) return true;
  return track.plug_ins &&
         std::find(track.plug_ins->begin(), track.plug_ins->end(), PlugInId::FadeOnDistance) != track.plug_ins->end();
}

}  // namespace

std::optional<std::pair<std::string, StreamData>> description_to_stream_tag_and_data(
    const std::filesystem::path& path, vorla_descriptions::TrackDescription description,
    std::optional<float> album_rate) {
  support::log::info(TARGET, "Adding track {}", quoted_text(path.native()));
  auto reader = open_track_file(path);
  if (!reader) {
    support::log::error(TARGET, "{}", reader.error());
    return std::nullopt;
  }
  std::string tag = path.filename().native();
  auto data = StreamData::from_reader(std::move(*reader), quoted_text(tag), album_rate, &path);
  if (!data) {
    support::log::error(TARGET, "Could not read WAV file {}: {}", quoted_path(path), data.error());
    return std::nullopt;
  }
  data->description = std::move(description);
  return std::pair{std::move(tag), std::move(*data)};
}

std::expected<std::vector<std::string>, VorlaError> VorlaEngine::load_album(std::string_view path,
                                                                             const std::function<void()>& after_each_track) {
  start_new_mixer_thread();
  // However the load ends, its last message tells the new mixer that no more tracks come: until
  // then it holds back readings and updates (see MixerChannels::tracks_follow).
  struct TracksInAtExit {
    support::channel::Sender<mixer::MixerMessage>& control;
    ~TracksInAtExit() { (void)control.send(message::TracksIn{}); }
  } tracks_in{control_sender_};
  support::log::info(TARGET, "Loading album {}", quoted_text(path));

  auto album = read_album(path);
  if (!album) return std::unexpected(std::move(album.error()));
  std::string().swap(album->text);  // the tracks need the memory more
  const std::filesystem::path& directory = album->directory;
  vorla_descriptions::AlbumDescription& description = album->description;
  if (support::log::enabled(support::log::Level::Info, TARGET)) {
    support::log::info(TARGET, "Album description read: {}", vorla_descriptions::dump(description));
  }

  if (auto sent = meter_sender_.send(metering::Clear{}); !sent) {
    support::log::warn(TARGET, "Engine error sending metering thread logging file path: {}", text(sent.error()));
  }
  sample_rate_ = description.sample_rate;
  (void)control_sender_.send(message::SampleRate{sample_rate_});

  std::vector<std::string> names;
  names.reserve(description.tracks.size());
  for (const auto& track : description.tracks) names.push_back(track.display_name);

  if (description.locations) {
    support::log::info(TARGET, "Loading Album Locations");
    locations_ = *description.locations;
  }
  if (std::any_of(description.tracks.begin(), description.tracks.end(), asks_for_positions)) want_positions();

  std::vector<std::optional<std::pair<std::string, StreamData>>> decoded(description.tracks.size());
  tbb::parallel_for(std::size_t{0}, decoded.size(), [&](std::size_t i) {
    decoded[i] = decode_track(directory, std::move(description.tracks[i]), sample_rate_);
    tbb_hand_off_release(&decoded[i]);
  });
  for (auto& result : decoded) tbb_hand_off_acquire(&result);

  AlbumMirror mirrored_album{description.album_name, sample_rate_, locations_, {}};
  for (auto& result : decoded) {
    if (!result) continue;
    const StreamData& data = result->second;
    const std::size_t channels = std::max<std::size_t>(data.stream_spec.channels, 1);
    // A later track of the same file name replaces the earlier, in the mirror as in the mixer.
    auto same = std::find_if(mirrored_album.tracks.begin(), mirrored_album.tracks.end(),
                             [&](const TrackMirror& track) { return track.tag == result->first; });
    TrackMirror& mirrored = same != mirrored_album.tracks.end() ? *same : mirrored_album.tracks.emplace_back();
    mirrored.tag = result->first;
    mirrored.description = data.description.value_or(vorla_descriptions::TrackDescription{});
    mirrored.frames = data.played_samples() / channels;
    if (auto note = sample_rate_note(result->first, result->second.stream_spec.sample_rate, sample_rate_)) {
      if (note->resampled) support::log::info(TARGET, "{}", note->text);
      else support::log::warn(TARGET, "{}", note->text);
    }
    tracks_.insert_or_assign(std::move(result->first), std::move(result->second));
  }

  mirror_.album = std::move(mirrored_album);
  ++mirror_.album_loads;
  ++mirror_.album_changes;
  ready_mixer(after_each_track);
  return names;
}

}  // namespace vorla::engine
