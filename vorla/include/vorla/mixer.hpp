#pragma once
// The mixer: owns the album's tracks on its own thread, applies control, update and trigger
// messages between blocks, mixes the active tracks and feeds the audio output and the meters.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "support/channel.hpp"
#include "vorla/metering.hpp"
#include "vorla/stream_spec.hpp"
#include "vorla/tracks/track.hpp"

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

struct TriggerAcceleration {
  float magnitude = 0.0f;
};
struct TriggerVelocity {
  float velocity = 0.0f;
};
struct TriggerGeo {
  std::uint32_t location_id = 0;
};
}  // namespace message

using MixerMessage = std::variant<message::Resume, message::Pause, message::Stop, message::SampleRate,
                                  message::AddTrack, message::Kill>;
using TriggerMessage = std::variant<message::TriggerAcceleration, message::TriggerVelocity, message::TriggerGeo>;

struct TrackUpdateMessage {
  std::string track_name;
  std::uint32_t word = 0;
  float value = 0.0f;
  float value2 = 0.0f;
};

inline constexpr std::size_t CONTROL_CAPACITY = 128;
inline constexpr std::size_t UPDATE_CAPACITY = 128;
inline constexpr std::size_t TRIGGER_CAPACITY = 1028;

struct MixerChannels {
  support::channel::Receiver<MixerMessage> control;
  support::channel::Receiver<TrackUpdateMessage> update;
  support::channel::Receiver<TriggerMessage> trigger;
  support::channel::Sender<metering::MeterMessage> meter;
};

// The body of the "vorla_mixer" thread: builds the mixer over the channels and runs it until
// Kill or until its channels are disconnected.
void run_mixer_thread(StreamSpec output_format, MixerChannels channels);

}  // namespace vorla::mixer
