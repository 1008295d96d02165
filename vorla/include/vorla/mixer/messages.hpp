#pragma once
// What the engine tells the mixer, on three bounded channels, and the channel ends the mixer
// holds: control (transport, sample rate, tracks), track updates and sensor triggers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/channel.hpp"
#include "vorla/metering.hpp"
#include "vorla/tracks/track.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace vorla::mixer {

namespace message {
struct Resume {};
struct Pause {};
struct Stop {};
struct SampleRate {
  float rate = 0.0f;
};
struct AddTrack {
  std::string tag;
  std::unique_ptr<tracks::Track> track;
};
struct Kill {};
// The album's places, for albums that ask for the listener's distance to them or for leaving
// them; sent by the album load (and when an update first asks), before any position reading.
struct Places {
  std::vector<vorla_descriptions::GeoLocation> locations;
};
// The last of a load's messages, after its tracks: what waited for them can be applied now.
struct TracksIn {};

struct TriggerAcceleration {
  float magnitude = 0.0f;
};
struct TriggerVelocity {
  float velocity = 0.0f;
};
struct TriggerGeo {
  std::uint32_t location_id = 0;
};
// The listener's position on the engine's flat projection (km from its origin) with that
// projection, so that the mixer measures its places the way the location test does. Only for
// albums that ask for it, after every location reading.
struct ListenerPosition {
  float x_km = 0.0f;
  float y_km = 0.0f;
  float reference_latitude = 0.0f;
  float reference_longitude = 0.0f;
  float km_per_degree_longitude = 0.0f;
  float km_per_degree_latitude = 0.0f;
};
// The listener has left the location (its margin included); only for albums that ask for it.
struct TriggerGeoExit {
  std::uint32_t location_id = 0;
};
}  // namespace message

using MixerMessage = std::variant<message::Resume, message::Pause, message::Stop, message::SampleRate,
                                  message::AddTrack, message::Kill, message::TracksIn, message::Places>;
using TriggerMessage = std::variant<message::TriggerAcceleration, message::TriggerVelocity, message::TriggerGeo,
                                    message::ListenerPosition, message::TriggerGeoExit>;

struct TrackUpdateMessage {
  std::string track_name;
  std::uint32_t word = 0;
  float value = 0.0f;
  float value2 = 0.0f;
};

// Messages move in and out of preallocated channel cells on the mixer thread: a throwing move
// there would leave a cell half-filled between two blocks.
static_assert(std::is_nothrow_move_constructible_v<MixerMessage> && std::is_nothrow_move_assignable_v<MixerMessage>);
static_assert(std::is_nothrow_move_constructible_v<TriggerMessage> && std::is_nothrow_move_assignable_v<TriggerMessage>);
static_assert(std::is_nothrow_move_constructible_v<TrackUpdateMessage> &&
              std::is_nothrow_move_assignable_v<TrackUpdateMessage>);

// The channel capacities are fixed by the engine's protocol, not tuned here: a front end relies on
// exactly this many messages fitting before a send is refused ("sending on a full channel"), and
// the trigger channel holds 1028, not 1024.
inline constexpr std::size_t CONTROL_CAPACITY = 128;
inline constexpr std::size_t UPDATE_CAPACITY = 128;
inline constexpr std::size_t TRIGGER_CAPACITY = 1028;

struct MixerChannels {
  support::channel::Receiver<MixerMessage> control;
  support::channel::Receiver<TrackUpdateMessage> update;
  support::channel::Receiver<TriggerMessage> trigger;
  support::channel::Sender<metering::MeterMessage> meter;
  // A load's tracks follow on the control channel, ended by TracksIn. Until then the mixer takes
  // nothing from the update and trigger channels: it picks among ready channels at random, and a
  // reading or an update taken before the tracks it is for would be lost.
  bool tracks_follow = false;
};

}  // namespace vorla::mixer
