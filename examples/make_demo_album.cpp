// Writes the demo album "night_walk": a looping drum leader whose sync triggers start a bass stem
// (while the listener moves at walking pace) and a pad stem (from the second loop on), a shaker
// stem gated by acceleration, a whoosh started and faded by velocity, and bells that ring when
// the listener enters one of two places. Every sample is synthesized; the output is the same on
// every run.
//
//   make_demo_album <output directory>     (creates <output directory>/night_walk)
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int RATE = 48000;
constexpr double BPM = 120.0;
constexpr double BEAT = 60.0 / BPM;  // seconds
constexpr double TWO_PI = 2.0 * std::numbers::pi;

// Deterministic noise in [-1, 1].
class Noise {
 public:
  double next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state_ >> 11) / static_cast<double>(1ULL << 52) - 1.0;
  }

 private:
  std::uint64_t state_ = 0x5eed;
};

struct Stereo {
  std::vector<double> left, right;
  explicit Stereo(double seconds)
      : left(static_cast<std::size_t>(seconds * RATE)), right(static_cast<std::size_t>(seconds * RATE)) {}
  std::size_t frames() const { return left.size(); }
  void add(std::size_t frame, double value, double pan = 0.0) {  // pan -1 (left) .. 1 (right)
    if (frame >= frames()) return;
    left[frame] += value * (1.0 - pan) * 0.5;
    right[frame] += value * (1.0 + pan) * 0.5;
  }
};

std::size_t at(double seconds) { return static_cast<std::size_t>(seconds * RATE); }

void kick(Stereo& out, double start) {
  double phase = 0.0;
  for (std::size_t i = 0; i < at(0.35); ++i) {
    double t = static_cast<double>(i) / RATE;
    double frequency = 45.0 + 75.0 * std::exp(-t * 30.0);
    phase += TWO_PI * frequency / RATE;
    out.add(at(start) + i, 1.6 * std::sin(phase) * std::exp(-t * 9.0));
  }
}

void snare(Stereo& out, double start, Noise& noise) {
  for (std::size_t i = 0; i < at(0.2); ++i) {
    double t = static_cast<double>(i) / RATE;
    double body = std::sin(TWO_PI * 185.0 * t) * std::exp(-t * 25.0);
    out.add(at(start) + i, 0.5 * body + 0.55 * noise.next() * std::exp(-t * 18.0), 0.1);
  }
}

void hat(Stereo& out, double start, Noise& noise, double level) {
  double previous = 0.0;
  for (std::size_t i = 0; i < at(0.05); ++i) {
    double t = static_cast<double>(i) / RATE;
    double white = noise.next();
    out.add(at(start) + i, level * (white - previous) * std::exp(-t * 90.0), -0.3);  // a crude high-pass
    previous = white;
  }
}

// A soft saw through a one-pole low-pass, with a short envelope.
void bass_note(Stereo& out, double start, double length, double frequency) {
  double phase = 0.0, filtered = 0.0;
  for (std::size_t i = 0; i < at(length); ++i) {
    double t = static_cast<double>(i) / RATE;
    phase += frequency / RATE;
    double saw = 2.0 * (phase - std::floor(phase)) - 1.0;
    filtered += 0.08 * (saw - filtered);
    double envelope = std::min(1.0, t * 200.0) * std::exp(-t * 2.5) * std::min(1.0, (length - t) * 50.0);
    out.add(at(start) + i, 0.9 * filtered * envelope);
  }
}

void pad_chord(Stereo& out, double start, double length, std::vector<double> frequencies) {
  for (std::size_t i = 0; i < at(length); ++i) {
    double t = static_cast<double>(i) / RATE;
    double envelope = std::min(1.0, t / 0.4) * std::min(1.0, (length - t) / 0.4);
    double left = 0.0, right = 0.0;
    for (double f : frequencies) {
      left += std::sin(TWO_PI * f * 0.997 * t);
      right += std::sin(TWO_PI * f * 1.003 * t);
    }
    std::size_t frame = at(start) + i;
    if (frame >= out.frames()) break;
    out.left[frame] += 0.09 * left * envelope;
    out.right[frame] += 0.09 * right * envelope;
  }
}

void bell(Stereo& out, double start, double frequency, double pan) {
  for (std::size_t i = 0; i < at(2.0); ++i) {
    double t = static_cast<double>(i) / RATE;
    double modulator = 2.0 * std::exp(-t * 3.0) * std::sin(TWO_PI * frequency * 3.5 * t);
    out.add(at(start) + i, 0.35 * std::sin(TWO_PI * frequency * t + modulator) * std::exp(-t * 2.2), pan);
  }
}

bool write_wav(const std::filesystem::path& path, const Stereo& audio) {
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  std::vector<float> interleaved(audio.frames() * 2);
  for (std::size_t i = 0; i < audio.frames(); ++i) {
    interleaved[2 * i] = static_cast<float>(std::tanh(audio.left[i]));
    interleaved[2 * i + 1] = static_cast<float>(std::tanh(audio.right[i]));
  }
  sf_count_t written = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(audio.frames()));
  sf_close(file);
  return written == static_cast<sf_count_t>(audio.frames());
}

// Three bars of 4/4: kick on 1 and 3, snare on 2 and 4, eighth-note hats.
Stereo drums() {
  Noise noise;
  Stereo out(12 * BEAT);
  for (int beat = 0; beat < 12; ++beat) {
    double start = beat * BEAT;
    if (beat % 2 == 0) kick(out, start);
    else snare(out, start, noise);
    hat(out, start, noise, 0.35);
    hat(out, start + BEAT / 2, noise, 0.2);
  }
  kick(out, 11.5 * BEAT);  // a pickup into the next loop
  return out;
}

