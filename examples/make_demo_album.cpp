// Writes the demo album "night_walk": a one-bar drum loop that plays from the start and restarts
// itself at every loop end; a bass that joins on a loop boundary while the listener moves at
// walking pace; a pad from the second loop on; a shaker that loops with the drums but is heard
// only while the acceleration is over its threshold; a long whoosh that a rising velocity starts
// and that fades in and out with the velocity; and bells that ring on entering one of two places.
// The walk music: a drone that grows louder as the listener nears the second place, a sting
// when the listener leaves a place, and a chime that marks every change of pace on the drums'
// next beat.
//
// Every part lives in its own frequency band, so a recording shows (and a test can measure)
// which parts play:
//   drums   25-125 Hz      bass    165-385 Hz     pad     420-1290 Hz
//   bells   1380-1980 Hz   drone   2060-2400 Hz   whoosh  2500-5500 Hz
//   chime   5700-6100 Hz   sting   6350-6800 Hz   shaker  7000-15000 Hz
// Each stem is band-limited with a steep band-pass applied circularly, so the looping stems stay
// seamless at their loop points, and faded over 20 ms at both ends, so none clicks where it starts
// or stops. Every sample is synthesized; the output is
// the same on every run.
//
//   make_demo_album <output directory>     (creates <output directory>/night_walk)
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 48000;
constexpr double BEAT = 0.5;      // seconds, 120 beats per minute
constexpr double BAR = 4 * BEAT;  // the loop: 96000 frames, a whole number of 256-frame blocks
constexpr double TWO_PI = 2.0 * std::numbers::pi;

using Complex = std::complex<double>;

// The plain product, without the library's checks for infinities (which cost more than the sum).
Complex times(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// In-place radix-2 fast Fourier transform; the size is a power of two.
void transform(std::vector<Complex>& data, bool inverse) {
  const std::size_t n = data.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const Complex step = std::polar(1.0, (inverse ? TWO_PI : -TWO_PI) / static_cast<double>(length));
    for (std::size_t start = 0; start < n; start += length) {
      Complex w = 1.0;
      for (std::size_t k = 0; k < length / 2; ++k) {
        const Complex a = data[start + k], b = times(data[start + k + length / 2], w);
        data[start + k] = a + b;
        data[start + k + length / 2] = a - b;
        w = times(w, step);
      }
    }
  }
}

// Keeps the frequencies between `low` and `high` Hz in both channels: a Blackman-windowed sinc
// band-pass of 8193 taps (about 16 Hz from -6 dB at the edge to -74 dB), applied circularly, as to
// one period of a loop, so a looping stem stays seamless where it wraps. The channels travel as the
// real and imaginary parts of one transform: the kernel is real, so they do not mix.
void band_limit(std::vector<double>& left, std::vector<double>& right, double low, double high) {
  constexpr std::size_t TAPS = 8193;
  constexpr std::ptrdiff_t CENTRE = TAPS / 2;
  const std::size_t n = left.size();
  std::size_t size = 1;
  while (size < n + TAPS) size <<= 1;
  auto sinc = [](double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); };
  std::vector<Complex> kernel(size), data(size);
  const double fl = low / RATE, fh = high / RATE;
  for (std::size_t i = 0; i < TAPS; ++i) {
    const double x = static_cast<double>(static_cast<std::ptrdiff_t>(i) - CENTRE);
    const double phase = TWO_PI * static_cast<double>(i) / static_cast<double>(TAPS - 1);
    const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
    kernel[i] = (2.0 * fh * sinc(2.0 * fh * x) - 2.0 * fl * sinc(2.0 * fl * x)) * window;
  }
  for (std::size_t i = 0; i < n; ++i) data[i] = Complex(left[i], right[i]);
  transform(kernel, false);
  transform(data, false);
  for (std::size_t k = 0; k < size; ++k) data[k] = times(data[k], kernel[k]);
  transform(data, true);
  // Fold the linear convolution onto one period, centred on the kernel's middle tap.
  std::fill(left.begin(), left.end(), 0.0);
  std::fill(right.begin(), right.end(), 0.0);
  const auto period = static_cast<std::ptrdiff_t>(n);
  for (std::size_t i = 0; i < n + TAPS - 1; ++i) {
    const auto at = static_cast<std::size_t>(((static_cast<std::ptrdiff_t>(i) - CENTRE) % period + period) % period);
    left[at] += data[i].real() / static_cast<double>(size);
    right[at] += data[i].imag() / static_cast<double>(size);
  }
}

