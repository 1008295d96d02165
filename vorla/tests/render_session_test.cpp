// The offline render session: an album of more tracks than the mixer's control channel holds
// loads without a mixer thread, blocks come back whole without allocating, and a pause is heard
// as silence for as long as it lasts.
#include "vorla/render.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/allocations.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "vorla/mixer/messages.hpp"

namespace {

using testing_support::AlbumTrack;
using vorla::render::RenderSession;
namespace command = vorla::commands;

// JSON members without enclosing braces, passed to each AlbumTrack as a string; with them a track
// waits for a velocity reading.
constexpr const char* SENSOR = R"("trackType": "Sensor", "trigger": "Velocity")";

TEST(RenderSession, AnAlbumOfMoreTracksThanTheControlChannelHoldsLoadsOnTheCallersThread) {
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  std::vector<AlbumTrack> tracks;
  // 72 tracks past the channel's capacity, so a load that queued one message per track with nobody
  // receiving would run out of room.
  const std::size_t count = vorla::mixer::CONTROL_CAPACITY + 72;
  for (std::size_t k = 0; k < count; ++k) {
    // 1/1024 is a power of two, so summing the tracks in float loses nothing: 100 of them would
    // give exactly 0.09765625.
    tracks.push_back({fmt::format("t{}.wav", k), "", SENSOR, std::vector<float>(512, 1.0f / 1024.0f)});
  }
  const auto album = testing_support::write_album(dir.path(), "many", tracks);
  auto session = RenderSession::open(album.string());
  ASSERT_TRUE(session) << vorla::to_string(session.error());
  EXPECT_EQ((*session)->track_names().size(), count);
  EXPECT_EQ((*session)->sample_rate(), 48000);
  (*session)->apply(command::Velocity{3.0f});
  const auto block = (*session)->next_block();
  ASSERT_EQ(block.size(), 512u);
  EXPECT_FLOAT_EQ(block[0], static_cast<float>(count) / 1024.0f) << "every track plays";
  EXPECT_EQ(log.count("ERROR"), 0u);
}

TEST(RenderSession, BlocksComeWholeWithoutAllocatingAndAPauseIsSilence) {
  testing_support::TempDir dir;
  const auto album = testing_support::write_album(
      dir.path(), "one", {{"long.wav", "", SENSOR, testing_support::ramp(48000)}});
  auto opened = RenderSession::open(album.string());
  ASSERT_TRUE(opened);
  RenderSession& session = **opened;
  EXPECT_EQ(session.frames(), 0u);
  for (int k = 0; k < 2; ++k) {
    const auto block = session.next_block();
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float s) { return s == 0.0f; })) << "no reading yet";
  }
  session.apply(command::Velocity{3.0f});
  {
    // Counting starts after the velocity is applied, so the 16 steps are measured without the cost
    // of the command.
    testing_support::AllocationCounter counter;
    for (int k = 0; k < 16; ++k) ASSERT_EQ(session.next_block().size(), 512u);
    EXPECT_EQ(counter.count(), 0u) << "stepping a playing album allocates nothing";
  }
  // The two silent blocks before the reading count as well: 2 + 16 = 18 blocks, or 4608 frames.
  EXPECT_EQ(session.frames(), 18u * 256u);
  // Last sample of the 17th playing block; its odd index puts it in the same channel as
  // `resumed[1]`, which it is compared with below.
  const float before_pause = session.next_block()[511];
  session.apply(command::Pause{});
  for (int k = 0; k < 4; ++k) {
    const auto block = session.next_block();
    ASSERT_EQ(block.size(), 512u);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float s) { return s == 0.0f; }));
  }
  EXPECT_EQ(session.frames(), 23u * 256u) << "the clock runs on while paused";
  session.apply(command::Resume{});
  const auto resumed = session.next_block();
  EXPECT_GT(resumed[1], before_pause) << "the track goes on where it paused";
  // The 17 blocks played before the pause used ramp samples 0 to 8703, so the resumed block starts
  // at 8704 and its index 1 is sample 8705. The four paused blocks consumed nothing.
  EXPECT_EQ(resumed[1], testing_support::ramp(48000)[17 * 512 + 1]);
}

}  // namespace
