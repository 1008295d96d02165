// Stems at another rate than the album's: resampled while they load (the rest of a long one behind
// the load), so that they play at their own pitch and length, and a resampled leader's sync
// triggers fire at the same musical moment.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render_with_settings.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "vorla/render.hpp"
#include "vorla/stream_data.hpp"

namespace {

using testing_support::AlbumTrack;
using testing_support::noise;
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

// Opens a render of `album` whose files resample their first `head` seconds while it loads (none:
// whole).
std::unique_ptr<RenderSession> open_with_head(const std::filesystem::path& album, std::optional<double> head) {
  auto session =
      vorla_tests::open_render_with(album, [&](vorla::DecodeSettings& settings) { settings.resampled_head = head; });
  EXPECT_TRUE(session);
  return session ? std::move(*session) : nullptr;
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
    testing_support::LogCapture log("off");
    testing_support::TempDir dir;
    const auto album = testing_support::write_album(
        dir.path(), "rates",
        {AlbumTrack{"tone.wav", "", SENSOR, sine(440.0, 44100, 1.0, 0.5f), 2, 44100, WavEncoding::Float32}});
    auto session =
        vorla_tests::open_render_with(album, [&](vorla::DecodeSettings& settings) { settings.quality = quality; });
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

// The rest of a long stem resamples behind the load while the album plays; the renderer waits for
// it, so the album renders the same byte for byte as when the load resamples whole files, for
// every format, channel count and rate, with walkers that overlap and restart.
TEST(Resampling, StemsResampledBehindTheLoadRenderTheSameAsResampledWhole) {
  testing_support::LogCapture log("vorla::stream_data=debug");
  testing_support::TempDir dir;
  const auto album = testing_support::write_album(
      dir.path(), "behind",
      {AlbumTrack{"leader.wav", "", R"("trackType": "Leader", "start": true, "groupIds": [0],
                   "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []},
                                    {"pos": 1000, "group_id": 1, "conditions": []}])",
                  noise(44100 * 3, 1, 0.1f), 2, 44100, WavEncoding::Pcm16},
       AlbumTrack{"follower.wav", "", R"("groupIds": [1], "parameters": {"acceleration": {"min_accel": [0, 0, 0],
                   "max_accel": [9.81, 9.81, 0], "curve": "Linear"}, "gain": 0.0, "maxTriggers": 2})",
                  noise(96000 * 5, 2, 0.1f), 2, 96000, WavEncoding::Pcm24},
       AlbumTrack{"sensor.wav", "", SENSOR, noise(22050 * 7, 3, 0.1f), 2, 22050, WavEncoding::Float32},
       AlbumTrack{"mono.wav", "", SENSOR, noise(32000 * 4, 4, 0.1f), 1, 32000, WavEncoding::Pcm16}});
  auto render = [&](std::optional<double> head) {
    std::vector<float> out;
    auto session = open_with_head(album, head);
    if (!session) return out;
    for (std::size_t block = 0; block < 2250; ++block) {  // 12 s
      if (block == 10) session->apply(command::Velocity{3.0f});
      if (block == 900) session->apply(command::Velocity{9.0f});
      const auto samples = session->next_block();
      out.insert(out.end(), samples.begin(), samples.end());
    }
    return out;
  };
  const std::vector<float> whole = render(std::nullopt);
  EXPECT_GT(std::count_if(whole.begin(), whole.end(), [](float s) { return s != 0.0f; }),
            static_cast<std::ptrdiff_t>(whole.size() / 2));
  for (double head : {0.0, 0.5, 2.0}) {
    SCOPED_TRACE(head);
    log.clear();
    const std::vector<float> behind = render(head);
    ASSERT_EQ(behind.size(), whole.size());
    EXPECT_TRUE(behind == whole) << "the render differs";
    const std::vector<std::string> lines = log.messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& m) { return m.ends_with("the rest resamples behind the load"); }),
              4)
        << "every file longer than the head resampled behind the load";
  }
}

// A stem cut while its rest resamples: the frames read before the cut play as resampled, the rest
// of its length is silence, with one warning line; the album plays on.
TEST(Resampling, AStemCutWhileItsRestResamplesPlaysSilenceFromTheCut) {
  testing_support::LogCapture log("warn");
  testing_support::TempDir dir;
  constexpr int FILE_RATE = 44100;
  const auto album = testing_support::write_album(
      dir.path(), "cut", {AlbumTrack{"long.wav", "", SENSOR, noise(FILE_RATE * 20, 5, 0.2f), 2, FILE_RATE,
                                     WavEncoding::Pcm16}});
  const std::vector<float> whole = [&] {
    auto session = open_with_head(album, std::nullopt);
    if (!session) return std::vector<float>{};
    session->apply(command::Velocity{3.0f});
    return render_all(*session, 30 * ALBUM_RATE);
  }();
  auto session = open_with_head(album, 0.25);
  ASSERT_TRUE(session);
  // Cut to its header and 8 s of frames; the load resampled a quarter of a second of it.
  ASSERT_EQ(::truncate((album / "long.wav").c_str(), 44 + FILE_RATE * 4 * 8), 0);
  session->apply(command::Velocity{3.0f});
  const std::vector<float> played = render_all(*session, 30 * ALBUM_RATE);
  ASSERT_EQ(played.size(), whole.size()) << "the track keeps its length";
  EXPECT_TRUE(std::equal(played.begin(), played.begin() + ALBUM_RATE * 2 * 7, whole.begin()));
  EXPECT_TRUE(std::all_of(played.begin() + ALBUM_RATE * 2 * 9, played.end(), [](float s) { return s == 0.0f; }));
  EXPECT_THAT(log.messages(),
              testing::ElementsAre("File \"long.wav\" ends early: 352800 of 882000 frames read; keeping the frames read"));
}

// Albums dropped while their stems still resample: the workers stop at their next turn and never
// write into a track that is gone (the sanitizer builds would see it).
TEST(Resampling, AnAlbumDroppedWhileItsStemsResampleLeavesNothingBehind) {
  testing_support::LogCapture log("warn");
  testing_support::TempDir dir;
  std::vector<AlbumTrack> tracks;
  for (std::uint32_t k = 0; k < 8; ++k) {
    tracks.push_back(AlbumTrack{fmt::format("stem{}.wav", k), "", SENSOR, noise(44100 * 10, k, 0.1f), 2, 44100,
                                WavEncoding::Pcm16});
  }
  const auto album = testing_support::write_album(dir.path(), "dropped", tracks);
  for (int round = 0; round < 3; ++round) {
    auto session = open_with_head(album, 0.1);
    ASSERT_TRUE(session);
    session->apply(command::Velocity{3.0f});
    (void)session->next_block();
  }
  auto session = open_with_head(album, 0.1);
  ASSERT_TRUE(session);
  session->apply(command::Velocity{3.0f});
  const std::vector<float> played = render_all(*session, 10 * ALBUM_RATE);
  ASSERT_GE(played.size(), std::size_t{ALBUM_RATE} * 2 * 10);
  // Every block of the ten seconds is sound: no block of samples the workers never wrote.
  for (std::size_t block = 0; block < played.size() / 512; ++block) {
    ASSERT_TRUE(std::any_of(played.begin() + static_cast<std::ptrdiff_t>(block * 512),
                            played.begin() + static_cast<std::ptrdiff_t>(block * 512 + 512),
                            [](float s) { return s != 0.0f; }))
        << "block " << block;
  }
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
