/*
 * Drives one MemTrack at a time without a mixer. A trigger adds a walker, a read position into the
 * source, and each sample(data) call then fills the next block of 512 interleaved samples from the
 * walkers. Most sources are ramps, so a block's values show which source samples were summed into
 * it. Order matters: upcoming_sync describes the block that the next sample call will fill, so it
 * is asked first and its restarts are triggered before that call. State, positions, loop count and
 * log lines are checked between calls, because a walker that ends can leave the track Playing,
 * send it to Hold or let it turn Dormant a block later.
 */
#include "vorla/tracks/mem_track.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logging.hpp"
#include "testing/allocations.hpp"
#include "testing/log_capture.hpp"

namespace vd = vorla_descriptions;
using vorla::tracks::BLOCK_SAMPLES;
using vorla::tracks::EngineData;
using vorla::tracks::MemTrack;
using vorla::tracks::PlugInParameters;
using vorla::tracks::SyncEvent;
using vorla::tracks::TrackState;
using vorla::tracks::TrackType;
using vorla::tracks::TriggerType;

namespace {

// The capture starts at trace level before the test body runs, so set-up steps log too; tests that
// compare the whole message list clear it just before the step they judge. gtest builds a new
// fixture for each test, so a velocity or acceleration written into data does not reach the next
// one.
class MemTrackTest : public ::testing::Test {
 protected:
  // Installs the capture again with `directives`, dropping what it holds.
  void capture(std::string_view directives) {
    logs.clear();
    logs.reinstall(directives);
  }
  // Compares whole messages, not substrings: a line with another hold time or group number counts
  // as absent.
  bool has(std::string_view message) const {
    for (const auto& m : logs.messages()) {
      if (m == message) return true;
    }
    return false;
  }
  EngineData data;
  testing_support::LogCapture logs{"trace"};
};

// Sample i holds i + 1: any block value tells which source samples were summed into it.
std::vector<float> ramp(std::size_t size) {
  std::vector<float> samples(size);
  // Starting at 1 keeps 0 free to mean silence, so source sample 0 cannot be mistaken for a gap.
  // These small integers and their sums are exact in float, which is why the blocks can be
  // compared with EXPECT_EQ.
  for (std::size_t i = 0; i < size; ++i) samples[i] = static_cast<float>(i + 1);
  return samples;
}

float at(const std::vector<float>& samples, std::size_t index) { return samples[index]; }

// The length is in samples, not frames: 2000 samples are 1000 stereo frames. The default group 3
// is what the expected log lines show as "Leader 3". The track is returned Dormant, without
// walkers.
std::unique_ptr<MemTrack> leader(std::size_t length, float hold_time, std::vector<std::uint8_t> groups = {3}) {
  auto track = std::make_unique<MemTrack>(ramp(length));
  track->set_track_type(TrackType::Leader);
  track->set_hold_time(hold_time);
  track->set_group_ids(std::move(groups));
  return track;
}

// A leader with a hold time, put into Hold by a first block without walkers.
std::unique_ptr<MemTrack> holding_leader(const EngineData& data) {
  auto track = leader(2000, 10.0f);
  // set_start moves the state to Playing without adding a walker, and that is what sends the next
  // sample call to Hold; a trigger would add a walker and play it instead. The track comes back
  // one block into its Hold, with self_pos 512 and hold_count 256.
  track->set_start(true);
  track->sample(data);
  return track;
}

// Copies the block, since the track's own buffer is filled again by the next sample call.
std::vector<float> block_of(const MemTrack& track) {
  return {track.samples_buf().begin(), track.samples_buf().end()};
}

}  // namespace

TEST_F(MemTrackTest, NewTrackIsDormantAndEmpty) {
  MemTrack track(ramp(10));
  EXPECT_EQ(track.track_state(), TrackState::Dormant);
  EXPECT_EQ(track.track_type(), TrackType::Group);
  EXPECT_EQ(track.num_triggers(), 0u);
  EXPECT_EQ(track.num_loops(), 0u);
  EXPECT_EQ(track.buf_fill(), 0u);
  EXPECT_TRUE(track.positions().empty());
  EXPECT_EQ(track.params(), nullptr);
  EXPECT_EQ(track.location_ids(), nullptr);
  EXPECT_FALSE(track.get_trigger_sensor().has_value());
  EXPECT_EQ(track.playback(), vd::LoopPlayBack{});
  EXPECT_EQ(track.num_channels(), 2);
  EXPECT_EQ(block_of(track), std::vector<float>(BLOCK_SAMPLES, 0.0f));
  track.set_start(true);
  EXPECT_EQ(track.track_state(), TrackState::Playing);
  track.set_start(false);
  EXPECT_EQ(track.track_state(), TrackState::Dormant);
}

