// Which tracks a block starts (routing.cpp, group_table.cpp): group table operations, sync
// events of the leaders, sensor and geo triggers.
#include "mixer_rig.hpp"

namespace {

using namespace mixer_rig;

// One row of the group table test: an operation on the track at position 1 and the table entries
// to look at afterwards. Groups left out of `expected` are not checked by that row.
struct GroupOperationCase {
  const char* name;
  std::vector<std::uint8_t> track_groups;  // of the track at position 1
  GroupOperation operation;
  std::uint8_t group_id;
  // std::nullopt means the group has no list at all, which the table keeps apart from a list that
  // exists but is empty.
  std::vector<std::pair<std::uint8_t, std::optional<std::vector<std::uint64_t>>>> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const GroupOperationCase& c, std::ostream* out) { *out << c.name; }

class UpdateGroupIds : public ::testing::TestWithParam<GroupOperationCase> {};

// Calls Mixer::update_group_ids directly on a table built by hand, so no channel, output unit or
// block takes part. Two tracks are listed because the operation names its track by position, and
// position 1 has to exist.
TEST_P(UpdateGroupIds, ChangesTheTableAsTheOperationSays) {
  const auto& c = GetParam();
  TrackList tracks;
  tracks.push_back(std::make_unique<FakeTrack>());
  auto second = std::make_unique<FakeTrack>();
  // Swap looks into the track's own groups for the one to leave, so they must be set before the
  // call; the Add and Remove rows leave them empty and still work.
  second->groups = c.track_groups;
  tracks.push_back(std::move(second));
  GroupTable table;
  table[1] = std::vector<std::uint64_t>{0, 1};
  // Position 1 stands here twice so that a removal shows how much it takes: {1, 0, 1} becomes {0,
  // 1}, with the later entry kept.
  table[3] = std::vector<std::uint64_t>{1, 0, 1};
  table[5] = std::vector<std::uint64_t>{};
  Mixer::update_group_ids(table, tracks, 1, c.operation, c.group_id);
  for (const auto& [group, positions] : c.expected) EXPECT_EQ(table[group], positions) << "group " << int(group);
}

using Kind = GroupOperation::Kind;
// In swap_moves the index 1 picks group 3 out of the track's {1, 3}: position 1 leaves the front
// of group 3, group 8 is created with {1} and group 1 stays {0, 1}. Index 2 lies past the end of
// that list, so swap_out_of_range creates no group 8. The last argument turns a row's name into
// the test's name, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, UpdateGroupIds,
    ::testing::Values(
        GroupOperationCase{"add_to_existing", {}, {Kind::Add, 0}, 5, {{5, std::vector<std::uint64_t>{1}}}},
        GroupOperationCase{"add_creates", {}, {Kind::Add, 0}, 9, {{9, std::vector<std::uint64_t>{1}}}},
        GroupOperationCase{"add_is_idempotent", {}, {Kind::Add, 0}, 1, {{1, std::vector<std::uint64_t>{0, 1}}}},
        GroupOperationCase{"remove_first_occurrence", {}, {Kind::Remove, 0}, 3, {{3, std::vector<std::uint64_t>{0, 1}}}},
        GroupOperationCase{"remove_absent_group", {}, {Kind::Remove, 0}, 200, {{200, std::nullopt}}},
        GroupOperationCase{"swap_moves", {1, 3}, {Kind::Swap, 1}, 8,
                           {{3, std::vector<std::uint64_t>{0, 1}}, {8, std::vector<std::uint64_t>{1}},
                            {1, std::vector<std::uint64_t>{0, 1}}}},
        GroupOperationCase{"swap_out_of_range", {1, 3}, {Kind::Swap, 2}, 8,
                           {{8, std::nullopt}, {1, std::vector<std::uint64_t>{0, 1}}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The follower has a limit of one walker and already plays one. A LoopTrigger at offset 120 still
// starts it; a SyncTrigger at the same offset does not, and neither does a LoopTrigger at offset
// 0, so both the type and a non-zero offset matter.
TEST_F(MixerTest, LoopRestartsMayAddOneWalkerBeyondTheMaximumWhileSyncTriggersMayNot) {
  struct Case {
    TriggerType type;
    std::uint64_t offset;
    bool expected;
  };
  for (const Case& c : {Case{TriggerType::LoopTrigger, 120, true}, Case{TriggerType::SyncTrigger, 120, false},
                        Case{TriggerType::LoopTrigger, 0, false}}) {
    // Each case gets its own mixer, since a walker or a used-up script left by one case would
    // change the next.
    Harness h;
    ASSERT_FALSE(h.build());
    FakeTrack leader = SyncFixture{}.leader();
    leader.scripted_events = {{SyncEvent{c.offset, 1, 4, c.type}}};
    h.add("leader.wav", std::move(leader));
    FakeTrack follower;
    follower.groups = {4};
    // 4096 samples are eight blocks, so the walker started below is still playing when the event
    // arrives.
    follower.source = constant(4096, 0.1f);
    follower.parameters = PlugInParameters{};
    follower.parameters->max_triggers = 1;
    FakeTrack& added = h.add("follower.wav", std::move(follower));
    added.trigger(TriggerType::SyncTrigger);  // one walker still playing
    // The direct trigger was recorded as well; it is cleared so that an entry found later can come
    // only from the leader's event.
    added.triggered.clear();
    h.control_message(message::Resume{});
    h.block();
    EXPECT_EQ(!added.triggered.empty(), c.expected) << "type " << int(c.type) << " offset " << c.offset;
    if (c.expected) {
      EXPECT_EQ(added.triggered.front(), std::make_pair(c.offset, c.type));
    }
  }
}

// The leader reports loops 1 to 5, one per block, and the test notes the blocks in which the
// follower was triggered. FromLoop with 2 accepts the second loop and those after it, giving {2,
// 3, 4, 5}.
TEST_F(MixerTest, PlaybackDecidesOnWhichLeaderLoopsAFollowerRestarts) {
  struct Case {
    LoopPlayBack playback;
    std::vector<std::uint64_t> expected_loops;
  };
  using PK = LoopPlayBack::Kind;
  for (const Case& c : {Case{{PK::All, 0}, {1, 2, 3, 4, 5}}, Case{{PK::Odd, 0}, {1, 3, 5}}, Case{{PK::Even, 0}, {2, 4}},
                        Case{{PK::FromLoop, 2}, {2, 3, 4, 5}}}) {
    Harness h;
    ASSERT_FALSE(h.build());
    FakeTrack leader = SyncFixture{}.leader();
    for (std::uint64_t loop = 1; loop <= 5; ++loop) {
      leader.scripted_events.push_back({SyncEvent{100, loop, 4, TriggerType::LoopTrigger}});
    }
    h.add("leader.wav", std::move(leader));
    FakeTrack follower;
    follower.groups = {4};
    follower.loop_playback = c.playback;
    follower.parameters = PlugInParameters{};
    // A high limit keeps the walker count from refusing a restart, so the playback rule alone
    // decides.
    follower.parameters->max_triggers = 255;
    FakeTrack& added = h.add("follower.wav", std::move(follower));
    h.control_message(message::Resume{});
    std::vector<std::uint64_t> restarted;
    for (std::uint64_t loop = 1; loop <= 5; ++loop) {
      const std::size_t before = added.triggered.size();
      h.block();
      if (added.triggered.size() > before) restarted.push_back(loop);
    }
    EXPECT_EQ(restarted, c.expected_loops) << vorla_descriptions::dump(c.playback);
  }
}

// The follower is Dormant until the event arrives, so its samples can be in this block only if the
// event is applied before the follower is sampled.
TEST_F(MixerTest, ASyncEventStartsTheFollowerAtTheEventsOffsetInTheSameBlock) {
  FakeTrack leader = SyncFixture{}.leader();
  leader.scripted_events = {{SyncEvent{64, 0, 4, TriggerType::SyncTrigger}}};
  harness.add("leader.wav", std::move(leader));
  FakeTrack follower;
  follower.groups = {4};
  follower.source = constant(512, 0.25f);
  FakeTrack& added = harness.add("follower.wav", std::move(follower));
  harness.control_message(message::Resume{});
  auto pushed = harness.block();
  ASSERT_EQ(added.triggered.size(), 1u);
  EXPECT_EQ(added.triggered[0], std::make_pair(std::uint64_t{64}, TriggerType::SyncTrigger));
  ASSERT_EQ(pushed.size(), 512u) << "the follower took part in the block that triggered it";
  // The fake records offset 64 but plays from its first sample, so 0.25 already stands at index 0.
  EXPECT_FLOAT_EQ(pushed[0], 0.25f);
}

// The first two blocks carry 2 + 1 events for group 42, which gives the reported count of 3. The
// event for group 4 reaches the follower and closes that run, so the last event opens a second one
// with a new line.
TEST_F(MixerTest, EventsForAGroupWithoutTracksWriteOneErrorLinePerRunAndTheirCountWhenItEnds) {
  FakeTrack leader = SyncFixture{}.leader();
  leader.scripted_events = {{SyncEvent{10, 0, 42, TriggerType::SyncTrigger}, SyncEvent{20, 0, 42, TriggerType::SyncTrigger}},
                            {SyncEvent{30, 0, 42, TriggerType::SyncTrigger}},
                            {SyncEvent{40, 0, 4, TriggerType::SyncTrigger}},
                            {SyncEvent{50, 0, 42, TriggerType::SyncTrigger}}};
  harness.add("leader.wav", std::move(leader));
  FakeTrack follower;
  follower.groups = {4};
  follower.source = constant(512 * 4, 0.25f);
  harness.add("follower.wav", std::move(follower));
  harness.control_message(message::Resume{});
  harness.block();
  harness.block();
  EXPECT_EQ(logs.count("ERROR vorla::mixer] No tracks found for trigger with group_id 42. Cannot trigger!"), 1u)
      << "one line for the run, not one per event";
  EXPECT_EQ(logs.count("Mixer dropped"), 0u) << "the run has not ended";
  harness.block();  // an event that reaches a track ends the run
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer dropped 3 sync events for groups without tracks"), 1u);
  harness.block();  // a new run
  EXPECT_EQ(logs.count("ERROR vorla::mixer] No tracks found for trigger with group_id 42. Cannot trigger!"), 2u);
}

// Group 42 has no tracks, so a routed event would leave the error line; its absence shows that the
// Dormant leader's script was not acted on.
TEST_F(MixerTest, DormantLeadersEmitNoEvents) {
  FakeTrack leader = SyncFixture{}.leader();
  leader.state = TrackState::Dormant;
  leader.scripted_events = {{SyncEvent{10, 0, 42, TriggerType::SyncTrigger}}};
  harness.add("leader.wav", std::move(leader));
  harness.control_message(message::Resume{});
  harness.block();
  EXPECT_EQ(logs.count("No tracks found"), 0u);
}

struct SensorCase {
  const char* name;
  Sensor sensor;
  float previous;
  float current;
  bool expected;
};

void PrintTo(const SensorCase& c, std::ostream* out) { *out << c.name; }

class SensorRouting : public MixerTest, public ::testing::WithParamInterface<SensorCase> {};

// Two readings are sent and only the second is judged, because the direction comes from the pair.
// A rising velocity starts the track at 2.5 or above, a falling one at 3.0 or below; for
// acceleration the bounds are 1.5 and 0.5.
TEST_P(SensorRouting, StartsTracksWhoseThresholdTheReadingCrosses) {
  const auto& c = GetParam();
  FakeTrack track;
  track.sensor = c.sensor;
  track.parameters = PlugInParameters{};
  track.parameters->max_triggers = 255;
  track.parameters->velocity = vorla_descriptions::VelocityParameters{2.5f, 3.0f};
  track.parameters->acceleration.min_accel = {1.5f, 0.0f, 0.0f};
  track.parameters->acceleration.max_accel = {0.5f, 0.0f, 0.0f};
  FakeTrack& added = harness.add("sensor.wav", std::move(track));
  auto send = [&](float value) {
    if (c.sensor == Sensor::Velocity) {
      harness.trigger_message(message::TriggerVelocity{value});
    } else {
      harness.trigger_message(message::TriggerAcceleration{value});
    }
  };
  // Sets the reading that the next one is compared with. It may start the track by itself, so the
  // record is cleared before the reading under test.
  send(c.previous);
  added.triggered.clear();
  send(c.current);
  EXPECT_EQ(added.triggered.size(), c.expected ? 1u : 0u);
  if (c.expected) {
    EXPECT_EQ(added.triggered[0].second, TriggerType::SensorTrigger);
  }
}

// Going from 3.0 to 4.0 starts the track although both readings lie above the minimum of 2.5, so a
// rise need not pass through the threshold. Equal readings have no direction and NaN fails every
// ordered comparison, so neither starts anything.
INSTANTIATE_TEST_SUITE_P(
    Readings, SensorRouting,
    ::testing::Values(SensorCase{"velocity_rises_past_min", Sensor::Velocity, 2.0f, 3.0f, true},
                      SensorCase{"velocity_rises_above_min_again", Sensor::Velocity, 3.0f, 4.0f, true},
                      SensorCase{"velocity_rises_below_min", Sensor::Velocity, 1.0f, 2.0f, false},
                      SensorCase{"velocity_falls_to_max", Sensor::Velocity, 4.0f, 3.0f, true},
                      SensorCase{"velocity_falls_above_max", Sensor::Velocity, 5.0f, 3.5f, false},
                      SensorCase{"velocity_unchanged", Sensor::Velocity, 3.0f, 3.0f, false},
                      SensorCase{"velocity_nan", Sensor::Velocity, 2.0f, std::nanf(""), false},
                      SensorCase{"accel_rises_past_min", Sensor::LinearAcceleration, 1.0f, 1.5f, true},
                      SensorCase{"accel_rises_below_min", Sensor::LinearAcceleration, 0.2f, 1.0f, false},
                      SensorCase{"accel_falls_to_max", Sensor::LinearAcceleration, 2.0f, 0.5f, true},
                      SensorCase{"accel_falls_above_max", Sensor::LinearAcceleration, 2.0f, 1.0f, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One velocity reading meets four tracks, three of which have a reason not to start. The fourth
// shows that the reading itself was good enough.
TEST_F(MixerTest, SensorTriggersSkipOtherSensorsFullTracksAndTracksWithoutAVelocityRecord) {
  FakeTrack accel;
  accel.sensor = Sensor::LinearAcceleration;
  FakeTrack full;
  full.sensor = Sensor::Velocity;
  full.walkers = 1;  // default limit of a track without parameters: 1
  FakeTrack no_velocity;
  no_velocity.sensor = Sensor::Velocity;
  no_velocity.parameters = PlugInParameters{};
  // The parameters exist but hold no velocity record, which rules the track out; a track with no
  // parameters at all uses the defaults instead.
  no_velocity.parameters->velocity.reset();
  FakeTrack defaults;
  defaults.sensor = Sensor::Velocity;
  FakeTrack& a = harness.add("accel.wav", std::move(accel));
  FakeTrack& f = harness.add("full.wav", std::move(full));
  FakeTrack& n = harness.add("novel.wav", std::move(no_velocity));
  FakeTrack& d = harness.add("defaults.wav", std::move(defaults));
  harness.trigger_message(message::TriggerVelocity{1.0f});
  EXPECT_TRUE(a.triggered.empty());
  EXPECT_TRUE(f.triggered.empty());
  EXPECT_TRUE(n.triggered.empty());
  EXPECT_EQ(d.triggered.size(), 1u) << "default parameters: min_velocity 0";
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().velocity, 1.0f);
}

// Location 7 is held by the first track only. The second has a list without it and the third has
// no list, and only the missing list leads to the warning, hence its count of one.
TEST_F(MixerTest, GeoTriggersStartTracksHoldingTheLocationAndWarnForTracksWithoutLocations) {
  FakeTrack here;
  here.sensor = Sensor::Geo;
  here.locations = std::vector<std::int64_t>{2, 7};
  FakeTrack elsewhere;
  elsewhere.sensor = Sensor::Geo;
  elsewhere.locations = std::vector<std::int64_t>{3};
  FakeTrack none;
  none.sensor = Sensor::Geo;
  FakeTrack& h = harness.add("here.wav", std::move(here));
  FakeTrack& e = harness.add("elsewhere.wav", std::move(elsewhere));
  FakeTrack& n = harness.add("none.wav", std::move(none));
  harness.trigger_message(message::TriggerGeo{7});
  EXPECT_EQ(h.triggered.size(), 1u);
  EXPECT_TRUE(e.triggered.empty());
  EXPECT_TRUE(n.triggered.empty());
  EXPECT_EQ(harness.mixer->engine_data().location_id, 7u);
  EXPECT_EQ(logs.count("WARN  vorla::mixer] Track did not have any location ids to trigger with sensor!!"), 1u);
  EXPECT_GE(logs.count("DEBUG vorla::mixer] Geo Sensor Triggered!"), 1u);
}

}  // namespace
