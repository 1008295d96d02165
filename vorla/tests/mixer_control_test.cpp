// The mixer's life (control.cpp, realtime.cpp): creation and its failures, added tracks, pause,
// resume, stop, sample rate, thread promotion and the thread loop.
#include "mixer_rig.hpp"

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/album.hpp"
#include "testing/files.hpp"
#include "vorla/engine.hpp"

namespace {

using namespace mixer_rig;

// SetUp() has already built the mixer with the default StreamSpec, so the test only reads what
// creation left behind. The capacity of 1024 counts samples, not frames: two blocks of 512, each
// being 256 stereo frames.
TEST_F(MixerTest, CreationLeavesAnIdleMixerWithAConfiguredUnitThatIsNotStarted) {
  Mixer& mixer = *harness.mixer;
  EXPECT_EQ(mixer.state(), MixerState::Idle);
  EXPECT_TRUE(mixer.has_audio_unit());
  EXPECT_EQ(mixer.ring_capacity(), 1024u);
  EXPECT_EQ(harness.record->created, 1);
  EXPECT_EQ(harness.record->started, 0);
  EXPECT_EQ(harness.record->format, ae::stream_description_for(StreamSpec{}));
  EXPECT_EQ(logs.count("INFO  vorla::mixer] Creating mixer with sample rate 48000"), 1u);
  EXPECT_EQ(logs.count("Created AudioUnit with stream format StreamFormat { sample_rate: 48000.0, format: LinearPCM, "
                       "flags: IS_FLOAT | IS_PACKED, channels_per_frame: 2 }"),
            1u);
  EXPECT_EQ(logs.count("INFO  vorla::audio_engines::coreaudio_engine] Stream Format set successfully! Format now "), 1u);
}

// One way for creation to fail. arrange sets a flag in the record that the fake unit or its
// factory reads, line is the text the log must then contain, and name becomes the suffix of the
// generated test, so it may hold only letters, digits and underscores.
struct CreationFailure {
  const char* name;
  void (*arrange)(UnitRecord&);
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure output;
// without it the struct would be shown as raw bytes.
void PrintTo(const CreationFailure& c, std::ostream* out) { *out << c.name; }

class MixerCreationFailure : public ::testing::TestWithParam<CreationFailure> {};

TEST_P(MixerCreationFailure, EndsTheMixerWithOneErrorLine) {
  // The "error" filter lets the later size check mean exactly one error line, whatever is logged
  // at lower levels. The optional allows the capture to end before the assertions, once the lines
  // and the count have been copied out of it.
  std::optional<testing_support::LogCapture> logs(std::in_place, "error");
  Harness harness;
  // This has to come before build(), because the factory and the fake unit look at the flags while
  // Mixer::create() runs.
  GetParam().arrange(*harness.record);
  auto error = harness.build();
  const auto lines = logs->lines();
  const auto matching = logs->count(GetParam().line);
  logs.reset();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->logged);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(matching, 1u) << ::testing::PrintToString(lines);
  // The mixer never came to be: its channels are gone, so the engine's sends fail.
  EXPECT_FALSE(harness.control.try_send(message::Resume{}));
}

// The four cases break creation one step further each time: making the unit, initialising it,
// setting its format, and reading that format back. In the last one no call of the fake fails:
// get_stream_format() returns a copy flagged as packed but not as float, and the mixer must refuse
// it.
INSTANTIATE_TEST_SUITE_P(
    Failures, MixerCreationFailure,
    ::testing::Values(
        CreationFailure{"component", [](UnitRecord& r) { r.fail_create = true; },
                        "ERROR vorla::audio_engines::coreaudio_engine] Error creating Output AudioUnit: component missing"},
        CreationFailure{"initialise", [](UnitRecord& r) { r.fail_initialize = true; },
                        "ERROR vorla::audio_engines::coreaudio_engine] Error creating Output AudioUnit: no hardware"},
        CreationFailure{"format", [](UnitRecord& r) { r.fail_set_format = true; },
                        "ERROR vorla::audio_engines::coreaudio_engine] Error setting stream format property on "
                        "AudioUnit: format refused"},
        CreationFailure{"callback", [](UnitRecord& r) { r.report_integer_output = true; },
                        "ERROR vorla::mixer] Error setting AudioUnit Render CallBack: the unit's output format is not "
                        "interleaved 32-bit float"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MixerTest, AddTrackListsAPositionOnceUnderEachOfItsGroups) {
  FakeTrack first;
  // The repeated id checks that a track naming a group twice is still listed there once; otherwise
  // group 3 would read 0, 0, 1 instead of 0, 1.
  first.groups = {3, 3};
  FakeTrack second;
  second.groups = {3, 7};
  harness.add("first.wav", std::move(first));
  harness.add("second.wav", std::move(second));
  const GroupTable& table = harness.mixer->group_table();
  ASSERT_TRUE(table[3]);
  EXPECT_THAT(*table[3], ElementsAre(0u, 1u));
  ASSERT_TRUE(table[7]);
  EXPECT_THAT(*table[7], ElementsAre(1u));
  // No track named group 0, so its entry is empty as an optional, which differs from holding an
  // empty list.
  EXPECT_FALSE(table[0]);
  EXPECT_EQ(harness.mixer->track_position("second.wav"), 1u);
  EXPECT_EQ(logs.count("DEBUG vorla::mixer] Track added to mixer. Total now 2"), 1u);
}

// A tag is not a unique key. Both tracks stay in the list at positions 0 and 1, and a lookup by
// tag reaches only the newer one.
TEST_F(MixerTest, ReAddingATagPointsTheIndexAtTheNewerTrack) {
  harness.add("same.wav");
  harness.add("same.wav");
  EXPECT_EQ(harness.mixer->tracks_list().size(), 2u);
  EXPECT_EQ(harness.mixer->track_position("same.wav"), 1u);
}

TEST_F(MixerTest, PauseStopsTheUnitAndResumeContinuesExactlyWhereItStopped) {
  FakeTrack track;
  // Six blocks, 3072 samples, all distinct, so a lost, repeated or swapped sample shows up in the
  // final comparison.
  track.source = ramp(512 * 6);
  // Copied now because the track, and its source with it, is moved into the mixer on the next
  // line.
  auto expected = track.source;
  harness.add("ramp.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  EXPECT_EQ(harness.record->started, 1);
  EXPECT_EQ(harness.mixer->state(), MixerState::Playing);
  harness.mixer->push_next_block();
  harness.mixer->push_next_block();  // ring full: two blocks
  // 256 stereo frames are 512 samples, which leaves the second of the two pushed blocks in the
  // ring when Pause arrives.
  std::vector<float> played = pull(*harness.record, 256);

  harness.control_message(message::Pause{});
  EXPECT_EQ(harness.mixer->state(), MixerState::Paused);
  EXPECT_EQ(harness.record->stopped, 1);
  EXPECT_TRUE(harness.mixer->has_audio_unit());
  EXPECT_EQ(harness.mixer->ring_read_available(), 512u) << "the ring keeps its samples";

  harness.control_message(message::Resume{});
  EXPECT_EQ(harness.record->started, 2);
  EXPECT_EQ(harness.record->created, 1) << "the same unit";
  // Each pass empties the ring and refills it with one block. With the 512 samples pulled before
  // the pause, four passes bring played to 2560, and the drain after the loop adds the sixth block
  // to reach 3072.
  for (int i = 0; i < 4; ++i) {
    auto more = harness.drain();
    played.insert(played.end(), more.begin(), more.end());
    harness.mixer->push_next_block();
  }
  auto more = harness.drain();
  played.insert(played.end(), more.begin(), more.end());
  ASSERT_EQ(played.size(), expected.size());
  EXPECT_EQ(played, expected) << "no sample lost or repeated";
  EXPECT_EQ(logs.count("DEBUG vorla::audio_engines::coreaudio_engine] Pause Successful"), 1u);
  EXPECT_EQ(logs.count("DEBUG vorla::audio_engines::coreaudio_engine] Play Successful"), 2u);
  EXPECT_EQ(logs.count("DEBUG vorla::mixer] Mixer set to Paused"), 1u);
}

TEST_F(MixerTest, StopReleasesUnitAndTracksAndResumeCreatesANewUnitWithASmallerRing) {
  FakeTrack track;
  track.source = constant(512 * 4, 0.5f);
  track.groups = {2};
  harness.add("a.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  harness.block();
  // These two messages are sent but not executed, so they are still waiting on their channels when
  // Stop is sent.
  ASSERT_TRUE(harness.trigger.try_send(message::TriggerVelocity{3.0f}));
  ASSERT_TRUE(harness.update.try_send(TrackUpdateMessage{"a.wav", UpdateFlags::PLUGIN_GAIN, 1.0f, 0.0f}));
  ASSERT_TRUE(harness.control.send(message::Stop{}));
  // Control first: the other channels may be chosen before it, so apply until Stop took effect.
  while (harness.mixer->state() != MixerState::Stopped) ASSERT_TRUE(harness.mixer->execute_messages());

  EXPECT_FALSE(harness.mixer->has_audio_unit());
  EXPECT_EQ(harness.record->uninitialized, 1);
  EXPECT_TRUE(harness.mixer->tracks_list().empty());
  EXPECT_FALSE(harness.mixer->track_position("a.wav")) << "reset empties the index";
  EXPECT_FALSE(harness.mixer->group_table()[2]) << "reset empties the group table";
  // The sum is zero whichever channel was chosen first: a message taken before Stop was applied,
  // and one still waiting was thrown away by the reset.
  EXPECT_EQ(harness.update.len() + harness.trigger.len(), 0u) << "pending updates and triggers are discarded";
  EXPECT_EQ(logs.count("DEBUG vorla::mixer] Mixer is resetting"), 1u);
  EXPECT_EQ(logs.count("DEBUG vorla::mixer] Mixer set to Stopped"), 1u);

  // update_message() also asserts that execute_messages() succeeds, so an unknown tag costs a log
  // line and does not end the mixer's loop.
  harness.update_message("a.wav", UpdateFlags::PLUGIN_GAIN, 1.0f, 0.0f);
  EXPECT_EQ(logs.count("Could not find idx for track a.wav"), 1u) << "an update after Stop finds nothing";

  harness.control_message(message::Resume{});
  EXPECT_TRUE(harness.mixer->has_audio_unit());
  // The new unit shares the record with the old one, so the counters add up over both, while
  // record->callback is replaced and later pulls reach the new ring.
  EXPECT_EQ(harness.record->created, 2);
  EXPECT_EQ(harness.mixer->ring_capacity(), 512u);
  EXPECT_EQ(harness.record->started, 2);
  // The return value is the number of samples pushed. One block of 512 fills the smaller ring, so
  // the second call finds no room and gives 0. The tracks went with Stop, which is why the block
  // is silent.
  EXPECT_EQ(harness.mixer->push_next_block(), 512u);
  EXPECT_EQ(harness.mixer->push_next_block(), 0u) << "512 samples fill the new ring";
  auto silence = harness.drain();
  ASSERT_EQ(silence.size(), 512u);
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float s) { return s == 0.0f; }));
}

TEST_F(MixerTest, SampleRateChangesReachTheUnitOnlyWhenTheRateDiffers) {
  harness.control_message(message::SampleRate{48000.0f});
  EXPECT_TRUE(harness.record->rates_set.empty());
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().sample_rate, 48000.0f);

  // 44100.5 is exact in a float, so the value that reaches the unit as a double can be compared
  // for equality. The output format holds whole hertz and shows 44100, while the engine data keeps
  // the half.
  harness.control_message(message::SampleRate{44100.5f});
  EXPECT_THAT(harness.record->rates_set, ElementsAre(44100.5));
  EXPECT_EQ(harness.mixer->output_format().sample_rate, 44100);
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().sample_rate, 44100.5f);
  EXPECT_EQ(logs.count("INFO  vorla::audio_engines::coreaudio_engine] Set AudioUnit SampleRate to 44100.5"), 1u);
  EXPECT_EQ(logs.count("DEBUG vorla::mixer] Mixer set sample rate to 44100.5"), 1u);

