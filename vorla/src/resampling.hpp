#pragma once
// Files at another sample rate than the album's: decoded and resampled (libsoxr) chunk by chunk
// into the track's samples. The load resamples a file's first seconds itself; the rest of a longer
// file goes to worker threads that resample behind the load while the album already plays.
#include <soxr.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sample_convert.hpp"
#include "vorla/stream_data.hpp"
#include "vorla/tracks/loading_rest.hpp"
#include "vorla/tracks/track_samples.hpp"
#include "vorla/wav_reader.hpp"

namespace vorla::resampling {

class Resampler {
 public:
  static std::expected<Resampler, std::string> create(double in_rate, double out_rate, ResampleQuality quality);

  // Resamples `frames` stereo frames (none: the end, which flushes what the filter holds) into
  // `out` from `written` frames on, at most to `capacity` frames; returns the frames written.
  std::expected<std::size_t, std::string> process(const float* in, std::size_t frames, float* out,
                                                  std::size_t written, std::size_t capacity);

 private:
  struct Delete {
    void operator()(soxr_t soxr) const noexcept { soxr_delete(soxr); }
  };
  explicit Resampler(soxr_t soxr) : soxr_(soxr) {}
  std::unique_ptr<std::remove_pointer_t<soxr_t>, Delete> soxr_;
};

// One file's decoding and resampling into `samples`, one chunk per step. The samples' memory is
// shared, so that a worker may go on writing after the track is gone (it stops at its next turn).
class ResampledDecode {
 public:
  // `length` is the resampled length of the file's frames; the samples hold it and a little room
  // for the filter's rounding.
  ResampledDecode(WavReader reader, Resampler resampler, tracks::TrackSamples& samples, std::size_t length);

  // Decodes and resamples one chunk, or once every frame is decoded, flushes the filter and
  // completes the samples; false once that is done. A failure is libsndfile's or libsoxr's reason.
  std::expected<bool, std::string> step();
  // After a failure: silence from the frames written to the end, so the track plays on.
  void silence_rest() noexcept;

  bool finished() const noexcept { return finished_; }
  std::size_t decoded_frames() const noexcept { return decoded_; }
  std::size_t file_frames() const noexcept { return reader_.format().frames; }
  // Interleaved samples complete from the start: those the filter has made, at most the length.
  std::uint64_t ready_samples() const noexcept;
  std::size_t nans() const noexcept { return nans_; }

 private:
  static constexpr std::size_t CHANNELS = 2;

  WavReader reader_;
  Resampler resampler_;
  std::shared_ptr<void> memory_;
  float* out_;
  std::size_t capacity_;      // frames
  std::size_t length_;        // frames
  std::size_t chunk_frames_;  // frames decoded per step
  std::vector<float> stereo_;
  std::size_t decoded_ = 0;
  std::size_t written_ = 0;
  std::size_t nans_ = 0;
  bool finished_ = false;
  samples::ReadBuffers buffers_;
};

// Hands the rest of a file to the worker threads (started with the first): they resample the
// rest of every file a step at a time, the file with the fewest samples ready first, and publish
// each step's samples in `rest`.
void resample_behind(std::unique_ptr<ResampledDecode> decode, const std::shared_ptr<tracks::LoadingRest>& rest);

}  // namespace vorla::resampling
