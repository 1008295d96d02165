#include "vorla/audio_engines/coreaudio_engine.hpp"

#include "support/logging.hpp"

namespace vorla::audio_engines {

namespace {
constexpr std::string_view TARGET = "vorla::audio_engines::coreaudio_engine";
constexpr std::string_view MIXER_TARGET = "vorla::mixer";
constexpr const char* NO_STREAM_FORMAT = "Could not get stream format from AudioUnit";

FatalError fatal_logged(std::string text) { return FatalError{std::move(text), true}; }
}  // namespace

StreamDescription stream_description_for(const StreamSpec& format) {
  StreamDescription description;
  const bool is_float = format.sample_format == SampleFormat::Float;
  const std::uint32_t channels = format.channels > 0 ? static_cast<std::uint32_t>(format.channels) : 2;
  description.sample_rate = static_cast<double>(format.sample_rate);
  description.format_id = StreamDescription::FORMAT_LINEAR_PCM;
  description.format_flags =
      is_float ? StreamDescription::FLAG_IS_FLOAT | StreamDescription::FLAG_IS_PACKED : StreamDescription::FLAG_IS_PACKED;
  description.bytes_per_packet = is_float ? 8 : 4;
  description.frames_per_packet = 1;
  description.bytes_per_frame = is_float ? 8 : 4;
  description.channels_per_frame = channels;
  description.bits_per_channel = description.bytes_per_frame / channels * 8;
  description.reserved = 0;
  return description;
}

AudioUnit::AudioUnit(std::unique_ptr<OutputUnit> unit, std::unique_ptr<mixer::MixerOutputHandler> handler)
    : unit_(std::move(unit)), handler_(std::move(handler)) {}

AudioUnit::~AudioUnit() { release(); }

AudioUnit& AudioUnit::operator=(AudioUnit&& other) noexcept {
  if (this != &other) {
    release();
    unit_ = std::move(other.unit_);
    handler_ = std::move(other.handler_);
  }
  return *this;
}

void AudioUnit::release() noexcept {
  if (unit_) {
    (void)unit_->stop();
    (void)unit_->uninitialize();
    unit_.reset();
  }
  handler_.reset();
}

std::expected<void, FatalError> CoreAudioEngine::create_playback_stream(std::unique_ptr<mixer::MixerOutputHandler> handler) {
  auto created = make_output_unit();
  if (!created) {
    support::log::error(TARGET, "Error creating Output AudioUnit: {}", created.error().message);
    return std::unexpected(fatal_logged(created.error().message));
  }
  // From here on the unit and its handler are released together, whatever fails.
  OutputUnit& unit = **created;
  AudioUnit audio_unit(std::move(*created), std::move(handler));
  if (auto initialized = unit.initialize(); !initialized) {
    support::log::error(TARGET, "Error creating Output AudioUnit: {}", initialized.error().message);
    return std::unexpected(fatal_logged(initialized.error().message));
  }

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

  if (auto set = unit.set_stream_format(stream_description_for(stream_format())); !set) {
    support::log::error(TARGET, "Error setting stream format property on AudioUnit: {}", set.error().message);
    return std::unexpected(fatal_logged(set.error().message));
  }
  if (!log_format("Stream Format set successfully! Format now ")) return std::unexpected(fatal_logged(NO_STREAM_FORMAT));

  auto registered = [&]() -> std::expected<void, OutputError> {
    auto format = unit.get_stream_format();
    if (!format) return std::unexpected(format.error());
    if (!format->is_interleaved_float32()) {
      return std::unexpected(OutputError{"the unit's output format is not interleaved 32-bit float: " + describe(*format)});
    }
    return unit.set_render_callback(render_callback_for(audio_unit.handler()));
  }();
  if (!registered) {
    support::log::error(MIXER_TARGET, "Error setting AudioUnit Render CallBack: {}", registered.error().message);
    return std::unexpected(fatal_logged(registered.error().message));
  }

  audio_unit_slot() = std::move(audio_unit);
  return {};
}

std::expected<void, FatalError> CoreAudioEngine::play() {
  if (!audio_unit_slot()) {
    if (auto created = create_playback_stream(new_output_handler()); !created) return created;
    return play();
  }
  if (auto started = audio_unit_slot()->unit().start(); started) {
    support::log::debug(TARGET, "Play Successful");
  } else {
    support::log::error(TARGET, "Error starting AudioUnit {}", started.error().message);
  }
  return {};
}

}  // namespace vorla::audio_engines