TEST_F(MemTrackTest, TriggerMovesTheStateAndAlwaysAddsAWalker) {
  struct Case {
    TrackState from;
    TriggerType type;
    TrackState to;
    const char* line;
  };
  const Case cases[] = {
      {TrackState::Dormant, TriggerType::SyncTrigger, TrackState::Playing,
       "Leader 3 triggered with type SyncTrigger. Setting state to Playing from Dormant"},
      {TrackState::Dormant, TriggerType::HoldTrigger, TrackState::Playing,
       "Leader 3 triggered with type HoldTrigger. Setting state to Playing from Dormant"},
      {TrackState::Hold, TriggerType::HoldTrigger, TrackState::Hold,
       "Leader 3 triggered with type HoldTrigger. Will not change state"},
      {TrackState::Hold, TriggerType::LoopTrigger, TrackState::Playing,
       "Leader 3 triggered with type LoopTrigger. Setting state to Playing from Hold"},
      {TrackState::Hold, TriggerType::SensorTrigger, TrackState::Playing,
       "Leader 3 triggered with type SensorTrigger. Setting state to Playing from Hold"},
      {TrackState::Playing, TriggerType::SyncTrigger, TrackState::Playing,
       "Leader 3 triggered with type SyncTrigger. While in Playing State"},
  };
  for (const auto& c : cases) {
    // Neither way of reaching Hold or Playing here adds a walker, so the single walker counted
    // below must come from the trigger under test. That includes a HoldTrigger during Hold, which
    // leaves the state alone but still queues its walker.
    auto track = c.from == TrackState::Hold ? holding_leader(data) : leader(2000, 10.0f);
    if (c.from == TrackState::Playing) track->set_start(true);
    ASSERT_EQ(track->track_state(), c.from);
    logs.clear();
    track->trigger_sync(0, c.type);
    EXPECT_EQ(track->track_state(), c.to) << c.line;
    EXPECT_EQ(track->num_triggers(), 1u) << c.line;
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line});
  }
}

TEST_F(MemTrackTest, OnlyLeadersLogTriggersOutsideHold) {
  MemTrack group(ramp(10));
  group.trigger(TriggerType::SensorTrigger);
  group.trigger(TriggerType::SensorTrigger);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(group.num_triggers(), 2u);

  // Without group ids a leader has no number to log and is called "none".
  auto nameless = leader(10, 0.0f, {});
  nameless->trigger(TriggerType::SyncTrigger);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                  "Leader none triggered with type SyncTrigger. Setting state to Playing from Dormant"});
}

TEST_F(MemTrackTest, FirstBlockWithoutWalkersGoesToHoldOrDormant) {
  struct Case {
    TrackType type;
    float hold_time;
    TrackState state;
    std::uint64_t self_pos;
    std::uint64_t hold_count;
  };
  // self_pos counts samples and hold_count counts frames, so one held block reads 512 and 256. The
  // Group and Sensor rows have the same 10 s hold time as the first row, so the track type alone
  // keeps them from holding.
  const Case cases[] = {
      {TrackType::Leader, 10.0f, TrackState::Hold, 512, 256},
      {TrackType::Leader, 0.0f, TrackState::Dormant, 0, 0},
      {TrackType::Group, 10.0f, TrackState::Dormant, 0, 0},
      {TrackType::Sensor, 10.0f, TrackState::Dormant, 0, 0},
  };
  for (const auto& c : cases) {
    auto track = leader(2000, c.hold_time);
    track->set_track_type(c.type);
    track->add_plug_in(vd::to_plugin(vd::PlugInId::Gain));
    track->set_start(true);
    logs.clear();
    track->sample(data);
    EXPECT_EQ(track->track_state(), c.state);
    EXPECT_EQ(track->self_pos(), c.self_pos);
    EXPECT_EQ(track->hold_count(), c.hold_count);
    EXPECT_EQ(has("Leader 3 set to Hold for 10s at beginning of poll"), c.state == TrackState::Hold);
  }
}

TEST_F(MemTrackTest, WalkerCopiesTheSourceIntoTheBlock) {
  MemTrack track(ramp(2000));
  track.trigger(TriggerType::SensorTrigger);
  track.sample(data);
  EXPECT_EQ(block_of(track), ramp(512));
  EXPECT_EQ(track.buf_fill(), 512u);
  EXPECT_EQ(track.self_pos(), 512u);
  EXPECT_EQ(track.positions(), std::vector<std::uint64_t>{512});
  track.sample(data);
  EXPECT_EQ(block_of(track)[0], 513.0f);
  EXPECT_EQ(track.positions(), std::vector<std::uint64_t>{1024});
}

