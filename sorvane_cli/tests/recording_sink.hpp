#pragma once
// A command sink that only writes down what it was sent, for tests of every front end: the
// commands themselves, and each (with the meter reads) as a line of text.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/overloaded.hpp"
#include "vorla/commands.hpp"

namespace testing_support {

class RecordingSink final : public vorla::commands::Sink {
 public:
  std::vector<vorla::commands::Command> commands;
  std::vector<std::string> calls;
  // A load fails with this text when set; `on_load` decides instead when given.
  std::optional<std::string> add_album_error;
  std::function<vorla::commands::Outcome(const vorla::commands::LoadAlbum&)> on_load;
  std::optional<vorla::metering::RMSData> meter;
  // While false, send_with_album applies nothing, as before an album is loaded.
  bool album_loaded = true;

  vorla::commands::Outcome send(const vorla::commands::Command& command) override {
    namespace c = vorla::commands;
    commands.push_back(command);
    calls.push_back(describe(command));
    if (const auto* load = std::get_if<c::LoadAlbum>(&command)) {
      if (on_load) return on_load(*load);
      if (add_album_error) return std::unexpected(c::NotSent{c::NotSentReason::LoadFailed, vorla::IoError{*add_album_error}});
    }
    return c::Sent{};
  }

  std::vector<vorla::commands::Outcome> send_with_album(std::span<const vorla::commands::Command> batch) override {
    namespace c = vorla::commands;
    std::vector<c::Outcome> outcomes;
    for (const c::Command& command : batch) {
      outcomes.push_back(album_loaded ? send(command)
                                      : c::Outcome(std::unexpected(c::NotSent{c::NotSentReason::NoAlbum, {}})));
    }
    return outcomes;
  }

  std::optional<vorla::metering::RMSData> track_meter(const std::string& name) override {
    calls.push_back(fmt::format("meter {}", name));
    return meter;
  }

  // Readings as the engine takes them: 32-bit floats, longitude first.
  static std::string describe(const vorla::commands::Command& command) {
    namespace c = vorla::commands;
    return std::visit(
        support::Overloaded{
            [](const c::Velocity& v) { return fmt::format("velocity {}", v.value); },
            [](const c::Acceleration& a) { return fmt::format("accel {}", a.magnitude); },
            [](const c::Location& l) {
              return fmt::format("location {} {}", static_cast<float>(l.position.longitude),
                                 static_cast<float>(l.position.latitude));
            },
            [](const c::Pause&) { return std::string("pause"); },
            [](const c::Resume&) { return std::string("resume"); },
            [](const c::SampleRate& r) { return fmt::format("rate {}", r.rate); },
            [](const c::TrackPlugInParams& u) {
              return fmt::format("plug_in {} {} {} {}", u.track_name, u.word, u.value, u.value2);
            },
            [](const c::TrackSettings& u) {
              return fmt::format("settings {} {} {} {}", u.track_name, u.word, u.value, u.value2);
            },
            [](const c::LoadAlbum& l) { return fmt::format("add_album {}", l.directory); },
        },
        command);
  }
};

}  // namespace testing_support