  // When the unit refuses a rate, the output format stays at the last rate it accepted, yet the
  // engine data takes the requested one. After such a failure the two differ, here 44100 against
  // 96000.
  harness.record->fail_rate = true;
  harness.control_message(message::SampleRate{96000.0f});
  EXPECT_EQ(harness.mixer->output_format().sample_rate, 44100);
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().sample_rate, 96000.0f);
  EXPECT_EQ(logs.count("ERROR vorla::audio_engines::coreaudio_engine] Error setting AudioUnit SampleRate rate refused"), 1u);
}

TEST_F(MixerTest, SampleRateWithoutAUnitIsRecordedForTheNextUnit) {
  harness.control_message(message::Stop{});
  harness.control_message(message::SampleRate{44100.0f});
  EXPECT_EQ(harness.mixer->output_format().sample_rate, 44100);
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().sample_rate, 44100.0f);
  // 7999 and 384001 lie one hertz outside the accepted range. NaN is in the list because every
  // ordered comparison with it is false, so a check written as "below the minimum or above the
  // maximum" would let it pass.
  for (float refused : {std::nanf(""), 1.0f, 7999.0f, 384001.0f}) {
    harness.control_message(message::SampleRate{refused});
    EXPECT_EQ(harness.mixer->output_format().sample_rate, 44100) << "a rate no unit can run is refused: " << refused;
  }
  EXPECT_EQ(logs.count("Error setting AudioUnit SampleRate unsupported sample rate"), 4u);
  EXPECT_EQ(logs.count("Error setting AudioUnit SampleRate unsupported sample rate 1 Hz (the output runs at 8000 to "
                       "384000 Hz)"),
            1u);
  // Resume has to create a unit after the Stop, and that unit must be given the last accepted
  // rate, not the default 48000 and not one of the refused values.
  harness.control_message(message::Resume{});
  EXPECT_DOUBLE_EQ(harness.record->format.sample_rate, 44100.0);
}