TEST_F(MemTrackTest, TwoWalkersSumIntoOneBlock) {
  auto track = leader(2000, 0.0f);
  track->trigger_sync(0, TriggerType::SyncTrigger);
  track->trigger_sync(50, TriggerType::SyncTrigger);  // 50 frames: sample 100
  logs.clear();
  track->sample(data);
  const auto block = block_of(*track);
  const auto source = ramp(2000);
  for (std::size_t i = 0; i < BLOCK_SAMPLES; ++i) {
    // The offset is given in frames and the buffer is interleaved stereo, so frame 50 is sample
    // 100. At i = 100 the older walker adds 101 and the newer one its first sample, 1, giving 102.
    const float expected = at(source, i) + (i >= 100 ? at(source, i - 100) : 0.0f);
    ASSERT_EQ(block[i], expected) << i;
  }
  EXPECT_EQ(track->self_pos(), 412u);  // the newer walker's position
  EXPECT_EQ(track->buf_fill(), 512u);
  // Walkers stay in the order they were triggered. The newer one wrote only samples 100 to 511, so
  // it has moved 412 samples while the older one moved 512.
  EXPECT_EQ(track->positions(), (std::vector<std::uint64_t>{512, 412}));
  const std::vector<std::string> expected{
      "Leader 3 has 2 triggers and self pos 0 and len 2000:",
      "---> Leader 3 Trigger 0 at Pos 0",
      "---> Leader 3 Trigger 1 at Pos 0",
      "---> Leader 3 Self Pos After Fill: 412",
  };
  EXPECT_EQ(logs.messages(), expected);
}

TEST_F(MemTrackTest, LateWalkerLeavesTheEarlierPartOfTheBlock) {
  MemTrack track(ramp(2000));
  track.trigger(TriggerType::SensorTrigger);
  track.sample(data);
  track.trigger_sync(100, TriggerType::SensorTrigger);  // frame 100 is sample 200
  track.sample(data);
  const auto block = block_of(track);
  const auto source = ramp(2000);
  for (std::size_t i = 0; i < BLOCK_SAMPLES; ++i) {
    const float expected = at(source, 512 + i) + (i >= 200 ? at(source, i - 200) : 0.0f);
    ASSERT_EQ(block[i], expected) << i;
  }
}

TEST_F(MemTrackTest, NothingOfThePreviousBlockIsLeftWhereNoWalkerWrites) {
  // The first walker that writes a block replaces it: the rest must be silence, not the last
  // block's samples, whether the gap is after it (it ends) or before it (it starts late).
  struct Case {
    std::size_t length;
    std::size_t silent_from, silent_to;  // samples of the second block no walker writes
  };
  // With 700 samples the first walker has 188 left for the second block and the new one enters at
  // 200, so 188 to 199 stay silent. With 512 samples the source is used up by the first block, so
  // the silence runs from 0 to 199.
  for (const Case& c : {Case{700, 188, 200}, Case{512, 0, 200}}) {
    MemTrack track(ramp(c.length));
    track.trigger(TriggerType::SensorTrigger);
    track.sample(data);
    // The first block must be full of non-zero values, or a stale sample left in the gap could not
    // be told from silence.
    ASSERT_EQ(block_of(track), ramp(512));
    track.trigger_sync(100, TriggerType::SensorTrigger);  // frame 100 is sample 200
    track.sample(data);
    const auto block = block_of(track);
    const auto source = ramp(c.length);
    for (std::size_t i = 0; i < BLOCK_SAMPLES; ++i) {
      float expected = i >= 200 ? at(source, i - 200) : 0.0f;
      if (512 + i < c.length) expected += at(source, 512 + i);
      if (i >= c.silent_from && i < c.silent_to) {
        ASSERT_EQ(block[i], 0.0f) << c.length << " at " << i;
      }
      ASSERT_EQ(block[i], expected) << c.length << " at " << i;
    }
  }
}

