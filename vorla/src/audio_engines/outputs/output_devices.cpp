// PortAudio's host APIs and devices, the choice of an output device by name, and the start-up
// check of the output settings.
#include "vorla/audio_engines/output_devices.hpp"

#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "portaudio_setup.hpp"
#include "support/float_format.hpp"

namespace vorla::audio_engines {

namespace {

constexpr double MAX_LATENCY_SECONDS = 10.0;

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

std::string rate_text(double rate) { return support::float_format::display(static_cast<float>(rate)); }

// One line per candidate, for an error that asks the user to pick one of them.
std::string candidates_text(const DeviceList& list) {
  // Uses the same output-channel filter as choose_output_device, so the error offers only names
  // that can be chosen.
  std::string text;
  for (const auto& device : list.devices) {
    if (device.output_channels <= 0) continue;
    text += fmt::format("\n  {} ({}, {} output channels)", quoted(device.name), device.host_api, device.output_channels);
  }
  if (text.empty()) text = "\n  (none)";
  if (list.jack_server_missing) text += "\nNo JACK server is running, so no JACK device is listed.";
  return text;
}

}  // namespace

// Needs a successful Pa_Initialize that is still in force. list_devices wraps it in its own start
// and stop, while the output unit calls it inside the session it keeps open.
DeviceList list_devices_initialized() {
  DeviceList list;
  list.version = Pa_GetVersionText();
  const PaHostApiIndex default_api = Pa_GetDefaultHostApi();
  // PortAudio reports a failed count as a negative number, which ends the loop at once and leaves
  // the list empty; the device loop below relies on the same.
  for (PaHostApiIndex api = 0; api < Pa_GetHostApiCount(); ++api) {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    if (info == nullptr) continue;
    list.host_apis.push_back(HostApi{info->name, api == default_api});
  }
  const PaDeviceIndex default_output = Pa_GetDefaultOutputDevice();
  for (PaDeviceIndex index = 0; index < Pa_GetDeviceCount(); ++index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr) continue;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    // The index is kept because the output unit later opens its stream by it and finds the default
    // device through it.
    list.devices.push_back(AudioDevice{index, info->name, api != nullptr ? api->name : "?", info->maxOutputChannels,
                                       info->maxInputChannels, info->defaultSampleRate, index == default_output});
  }
  // Two facts are needed: PortAudio was built with JACK, yet the lookup gives a negative error
  // code because that host API did not come up. A build without JACK gives no such hint.
  list.jack_server_missing = portaudio_has_jack() && Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0;
  return list;
}

std::expected<DeviceList, OutputError> list_devices() {
  prepare_portaudio();
  if (PaError error = Pa_Initialize(); error != paNoError) {
    return std::unexpected(OutputError{fmt::format("Pa_Initialize: {}", Pa_GetErrorText(error))});
  }
  // The list has to be filled before Pa_Terminate, which invalidates the info structures it is
  // read from. PortAudio counts its initializations, so this pair leaves a stream opened elsewhere
  // in the process running.
  DeviceList list = list_devices_initialized();
  Pa_Terminate();
  return list;
}

std::string format_device_list(const DeviceList& list) {
  std::string text = list.version + "\n";
  for (const auto& api : list.host_apis) {
    text += fmt::format("{}{}\n", api.name, api.is_default ? " (default host API)" : "");
    bool any = false;
    for (const auto& device : list.devices) {
      // Devices are grouped by comparing API names, so one recorded with "?" for lack of API info
      // appears under no heading.
      if (device.host_api != api.name) continue;
      any = true;
      text += fmt::format("  {}: {} output channels, {} input channels, default rate {} Hz{}\n", quoted(device.name),
                          device.output_channels, device.input_channels, rate_text(device.default_rate),
                          device.default_output ? " (default output)" : "");
    }
    if (!any) text += "  (no devices)\n";
  }
  if (list.host_apis.empty()) text += "No host API found.\n";
  if (list.jack_server_missing) text += "JACK: no server is running (its devices are listed while one runs)\n";
  return text;
}

// An exact name beats a partial one, and a partial one counts only if it is unique. With outputs
// "USB" and "USB Audio", "USB" picks the first although both contain it, "Audio" picks the second,
// and "US" is refused as ambiguous. Matching is case-sensitive. An empty name is contained in
// every device name, so callers handle it beforehand.
std::expected<AudioDevice, OutputError> choose_output_device(const DeviceList& list, std::string_view name) {
  std::vector<const AudioDevice*> exact;
  std::vector<const AudioDevice*> containing;
  for (const auto& device : list.devices) {
    if (device.output_channels <= 0) continue;
    if (device.name == name) exact.push_back(&device);
    if (device.name.find(name) != std::string::npos) containing.push_back(&device);
  }
  if (exact.size() == 1) return *exact.front();
  if (exact.empty() && containing.size() == 1) return *containing.front();
  // Two devices with the same full name, for instance under two host APIs, also end here, since
  // nothing in the name tells them apart.
  const bool ambiguous = exact.size() > 1 || containing.size() > 1;
  return std::unexpected(
      OutputError{fmt::format("SORVANE_AUDIO_OUTPUT: {} output device is named {}; the output devices are:{}",
                              ambiguous ? "more than one" : "no", quoted(name), candidates_text(list))});
}

std::expected<std::optional<double>, OutputError> parse_latency(std::string_view text) {
  // No value means that the setting is absent and the output unit takes the device's default high
  // latency; "0" is different, an explicit request for zero.
  if (text.empty()) return std::nullopt;
  double seconds = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check rejects trailing text, so "0.05" passes and "0.05s" does not. from_chars also
  // accepts "inf" and "nan", hence the finiteness test.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0.0 ||
      seconds > MAX_LATENCY_SECONDS) {
    return std::unexpected(OutputError{fmt::format(
        "SORVANE_AUDIO_LATENCY: {} is not a latency in seconds from 0 to {}", quoted(text), MAX_LATENCY_SECONDS)});
  }
  return seconds;
}

// Reports the first problem found. The latency is checked whatever the output kind, and PortAudio
// is started only when a device is named, because only then is there a name to look up.
std::expected<void, OutputError> check_output_environment() {
  const char* latency = std::getenv("SORVANE_AUDIO_LATENCY");
  // getenv returns null for an unset variable, and a string_view must not be built from null, so
  // unset is treated like empty.
  if (auto parsed = parse_latency(latency ? latency : ""); !parsed) return std::unexpected(parsed.error());
  const char* value = std::getenv("SORVANE_AUDIO_OUTPUT");
  auto kind = parse_output_kind(value ? std::string_view(value) : std::string_view());
  if (!kind) return std::unexpected(kind.error());
  const auto* portaudio = std::get_if<output_kind::PortAudio>(&*kind);
  if (portaudio == nullptr || portaudio->device.empty()) return {};
  auto list = list_devices();
  if (!list) return std::unexpected(list.error());
  if (auto chosen = choose_output_device(*list, portaudio->device); !chosen) return std::unexpected(chosen.error());
  return {};
}

}  // namespace vorla::audio_engines
