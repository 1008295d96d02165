#include "vorla/engine.hpp"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <tbb/parallel_for.h>

#include "support/float_format.hpp"
#include "support/logging.hpp"
#include "support/quote.hpp"
#include "vorla/regular_file.hpp"
#include "vorla/tracks/mem_track.hpp"

namespace vorla::engine {
namespace {

constexpr std::string_view TARGET = "vorla::engine";
constexpr float ORIGIN_MOVE_KM = 100.0f;
constexpr std::size_t DESCRIPTION_READ_BUFFER = 8192;
constexpr std::size_t DESCRIPTION_MAX_BYTES = std::size_t{64} << 20;

using support::float_format::display;
namespace message = mixer::message;

std::string_view text(support::channel::SendError error) { return support::channel::describe(error); }

float distance(float x1, float y1, float x2, float y2) {
  float dx = x2 - x1;
  float dy = y2 - y1;
  return std::sqrt(dx * dx + dy * dy);
}

void start_metering_thread(support::channel::Receiver<metering::MeterMessage> receiver) {
  try {
    std::thread thread([receiver = std::move(receiver)]() mutable {
      pthread_setname_np(pthread_self(), "vorla_metering");
      metering::MeterHandler(std::move(receiver)).run();
    });
    // Named from here too, so that the name is there once the engine exists.
    pthread_setname_np(thread.native_handle(), "vorla_metering");
    thread.detach();
  } catch (const std::system_error& error) {
    support::log::error(TARGET, "Could not start the metering thread: {}", error.what());
  }
}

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

std::optional<std::pair<std::string, StreamData>> decode_track(const std::filesystem::path& album,
                                                               vorla_descriptions::TrackDescription description) {
  // An absolute file name replaces the album directory when joined.
  std::filesystem::path path = album / description.file_name;
  try {
    return description_to_stream_tag_and_data(path, std::move(description));
  } catch (const std::bad_alloc&) {
    support::log::error(TARGET, "Could not read WAV file {}: not enough memory", quoted_text(path.native()));
    return std::nullopt;
  }
}

}  // namespace

// ---- the global engine ----

LockedEngine ENGINE() {
  struct Holder {
    std::shared_mutex mutex;
    VorlaEngine engine;
  };
  // Never destroyed: the mixer and metering threads may outlive any exit sequence.
  static Holder* holder = new Holder;
  return LockedEngine(std::unique_lock(holder->mutex), holder->engine);
}

VorlaEngine::VorlaEngine()
    : VorlaEngine(
          [] {
            support::log::install_from_env();
            return support::channel::Sender<metering::MeterMessage>();
          }(),
          launch_mixer_thread) {
  auto [sender, receiver] = support::channel::bounded<metering::MeterMessage>(metering::METERING_CAPACITY);
  meter_sender_ = std::move(sender);
  start_metering_thread(std::move(receiver));
}

VorlaEngine::VorlaEngine(support::channel::Sender<metering::MeterMessage> meter_sender, MixerLauncher launch_mixer)
    : control_sender_(support::channel::disconnected_sender<mixer::MixerMessage>()),
      update_sender_(support::channel::disconnected_sender<mixer::TrackUpdateMessage>()),
      trigger_sender_(support::channel::disconnected_sender<mixer::TriggerMessage>()),
      meter_sender_(std::move(meter_sender)),
      launch_mixer_(std::move(launch_mixer)) {}

// ---- mixer lifecycle ----

void launch_mixer_thread(StreamSpec output_format, mixer::MixerChannels channels) {
  try {
    std::thread thread([output_format, channels = std::move(channels)]() mutable {
      pthread_setname_np(pthread_self(), "vorla_mixer");
      mixer::run_mixer_thread(output_format, std::move(channels));
    });
    pthread_setname_np(thread.native_handle(), "vorla_mixer");
    thread.detach();
  } catch (const std::system_error& error) {
    support::log::error(TARGET, "Could not start the mixer thread: {}", error.what());
  }
}

void VorlaEngine::replace_mixer_senders(MixerSenders senders) {
  control_sender_ = std::move(senders.control);
  update_sender_ = std::move(senders.update);
  trigger_sender_ = std::move(senders.trigger);
  had_mixer_ = true;
}

void VorlaEngine::delete_() {
  support::log::trace(TARGET, "Engine sending Delete message");
  // Before the first load there is no mixer to end: the placeholder channels have no receiver,
  // and telling the user that a mixer that never ran could not be stopped would only alarm.
  // A mixer that did start and has since gone still gets its failure lines.
  if (had_mixer_) {
    if (auto sent = control_sender_.try_send(message::Stop{}); !sent) {
      support::log::error(TARGET, "Engine error sending Stop message to mixer: {}", text(sent.error()));
    }
    if (auto sent = control_sender_.try_send(message::Kill{}); !sent) {
      support::log::error(TARGET, "Engine error sending Kill message to mixer: {}", text(sent.error()));
    }
  }
  if (auto sent = meter_sender_.try_send(metering::Clear{}); !sent) {
    support::log::error(TARGET, "Engine error sending Clear message to metering: {}", text(sent.error()));
  }
  tracks_.clear();
}

void VorlaEngine::start_new_mixer_thread() {
  delete_();
  auto [control_sender, control_receiver] = support::channel::bounded<mixer::MixerMessage>(mixer::CONTROL_CAPACITY);
  auto [update_sender, update_receiver] =
      support::channel::bounded<mixer::TrackUpdateMessage>(mixer::UPDATE_CAPACITY);
  auto [trigger_sender, trigger_receiver] =
      support::channel::bounded<mixer::TriggerMessage>(mixer::TRIGGER_CAPACITY);
  StreamSpec output_format{SampleFormat::Float, 48000, 32, 2};
  if (launch_mixer_) {
    launch_mixer_(output_format, mixer::MixerChannels{std::move(control_receiver), std::move(update_receiver),
                                                      std::move(trigger_receiver), meter_sender_});
  }
  replace_mixer_senders({std::move(control_sender), std::move(update_sender), std::move(trigger_sender)});
}

void VorlaEngine::ready_mixer() {
  for (auto& [tag, data] : tracks_) {
    support::log::info(TARGET, "Adding track {} to mixer", tag);
    std::unique_ptr<tracks::Track> track = data.to_mem_track();
    // A mixer that is gone simply does not get the track.
    (void)control_sender_.send(message::AddTrack{tag, std::move(track)});
  }
}

// ---- transport and track updates ----

void VorlaEngine::pause() {
  support::log::trace(TARGET, "Engine sending Pause message");
  if (auto sent = control_sender_.try_send(message::Pause{}); !sent) {
    support::log::error(TARGET, "Engine error sending Pause message to mixer: {}", text(sent.error()));
  }
}

void VorlaEngine::resume() {
  support::log::trace(TARGET, "Engine sending Resume message");
  if (auto sent = control_sender_.try_send(message::Resume{}); !sent) {
    support::log::error(TARGET, "Engine error sending Resume message to mixer: {}", text(sent.error()));
  }
}

void VorlaEngine::set_sample_rate(float rate) {
  sample_rate_ = rate;
  support::log::trace(TARGET, "Engine sending SampleRate message");
  if (auto sent = control_sender_.send(message::SampleRate{rate}); !sent) {
    support::log::error(TARGET, "Engine error sending SampleRate message to mixer: {}", text(sent.error()));
  }
}

void VorlaEngine::update_track_settings(std::string_view name, std::uint32_t word, tracks::UpdateValues values) {
  support::log::trace(TARGET, "Engine sending TrackUpdate Settings message");
  auto sent = update_sender_.send(mixer::TrackUpdateMessage{std::string(name), word, values.first, values.second});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending TrackUpdateSettings message to mixer: {}", text(sent.error()));
  }
}