TEST_F(MixerTest, FailedStartsAndStopsAreLoggedAndPlaybackStateStillChanges) {
  // The fake returns its error before it touches its counters or the running flag, so the state
  // change seen here is the mixer's own. control_message() also proves that the failure is not
  // passed on as an error that would end the thread loop.
  harness.record->fail_start = true;
  harness.control_message(message::Resume{});
  EXPECT_EQ(harness.mixer->state(), MixerState::Playing);
  EXPECT_EQ(logs.count("ERROR vorla::audio_engines::coreaudio_engine] Error starting AudioUnit start refused"), 1u);
  harness.record->fail_stop = true;
  harness.control_message(message::Pause{});
  EXPECT_EQ(harness.mixer->state(), MixerState::Paused);
  EXPECT_EQ(logs.count("ERROR vorla::audio_engines::coreaudio_engine] Error stopping AudioUnit stop refused"), 1u);
}

TEST_F(MixerTest, AFailedPromotionIsRetriedBeforeEveryBlockAndLoggedOncePerRunOfFailures) {
  int failures_left = 4;
  // Replacing the function after build() works because the platform's callback calls
  // harness.promote through the harness each time and holds no copy of it.
  harness.promote = [&]() -> std::expected<RtHandle, RtError> {
    // The counter is tested before it is decremented: calls one to four see 4, 3, 2 and 1 and
    // fail, and the fifth sees 0 and succeeds. The sixth block then has no reason to try again,
    // which gives five promotions for six blocks.
    if (failures_left-- > 0) return std::unexpected(RtError{EPERM, 30, ""});
    return RtHandle{256, 48000.0, std::chrono::nanoseconds(5333333), 30};
  };
  harness.control_message(message::Resume{});
  for (int i = 0; i < 6; ++i) harness.block();
  EXPECT_EQ(harness.promotions, 5) << "tried before each block until it succeeded";
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error promoting thread to realtime: cannot set SCHED_FIFO priority 30: Operation not "
                       "permitted (os error 1)"), 1u);
  EXPECT_EQ(logs.count("INFO  vorla::mixer] Mixer thread priority raised"), 1u);
  ASSERT_TRUE(harness.mixer->rt_handle());
  EXPECT_EQ(harness.mixer->rt_handle()->period_frames, 256u);
}