TEST_F(MemTrackTest, OddFrameOffsetKeepsChannelsInPlace) {
  MemTrack track(ramp(2000));
  track.trigger_sync(3, TriggerType::SensorTrigger);
  track.sample(data);
  const auto block = block_of(track);
  EXPECT_EQ(block[5], 0.0f);
  EXPECT_EQ(block[6], 1.0f);  // the first left sample lands on a left slot
  EXPECT_EQ(block[7], 2.0f);
  // buf_fill is the end of the written region, not the number of samples copied: the walker copied
  // 506 samples behind a gap of 6, and the fill is still 512.
  EXPECT_EQ(track.buf_fill(), 512u);
  EXPECT_EQ(track.positions(), std::vector<std::uint64_t>{506});
}

TEST_F(MemTrackTest, WrappedOffsetStartsAtTheNextBlock) {
  // A block has 256 frames, so offset 256 is the first frame after it. An offset of 100000 behaves
  // the same way: the walker starts at sample 0 of the next block and does not wait out the larger
  // distance.
  for (std::uint64_t offset : {std::uint64_t{256}, std::uint64_t{100000}}) {  // beyond the block: clamped
    MemTrack track(ramp(2000));
    track.trigger(TriggerType::SensorTrigger);
    track.sample(data);
    track.trigger_sync(offset, TriggerType::SensorTrigger);
    track.sample(data);
    // This block holds only the older walker; the new one still sets self_pos to its start.
    const auto source = ramp(2000);
    EXPECT_EQ(block_of(track), std::vector<float>(source.begin() + 512, source.begin() + 1024));
    EXPECT_EQ(track.self_pos(), 0u);
    EXPECT_EQ(track.positions(), (std::vector<std::uint64_t>{1024, 0}));
    track.sample(data);
    const auto block = block_of(track);
    // The older walker is at source index 1024, which holds 1025, and the delayed one at index 0,
    // which holds 1. Both are summed from the first sample of this block.
    EXPECT_EQ(block[0], 1025.0f + 1.0f);
    EXPECT_EQ(block[511], 1536.0f + 512.0f);
    EXPECT_EQ(track.self_pos(), 512u);
  }
}

TEST_F(MemTrackTest, WrappedOffsetAloneWritesNothingThisBlock) {
  MemTrack track(ramp(2000));
  track.trigger_sync(256, TriggerType::SensorTrigger);
  track.sample(data);
  EXPECT_EQ(track.buf_fill(), 0u);
  EXPECT_EQ(block_of(track), std::vector<float>(BLOCK_SAMPLES, 0.0f));
  // A walker waiting for the next block still counts as a walker. Were it ignored because nothing
  // was written, this Group track would turn Dormant and lose the trigger.
  EXPECT_EQ(track.track_state(), TrackState::Playing);
  track.sample(data);
  EXPECT_EQ(block_of(track), ramp(512));
}

TEST_F(MemTrackTest, WalkerEndingMidBlockCountsALoopAndIsRemoved) {
  MemTrack track(ramp(300));
  track.trigger(TriggerType::SensorTrigger);
  track.sample(data);
  auto expected = ramp(300);
  expected.resize(BLOCK_SAMPLES, 0.0f);
  EXPECT_EQ(block_of(track), expected);
  // The loop is counted and the walker removed in the block where the source runs out, while
  // self_pos keeps the end position, 300, until the next poll. upcoming_sync relies on the same
  // end position when a leader's pass is over.
  EXPECT_EQ(track.num_loops(), 1u);
  EXPECT_EQ(track.num_triggers(), 0u);
  EXPECT_EQ(track.buf_fill(), 300u);
  EXPECT_EQ(track.self_pos(), 300u);
  EXPECT_EQ(track.track_state(), TrackState::Playing);  // turns Dormant at its next block
  track.sample(data);
  EXPECT_EQ(track.track_state(), TrackState::Dormant);
  EXPECT_EQ(track.self_pos(), 0u);
}

TEST_F(MemTrackTest, LastWalkerEndingSendsAHoldingLeaderToHoldWithPlugInsRun) {
  auto track = leader(300, 1.0f);
  PlugInParameters params;
  params.gain = 10.0f;
  track->set_params(params);
  track->add_plug_in(vd::to_plugin(vd::PlugInId::Gain));
  track->trigger(TriggerType::SyncTrigger);
  logs.clear();
  track->sample(data);
  EXPECT_EQ(track->track_state(), TrackState::Hold);
  // A Hold entered at the end of a poll has not used any of its time yet, unlike one entered at
  // the beginning, which counts its first 256 frames at once. The plug-ins still process the block
  // that ends the walker: the last source value, 300, leaves with gain 10 as 3000.
  EXPECT_EQ(track->hold_count(), 0u);
  EXPECT_EQ(block_of(*track)[299], 3000.0f);
  EXPECT_TRUE(has("Leader 3 set to Hold for 1s at end of poll"));
}

