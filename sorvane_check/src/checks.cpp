#include "sorvane_check/checks.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "support/float_format.hpp"
#include "vorla/album_loading.hpp"
#include "vorla/audio_engines/output_unit.hpp"
#include "vorla/error.hpp"
#include "vorla/stream_data.hpp"
#include "vorla/tracks/stream_tail.hpp"
#include "vorla_descriptions/descriptions.hpp"
#include "vorla_descriptions/plug_ins/parameters.hpp"
#include "vorla_descriptions/sync_triggers.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace sorvane_check {
namespace {

namespace vd = vorla_descriptions;
using support::float_format::display;
using vd::PlugInId;
using vd::Sensor;
using vd::TrackType;

// The rates every audio output plays; a description asking for another is refused by the output.
constexpr auto LOWEST_RATE = static_cast<float>(vorla::audio_engines::MIN_SAMPLE_RATE);
constexpr auto HIGHEST_RATE = static_cast<float>(vorla::audio_engines::MAX_SAMPLE_RATE);
// A gain factor below one step of a 16-bit sample (-90 dB) leaves nothing audible.
constexpr float INAUDIBLE_FACTOR = 1.0f / 32768.0f;

std::string track_at(std::size_t index) { return fmt::format("tracks[{}]", index); }

// What a track file's header says, for a file a load keeps: its frames at the album's rate (as a
// load resamples them) and the bytes a load keeps per frame (stereo of 16-bit integers or floats).
struct TrackFile {
  std::size_t frames = 0;
  std::string tag;
  std::size_t bytes_per_frame = 2 * sizeof(float);
  bool resampled = false;
  std::int32_t rate = 0;  // the file's
};

class Checker {
 public:
  explicit Checker(const vorla::engine::AlbumSource& album)
      : album_(album), description_(album.description), files_(album.description.tracks.size()) {}

  std::vector<Finding> run() {
    read_track_files();
    check_skipped_keys();
    check_album_fields();
    check_locations();
    for (std::size_t i = 0; i < description_.tracks.size(); ++i) check_track(i);
    check_reachability();
    return std::move(findings_);
  }

  AlbumFacts facts() const;

 private:
  void add(Severity severity, std::string path, std::string message) {
    findings_.push_back(Finding{severity, std::move(path), std::move(message)});
  }
  void warn(std::string path, std::string message) { add(Severity::Warning, std::move(path), std::move(message)); }

  // Whether the load keeps this description's track: its file reads and no later one takes its tag.
  bool kept(std::size_t index) const { return files_[index] && kept_[index]; }
  bool location_defined(std::int64_t id) const;
  bool group_has_tracks(std::uint8_t group) const;
  // A trigger sensor whose readings reach tracks (its other needs are checked on their own).
  static bool sensor_started(const vd::TrackDescription& track);

  void read_track_files();
  void check_skipped_keys();
  void check_album_fields();
  void check_locations();
  void check_track(std::size_t index);
  void check_parameters(const std::string& at, const vd::TrackDescription& track);
  void check_plug_ins(const std::string& at, const vd::TrackDescription& track);
  void check_sensor(const std::string& at, const vd::TrackDescription& track);
  void check_sync_triggers(std::size_t index, const std::string& at);
  void check_conditions(const std::string& at, std::span<const vd::Condition> conditions);
  void check_leader_passes(std::size_t index, const std::string& at);
  void check_reachability();

