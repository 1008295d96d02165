#pragma once
// The sound devices PortAudio offers, and choosing the output among them by name: what
// `--list-devices` prints, what SORVANE_AUDIO_OUTPUT=portaudio:NAME and SORVANE_AUDIO_LATENCY
// select, and the check that refuses a bad setting before the program starts playing.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorla/audio_engines/output_unit.hpp"

namespace vorla::audio_engines {

struct AudioDevice {
  int index = -1;  // PortAudio's device index, valid while PortAudio stays initialised
  std::string name;
  std::string host_api;
  int output_channels = 0;
  int input_channels = 0;
  double default_rate = 0.0;
  bool default_output = false;
};

struct HostApi {
  std::string name;
  bool is_default = false;
};

struct DeviceList {
  std::string version;  // PortAudio's version text
  std::vector<HostApi> host_apis;
  std::vector<AudioDevice> devices;
  // PortAudio was built with JACK but lists no JACK host API: no JACK server could be reached.
  bool jack_server_missing = false;
};

// What PortAudio sees now. PortAudio must be initialised by the caller (the device indexes are
// those of that initialisation).
DeviceList list_devices_initialized();
// Initialises PortAudio for the listing and terminates it again.
std::expected<DeviceList, OutputError> list_devices();

// The listing `--list-devices` prints: each host API with its devices, their channel counts and
// default rates.
std::string format_device_list(const DeviceList& list);

// The output device called `name`: the one whose name is exactly `name`, else the only one whose
// name contains it. Devices without output channels are not candidates. The error names the
// candidates.
std::expected<AudioDevice, OutputError> choose_output_device(const DeviceList& list, std::string_view name);

// SORVANE_AUDIO_LATENCY: the suggested output latency in seconds (0 to 10); an empty text is none.
std::expected<std::optional<double>, OutputError> parse_latency(std::string_view text);

// Checks SORVANE_AUDIO_OUTPUT and SORVANE_AUDIO_LATENCY as the program starts, so that a mistake
// is a usage error rather than a program that plays into nothing: an unknown value, or a device
// name that names no output device or several.
std::expected<void, OutputError> check_output_environment();

}  // namespace vorla::audio_engines