TEST_F(MemTrackTest, WalkerOneShortOfTheEndPlaysItNextBlock) {
  // One sample more than a block. After the first block a single sample is left, so the walker
  // must survive without counting a loop; an end test that is off by one would drop that sample or
  // count the loop early.
  MemTrack track(ramp(513));
  track.trigger(TriggerType::SensorTrigger);
  track.sample(data);
  EXPECT_EQ(track.num_triggers(), 1u);
  EXPECT_EQ(track.num_loops(), 0u);
  track.sample(data);
  EXPECT_EQ(block_of(track)[0], 513.0f);
  EXPECT_EQ(block_of(track)[1], 0.0f);
  EXPECT_EQ(track.buf_fill(), 1u);
  EXPECT_EQ(track.num_loops(), 1u);
  EXPECT_EQ(track.num_triggers(), 0u);
}

TEST_F(MemTrackTest, TrackWithoutSamplesLoopsOnItsFirstFill) {
  // An empty source is at its end before anything is copied. The walker has to be removed all the
  // same, or it would stay on the track without ever producing sound.
  MemTrack track({});
  track.trigger(TriggerType::SensorTrigger);
  track.sample(data);
  EXPECT_EQ(track.num_loops(), 1u);
  EXPECT_EQ(track.num_triggers(), 0u);
  EXPECT_EQ(track.buf_fill(), 0u);
  EXPECT_EQ(block_of(track), std::vector<float>(BLOCK_SAMPLES, 0.0f));
}

TEST_F(MemTrackTest, HoldLastsHoldTimeTimesSampleRateFrames) {
  auto track = leader(1000, 10.0f);
  track->trigger(TriggerType::SyncTrigger);
  track->sample(data);
  track->sample(data);  // the walker ends in the second block
  ASSERT_EQ(track->track_state(), TrackState::Hold);
  ASSERT_EQ(track->num_loops(), 1u);
  const std::uint64_t fill = track->buf_fill();

  track->trigger(TriggerType::HoldTrigger);  // does not end the Hold, waits silently
  int blocks = 0;
  std::uint64_t expected_pos = 1000;
  while (track->track_state() == TrackState::Hold && blocks < 5000) {
    track->sample(data);
    ++blocks;
    expected_pos += 512;
    // The position runs on through the Hold and wraps only when it passes the end: 1000 goes to
    // 1512 and becomes 512, then 1024 becomes 24. A position of exactly 1000 would stay there,
    // since the end itself is a valid resting place.
    if (expected_pos > 1000) expected_pos -= 1000;
    if (track->track_state() == TrackState::Hold) {
      ASSERT_EQ(track->self_pos(), expected_pos) << blocks;
      ASSERT_EQ(track->buf_fill(), fill);
      ASSERT_EQ(track->num_triggers(), 1u);
    }
  }
  // 10 s times 48000 is 480000 frames, and 480000 / 256 is exactly 1875 blocks. Turning Dormant
  // also drops the walker that the HoldTrigger queued and resets the loop count, which the log
  // line still reports as 1.
  EXPECT_EQ(blocks, 1875);  // 10 s at 48 kHz in blocks of 256 frames
  EXPECT_EQ(block_of(*track), std::vector<float>(BLOCK_SAMPLES, 0.0f));
  EXPECT_EQ(track->track_state(), TrackState::Dormant);
  EXPECT_EQ(track->num_loops(), 0u);
  EXPECT_EQ(track->self_pos(), 0u);
  EXPECT_EQ(track->num_triggers(), 0u);
  EXPECT_TRUE(has("Leader 3 entering Dormant after 1 Loops and 10s Hold"));
}

TEST_F(MemTrackTest, NonHoldTriggerEndsTheHoldAndPlays) {
  auto track = holding_leader(data);
  track->trigger(TriggerType::LoopTrigger);
  track->sample(data);
  EXPECT_EQ(track->track_state(), TrackState::Playing);
  // The new walker starts at the beginning of the source, although self_pos had already reached
  // 512 during the Hold.
  EXPECT_EQ(block_of(*track), ramp(512));
}

TEST_F(MemTrackTest, DormantPollOnlyWarns) {
  MemTrack track(ramp(600));
  track.sample(data);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Dormant track was polled!"});
  EXPECT_NE(logs.lines()[0].find("WARN  vorla::tracks::mem_track]"), std::string::npos);
  EXPECT_EQ(track.track_state(), TrackState::Dormant);
}

