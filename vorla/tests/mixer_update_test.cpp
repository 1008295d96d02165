// Track updates the mixer applies (track_updates.cpp): settings and parameter updates, their errors and
// the reports they send to the meters.
#include "mixer_rig.hpp"

namespace {

using namespace mixer_rig;

// For add and remove the last argument carries the group, so 5.0f lands in table[5]. The entry
// lists track positions, and the first track added has position 0, hence {0}.
TEST_F(MixerTest, SettingsUpdatesReachTheTrackAndKeepTheGroupTable) {
  FakeTrack track;
  track.groups = {1};
  FakeTrack& added = harness.add("a.wav", std::move(track));
  const GroupTable& table = harness.mixer->group_table();

  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_ADD, 0.0f, 5.0f);
  EXPECT_EQ(table[5], std::vector<std::uint64_t>{0});
  // Removing the only track leaves an empty list in the entry, not an empty optional. Group 6,
  // which no update ever filled, is checked below as having no value at all.
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_REMOVE, 0.0f, 1.0f);
  EXPECT_EQ(table[1], std::vector<std::uint64_t>{});
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_SWAP, 0.0f, 9.0f);  // index 0: group 1
  EXPECT_EQ(table[9], std::vector<std::uint64_t>{0});
  // Neither 300 nor NaN fits the 8-bit group ids, yet both updates are still passed to the track.
  // That makes five: add, remove, swap and these two.
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_ADD, 0.0f, 300.0f);
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_ADD, 0.0f, std::nanf(""));
  EXPECT_EQ(added.settings_updates.size(), 5u) << "every one of them reaches the track";

  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_UPDATE, 0.0f, 6.0f);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Unknown OP FLAG OP_UPDATE"), 1u);
  EXPECT_EQ(added.settings_updates.size(), 5u) << "an unknown group operation is dropped before the track";
  EXPECT_FALSE(table[6]);

  // The trace line is written on receipt, before the operation is judged: seven counts the five
  // group updates, the dropped OP_UPDATE and this gain.
  harness.update_message("a.wav", UpdateFlags::PLUGIN_GAIN, -6.0f, 0.0f);
  EXPECT_EQ(added.settings_updates.back(), UpdateFlags::PLUGIN_GAIN);
  EXPECT_EQ(logs.count("TRACE vorla::mixer] Mixer Received track update for a.wav"), 7u);
}

// Here the first value picks the operation and the second names the group: 1 adds, 0 removes, and
// a negative value swaps out one of the track's groups, counted from -1.
TEST_F(MixerTest, ParameterGroupUpdatesMapTheirValueOntoTheTableOperation) {
  struct Case {
    float value;
    float value2;
    // Pairs of a group and its expected table entry: nullopt means the group was never filled, an
    // empty list means its last track has left.
    std::vector<std::pair<std::uint8_t, std::optional<std::vector<std::uint64_t>>>> expected;
  };
  // With groups {1, 3}, -2 means the second group, so 3 empties and 7 gains the track. -3 points
  // past the end, so 7 stays unfilled and 1 keeps the track. A value of 2 is no operation and
  // changes nothing.
  for (const Case& c : {Case{1.0f, 6.0f, {{6, std::vector<std::uint64_t>{0}}}},
                        Case{0.0f, 1.0f, {{1, std::vector<std::uint64_t>{}}}},
                        Case{-2.0f, 7.0f, {{3, std::vector<std::uint64_t>{}}, {7, std::vector<std::uint64_t>{0}}}},
                        Case{-3.0f, 7.0f, {{7, std::nullopt}, {1, std::vector<std::uint64_t>{0}}}},
                        Case{257.0f, 8.0f, {{8, std::vector<std::uint64_t>{0}}}},  // low byte 1: add
                        Case{2.0f, 8.0f, {{8, std::nullopt}}}}) {
    // Each case needs its own mixer, since table entries left by one case would show up in the
    // next.
    Harness h;
    ASSERT_FALSE(h.build());
    FakeTrack track;
    track.groups = {1, 3};
    FakeTrack& added = h.add("p.wav", std::move(track));
    h.update_message("p.wav", UpdateFlags::PARAMETER_MARKER | static_cast<std::uint32_t>(ParameterUpdate::Group), c.value,
                     c.value2);
    for (const auto& [group, positions] : c.expected) {
      EXPECT_EQ(h.mixer->group_table()[group], positions) << "value " << c.value << " group " << int(group);
    }
    // The track gets the update in every case, including -3 and 2, where the table stays as it
    // was.
    EXPECT_THAT(added.parameter_updates, ElementsAre(ParameterUpdate::Group));
  }
}

