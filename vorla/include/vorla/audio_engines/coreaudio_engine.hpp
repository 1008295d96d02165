#pragma once
// Creating, configuring, starting and releasing the output unit the mixer plays through.
// Everything here runs on the mixer thread; only the handler's data_callback runs on the unit's.
#include <expected>
#include <memory>
#include <optional>

#include "vorla/audio_engines/base_audio_engine.hpp"
#include "vorla/audio_engines/output_unit.hpp"
#include "vorla/stream_spec.hpp"

namespace vorla::audio_engines {

// The stream description for an output format: float (or integer) packed interleaved samples.
StreamDescription stream_description_for(const StreamSpec& format);

// An output unit together with the handler it renders from. Releasing it stops the unit,
// uninitialises it and only then frees the handler, so no callback can outlive its handler.
class AudioUnit {
 public:
  AudioUnit(std::unique_ptr<OutputUnit> unit, std::unique_ptr<mixer::MixerOutputHandler> handler);
  ~AudioUnit();
  AudioUnit(AudioUnit&&) noexcept = default;
  AudioUnit& operator=(AudioUnit&&) noexcept;
  AudioUnit(const AudioUnit&) = delete;
  AudioUnit& operator=(const AudioUnit&) = delete;

  OutputUnit& unit() { return *unit_; }
  mixer::MixerOutputHandler& handler() { return *handler_; }

 private:
  void release() noexcept;
  std::unique_ptr<OutputUnit> unit_;
  std::unique_ptr<mixer::MixerOutputHandler> handler_;
};

class CoreAudioEngine {
 public:
  virtual ~CoreAudioEngine() = default;

  // Creates, configures and installs a new unit rendering from `handler`; a unit held before is
  // released. Failures are logged and fatal for the mixer.
  std::expected<void, FatalError> create_playback_stream(std::unique_ptr<mixer::MixerOutputHandler> handler);
  // Starts the unit, creating it first (with a fresh handler) when there is none. Only a failure to
  // create the unit is fatal; a failed start is logged.
  std::expected<void, FatalError> play();

 protected:
  virtual std::optional<AudioUnit>& audio_unit_slot() = 0;
  virtual const StreamSpec& stream_format() const = 0;
  virtual std::unique_ptr<mixer::MixerOutputHandler> new_output_handler() = 0;
  virtual std::expected<std::unique_ptr<OutputUnit>, OutputError> make_output_unit() = 0;
};

}  // namespace vorla::audio_engines
