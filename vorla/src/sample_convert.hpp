#pragma once
// Decoded samples as a track keeps them: the conversion of libsndfile's integers and floats, and
// the reduction of any channel count to interleaved stereo. Shared by the load, the streaming
// thread and the resampling workers, so that a sample is the same float whichever reads it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "vorla/tracks/track_samples.hpp"
#include "vorla/wav_reader.hpp"

namespace vorla::samples {

// Frames of one read of a file of `channels` channels, `frames` long: 16384 samples whatever the
// channel count, so that a file of many channels does not cost a buffer of thousands of frames
// each and a short one not more than its own frames. libsndfile reads whole frames only, so a
// read holds at least one (none of an empty file).
inline std::size_t chunk_frames(std::size_t channels, std::size_t frames) noexcept {
  constexpr std::size_t CHUNK_SAMPLES = 16384;
  return std::min(std::max<std::size_t>(CHUNK_SAMPLES / channels, 1), frames);
}

// libsndfile left-justifies integers to the width read, so one power of two per width gives the
// file's value times 2^(1 - bit depth) for every bit depth.
template <typename Sample>
constexpr float scale_of() {
  if constexpr (std::is_same_v<Sample, std::int16_t>) return tracks::INT16_SCALE;
  else if constexpr (std::is_same_v<Sample, std::int32_t>) return 1.0f / 2147483648.0f;
  else return 1.0f;
}

// One sample as it is kept: integers kept as integers stay as read; everything else becomes the
// float it plays as. A NaN in a float file becomes silence, counted in `nans`: left in, it would
// turn every mix it reaches into NaN.
template <typename Out, typename Sample>
Out convert(Sample s, std::size_t& nans) {
  if constexpr (std::is_same_v<Out, Sample> && !std::is_same_v<Sample, float>) {
    return s;
  } else if constexpr (std::is_same_v<Sample, float>) {
    if (std::isnan(s)) {
      ++nans;
      return 0.0f;
    }
    return s;
  } else {
    return static_cast<float>(s) * scale_of<Sample>();
  }
}

// Converts the first two channels (one, duplicated, for mono).
template <typename Out, typename Sample>
void to_stereo(const Sample* in, std::size_t frames, std::size_t channels, Out* out, std::size_t& nans) {
  if (channels == 2) {
    for (std::size_t i = 0; i < frames * 2; ++i) out[i] = convert<Out>(in[i], nans);
  } else if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = convert<Out>(in[i], nans);
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = convert<Out>(in[i * channels], nans);
      out[2 * i + 1] = convert<Out>(in[i * channels + 1], nans);
    }
  }
}

// Room for one read of each kind libsndfile reads a file as; kept between reads.
struct ReadBuffers {
  std::vector<std::int16_t> shorts;
  std::vector<std::int32_t> ints;
  std::vector<float> floats;
};

// Reads up to `frames` frames of `reader` in the kind its samples are (16-bit integers, 32-bit
// integers or floats) and converts them into interleaved stereo floats in `out`; the frames read,
// or libsndfile's reason.
inline std::expected<std::size_t, std::string> read_stereo(WavReader& reader, std::size_t frames, ReadBuffers& buffers,
                                                           float* out, std::size_t& nans) {
  const WavFormat& format = reader.format();
  const auto channels = static_cast<std::size_t>(format.channels);
  auto read = [&](auto& chunk) {
    chunk.resize(frames * channels);
    auto got = reader.read_frames(std::span(chunk.data(), chunk.size()));
    if (got) to_stereo(chunk.data(), *got, channels, out, nans);
    return got;
  };
  if (format.sample_format == SampleFormat::Float) return read(buffers.floats);
  if (format.bits_per_sample <= 16) return read(buffers.shorts);
  return read(buffers.ints);
}

}  // namespace vorla::samples