TEST_F(MemTrackTest, UpcomingSyncAppendsTheLeadersEvents) {
  auto track = leader(1000, 10.0f, {1});
  std::vector<SyncEvent> out;
  track->upcoming_sync(data, out);
  EXPECT_TRUE(out.empty());  // no sync triggers

  track->set_sync_triggers(std::vector<vd::SyncTrigger>{{100, std::nullopt, 2}, {0, std::nullopt, 1}});
  track->trigger(TriggerType::SyncTrigger);
  track->upcoming_sync(data, out);
  // The fields are offset in frames, loop number, group and trigger type. Events come in the order
  // of the trigger list, not by offset, and both belong to loop 0 because the pass has not
  // wrapped.
  EXPECT_EQ(out, (std::vector<SyncEvent>{{100, 0, 2, TriggerType::SyncTrigger}, {0, 0, 1, TriggerType::SyncTrigger}}));

  track->sample(data);  // self pos 512, 488 samples left: pos 0 wraps to offset 244
  out.clear();
  track->upcoming_sync(data, out);
  // 488 samples are 244 frames, so the next pass begins at offset 244 of this block and belongs to
  // loop 1. The trigger at pos 100 would fall on frame 344, outside the 256 frames of the block,
  // and is left for the next one.
  EXPECT_EQ(out, (std::vector<SyncEvent>{{244, 1, 1, TriggerType::LoopTrigger}}));

  // The walker ends: Hold at the end of the audio, so the whole coming block is the next loop, and
  // triggers without conditions become Hold restarts. The walker has counted that end already
  // (num_loops 1), so the wrapped events belong to loop 1, not 2.
  track->sample(data);
  ASSERT_EQ(track->track_state(), TrackState::Hold);
  ASSERT_EQ(track->self_pos(), 1000u);
  out.clear();
  track->upcoming_sync(data, out);
  EXPECT_EQ(out, (std::vector<SyncEvent>{{100, 1, 2, TriggerType::HoldTrigger}, {0, 1, 1, TriggerType::HoldTrigger}}));
  // One Hold block later the position runs on past that end without counting it: the next wrap
  // belongs to loop 2 again.
  track->sample(data);
  EXPECT_EQ(track->self_pos(), 512u);
  out.clear();
  track->upcoming_sync(data, out);
  EXPECT_EQ(out, (std::vector<SyncEvent>{{244, 2, 1, TriggerType::HoldTrigger}}));
}

// Drives a leader as the mixer does, restarting it with its own loop events, and gives the frame
// at which each event for `group` takes effect.
std::vector<std::uint64_t> event_frames(MemTrack& track, std::uint8_t group, std::size_t blocks, const EngineData& data) {
  std::vector<std::uint64_t> frames;
  std::vector<SyncEvent> events;
  for (std::size_t block = 0; block < blocks; ++block) {
    events.clear();
    track.upcoming_sync(data, events);
    for (const SyncEvent& event : events) {
      // The restart has to be queued before sample fills the block the event refers to. If it came
      // afterwards, a leader without hold time would find no walker at its next block and turn
      // Dormant.
      if (event.trigger_type == TriggerType::LoopTrigger) track.trigger_sync(event.offset, event.trigger_type);
      if (event.group_id == group) frames.push_back(block * 256 + event.offset);
    }
    track.sample(data);
  }
  return frames;
}

TEST_F(MemTrackTest, ASyncTriggerAddedByAnUpdateAlsoFiresOncePerPass) {
  capture("error");
  auto track = leader(2048, 0.0f, {1});  // 1024 frames: every pass ends on a block boundary
  track->set_sync_triggers(std::vector<vd::SyncTrigger>{{0, std::nullopt, 1}});
  track->update_track_settings(vd::UpdateFlags::TRACK_SYNC_TRIGGER | vd::UpdateFlags::OP_ADD, {256.0f, 3.0f});
  ASSERT_EQ(track->sync_triggers()->size(), 2u);
  track->trigger(TriggerType::SensorTrigger);
  // The update's values are the position, 256, and the group, 3. Sixteen blocks hold four passes
  // of 1024 frames, so the event is due at 256 plus 0, 1024, 2048 and 3072. Position 256 lies on a
  // block boundary, so it must not be reported both as the end of one block and as the start of
  // the next.
  EXPECT_EQ(event_frames(*track, 3, 16, data), (std::vector<std::uint64_t>{256, 1280, 2304, 3328}));
}

