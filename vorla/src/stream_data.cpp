#include "vorla/stream_data.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "support/logging.hpp"
#include "vorla/tracks/mem_track.hpp"
#include "vorla_descriptions/plug_ins/gain.hpp"

namespace vorla {
namespace {

constexpr std::string_view TARGET = "vorla::stream_data";
// Samples per read, whatever the channel count: a file of many channels must not cost a buffer of
// thousands of frames each, and one short file not more than its own frames.
constexpr std::size_t CHUNK_SAMPLES = 16384;
constexpr std::size_t OUT_CHANNELS = 2;

// Faulting in fresh pages is most of a load's cost; 2 MiB pages cut the number of faults. Only
// the whole huge pages inside the buffer can be advised.
void advise_huge_pages(const float* data, std::size_t count) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  auto end = begin + count * sizeof(float);
  std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  std::uintptr_t last = end & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// libsndfile left-justifies integers to the width read, so one power of two per width gives the
// file's value times 2^(1 - bit depth) for every bit depth.
template <typename Sample>
constexpr float scale_of() {
  if constexpr (std::is_same_v<Sample, std::int16_t>) return 1.0f / 32768.0f;
  else if constexpr (std::is_same_v<Sample, std::int32_t>) return 1.0f / 2147483648.0f;
  else return 1.0f;
}

// Converts the first two channels (one, duplicated, for mono). A NaN in a float file becomes
// silence, counted in `nans`: left in, it would turn every mix it reaches into NaN.
template <typename Sample>
void to_stereo(const Sample* in, std::size_t frames, std::size_t channels, float* out, std::size_t& nans) {
  constexpr float scale = scale_of<Sample>();
  auto convert = [&nans](Sample s) {
    if constexpr (std::is_same_v<Sample, float>) {
      if (std::isnan(s)) {
        ++nans;
        return 0.0f;
      }
      return s;
    } else {
      return static_cast<float>(s) * scale;
    }
  };
  if (channels == 2) {
    for (std::size_t i = 0; i < frames * 2; ++i) out[i] = convert(in[i]);
  } else if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = convert(in[i]);
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = convert(in[i * channels]);
      out[2 * i + 1] = convert(in[i * channels + 1]);
    }
  }
}

struct Decoded {
  std::size_t frames = 0;
  std::size_t nans = 0;
};

template <typename Sample>
std::expected<Decoded, std::string> decode(WavReader& reader, std::vector<float>& samples) {
  const std::size_t channels = static_cast<std::size_t>(reader.format().channels);
  const std::size_t frames = reader.format().frames;
  // libsndfile reads whole frames only, so a chunk holds at least one.
  const std::size_t chunk_frames = std::min(std::max<std::size_t>(CHUNK_SAMPLES / channels, 1), frames);
  std::vector<Sample> chunk(chunk_frames * channels);
  Decoded decoded;
  while (decoded.frames < frames) {
    std::size_t want = std::min(chunk_frames, frames - decoded.frames);
    auto got = reader.read_frames(std::span<Sample>(chunk.data(), want * channels));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    std::size_t old_size = samples.size();
    samples.resize(old_size + *got * OUT_CHANNELS);  // within the reserved capacity: no copy
    to_stereo(chunk.data(), *got, channels, samples.data() + old_size, decoded.nans);
    decoded.frames += *got;
  }
  return decoded;
}

}  // namespace

std::string ends_early_note(std::string_view name, std::size_t frames_read, std::size_t frames_expected) {
  return fmt::format("File {} ends early: {} of {} frames read; keeping the frames read", name, frames_read,
                     frames_expected);
}

std::optional<std::string> channels_note(std::string_view name, int channels) {
  if (channels == 1) return fmt::format("File {} is mono: its samples play in both channels", name);
  if (channels > 2) return fmt::format("File {} has {} channels: only the first two are kept", name, channels);
  return std::nullopt;
}

std::expected<StreamData, std::string> StreamData::from_reader(WavReader& reader, std::string_view name) {
  support::log::debug(TARGET, "Generating StreamData");
  const WavFormat& format = reader.format();
  StreamData data;
  data.stream_spec = StreamSpec::from_wav_format(format.sample_format, format.sample_rate, format.bits_per_sample,
                                          format.channels);

  std::vector<float> samples;
  samples.reserve(format.frames * OUT_CHANNELS);
  advise_huge_pages(samples.data(), samples.capacity());

  std::expected<Decoded, std::string> decoded;
  if (format.sample_format == SampleFormat::Float) {
    decoded = decode<float>(reader, samples);
  } else if (format.bits_per_sample <= 16) {
    decoded = decode<std::int16_t>(reader, samples);
  } else {
    decoded = decode<std::int32_t>(reader, samples);
  }
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  // Short of what the data chunk declares: the file was cut, or it ended before its header said.
  const std::size_t expected_frames = std::max(format.frames, format.declared_frames);
  if (decoded->frames < expected_frames) {
    support::log::warn(TARGET, "{}", ends_early_note(name, decoded->frames, expected_frames));
  }
  if (decoded->nans > 0) {
    support::log::warn(TARGET, "File {} holds {} NaN samples; played as silence", name, decoded->nans);
  }
  if (auto note = channels_note(name, format.channels)) support::log::warn(TARGET, "{}", *note);
  data.stream_spec.sample_format = SampleFormat::Float;
  data.stream_spec.channels = static_cast<std::int16_t>(OUT_CHANNELS);
  support::log::debug(TARGET, "StreamData current file loaded into memory len {}", samples.size());
  data.samples = std::move(samples);
  return data;
}

std::unique_ptr<tracks::MemTrack> StreamData::to_mem_track() {
  std::vector<float> moved = samples ? std::move(*samples) : std::vector<float>{};
  samples.reset();
  auto track = std::make_unique<tracks::MemTrack>(std::move(moved));
  if (description) {
    const vorla_descriptions::TrackDescription& d = *description;
    track->set_start(d.start.value_or(false));
    if (d.plug_ins) {
      for (vorla_descriptions::PlugInId id : *d.plug_ins) track->add_plug_in(vorla_descriptions::to_plugin(id));
    }
    if (d.parameters) track->set_params(*d.parameters);
    track->set_sync_triggers(d.sync_triggers);
    if (d.playback) {
      // An unknown text has been logged by the conversion; the track keeps All.
      if (auto playback = vorla_descriptions::LoopPlayBack::from(*d.playback)) track->set_playback(*playback);
    }
    if (d.hold_time) track->set_hold_time(*d.hold_time);
    track->set_location_ids(d.location_ids);
    track->set_group_ids(d.group_ids);
    track->set_track_type(d.track_type);
    track->set_trigger_sensor(d.trigger);
    track->set_quantize(d.quantize);
  }
  track->set_num_channels(static_cast<std::uint8_t>(stream_spec.channels));
  return track;
}

}  // namespace vorla
