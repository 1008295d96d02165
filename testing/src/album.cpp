#include "testing/album.hpp"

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
    if (track.extra_json.find("\"groupIds\"") == std::string::npos &&
        track.extra_json.find("\"group\"") == std::string::npos) {
      json += ", \"groupIds\": []";
    }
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
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 1000) / 1000.0f;
  return samples;
}

}  // namespace testing_support