  const vorla::engine::AlbumSource& album_;
  const vd::AlbumDescription& description_;
  std::vector<std::optional<TrackFile>> files_;
  std::vector<bool> kept_;
  std::vector<Finding> findings_;
};

void Checker::read_track_files() {
  const auto& tracks = description_.tracks;
  std::unordered_map<std::string, std::size_t> last_with_tag;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const std::string& file_name = tracks[i].file_name;
    const std::string where = file_name.empty() ? track_at(i) + ".fileName" : file_name;
    const std::filesystem::path path = vorla::engine::track_path(album_.directory, file_name);
    // Opening reads the header and the chunk list only; no sample is decoded.
    auto reader = vorla::engine::open_track_file(path);
    if (!reader) {
      add(Severity::Error, where, std::move(reader.error()));
      continue;
    }
    const vorla::WavFormat& format = reader->format();
    TrackFile file{format.frames, path.filename().native()};
    file.rate = format.sample_rate;
    if (vorla::resamples(format.sample_rate, description_.sample_rate)) {
      file.resampled = true;
      file.frames = vorla::resampled_frame(format.frames, format.sample_rate, description_.sample_rate);
    } else if (format.sample_format != vorla::SampleFormat::Float && format.bits_per_sample <= 16 &&
               vorla::decode_settings().keep_16_bit) {
      file.bytes_per_frame = 2 * sizeof(std::int16_t);
    }
    const std::string quoted = vorla::engine::quoted_text(file.tag);
    // Decoding stops where the file's data does, so the frames there are the frames a load reads.
    const std::size_t expected = std::max(format.frames, format.declared_frames);
    if (format.frames < expected) warn(where, vorla::ends_early_note(quoted, format.frames, expected));
    if (auto note = vorla::channels_note(quoted, format.channels)) warn(where, std::move(*note));
    if (auto note = vorla::engine::sample_rate_note(file.tag, format.sample_rate, description_.sample_rate)) {
      add(note->resampled ? Severity::Info : Severity::Warning, where, std::move(note->text));
    }
    if (auto earlier = last_with_tag.find(file.tag); earlier != last_with_tag.end()) {
      warn(track_at(i) + ".fileName",
           fmt::format("{} is also the file of {}: the two share one track, and this later description "
                       "replaces the earlier",
                       quoted, track_at(earlier->second)));
    }
    last_with_tag[file.tag] = i;
    files_[i] = std::move(file);
  }
  kept_.assign(tracks.size(), false);
  for (const auto& [tag, index] : last_with_tag) kept_[index] = true;
}

