#pragma once
// What a front end can ask of the engine, as one type: every front end (console, REST, IPC, OSC,
// gpsd, the panel, the renderer) turns its input into commands, and `apply` is the one place that
// turns a command into an engine operation. Readings stay any float here: the range checks of
// the front ends that want them (`validate`) run before a command is made.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/geo.hpp"
#include "vorla/error.hpp"
#include "vorla/metering.hpp"

namespace vorla::engine {
class VorlaEngine;
}

namespace vorla::commands {

struct Velocity {
  float value = 0.0f;  // m/s
};
struct Acceleration {
  float magnitude = 0.0f;  // m/s^2
};
struct Location {
  support::geo::Position position;
};
struct Pause {};
struct Resume {};
struct SampleRate {
  float rate = 0.0f;  // Hz
};
// `update_track_plug_in_params`: the word names a plug-in parameter.
struct TrackPlugInParams {
  std::string track_name;
  std::uint32_t word = 0;
  float value = 0.0f;
  float value2 = 0.0f;
};
// `update_track_settings`: the word names a track setting.
struct TrackSettings {
  std::string track_name;
  std::uint32_t word = 0;
  float value = 0.0f;
  float value2 = 0.0f;
};
struct LoadAlbum {
  std::string directory;
};

using Command = std::variant<Velocity, Acceleration, Location, Pause, Resume, SampleRate, TrackPlugInParams,
                             TrackSettings, LoadAlbum>;

// Why a command reached no mixer. The engine has logged the channel failures already.
enum class NotSentReason : std::uint8_t {
  NoAlbum,       // no album's tracks are loaded (the command was not tried)
  ChannelFull,   // the mixer's channel had no room for a reading
  Disconnected,  // no mixer is listening
  NoTrigger,     // a location that entered no new location: nothing to hand over
  LoadFailed,    // the album could not be loaded (`error` says why)
};
std::string_view describe(NotSentReason reason);

struct NotSent {
  NotSentReason reason = NotSentReason::Disconnected;
  std::optional<VorlaError> error;  // for LoadFailed
};
// The load error's own text, or the reason's.
std::string describe(const NotSent& not_sent);

// A command that was handed over; a loaded album names its tracks.
struct Sent {
  std::vector<std::string> tracks;
};

using Outcome = std::expected<Sent, NotSent>;

// Applies one command to `engine` as one engine operation; the caller holds the engine lock.
// Nothing the engine takes is refused here. A loaded album is not resumed: front ends that play
// it send Resume themselves.
Outcome apply(engine::VorlaEngine& engine, const Command& command);

// Loads the album with the outcome's log lines of the front ends (the tracks' count, or the error).
std::expected<std::vector<std::string>, VorlaError> load_album_logged(engine::VorlaEngine& engine,
                                                                      std::string_view directory);

// Where front ends send their commands. The player's sink takes the global engine's lock for each
// command; tests record what they were sent.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Outcome send(const Command& command) = 0;
  // Applies the commands in order under one hold of the engine, or none of them (each NotSent
  // NoAlbum) while no album's tracks are loaded: for live readings that mean nothing before an album.
  virtual std::vector<Outcome> send_with_album(std::span<const Command> commands) = 0;
  // The one read the remote front ends make beside their commands: a copy of the track's meter,
  // or nothing when it has none.
  virtual std::optional<metering::RMSData> track_meter(const std::string& name) = 0;
};

// The range checks our own front ends (OSC, gpsd, the panel, /api/) run before making a command:
// a velocity or acceleration reading must be finite and within 0..MAX_READING (m/s, m/s^2), a
// position finite and within +-90 degrees latitude, +-180 longitude. The text says why not.
inline constexpr float MAX_READING = 100.0f;
std::optional<std::string> validate(const Command& command);

}  // namespace vorla::commands
