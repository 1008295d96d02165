// The one way a command becomes an engine operation, and the range checks of our own front ends.
#include "vorla/commands.hpp"

#include <cmath>

#include <fmt/format.h>

#include "support/float_format.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "vorla/engine.hpp"

namespace vorla::commands {
namespace {

constexpr std::string_view INTERFACE_TARGET = "vorla::interface";

// Folds a channel failure into the front ends' reasons: Full becomes ChannelFull and any other
// send error counts as Disconnected. The error field stays empty, so describe() falls back to the
// fixed text of the reason.
NotSent not_sent(support::channel::SendError error) {
  return NotSent{error == support::channel::SendError::Full ? NotSentReason::ChannelFull
                                                            : NotSentReason::Disconnected,
                 std::nullopt};
}

// For operations that only queue a message: Sent{} tells that the channel took it, not that the
// mixer has acted on it yet.
Outcome outcome(const engine::SendResult& sent) {
  if (!sent) return std::unexpected(not_sent(sent.error()));
  return Sent{};
}

std::optional<std::string> check_reading(std::string_view what, float value, std::string_view unit) {
  using support::float_format::display;
  // This test has to come first: NaN makes both comparisons below false and would otherwise be
  // accepted.
  if (!std::isfinite(value)) return fmt::format("{} {} is not a finite number", what, display(value));
  if (value < 0.0f) return fmt::format("{} {} {} is negative", what, display(value), unit);
  // The limit itself is accepted, as is zero; only a value strictly above MAX_READING is refused.
  if (value > MAX_READING) {
    return fmt::format("{} {} {} is above {} {}", what, display(value), unit, display(MAX_READING), unit);
  }
  return std::nullopt;
}

}  // namespace

std::string_view describe(NotSentReason reason) {
  switch (reason) {
    case NotSentReason::NoAlbum: return "no album is loaded";
    case NotSentReason::ChannelFull: return "the mixer's channel is full";
    case NotSentReason::Disconnected: return "no mixer is listening";
    case NotSentReason::NoTrigger: return "no new location was entered";
    case NotSentReason::LoadFailed: return "the album could not be loaded";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that checks enum switches can point out a reason without a text.
  return "not sent";
}

std::string describe(const NotSent& not_sent) {
  // A carried error wins over the reason. apply() attaches one only for LoadFailed, where it tells
  // what went wrong with the album.
  return not_sent.error ? to_string(*not_sent.error) : std::string(describe(not_sent.reason));
}

// Hands the result on unchanged after logging it, so callers need not log the load a second time.
std::expected<std::vector<std::string>, VorlaError> load_album_logged(engine::VorlaEngine& engine,
                                                                      std::string_view directory) {
  auto result = engine.load_album(directory);
  if (!result) {
    support::log::error(INTERFACE_TARGET, "{}", to_string(result.error()));
  } else {
    support::log::info(INTERFACE_TARGET, "Album loaded successfully. Tracks: {}", result->size());
  }
  return result;
}

// There is no catch-all handler, so a new Command alternative without its own handler fails to
// compile. Ranges are not checked here; a front end that wants them checked calls validate()
// first.
Outcome apply(engine::VorlaEngine& engine, const Command& command) {
  return std::visit(
      support::Overloaded{
          [&](const Velocity& velocity) { return outcome(engine.update_velocity(velocity.value)); },
          [&](const Acceleration& acceleration) {
            return outcome(engine.update_accel_magnitude(acceleration.magnitude));
          },
          [&](const Location& location) -> Outcome {
            // The location test works in 32-bit floats, longitude first.
            auto entered = engine.update_location(static_cast<float>(location.position.longitude),
                                                  static_cast<float>(location.position.latitude));
            if (!entered) return std::unexpected(not_sent(entered.error()));
            // Here the operation itself succeeded but yielded false: no message went to the mixer,
            // and the caller hears that as NoTrigger rather than as Sent.
            if (!*entered) return std::unexpected(NotSent{NotSentReason::NoTrigger, std::nullopt});
            return Sent{};
          },
          [&](const Pause&) { return outcome(engine.pause()); },
          [&](const Resume&) { return outcome(engine.resume()); },
          [&](const SampleRate& rate) { return outcome(engine.set_sample_rate(rate.rate)); },
          [&](const TrackPlugInParams& update) {
            return outcome(engine.update_track_plug_in_params(update.track_name, update.word,
                                                              {update.value, update.value2}));
          },
          [&](const TrackSettings& update) {
            return outcome(
                engine.update_track_settings(update.track_name, update.word, {update.value, update.value2}));
          },
          [&](const LoadAlbum& load) -> Outcome {
            auto loaded = load_album_logged(engine, load.directory);
            if (!loaded) return std::unexpected(NotSent{NotSentReason::LoadFailed, std::move(loaded.error())});
            // The only Sent that carries a payload; the other commands return it empty.
            return Sent{std::move(*loaded)};
          },
      },
      command);
}

// An empty result means that the command is acceptable. Unlike apply(), this visitor ends in a
// catch-all, so a new command type passes unchecked until it gets a handler of its own.
std::optional<std::string> validate(const Command& command) {
  return std::visit(
      support::Overloaded{
          [](const Velocity& velocity) { return check_reading("velocity", velocity.value, "m/s"); },
          [](const Acceleration& acceleration) {
            return check_reading("acceleration", acceleration.magnitude, "m/s^2");
          },
          [](const Location& location) -> std::optional<std::string> {
            const auto [latitude, longitude] = location.position;
            // Tested before the ranges because NaN would slip through all four comparisons below.
            if (!std::isfinite(latitude) || !std::isfinite(longitude)) {
              return fmt::format("position {}, {} is not finite", latitude, longitude);
            }
            // Both ends are inclusive: 90 passes, 90.5 is refused.
            if (latitude < -90.0 || latitude > 90.0) return fmt::format("latitude {} is not within -90..90", latitude);
            if (longitude < -180.0 || longitude > 180.0) {
              return fmt::format("longitude {} is not within -180..180", longitude);
            }
            return std::nullopt;
          },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      command);
}

}  // namespace vorla::commands
