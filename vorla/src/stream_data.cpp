/*
 * Turns an opened WAV file into stereo samples in memory, and those into a track.
 * StreamData::from_reader takes one of three routes: it decodes the whole file, decodes only a
 * head and describes a tail to stream from disk, or resamples to the album's rate and may leave
 * the rest to worker threads. to_mem_track then moves the samples, with the tail or the loading
 * rest if there is one, into a new track and applies the description. The decode settings are
 * shared by the whole process; each load copies them once near its start, so a change reaches
 * later loads only.
 */
#include "vorla/stream_data.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "support/float_format.hpp"
#include "support/logging.hpp"
#include "resampling.hpp"
#include "sample_convert.hpp"
#include "vorla/audio_engines/output_unit.hpp"
#include "vorla/tracks/mem_track.hpp"
#include "vorla_descriptions/plug_ins/gain.hpp"

namespace vorla {
namespace {

using samples::convert;
using samples::to_stereo;

constexpr std::string_view TARGET = "vorla::stream_data";
constexpr std::size_t OUT_CHANNELS = 2;

// Each setting is its own atomic, so a load that runs during set_decode_settings may see some old
// and some new values. Relaxed order is enough, because no other data is published through them.
std::atomic<bool> keep_16_bit_setting{true};
std::atomic<ResampleQuality> quality_setting{ResampleQuality::High};
std::atomic<double> stream_setting{-1.0};  // negative: nothing streams
std::atomic<bool> stream_waits_setting{false};
std::atomic<double> resampled_head_setting{4.0};  // negative: whole files

struct Decoded {
  // File frames read, which is fewer than asked for when the data ends early.
  std::size_t frames = 0;
  // Counted per converted sample: a NaN in a mono file counts once although it fills both
  // channels, and one in a third or later channel is not counted.
  std::size_t nans = 0;
};

// Decodes every frame into `out`, whose capacity holds them all. Stereo frames read in the kept
// form go straight into the samples; others through one chunk.
template <typename Sample, typename Out>
std::expected<Decoded, std::string> decode(WavReader& reader, tracks::TrackSamples& samples, Out* out,
                                           std::size_t frames) {
  const std::size_t channels = static_cast<std::size_t>(reader.format().channels);
  // Only then does a read have exactly the layout of `out`; another channel count or sample type
  // needs the chunk in between.
  const bool direct = channels == 2 && std::is_same_v<Sample, Out>;
  // At most 16384 samples per read, so 8192 frames of stereo or 2730 frames of six channels.
  const std::size_t chunk_frames = samples::chunk_frames(channels, frames);
  std::vector<Sample> chunk(direct ? 0 : chunk_frames * channels);
  std::size_t written = 0;
  Decoded decoded;
  while (decoded.frames < frames) {
    const std::size_t want = std::min(chunk_frames, frames - decoded.frames);
    std::expected<std::size_t, std::string> got;
    // Decided at compile time, because a span of Sample cannot be made over `out` when the two
    // types differ. The channel count is known only at run time, hence the second test inside.
    if constexpr (std::is_same_v<Sample, Out>) {
      if (direct) {
        Sample* at = out + decoded.frames * OUT_CHANNELS;
        got = reader.read_frames(std::span<Sample>(at, want * OUT_CHANNELS));
        if (!got) return std::unexpected(std::move(got.error()));
        // Integers stay as read; floats are passed over once more in place, to turn NaNs into
        // silence.
        if constexpr (std::is_same_v<Sample, float>) {
          for (std::size_t i = 0; i < *got * OUT_CHANNELS; ++i) at[i] = convert<float>(at[i], decoded.nans);
        }
        written += *got;
      }
    }
    if (!direct) {
      got = reader.read_frames(std::span<Sample>(chunk.data(), want * channels));
      if (!got) return std::unexpected(std::move(got.error()));
      to_stereo(chunk.data(), *got, channels, out + written * OUT_CHANNELS, decoded.nans);
      written += *got;
    }
    // The data ended before the frames asked for. Without this break the count would stop growing
    // and the loop would not end.
    if (*got == 0) break;
    decoded.frames += *got;
  }
  // The size covers just the frames written, so room left unfilled by a short file is not taken
  // for audio.
  samples.set_size(written * OUT_CHANNELS);
  return decoded;
}

// Decodes the first `frames` frames.
template <typename Sample>
std::expected<Decoded, std::string> decode_into(WavReader& reader, tracks::TrackSamples& samples,
                                                std::size_t frames) {
  // from_reader picks Int16 storage only for files it also reads as int16_t, so the last line is
  // reached with Float32 storage. The inner compile-time test keeps the other sample types from
  // being built against int16_room.
  if (samples.storage() == tracks::SampleStorage::Int16) {
    if constexpr (std::is_same_v<Sample, std::int16_t>) {
      return decode<Sample>(reader, samples, samples.int16_room(), frames);
    }
  }
  return decode<Sample>(reader, samples, samples.float_room(), frames);
}

// A file at another rate than the album's: resampled while it is decoded. A file longer than
// DecodeSettings::resampled_head is resampled over that head here and over the rest behind the
// load, while the track already plays.
std::expected<StreamData, std::string> resampled_from_reader(WavReader reader, std::string_view name,
                                                             float album_rate, StreamData data,
                                                             const DecodeSettings& settings) {
  // A copy, not a reference: the reader is moved into the decode below, while the format is needed
  // until the end.
  const WavFormat format = reader.format();
  auto resampler = resampling::Resampler::create(format.sample_rate, album_rate, settings.quality);
  if (!resampler) return std::unexpected(std::move(resampler.error()));
  data.played_rate = album_rate;
  // In frames at the album's rate: 480000 frames at 48000 Hz become 441000 at 44100 Hz.
  const std::size_t length = resampled_frame(format.frames, format.sample_rate, album_rate);
  // A little room for the filter's rounding.
  auto samples = tracks::TrackSamples::uninitialised(tracks::SampleStorage::Float32, (length + 16) * OUT_CHANNELS);
  auto decode = std::make_unique<resampling::ResampledDecode>(std::move(reader), std::move(*resampler), samples, length);
  // Seconds become frames at the file's own rate: 4 s at 48000 Hz are 192000 frames. With no head
  // set, the whole file is resampled here.
  const std::size_t head_frames =
      settings.resampled_head ? static_cast<std::size_t>(*settings.resampled_head * format.sample_rate) : format.frames;
  const bool whole = head_frames >= format.frames;
  // A whole file runs until `finished`, since the filter is flushed in a step after the last frame
  // is decoded. A head stops at the first chunk that reaches it: 192000 stereo frames in full
  // reads of 8192 take 24 steps, or 196608 frames.
  while (!decode->finished() && (whole || decode->decoded_frames() < head_frames)) {
    auto stepped = decode->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
  }
  // The spec now describes what plays, not what the file holds. Its sample rate stays the file's,
  // because to_mem_track converts trigger positions from it to `played_rate`.
  data.stream_spec.sample_format = SampleFormat::Float;
  data.stream_spec.channels = static_cast<std::int16_t>(OUT_CHANNELS);
  if (auto note = channels_note(name, format.channels)) support::log::warn(TARGET, "{}", *note);
  const std::size_t expected_frames = std::max(format.frames, format.declared_frames);
  if (!decode->finished()) {
    // The size is the full length from the start, although only the first `ready` samples hold
    // audio yet; a reader has to go by `ready`.
    samples.set_size(length * OUT_CHANNELS);
    auto rest = std::make_shared<tracks::LoadingRest>();
    rest->name = std::string(name);
    rest->wait_for_data = settings.stream_waits;
    // Relaxed is enough here: no other thread has `rest` yet, and the workers receive it under
    // their mutex.
    rest->ready.store(decode->ready_samples(), std::memory_order_relaxed);
    data.loading = rest;
    data.samples = std::move(samples);
    // The worker says so itself if the data ends earlier still, and counts the NaNs.
    if (format.frames < expected_frames) {
      support::log::warn(TARGET, "{}", ends_early_note(name, format.frames, expected_frames));
    }
    support::log::debug(TARGET, "File {}: {} of {} samples resampled; the rest resamples behind the load", name,
                        rest->ready.load(std::memory_order_relaxed), length * OUT_CHANNELS);
    // Handed over last: from here on a worker may write samples and advance `ready` at any moment.
    // It keeps only a weak pointer to `rest`, so it gives the file up once the last shared owner
    // is gone.
    resampling::resample_behind(std::move(decode), rest);
    return data;
  }
  // What the data held, resampled; the filter's tail may run a frame or two past it.
  const std::size_t decoded_frames = decode->decoded_frames();
  // The final step pads with silence to the full length, and this cuts the padding off again. If
  // 96000 frames at 48000 Hz were promised but 48000 came, the length is 88200 frames at 44100 Hz
  // and 44100 are kept.
  samples.set_size(std::min(length, resampled_frame(decoded_frames, format.sample_rate, album_rate)) * OUT_CHANNELS);
  if (decoded_frames < expected_frames) {
    support::log::warn(TARGET, "{}", ends_early_note(name, decoded_frames, expected_frames));
  }
  if (decode->nans() > 0) support::log::warn(TARGET, "{}", nans_note(name, decode->nans()));
  data.samples = std::move(samples);
  return data;
}

}  // namespace

std::string ends_early_note(std::string_view name, std::size_t frames_read, std::size_t frames_expected) {
  return fmt::format("File {} ends early: {} of {} frames read; keeping the frames read", name, frames_read,
                     frames_expected);
}

std::string nans_note(std::string_view name, std::size_t nans) {
  return fmt::format("File {} holds {} NaN samples; played as silence", name, nans);
}

std::optional<std::string> channels_note(std::string_view name, int channels) {
  if (channels == 1) return fmt::format("File {} is mono: its samples play in both channels", name);
  if (channels > 2) return fmt::format("File {} has {} channels: only the first two are kept", name, channels);
  return std::nullopt;
}

// Turns the negative markers back into empty optionals. Zero is a real value: a head of 0 s leaves
// the resampling of a file to the workers, and a limit of 0 s streams any file that has frames and
// a path.
DecodeSettings decode_settings() noexcept {
  const double stream = stream_setting.load(std::memory_order_relaxed);
  const double head = resampled_head_setting.load(std::memory_order_relaxed);
  return DecodeSettings{keep_16_bit_setting.load(std::memory_order_relaxed), quality_setting.load(std::memory_order_relaxed),
                        stream >= 0.0 ? std::optional<double>(stream) : std::nullopt,
                        stream_waits_setting.load(std::memory_order_relaxed),
                        head >= 0.0 ? std::optional<double>(head) : std::nullopt};
}

// A negative number of seconds is raised to 0, as it would otherwise be stored as the marker for
// "not set".
void set_decode_settings(DecodeSettings settings) noexcept {
  keep_16_bit_setting.store(settings.keep_16_bit, std::memory_order_relaxed);
  quality_setting.store(settings.quality, std::memory_order_relaxed);
  stream_setting.store(settings.stream_longer_than ? std::max(*settings.stream_longer_than, 0.0) : -1.0,
                       std::memory_order_relaxed);
  stream_waits_setting.store(settings.stream_waits, std::memory_order_relaxed);
  resampled_head_setting.store(settings.resampled_head ? std::max(*settings.resampled_head, 0.0) : -1.0,
                               std::memory_order_relaxed);
}

// Rounds to the nearest frame: 1000 frames from 44100 to 48000 Hz give 1088.4, so 1088.
// `file_rate` must not be zero.
std::uint64_t resampled_frame(std::uint64_t frame, double file_rate, double album_rate) noexcept {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(frame) * album_rate / file_rate));
}