TEST_F(MemTrackTest, MaxTriggersLimit) {
  struct Case {
    const char* what;
    std::optional<PlugInParameters> params;
    std::uint64_t walkers;
    bool below;
  };
  PlugInParameters zero;
  zero.max_triggers = 0;
  PlugInParameters unlimited;
  unlimited.max_triggers.reset();
  PlugInParameters three;
  three.max_triggers = 3;
  // The check is walkers < limit. A track without parameters allows one walker, and an empty
  // max_triggers still stops at 255. trigger itself does not enforce the limit: the test of
  // unlogged group triggers puts two walkers on a track without parameters. The caller has to ask
  // first.
  const Case cases[] = {
      {"zero", zero, 0, false},        {"no params", std::nullopt, 0, true}, {"no params", std::nullopt, 1, false},
      {"three", three, 2, true},       {"three", three, 3, false},           {"no limit", unlimited, 254, true},
      {"no limit", unlimited, 255, false},
  };
  for (const auto& c : cases) {
    MemTrack track(ramp(10));
    if (c.params) track.set_params(*c.params);
    for (std::uint64_t i = 0; i < c.walkers; ++i) track.trigger(TriggerType::SensorTrigger);
    EXPECT_EQ(track.less_than_max_triggers(), c.below) << c.what << " " << c.walkers;
  }
}

TEST_F(MemTrackTest, RmsOfTheWholeBlock) {
  struct Case {
    std::vector<float> source;
    float db;
  };
  // Half amplitude gives 20 * log10(0.5) = -6.02 dB. Full amplitude over 128 of 512 samples gives
  // a mean square of 0.25, and 10 * log10(0.25) is the same -6.02 dB; dividing by the filled part
  // alone would give 0 dB.
  const Case cases[] = {
      {std::vector<float>(512, 1.0f), 0.0f},
      {std::vector<float>(512, 0.5f), -6.0206f},
      {std::vector<float>(128, 1.0f), -6.0206f},  // a quarter of the block: the rest counts as silence
  };
  for (const auto& c : cases) {
    MemTrack track(c.source);
    track.trigger(TriggerType::SensorTrigger);
    track.sample(data);
    EXPECT_NEAR(track.rms_db(), c.db, 1e-3f);
  }
  MemTrack silent(std::vector<float>(512, 0.0f));
  EXPECT_EQ(silent.rms_db(), -std::numeric_limits<float>::infinity());
}

TEST_F(MemTrackTest, AddPlugInCreatesDefaultParametersOnlyWhenMissing) {
  MemTrack bare(ramp(10));
  bare.add_plug_in(vd::to_plugin(vd::PlugInId::Gain));
  ASSERT_NE(bare.params(), nullptr);
  EXPECT_EQ(*bare.params(), PlugInParameters{});
  EXPECT_EQ(bare.plug_ins()->size(), 1u);

  MemTrack configured(ramp(10));
  PlugInParameters params;
  params.gain = 3.0f;
  configured.set_params(params);
  configured.add_plug_in(vd::to_plugin(vd::PlugInId::Gain));
  configured.add_plug_in(vd::to_plugin(vd::PlugInId::FadeOnVelocity));
  // Adding a plug-in must not replace parameters that were set earlier, or the gain of 3 would
  // fall back to the default.
  EXPECT_EQ(configured.params()->gain, 3.0f);
  EXPECT_EQ(*configured.plug_ins(), (std::vector<vd::PlugInFn>{vd::to_plugin(vd::PlugInId::Gain),
                                                                vd::to_plugin(vd::PlugInId::FadeOnVelocity)}));
}

TEST_F(MemTrackTest, PlugInsRunInOrderWithTheChannelCount) {
  for (std::uint8_t channels : {std::uint8_t{1}, std::uint8_t{2}}) {
    MemTrack track(std::vector<float>(600, 1.0f));
    PlugInParameters params;
    params.gain = 10.0f;
    params.velocity = vd::VelocityParameters{1.0f, 5.0f};
    track.set_params(params);
    track.set_num_channels(channels);
    track.add_plug_in(vd::to_plugin(vd::PlugInId::FadeOnVelocity));
    track.add_plug_in(vd::to_plugin(vd::PlugInId::Gain));
    data.velocity = 2.0f;
    track.trigger(TriggerType::SensorTrigger);
    track.sample(data);
    // The fade advances once per frame, so 512 samples are 512 steps in mono and 256 in stereo.
    // With a source of ones the last sample is gain times fade: 10 * 512 / 48000 = 0.107 in mono
    // and half of that in stereo.
    const float units = channels == 1 ? 512.0f : 256.0f;
    EXPECT_NEAR(track.params()->fade->fade_pos, units / 48000.0f, 1e-6f);
    EXPECT_NEAR(block_of(track)[511], 10.0f * units / 48000.0f, 1e-5f);
  }
}

