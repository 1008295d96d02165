// The mixer's blocks (block.cpp): the sum and its clamp, the ring, the meter messages, and a
// steady state that allocates nothing and takes no lock.
#include <fcntl.h>
#include <unistd.h>

#include "mixer_rig.hpp"
#include "support/line_queue.hpp"

namespace {

using namespace mixer_rig;

TEST_F(MixerTest, WithoutActiveTracksEveryPassPushesAFullBlockOfSilence) {
  FakeTrack dormant;
  dormant.source = constant(600, 0.5f);
  harness.add("dormant.wav", std::move(dormant));
  harness.control_message(message::Resume{});
  for (int pass = 0; pass < 3; ++pass) {
    auto pushed = harness.block();
    ASSERT_EQ(pushed.size(), 512u);
    EXPECT_TRUE(std::all_of(pushed.begin(), pushed.end(), [](float s) { return s == 0.0f; }));
  }
}

struct ClampCase {
  float first;
  float second;
  float expected;
  std::size_t length = 512;  // a length that is no multiple of the vector width checks the tail too
};
void PrintTo(const ClampCase& c, std::ostream* out) {
  *out << c.first << " + " << c.second << " -> " << c.expected << " (" << c.length << " samples)";
}
// "0_8_plus_0_8_is_1_in_512": the case's numbers, with the characters a test name cannot hold replaced.
std::string clamp_case_name(const ::testing::TestParamInfo<ClampCase>& param_info) {
  auto number = [](float value) {
    std::string text = ::testing::PrintToString(value);
    for (char& ch : text) {
      if (ch == '-') ch = 'm';
      else if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return text;
  };
  const auto& c = param_info.param;
  return number(c.first) + "_plus_" + number(c.second) + "_is_" + number(c.expected) + "_in_" + std::to_string(c.length);
}
class MixerClamp : public MixerTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(MixerClamp, SumsTracksAndClampsToTheUnitRange) {
  for (float value : {GetParam().first, GetParam().second}) {
    FakeTrack track;
    track.source = constant(GetParam().length, value);
    harness.add("t" + std::to_string(harness.tracks.size()) + ".wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  }
  harness.control_message(message::Resume{});
  auto pushed = harness.block();
  ASSERT_EQ(pushed.size(), GetParam().length);
  for (float sample : pushed) ASSERT_FLOAT_EQ(sample, GetParam().expected);
}

constexpr float INF = std::numeric_limits<float>::infinity();
INSTANTIATE_TEST_SUITE_P(Sums, MixerClamp,
                         ::testing::Values(ClampCase{0.8f, 0.8f, 1.0f}, ClampCase{-0.8f, -0.8f, -1.0f},
                                           ClampCase{0.25f, 0.5f, 0.75f}, ClampCase{0.9f, -0.4f, 0.5f},
                                           ClampCase{INF, 0.5f, 1.0f}, ClampCase{-INF, 0.5f, -1.0f},
                                           // NaN in the mix comes out as silence, never as NaN.
                                           ClampCase{std::nanf(""), 0.5f, 0.0f}, ClampCase{INF, -INF, 0.0f},
                                           ClampCase{std::nanf(""), 0.5f, 0.0f, 300},
                                           ClampCase{0.8f, 0.8f, 1.0f, 300}),
                         clamp_case_name);

TEST_F(MixerTest, ATrackEndingInsideABlockPushesOnlyItsSamplesAndTheNextPassStartsANewBlock) {
  FakeTrack track;
  track.source = ramp(512 + 300);
  auto expected = track.source;
  harness.add("short.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});

  auto first = harness.block();
  auto second = harness.block();
  auto third = harness.block();
  ASSERT_EQ(first.size(), 512u);
  ASSERT_EQ(second.size(), 300u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), expected.begin() + 512));
  ASSERT_EQ(third.size(), 512u) << "the track went Dormant: a block of silence";
  EXPECT_TRUE(std::all_of(third.begin(), third.end(), [](float s) { return s == 0.0f; }));
}

TEST_F(MixerTest, AFullRingKeepsTheRestOfTheBlockForTheNextPass) {
  FakeTrack track;
  track.source = ramp(512 * 4);
  auto expected = track.source;
  harness.add("long.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});

  EXPECT_EQ(harness.mixer->push_next_block(), 512u);
  EXPECT_EQ(harness.mixer->push_next_block(), 512u);
  EXPECT_EQ(harness.mixer->push_next_block(), 0u) << "the 1024-sample ring is full; the pass waits briefly";
  std::vector<float> played = pull(*harness.record, 100);  // 200 samples leave room for part of a block
  EXPECT_EQ(harness.mixer->push_next_block(), 200u);
  EXPECT_EQ(harness.mixer->poll().count, 312) << "the part not yet pushed";
  auto rest = harness.drain();
  played.insert(played.end(), rest.begin(), rest.end());
  EXPECT_EQ(harness.mixer->push_next_block(), 312u);
  rest = harness.drain();
  played.insert(played.end(), rest.begin(), rest.end());
  ASSERT_EQ(played.size(), 512u * 3);
  EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin()));
}

// The mixer makes a block only when the last one is in the ring: a pass that finds the ring full
// keeps its block for the next pass, silent or not, so the mixer mixes what the output consumes
// and every frame it mixed reaches the output in order. The output is pulled by hand, in periods
// that fit the block (256 frames) and in periods that leave room for part of one (100); each
// period the mixer thread's loop runs until the ring is full, and once more, as after a wait that
// timed out.
struct ConsumptionCase {
  const char* name;
  bool sounding;  // a track playing a ramp, or a track that plays but gives no samples (silence)
  std::uint32_t period_frames;
};
void PrintTo(const ConsumptionCase& c, std::ostream* out) { *out << c.name; }
class MixerConsumption : public MixerTest, public ::testing::WithParamInterface<ConsumptionCase> {};

TEST_P(MixerConsumption, TheMixerMixesWhatTheOutputConsumesAndLosesNoneOfIt) {
  constexpr int PERIODS = 8;
  const auto block_frames = static_cast<std::uint64_t>(BLOCK_SAMPLES / 2);
  FakeTrack track;
  if (GetParam().sounding) {
    track.source = ramp(BLOCK_SAMPLES * 64);  // longer than the test plays
  } else {
    track.type = TrackType::Leader;  // Playing with an empty source: sampled every block, no samples
    track.state = TrackState::Playing;
  }
  const auto expected = track.source;
  FakeTrack& playing = harness.add("playing.wav", std::move(track));
  if (GetParam().sounding) playing.trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});