// A key's spelling without case and underscores: how a slip of the pen usually differs.
std::string loose_spelling(std::string_view key) {
  std::string loose;
  for (char c : key) {
    if (c != '_') loose += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return loose;
}

void Checker::check_skipped_keys() {
  for (const vd::SkippedKey& skipped : vd::skipped_keys(album_.text)) {
    std::string hint;
    for (const std::string& known : skipped.known) {
      if (loose_spelling(known) == loose_spelling(skipped.key)) hint = fmt::format(" (did you mean \"{}\"?)", known);
    }
    warn(skipped.path, fmt::format("\"{}\" is no key of this record: it is skipped and has no effect{}", skipped.key, hint));
  }
}

void Checker::check_album_fields() {
  if (description_.num_tracks != description_.tracks.size()) {
    warn("numTracks", fmt::format("\"numTracks\" is {} but the album has {} tracks", description_.num_tracks,
                                  description_.tracks.size()));
  }
  const float rate = description_.sample_rate;
  if (!(rate >= LOWEST_RATE && rate <= HIGHEST_RATE)) {
    warn("sampleRate", fmt::format("sampleRate {} Hz is outside the {} to {} Hz the audio outputs play: the output "
                                   "refuses it and goes on at the rate it had",
                                   display(rate), display(LOWEST_RATE), display(HIGHEST_RATE)));
  }
}

void Checker::check_locations() {
  if (!description_.locations) return;
  const auto& locations = *description_.locations;
  for (std::size_t k = 0; k < locations.size(); ++k) {
    const vd::GeoLocation& location = locations[k];
    const std::string at = fmt::format("locations[{}]", k);
    if (!(location.radius > 0.0f)) {
      warn(at + ".radius", fmt::format("radius {} km: location {} can never be entered (the radius must be over 0)",
                                       display(location.radius), location.id));
    }
    if (!(std::abs(location.longitude) <= 180.0f)) {
      warn(at + ".longitude", fmt::format("longitude {} is outside -180..180 degrees", display(location.longitude)));
    }
    if (!(std::abs(location.latitude) <= 90.0f)) {
      warn(at + ".latitude", fmt::format("latitude {} is outside -90..90 degrees", display(location.latitude)));
    }
  }
}

bool Checker::location_defined(std::int64_t id) const {
  if (!description_.locations) return false;
  return std::any_of(description_.locations->begin(), description_.locations->end(),
                     [id](const vd::GeoLocation& location) { return static_cast<std::int64_t>(location.id) == id; });
}

// Descriptions whose files fail count as written: their error says what is wrong with them.
bool Checker::group_has_tracks(std::uint8_t group) const {
  return std::any_of(description_.tracks.begin(), description_.tracks.end(), [group](const vd::TrackDescription& t) {
    return std::find(t.group_ids.begin(), t.group_ids.end(), group) != t.group_ids.end();
  });
}

bool Checker::sensor_started(const vd::TrackDescription& track) {
  return track.trigger == Sensor::LinearAcceleration || track.trigger == Sensor::Velocity ||
         track.trigger == Sensor::Geo;
}

void Checker::check_track(std::size_t index) {
  const vd::TrackDescription& track = description_.tracks[index];
  const std::string at = track_at(index);
  if (track.playback) {
    // The conversion's own text; the load keeps the track, playing on every loop.
    if (auto playback = vd::LoopPlayBack::from(*track.playback); !playback) {
      warn(at + ".playback", fmt::format("Unknown LoopPlayBack variant {}: the track plays as \"All\"", playback.error()));
    }
  }
  check_parameters(at, track);
  check_plug_ins(at, track);
  check_sensor(at, track);
  if (track.location_ids) {
    for (std::size_t k = 0; k < track.location_ids->size(); ++k) {
      const std::int64_t id = (*track.location_ids)[k];
      if (!location_defined(id)) {
        warn(fmt::format("{}.locationIds[{}]", at, k),
             fmt::format("no location in \"locations\" has the id {}: entering places never starts the track for it", id));
      }
    }
  }
  check_sync_triggers(index, at);
  check_leader_passes(index, at);
}

void Checker::check_parameters(const std::string& at, const vd::TrackDescription& track) {
  if (!track.parameters) return;
  const vd::PlugInParameters& params = *track.parameters;
  if (params.max_triggers == 0) {
    warn(at + ".parameters.maxTriggers", "maxTriggers 0: the track never gets a trigger, so it never plays");
  }
  if (params.velocity && !(params.velocity->min_velocity < params.velocity->max_velocity)) {
    warn(at + ".parameters.velocity",
         fmt::format("velocity window {}..{} is empty (a velocity v is inside when min <= v < max): the velocity "
                     "plug-ins never let the track through",
                     display(params.velocity->min_velocity), display(params.velocity->max_velocity)));
  }
  if (params.fade) {
    const std::pair<const char*, float> lengths[] = {{"fadeIn", params.fade->fade_in_length},
                                                     {"fadeOut", params.fade->fade_out_length}};
    for (const auto& [key, seconds] : lengths) {
      if (!(seconds > 0.0f)) {
        warn(fmt::format("{}.parameters.fade.{}", at, key),
             fmt::format("{} {} s: a fade length must be over 0 (0 cuts at once, a negative length fades the wrong way)",
                         key, display(seconds)));
      }
    }
  }
}

void Checker::check_plug_ins(const std::string& at, const vd::TrackDescription& track) {
  if (!track.plug_ins || track.plug_ins->empty()) return;
  // A track with plug-ins and no parameters plays with the defaults.
  const vd::PlugInParameters defaults{};
  const vd::PlugInParameters& params = track.parameters ? *track.parameters : defaults;
  for (std::size_t k = 0; k < track.plug_ins->size(); ++k) {
    const PlugInId id = (*track.plug_ins)[k];
    const std::string where = fmt::format("{}.plugIns[{}]", at, k);
    const std::string_view plug_in = vd::name(id);
    switch (id) {
      case PlugInId::Gain: {
        const float factor = std::pow(10.0f, params.gain / 10.0f);
        if (factor < INAUDIBLE_FACTOR) {
          warn(where, fmt::format("Gain {} scales the samples by {} (below -90 dB): the track is inaudible",
                                  display(params.gain), display(factor)));
        }
        break;
      }
      case PlugInId::OnlyOnAccel:
      case PlugInId::FadeOnAccel:
        if (params.acceleration.min_accel[0] == std::numeric_limits<float>::infinity()) {
          warn(where, fmt::format("{} opens at an acceleration of at least min_accel[0], which is infinite: no "
                                  "reading reaches it, so the track stays silent",
                                  plug_in));
        }
        if (id == PlugInId::FadeOnAccel && !params.fade) {
          warn(where, "FadeOnAccel without a \"fade\" record in \"parameters\" leaves the track as it is");
        }
        break;
      case PlugInId::OnlyAboveVelocity:
      case PlugInId::FadeOnVelocity:
        if (!params.velocity) {
          warn(where, fmt::format("{} without a \"velocity\" record in \"parameters\" leaves the track as it is", plug_in));
        } else if (params.velocity->min_velocity < params.velocity->max_velocity &&
                   !(params.velocity->max_velocity > 0.0f)) {
          // Speeds are never negative, so a window below 0 is never reached.
          warn(where, fmt::format("{} lets the track through only below a velocity of {}: no speed is, so the track "
                                  "stays silent",
                                  plug_in, display(params.velocity->max_velocity)));
        }
        if (id == PlugInId::FadeOnVelocity && !params.fade) {
          warn(where, "FadeOnVelocity without a \"fade\" record in \"parameters\" leaves the track as it is");
        }
        break;
    }
  }
}

void Checker::check_sensor(const std::string& at, const vd::TrackDescription& track) {
  if (!track.trigger) {
    if (track.track_type == TrackType::Sensor) warn(at, "a Sensor track without a \"trigger\": no reading starts it");
    return;
  }
  const std::string where = at + ".trigger";
  switch (*track.trigger) {
    case Sensor::Accelerometer:
    case Sensor::Step:
      warn(where, fmt::format("no {} readings reach the tracks (LinearAcceleration, Velocity and Geo do): the "
                              "trigger never fires",
                              vd::name(*track.trigger)));
      break;
    case Sensor::Geo:
      if (!track.location_ids || track.location_ids->empty()) {
        warn(where, "a Geo trigger without \"locationIds\" never fires: no place is named to start the track");
      }
      break;
    case Sensor::Velocity:
      if (track.parameters && !track.parameters->velocity) {
        warn(where, "a Velocity trigger takes its thresholds from \"parameters\".\"velocity\", which is missing: it "
                    "never fires");
      }
      break;
    case Sensor::LinearAcceleration: break;
  }
}

void Checker::check_sync_triggers(std::size_t index, const std::string& at) {
  const vd::TrackDescription& track = description_.tracks[index];
  if (!track.sync_triggers || track.sync_triggers->empty()) return;
  if (track.track_type != TrackType::Leader) {
    warn(at + ".syncTriggers",
         fmt::format("only a Leader's sync triggers fire; this is a {} track", vd::name(track.track_type)));
    return;
  }
  const auto& triggers = *track.sync_triggers;
  for (std::size_t j = 0; j < triggers.size(); ++j) {
    const vd::SyncTrigger& trigger = triggers[j];
    const std::string where = fmt::format("{}.syncTriggers[{}]", at, j);
    if (!group_has_tracks(trigger.group_id)) {
      warn(where + ".group_id", fmt::format("no track is in group {}: the trigger starts nothing", trigger.group_id));
    }
    if (files_[index] && trigger.pos >= files_[index]->frames) {
      warn(where + ".pos", fmt::format("pos {} is not inside {} ({} frames): a position counts frames from the "
                                       "start of the leader's audio, 0 to {}",
                                       trigger.pos, vorla::engine::quoted_text(files_[index]->tag),
                                       files_[index]->frames, files_[index]->frames == 0 ? 0 : files_[index]->frames - 1));
    }
    if (trigger.conditions) check_conditions(where, *trigger.conditions);
  }
}

void Checker::check_conditions(const std::string& at, std::span<const vd::Condition> conditions) {
  for (std::size_t k = 0; k < conditions.size(); ++k) {
    const std::string where = fmt::format("{}.conditions[{}]", at, k);
    const vd::Condition& condition = conditions[k];
    if (const auto* velocity = std::get_if<vd::condition::Velocity>(&condition)) {
      if (!(velocity->range[0] <= velocity->range[1])) {
        warn(where, fmt::format("Velocity condition {}..{} holds for no velocity (min <= v <= max): the trigger never "
                                "fires",
                                display(velocity->range[0]), display(velocity->range[1])));
      }
    } else if (std::holds_alternative<vd::condition::Acceleration>(condition)) {
      warn(where, "Acceleration conditions are never met: the trigger never fires");
    } else if (const auto* loops = std::get_if<vd::condition::Loops>(&condition)) {
      // Loop bounds count whole loops, truncated.
      if (vd::truncate_to_u64(loops->range[0]) > vd::truncate_to_u64(loops->range[1])) {
        warn(where, fmt::format("Loops condition {}..{} holds for no loop number: the trigger never fires",
                                display(loops->range[0]), display(loops->range[1])));
      }
    } else if (const auto* geo = std::get_if<vd::condition::GeoLocationId>(&condition)) {
      for (std::size_t m = 0; m < geo->ids.size(); ++m) {
        const std::int64_t id = geo->ids[m];
        // A negative id excludes the location with its magnitude.
        const std::int64_t magnitude = id == std::numeric_limits<std::int64_t>::min() ? id : (id < 0 ? -id : id);
        if (!location_defined(magnitude)) {
          warn(fmt::format("{}.value[{}]", where, m),
               fmt::format("no location in \"locations\" has the id {}", magnitude));
        }
      }
    }
  }
}

void Checker::check_leader_passes(std::size_t index, const std::string& at) {
  const vd::TrackDescription& track = description_.tracks[index];
  if (track.track_type != TrackType::Leader) return;
  auto in_own_groups = [&track](std::uint8_t group) {
    return std::find(track.group_ids.begin(), track.group_ids.end(), group) != track.group_ids.end();
  };
  const bool holds = track.hold_time.value_or(0.0f) > 0.0f;
  // A leader plays a pass only when a trigger of one of its groups gives it one. Its own trigger
  // is a hold trigger while it holds unless the trigger has a "conditions" list, and a hold
  // trigger leaves a holding leader holding.
  bool own_first_block = false;  // fires in the first block, before the leader can hold
  bool restarts_from_hold = false;
  if (track.sync_triggers) {
    const auto& triggers = *track.sync_triggers;
    for (std::size_t j = 0; j < triggers.size(); ++j) {
      if (!in_own_groups(triggers[j].group_id)) continue;
      if (triggers[j].pos < vd::BLOCK_FRAMES) own_first_block = true;
      if (triggers[j].conditions) restarts_from_hold = true;
    }
  }
  if (holds && !restarts_from_hold && track.sync_triggers) {
    for (std::size_t j = 0; j < track.sync_triggers->size(); ++j) {
      if (!in_own_groups((*track.sync_triggers)[j].group_id)) continue;
      warn(fmt::format("{}.syncTriggers[{}]", at, j),
           "this restart of its own leader has no \"conditions\" list: when a pass ends before it fires, the leader "
           "holds, and from Hold the trigger only keeps it holding, so the leader falls silent (write \"conditions\": [])");
      break;
    }
  }
  if (!track.start.value_or(false) || own_first_block || (holds && restarts_from_hold)) return;
  if (sensor_started(track)) return;
  for (std::size_t other = 0; other < description_.tracks.size(); ++other) {
    const auto& leader = description_.tracks[other];
    if (other == index || leader.track_type != TrackType::Leader || !leader.sync_triggers) continue;
    for (const auto& trigger : *leader.sync_triggers) {
      if (in_own_groups(trigger.group_id)) return;
    }
  }
  if (holds) {
    warn(at + ".holdTime",
         fmt::format("holdTime {} s on a Leader set to start, with no sync trigger to its own group: it goes to Hold "
                     "at its first block and never sounds",
                     display(*track.hold_time)));
  } else {
    warn(at + ".start", "a Leader set to start, with no sync trigger to its own group at a pos under 256: it turns "
                        "Dormant at its first block and never sounds");
  }
}

void Checker::check_reachability() {
  const auto& tracks = description_.tracks;
  std::vector<bool> started(tracks.size(), false);
  std::vector<std::size_t> pending;
  // Every description takes part, as written; only the tracks a load keeps are judged.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if ((tracks[i].track_type == TrackType::Leader && tracks[i].start.value_or(false)) || sensor_started(tracks[i])) {
      started[i] = true;
      pending.push_back(i);
    }
  }
  // Conditions are left aside: a trigger may start its group whenever they hold.
  while (!pending.empty()) {
    const vd::TrackDescription& leader = tracks[pending.back()];
    pending.pop_back();
    if (leader.track_type != TrackType::Leader || !leader.sync_triggers) continue;
    for (const auto& trigger : *leader.sync_triggers) {
      for (std::size_t i = 0; i < tracks.size(); ++i) {
        const auto& ids = tracks[i].group_ids;
        if (!started[i] && std::find(ids.begin(), ids.end(), trigger.group_id) != ids.end()) {
          started[i] = true;
          pending.push_back(i);
        }
      }
    }
  }
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!kept(i) || started[i]) continue;
    if (tracks[i].track_type == TrackType::Leader) {
      warn(track_at(i), "this Leader is never started: it is not set to \"start\", has no trigger sensor, and no "
                        "started leader's sync trigger reaches its groups");
    } else if (tracks[i].track_type == TrackType::Group) {
      warn(track_at(i), tracks[i].group_ids.empty()
                            ? "this track can never play: it is in no group and no sensor starts it"
                            : "this track can never play: no started leader's sync trigger reaches its groups and no "
                              "sensor starts it");
    }
  }
}