TEST(MixerRealtime, PromotionReportsTheHandleOrAnErrorWithItsText) {
  std::expected<RtHandle, RtError> result = std::unexpected(RtError{});
  // On its own thread: if it succeeds, the test thread keeps its ordinary priority.
  std::thread([&] { result = promote_thread_to_realtime(256, 48000.0); }).join();
  // Whether the system grants real-time scheduling depends on the privileges of the process, so
  // either outcome is accepted and checked for its content.
  if (result) {
    EXPECT_EQ(result->period_frames, 256u);
    EXPECT_DOUBLE_EQ(result->sample_rate, 48000.0);
    // 256 frames at 48000 Hz last 5.333333 ms, cut to whole nanoseconds.
    EXPECT_EQ(result->period, std::chrono::nanoseconds(5333333));
  } else {
    EXPECT_THAT(result.error().message(), HasSubstr("cannot set SCHED_FIFO priority 30"));
  }
  // Zero frames give no period to schedule by, so the call must return an error whatever the
  // process is allowed to do.
  auto invalid = promote_thread_to_realtime(0, 48000.0);
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message(), HasSubstr("invalid period"));
}

TEST_F(MixerTest, TheThreadLoopPlaysWhileTheOutputPullsAndEndsOnKill) {
  FakeTrack track;
  // 40 blocks, 20480 samples. The ramp starts at 1/65536 and never holds a zero, so silence
  // slipped in by a late block could not pass for track data.
  track.source = ramp(512 * 40);
  auto expected = track.source;
  harness.add("ramp.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  // The track is added and triggered before this line because from here on the mixer belongs to
  // the loop's thread. The test then touches only the control sender, the atomic running flag and
  // the render callback, playing the part of the output.
  std::thread loop([&] { harness.mixer->start(); });
  ASSERT_TRUE(harness.control.try_send(message::Resume{}));
  while (!harness.record->running) std::this_thread::yield();
  std::vector<float> played;
  while (played.size() < expected.size()) {
    auto more = pull(*harness.record, 256);
    played.insert(played.end(), more.begin(), more.end());
  }
  // Kill makes execute_messages() return an error, and that error is how start() ends. The join
  // must come before the logs are read, or the line might not be there yet.
  ASSERT_TRUE(harness.control.try_send(message::Kill{}));
  loop.join();
  EXPECT_EQ(played, expected);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error executing messages: Mixer recieved kill message"), 1u);
}

TEST_F(MixerTest, TheThreadLoopEndsWhenTheEngineDropsItsSenders) {
  std::thread loop([&] { harness.mixer->start(); });
  // Assigning an empty sender drops the old one. The harness holds the senders, so without these
  // three lines the channels would stay connected and the join would wait forever.
  harness.control = {};
  harness.update = {};
  harness.trigger = {};
  loop.join();
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error executing messages: receiving on an empty and disconnected channel"),
            1u);
}

