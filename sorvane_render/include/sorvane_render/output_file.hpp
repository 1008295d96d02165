#pragma once
// The rendered file: chosen by OUT's extension (.wav 32-bit float, .flac 24-bit, .ogg Vorbis),
// written block by block into a temporary file beside OUT, which becomes OUT only when the render
// is committed. Until then, and after any failure, OUT is untouched and the temporary file goes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include <sndfile.h>

namespace sorvane_render {

enum class OutputKind { Wav, Flac, Ogg };

// The kind for OUT's extension (in any letter case); an error text otherwise.
std::expected<OutputKind, std::string> output_kind_for(const std::filesystem::path& path);

class OutputFile {
 public:
  // Creates the temporary file beside `path`: an error text when that cannot be written.
  static std::expected<OutputFile, std::string> create(const std::filesystem::path& path, OutputKind kind);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~OutputFile();

  // Starts the audio stream: stereo at `sample_rate`.
  std::expected<void, std::string> start(int sample_rate);
  // Appends interleaved stereo samples.
  std::expected<void, std::string> write(std::span<const float> interleaved);
  // Finishes the file and renames it to OUT.
  std::expected<void, std::string> commit();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  OutputFile(std::filesystem::path path, std::filesystem::path temporary, int fd, OutputKind kind);
  void discard() noexcept;
  // The .wav file is written here rather than by the sound library: its header is the player's
  // wav: output's, in the extensible form that every tool reads without a warning.
  std::expected<void, std::string> write_wav_header();

  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_ = -1;  // until start hands it to the sound file
  OutputKind kind_;
  SNDFILE* sound_ = nullptr;
  bool committed_ = false;
  int sample_rate_ = 0;
  std::uint64_t wav_frames_ = 0;
};

}  // namespace sorvane_render