// The test for a positive file rate also protects the division in resampled_frame. When
// check_sample_rate turns the album's rate down, the file is decoded at its own rate instead.
bool resamples(std::int32_t file_rate, float album_rate) noexcept {
  return file_rate > 0 && static_cast<float>(file_rate) != album_rate &&
         audio_engines::check_sample_rate(static_cast<double>(album_rate)).has_value();
}

// Resampling is decided first, so a file at another rate than the album's is not streamed, however
// long it is. A null `path` rules out streaming too, since the tail has to name the file to read
// from.
std::expected<StreamData, std::string> StreamData::from_reader(WavReader reader, std::string_view name,
                                                               std::optional<float> album_rate,
                                                               const std::filesystem::path* path) {
  support::log::debug(TARGET, "Generating StreamData");
  const WavFormat& format = reader.format();
  StreamData data;
  data.stream_spec = StreamSpec::from_wav_format(format.sample_format, format.sample_rate, format.bits_per_sample,
                                          format.channels);
  const DecodeSettings settings = decode_settings();
  if (album_rate && resamples(format.sample_rate, *album_rate)) {
    // `format` refers into the reader, so it must not be used once the reader has been moved;
    // returning at once sees to that.
    return resampled_from_reader(std::move(reader), name, *album_rate, std::move(data), settings);
  }
  // Takes in narrower integers as well, which libsndfile widens to 16 bits as it reads.
  const bool integer16 = format.sample_format != SampleFormat::Float && format.bits_per_sample <= 16;
  const tracks::SampleStorage storage =
      integer16 && settings.keep_16_bit ? tracks::SampleStorage::Int16 : tracks::SampleStorage::Float32;

  // A long file keeps its head in memory; the rest streams while it plays.
  std::size_t decode_frames = format.frames;
  // Strictly longer: a file of exactly the limit stays in memory whole.
  const bool streamed = settings.stream_longer_than && path != nullptr &&
                        static_cast<double>(format.frames) > *settings.stream_longer_than * format.sample_rate;
  // A limit of 30 s at 44100 Hz keeps 1323000 frames, which is 2646000 interleaved samples.
  if (streamed) decode_frames = static_cast<std::size_t>(*settings.stream_longer_than * format.sample_rate);
  auto samples = tracks::TrackSamples::uninitialised(storage, decode_frames * OUT_CHANNELS);

  std::expected<Decoded, std::string> decoded;
  if (format.sample_format == SampleFormat::Float) {
    decoded = decode_into<float>(reader, samples, decode_frames);
  } else if (integer16) {
    decoded = decode_into<std::int16_t>(reader, samples, decode_frames);
  } else {
    decoded = decode_into<std::int32_t>(reader, samples, decode_frames);
  }
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // A head that came up short means the data ended inside it, so nothing is left to stream and the
  // track is just the frames read.
  if (streamed && decoded->frames == decode_frames) {
    auto tail = std::make_shared<tracks::StreamedTail>();
    tail->path = *path;
    tail->name = std::string(name);
    tail->head_samples = decode_frames * OUT_CHANNELS;
    tail->file_frames = format.frames;
    tail->total_samples = format.frames * OUT_CHANNELS;
    tail->wait_for_data = settings.stream_waits;
    data.tail = std::move(tail);
    support::log::info(TARGET, "File {}: the first {} of {} frames stay in memory; the rest streams from disk", name,
                       decode_frames, format.frames);
  }

  // Short of what the data chunk declares: the file was cut, or it ended before its header said.
  const std::size_t expected_frames = std::max(format.frames, format.declared_frames);
  // The frames behind the head have not been read yet, so a streamed file is judged by the frames
  // its format gives; the head's count would set off the warning each time.
  const std::size_t frames_read = data.tail ? format.frames : decoded->frames;
  if (frames_read < expected_frames) {
    support::log::warn(TARGET, "{}", ends_early_note(name, frames_read, expected_frames));
  }
  // For a streamed file this covers the head only.
  if (decoded->nans > 0) support::log::warn(TARGET, "{}", nans_note(name, decoded->nans));
  if (auto note = channels_note(name, format.channels)) support::log::warn(TARGET, "{}", *note);
  // Float is stated even when the samples are kept as 16-bit integers; `storage` alone tells how
  // they are held.
  data.stream_spec.sample_format = SampleFormat::Float;
  data.stream_spec.channels = static_cast<std::int16_t>(OUT_CHANNELS);
  support::log::debug(TARGET, "StreamData current file loaded into memory len {}", samples.size());
  data.samples = std::move(samples);
  return data;
}

