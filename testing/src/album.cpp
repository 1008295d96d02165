/*
 * Builds the JSON description of an album and lays albums out on disk for tests, with generated
 * audio to fill them. album_json makes the text, and write_album and ensure_bench_album both put
 * it beside the WAV files in a directory that shares its name with the JSON file. ramp and noise
 * give repeatable interleaved samples. The bench album is reused between runs when the files found
 * there have the expected sizes.
 */
#include "testing/album.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "support/json_writer.hpp"

namespace testing_support {
std::string album_json(const std::string& name, const std::vector<AlbumTrack>& tracks, const AlbumOptions& options) {
  std::string json = fmt::format(
      "{{\n  \"version\": 1,\n  \"albumName\": {},\n  \"numTracks\": {},\n  \"sampleRate\": {},\n"
      "  \"format\": 1,\n  \"type\": \"wav\",\n  \"bitDepth\": 32,\n",
      support::json::quoted(name), tracks.size(), options.sample_rate);
  if (!options.locations_json.empty()) json += "  \"locations\": " + options.locations_json + ",\n";
  json += "  \"tracks\": [";
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const AlbumTrack& track = tracks[i];
    const std::string& display = track.display_name.empty() ? track.file_name : track.display_name;
    json += i == 0 ? "\n" : ",\n";
    json += fmt::format("    {{\"fileName\": {}, \"displayName\": {}", support::json::quoted(track.file_name), support::json::quoted(display));
    // The search is for the quoted key as plain text. A track whose extra_json has neither key
    // gets an empty groupIds, and one that brings its own does not get the key twice.
    if (track.extra_json.find("\"groupIds\"") == std::string::npos &&
        track.extra_json.find("\"group\"") == std::string::npos) {
      json += ", \"groupIds\": []";
    }
    // extra_json is pasted in as raw JSON members, without braces or a leading comma, such as "a":
    // 1.
    if (!track.extra_json.empty()) json += ", " + track.extra_json;
    json += "}";
  }
  json += "\n  ]\n}\n";
  return json;
}

std::filesystem::path write_album(const std::filesystem::path& parent, const std::string& name,
                                  const std::vector<AlbumTrack>& tracks, const AlbumOptions& options) {
  std::filesystem::path directory = parent / name;
  std::filesystem::create_directories(directory);
  write_text(directory / (name + ".json"), album_json(name, tracks, options));
  for (const AlbumTrack& track : tracks) {
    if (!track.write_file) continue;
    std::filesystem::path path = directory / track.file_name;
    std::filesystem::create_directories(path.parent_path());
    write_wav(path, track.samples, track.channels, track.sample_rate, track.encoding);
  }
  return directory;
}

std::vector<float> ramp(std::size_t frames, int channels) {
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  // The count runs over samples, not frames: with two channels, frame 0 holds 0.000 and 0.001, and
  // the values start again after 1000 samples.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000) / 1000.0f;
  return samples;
}

std::vector<float> noise(std::size_t frames, std::uint32_t seed, float amplitude) {
  std::vector<float> samples(frames * 2);
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& s : samples) {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits of the state fit a float exactly. Divided by 2^23 they span 0 to just under
    // 2, so 8388608 gives 0 and the result runs from -amplitude up to amplitude.
    s = amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return samples;
}

std::filesystem::path bench_directory(const std::filesystem::path& fallback) {
  const char* dir = std::getenv("SORVANE_BENCH_DIR");
  return dir != nullptr ? std::filesystem::path(dir) : fallback;
}

std::filesystem::path ensure_bench_album(const std::filesystem::path& album, int tracks, int seconds,
                                         const std::string& extra_json) {
  namespace fs = std::filesystem;
  constexpr int RATE = 48000;
  const std::string name = album.filename().string();
  const auto frames = static_cast<std::size_t>(RATE) * static_cast<std::size_t>(seconds);
  // Two channels of 16-bit samples take 4 bytes a frame, after a 44-byte header: one second is
  // 48000 * 4 + 44 = 192044 bytes.
  const std::uintmax_t wav_bytes = frames * 4 + 44;
  bool complete = fs::exists(album / (name + ".json"));
  for (int i = 0; complete && i < tracks; ++i) {
    const fs::path file = album / fmt::format("track{:02}.wav", i);
    // exists comes first because file_size throws for a missing file.
    complete = fs::exists(file) && fs::file_size(file) == wav_bytes;
  }
  if (complete) return album;

  std::vector<AlbumTrack> described(static_cast<std::size_t>(tracks));
  std::vector<float> audio(frames * 2);
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const float tone = 0.4f * std::sin(static_cast<float>(i) * 0.0313f);
    audio[2 * i] = tone + static_cast<float>(noise >> 8) / 16777216.0f * 0.2f - 0.1f;
    audio[2 * i + 1] = -tone;
  }
  for (int i = 0; i < tracks; ++i) {
    described[static_cast<std::size_t>(i)].file_name = fmt::format("track{:02}.wav", i);
    described[static_cast<std::size_t>(i)].extra_json = extra_json;
  }
  fs::create_directories(album);
  write_text(album / (name + ".json"), album_json(name, described));
  for (const auto& track : described) write_wav(album / track.file_name, audio, 2, RATE, WavEncoding::Pcm16);
  return album;
}

}  // namespace testing_support
