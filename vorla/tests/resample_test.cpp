// Stems at another rate than the album's: resampled while they load, so that they play at their own
// pitch and length, and a resampled leader's sync triggers fire at the same musical moment.
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "vorla/render.hpp"
#include "vorla/stream_data.hpp"

namespace {

using testing_support::AlbumTrack;
using testing_support::WavEncoding;
using vorla::render::RenderSession;
namespace command = vorla::commands;

constexpr const char* SENSOR = R"("trackType": "Sensor", "trigger": "Velocity")";
constexpr int ALBUM_RATE = 48000;

std::vector<float> sine(double hz, int rate, double seconds, float amplitude) {
  const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    samples[2 * i] = samples[2 * i + 1] = v;
  }
  return samples;
}

// Every frame the album plays, until every track has ended (a block shorter than a whole one).
std::vector<float> render_all(RenderSession& session, std::size_t max_frames) {
  std::vector<float> out;
  while (out.size() / 2 < max_frames) {
    const auto block = session.next_block();
    out.insert(out.end(), block.begin(), block.end());
    if (block.size() < RenderSession::BLOCK_FRAMES * 2) break;
  }
  return out;
}

// The magnitude of the windowed left channel's spectrum at `hz` (a rotating phasor, no trigonometry
// per sample).
double magnitude_at(const std::vector<double>& windowed, int rate, double hz) {
  const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
  std::complex<double> phasor = 1.0;
  std::complex<double> sum = 0.0;
  for (double v : windowed) {
    sum += v * phasor;
    phasor *= step;
  }
  return std::abs(sum);
}

// The frequency of the spectrum's peak between `low` and `high`: a scan in 1 Hz steps refined to
// 0.02 Hz around the best.
double peak_hz(const std::vector<float>& interleaved, int rate, double low, double high) {
  // The left channel under a Hann window.
  std::vector<double> left(interleaved.size() / 2);
  const double n = static_cast<double>(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = interleaved[2 * i] * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n));
  }
  auto best_in = [&](double from, double to, double step) {
    double best = from;
    double best_magnitude = -1.0;
    for (double hz = from; hz <= to; hz += step) {
      const double m = magnitude_at(left, rate, hz);
      if (m > best_magnitude) {
        best_magnitude = m;
        best = hz;
      }
    }
    return best;
  };
  const double coarse = best_in(low, high, 1.0);
  return best_in(coarse - 1.0, coarse + 1.0, 0.02);
}

TEST(Resampling, StemsAtOtherRatesPlayAtTheirOwnFrequencyAndLength) {
  struct Case {
    int file_rate;
    double hz;
  };
  // Played unresampled, the first would sound at 1088 Hz for 0.919 s, the second at 500 Hz for 2 s.
  const Case cases[] = {{44100, 1000.0}, {96000, 1000.0}};
  constexpr double SECONDS = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_rate);
    testing_support::LogCapture log("info");
    testing_support::TempDir dir;
    const auto album = testing_support::write_album(
        dir.path(), "rates",
        {AlbumTrack{"tone.wav", "", SENSOR, sine(c.hz, c.file_rate, SECONDS, 0.5f), 2, c.file_rate, WavEncoding::Pcm16}});
    auto session = RenderSession::open(album.string());
    ASSERT_TRUE(session) << vorla::to_string(session.error());
    (*session)->apply(command::Velocity{3.0f});
    const std::vector<float> played = render_all(**session, 4 * ALBUM_RATE);
    EXPECT_NEAR(static_cast<double>(played.size() / 2), SECONDS * ALBUM_RATE, 1.0) << "its own length";
    const double peak = peak_hz(played, ALBUM_RATE, c.hz * 0.8, c.hz * 1.2);
    EXPECT_NEAR(peak, c.hz, c.hz * 0.001) << "its own frequency";
    // The level survives the filter: a 0.5 sine stays near 0.5 at its peaks.
    float highest = 0.0f;
    for (std::size_t i = played.size() / 4; i < 3 * played.size() / 4; ++i) highest = std::max(highest, played[i]);
    EXPECT_NEAR(highest, 0.5f, 0.01f);
    EXPECT_THAT(log.messages(), testing::Contains(fmt::format(
                                    "File \"tone.wav\" has sample rate {} Hz; resampled to 48000 Hz", c.file_rate)));
  }
}

TEST(Resampling, EitherQualityKeepsThePitch) {
  for (vorla::ResampleQuality quality : {vorla::ResampleQuality::High, vorla::ResampleQuality::VeryHigh}) {
    SCOPED_TRACE(static_cast<int>(quality));
    const vorla::DecodeSettings saved = vorla::decode_settings();
    vorla::DecodeSettings settings = saved;
    settings.quality = quality;
    vorla::set_decode_settings(settings);
    testing_support::LogCapture log("off");
    testing_support::TempDir dir;
    const auto album = testing_support::write_album(
        dir.path(), "rates",
        {AlbumTrack{"tone.wav", "", SENSOR, sine(440.0, 44100, 1.0, 0.5f), 2, 44100, WavEncoding::Float32}});
    auto session = RenderSession::open(album.string());
    vorla::set_decode_settings(saved);
    ASSERT_TRUE(session);
    (*session)->apply(command::Velocity{3.0f});
    const std::vector<float> played = render_all(**session, 4 * ALBUM_RATE);
    EXPECT_NEAR(static_cast<double>(played.size() / 2), ALBUM_RATE, 1.0);
    EXPECT_NEAR(peak_hz(played, ALBUM_RATE, 350.0, 530.0), 440.0, 0.44);
  }
}

// A leader at 44.1 kHz with a trigger at 0.5 s of its file starts its follower 0.5 s into the album's
// 48 kHz frames: 22050 file frames are 24000 played frames.
TEST(Resampling, AResampledLeadersTriggersFireAtTheSameMomentOfItsMusic) {
  testing_support::LogCapture log("off");
  testing_support::TempDir dir;
  const auto album = testing_support::write_album(
      dir.path(), "sync",
      {AlbumTrack{"leader.wav", "", R"("trackType": "Leader", "start": true, "groupIds": [0],
                   "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []},
                                    {"pos": 22050, "group_id": 1, "conditions": []}])",
                  std::vector<float>(44100 * 2, 0.0f), 2, 44100, WavEncoding::Pcm16},
       AlbumTrack{"follower.wav", "", R"("groupIds": [1])", std::vector<float>(4800 * 2, 0.25f), 2, ALBUM_RATE,
                  WavEncoding::Float32}});
  auto session = RenderSession::open(album.string());
  ASSERT_TRUE(session) << vorla::to_string(session.error());
  std::vector<float> played;
  while (played.size() / 2 < 30000) {
    const auto block = (*session)->next_block();
    played.insert(played.end(), block.begin(), block.end());
  }
  std::size_t first = 0;
  while (first < played.size() / 2 && played[2 * first] == 0.0f) ++first;
  EXPECT_EQ(first, 24000u);
  EXPECT_EQ(vorla::resampled_frame(22050, 44100.0, 48000.0), 24000u);
  EXPECT_EQ(vorla::resampled_frame(1, 96000.0, 48000.0), 1u) << "half a frame rounds up";
}

}  // namespace