// Hands the audio over instead of copying it, so call it once per StreamData. Without samples it
// builds an empty track, and without a description the track keeps its own defaults.
std::unique_ptr<tracks::MemTrack> StreamData::to_mem_track() {
  tracks::TrackSamples moved = samples ? std::move(*samples) : tracks::TrackSamples{};
  // An optional that has been moved from still holds a value; the reset makes it plain that the
  // samples are gone.
  samples.reset();
  auto track = std::make_unique<tracks::MemTrack>(std::move(moved));
  if (description) {
    const vorla_descriptions::TrackDescription& d = *description;
    track->set_start(d.start.value_or(false));
    if (d.plug_ins) {
      for (vorla_descriptions::PlugInId id : *d.plug_ins) track->add_plug_in(vorla_descriptions::to_plugin(id));
    }
    if (d.parameters) track->set_params(*d.parameters);
    // Works on a copy, so the description keeps its positions in file frames and they cannot be
    // converted twice.
    auto triggers = d.sync_triggers;
    // `played_rate` is set only when the file was resampled; otherwise the file's frames are the
    // track's frames and the positions hold as they are.
    if (triggers && played_rate) {
      // Positions count the file's frames; they fire at the same moment of the resampled audio.
      for (auto& trigger : *triggers) {
        // Position 96000 in a 48000 Hz file becomes 88200 at 44100 Hz, two seconds in either way.
        trigger.pos = resampled_frame(trigger.pos, stream_spec.sample_rate, *played_rate);
      }
    }
    track->set_sync_triggers(std::move(triggers));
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
  // from_reader sets at most one of the two: a resampled file has no tail, and a streamed one has
  // no loading rest.
  if (tail) track->set_stream_tail(std::move(tail));
  if (loading) track->set_loading_rest(std::move(loading));
  track->set_num_channels(static_cast<std::uint8_t>(stream_spec.channels));
  return track;
}

}  // namespace vorla
