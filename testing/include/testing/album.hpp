#pragma once
// Writes album directories for tests and benchmarks: N/N.json plus the tracks' WAV files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/files.hpp"

namespace testing_support {

struct AlbumTrack {
  std::string file_name;     // relative to the album directory (or absolute)
  std::string display_name;  // empty: the file name
  // Further members of the track object, written as they are, e.g. R"("start": true, "groupIds": [1])".
  // "groupIds" is added as [] unless given here.
  std::string extra_json;
  std::vector<float> samples;  // interleaved
  int channels = 2;
  int sample_rate = 48000;
  WavEncoding encoding = WavEncoding::Float32;
  bool write_file = true;  // false: only the description names the file
};

struct AlbumOptions {
  float sample_rate = 48000.0f;
  std::string locations_json;  // the value of "locations" (e.g. R"([{"id":1, ...}])"); empty: none
};

// The JSON description written for `tracks`.
std::string album_json(const std::string& name, const std::vector<AlbumTrack>& tracks, const AlbumOptions& options = {});

// Creates parent/name with name.json and every track's WAV file; returns the album directory.
std::filesystem::path write_album(const std::filesystem::path& parent, const std::string& name,
                                  const std::vector<AlbumTrack>& tracks, const AlbumOptions& options = {});

// Where a benchmark generates its files: SORVANE_BENCH_DIR when set, otherwise `fallback`.
std::filesystem::path bench_directory(const std::filesystem::path& fallback);

// The benchmarks' album at `album` (named after its last component): `tracks` stereo 16-bit
// 48 kHz files track00.wav, track01.wav, ... of `seconds` each (a tone over noise), every track
// described with `extra_json`. Written unless a complete one is there already, so that scripts
// can run other programs on the same files; returns `album`.
std::filesystem::path ensure_bench_album(const std::filesystem::path& album, int tracks, int seconds,
                                         const std::string& extra_json = "");

// A stereo ramp whose samples encode their own index: sample i is (i % 1000) / 1000.
std::vector<float> ramp(std::size_t frames, int channels = 2);

// Deterministic stereo noise in [-amplitude, amplitude): the same seed gives the same samples on
// every machine, so renders of it can be compared byte for byte.
std::vector<float> noise(std::size_t frames, std::uint32_t seed, float amplitude);

}  // namespace testing_support