// ---- a load's hand-over: its tracks on the control channel, readings and updates on theirs ----

// A sensor track on acceleration and a leader, sent as a load sends them, with everything else.
struct HandOver {
  // Points into the track that the mixer owns once the message is applied, so it is valid only
  // while the mixer keeps that track.
  FakeTrack* sensor = nullptr;
  // Only queues the messages; nothing is applied until the caller runs execute_messages(), once
  // for each of the four.
  void send_load(Harness& harness) {
    ASSERT_TRUE(harness.control.send(message::SampleRate{48000.0f}));
    FakeTrack leader;
    leader.type = TrackType::Leader;
    leader.state = TrackState::Playing;
    ASSERT_TRUE(harness.control.send(message::AddTrack{"lead.wav", std::make_unique<FakeTrack>(std::move(leader))}));
    auto track = std::make_unique<FakeTrack>();
    track->type = TrackType::Sensor;
    track->sensor = Sensor::LinearAcceleration;
    // Taken before the move below, which leaves the local pointer null.
    sensor = track.get();
    ASSERT_TRUE(harness.control.send(message::AddTrack{"shaker.wav", std::move(track)}));
    // Must be the last message of a load: it tells the mixer that no more tracks are coming, which
    // releases the readings and updates held back until then.
    ASSERT_TRUE(harness.control.send(message::TracksIn{}));
  }
};

