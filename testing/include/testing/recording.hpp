#pragma once
// Reading what a program recorded through its wav: output while it is still recording, and the
// quiet level of each part of an album whose parts sit in separate frequency bands.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/band_levels.hpp"

namespace testing_support {

// Frames in the WAV file at `path` so far (its header is kept current while it grows); 0 while
// the file is absent or cannot be read.
std::size_t wav_frames(const std::filesystem::path& path);

// One part of a mix: the WAV file that holds it and the band it is heard in.
struct MixPart {
  std::string name;
  std::string file;  // relative to the album directory
  Band band;
};

// Quietest level of a band that any mix of the album can have while the band's own part is
// silent: the power sum, over every other part, of the most that part's file puts into the band
// in any stretch of `window_frames` (files taken as loops), and never below `floor_db`.
std::vector<double> silent_levels_db(const std::filesystem::path& album, const std::vector<MixPart>& parts,
                                     std::size_t window_frames, double floor_db = -120.0);

}  // namespace testing_support
