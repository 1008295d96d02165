/*
 * Opens an output unit, gives it a stream format and a render callback, and then starts, pauses,
 * re-rates and releases it. create_playback_stream works on a local AudioUnit and moves it into
 * unit_ only after every step has succeeded, so the other methods find either a fully set up unit
 * or none. Setup failures are logged and returned as a FatalError; start, pause and release only
 * log theirs, and set_sample_rate also returns false.
 */
#include "vorla/audio_engines/coreaudio_engine.hpp"

#include "audio_engines/log_target.hpp"
#include "support/float_format.hpp"
#include "support/logging.hpp"

namespace vorla::audio_engines {

namespace {
constexpr std::string_view TARGET = OUTPUT_LOG_TARGET;
// A failed registration is reported under the renderer's log target, beside its other lines.
constexpr std::string_view RENDER_CALLBACK_TARGET = "vorla::mixer";
constexpr const char* NO_STREAM_FORMAT = "Could not get stream format from AudioUnit";

// Call this only after the error line has been logged, as each caller here does.
FatalError fatal_logged(std::string text) { return FatalError{std::move(text), true}; }
}  // namespace

StreamDescription stream_description_for(const StreamSpec& format) {
  StreamDescription description;
  const bool is_float = format.sample_format == SampleFormat::Float;
  // A count of zero or less becomes stereo, which also keeps the division for bits_per_channel
  // from dividing by zero.
  const std::uint32_t channels = format.channels > 0 ? static_cast<std::uint32_t>(format.channels) : 2;
  description.sample_rate = static_cast<double>(format.sample_rate);
  description.format_id = StreamDescription::FORMAT_LINEAR_PCM;
  description.format_flags =
      is_float ? StreamDescription::FLAG_IS_FLOAT | StreamDescription::FLAG_IS_PACKED : StreamDescription::FLAG_IS_PACKED;
  description.bytes_per_packet = is_float ? 8 : 4;
  description.frames_per_packet = 1;
  description.bytes_per_frame = is_float ? 8 : 4;
  description.channels_per_frame = channels;
  // Float stereo gives 8 / 2 * 8 = 32 bits, and any other stereo format 4 / 2 * 8 = 16.
  description.bits_per_channel = description.bytes_per_frame / channels * 8;
  description.reserved = 0;
  return description;
}

// Takes ownership of both. The callback stays at the same heap address when the AudioUnit is
// moved, so the pointer registered with the unit remains valid.
AudioUnit::AudioUnit(std::unique_ptr<OutputUnit> unit, std::unique_ptr<DataCallBack> callback)
    : unit_(std::move(unit)), callback_(std::move(callback)) {}

AudioUnit::~AudioUnit() { release(); }

AudioUnit& AudioUnit::operator=(AudioUnit&& other) noexcept {
  // Without this test a self-assignment would release the very unit it is meant to keep.
  if (this != &other) {
    release();
    unit_ = std::move(other.unit_);
    callback_ = std::move(other.callback_);
  }
  return *this;
}

// The unit is stopped and destroyed before the callback, because it holds a bare pointer to the
// callback and may call it until stopped. A moved-from object has neither, so this does nothing.
void AudioUnit::release() noexcept {
  if (unit_) {
    (void)unit_->stop();
    (void)unit_->uninitialize();
    unit_.reset();
  }
  callback_.reset();
}

CoreAudioEngine::CoreAudioEngine(OutputUnitFactory make_output_unit) : make_output_unit_(std::move(make_output_unit)) {}

CoreAudioEngine::~CoreAudioEngine() { close(); }

std::expected<void, FatalError> CoreAudioEngine::create_playback_stream(const StreamSpec& output_format,
                                                                        std::unique_ptr<DataCallBack> callback) {
  // Calling an empty std::function would throw, so a missing factory is turned into an ordinary
  // error.
  auto created = make_output_unit_ ? make_output_unit_()
                                   : std::unexpected(OutputError{"no output unit factory"});
  if (!created) {
    support::log::error(TARGET, "Error creating Output AudioUnit: {}", created.error().message);
    return std::unexpected(fatal_logged(created.error().message));
  }
  // From here on the unit and its callback are released together, whatever fails.
  OutputUnit& unit = **created;
  // The reference above names the heap object, so it stays valid through this move and the last
  // one into unit_.
  AudioUnit audio_unit(std::move(*created), std::move(callback));
  if (auto initialized = unit.initialize(); !initialized) {
    support::log::error(TARGET, "Error creating Output AudioUnit: {}", initialized.error().message);
    return std::unexpected(fatal_logged(initialized.error().message));
  }

  // Returns false only when the format cannot be read. With Info logging off it does not ask the
  // unit at all, so the caller simply goes on.
  auto log_format = [&](std::string_view message) -> bool {
    if (!support::log::enabled(support::log::Level::Info, TARGET)) return true;
    auto format = unit.get_stream_format();
    if (!format) {
      support::log::error(TARGET, "{}", NO_STREAM_FORMAT);
      return false;
    }
    support::log::info(TARGET, "{}{}", message, describe(*format));
    return true;
  };
  if (!log_format("Created AudioUnit with stream format ")) return std::unexpected(fatal_logged(NO_STREAM_FORMAT));

  if (auto set = unit.set_stream_format(stream_description_for(output_format)); !set) {
    support::log::error(TARGET, "Error setting stream format property on AudioUnit: {}", set.error().message);
    return std::unexpected(fatal_logged(set.error().message));
  }
  if (!log_format("Stream Format set successfully! Format now ")) return std::unexpected(fatal_logged(NO_STREAM_FORMAT));

  // Checks the format the unit reports rather than the one requested, since the callback is handed
  // a float buffer. An integer format that the unit accepted is refused here.
  auto registered = [&]() -> std::expected<void, OutputError> {
    auto format = unit.get_stream_format();
    if (!format) return std::unexpected(format.error());
    if (!format->is_interleaved_float32()) {
      return std::unexpected(OutputError{"the unit's output format is not interleaved 32-bit float: " + describe(*format)});
    }
    return unit.set_render_callback(render_callback_for(audio_unit.callback()));
  }();
  if (!registered) {
    support::log::error(RENDER_CALLBACK_TARGET, "Error setting AudioUnit Render CallBack: {}", registered.error().message);
    return std::unexpected(fatal_logged(registered.error().message));
  }

  // An earlier stream is released by this assignment and not before, so a failed call leaves it as
  // it was. The new unit is not running yet; that takes start().
  unit_ = std::move(audio_unit);
  return {};
}

void CoreAudioEngine::start() {
  if (!unit_) return;
  if (auto started = unit_->unit().start(); started) {
    support::log::debug(TARGET, "Play Successful");
  } else {
    support::log::error(TARGET, "Error starting AudioUnit {}", started.error().message);
  }
}

// Keeps the unit and its callback, so start() can resume the same stream.
void CoreAudioEngine::pause() {
  if (!unit_) return;
  if (auto stopped = unit_->unit().stop(); stopped) {
    support::log::debug(TARGET, "Pause Successful");
  } else {
    support::log::error(TARGET, "Error stopping AudioUnit {}", stopped.error().message);
  }
}

void CoreAudioEngine::release() {
  if (!unit_) return;
  // Stopped here first so that a failure is logged; the stop made when the AudioUnit is destroyed
  // drops its result. The unit goes either way.
  if (auto stopped = unit_->unit().stop(); !stopped) {
    support::log::error(TARGET, "Error stopping AudioUnit {}", stopped.error().message);
  }
  unit_.reset();
}

// With no stream the rate is only checked, not stored: a valid one returns true without any
// effect, and a NaN is refused just as it would be later.
bool CoreAudioEngine::set_sample_rate(float rate) {
  const auto hz = static_cast<double>(rate);
  auto set = unit_ ? unit_->unit().set_sample_rate(hz) : check_sample_rate(hz);
  if (!set) {
    support::log::error(TARGET, "Error setting AudioUnit SampleRate {}", set.error().message);
    return false;
  }
  if (unit_) support::log::info(TARGET, "Set AudioUnit SampleRate to {}", support::float_format::display(rate));
  return true;
}

}  // namespace vorla::audio_engines
