// The machine's default output device through PortAudio. On a machine without sound hardware the
// ALSA and JACK back ends would print their own complaints to the terminal; their error handlers
// are silenced before PortAudio starts them.
#include <dlfcn.h>
#include <portaudio.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "vorla/audio_engines/output_unit.hpp"

namespace vorla::audio_engines {

namespace {

constexpr unsigned long PERIOD_FRAMES = 256;

extern "C" void silent_alsa_handler(const char*, int, const char*, int, const char*, ...) {}
extern "C" void silent_jack_handler(const char*) {}

void silence_audio_library_noise() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a JACK server there is nothing to connect to; do not try to start one.
    setenv("JACK_NO_START_SERVER", "1", 0);
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    if (void* alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_LOCAL)) {
      using SetHandler = int (*)(AlsaHandler);
      if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"))) set(&silent_alsa_handler);
    }
    if (void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL)) {
      using SetFunction = void (*)(void (*)(const char*));
      if (auto set = reinterpret_cast<SetFunction>(dlsym(jack, "jack_set_error_function"))) set(&silent_jack_handler);
      if (auto set = reinterpret_cast<SetFunction>(dlsym(jack, "jack_set_info_function"))) set(&silent_jack_handler);
    }
    // The handles stay open: the handlers must outlive every later use of the libraries.
  });
}

OutputError pa_error(std::string_view what, PaError error) {
  return OutputError{fmt::format("{}: {}", what, Pa_GetErrorText(error))};
}

class PortAudioOutputUnit final : public OutputUnit {
 public:
  ~PortAudioOutputUnit() override { (void)uninitialize(); }

  std::expected<void, OutputError> initialize() override {
    if (initialized_) return {};
    silence_audio_library_noise();
    if (PaError error = Pa_Initialize(); error != paNoError) return std::unexpected(pa_error("Pa_Initialize", error));
    initialized_ = true;
    if (Pa_GetDefaultOutputDevice() == paNoDevice) {
      (void)uninitialize();
      return std::unexpected(OutputError{"PortAudio found no default output device"});
    }
    return {};
  }
  std::expected<void, OutputError> set_stream_format(const StreamDescription& format) override {
    if (!format.is_interleaved_float32()) {
      return std::unexpected(OutputError{"the PortAudio output plays interleaved 32-bit float samples only"});
    }
    if (auto checked = check_sample_rate(format.sample_rate); !checked) return checked;
    format_ = format;
    return reopen_if_open();
  }
  std::expected<StreamDescription, OutputError> get_stream_format() const override { return format_; }
  std::expected<void, OutputError> set_render_callback(RenderCallback callback) override {
    if (stream_ != nullptr && Pa_IsStreamActive(stream_) == 1) {
      return std::unexpected(OutputError{"cannot change the render callback while running"});
    }
    callback_ = callback;
    return {};
  }
  std::expected<void, OutputError> set_sample_rate(double rate) override {
    if (auto checked = check_sample_rate(rate); !checked) return checked;
    const double previous = format_.sample_rate;
    format_.sample_rate = rate;
    auto reopened = reopen_if_open();
    if (!reopened) format_.sample_rate = previous;
    return reopened;
  }
  std::expected<void, OutputError> start() override {
    if (!initialized_) return std::unexpected(OutputError{"output unit not initialised"});
    if (callback_.render == nullptr) return std::unexpected(OutputError{"no render callback set"});
    if (stream_ == nullptr) {
      if (auto opened = open_stream(); !opened) return opened;
    }
    if (Pa_IsStreamActive(stream_) == 1) return {};
    if (PaError error = Pa_StartStream(stream_); error != paNoError) return std::unexpected(pa_error("Pa_StartStream", error));
    return {};
  }
  std::expected<void, OutputError> stop() override {
    if (stream_ == nullptr || Pa_IsStreamStopped(stream_) == 1) return {};
    // Pa_StopStream returns after the last callback has finished.
    if (PaError error = Pa_StopStream(stream_); error != paNoError) return std::unexpected(pa_error("Pa_StopStream", error));
    return {};
  }
  std::expected<void, OutputError> uninitialize() override {
    close_stream();
    if (initialized_) {
      Pa_Terminate();
      initialized_ = false;
    }
    return {};
  }

 private:
  static int pa_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                         PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioOutputUnit*>(user);
    auto* samples = static_cast<float*>(output);
    // PortAudio hands over undefined memory; a short render must play silence, not noise.
    std::memset(samples, 0, frames * self->format_.channels_per_frame * sizeof(float));
    self->callback_.render(self->callback_.context, samples, static_cast<std::uint32_t>(frames));
    return paContinue;
  }

  std::expected<void, OutputError> open_stream() {
    PaStream* stream = nullptr;
    PaError error = Pa_OpenDefaultStream(&stream, 0, static_cast<int>(format_.channels_per_frame), paFloat32,
                                         format_.sample_rate, PERIOD_FRAMES, &pa_callback, this);
    if (error != paNoError) return std::unexpected(pa_error("Pa_OpenDefaultStream", error));
    stream_ = stream;
    return {};
  }
  void close_stream() {
    if (stream_ == nullptr) return;
    Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }
  // A new rate or format needs a new stream; a running one keeps running.
  std::expected<void, OutputError> reopen_if_open() {
    if (stream_ == nullptr) return {};
    const bool active = Pa_IsStreamActive(stream_) == 1;
    close_stream();
    if (auto opened = open_stream(); !opened) return opened;
    if (active) {
      if (PaError error = Pa_StartStream(stream_); error != paNoError) return std::unexpected(pa_error("Pa_StartStream", error));
    }
    return {};
  }

  StreamDescription format_{};
  RenderCallback callback_{};
  PaStream* stream_ = nullptr;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<OutputUnit> make_portaudio_output_unit() { return std::make_unique<PortAudioOutputUnit>(); }

bool portaudio_output_device_available() {
  static const bool available = [] {
    silence_audio_library_noise();
    if (Pa_Initialize() != paNoError) return false;
    const bool found = Pa_GetDefaultOutputDevice() != paNoDevice;
    Pa_Terminate();
    return found;
  }();
  return available;
}

}  // namespace vorla::audio_engines
