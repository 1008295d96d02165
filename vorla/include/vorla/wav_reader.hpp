#pragma once
// A WAV file opened for decoding (libsndfile): its format, then its frames in chunks as 16-bit
// integers, 32-bit integers or 32-bit floats. Integers come left-justified to the width read, so a
// sample of a file with b bits read as 16-bit integers is its value times 2^(16-b).
#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "vorla/regular_file.hpp"
#include "vorla/stream_spec.hpp"

namespace vorla {

struct WavFormat {
  SampleFormat sample_format = SampleFormat::Int;
  std::int32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::int16_t channels = 0;
  // Frames the file can really hold: the header's count, limited by the file's size.
  std::size_t frames = 0;
  // Frames its data chunk declares (a partial last frame counts as one); more than `frames` when
  // the file was cut short. Equal to `frames` when the header declares no size.
  std::size_t declared_frames = 0;
};

class WavReader {
 public:
  // Refuses anything that is not a regular file before reading from it. Fails with the system's or
  // libsndfile's reason (or ours, for content that is not a WAV file).
  static std::expected<WavReader, std::string> open(const std::filesystem::path& path);

  const WavFormat& format() const { return format_; }

  // Each reads up to out.size() / channels whole frames; 0 at the end of the data. A failure is
  // libsndfile's reason.
  std::expected<std::size_t, std::string> read_frames(std::span<std::int16_t> out);
  std::expected<std::size_t, std::string> read_frames(std::span<std::int32_t> out);
  std::expected<std::size_t, std::string> read_frames(std::span<float> out);
  // Moves to `frame` of the data, from where the next read goes on. A failure (the file refuses, or
  // lands elsewhere) is libsndfile's reason.
  std::expected<void, std::string> seek(std::size_t frame);

 private:
  struct Closer {
    void operator()(SNDFILE* file) const noexcept { sf_close(file); }
  };
  WavReader(FileDescriptor descriptor, std::unique_ptr<SNDFILE, Closer> file, WavFormat format)
      : descriptor_(std::move(descriptor)), file_(std::move(file)), format_(format) {}
  std::expected<std::size_t, std::string> finish_read(sf_count_t got);

  FileDescriptor descriptor_;  // the file as opened; libsndfile reads and closes a duplicate of it
  std::unique_ptr<SNDFILE, Closer> file_;
  WavFormat format_;
};

}  // namespace vorla