// Deterministic noise in [-1, 1].
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  double next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 52) - 1.0;
  }

 private:
  std::uint64_t state_;
};

std::size_t at(double seconds) { return static_cast<std::size_t>(std::llround(seconds * RATE)); }
double time_of(std::size_t frame) { return static_cast<double>(frame) / RATE; }

constexpr double EDGE = 0.02;  // seconds of fade at each end of every stem

// A smooth rise over `attack` seconds.
double rise(double t, double attack);

struct Stereo {
  std::vector<double> left, right;
  explicit Stereo(double seconds) : left(at(seconds)), right(at(seconds)) {}
  std::size_t frames() const { return left.size(); }
  // pan -1 (left) .. 1 (right), constant power. Frames past the end wrap: the stem is a loop.
  void add(std::size_t frame, double value, double pan = 0.0) {
    const double angle = (pan + 1.0) * std::numbers::pi / 4.0;
    left[frame % frames()] += value * std::cos(angle);
    right[frame % frames()] += value * std::sin(angle);
  }
  // Band-limits, then fades the first and last `EDGE` seconds from and to zero: a stem that starts
  // or stops at a step from silence clicks, and the circular filter leaves the ends wherever the
  // wrapped ringing put them. A loop still joins without a step (zero meets zero), dipping only
  // for those milliseconds; 20 ms keeps the dip's spectrum inside the stem's own band (2 ms
  // spread the drums' dip into the bass band at -55 dB).
  void band_limit(double low, double high) {
    ::band_limit(left, right, low, high);
    fade_ends();
  }
  void fade_ends() {
    const std::size_t edge = std::min(at(EDGE), frames() / 2);
    for (std::size_t i = 0; i < edge; ++i) {
      // 0 at the outermost frame, so the ends are silent, not merely quiet.
      const double gain = rise(time_of(i), time_of(edge));
      left[i] *= gain;
      right[i] *= gain;
      left[frames() - 1 - i] *= gain;
      right[frames() - 1 - i] *= gain;
    }
  }
  // Scales so that the louder channel peaks at `peak`.
  void normalize(double peak) {
    double highest = 1e-12;
    for (std::size_t i = 0; i < frames(); ++i) highest = std::max({highest, std::abs(left[i]), std::abs(right[i])});
    for (std::size_t i = 0; i < frames(); ++i) {
      left[i] *= peak / highest;
      right[i] *= peak / highest;
    }
  }
};

double rise(double t, double attack) { return t >= attack ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * t / attack); }

void kick(Stereo& out, double start, double level) {
  double phase = 0.0;
  for (std::size_t i = 0; i < at(0.45); ++i) {
    const double t = time_of(i);
    phase += TWO_PI * (48.0 + 70.0 * std::exp(-t * 25.0)) / RATE;
    out.add(at(start) + i, level * std::sin(phase) * rise(t, 0.004) * std::exp(-t * 6.0));
  }
}

void tom(Stereo& out, double start, double frequency, double level, double pan) {
  double phase = 0.0;
  for (std::size_t i = 0; i < at(0.35); ++i) {
    const double t = time_of(i);
    phase += TWO_PI * frequency * (1.0 + 0.2 * std::exp(-t * 20.0)) / RATE;
    out.add(at(start) + i, level * std::sin(phase) * rise(t, 0.004) * std::exp(-t * 9.0), pan);
  }
}

// Harmonics below 380 Hz with saw-like weights, a plucked envelope.
void bass_note(Stereo& out, double start, double length, double frequency) {
  for (std::size_t i = 0; i < at(length); ++i) {
    const double t = time_of(i);
    double value = 0.0;
    for (int k = 1; k * frequency < 380.0; ++k) value += std::sin(TWO_PI * k * frequency * t) / k;
    const double envelope = rise(t, 0.01) * std::exp(-t * 3.0) * rise(length - t, 0.02);
    out.add(at(start) + i, value * envelope);
  }
}