AlbumFacts Checker::facts() const {
  AlbumFacts facts;
  facts.description_read = true;
  for (const auto& track : description_.tracks) ++facts.tracks_by_type.at(static_cast<std::size_t>(track.track_type));
  double bytes = 0.0;
  std::optional<std::size_t> longest;
  for (std::size_t i = 0; i < description_.tracks.size(); ++i) {
    if (!kept(i)) continue;
    bytes += static_cast<double>(files_[i]->frames) * static_cast<double>(files_[i]->bytes_per_frame);
    if (description_.tracks[i].track_type == TrackType::Leader) longest = std::max(longest.value_or(0), files_[i]->frames);
  }
  facts.decoded_mib = bytes / (1024.0 * 1024.0);
  if (const auto seconds = vorla::decode_settings().stream_longer_than) {
    // What a load with streaming keeps: a long track's head, and a ring per walker that may stream.
    double streamed = 0.0;
    for (std::size_t i = 0; i < description_.tracks.size(); ++i) {
      if (!kept(i)) continue;
      const TrackFile& file = *files_[i];
      const auto head = static_cast<std::size_t>(*seconds * file.rate);
      if (file.resampled || file.frames <= head) {
        streamed += static_cast<double>(file.frames) * static_cast<double>(file.bytes_per_frame);
        continue;
      }
      const auto& parameters = description_.tracks[i].parameters;
      const std::size_t walkers = parameters ? (parameters->max_triggers ? *parameters->max_triggers + 1 : 256) : 2;
      const std::size_t rings = std::clamp<std::size_t>(walkers, 1, vorla::tracks::MAX_STREAM_SLOTS);
      streamed += static_cast<double>(head) * static_cast<double>(file.bytes_per_frame) +
                  static_cast<double>(rings * vorla::tracks::STREAM_RING_SAMPLES * sizeof(float));
    }
    facts.streamed = AlbumFacts::Streamed{*seconds, streamed / (1024.0 * 1024.0)};
  }
  if (longest && description_.sample_rate > 0.0f) {
    facts.duration_seconds = static_cast<double>(*longest) / static_cast<double>(description_.sample_rate);
  }
  return facts;
}

