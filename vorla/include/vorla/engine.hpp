#pragma once
// The one engine of the process. It owns the current album's decoded tracks, the senders to the
// mixer and metering threads, the geographic state and the sample rate, and turns every request
// into a message for those threads. Every use holds the engine lock for one whole operation.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/channel.hpp"
#include "support/geo.hpp"
#include "vorla/album_loading.hpp"
#include "vorla/error.hpp"
#include "vorla/metering.hpp"
#include "vorla/mixer.hpp"
#include "vorla/sensor_input.hpp"
#include "vorla/stream_data.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace vorla::engine {

// How each album load starts its mixer. The default runs `mixer::run_mixer_thread` on a detached
// "vorla_mixer" thread; tests take the channels themselves.
using MixerLauncher = std::function<void(StreamSpec output_format, mixer::MixerChannels channels)>;
void launch_mixer_thread(StreamSpec output_format, mixer::MixerChannels channels);

// The senders of one mixer's three inbound channels.
struct MixerSenders {
  support::channel::Sender<mixer::MixerMessage> control;
  support::channel::Sender<mixer::TrackUpdateMessage> update;
  support::channel::Sender<mixer::TriggerMessage> trigger;
};

// A loaded track as the album described it, with its length.
struct TrackMirror {
  std::string tag;  // the WAV file's name, as front ends address the track
  vorla_descriptions::TrackDescription description;
  std::uint64_t frames = 0;
  // The rules the track was handed over with (a track with plug-ins and no parameters has the
  // default ones).
  std::optional<vorla_descriptions::PlugInParameters> parameters;
  float hold_time = 0.0f;
};

struct AlbumMirror {
  std::string name;
  float sample_rate = 0.0f;
  std::vector<vorla_descriptions::GeoLocation> locations;
  std::vector<TrackMirror> tracks;  // in description order, the tracks that were loaded
};

// What the engine last handed over to the mixer, kept beside the mixer's own state so that front
// ends can show it without asking the mixer: written under the engine lock with each command.
struct EngineMirror {
  bool playing = false;  // a Resume was handed over after the last Pause or album load
  float velocity = 0.0f;
  float acceleration = 0.0f;
  std::optional<support::geo::Position> location;  // the last reading
  std::optional<AlbumMirror> album;
  std::uint64_t album_loads = 0;  // counts every load that reached its tracks
  std::uint64_t album_changes = 0;  // changes whenever `album` does, a failed load clearing it too
};

// What became of a message handed to one of the mixer's channels.
using SendResult = std::expected<void, support::channel::SendError>;

class VorlaEngine {
 public:
  // Installs the logger, creates the metering channel and starts the "vorla_metering" thread.
  VorlaEngine();
  // An engine whose metering receiver belongs to the caller (no metering thread is started, no
  // logger installed) and whose album loads start mixers with `launch_mixer`.
  VorlaEngine(support::channel::Sender<metering::MeterMessage> meter_sender, MixerLauncher launch_mixer);

  // `after_each_track` runs after each track is handed to the mixer: a caller that runs the mixer
  // on its own thread applies the messages there, so that no hand-over waits for room.
  std::expected<std::vector<std::string>, VorlaError> load_album(std::string_view path,
                                                                 const std::function<void()>& after_each_track = {});
  std::expected<std::vector<std::string>, VorlaError> load_album(std::string&& path) {
    return load_album(std::string_view(path));
  }
  // The operations below (engine_updates.cpp) hand one message to the mixer, log a failure and
  // say what became of the message. The two numbers of a track update are `value`, `value2`.
  SendResult pause();
  SendResult resume();
  SendResult set_sample_rate(float rate);
  SendResult update_track_settings(std::string_view name, std::uint32_t word, tracks::UpdateValues values);
  SendResult update_track_plug_in_params(std::string_view name, std::uint32_t word, tracks::UpdateValues values);

  SendResult update_velocity(float velocity);
  SendResult update_accel_magnitude(float magnitude);
  // Longitude first, as readings arrive from outside; true when a location was entered and its
  // trigger handed over.
  std::expected<bool, support::channel::SendError> update_location(float longitude, float latitude);
  // The location test: whether this reading has just entered a location.
  bool set_location(float longitude, float latitude);

  void start_new_mixer_thread();
  void ready_mixer(const std::function<void()>& after_each_track = {});
  // Ends the current mixer (Stop, Kill), clears the meters and empties the track table. Before
  // any mixer was connected nothing is sent to the placeholder channels and nothing is logged
  // about them.
  void delete_();

  // Replaces the senders to the mixer; dropping the old ones disconnects the previous mixer.
  void replace_mixer_senders(MixerSenders senders);

  float sample_rate() const { return sample_rate_; }
  const std::vector<vorla_descriptions::GeoLocation>& locations() const { return locations_; }
  void set_locations(std::vector<vorla_descriptions::GeoLocation> locations) { locations_ = std::move(locations); }
  const GeoState& geo_state() const { return geo_; }
  // Readings stay in an entered location until they lie this far beyond its radius (km; 0: the
  // plain location test).
  void set_place_margin(float km) { geo_.margin_km = km; }
  const std::unordered_map<std::string, StreamData>& tracks() const { return tracks_; }
  const EngineMirror& mirror() const { return mirror_; }

 private:
  std::unordered_map<std::string, StreamData> tracks_;
  std::vector<vorla_descriptions::GeoLocation> locations_;
  support::channel::Sender<mixer::MixerMessage> control_sender_;
  support::channel::Sender<mixer::TrackUpdateMessage> update_sender_;
  support::channel::Sender<mixer::TriggerMessage> trigger_sender_;
  support::channel::Sender<metering::MeterMessage> meter_sender_;
  GeoState geo_;
  EngineMirror mirror_;
  float sample_rate_ = static_cast<float>(vorla_descriptions::DEFAULT_SAMPLE_RATE);
  MixerLauncher launch_mixer_;
  bool had_mixer_ = false;  // false while the senders are the placeholders of engine creation
};

// The engine, exclusively locked for as long as this handle lives.
class LockedEngine {
 public:
  LockedEngine(std::unique_lock<std::shared_mutex> lock, VorlaEngine& engine)
      : lock_(std::move(lock)), engine_(&engine) {}
  VorlaEngine* operator->() const { return engine_; }
  VorlaEngine& operator*() const { return *engine_; }

 private:
  std::unique_lock<std::shared_mutex> lock_;
  VorlaEngine* engine_;
};

// ENGINE: created on first use; every user takes the exclusive side of its lock.
LockedEngine ENGINE();

}  // namespace vorla::engine