void pad_chord(Stereo& out, double start, double length, const std::vector<double>& frequencies) {
  for (std::size_t i = 0; i < at(length); ++i) {
    const double t = time_of(i);
    const double envelope = rise(t, 0.08) * rise(length - t, 0.08);
    double left = 0.0, right = 0.0;
    for (double f : frequencies) {
      const double octave = 2.0 * f < 1250.0 ? 0.3 : 0.0;  // the octave only where it stays in the band
      left += std::sin(TWO_PI * (f - 0.8) * t) + octave * std::sin(TWO_PI * 2.0 * (f - 0.8) * t);
      right += std::sin(TWO_PI * (f + 0.8) * t) + octave * std::sin(TWO_PI * 2.0 * (f + 0.8) * t);
    }
    const std::size_t frame = at(start) + i;
    out.left[frame % out.frames()] += left * envelope;
    out.right[frame % out.frames()] += right * envelope;
  }
}

// A bell stroke: a prime and a minor-third partial, as struck bells have.
void bell(Stereo& out, double start, double frequency, double pan) {
  for (std::size_t i = 0; i + at(start) < out.frames(); ++i) {
    const double t = time_of(i);
    const double value = std::sin(TWO_PI * frequency * t) + 0.5 * std::sin(TWO_PI * frequency * 1.2 * t) * std::exp(-t * 2.0);
    out.add(at(start) + i, value * rise(t, 0.006) * std::exp(-t * 3.0), pan);
  }
}

// One bar: kicks on 1, the "and" of 2 and on 3; toms answering on 2, 4 and the "and" of 4.
Stereo drums() {
  Stereo out(BAR);
  kick(out, 0.0, 1.0);
  tom(out, 1 * BEAT, 110.0, 0.6, -0.3);
  kick(out, 1.5 * BEAT, 0.6);
  kick(out, 2 * BEAT, 1.0);
  tom(out, 3 * BEAT, 90.0, 0.6, 0.3);
  tom(out, 3.5 * BEAT, 75.0, 0.4, 0.0);
  out.band_limit(25.0, 125.0);
  out.normalize(0.45);
  return out;
}

// Eighth notes: A, A, G, A under the A minor half bar; F, F, C, F under the F major half.
Stereo bass() {
  Stereo out(BAR);
  const double notes[] = {220.0, 220.0, 196.0, 220.0, 174.61, 174.61, 261.63, 174.61};
  for (int i = 0; i < 8; ++i) bass_note(out, i * BEAT / 2, BEAT / 2, notes[i]);
  out.band_limit(165.0, 385.0);
  out.normalize(0.22);
  return out;
}

Stereo pad() {
  Stereo out(BAR);
  pad_chord(out, 0.0, BAR / 2, {440.0, 523.25, 659.26});      // A minor
  pad_chord(out, BAR / 2, BAR / 2, {440.0, 523.25, 698.46});  // F major over A
  out.band_limit(420.0, 1290.0);
  out.normalize(0.12);
  return out;
}

// Sixteenth-note bursts of high noise, the offbeats accented.
Stereo shaker() {
  Noise noise(0x5eed);
  Stereo out(BAR);
  for (int sixteenth = 0; sixteenth < 16; ++sixteenth) {
    const double level = sixteenth % 4 == 2 ? 1.0 : 0.5;
    const double pan = sixteenth % 2 == 0 ? 0.4 : 0.2;
    for (std::size_t i = 0; i < at(BEAT / 4); ++i) {
      const double t = time_of(i);
      out.add(at(sixteenth * BEAT / 4) + i, level * noise.next() * rise(t, 0.002) * std::exp(-t * 35.0), pan);
    }
  }
  out.band_limit(7000.0, 15000.0);
  out.normalize(0.25);
  return out;
}

// Six seconds of wind that drifts from side to side; its level is left to the velocity fade.
Stereo whoosh() {
  Noise noise(0xa1e5);
  Stereo out(6.0);
  const double length = time_of(out.frames());
  for (std::size_t i = 0; i < out.frames(); ++i) {
    const double t = time_of(i);
    const double envelope = rise(t, 0.2) * rise(length - t, 0.8);
    const double angle = (0.6 * std::sin(TWO_PI * t / 3.0) + 1.0) * std::numbers::pi / 4.0;
    // Each channel carries its own noise, so the drift moves level, not phase.
    out.left[i] = noise.next() * envelope * std::cos(angle);
    out.right[i] = noise.next() * envelope * std::sin(angle);
  }
  out.band_limit(2500.0, 5500.0);
  out.normalize(0.2);
  return out;
}