void VorlaEngine::update_track_plug_in_params(std::string_view name, std::uint32_t word,
                                              tracks::UpdateValues values) {
  support::log::trace(TARGET, "Engine sending TrackUpdate Params message");
  constexpr std::uint32_t PLUG_IN_PARAMS_BIT = 0x80000000u;
  auto sent = update_sender_.send(
      mixer::TrackUpdateMessage{std::string(name), word | PLUG_IN_PARAMS_BIT, values.first, values.second});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending TrackUpdate message to mixer: {}", text(sent.error()));
  }
}

// ---- sensor input ----

void VorlaEngine::update_velocity(float velocity) {
  if (auto sent = trigger_sender_.try_send(message::TriggerVelocity{velocity}); !sent) {
    support::log::error(TARGET, "Engine error sending TriggerVelocity message to mixer: {}", text(sent.error()));
  }
}

void VorlaEngine::update_accel_magnitude(float magnitude) {
  if (auto sent = trigger_sender_.try_send(message::TriggerAcceleration{magnitude}); !sent) {
    support::log::error(TARGET, "Engine error sending TriggerAcceleration message to mixer: {}",
                        text(sent.error()));
  }
}

void VorlaEngine::update_location(float longitude, float latitude) {
  if (!set_location(longitude, latitude)) return;
  if (auto sent = trigger_sender_.try_send(message::TriggerGeo{*geo_.current_location_id}); !sent) {
    support::log::error(TARGET, "Engine error sending TriggerGeo message to mixer: {}", text(sent.error()));
  }
}

