#pragma once
// One decoded track: its description, its samples (32-bit floats, or 16-bit integers for files of
// 16 bits or fewer) and its format.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorla/stream_spec.hpp"
#include "vorla/tracks/loading_rest.hpp"
#include "vorla/tracks/stream_tail.hpp"
#include "vorla/tracks/track_samples.hpp"
#include "vorla/wav_reader.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace vorla::tracks {
class MemTrack;
}

namespace vorla {

// The warnings decoding writes about a file, `name` already quoted: its data ends before the frames
// its header declares; it holds NaN samples; it is mono, or has more than two channels (nothing for
// stereo).
std::string ends_early_note(std::string_view name, std::size_t frames_read, std::size_t frames_expected);
std::string nans_note(std::string_view name, std::size_t nans);
std::optional<std::string> channels_note(std::string_view name, int channels);

// How libsoxr resamples a file whose rate differs from the album's.
enum class ResampleQuality : std::uint8_t { High, VeryHigh };

// How decoding keeps samples. Set before a load (benchmarks and tests compare the two ways); a
// load reads them once per file.
struct DecodeSettings {
  // Files of 16 bits or fewer stay 16-bit integers in memory (false: 32-bit floats, as the
  // mixer plays them; the output is the same bit for bit).
  bool keep_16_bit = true;
  ResampleQuality quality = ResampleQuality::High;
  // Files longer than this many seconds keep only their first that many seconds in memory and
  // stream the rest from disk while they play (none: everything in memory). Resampled files stay
  // in memory.
  std::optional<double> stream_longer_than;
  // Walkers of streamed files, and of files still resampling, wait for their data instead of
  // playing silence for what is late: the offline renderer, where there is time.
  bool stream_waits = false;
  // A file at another rate than the album's is resampled over its first that many seconds while
  // the album loads, and over the rest behind the load, while it already plays (none: the load
  // resamples whole files). The samples are the same either way.
  std::optional<double> resampled_head = 4.0;
};
DecodeSettings decode_settings() noexcept;
void set_decode_settings(DecodeSettings settings) noexcept;

// The frame of a file at `file_rate` that plays at the same moment once it is resampled to
// `album_rate`: `frame` scaled by the ratio of the rates, rounded to the nearest frame.
std::uint64_t resampled_frame(std::uint64_t frame, double file_rate, double album_rate) noexcept;
// Whether a file at `file_rate` is resampled in an album at `album_rate`: the rates differ and the
// album's is one the outputs play.
bool resamples(std::int32_t file_rate, float album_rate) noexcept;

struct StreamData {
  std::optional<vorla_descriptions::TrackDescription> description;
  std::optional<tracks::TrackSamples> samples;  // interleaved stereo; moved out by to_mem_track
  // The file's format, but for the sample format and channels it plays with (Float, 2); the
  // file's own sample rate, also when its samples were resampled to `played_rate`.
  StreamSpec stream_spec;
  // The rate the samples were resampled to; none when they are the file's own.
  std::optional<float> played_rate;
  // For a streamed file: the rest after the resident `samples`, read while it plays.
  std::shared_ptr<tracks::StreamedTail> tail;
  // For a file still resampling behind the load: how much of `samples` is written.
  std::shared_ptr<tracks::LoadingRest> loading;

  // Interleaved samples the track plays, the streamed rest included.
  std::size_t played_samples() const noexcept {
    return tail ? static_cast<std::size_t>(tail->total_samples) : samples ? samples->size() : 0;
  }

  // Decodes every frame of `reader` into float samples: integers scaled by 2^(1 - bit depth),
  // floats unchanged but for NaN, which becomes 0 (the NaNs of the kept channels are counted in
  // one warning line). The mixer plays interleaved stereo, so a mono file is duplicated into both
  // channels and a file with more channels keeps its first two (the stream format then says 2,
  // with a warning line). Data that ends before the frames its header declares keeps what was
  // read, with a warning line naming `name`. A read failure is libsndfile's reason. With an
  // `album_rate` the file's rate differs from (and that resamples() accepts), the samples are
  // resampled to it while they are decoded (libsoxr), so that they play at their own pitch and
  // length; resampled samples are floats, and the rest of a long file resamples behind the load
  // (DecodeSettings::resampled_head; `loading` tells how far it is).
  // With DecodeSettings::stream_longer_than, a file longer than that (and not resampled) decodes
  // only its head; `path` is where its rest is streamed from (without it, nothing streams).
  static std::expected<StreamData, std::string> from_reader(WavReader reader, std::string_view name,
                                                            std::optional<float> album_rate = std::nullopt,
                                                            const std::filesystem::path* path = nullptr);

  // Moves the samples into a new memory track configured from the description; the sync
  // triggers' positions of resampled samples are scaled to the album's frames.
  std::unique_ptr<tracks::MemTrack> to_mem_track();
};

}  // namespace vorla