Stereo bells() {
  Stereo out(2.2);
  const double notes[] = {1567.98, 1760.0, 1396.91, 1567.98};  // G, A, F, G
  for (int i = 0; i < 4; ++i) bell(out, i * 0.3, notes[i], i % 2 == 0 ? -0.5 : 0.5);
  const double length = time_of(out.frames());
  for (std::size_t i = 0; i < out.frames(); ++i) {
    const double tail = rise(length - time_of(i), 0.3);
    out.left[i] *= tail;
    out.right[i] *= tail;
  }
  out.band_limit(1380.0, 1980.0);
  out.normalize(0.15);
  return out;
}

// One bar of two high tones a whole tone apart (C and D), each a slightly different pitch in each
// channel so that it shimmers; every partial makes whole cycles in the bar. Its level is the
// distance fade's.
Stereo drone() {
  Stereo out(BAR);
  for (std::size_t i = 0; i < out.frames(); ++i) {
    const double t = time_of(i);
    out.left[i] = std::sin(TWO_PI * 2092.5 * t) + 0.7 * std::sin(TWO_PI * 2349.5 * t);
    out.right[i] = std::sin(TWO_PI * 2093.5 * t) + 0.7 * std::sin(TWO_PI * 2348.5 * t);
  }
  out.band_limit(2060.0, 2400.0);
  out.normalize(0.1);
  return out;
}

// One stroke of a small high chime: two close partials that beat as they ring away.
Stereo chime() {
  Stereo out(1.2);
  for (std::size_t i = 0; i < out.frames(); ++i) {
    const double t = time_of(i);
    const double value = (std::sin(TWO_PI * 5850.0 * t) + 0.6 * std::sin(TWO_PI * 6030.0 * t)) * rise(t, 0.004) *
                         std::exp(-t * 4.0);
    out.add(i, value, 0.3);
  }
  out.band_limit(5700.0, 6100.0);
  out.normalize(0.12);
  return out;
}

// Two quick rising blips: the listener has left a place.
Stereo sting() {
  Stereo out(0.5);
  const double notes[] = {6420.0, 6720.0};
  for (int n = 0; n < 2; ++n) {
    for (std::size_t i = 0; i < at(0.2); ++i) {
      const double t = time_of(i);
      const double value = std::sin(TWO_PI * notes[n] * t) * rise(t, 0.003) * std::exp(-t * 18.0);
      out.add(at(n * 0.12) + i, value, n == 0 ? -0.4 : 0.4);
    }
  }
  out.band_limit(6350.0, 6800.0);
  out.normalize(0.12);
  return out;
}

bool write_wav(const std::filesystem::path& path, const Stereo& audio) {
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;  // float: no quantisation noise across the bands
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  std::vector<float> interleaved(audio.frames() * 2);
  for (std::size_t i = 0; i < audio.frames(); ++i) {
    interleaved[2 * i] = static_cast<float>(audio.left[i]);
    interleaved[2 * i + 1] = static_cast<float>(audio.right[i]);
  }
  const sf_count_t written = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(audio.frames()));
  sf_close(file);
  return written == static_cast<sf_count_t>(audio.frames());
}