Stereo bass() {
  Stereo out(12 * BEAT);
  const double roots[] = {55.0, 43.65, 65.41, 49.0, 55.0, 43.65};  // A F C G A F
  for (int i = 0; i < 6; ++i) {
    bass_note(out, i * 2 * BEAT, 1.4 * BEAT, roots[i]);
    bass_note(out, (i * 2 + 1.5) * BEAT, 0.45 * BEAT, roots[i] * 2.0);
  }
  return out;
}

Stereo pad() {
  Stereo out(8 * BEAT);
  pad_chord(out, 0.0, 4 * BEAT, {220.0, 261.63, 329.63});      // A minor
  pad_chord(out, 4 * BEAT, 4 * BEAT, {174.61, 220.0, 261.63});  // F major
  return out;
}

Stereo shaker() {
  Noise noise;
  Stereo out(8 * BEAT);
  for (int sixteenth = 0; sixteenth < 32; ++sixteenth) {
    hat(out, sixteenth * BEAT / 4, noise, sixteenth % 4 == 2 ? 0.5 : 0.25);
  }
  return out;
}

Stereo whoosh() {
  Noise noise;
  Stereo out(3.0);
  double low = 0.0, band = 0.0;
  for (std::size_t i = 0; i < out.frames(); ++i) {
    double t = static_cast<double>(i) / RATE;
    double cutoff = 0.01 + 0.12 * std::sin(std::numbers::pi * t / 3.0);  // a sweep up and down
    low += cutoff * band;
    band += cutoff * (noise.next() - low - 0.5 * band);
    out.add(i, 0.8 * band * std::sin(std::numbers::pi * t / 3.0), std::sin(TWO_PI * t / 3.0));
  }
  return out;
}

Stereo bells() {
  Stereo out(4.0);
  const double notes[] = {880.0, 1318.5, 1046.5, 1760.0};
  for (int i = 0; i < 4; ++i) bell(out, i * 0.5, notes[i], i % 2 == 0 ? -0.5 : 0.5);
  return out;
}

const char* DESCRIPTION = R"({
  "version": 1,
  "albumName": "Night Walk",
  "numTracks": 6,
  "sampleRate": 48000,
  "format": 1,
  "type": "wav",
  "bitDepth": 16,
  "locations": [
    {"locationId": 1, "longitude": -118.24368, "latitude": 34.06123, "radius": 0.5},
    {"locationId": 2, "longitude": -118.23000, "latitude": 34.05000, "radius": 0.3}
  ],
  "tracks": [
    {"fileName": "drums.wav", "displayName": "Drums", "trackType": "Leader", "start": true,
     "groupIds": [0], "holdTime": 2.0,
     "syncTriggers": [
       {"pos": 0, "group_id": 1, "conditions": [{"type": "Velocity", "value": [1.0, 8.0]}]},
       {"pos": 96000, "group_id": 2, "conditions": [{"type": "Loops", "value": [1, 1000]}]}
     ]},
    {"fileName": "bass.wav", "displayName": "Bass", "groupIds": [1]},
    {"fileName": "pad.wav", "displayName": "Pad", "groupIds": [2], "playback": "All"},
    {"fileName": "shaker.wav", "displayName": "Shaker", "groupIds": [1], "plugIns": ["OnlyOnAccel"],
     "parameters": {"acceleration": {"min_accel": [1.5, 0.0, 0.0], "max_accel": [9.81, 9.81, 0.0],
                                     "curve": "Linear"},
                    "gain": 0.0, "maxTriggers": 2}},
    {"fileName": "whoosh.wav", "displayName": "Whoosh", "trackType": "Sensor", "trigger": "Velocity",
     "groupIds": [], "plugIns": ["FadeOnVelocity"],
     "parameters": {"acceleration": {"min_accel": [0.0, 0.0, 0.0], "max_accel": [9.81, 9.81, 0.0],
                                     "curve": "Linear"},
                    "velocity": {"minVelocity": 2.0, "maxVelocity": 12.0},
                    "fade": {"fadeIn": 0.5, "fadeOut": 1.0, "fadePos": 0.0, "curve": "Linear", "lastDir": "Out"},
                    "gain": 0.0, "maxTriggers": 2}},
    {"fileName": "bells.wav", "displayName": "Bells", "trackType": "Sensor", "trigger": "Geo",
     "groupIds": [], "locationIds": [1, 2]}
  ]
}
)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_album <output directory>\n");
    return 2;
  }
  std::filesystem::path album = std::filesystem::path(argv[1]) / "night_walk";
  std::error_code error;
  std::filesystem::create_directories(album, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", album.c_str(), error.message().c_str());
    return 1;
  }
  bool ok = write_wav(album / "drums.wav", drums()) && write_wav(album / "bass.wav", bass()) &&
            write_wav(album / "pad.wav", pad()) && write_wav(album / "shaker.wav", shaker()) &&
            write_wav(album / "whoosh.wav", whoosh()) && write_wav(album / "bells.wav", bells());
  std::ofstream description(album / "night_walk.json", std::ios::binary);
  description << DESCRIPTION;
  description.close();
  if (!ok || !description) {
    std::fprintf(stderr, "cannot write the album into %s\n", album.c_str());
    return 1;
  }
  return 0;
}
