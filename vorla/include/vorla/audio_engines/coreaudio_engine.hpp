#pragma once
// The output stream: creating, configuring, starting, stopping, re-rating and releasing the output
// unit that plays whatever a DataCallBack renders. It knows nothing about who renders. Everything
// here runs on the owner's thread; only the callback runs on the unit's.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vorla/audio_engines/data_callback.hpp"
#include "vorla/audio_engines/output_unit.hpp"
#include "vorla/stream_spec.hpp"

namespace vorla::audio_engines {

// An error that ends the owner of the stream. `logged` is set when its own line was already written.
struct FatalError {
  std::string text;  // display text
  bool logged = false;
};

// The stream description for an output format: float (or integer) packed interleaved samples.
StreamDescription stream_description_for(const StreamSpec& format);

// An output unit together with the callback it renders from. Releasing it stops the unit,
// uninitialises it and only then frees the callback, so no render call can outlive its callback.
// The platform-sounding name stays on Linux: it is part of the log lines and texts users and tests rely on.
class AudioUnit {
 public:
  AudioUnit(std::unique_ptr<OutputUnit> unit, std::unique_ptr<DataCallBack> callback);
  ~AudioUnit();
  AudioUnit(AudioUnit&&) noexcept = default;
  AudioUnit& operator=(AudioUnit&&) noexcept;
  AudioUnit(const AudioUnit&) = delete;
  AudioUnit& operator=(const AudioUnit&) = delete;

  OutputUnit& unit() { return *unit_; }
  DataCallBack& callback() { return *callback_; }

 private:
  void release() noexcept;
  std::unique_ptr<OutputUnit> unit_;
  std::unique_ptr<DataCallBack> callback_;
};

// One output stream: at most one unit at a time, absent until created and after release.
// The platform-sounding name stays on Linux: it names the log target and texts users and tests rely on.
class CoreAudioEngine {
 public:
  explicit CoreAudioEngine(OutputUnitFactory make_output_unit);
  ~CoreAudioEngine();
  CoreAudioEngine(const CoreAudioEngine&) = delete;
  CoreAudioEngine& operator=(const CoreAudioEngine&) = delete;

  // Creates, configures and installs a new unit in `output_format` rendering from `callback`; a
  // unit held before is released. Failures are logged and fatal for the owner.
  std::expected<void, FatalError> create_playback_stream(const StreamSpec& output_format,
                                                         std::unique_ptr<DataCallBack> callback);
  bool has_unit() const noexcept { return unit_.has_value(); }

  // Each of these logs its outcome and otherwise ignores a failure; without a unit they do nothing.
  // start: rendering begins. pause: rendering stops, the unit and its callback stay.
  void start();
  void pause();
  // Stops the unit and releases it together with its callback.
  void release();
  // Re-rates the unit. Without a unit the rate is only checked, for the next unit to be created
  // at. Returns whether the rate was taken.
  bool set_sample_rate(float rate);

  // Releases the unit without a log line (the owner is going away).
  void close() noexcept { unit_.reset(); }

 private:
  OutputUnitFactory make_output_unit_;
  std::optional<AudioUnit> unit_;
};

}  // namespace vorla::audio_engines
