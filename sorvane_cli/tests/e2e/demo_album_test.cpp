// The demo album as a listener hears it: the built program plays night_walk through the console
// with the wav output under a scripted timeline of commands, and the recording is checked second
// by second in each part's frequency band. Where a command lands in the recording is read off the
// recording's length when it was sent and when the console confirmed it, so the checks hold
// however fast the machine is; windows that a command's landing could straddle are not judged.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../demo_album_parts.hpp"
#include "testing/band_levels.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/recording.hpp"

namespace {

using testing_support::Band;
using testing_support::ChildProcess;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr int RATE = 48000;

// ---- The band energy helper, on tones whose levels are known ----

std::vector<float> tones(const std::vector<std::pair<double, double>>& frequency_amplitude, double seconds,
                         int channels = 2) {
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    double value = 0.0;
    for (auto [frequency, amplitude] : frequency_amplitude) {
      value += amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / RATE);
    }
    for (int c = 0; c < channels; ++c) samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = static_cast<float>(value);
  }
  return samples;
}

double sine_db(double amplitude) { return 20.0 * std::log10(amplitude / std::numbers::sqrt2); }

TEST(BandLevels, ATonesPowerLandsInItsOwnBandOnly) {
  struct Case {
    double frequency;
    double amplitude;
    int channels;
    Band band;
    double expected_db;  // -400: the band misses the tone, which must leave less than -100 dB in it
  };
  const Case cases[] = {
      {1000.0, 0.5, 2, {900.0, 1100.0}, sine_db(0.5)},
      {1000.0, 0.5, 1, {900.0, 1100.0}, sine_db(0.5)},
      {60.0, 0.25, 2, {25.0, 140.0}, sine_db(0.25)},
      {9000.0, 0.1, 2, {6900.0, 15100.0}, sine_db(0.1)},
      {1000.0, 0.5, 2, {2450.0, 5600.0}, -400.0},
      {1000.0, 0.5, 2, {25.0, 140.0}, -400.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz in {}-{} Hz, {} channels", c.frequency, c.band.low_hz, c.band.high_hz, c.channels));
    const auto samples = tones({{c.frequency, c.amplitude}}, 1.0, c.channels);
    const double level = testing_support::band_level_db(samples, c.channels, RATE, 0, RATE, c.band);
    if (c.expected_db > -300.0) {
      EXPECT_NEAR(level, c.expected_db, 0.1);
    } else {
      EXPECT_LT(level, sine_db(c.amplitude) - 100.0);
    }
  }
}

TEST(BandLevels, TwoTonesAreMeasuredApartAndSilenceReadsAsNothing) {
  const auto samples = tones({{200.0, 0.3}, {4000.0, 0.03}}, 1.0);
  const auto levels = testing_support::band_levels_db(samples, 2, RATE, 0, RATE / 2,
                                                      {{155.0, 400.0}, {2450.0, 5600.0}, {405.0, 1310.0}});
  EXPECT_NEAR(levels[0], sine_db(0.3), 0.1);
  EXPECT_NEAR(levels[1], sine_db(0.03), 0.1);
  EXPECT_LT(levels[2], sine_db(0.03) - 60.0);
  // A stretch past the end of the samples is silence.
  EXPECT_LE(testing_support::band_level_db(samples, 2, RATE, 2 * RATE, 3 * RATE, {155.0, 400.0}), -300.0);
}

// ---- The demo album ----

using demo::Part;
using enum demo::Part;

std::vector<Band> demo_bands() {
  std::vector<Band> bands;
  for (const auto& part : demo::parts()) bands.push_back(part.band);
  return bands;
}

constexpr double LOOP = 2.0;       // seconds: the drum loop, one bar
constexpr double FADE_IN = 0.75;   // the whoosh's fades
constexpr double FADE_OUT = 1.5;
constexpr double AUDIBLE = 12.0;   // dB above a band's silent level
constexpr double GUARD = 0.05;     // seconds left out at each end of a judged second

std::optional<std::size_t> first_sound_frame(const std::vector<float>& interleaved) {
  for (std::size_t i = 0; i < interleaved.size(); ++i) {
    if (interleaved[i] != 0.0f) return i / 2;
  }
  return std::nullopt;
}

// The console playing the demo album, recording through the wav output.
class DemoPlayer {
 public:
  explicit DemoPlayer(const TempDir& dir)
      : wav_(dir / "demo.wav"),
        process_(SORVANE_CLI_PATH, {"--album", demo::album().string()},
                 {"SORVANE_AUDIO_OUTPUT=wav:" + wav_.string(), "SORVANE_LOG_STYLE=never", "SORVANE_LOG=error"}) {}

  std::size_t frames() const { return testing_support::wav_frames(wav_); }
  // Waits until the recording holds `seconds` of audio; false if it stops growing for long.
  bool wait_until(double seconds) const {
    const auto target = static_cast<std::size_t>(seconds * RATE);
    std::size_t last = frames();
    auto last_growth = std::chrono::steady_clock::now();
    while (true) {
      const std::size_t now = frames();
      if (now >= target) return true;
      if (now != last) {
        last = now;
        last_growth = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_growth > 20s) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Where a command landed: the recording's length (frames) when it was sent and when the
  // console confirmed it.
  struct Landing {
    std::size_t sent = 0;
    std::size_t confirmed = 0;
  };
  Landing command(const std::string& line, const std::string& confirmation) {
    Landing landing;
    landing.sent = frames();
    process_.write_stdin(line + "\n");
    EXPECT_TRUE(process_.wait_for_stdout(confirmation, 20s)) << process_.stdout_text();
    landing.confirmed = frames();
    return landing;
  }
  ChildProcess& process() { return process_; }
  std::vector<float> recording() const { return testing_support::read_wav(wav_).samples; }

 private:
  std::filesystem::path wav_;
  ChildProcess process_;
};

enum class Expect { On, Off, Any };

struct Window {
  double begin, end;  // seconds of music
};

// When a command took effect, in seconds of music: no earlier than `from`, no later than `to`.
struct Span {
  double from, to;
};

double next_boundary(double t) { return std::ceil(t / LOOP - 1e-9) * LOOP; }

const char* describe(Expect e) { return e == Expect::On ? "heard" : e == Expect::Off ? "silent" : "either"; }

TEST(DemoAlbum, EveryPartIsHeardInItsBandExactlyWhenTheTimelineCallsForIt) {
  ASSERT_TRUE(std::filesystem::exists(demo::album() / "night_walk.json")) << "build the demo_album target first";
  const auto silent = testing_support::silent_levels_db(demo::album(), demo::parts(), RATE * 9 / 10);

  TempDir dir;
  DemoPlayer player(dir);
  ASSERT_TRUE(player.process().wait_for_stdout("Playing \"night_walk\"", 20s)) << player.process().stderr_text();
  // The timeline of the README: commands mid-loop, so that a boundary-bound change shows its wait.
  ASSERT_TRUE(player.wait_until(2.3));
  const auto bass_in = player.command("vel 1.5", "Setting Velocity to 1.5m/s");
  ASSERT_TRUE(player.wait_until(4.3));
  const auto shaker_on = player.command("accel 2", "Setting Acceleration to 2m/s");
  ASSERT_TRUE(player.wait_until(6.3));
  const auto whoosh_in = player.command("vel 3", "Setting Velocity to 3m/s");
  ASSERT_TRUE(player.wait_until(7.2));
  const auto shaker_off = player.command("accel 1", "Setting Acceleration to 1m/s");
  ASSERT_TRUE(player.wait_until(10.05));
  const auto slow_down = player.command("vel 0.5", "Setting Velocity to 0.5m/s");
  ASSERT_TRUE(player.wait_until(13.1));
  player.process().write_stdin("stop\n");
  ASSERT_EQ(player.process().wait(20s), 1);

  const auto recording = player.recording();
  const auto onset = first_sound_frame(recording);
  ASSERT_TRUE(onset) << "the demo is silent";
  // Music time 0 is the drums' first frame; their file may begin with a few silent frames.
  const auto drums_file = testing_support::read_wav(demo::album() / "drums.wav").samples;
  const auto origin = static_cast<double>(*onset - first_sound_frame(drums_file).value_or(0));
  auto span = [&](const DemoPlayer::Landing& landing) {
    // The mixer runs a few blocks ahead of the recording; a margin covers that and the confirmation.
    return Span{(static_cast<double>(landing.sent) - origin) / RATE - 0.02,
                (static_cast<double>(landing.confirmed) - origin) / RATE + 0.15};
  };
  const Span vel15 = span(bass_in), accel2 = span(shaker_on), vel3 = span(whoosh_in), accel1 = span(shaker_off),
             vel05 = span(slow_down);

  auto expect = [&](Part part, Window w) {
    auto before = [&](double t) { return w.end <= t; };
    auto after = [&](double t) { return w.begin >= t; };
    auto between = [&](double a, double b) { return w.begin >= a && w.end <= b; };
    switch (part) {
      case DRUMS: return Expect::On;  // from the first frame, every loop
      case PAD: return before(LOOP) ? Expect::Off : after(LOOP) ? Expect::On : Expect::Any;  // from loop 2
      case BASS:
        // Joins at the first boundary after the velocity enters 1..8; leaves at the first after it leaves.
        if (before(next_boundary(vel15.from))) return Expect::Off;
        if (between(next_boundary(vel15.to), next_boundary(vel05.from))) return Expect::On;
        if (after(next_boundary(vel05.to))) return Expect::Off;
        return Expect::Any;
      case SHAKER:
        if (before(accel2.from) || after(accel1.to)) return Expect::Off;
        return between(accel2.to, accel1.from) ? Expect::On : Expect::Any;
      case WHOOSH:
        if (before(vel3.from) || after(vel05.to + FADE_OUT)) return Expect::Off;
        return between(vel3.to + FADE_IN, vel05.from) ? Expect::On : Expect::Any;
      case BELLS:
      case DRONE:
      case STING: return Expect::Off;  // no location reading in this timeline
      case CHIME:  // on the beat after every velocity reading (the renderer's report test times it)
        return before(vel15.from) ? Expect::Off : Expect::Any;
      default: return Expect::Any;
    }
  };

  const auto total_seconds = static_cast<int>((static_cast<double>(recording.size() / 2) - origin) / RATE);
  ASSERT_GE(total_seconds, 13);
  std::vector<int> judged(PARTS, 0);
  std::vector<std::vector<double>> levels;
  std::string table = "second  ";
  for (const auto& part : demo::parts()) table += fmt::format("{:>8}", part.name);
  table += "\n";
  for (int second = 0; second < 13; ++second) {
    const Window w{second + GUARD, second + 1 - GUARD};
    const auto begin = static_cast<std::size_t>(origin + w.begin * RATE);
    const auto end = static_cast<std::size_t>(origin + w.end * RATE);
    levels.push_back(testing_support::band_levels_db(recording, 2, RATE, begin, end, demo_bands()));
    table += fmt::format("{:>6}  ", second);
    for (int p = 0; p < PARTS; ++p) {
      const Expect e = expect(static_cast<Part>(p), w);
      table += fmt::format("{:>7.1f}{}", levels.back()[p], e == Expect::On ? '+' : e == Expect::Off ? '-' : ' ');
    }
    table += "\n";
  }
  table += "silent  ";
  for (int p = 0; p < PARTS; ++p) table += fmt::format("{:>7.1f} ", silent[p]);
  SCOPED_TRACE("band levels in dB (+ must be heard, - must be silent):\n" + table);

  for (int second = 0; second < 13; ++second) {
    const Window w{second + GUARD, second + 1 - GUARD};
    for (int p = 0; p < PARTS; ++p) {
      const Expect e = expect(static_cast<Part>(p), w);
      if (e == Expect::Any) continue;
      ++judged[static_cast<std::size_t>(p)];
      const bool heard = levels[static_cast<std::size_t>(second)][static_cast<std::size_t>(p)] >= silent[static_cast<std::size_t>(p)] + AUDIBLE;
      EXPECT_EQ(heard, e == Expect::On) << demo::parts()[static_cast<std::size_t>(p)].name << " should be " << describe(e)
                                        << " in second " << second;
    }
  }
  // Each part was judged both ways (the drums, and the parts a place starts, one way) in enough seconds.
  for (int p : {BASS, PAD, SHAKER, WHOOSH}) EXPECT_GE(judged[static_cast<std::size_t>(p)], 5) << demo::parts()[static_cast<std::size_t>(p)].name;
  EXPECT_EQ(judged[DRUMS], 13);

  // Finer looks: the bass enters on the loop boundary itself, and the whoosh swells and fades
  // over its fade times instead of switching.
  auto fine_level = [&](Part part, double t, double length) {
    const auto begin = static_cast<std::size_t>(origin + t * RATE);
    return testing_support::band_level_db(recording, 2, RATE, begin, begin + static_cast<std::size_t>(length * RATE),
                                          demo::parts()[part].band);
  };
  // Short windows blur the neighbouring bands into each other, so these compare a part with its
  // own steady level rather than with the silent level.
  auto steady_level = [&](Part part) {
    std::vector<double> on;
    for (int second = 0; second < 13; ++second) {
      if (expect(part, {second + GUARD, second + 1 - GUARD}) == Expect::On) {
        on.push_back(levels[static_cast<std::size_t>(second)][part]);
      }
    }
    if (on.empty()) return 0.0;
    std::sort(on.begin(), on.end());
    return on[on.size() / 2];
  };
  if (next_boundary(vel15.from) == next_boundary(vel15.to)) {
    const double boundary = next_boundary(vel15.to);
    const double bass = steady_level(BASS);
    std::optional<double> entry;
    for (double t = vel15.from; t < boundary + 0.5 && !entry; t += 0.005) {
      if (fine_level(BASS, t, 0.05) >= bass - 15.0) entry = t + 0.05;  // the window's end
    }
    ASSERT_TRUE(entry) << "the bass never entered";
    EXPECT_NEAR(*entry, boundary, 0.06) << "the bass enters at the loop boundary";
  }
  const double steady = steady_level(WHOOSH);
  auto crossing = [&](double from, double to, auto reached) -> std::optional<double> {
    for (double t = from; t < to; t += 0.025) {
      if (reached(fine_level(WHOOSH, t, 0.05))) return t;
    }
    return std::nullopt;
  };
  const auto swell_starts = crossing(vel3.from, vel3.to + FADE_IN + 1.0, [&](double l) { return l >= steady - 20.0; });
  const auto swell_ends = crossing(vel3.from, vel3.to + FADE_IN + 1.0, [&](double l) { return l >= steady - 1.5; });
  ASSERT_TRUE(swell_starts && swell_ends) << "the whoosh never reached its level";
  EXPECT_GE(*swell_ends - *swell_starts, 0.3) << "the whoosh fades in over its fade-in time";
  const auto fade_starts = crossing(vel05.from, vel05.to + FADE_OUT + 1.0, [&](double l) { return l <= steady - 1.5; });
  const auto fade_ends = crossing(vel05.from, vel05.to + FADE_OUT + 1.0, [&](double l) { return l <= steady - 20.0; });
  ASSERT_TRUE(fade_starts && fade_ends) << "the whoosh did not fade out";
  EXPECT_GE(*fade_ends - *fade_starts, 0.6) << "the whoosh fades out over its fade-out time";
}

}  // namespace
