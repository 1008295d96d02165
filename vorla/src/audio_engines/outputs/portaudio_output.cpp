// The output device through PortAudio: the default one, or one chosen by name. On a machine
// without sound hardware the ALSA and JACK back ends would print their own complaints to the
// terminal; their error handlers are silenced before PortAudio starts them.
#include <dlfcn.h>
#include <portaudio.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "audio_engines/log_target.hpp"
#include "portaudio_setup.hpp"
#include "support/float_format.hpp"
#include "support/logging.hpp"
#include "vorla/audio_engines/output_devices.hpp"
#include "vorla/audio_engines/output_unit.hpp"
#include "vorla_descriptions/audio_format.hpp"

namespace vorla::audio_engines {

namespace {

constexpr std::string_view TARGET = OUTPUT_LOG_TARGET;
constexpr unsigned long PERIOD_FRAMES = vorla_descriptions::BLOCK_FRAMES;  // one mixer block
// The JACK client's name, and so the prefix of its ports ("sorvane:out_0").
constexpr const char* JACK_CLIENT_NAME = "sorvane";

extern "C" void silent_alsa_handler(const char*, int, const char*, int, const char*, ...) {}
extern "C" void silent_jack_handler(const char*) {}

// PortAudio declares PaJack_SetClientName only when built with JACK; it is looked up rather than
// linked, so that a PortAudio without JACK still works.
using SetJackClientName = PaError (*)(const char*);
SetJackClientName jack_client_name_setter() {
  return reinterpret_cast<SetJackClientName>(dlsym(RTLD_DEFAULT, "PaJack_SetClientName"));
}

}  // namespace

void prepare_portaudio() {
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
    if (auto set = jack_client_name_setter()) set(JACK_CLIENT_NAME);
  });
}

bool portaudio_has_jack() { return jack_client_name_setter() != nullptr; }

namespace {

OutputError pa_error(std::string_view what, PaError error) {
  return OutputError{fmt::format("{}: {}", what, Pa_GetErrorText(error))};
}

class PortAudioOutputUnit final : public OutputUnit {
 public:
  PortAudioOutputUnit(std::string device_name, std::optional<double> latency)
      : device_name_(std::move(device_name)), latency_(latency) {}
  ~PortAudioOutputUnit() override { (void)uninitialize(); }

  std::expected<void, OutputError> initialize() override {
    if (initialized_) return {};
    prepare_portaudio();
    if (PaError error = Pa_Initialize(); error != paNoError) return std::unexpected(pa_error("Pa_Initialize", error));
    initialized_ = true;
    auto found = find_device();
    if (!found) {
      (void)uninitialize();
      return std::unexpected(found.error());
    }
    device_ = *found;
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

  // The named device, or the default output device.
  std::expected<AudioDevice, OutputError> find_device() const {
    const DeviceList list = list_devices_initialized();
    if (!device_name_.empty()) return choose_output_device(list, device_name_);
    const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    for (const auto& device : list.devices) {
      if (device.index == index) return device;
    }
    return std::unexpected(OutputError{"PortAudio found no default output device"});
  }

  std::expected<void, OutputError> open_stream() {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device_.index);
    if (info == nullptr) return std::unexpected(pa_error("Pa_GetDeviceInfo", paInvalidDevice));
    PaStreamParameters output{};
    output.device = device_.index;
    output.channelCount = static_cast<int>(format_.channels_per_frame);
    output.sampleFormat = paFloat32;
    // Without a setting, the latency PortAudio's own default stream would ask for.
    output.suggestedLatency = latency_.value_or(info->defaultHighOutputLatency);
    PaStream* stream = nullptr;
    PaError error = Pa_OpenStream(&stream, nullptr, &output, format_.sample_rate, PERIOD_FRAMES, paNoFlag,
                                  &pa_callback, this);
    if (error != paNoError) return std::unexpected(pa_error("Pa_OpenStream", error));
    stream_ = stream;
    if (support::log::enabled(support::log::Level::Info, TARGET)) {
      const PaStreamInfo* opened = Pa_GetStreamInfo(stream_);
      // The latency the device gives can differ from the one asked for (JACK's is its period).
      const double rate = opened ? opened->sampleRate : format_.sample_rate;
      const double latency = opened ? opened->outputLatency : output.suggestedLatency;
      support::log::info(TARGET,
                         "Audio output: portaudio, device \"{}\" ({}), {} Hz, latency {:.1f} ms (asked for {:.1f} ms)",
                         device_.name, device_.host_api, support::float_format::display(static_cast<float>(rate)),
                         latency * 1000.0, output.suggestedLatency * 1000.0);
    }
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

  const std::string device_name_;  // empty: the default output device
  const std::optional<double> latency_;
  AudioDevice device_;
  StreamDescription format_{};
  RenderCallback callback_{};
  PaStream* stream_ = nullptr;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<OutputUnit> make_portaudio_output_unit(std::string device_name, std::optional<double> latency) {
  return std::make_unique<PortAudioOutputUnit>(std::move(device_name), latency);
}

bool portaudio_output_device_available() {
  static const bool available = [] {
    prepare_portaudio();
    if (Pa_Initialize() != paNoError) return false;
    const bool found = Pa_GetDefaultOutputDevice() != paNoDevice;
    Pa_Terminate();
    return found;
  }();
  return available;
}

}  // namespace vorla::audio_engines