// The mixer picks among ready channels at random. When it comes to its channels late (busy cores)
// everything waits at once; a reading or an update it took before the load's tracks would be lost.
TEST(MixerLoadHandOver, AReadingAndAnUpdateWaitingWithALoadReachItsTracksIn200Rounds) {
  testing_support::LogCapture quiet{"off"};
  int readings_lost = 0;
  int updates_lost = 0;
  // The choice among channels is random, so a single round could pass by luck even if the order
  // were not kept.
  for (int round = 0; round < 200; ++round) {
    Harness harness;
    // build() copies this flag into the channels it hands to the mixer, so setting it later would
    // have no effect.
    harness.tracks_follow = true;
    ASSERT_FALSE(harness.build());
    HandOver load;
    load.send_load(harness);
    ASSERT_TRUE(harness.trigger.send(message::TriggerAcceleration{1.0f}));
    ASSERT_TRUE(harness.update.send(TrackUpdateMessage{"shaker.wav", UpdateFlags::PLUGIN_GAIN, -6.0f, 0.0f}));
    while (harness.mixer->any_message_waiting()) ASSERT_TRUE(harness.mixer->execute_messages());
    // Anything but one counts, so a reading delivered twice fails the test as well as a lost one.
    if (load.sensor->triggered.size() != 1) ++readings_lost;
    if (load.sensor->settings_updates.size() != 1) ++updates_lost;
  }
  EXPECT_EQ(readings_lost, 0) << "of 200 readings";
  EXPECT_EQ(updates_lost, 0) << "of 200 updates";
}

TEST(MixerLoadHandOver, ReadingsWaitForTracksInAndAMixerNotToldOfALoadTakesThemAtOnce) {
  Harness loading;
  loading.tracks_follow = true;
  ASSERT_FALSE(loading.build());
  ASSERT_TRUE(loading.trigger.send(message::TriggerAcceleration{1.0f}));
  EXPECT_FALSE(loading.mixer->any_message_waiting()) << "a reading waits while tracks are to come";
  HandOver load;
  load.send_load(loading);
  // Each call applies one message. Three calls take the rate and both tracks, the fourth takes
  // TracksIn, and only the fifth may deliver the reading.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(loading.mixer->execute_messages());  // SampleRate and the tracks
  EXPECT_EQ(loading.mixer->tracks_list().size(), 2u);
  EXPECT_TRUE(load.sensor->triggered.empty());
  ASSERT_TRUE(loading.mixer->execute_messages());  // TracksIn: taken before the waiting reading
  EXPECT_TRUE(load.sensor->triggered.empty());
  ASSERT_TRUE(loading.mixer->any_message_waiting());
  ASSERT_TRUE(loading.mixer->execute_messages());
  EXPECT_EQ(load.sensor->triggered.size(), 1u);

  Harness plain;  // tests and benchmarks that add tracks by hand
  ASSERT_FALSE(plain.build());
  ASSERT_TRUE(plain.trigger.send(message::TriggerAcceleration{1.0f}));
  EXPECT_TRUE(plain.mixer->any_message_waiting());
  ASSERT_TRUE(plain.mixer->execute_messages());
  // No track exists to be triggered here; the reading shows only in the engine data.
  EXPECT_EQ(plain.mixer->engine_data().acceleration, 1.0f);
}