std::vector<Finding> facts_as_infos(const AlbumFacts& facts) {
  std::vector<Finding> infos;
  const auto& types = facts.tracks_by_type;
  const std::size_t total = types[0] + types[1] + types[2];
  infos.push_back({Severity::Info, "",
                   fmt::format("{} track{}: {} Leader, {} Sensor, {} Group", total, total == 1 ? "" : "s", types[0],
                               types[1], types[2])});
  infos.push_back({Severity::Info, "",
                   facts.duration_seconds ? fmt::format("duration {:.3f} s (the longest leader loop)", *facts.duration_seconds)
                                          : std::string("no leader track: the album has no loop")});
  infos.push_back({Severity::Info, "", fmt::format("decoded size {:.2f} MiB", facts.decoded_mib)});
  if (facts.streamed) {
    infos.push_back({Severity::Info, "",
                     fmt::format("decoded size with --stream-longer-than {}: {:.2f} MiB (heads and stream rings)",
                                 display(static_cast<float>(facts.streamed->seconds)), facts.streamed->mib)});
  }
  return infos;
}

std::string failure_path(const vorla::VorlaError& error, std::string_view album) {
  if (std::holds_alternative<vorla::NotAnAlbum>(error)) return std::string(album);
  auto name = vorla::engine::last_component(album);
  return name ? *name + ".json" : std::string(album);
}

}  // namespace

std::string_view name(Severity severity) noexcept {
  switch (severity) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
  }
  return "info";
}

std::size_t Report::count(Severity severity) const noexcept {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(),
                                                [severity](const Finding& f) { return f.severity == severity; }));
}

Report check_album(std::string_view path) {
  Report report;
  report.album = std::string(path);
  auto album = vorla::engine::read_album(path);
  if (!album) {
    report.findings.push_back({Severity::Error, failure_path(album.error(), path), vorla::to_string(album.error())});
    return report;
  }
  Checker checker(*album);
  report.findings = checker.run();
  report.facts = checker.facts();
  auto infos = facts_as_infos(report.facts);
  report.findings.insert(report.findings.end(), infos.begin(), infos.end());
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.severity < b.severity; });
  return report;
}

int exit_status(const Report& report) noexcept {
  if (report.count(Severity::Error) > 0) return 2;
  if (report.count(Severity::Warning) > 0) return 1;
  return 0;
}

}  // namespace sorvane_check
