#pragma once
// Band energy of recorded audio, for tests that check which parts of a mix can be heard: the
// mean power that a stretch of interleaved samples carries between two frequencies, measured
// with a Hann-windowed FFT (the stretch zero-padded to a power of two).
#include <cstddef>
#include <vector>

namespace testing_support {

struct Band {
  double low_hz = 0.0;
  double high_hz = 0.0;
};

// Levels in dB of the mean power per channel (a sine of amplitude A reads 20 log10(A / sqrt 2),
// whatever its channel count) within each band, over frames [begin, end) of `interleaved`.
// Frames past the end of the samples count as silence. Silence reads -400 dB.
std::vector<double> band_levels_db(const std::vector<float>& interleaved, int channels, int sample_rate,
                                   std::size_t begin, std::size_t end, const std::vector<Band>& bands);

// The same for one band.
double band_level_db(const std::vector<float>& interleaved, int channels, int sample_rate, std::size_t begin,
                     std::size_t end, Band band);

}  // namespace testing_support
