/*
 * Measures how much power a stretch of interleaved audio holds in given frequency bands, in
 * decibels. band_levels_db windows the stretch, pads it with zeros to a power of two and runs fft
 * on one channel after another. The squared bins inside a band are summed, scaled to mean signal
 * power and averaged over the channels before to_db converts them. Silence and empty input give
 * -400 dB instead of minus infinity.
 */
#include "testing/band_levels.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace testing_support {

namespace {

using Complex = std::complex<double>;

// Transforms in place; the length must be a power of two.
void fft(std::vector<Complex>& data) {
  const std::size_t n = data.size();
  // Puts the samples in bit-reversed order, with j as the reversal of i: for n = 8, index 1 pairs
  // with 4 and 3 with 6. Swapping when i < j exchanges a pair once rather than back again.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  // Every twiddle computed directly, so no error builds up along a row.
  std::vector<Complex> roots(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) {
    roots[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::size_t stride = n / length;
    for (std::size_t start = 0; start < n; start += length) {
      for (std::size_t k = 0; k < length / 2; ++k) {
        const Complex a = data[start + k];
        const Complex w = roots[k * stride];
        const Complex odd = data[start + k + length / 2];
        const Complex b{odd.real() * w.real() - odd.imag() * w.imag(), odd.real() * w.imag() + odd.imag() * w.real()};
        data[start + k] = a + b;
        data[start + k + length / 2] = a - b;
      }
    }
  }
}

double to_db(double power) { return power > 0.0 ? 10.0 * std::log10(power) : -400.0; }

}  // namespace

std::vector<double> band_levels_db(const std::vector<float>& interleaved, int channels, int sample_rate,
                                   std::size_t begin, std::size_t end, const std::vector<Band>& bands) {
  std::vector<double> power(bands.size(), 0.0);
  if (channels <= 0 || end <= begin) return std::vector<double>(bands.size(), -400.0);
  const auto stride = static_cast<std::size_t>(channels);
  const std::size_t frames = end - begin;
  std::size_t size = 1;
  while (size < frames) size <<= 1;
  std::vector<double> window(frames);
  double window_power = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    // A Hann window. A single frame would divide by zero here, so it gets a weight of 1.
    window[i] = frames == 1 ? 1.0
                            : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                   static_cast<double>(frames - 1));
    window_power += window[i] * window[i];
  }
  std::vector<Complex> spectrum(size);
  for (std::size_t channel = 0; channel < stride; ++channel) {
    std::fill(spectrum.begin(), spectrum.end(), Complex{});
    for (std::size_t i = 0; i < frames; ++i) {
      const std::size_t index = (begin + i) * stride + channel;
      if (index < interleaved.size()) spectrum[i] = static_cast<double>(interleaved[index]) * window[i];
    }
    fft(spectrum);
    // Parseval over the positive frequencies (the negative half mirrors them), per window power.
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const double bin_hz = static_cast<double>(sample_rate) / static_cast<double>(size);
      // Both band edges are inclusive, while bin 0 and the top bin stay out. At 48000 Hz and size
      // 65536 a bin is about 0.732 Hz wide, so 100 to 200 Hz covers bins 137 to 273.
      const auto first = static_cast<std::size_t>(std::max(1.0, std::ceil(bands[b].low_hz / bin_hz)));
      const auto last = std::min(size / 2 - 1, static_cast<std::size_t>(std::floor(bands[b].high_hz / bin_hz)));
      double sum = 0.0;
      for (std::size_t k = first; k <= last; ++k) sum += std::norm(spectrum[k]);
      // Dividing by the window's power undoes the loss from windowing: a sine of amplitude 1
      // inside the band has power 0.5, about -3 dB.
      power[b] += 2.0 * sum / (static_cast<double>(size) * window_power);
    }
  }
  std::vector<double> levels(bands.size());
  for (std::size_t b = 0; b < bands.size(); ++b) levels[b] = to_db(power[b] / static_cast<double>(stride));
  return levels;
}

double band_level_db(const std::vector<float>& interleaved, int channels, int sample_rate, std::size_t begin,
                     std::size_t end, Band band) {
  return band_levels_db(interleaved, channels, sample_rate, begin, end, {band}).front();
}

}  // namespace testing_support