TEST_F(MixerTest, UpdatesThatCannotBeAppliedWriteOneErrorLineAndChangeNothing) {
  FakeTrack& added = harness.add("a.wav");
  harness.update_message("missing.wav", UpdateFlags::PLUGIN_GAIN, 1.0f, 0.0f);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Could not find idx for track missing.wav. Will not update"), 1u);
  // The code sits in the low bits beside the marker bit 0x80000000, so 14 gives the update word
  // 0x8000000e expected below.
  for (std::uint32_t code : {13u, 14u, 15u}) {
    harness.update_message("a.wav", UpdateFlags::PARAMETER_MARKER | code, 1.0f, 0.0f);
  }
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Unknown ParameterUpdate code 14 in update word 0x8000000e for track a.wav"), 1u);
  EXPECT_EQ(logs.count("Unknown ParameterUpdate code"), 3u);
  EXPECT_TRUE(added.parameter_updates.empty());
  EXPECT_TRUE(added.settings_updates.empty());
}

TEST_F(MixerTest, AnAppliedUpdateReportsTheTracksRulesToTheMeters) {
  FakeTrack track;
  vorla_descriptions::PlugInParameters rules;
  rules.gain = 0.5f;
  track.parameters = rules;
  harness.add("ruled.wav", std::move(track));
  harness.add("plain.wav");
  // The result is thrown away on purpose: it takes out whatever adding the tracks queued, so the
  // four messages counted later come from the updates alone.
  harness.meter_messages();
  harness.update_message("ruled.wav", vorla_descriptions::UpdateFlags::PLUGIN_GAIN, -1.0f, 0.0f);
  harness.update_message("plain.wav", vorla_descriptions::UpdateFlags::PARAMETER_MARKER, -1.0f, 0.0f);
  harness.update_message("nobody.wav", vorla_descriptions::UpdateFlags::PLUGIN_GAIN, -1.0f, 0.0f);
  // Each applied update sends a ParameterReport and then a RulesReport, so ruled.wav fills
  // messages 0 and 1, and plain.wav fills 2 and 3.
  auto messages = harness.meter_messages();
  ASSERT_EQ(messages.size(), 4u) << "two reports per applied update; none for an unknown track";
  const auto& ruled = std::get<vorla::metering::ParameterReport>(messages[0]);
  EXPECT_EQ(ruled.position, 0u);
  EXPECT_EQ(ruled.parameters, rules) << "the rules as the track holds them";
  const auto& plain = std::get<vorla::metering::ParameterReport>(messages[2]);
  EXPECT_EQ(plain.position, 1u);
  // A track without parameters still gets its report, with the parameters left empty.
  EXPECT_FALSE(plain.parameters);
  // Beside the parameters, the other rules: groups, places and sensor as the track has them now.
  for (std::uint64_t position : {0u, 1u}) {
    const auto& other = std::get<vorla::metering::RulesReport>(messages[2 * position + 1]);
    EXPECT_EQ(other.position, position);
    ASSERT_TRUE(other.rules);
  }
}

TEST_F(MixerTest, TheRulesReportCarriesTheTracksGroupsPlacesAndSensor) {
  FakeTrack track;
  track.groups = {4, 7};
  track.locations = std::vector<std::int64_t>{2, -3};
  harness.add("a.wav", std::move(track));
  harness.meter_messages();
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_ADD, 0.0f, 9.0f);
  const auto messages = harness.meter_messages();
  ASSERT_EQ(messages.size(), 2u);
  const auto& report = std::get<vorla::metering::RulesReport>(messages[1]);
  ASSERT_TRUE(report.rules);
  // The report is made after the update is applied: 9 is already beside the 4 and 7 the track
  // started with.
  EXPECT_EQ(report.rules->group_ids, (std::vector<std::uint8_t>{4, 7, 9})) << "the groups of the table, which routes";
  EXPECT_EQ(report.rules->location_ids, (std::vector<std::int64_t>{2, -3}));
  EXPECT_EQ(report.rules->trigger, std::nullopt);
}

}  // namespace
