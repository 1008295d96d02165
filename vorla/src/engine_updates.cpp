// The engine's operations that hand a message to the mixer: transport, track updates and sensor
// readings. Each reports what became of its message; a failure is also logged here.
#include <cstdint>
#include <string>
#include <utility>

#include "support/logging.hpp"
#include "vorla/engine.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace vorla::engine {
namespace {

constexpr std::string_view TARGET = "vorla::engine";

namespace message = mixer::message;

std::string_view text(support::channel::SendError error) { return support::channel::describe(error); }

}  // namespace

// ---- transport and track updates ----

SendResult VorlaEngine::pause() {
  support::log::trace(TARGET, "Engine sending Pause message");
  auto sent = control_sender_.try_send(message::Pause{});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending Pause message to mixer: {}", text(sent.error()));
  } else {
    // The mirror changes only once the channel has accepted the message, so a failed send leaves
    // it at the last state that was really requested.
    mirror_.playing = false;
  }
  return sent;
}

SendResult VorlaEngine::resume() {
  support::log::trace(TARGET, "Engine sending Resume message");
  auto sent = control_sender_.try_send(message::Resume{});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending Resume message to mixer: {}", text(sent.error()));
  } else {
    mirror_.playing = true;
  }
  return sent;
}

SendResult VorlaEngine::set_sample_rate(float rate) {
  // Stored before the send and independent of its result, unlike the mirror fields, which wait for
  // success.
  sample_rate_ = rate;
  support::log::trace(TARGET, "Engine sending SampleRate message");
  auto sent = control_sender_.send(message::SampleRate{rate});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending SampleRate message to mixer: {}", text(sent.error()));
  }
  return sent;
}

// The word goes out as given. The mixer tells the two kinds of update apart by PARAMETER_MARKER
// alone, so a settings word must not have that bit set.
SendResult VorlaEngine::update_track_settings(std::string_view name, std::uint32_t word,
                                              tracks::UpdateValues values) {
  support::log::trace(TARGET, "Engine sending TrackUpdate Settings message");
  const auto [value, value2] = values;
  auto sent = update_sender_.send(mixer::TrackUpdateMessage{std::string(name), word, value, value2});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending TrackUpdateSettings message to mixer: {}", text(sent.error()));
  }
  return sent;
}

// Shares the update channel with update_track_settings(). The marker added here makes
// Mixer::apply() read the masked bits as a parameter code instead of passing the word on as
// settings; callers pass the bare code, and a word that already has the bit is unchanged.
SendResult VorlaEngine::update_track_plug_in_params(std::string_view name, std::uint32_t word,
                                                    tracks::UpdateValues values) {
  support::log::trace(TARGET, "Engine sending TrackUpdate Params message");
  const auto [value, value2] = values;
  auto sent = update_sender_.send(mixer::TrackUpdateMessage{
      std::string(name), word | vorla_descriptions::UpdateFlags::PARAMETER_MARKER, value, value2});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending TrackUpdate message to mixer: {}", text(sent.error()));
  }
  return sent;
}

// ---- sensor readings ----

SendResult VorlaEngine::update_velocity(float velocity) {
  auto sent = trigger_sender_.try_send(message::TriggerVelocity{velocity});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending TriggerVelocity message to mixer: {}", text(sent.error()));
  } else {
    // Follows the queued reading; the mixer keeps its own previous value to tell rising from
    // falling.
    mirror_.velocity = velocity;
  }
  return sent;
}

SendResult VorlaEngine::update_accel_magnitude(float magnitude) {
  auto sent = trigger_sender_.try_send(message::TriggerAcceleration{magnitude});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending TriggerAcceleration message to mixer: {}",
                        text(sent.error()));
  } else {
    mirror_.acceleration = magnitude;
  }
  return sent;
}

// Three results: false when no new location was entered and nothing was sent, true once TriggerGeo
// is queued, and an error when the channel refused it.
std::expected<bool, support::channel::SendError> VorlaEngine::update_location(float longitude, float latitude) {
  // The mirror keeps what was read; the engine's own arithmetic stays in 32-bit floats.
  mirror_.location = support::geo::Position{latitude, longitude};
  // Must run before the send: the next line dereferences current_location_id and relies on a true
  // result meaning that it is set.
  if (!set_location(longitude, latitude)) return false;
  auto sent = trigger_sender_.try_send(message::TriggerGeo{*geo_.current_location_id});
  if (!sent) {
    support::log::error(TARGET, "Engine error sending TriggerGeo message to mixer: {}", text(sent.error()));
    return std::unexpected(sent.error());
  }
  return true;
}

// Longitude comes first here, while geo::Position above takes latitude first. Both are plain
// floats, so swapped arguments would still compile.
bool VorlaEngine::set_location(float longitude, float latitude) {
  return locate(geo_, locations_, longitude, latitude);
}

}  // namespace vorla::engine