// The drums restart themselves at the end of every loop (an empty condition list keeps that
// restart a loop restart whatever state the drums are in). The same boundary starts the bass
// while the velocity is within 1..8, the pad from the second loop on and the shaker always; the
// shaker's fade opens it only while the acceleration is over 1.5, in a few milliseconds each way
// (quick, yet without the click a hard gate would make). The drone loops with the drums too, its
// level 1 within 300 m of the second place's centre (the place itself), falling to 0 at 1.2 km,
// moving over 3 s at most; the sting starts on leaving either place, the chime on every velocity
// reading, on the drums' next beat (24000 frames).
const char* DESCRIPTION = R"({
  "version": 1,
  "albumName": "Night Walk",
  "numTracks": 9,
  "sampleRate": 48000,
  "format": 3,
  "type": "wav",
  "bitDepth": 32,
  "locations": [
    {"locationId": 1, "longitude": -118.24368, "latitude": 34.06123, "radius": 0.5},
    {"locationId": 2, "longitude": -118.23000, "latitude": 34.05000, "radius": 0.3}
  ],
  "tracks": [
    {"fileName": "drums.wav", "displayName": "Drums", "trackType": "Leader", "start": true,
     "groupIds": [0],
     "syncTriggers": [
       {"pos": 0, "group_id": 0, "conditions": []},
       {"pos": 0, "group_id": 1, "conditions": [{"type": "Velocity", "value": [1.0, 8.0]}]},
       {"pos": 0, "group_id": 2, "conditions": [{"type": "Loops", "value": [1, 1000000]}]},
       {"pos": 0, "group_id": 3, "conditions": []}
     ]},
    {"fileName": "bass.wav", "displayName": "Bass", "groupIds": [1]},
    {"fileName": "pad.wav", "displayName": "Pad", "groupIds": [2]},
    {"fileName": "shaker.wav", "displayName": "Shaker", "groupIds": [3], "plugIns": ["FadeOnAccel"],
     "parameters": {"acceleration": {"min_accel": [1.5, 0.0, 0.0], "max_accel": [9.81, 9.81, 0.0],
                                     "curve": "Linear"},
                    "fade": {"fadeIn": 0.05, "fadeOut": 0.05, "fadePos": 0.0, "curve": "Linear", "lastDir": "Out"},
                    "gain": 0.0, "maxTriggers": 2}},
    {"fileName": "whoosh.wav", "displayName": "Whoosh", "trackType": "Sensor", "trigger": "Velocity",
     "groupIds": [], "plugIns": ["FadeOnVelocity"],
     "parameters": {"acceleration": {"min_accel": [0.0, 0.0, 0.0], "max_accel": [9.81, 9.81, 0.0],
                                     "curve": "Linear"},
                    "velocity": {"minVelocity": 2.0, "maxVelocity": 12.0},
                    "fade": {"fadeIn": 0.75, "fadeOut": 1.5, "fadePos": 0.0, "curve": "Linear", "lastDir": "Out"},
                    "gain": 0.0, "maxTriggers": 1}},
    {"fileName": "bells.wav", "displayName": "Bells", "trackType": "Sensor", "trigger": "Geo",
     "groupIds": [], "locationIds": [1, 2]},
    {"fileName": "drone.wav", "displayName": "Drone", "groupIds": [3], "plugIns": ["FadeOnDistance"],
     "parameters": {"acceleration": {"min_accel": [0.0, 0.0, 0.0], "max_accel": [9.81, 9.81, 0.0],
                                     "curve": "Linear"},
                    "fade": {"fadeIn": 3.0, "fadeOut": 3.0, "fadePos": 0.0, "curve": "Linear", "lastDir": "Out"},
                    "gain": 0.0, "maxTriggers": 2,
                    "distance": {"locationId": 2, "inner": 300, "outer": 1200, "curve": "Linear"}}},
    {"fileName": "sting.wav", "displayName": "Sting", "trackType": "Sensor", "trigger": "GeoExit",
     "groupIds": [], "locationIds": [1, 2]},
    {"fileName": "chime.wav", "displayName": "Chime", "trackType": "Sensor", "trigger": "Velocity",
     "groupIds": [], "quantize": {"leader": 0, "every": 24000}}
  ]
}
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_album <output directory>\n");
    return 2;
  }
  const std::filesystem::path album = std::filesystem::path(argv[1]) / "night_walk";
  std::error_code error;
  std::filesystem::create_directories(album, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", album.c_str(), error.message().c_str());
    return 1;
  }
  const bool ok = write_wav(album / "drums.wav", drums()) && write_wav(album / "bass.wav", bass()) &&
                  write_wav(album / "pad.wav", pad()) && write_wav(album / "shaker.wav", shaker()) &&
                  write_wav(album / "whoosh.wav", whoosh()) && write_wav(album / "bells.wav", bells()) &&
                  write_wav(album / "drone.wav", drone()) && write_wav(album / "sting.wav", sting()) &&
                  write_wav(album / "chime.wav", chime());
  std::ofstream description(album / "night_walk.json", std::ios::binary);
  description << DESCRIPTION;
  description.close();
  if (!ok || !description) {
    std::fprintf(stderr, "cannot write the album into %s\n", album.c_str());
    return 1;
  }
  return 0;
}
