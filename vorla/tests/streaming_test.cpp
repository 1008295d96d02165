// Long tracks streamed from disk: the renderer waits for its streams, so a render is the same
// byte for byte with and without streaming; a streamed file cut while it plays gives one error
// line and silence for the missing frames, never a crash or a stall.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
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

namespace fs = std::filesystem;
using testing_support::AlbumTrack;
using testing_support::noise;
using testing_support::WavEncoding;
using vorla::render::RenderSession;
namespace command = vorla::commands;

constexpr int RATE = 48000;

// Renders `blocks` blocks, with the walk's readings at fixed blocks; streams tracks longer than
// `stream_seconds` when given.
std::vector<float> render(const fs::path& album, std::optional<double> stream_seconds, std::size_t blocks) {
  auto session = vorla_tests::open_render_with(
      album, [&](vorla::DecodeSettings& settings) { settings.stream_longer_than = stream_seconds; });
  EXPECT_TRUE(session);
  std::vector<float> out;
  if (!session) return out;
  for (std::size_t block = 0; block < blocks; ++block) {
    if (block == 10) (*session)->apply(command::Velocity{3.0f});
    if (block == 900) (*session)->apply(command::Velocity{9.0f});
    if (block == 1500) (*session)->apply(command::Location{{34.06123f, -118.24368f}});
    const auto samples = (*session)->next_block();
    out.insert(out.end(), samples.begin(), samples.end());
  }
  return out;
}

TEST(Streaming, ARenderIsTheSameByteForByteWithAndWithoutStreaming) {
  testing_support::LogCapture log("vorla::stream_data=info");
  testing_support::TempDir dir;
  // A leader of 3.3 s restarting itself and starting a follower of 5 s (two walkers of it overlap
  // at the restarts), a sensor track of 7 s; 16-bit, 24-bit, float and mono files.
  const auto album = testing_support::write_album(
      dir.path(), "long",
      {AlbumTrack{"leader.wav", "", R"("trackType": "Leader", "start": true, "groupIds": [0],
                   "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []},
                                    {"pos": 1000, "group_id": 1, "conditions": []}])",
                  noise(158400, 1, 0.1f), 2, RATE, WavEncoding::Pcm16},
       AlbumTrack{"follower.wav", "", R"("groupIds": [1], "parameters": {"acceleration": {"min_accel": [0, 0, 0],
                   "max_accel": [9.81, 9.81, 0], "curve": "Linear"}, "gain": 0.0, "maxTriggers": 2})",
                  noise(240000, 2, 0.1f), 2, RATE, WavEncoding::Pcm24},
       AlbumTrack{"sensor.wav", "", R"("trackType": "Sensor", "trigger": "Velocity")", noise(336000, 3, 0.1f), 2, RATE,
                  WavEncoding::Float32},
       AlbumTrack{"mono.wav", "", R"("trackType": "Sensor", "trigger": "Velocity")", noise(200000, 4, 0.1f), 1, RATE,
                  WavEncoding::Pcm16}});
  constexpr std::size_t BLOCKS = 2250;  // 12 s
  const std::vector<float> from_memory = render(album, std::nullopt, BLOCKS);
  for (double seconds : {0.5, 1.0, 3.0}) {
    SCOPED_TRACE(seconds);
    const std::vector<float> streamed = render(album, seconds, BLOCKS);
    ASSERT_EQ(streamed.size(), from_memory.size());
    EXPECT_TRUE(streamed == from_memory) << "the streamed render differs";
  }
  EXPECT_THAT(log.messages(), testing::Contains("File \"sensor.wav\": the first 24000 of 336000 frames stay in memory; "
                                                "the rest streams from disk"));
  EXPECT_THAT(log.messages(), testing::Contains("File \"mono.wav\": the first 144000 of 400000 frames stay in memory; "
                                                "the rest streams from disk"));
  EXPECT_GT(std::count_if(from_memory.begin(), from_memory.end(), [](float s) { return s != 0.0f; }),
            static_cast<std::ptrdiff_t>(from_memory.size() / 2));
}

TEST(Streaming, TheDemoRendersTheSameStreamed) {
  testing_support::LogCapture log("vorla::stream_data=info");
  ASSERT_TRUE(fs::exists(fs::path(SORVANE_DEMO_ALBUM) / "night_walk.json"));
  const auto from_memory = render(SORVANE_DEMO_ALBUM, std::nullopt, 2000);
  EXPECT_TRUE(render(SORVANE_DEMO_ALBUM, 0.25, 2000) == from_memory);
  const std::vector<std::string> lines = log.messages();
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.ends_with("the rest streams from disk"); }),
            4);
}

TEST(Streaming, AFileCutWhilePlayingGivesOneErrorLineAndSilenceNotAStall) {
  testing_support::LogCapture log("error");
  testing_support::TempDir dir;
  const std::vector<float> audio = noise(RATE * 12, 5, 0.2f);
  const auto album = testing_support::write_album(
      dir.path(), "cut", {AlbumTrack{"long.wav", "", R"("trackType": "Sensor", "trigger": "Velocity")", audio, 2, RATE,
                                     WavEncoding::Pcm16}});
  auto session = vorla_tests::open_render_with(
      album, [](vorla::DecodeSettings& settings) { settings.stream_longer_than = 1.0; });
  ASSERT_TRUE(session);
  (*session)->apply(command::Velocity{3.0f});
  std::vector<float> played;
  auto play_seconds = [&](double seconds) {
    while (static_cast<double>(played.size() / 2) < seconds * RATE) {
      const auto block = (*session)->next_block();
      played.insert(played.end(), block.begin(), block.end());
      if (block.size() < RenderSession::BLOCK_FRAMES * 2) break;
    }
  };
  play_seconds(1.5);
  // Cut to its header and 2 s of frames while it plays.
  ASSERT_EQ(::truncate((album / "long.wav").c_str(), 44 + RATE * 2 * 4), 0);
  play_seconds(12.5);
  ASSERT_GE(played.size(), std::size_t{RATE} * 2 * 12);
  // What was read before the cut plays as it is; the end of the file, never read, is silence.
  EXPECT_TRUE(std::equal(played.begin(), played.begin() + RATE * 2, audio.begin(),
                         [](float a, float b) { return std::abs(a - b) <= 1.0f / 32768.0f; }));
  EXPECT_TRUE(std::all_of(played.begin() + RATE * 2 * 8, played.begin() + RATE * 2 * 12, [](float s) { return s == 0.0f; }));
  EXPECT_EQ(log.count("ERROR"), 1u);
  EXPECT_THAT(log.messages(), testing::Contains(testing::HasSubstr("Could not stream WAV file \"long.wav\"")));
}

}  // namespace