  std::vector<float> played;
  for (int period = 0; period < PERIODS; ++period) {
    while (harness.mixer->push_next_block() > 0) {
    }
    EXPECT_EQ(harness.mixer->push_next_block(), 0u) << "the ring is still full";
    auto pulled = pull(*harness.record, GetParam().period_frames);
    played.insert(played.end(), pulled.begin(), pulled.end());
  }

  const std::uint64_t consumed = played.size() / 2;
  const std::uint64_t in_ring = harness.mixer->ring_read_available() / 2;
  const std::uint64_t mixed = playing.blocks_sampled * block_frames;
  ASSERT_GE(mixed, consumed + in_ring);
  EXPECT_LE(mixed - consumed - in_ring, block_frames)
      << "mixed " << mixed << " frames; " << consumed << " consumed, " << in_ring
      << " in the ring: at most one block may wait for room";
  if (GetParam().sounding) {
    EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin())) << "the ramp in order, nothing left out";
  } else {
    EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](float s) { return s == 0.0f; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Periods, MixerConsumption,
                         ::testing::Values(ConsumptionCase{"SilenceInWholeBlocks", false, 256},
                                           ConsumptionCase{"SilenceInPartsOfBlocks", false, 100},
                                           ConsumptionCase{"SoundInWholeBlocks", true, 256},
                                           ConsumptionCase{"SoundInPartsOfBlocks", true, 100}),
                         [](const ::testing::TestParamInfo<ConsumptionCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(MixerTest, SendsMeterDataForEveryTrackThatIsNotDormant) {
  FakeTrack playing;
  playing.source = constant(1024, 1.0f);
  harness.add("a.wav", FakeTrack{});
  harness.add("b.wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  auto registrations = harness.meter_messages();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(std::get<vorla::metering::RegisterTrack>(registrations[1]).tag, "b.wav");
  EXPECT_EQ(std::get<vorla::metering::RegisterTrack>(registrations[1]).position, 1u);

  harness.control_message(message::Resume{});
  harness.block();
  auto data = harness.meter_messages();
  ASSERT_EQ(data.size(), 1u);
  const auto& meter = std::get<vorla::metering::MeterData>(data[0]);
  EXPECT_EQ(meter.position, 1u);
  EXPECT_THAT(meter.positions, ElementsAre(512u));
  EXPECT_FLOAT_EQ(meter.level, 0.0f);
}

TEST_F(MixerTest, AFullMeteringChannelDropsTheDataAndPlaybackGoesOn) {
  FakeTrack playing;
  playing.source = constant(512 * 8, 0.5f);
  harness.add("a.wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  while (harness.meter_sender.try_send(vorla::metering::Clear{})) {
  }
  harness.control_message(message::Resume{});
  auto pushed = harness.block();
  ASSERT_EQ(pushed.size(), 512u);
  EXPECT_FLOAT_EQ(pushed[0], 0.5f);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error on metering channel, metering will be stopped: sending on a "
                       "full channel"),
            1u);
}

// Lock acquisitions of the mixer's four channels so far.
std::size_t channel_locks(const Harness& harness) {
  return harness.control.lock_acquisitions() + harness.update.lock_acquisitions() +
         harness.trigger.lock_acquisitions() + harness.meter.lock_acquisitions();
}

TEST_F(MixerTest, SteadyStateBlocksAllocateNothingAndTakeNoChannelLock) {
  logs.reinstall("error");
  constexpr std::size_t PLAYING = 8;
  for (std::size_t i = 0; i < PLAYING + 3; ++i) {  // more than one group of levels
    FakeTrack track;
    track.source = constant(512 * 64, 0.01f);
    harness.add("t" + std::to_string(i) + ".wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  }
  harness.add("dormant.wav");
  harness.control_message(message::Resume{});
  std::vector<float> buffer(512);
  harness.mixer->push_next_block();  // the first block may promote and log once
  pull(*harness.record, 256);
  harness.meter_messages();
  for (int i = 0; i < 16; ++i) {
    const std::size_t locks = channel_locks(harness);
    testing_support::AllocationCounter counter;
    EXPECT_EQ(harness.mixer->push_next_block(), 512u);
    EXPECT_EQ(counter.count(), 0u) << "producing a block never allocates";
    EXPECT_EQ(channel_locks(harness), locks) << "nor takes a channel's lock";
    counter.reset();
    harness.record->callback.render(harness.record->callback.context, buffer.data(), 256);
    EXPECT_EQ(counter.count(), 0u) << "the render callback never allocates";
    EXPECT_EQ(harness.meter_messages().size(), PLAYING + 3) << "one meter message per playing track";
  }
}

// With the standard-error logger (not the tests' sink) and every level enabled, a line written
// inside a block of the mixer thread goes through the thread's log ring.
TEST_F(MixerTest, ALineWrittenInABlockTakesNoLockAndAllocatesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  support::LineQueue& queue = support::log::reinstall_queued_for_tests(support::log::Filter::parse("trace"), fds[1]);
  const support::log::RealtimeThread realtime_lines;  // this thread plays the mixer thread
  ASSERT_TRUE(realtime_lines.has_ring());
  FakeTrack leader = SyncFixture{}.leader();
  leader.scripted_events = {{}, {SyncEvent{10, 0, 42, TriggerType::SyncTrigger}}};
  harness.add("leader.wav", std::move(leader));
  harness.control_message(message::Resume{});
  harness.mixer->push_next_block();
  pull(*harness.record, 256);
  harness.meter_messages();
  const std::uint64_t locks = support::LineQueue::locks_taken_here();
  testing_support::AllocationCounter counter;
  harness.mixer->push_next_block();  // the event's group has no tracks: an error line
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(support::LineQueue::locks_taken_here(), locks) << "the line went through the ring";
  ASSERT_TRUE(support::log::flush(std::chrono::seconds(20)));
  ASSERT_TRUE(queue.flush(std::chrono::seconds(20)));
  std::string text(4096, '\0');
  const ssize_t n = ::read(fds[0], text.data(), text.size());
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_THAT(text, HasSubstr("ERROR vorla::mixer] No tracks found for trigger with group_id 42. Cannot trigger!"));
  logs.reinstall("error");  // the pipe stays open: the replaced logger is never freed
}

// Every plug-in on memory tracks that play, restart and overlap their walkers.
}  // namespace
namespace vorla_descriptions {
// The plug-in's name instead of the enum's bytes in test names and failure texts.
void PrintTo(PlugInId id, std::ostream* out) { *out << name(id); }
}  // namespace vorla_descriptions
namespace {

class MixerPlugInAllocations : public MixerTest, public ::testing::WithParamInterface<vorla_descriptions::PlugInId> {};

TEST_P(MixerPlugInAllocations, SteadyStateBlocksWithMemoryTracksAllocateNothing) {
  logs.reinstall("error");
  for (std::size_t i = 0; i < 4; ++i) {
    auto track = std::make_unique<vorla::tracks::MemTrack>(ramp(512 * 3 + 100 * i));
    PlugInParameters params;
    params.max_triggers = 3;
    track->set_params(params);
    track->add_plug_in(vorla_descriptions::to_plugin(GetParam()));
    track->set_trigger_sensor(Sensor::Velocity);
    ASSERT_TRUE(harness.control.send(message::AddTrack{"m" + std::to_string(i) + ".wav", std::move(track)}));
    ASSERT_TRUE(harness.mixer->execute_messages());
  }
  harness.control_message(message::Resume{});
  harness.mixer->push_next_block();  // the first block may promote and log once
  harness.drain();
  for (int i = 0; i < 24; ++i) {
    // A rising reading between blocks adds a walker (the mixer thread may allocate there).
    if (i % 5 == 0) harness.trigger_message(message::TriggerVelocity{static_cast<float>(i + 1)});
    testing_support::AllocationCounter counter;
    harness.mixer->push_next_block();
    EXPECT_EQ(counter.count(), 0u) << "block " << i;
    harness.drain();
    harness.meter_messages();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlugIn, MixerPlugInAllocations,
                         ::testing::Values(vorla_descriptions::PlugInId::Gain, vorla_descriptions::PlugInId::OnlyOnAccel,
                                           vorla_descriptions::PlugInId::FadeOnAccel,
                                           vorla_descriptions::PlugInId::OnlyAboveVelocity,
                                           vorla_descriptions::PlugInId::FadeOnVelocity),
                         [](const auto& param_info) { return std::string(vorla_descriptions::name(param_info.param)); });

// The level as a plain loop writes it: the squares summed in index order in 32-bit floats.
float plain_level(const std::vector<float>& block) {
  float sum = 0.0f;
  for (float sample : block) sum += sample * sample;
  return 20.0f * std::log10(std::sqrt(sum * (1.0f / 512.0f)));
}

TEST_F(MixerTest, MeterLevelsAreBitForBitThoseOfThePlainOrderedLoop) {
  std::uint32_t state = 12345;
  auto random_block = [&] {
    std::vector<float> block(512);
    for (float& sample : block) {
      state = state * 1664525u + 1013904223u;
      // Mixed magnitudes, so that the order of the additions shows in the last bits.
      const float magnitude = (state & 0x100u) != 0 ? 1e-3f : 0.7f;
      sample = (static_cast<float>(state >> 9) / 8388608.0f - 0.5f) * magnitude;
    }
    return block;
  };
  constexpr std::size_t TRACKS = 19;  // two full groups of levels and a partial one
  std::vector<std::vector<float>> blocks;
  for (std::size_t i = 0; i < TRACKS; ++i) {
    FakeTrack track;
    track.source = random_block();
    blocks.push_back(track.source);
    harness.add("r" + std::to_string(i) + ".wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  }
  harness.meter_messages();
  harness.control_message(message::Resume{});
  harness.block();
  auto data = harness.meter_messages();
  ASSERT_EQ(data.size(), TRACKS);
  for (std::size_t i = 0; i < TRACKS; ++i) {
    const auto& meter = std::get<vorla::metering::MeterData>(data[i]);
    EXPECT_EQ(meter.position, i) << "list order";
    EXPECT_EQ(std::bit_cast<std::uint32_t>(meter.level), std::bit_cast<std::uint32_t>(plain_level(blocks[i])))
        << "track " << i;
  }
}

TEST_F(MixerTest, ARunOfRefusedMeterMessagesWritesOneLineAtItsStartAndOneCountAtItsEnd) {
  for (int i = 0; i < 2; ++i) {
    FakeTrack playing;
    playing.source = constant(512 * 8, 0.5f);
    harness.add("p" + std::to_string(i) + ".wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  }
  harness.meter_messages();
  while (harness.meter_sender.try_send(vorla::metering::Clear{})) {
  }
  harness.control_message(message::Resume{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(harness.block().size(), 512u) << "playback goes on";
  EXPECT_EQ(logs.count("Mixer error on metering channel, metering will be stopped: sending on a full channel"), 1u);
  EXPECT_EQ(logs.count("Mixer dropped"), 0u) << "the run has not ended";

  harness.meter_messages();  // the metering thread catches up
  harness.block();
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer dropped 6 meter messages while the metering channel refused them"),
            1u);
  EXPECT_EQ(logs.count("Mixer error on metering channel"), 1u);
  EXPECT_EQ(harness.meter_messages().size(), 2u) << "meters flow again";
}

// A clock the tests move by hand.
std::chrono::steady_clock::time_point manual_now{};
std::chrono::steady_clock::time_point manual_clock() noexcept { return manual_now; }

class MixerReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manual_now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    harness.now = &manual_clock;
    ASSERT_FALSE(harness.build());
  }
  Harness harness;
  testing_support::LogCapture logs{"warn"};
};

TEST_F(MixerReportsTest, FurtherRunsOfRefusedMeterMessagesWithinASecondGoIntoOneSummary) {
  for (int i = 0; i < 2; ++i) {
    FakeTrack playing;
    playing.source = constant(512 * 16, 0.5f);
    harness.add("p" + std::to_string(i) + ".wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  }
  harness.meter_messages();
  harness.control_message(message::Resume{});
  auto refused_run = [&] {
    while (harness.meter_sender.try_send(vorla::metering::Clear{})) {
    }
    harness.block();           // both meters refused
    harness.meter_messages();  // the metering thread catches up
    harness.block();           // the run ends
  };
  refused_run();
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error on metering channel, metering will be stopped: sending on a "
                       "full channel"),
            1u);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer dropped 2 meter messages while the metering channel refused them"),
            1u);
  manual_now += std::chrono::milliseconds(300);
  refused_run();
  manual_now += std::chrono::milliseconds(300);
  refused_run();
  EXPECT_EQ(logs.count("Mixer error on metering channel"), 1u) << "later runs within a second are held back";
  EXPECT_EQ(logs.count("Mixer dropped"), 1u);
  manual_now += std::chrono::milliseconds(400);
  harness.block();
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error on metering channel: 2 more runs of refused meter messages "
                       "within a second, 4 meter messages dropped"),
            1u);
  manual_now += std::chrono::seconds(2);
  harness.block();
  refused_run();
  EXPECT_EQ(logs.count("Mixer error on metering channel, metering will be stopped"), 2u)
      << "after a quiet second a run is reported as it is again";
}

TEST_F(MixerReportsTest, TheMixerThreadWritesOneLineWhenARunOfUnderrunsStartsAndOneWithItsCountWhenItEnds) {
  FakeTrack playing;
  playing.source = constant(512 * 16, 0.5f);
  harness.add("p.wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  std::vector<float> buffer(512);
  // Nothing in the ring: the callback spins its 500 ms, leaves 256 frames and says nothing.
  harness.record->callback.render(harness.record->callback.context, buffer.data(), 256);
  EXPECT_EQ(logs.count("underrun"), 0u) << "the audio thread never logs";
  harness.mixer->push_next_block();
  EXPECT_EQ(logs.count("WARN  vorla::mixer] Audio output underrun: the mixer did not fill the output in time"), 1u);
  harness.record->callback.render(harness.record->callback.context, buffer.data(), 256);  // a whole block
  harness.mixer->push_next_block();
  EXPECT_EQ(logs.count("WARN  vorla::mixer] Audio output underrun ended: 256 frames were left unfilled"), 1u);
  harness.record->callback.render(harness.record->callback.context, buffer.data(), 256);
  harness.mixer->push_next_block();
  EXPECT_EQ(logs.count("underrun"), 2u) << "one line at each end of the run, none per block";
}

TEST_F(MixerTest, AGoneMeteringThreadIsReportedOnceAndItsDropsWhenTheMixerEnds) {
  FakeTrack playing;
  playing.source = constant(512 * 8, 0.5f);
  harness.add("p.wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  harness.meter = {};
  harness.control_message(message::Resume{});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(harness.block().size(), 512u);
  EXPECT_EQ(logs.count("Mixer error on metering channel, metering will be stopped: sending on a disconnected channel"),
            1u);
  harness.mixer.reset();
  EXPECT_EQ(logs.count("Mixer dropped 4 meter messages while the metering channel refused them"), 1u);
}

}  // namespace

namespace {

TEST_F(MixerTest, ATrackThatGoesDormantTellsTheMetersOnceWithoutAllocating) {
  FakeTrack track;
  track.source = constant(512 * 2, 0.25f);
  harness.add("short.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  harness.mixer->push_next_block();  // the first block may promote and log once
  harness.drain();
  harness.meter_messages();
  std::vector<std::size_t> kinds;
  for (int block = 0; block < 3; ++block) {
    testing_support::AllocationCounter counter;
    harness.mixer->push_next_block();
    EXPECT_EQ(counter.count(), 0u) << "block " << block;
    harness.drain();
    for (const auto& message : harness.meter_messages()) {
      kinds.push_back(message.index());
      if (const auto* change = std::get_if<vorla::metering::StateChange>(&message)) {
        EXPECT_EQ(change->position, 0u);
        EXPECT_EQ(change->state, TrackState::Dormant);
      }
      if (const auto* data = std::get_if<vorla::metering::MeterData>(&message)) {
        EXPECT_EQ(data->state, TrackState::Playing);
      }
    }
  }
  // The last block of samples is metered; the block after it, the track falls Dormant and says
  // so once; then nothing.
  EXPECT_THAT(kinds, ::testing::ElementsAre(1u, 3u));
}

TEST_F(MixerTest, OneOffReportsTheMeterChannelRefusedAreSentOnceItTakesThemAgain) {
  FakeTrack track;
  track.source = constant(512 * 2, 0.25f);
  vorla_descriptions::PlugInParameters rules;
  rules.gain = 0.5f;
  track.parameters = rules;
  harness.add("short.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  harness.block();
  harness.meter_messages();
  // The metering thread stalls while the track ends and its rules change.
  while (harness.meter_sender.try_send(vorla::metering::Clear{})) {
  }
  harness.update_message("short.wav", vorla_descriptions::UpdateFlags::PLUGIN_GAIN, -2.0f, 0.0f);
  for (int i = 0; i < 3; ++i) harness.block();
  std::size_t changes = 0, reports = 0;
  for (const auto& message : harness.meter_messages()) {
    changes += std::holds_alternative<vorla::metering::StateChange>(message);
    reports += std::holds_alternative<vorla::metering::ParameterReport>(message);
  }
  EXPECT_EQ(changes + reports, 0u) << "the channel was full";

  // Caught up: the next block tells both, once, with the rules as the track holds them then.
  harness.block();
  harness.block();
  std::vector<vorla::metering::MeterMessage> told = harness.meter_messages();
  ASSERT_EQ(told.size(), 2u);
  const auto* report = std::get_if<vorla::metering::ParameterReport>(&told[1]);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->parameters, rules);
  const auto* change = std::get_if<vorla::metering::StateChange>(&told[0]);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->state, TrackState::Dormant);
}

}  // namespace