// Spins every core the test may run on until it goes, so that the threads under test get the
// processor late.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The affinity mask counts the cores this process may use, which can be fewer than the machine
    // has. The fallback may return 0 when the number is unknown, so the loop below starts at least
    // two spinners.
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                          : static_cast<int>(std::thread::hardware_concurrency());
    for (int k = 0; k < std::max(2, cores); ++k) {
      spinners_.emplace_back([this] {
        // Relaxed order is enough because the flag guards no other data; the spinners only need to
        // see it change at some point.
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    // Must precede the joins, since a spinner returns only once it sees the flag.
    done_ = true;
    for (std::thread& spinner : spinners_) spinner.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> spinners_;
};

// The player's case end to end but for the sound: the engine loads an album while its mixer runs
// on a thread of its own, and a reading follows the load at once, with every core busy.
TEST(LoadHandOver, AReadingRightAfterALoadStartsItsSensorTrackIn200LoadsWithTheCoresBusy) {
  testing_support::LogCapture quiet{"off"};
  testing_support::TempDir dir;
  const auto album = testing_support::write_album(
      dir.path(), "busy",
      {testing_support::AlbumTrack{"lead.wav", "Lead", R"("trackType": "Leader", "start": true, "groupIds": [0])",
                                   std::vector<float>(512, 0.1f)},
       testing_support::AlbumTrack{"shaker.wav", "Shaker", R"("trackType": "Sensor", "trigger": "LinearAcceleration")",
                                   std::vector<float>(512, 0.1f)}});
  // Started after the album has been written, so that only the rounds are slowed down.
  BusyCores busy;
  int lost = 0;
  for (int round = 0; round < 200; ++round) {
    auto [meter_sender, meter_receiver] =
        support::channel::bounded<vorla::metering::MeterMessage>(vorla::metering::METERING_CAPACITY);
    std::atomic<bool> all_sent{false};
    // Stays at -1 if the mixer was not created, stopped early or did not know the track, and each
    // of those counts as lost.
    int triggers = -1;
    std::thread mixer_thread;
    bool loaded = false;
    {
      vorla::engine::VorlaEngine engine(meter_sender, [&](StreamSpec format, MixerChannels channels) {
        // The format and channels are captured by value because they belong to this call, which
        // returns while the thread runs on. The lambda is mutable so that the channels can be
        // moved out of it. The rest is captured by reference, which holds because the thread is
        // joined before those locals go.
        mixer_thread = std::thread([&, format, channels = std::move(channels)]() mutable {
          MixerPlatform platform;
          auto record = std::make_shared<UnitRecord>();
          platform.make_output_unit = [record]() -> std::expected<std::unique_ptr<ae::OutputUnit>, ae::OutputError> {
            return std::make_unique<FakeOutputUnit>(record);
          };
          // Always refuses, so the mixer's thread keeps its ordinary priority and has to compete
          // with the spinners.
          platform.promote = [](std::uint32_t, double) -> std::expected<RtHandle, RtError> {
            return std::unexpected(RtError{EPERM, 0, ""});
          };
          auto mixer = Mixer::create(format, std::move(channels), std::move(platform));
          if (!mixer) return;
          // Until everything is sent, and then until nothing is left that it would take.
          while (!all_sent.load() || (*mixer)->any_message_waiting()) {
            // Executing only when something is waiting lets the loop come back to look at all_sent
            // instead of relying on another message to arrive.
            if (!(*mixer)->any_message_waiting()) {
              std::this_thread::yield();
            } else if (!(*mixer)->execute_messages()) {
              return;
            }
          }
          const auto position = (*mixer)->track_position("shaker.wav");
          if (position) triggers = static_cast<int>((*mixer)->tracks_list()[*position]->num_triggers());
        });
      });
      loaded = engine.load_album(album.string()).has_value();
      engine.update_accel_magnitude(1.0f);
      // Raised after both engine calls have returned. The loop reads this flag first and asks for
      // waiting messages second; the other way round it could find nothing waiting, then see the
      // flag set, and leave with the reading untaken.
      all_sent = true;
      // Joined while the engine still lives, so its going cannot cut the mixer off from messages.
      // The join also makes the plain int triggers readable here.
      if (mixer_thread.joinable()) mixer_thread.join();
    }
    // Checked only after the join: a failed assertion returns from the test, and destroying a
    // thread that is still joinable would terminate the process.
    ASSERT_TRUE(loaded);
    if (triggers != 1) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of 200 loads";
}

}  // namespace