bool VorlaEngine::set_location(float longitude, float latitude) {
  return locate(geo_, locations_, longitude, latitude);
}

std::pair<float, float> km_per_degree(float latitude) {
  float c = std::cos(latitude * 0.017453292f);
  float cos2 = 2.0f * c * c - 1.0f;
  float cos3 = 2.0f * c * cos2 - c;
  float cos4 = 2.0f * c * cos3 - cos2;
  float cos5 = 2.0f * c * cos4 - cos3;
  float longitude_km = 111.41513f * c - 0.09455f * cos3 + 0.00012f * cos5;
  float latitude_km = 111.13209f - 0.56605f * cos2 + 0.0012f * cos4;
  return {longitude_km, latitude_km};
}

bool locate(GeoState& geo, std::span<const vorla_descriptions::GeoLocation> locations, float longitude,
            float latitude) {
  auto project = [&geo](float lon, float lat) {
    return std::pair{(lon - geo.reference_longitude) * geo.km_per_degree_longitude,
                     (lat - geo.reference_latitude) * geo.km_per_degree_latitude};
  };
  auto [x, y] = project(longitude, latitude);
  if (support::log::enabled(support::log::Level::Trace, TARGET)) {
    support::log::trace(TARGET, "Got new location X: {}, Y: {}. Last location was X: {}, Y: {}", display(x),
                        display(y), display(geo.last_x), display(geo.last_y));
  }
  // A reading that is not finite never moves the origin: its scale factors would be NaN and no
  // later reading could move it back. After such a reading the last position means nothing, so
  // the next finite reading sets the origin as if it had jumped.
  bool finite = std::isfinite(longitude) && std::isfinite(latitude);
  bool lost = !std::isfinite(geo.last_x) || !std::isfinite(geo.last_y);
  if (finite && (lost || distance(geo.last_x, geo.last_y, x, y) > ORIGIN_MOVE_KM)) {
    std::tie(geo.km_per_degree_longitude, geo.km_per_degree_latitude) = km_per_degree(latitude);
    geo.reference_latitude = latitude;
    geo.reference_longitude = longitude;
    x = 0.0f;
    y = 0.0f;
  }
  geo.last_x = x;
  geo.last_y = y;

  const vorla_descriptions::GeoLocation* matched = nullptr;
  for (const auto& location : locations) {
    auto [lx, ly] = project(location.longitude, location.latitude);
    float e = distance(geo.last_x, geo.last_y, lx, ly);
    if (support::log::enabled(support::log::Level::Trace, TARGET)) {
      support::log::trace(TARGET, "Testing location X: {}, Y: {}, R: {}, Current X: {}, Y: {}", display(lx),
                          display(ly), display(location.radius), display(geo.last_x), display(geo.last_y));
      support::log::trace(TARGET, "Location distance: {}, R: {}", display(e), display(location.radius));
    }
    if (location.radius >= e) {
      matched = &location;
      break;
    }
  }
  if (matched == nullptr) {
    geo.current_location_id.reset();
    return false;
  }
  if (geo.current_location_id == matched->id) return false;
  geo.current_location_id = matched->id;
  return true;
}

