/*
 * Gives tests temporary directories and reads and writes text and WAV files, the latter through
 * libsndfile. Both WAV writers open their file with open_for_writing and differ in their input:
 * write_wav takes floats and write_wav_int takes integers in the range of the chosen encoding.
 * read_wav brings a file back as interleaved floats. A file that libsndfile cannot open raises
 * runtime_error with the path and the library's reason.
 */
#include "testing/files.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

int subtype(WavEncoding encoding) {
  switch (encoding) {
    case WavEncoding::Pcm8: return SF_FORMAT_PCM_U8;
    case WavEncoding::Pcm16: return SF_FORMAT_PCM_16;
    case WavEncoding::Pcm24: return SF_FORMAT_PCM_24;
    case WavEncoding::Pcm32: return SF_FORMAT_PCM_32;
    case WavEncoding::Float32: return SF_FORMAT_FLOAT;
  }
  return SF_FORMAT_FLOAT;
}

SNDFILE* open_for_writing(const std::filesystem::path& path, int channels, int sample_rate,
                          WavEncoding encoding) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = sample_rate;
  info.format = SF_FORMAT_WAV | subtype(encoding);
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // With no handle to ask, passing null makes sf_strerror report the last failed open.
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
  // Integer files take our values as they are: no normalisation, no clipping surprises.
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return file;
}

}  // namespace

TempDir::TempDir() {
  static std::mt19937_64 random{std::random_device{}()};
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("sorvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    // create_directory returns false when the name is already taken, and the loop then draws
    // another; other failures throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int channels,
               int sample_rate, WavEncoding encoding) {
  SNDFILE* file = open_for_writing(path, channels, sample_rate, encoding);
  // sf_write_float counts single samples, not frames, so the size of the interleaved vector is
  // passed as it is.
  sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
}

void write_wav_int(const std::filesystem::path& path, const std::vector<std::int32_t>& samples,
                   int channels, int sample_rate, WavEncoding encoding) {
  SNDFILE* file = open_for_writing(path, channels, sample_rate, encoding);
  // sf_write_int takes values scaled to 32 bits; shift ours up to that scale.
  int shift = encoding == WavEncoding::Pcm8 ? 24 : encoding == WavEncoding::Pcm16 ? 16
            : encoding == WavEncoding::Pcm24 ? 8 : 0;
  std::vector<int> scaled;
  scaled.reserve(samples.size());
  // For Pcm16, -1 becomes 0xFFFF0000, whose upper 16 bits are -1 again. The unsigned type moves
  // the bit pattern without shifting a negative number.
  for (auto v : samples) scaled.push_back(static_cast<int>(static_cast<std::uint32_t>(v) << shift));
  sf_write_int(file, scaled.data(), static_cast<sf_count_t>(scaled.size()));
  sf_close(file);
}

WavContents read_wav(const std::filesystem::path& path) {
  // libsndfile expects a zeroed format field when it opens a file for reading, and fills in the
  // details itself.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  WavContents contents;
  contents.channels = info.channels;
  contents.sample_rate = info.samplerate;
  contents.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_count_t got = sf_read_float(file, contents.samples.data(), static_cast<sf_count_t>(contents.samples.size()));
  // Drops the tail if fewer samples were decoded than the header promised.
  contents.samples.resize(static_cast<std::size_t>(got));
  sf_close(file);
  return contents;
}

}  // namespace testing_support
