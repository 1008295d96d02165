#pragma once
// The platform output unit: a small layer of our own between whoever renders and whatever plays
// the samples. Once started, a unit pulls interleaved 32-bit float stereo frames through its render
// callback on its own thread at its sample rate. Every operation reports success or an error with a
// display text. SORVANE_AUDIO_OUTPUT chooses the implementation:
//   auto (default)  portaudio when an output device exists, otherwise null (one plain line on
//                   standard error, whatever SORVANE_LOG says)
//   portaudio       the default output device through PortAudio
//   portaudio:NAME  the PortAudio output device of that name (exact, or a unique part of it)
//   null            a clock thread pulling 256-frame periods at real-time pace, discarding them
//   wav:PATH        like null, writing every pulled frame to a 32-bit float stereo WAV at PATH
//                   (a regular file only). After a sample-rate change the recording goes on in
//                   PATH's stem plus ".1", ".2"... with the extension; a failed write stops it
//                   with one error line and leaves a file whose header matches its data.
// SORVANE_AUDIO_LATENCY (seconds) is the latency a PortAudio output asks for.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorla_descriptions/audio_format.hpp"

namespace vorla::audio_engines {

struct OutputError {
  std::string message;  // display text
};

// The unit's 40-byte stream description: linear PCM, packed, interleaved.
struct StreamDescription {
  static constexpr std::uint32_t FORMAT_LINEAR_PCM = 0x6C70636D;  // 'lpcm'
  static constexpr std::uint32_t FLAG_IS_FLOAT = 1;
  static constexpr std::uint32_t FLAG_IS_PACKED = 8;
  static constexpr std::uint32_t FLAG_IS_NON_INTERLEAVED = 32;

  double sample_rate = vorla_descriptions::DEFAULT_SAMPLE_RATE;
  std::uint32_t format_id = FORMAT_LINEAR_PCM;
  std::uint32_t format_flags = FLAG_IS_FLOAT | FLAG_IS_PACKED;
  std::uint32_t bytes_per_packet = 8;
  std::uint32_t frames_per_packet = 1;
  std::uint32_t bytes_per_frame = 8;
  std::uint32_t channels_per_frame = 2;
  std::uint32_t bits_per_channel = 32;
  std::uint32_t reserved = 0;
  bool operator==(const StreamDescription&) const = default;

  // Interleaved 32-bit float samples: what the render callback writes.
  bool is_interleaved_float32() const noexcept;
};
static_assert(sizeof(StreamDescription) == 40);

// "StreamFormat { sample_rate: 48000.0, format: LinearPCM, flags: IS_FLOAT | IS_PACKED, channels_per_frame: 2 }"
std::string describe(const StreamDescription& format);

// Called on the unit's own thread with an interleaved buffer of `frames` frames. It must not
// block, lock, allocate or log.
struct RenderCallback {
  void (*render)(void* context, float* buffer, std::uint32_t frames) noexcept = nullptr;
  void* context = nullptr;
};

class OutputUnit {
 public:
  virtual ~OutputUnit() = default;

  virtual std::expected<void, OutputError> initialize() = 0;
  virtual std::expected<void, OutputError> set_stream_format(const StreamDescription& format) = 0;
  virtual std::expected<StreamDescription, OutputError> get_stream_format() const = 0;
  virtual std::expected<void, OutputError> set_render_callback(RenderCallback callback) = 0;
  virtual std::expected<void, OutputError> set_sample_rate(double rate) = 0;
  // Rendering runs between start and stop; stop returns once no callback is running.
  virtual std::expected<void, OutputError> start() = 0;
  virtual std::expected<void, OutputError> stop() = 0;
  virtual std::expected<void, OutputError> uninitialize() = 0;
};

using OutputUnitFactory = std::function<std::expected<std::unique_ptr<OutputUnit>, OutputError>()>;

namespace output_kind {
struct Auto {};
struct PortAudio {
  std::string device;  // empty: the default output device
};
struct Null {};
struct Wav {
  std::string path;
};
}  // namespace output_kind
using OutputKind = std::variant<output_kind::Auto, output_kind::PortAudio, output_kind::Null, output_kind::Wav>;

// The value of SORVANE_AUDIO_OUTPUT; an empty text is `auto`.
std::expected<OutputKind, OutputError> parse_output_kind(std::string_view text);

std::unique_ptr<OutputUnit> make_null_output_unit();
std::unique_ptr<OutputUnit> make_wav_output_unit(std::string path);
std::unique_ptr<OutputUnit> make_portaudio_output_unit(std::string device_name = {},
                                                       std::optional<double> latency = std::nullopt);
// Whether PortAudio sees a default output device (asked once per process).
bool portaudio_output_device_available();

std::expected<std::unique_ptr<OutputUnit>, OutputError> create_output_unit(const OutputKind& kind);
// Reads SORVANE_AUDIO_OUTPUT (and SORVANE_AUDIO_LATENCY) each time, so every new unit follows the
// environment.
std::expected<std::unique_ptr<OutputUnit>, OutputError> create_output_unit_from_env();

// What the outputs run at (Hz); a rate far outside this (such as 1 Hz) would in effect stop playback.
inline constexpr double MIN_SAMPLE_RATE = 8000.0;
inline constexpr double MAX_SAMPLE_RATE = 384000.0;

// Rate check shared by the units: MIN_SAMPLE_RATE to MAX_SAMPLE_RATE. Outside it a unit refuses the
// rate, so playback goes on at the rate it has.
std::expected<void, OutputError> check_sample_rate(double rate);

}  // namespace vorla::audio_engines
