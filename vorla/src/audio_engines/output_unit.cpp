/*
 * Chooses and builds the output unit named by SORVANE_AUDIO_OUTPUT, and checks and prints the
 * stream formats and rates that units work with. create_output_unit_from_env turns the variable
 * into an OutputKind, and create_output_unit adds the latency setting and visits the kind to make
 * the unit. A setting that cannot be parsed comes back as an OutputError instead of being replaced
 * by a default.
 */
#include "vorla/audio_engines/output_unit.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "support/float_format.hpp"
#include "support/line_queue.hpp"
#include "support/logging.hpp"
#include "vorla/audio_engines/output_devices.hpp"

namespace vorla::audio_engines {

namespace {
constexpr std::string_view NULL_FALLBACK_NOTICE = "No audio output device found; playing into the null output";

// Each known bit is cleared from the local copy once its name is added, so whatever is left at the
// end is unknown and printed in hex. Float and packed together give "IS_FLOAT | IS_PACKED"; no
// bits at all give "(empty)".
std::string flag_names(std::uint32_t flags) {
  std::string text;
  auto add = [&](std::uint32_t bit, std::string_view name) {
    if ((flags & bit) == 0) return;
    if (!text.empty()) text += " | ";
    text += name;
    flags &= ~bit;
  };
  add(StreamDescription::FLAG_IS_FLOAT, "IS_FLOAT");
  add(StreamDescription::FLAG_IS_PACKED, "IS_PACKED");
  add(StreamDescription::FLAG_IS_NON_INTERLEAVED, "IS_NON_INTERLEAVED");
  if (flags != 0) {
    if (!text.empty()) text += " | ";
    text += fmt::format("{:#x}", flags);
  }
  return text.empty() ? "(empty)" : text;
}
}  // namespace

// The frame size must match the channels exactly, which rules out padded samples: stereo needs 4 *
// 2 = 8 bytes per frame. The packed flag itself is not looked at.
bool StreamDescription::is_interleaved_float32() const noexcept {
  return format_id == FORMAT_LINEAR_PCM && (format_flags & FLAG_IS_FLOAT) != 0 &&
         (format_flags & FLAG_IS_NON_INTERLEAVED) == 0 && bits_per_channel == 32 && channels_per_frame > 0 &&
         bytes_per_frame == 4 * channels_per_frame;
}

std::string describe(const StreamDescription& format) {
  // A format other than linear PCM has no name here and is shown by its id in hex.
  std::string sample_format =
      format.format_id == StreamDescription::FORMAT_LINEAR_PCM ? "LinearPCM" : fmt::format("{:#x}", format.format_id);
  return fmt::format("StreamFormat {{ sample_rate: {}, format: {}, flags: {}, channels_per_frame: {} }}",
                     support::float_format::debug(static_cast<float>(format.sample_rate)), sample_format,
                     flag_names(format.format_flags), format.channels_per_frame);
}

std::expected<void, OutputError> check_sample_rate(double rate) {
  // Both limits are themselves accepted. The finite test is needed for NaN, which compares false
  // with either limit and would otherwise pass.
  if (!std::isfinite(rate) || rate < MIN_SAMPLE_RATE || rate > MAX_SAMPLE_RATE) {
    return std::unexpected(OutputError{fmt::format("unsupported sample rate {} Hz (the output runs at {} to {} Hz)",
                                                   support::float_format::display(static_cast<float>(rate)),
                                                   MIN_SAMPLE_RATE, MAX_SAMPLE_RATE)});
  }
  return {};
}

// Matching is exact and case-sensitive, so "Null" is an error, while empty text means the same as
// "auto".
std::expected<OutputKind, OutputError> parse_output_kind(std::string_view text) {
  if (text.empty() || text == "auto") return output_kind::Auto{};
  if (text == "portaudio") return output_kind::PortAudio{};
  if (text.starts_with("portaudio:")) {
    // The prefix is 10 characters long and the rest is taken as it stands, further colons
    // included: "portaudio:hw:0" names the device "hw:0".
    std::string_view device = text.substr(10);
    if (device.empty()) return std::unexpected(OutputError{"SORVANE_AUDIO_OUTPUT portaudio: needs a device name"});
    return output_kind::PortAudio{std::string(device)};
  }
  if (text == "null") return output_kind::Null{};
  if (text.starts_with("wav:")) {
    // Skips the 4 characters of the prefix, so "wav:/tmp/a.wav" gives "/tmp/a.wav". The path is
    // not tried here.
    std::string_view path = text.substr(4);
    if (path.empty()) return std::unexpected(OutputError{"SORVANE_AUDIO_OUTPUT wav: needs a file path"});
    return output_kind::Wav{std::string(path)};
  }
  return std::unexpected(OutputError{fmt::format(
      "unknown SORVANE_AUDIO_OUTPUT value \"{}\" (expected auto, portaudio, portaudio:NAME, null or wav:PATH)", text)});
}

std::expected<std::unique_ptr<OutputUnit>, OutputError> create_output_unit(const OutputKind& kind) {
  const char* latency_text = std::getenv("SORVANE_AUDIO_LATENCY");
  // Parsed before the kind is looked at, so a malformed latency fails even for the null and wav
  // outputs, which do not use it. An unset variable is read as empty text.
  auto latency = parse_latency(latency_text ? latency_text : "");
  if (!latency) return std::unexpected(latency.error());
  struct Visitor {
    std::optional<double> latency;
    std::unique_ptr<OutputUnit> operator()(const output_kind::Auto&) const {
      if (portaudio_output_device_available()) return make_portaudio_output_unit({}, latency);
      // The output was not chosen, so the user is told whatever the log filter: "Playing" with
      // nothing to hear would otherwise look like a fault. The probe result is cached, so this is
      // written once per process.
      static const bool warned = [] {
        support::log::standard_error_queue().try_push(NULL_FALLBACK_NOTICE);
        return true;
      }();
      (void)warned;
      return make_null_output_unit();
    }
    // An output chosen by name is made without the device probe and has no fallback to the null
    // output, unlike Auto.
    std::unique_ptr<OutputUnit> operator()(const output_kind::PortAudio& portaudio) const {
      return make_portaudio_output_unit(portaudio.device, latency);
    }
    std::unique_ptr<OutputUnit> operator()(const output_kind::Null&) const { return make_null_output_unit(); }
    std::unique_ptr<OutputUnit> operator()(const output_kind::Wav& wav) const { return make_wav_output_unit(wav.path); }
  };
  return std::visit(Visitor{*latency}, kind);
}

std::expected<std::unique_ptr<OutputUnit>, OutputError> create_output_unit_from_env() {
  const char* value = std::getenv("SORVANE_AUDIO_OUTPUT");
  // getenv gives null for an unset variable, and a string_view must not be built from null; the
  // empty view selects auto. The environment is read anew on each call, so a changed value applies
  // to the next unit made.
  auto kind = parse_output_kind(value ? std::string_view(value) : std::string_view());
  if (!kind) return std::unexpected(kind.error());
  return create_output_unit(*kind);
}

}  // namespace vorla::audio_engines
