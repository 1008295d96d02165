#pragma once
// Temporary directories and generated WAV files for tests.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

enum class WavEncoding { Pcm8, Pcm16, Pcm24, Pcm32, Float32 };

// Writes interleaved samples (full scale -1..1) as a WAV file.
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int channels,
               int sample_rate = 48000, WavEncoding encoding = WavEncoding::Float32);
// Writes integer sample values exactly as given (for checking the decoder's conversion).
void write_wav_int(const std::filesystem::path& path, const std::vector<std::int32_t>& samples,
                   int channels, int sample_rate, WavEncoding encoding);

struct WavContents {
  int channels = 0;
  int sample_rate = 0;
  std::vector<float> samples;  // interleaved
};
WavContents read_wav(const std::filesystem::path& path);

}  // namespace testing_support
