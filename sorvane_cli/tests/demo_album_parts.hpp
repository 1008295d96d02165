#pragma once
// The demo album as the end-to-end tests find it: where the build writes it and the frequency band
// each of its parts plays in (a little wider than the band-pass the generator applies).
#include <cstddef>
#include <filesystem>
#include <vector>

#include "testing/recording.hpp"

namespace demo {

enum Part { DRUMS, BASS, PAD, BELLS, WHOOSH, SHAKER, DRONE, STING, CHIME, PARTS };

inline std::filesystem::path album() {
  // The build writes the demo album beside the program's own directory.
  return std::filesystem::path(SORVANE_CLI_PATH).parent_path().parent_path() / "examples" / "night_walk";
}

inline const std::vector<testing_support::MixPart>& parts() {
  static const std::vector<testing_support::MixPart> all = {
      {"drums", "drums.wav", {25.0, 140.0}},      {"bass", "bass.wav", {155.0, 400.0}},
      {"pad", "pad.wav", {405.0, 1310.0}},        {"bells", "bells.wav", {1360.0, 2000.0}},
      {"whoosh", "whoosh.wav", {2450.0, 5600.0}}, {"shaker", "shaker.wav", {6900.0, 15100.0}},
      {"drone", "drone.wav", {2040.0, 2420.0}},   {"sting", "sting.wav", {6300.0, 6850.0}},
      {"chime", "chime.wav", {5650.0, 6150.0}},
  };
  return all;
}

}  // namespace demo