// ---- album loading ----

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

std::optional<std::pair<std::string, StreamData>> description_to_stream_tag_and_data(
    const std::filesystem::path& path, vorla_descriptions::TrackDescription description) {
  support::log::info(TARGET, "Adding track {}", quoted_text(path.native()));
  std::filesystem::path extension = path.extension();
  if (extension.empty()) {
    support::log::error(TARGET, "File is not WAV. Only WAV is supported.");
    return std::nullopt;
  }
  if (extension != ".wav") {
    support::log::error(TARGET, "File is not WAV. Only WAV is supported. Got ext {}",
                        quoted_text(extension.native().substr(1)));
    return std::nullopt;
  }
  auto reader = WavReader::open(path);
  if (!reader) {
    support::log::error(TARGET, "Could not read WAV file {}: {}", quoted_text(path.native()), reader.error());
    return std::nullopt;
  }
  std::string tag = path.filename().native();
  auto data = StreamData::from_reader(*reader, quoted_text(tag));
  if (!data) {
    support::log::error(TARGET, "Could not read WAV file {}: {}", quoted_text(path.native()), data.error());
    return std::nullopt;
  }
  data->description = std::move(description);
  return std::pair{std::move(tag), std::move(*data)};
}

std::expected<std::vector<std::string>, VorlaError> VorlaEngine::load_album(std::string_view path) {
  start_new_mixer_thread();
  support::log::info(TARGET, "Loading album {}", quoted_text(path));

  // The system would cut a path at a NUL byte and look at some other directory.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(NotAnAlbum{});
  auto name = last_component(path);
  if (!name) return std::unexpected(NotAnAlbum{});
  std::filesystem::path directory(path);
  std::filesystem::path description_path = directory / (*name + ".json");
  std::error_code ignored;
  if (!std::filesystem::is_directory(directory, ignored) || !std::filesystem::exists(description_path, ignored)) {
    return std::unexpected(NotAnAlbum{});
  }

  auto json = read_description(description_path);
  if (!json) return std::unexpected(IoError{std::move(json.error())});
  auto description = vorla_descriptions::read_album_description(*json);
  if (!description) return std::unexpected(DescriptionMalformed{std::move(description.error())});
  if (support::log::enabled(support::log::Level::Info, TARGET)) {
    support::log::info(TARGET, "Album description read: {}", vorla_descriptions::dump(*description));
  }

  if (auto sent = meter_sender_.send(metering::Clear{}); !sent) {
    support::log::warn(TARGET, "Engine error sending metering thread logging file path: {}", text(sent.error()));
  }
  sample_rate_ = description->sample_rate;
  (void)control_sender_.send(message::SampleRate{sample_rate_});

  std::vector<std::string> names;
  names.reserve(description->tracks.size());
  for (const auto& track : description->tracks) names.push_back(track.display_name);

  if (description->locations) {
    support::log::info(TARGET, "Loading Album Locations");
    locations_ = *description->locations;
  }

  std::vector<std::optional<std::pair<std::string, StreamData>>> decoded(description->tracks.size());
  tbb::parallel_for(std::size_t{0}, decoded.size(), [&](std::size_t i) {
    decoded[i] = decode_track(directory, std::move(description->tracks[i]));
  });

  for (auto& result : decoded) {
    if (!result) continue;
    if (static_cast<float>(result->second.stream_spec.sample_rate) != sample_rate_) {
      support::log::warn(TARGET, "File {} has sample rate {} Hz; the album plays at {} Hz", quoted_text(result->first),
                         result->second.stream_spec.sample_rate, display(sample_rate_));
    }
    tracks_.insert_or_assign(std::move(result->first), std::move(result->second));
  }

  ready_mixer();
  return names;
}

}  // namespace vorla::engine
