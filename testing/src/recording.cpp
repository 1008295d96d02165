/*
 * Measures audio files for playback tests: how many frames a WAV holds, and how loud each part's
 * band could get from the other parts alone. The level calculation reads every part's file from
 * the album, keeps the loudest value per band over overlapping windows, and then sums what the
 * other parts contribute. A recorded band level well above that sum shows that the part itself is
 * sounding.
 */
#include "testing/recording.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "testing/files.hpp"

namespace testing_support {

// Returns 0 for a file that cannot be opened or has no frames yet, so a test can poll a recording
// still being written.
std::size_t wav_frames(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return 0;
  sf_close(file);
  return info.frames > 0 ? static_cast<std::size_t>(info.frames) : 0;
}

std::vector<double> silent_levels_db(const std::filesystem::path& album, const std::vector<MixPart>& parts,
                                     std::size_t window_frames, double floor_db) {
  std::vector<Band> bands;
  for (const auto& part : parts) bands.push_back(part.band);
  // loudest[p][b]: the most part p's file puts into band b in any window.
  std::vector<std::vector<double>> loudest;
  for (const auto& part : parts) {
    const WavContents contents = read_wav(album / part.file);
    if (contents.channels <= 0 || contents.samples.empty()) {
      throw std::runtime_error("no audio in " + (album / part.file).string());
    }
    const auto channels = static_cast<std::size_t>(contents.channels);
    const std::size_t frames = contents.samples.size() / channels;
    // Two periods back to back, so windows across the loop point are measured too.
    std::vector<float> looped = contents.samples;
    looped.insert(looped.end(), contents.samples.begin(), contents.samples.end());
    std::vector<double> most(bands.size(), -400.0);
    const std::size_t hop = std::max<std::size_t>(1, window_frames / 2);
    for (std::size_t begin = 0; begin < frames; begin += hop) {
      const auto levels = band_levels_db(looped, contents.channels, contents.sample_rate, begin,
                                         begin + window_frames, bands);
      for (std::size_t b = 0; b < bands.size(); ++b) most[b] = std::max(most[b], levels[b]);
    }
    loudest.push_back(most);
  }
  std::vector<double> silent(parts.size());
  for (std::size_t b = 0; b < parts.size(); ++b) {
    double power = 0.0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (p != b) power += std::pow(10.0, loudest[p][b] / 10.0);
    }
    // Levels add as power, not as decibels: two other parts at -20 dB give 0.01 + 0.01 = 0.02,
    // about -17 dB. With a single part the sum is zero, which log10 cannot take.
    silent[b] = std::max(floor_db, power > 0.0 ? 10.0 * std::log10(power) : -400.0);
  }
  return silent;
}

}  // namespace testing_support