TEST_F(MemTrackTest, PlayingBlocksDoNotAllocate) {
  capture("error");  // the mixer's usual level
  const vd::PlugInId plug_ins[] = {vd::PlugInId::Gain, vd::PlugInId::OnlyOnAccel, vd::PlugInId::FadeOnAccel,
                                   vd::PlugInId::OnlyAboveVelocity, vd::PlugInId::FadeOnVelocity};
  for (vd::PlugInId id : plug_ins) {
    auto track = leader(200000, 1.0f);
    track->set_sync_triggers(std::vector<vd::SyncTrigger>{{10, std::nullopt, 3}, {5000, std::nullopt, 4}});
    track->add_plug_in(vd::to_plugin(id));
    data.acceleration = 3.0f;
    data.velocity = 2.0f;
    track->trigger(TriggerType::SyncTrigger);
    track->sample(data);
    // The first block and the second trigger run before the counter exists, so one-time set-up is
    // not counted. The source is long enough for both walkers to last: 101 blocks use 51712 of its
    // 200000 samples. The sync trigger at frame 5000 falls inside the run, so blocks with an event
    // are covered too.
    track->trigger_sync(100, TriggerType::SyncTrigger);  // a second walker, allocated here if at all
    std::vector<SyncEvent> events;
    events.reserve(8);

    testing_support::AllocationCounter counter;
    for (int block = 0; block < 100; ++block) {
      events.clear();
      track->upcoming_sync(data, events);
      track->sample(data);
    }
    EXPECT_EQ(counter.count(), 0u) << vd::name(id);
    EXPECT_EQ(track->num_triggers(), 2u);
  }
}

TEST(AllocationCounter, CountsThisThreadsAllocations) {
  testing_support::AllocationCounter counter;
  EXPECT_EQ(counter.count(), 0u);
  auto single = std::make_unique<int>(5);
  std::vector<double> vector(100);
  EXPECT_EQ(counter.count(), 2u);
  counter.reset();
  EXPECT_EQ(counter.count(), 0u);
  struct alignas(64) Wide {
    float lanes[16];
  };
  // A type aligned beyond the default goes through the aligned form of operator new, a separate
  // function that the counter has to cover as well.
  auto wide = std::make_unique<Wide>();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
  EXPECT_EQ(counter.count(), 1u);
}

// A track still resampling behind the load: what is written plays, the rest is silence counted in
// one line for the run, and the walker keeps its place, so that the music goes on in time once the
// samples are there.
TEST_F(MemTrackTest, SamplesNotWrittenYetPlayAsSilenceAndTheWalkerKeepsItsPlace) {
  capture("warn");
  const std::vector<float> source = ramp(4 * BLOCK_SAMPLES);
  MemTrack track(source);
  auto rest = std::make_shared<vorla::tracks::LoadingRest>();
  rest->name = "\"late.wav\"";
  // ready is a count of samples from the start of the source: 522 lets the first block and ten
  // samples of the second play. The source itself is complete and has no zeros, so reading past
  // ready would show up as sound where silence is expected.
  rest->ready.store(BLOCK_SAMPLES + 10);
  track.set_loading_rest(rest);
  track.trigger_sync(0, TriggerType::SensorTrigger);
  auto expect_block = [&](std::size_t from, std::size_t written, const char* what) {
    std::vector<float> expected(BLOCK_SAMPLES, 0.0f);
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(from), written, expected.begin());
    track.sample(data);
    EXPECT_EQ(block_of(track), expected) << what;
  };
  expect_block(0, BLOCK_SAMPLES, "written: plays");
  expect_block(BLOCK_SAMPLES, 10, "ten samples written, then silence");
  expect_block(2 * BLOCK_SAMPLES, 0, "nothing written yet");
  EXPECT_TRUE(logs.messages().empty()) << "the run is reported once it ends";
  rest->ready.store(4 * BLOCK_SAMPLES);
  expect_block(3 * BLOCK_SAMPLES, BLOCK_SAMPLES, "the walker kept its place");
  // A block that is only partly silent counts as a whole one, so the second block, with its ten
  // samples, and the third make 2. The line appears with the first block that plays in full again,
  // not while the run lasts.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"File \"late.wav\" resampled too slowly: 2 blocks played silence for the "
                                     "frames not resampled in time"});
  // The silent blocks moved the walker on as well, so four blocks bring it to the end of the 2048
  // samples and complete one loop.
  EXPECT_EQ(track.num_loops(), 1u);
}
