#include "vorla/wav_reader.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

namespace vorla {
namespace {

// libsndfile keeps the reason for a failed open in one process-wide slot: opening and reading
// that slot happen together under this lock. Decoding itself runs unlocked.
std::mutex open_mutex;

struct Encoding {
  SampleFormat sample_format;
  std::uint16_t bits;
  std::size_t bytes;  // per sample in the file
};

std::optional<Encoding> encoding_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return Encoding{SampleFormat::Int, 8, 1};
    case SF_FORMAT_PCM_16: return Encoding{SampleFormat::Int, 16, 2};
    case SF_FORMAT_PCM_24: return Encoding{SampleFormat::Int, 24, 3};
    case SF_FORMAT_PCM_32: return Encoding{SampleFormat::Int, 32, 4};
    case SF_FORMAT_FLOAT: return Encoding{SampleFormat::Float, 32, 4};
    case SF_FORMAT_DOUBLE: return Encoding{SampleFormat::Float, 64, 8};
    default: return std::nullopt;
  }
}

bool is_wav_container(int format) {
  int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

}  // namespace

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, Closer> file;
  {
    std::lock_guard lock(open_mutex);
    file.reset(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return std::unexpected(std::string(sf_strerror(nullptr)));
  }
  if (!is_wav_container(info.format)) return std::unexpected(std::string("the file is not a WAV file"));
  auto encoding = encoding_of(info.format);
  if (!encoding) return std::unexpected(std::string("the WAV sample encoding is neither PCM nor float"));
  if (info.channels < 1 || info.channels > INT16_MAX || info.samplerate < 1) {
    return std::unexpected(std::string("the WAV format has no channels or no sample rate"));
  }

  WavFormat format;
  format.sample_format = encoding->sample_format;
  format.sample_rate = info.samplerate;
  format.bits_per_sample = encoding->bits;
  format.channels = static_cast<std::int16_t>(info.channels);
  // A header may promise more than the file holds; never size buffers from a lie.
  std::error_code ignored;
  std::uintmax_t file_size = std::filesystem::file_size(path, ignored);
  if (ignored) file_size = 0;
  std::size_t frame_bytes = encoding->bytes * static_cast<std::size_t>(info.channels);
  std::size_t by_size = static_cast<std::size_t>(file_size / frame_bytes);
  format.frames = info.frames < 0 ? 0 : std::min(static_cast<std::size_t>(info.frames), by_size);
  return WavReader(std::move(file), format);
}

std::expected<std::size_t, std::string> WavReader::finish_read(sf_count_t got) {
  if (got <= 0 && sf_error(file_.get()) != SF_ERR_NO_ERROR) {
    return std::unexpected(std::string(sf_strerror(file_.get())));
  }
  return got < 0 ? 0 : static_cast<std::size_t>(got);
}

std::expected<std::size_t, std::string> WavReader::read_frames(std::span<std::int16_t> out) {
  auto frames = static_cast<sf_count_t>(out.size() / static_cast<std::size_t>(format_.channels));
  return finish_read(sf_readf_short(file_.get(), out.data(), frames));
}

std::expected<std::size_t, std::string> WavReader::read_frames(std::span<std::int32_t> out) {
  auto frames = static_cast<sf_count_t>(out.size() / static_cast<std::size_t>(format_.channels));
  return finish_read(sf_readf_int(file_.get(), out.data(), frames));
}

std::expected<std::size_t, std::string> WavReader::read_frames(std::span<float> out) {
  auto frames = static_cast<sf_count_t>(out.size() / static_cast<std::size_t>(format_.channels));
  return finish_read(sf_readf_float(file_.get(), out.data(), frames));
}

}  // namespace vorla
