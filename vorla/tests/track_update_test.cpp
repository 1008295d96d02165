/*
 * Sends parameter changes to a MemTrack and checks both the state it ends in and the exact log
 * lines it writes. A change arrives either as a kind with two floats through update_track, or
 * through update_track_settings as a 32-bit word that packs a code with condition, operation and
 * index bits. The fixture's track gets default parameters first, because the parameter kinds tried
 * on a track without them are turned down with a warning. Log lines are taken and cleared
 * together, so an expectation covers what was logged since the previous take. Several tables run
 * on one track without resetting it, so their rows build on each other and their order matters.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logging.hpp"
#include "testing/log_capture.hpp"
#include "vorla/tracks/mem_track.hpp"

namespace vd = vorla_descriptions;
namespace cond = vorla_descriptions::condition;
using vd::Condition;
using vd::SyncTrigger;
using vd::UpdateFlags;
using vorla::tracks::MemTrack;
using vorla::tracks::ParameterUpdate;
using vorla::tracks::PlugInParameters;
using vorla::tracks::TrackType;

namespace {

// Ordered comparisons with NaN are false and converting it to an integer is undefined in C++, so
// the tables use it as an input each kind has to handle explicitly.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Tests that log something must take the messages before the next check, or older lines end up in
// the later expectation.
class TrackUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { track.set_params(PlugInParameters{}); }
  // Returns a copy made before the clear, so the result stays valid while the capture starts again
  // from empty.
  std::vector<std::string> take_messages() {
    auto result = logs.messages();
    logs.clear();
    return result;
  }
  MemTrack track{std::vector<float>(1024, 0.25f)};
  // Declared after the track, so it is constructed after it and destroyed before it. The trace
  // level lets an expected empty list stand for silence at the lower levels too.
  testing_support::LogCapture logs{"trace"};
};

using Lines = std::vector<std::string>;

// Packs a settings word: the code in the lowest bits, the sub-index from bit 20 and the index from
// bit 24, while condition and operation come in already shifted. Index 3 with sub-index 1 adds
// 0x03100000. Nothing is masked, so a sub-index of 16 or more would spill into the index.
std::uint32_t word(std::uint32_t code, std::uint32_t operation, std::uint32_t index = 0,
                   std::uint32_t sub_index = 0, std::uint32_t condition = 0) {
  return code | condition | operation | (sub_index << 20) | (index << 24);
}

// Turns ids into the PlugInFn values a track holds, so that an expected list can be compared with
// plug_ins() directly.
std::vector<vd::PlugInFn> plug_ins_of(std::initializer_list<vd::PlugInId> ids) {
  std::vector<vd::PlugInFn> result;
  for (auto id : ids) result.push_back(vd::to_plugin(id));
  return result;
}

}  // namespace

// Each code picks a kind, and the two floats are then handled as that kind handles them. The final
// empty take shows that all four accepted words were applied without a log line.
TEST_F(TrackUpdateTest, SettingsWordsRouteToTheKindBelowTheirCode) {
  track.update_track_settings(0x1, {-6.0f, 0.0f});
  EXPECT_EQ(track.params()->gain, -6.0f);
  track.update_track_settings(0x2, {1.5f, 7.5f});
  EXPECT_EQ(track.params()->acceleration.min_accel[0], 1.5f);
  EXPECT_EQ(track.params()->acceleration.max_accel[0], 7.5f);
  // The pair sets element 0 of the two bounds; element 1 of the minimum stays at 0.
  EXPECT_EQ(track.params()->acceleration.min_accel[1], 0.0f);
  track.update_track_settings(0x3, {2.0f, 4.0f});
  EXPECT_EQ(*track.params()->velocity, (vd::VelocityParameters{2.0f, 4.0f}));
  track.update_track_settings(0xB | UpdateFlags::OP_SWAP | (5u << 24), {7.0f, 0.0f});  // extra bits ignored
  EXPECT_EQ(track.params()->max_triggers, 7);
  EXPECT_TRUE(take_messages().empty());
}

// The dump names each code whose bits all lie within the refused one, not just an exact match. For
// 0x7 those are the codes 1 to 7, hence seven names. For 0x1000E they are the even codes 2 to 0xC,
// and the operation bit 0x10000 does not appear in the line.
TEST_F(TrackUpdateTest, RefusedSettingsCodesLogTheirDump) {
  const struct {
    std::uint32_t word;
    const char* line;
  } cases[] = {
      {0x0, "Unknown UPDATE FLAG (empty)"},
      {0x7, "Unknown UPDATE FLAG PLUGIN_GAIN | PLUGIN_ACCELERATION | PLUGIN_VELOCITY | PLUGIN_FADE | TRACK_SENSOR | "
            "PLUGIN_PLUGINS | TRACK_LOOP"},
      {0x1000E, "Unknown UPDATE FLAG PLUGIN_ACCELERATION | PLUGIN_FADE | PLUGIN_PLUGINS | TRACK_LOCATION | "
                "TRIGGER_CONDITION | TRACK_HOLDTIME"},
  };
  for (const auto& c : cases) {
    track.update_track_settings(c.word, {3.0f, 3.0f});
    // Asserted, not expected, because the next line reads element 0.
    ASSERT_EQ(logs.lines().size(), 1u);
    // The full line carries level and source, which messages() leaves out, so it has to be checked
    // before take_messages() clears the capture.
    EXPECT_NE(logs.lines()[0].find("ERROR vorla::tracks::mem_track]"), std::string::npos);
    EXPECT_EQ(take_messages(), Lines{c.line});
  }
  track.update_track_settings(0xF, {3.0f, 3.0f});
  EXPECT_EQ(take_messages().size(), 1u);
  // Compared once after the loop: had one of the refused words stored its 3.0, the parameters
  // would differ from the defaults.
  EXPECT_EQ(*track.params(), PlugInParameters{});
}

// set_params is not called on this track, so each kind has to stop at the warning before it
// touches a field, even fields that live outside the parameters such as groups and locations.
TEST_F(TrackUpdateTest, TrackWithoutParametersOnlyWarns) {
  MemTrack bare(std::vector<float>(8, 0.0f));
  bare.set_group_ids({1});
  const ParameterUpdate kinds[] = {ParameterUpdate::Gain, ParameterUpdate::Group, ParameterUpdate::Location,
                                   ParameterUpdate::HoldTime, ParameterUpdate::PlugIns, ParameterUpdate::Sensor};
  for (ParameterUpdate kind : kinds) {
    // Values that would have an effect on a track with parameters: for Group, 1.0 means add, so
    // group 42 would join and the size check below would see 2.
    bare.update_track(kind, {1.0f, 42.0f});
    EXPECT_EQ(take_messages(), Lines{"Attempted to change parameters on a track with no parameters!"})
        << vd::name(kind);
  }
  EXPECT_EQ(bare.params(), nullptr);
  EXPECT_EQ(bare.location_ids(), nullptr);
  EXPECT_EQ(bare.group_ids().size(), 1u);
  EXPECT_EQ(bare.hold_time(), 0.0f);
  EXPECT_FALSE(bare.plug_ins().has_value());
  EXPECT_FALSE(bare.get_trigger_sensor().has_value());
}

// These kinds are still accepted as input but change nothing. Trigger and SyncTrigger share one
// line, so the log does not tell them apart.
TEST_F(TrackUpdateTest, DeprecatedKindsOnlyWarn) {
  const struct {
    ParameterUpdate kind;
    const char* line;
  } cases[] = {
      {ParameterUpdate::Loop, "Loop parameter update is deprecated"},
      {ParameterUpdate::Trigger, "Attempted to update Trigger via ParameterUpdate. DEPRECATED!"},
      {ParameterUpdate::SyncTrigger, "Attempted to update Trigger via ParameterUpdate. DEPRECATED!"},
  };
  for (const auto& c : cases) {
    track.update_track(c.kind, {1.0f, 1.0f});
    EXPECT_EQ(take_messages(), Lines{c.line});
  }
  EXPECT_EQ(*track.params(), PlugInParameters{});
  EXPECT_FALSE(track.sync_triggers().has_value());
}

// The pair carries just the two lengths. The remaining fields come from the fade already there, or
// from a default (0.0, Linear, Out) when the track has none.
TEST_F(TrackUpdateTest, FadeLengthsCreateADefaultFadeWhenMissing) {
  PlugInParameters params;
  params.fade.reset();
  track.set_params(params);
  track.update_track(ParameterUpdate::Fade, {2.5f, 0.5f});
  EXPECT_EQ(*track.params()->fade, (vd::FadeParameters{2.5f, 0.5f, 0.0f, vd::CurveType::Linear, vd::FadeDirection::Out}));

  // Every field differs from the default here, so a fade rebuilt from scratch instead of edited in
  // place would show.
  params.fade = vd::FadeParameters{1.0f, 1.0f, 0.75f, vd::CurveType::Exponential, vd::FadeDirection::In};
  track.set_params(params);
  track.update_track(ParameterUpdate::Fade, {3.0f, 4.0f});
  EXPECT_EQ(*track.params()->fade, (vd::FadeParameters{3.0f, 4.0f, 0.75f, vd::CurveType::Exponential, vd::FadeDirection::In}));

  // A missing velocity is created from the pair in the same way, without a warning.
  params.velocity.reset();
  track.set_params(params);
  track.update_track(ParameterUpdate::Velocity, {0.5f, 9.0f});
  EXPECT_EQ(*track.params()->velocity, (vd::VelocityParameters{0.5f, 9.0f}));
}

// The value is truncated to a sensor number: 42.7 becomes 42, which is Velocity. Rows run in order
// on one track, so the refused 7 leaves the LinearAcceleration set by the row before it.
TEST_F(TrackUpdateTest, SensorUpdates) {
  const struct {
    float value;
    std::optional<vd::Sensor> expected;
    const char* line;
  } cases[] = {
      {42.7f, vd::Sensor::Velocity, nullptr},
      {0.0f, std::nullopt, nullptr},
      {10.0f, vd::Sensor::LinearAcceleration, nullptr},
      {7.0f, vd::Sensor::LinearAcceleration, "Unknown sensor type received: 7"},  // refused: unchanged
      {NaN, vd::Sensor::LinearAcceleration, "Unknown sensor type received: 0"},
  };
  for (const auto& c : cases) {
    track.update_track(ParameterUpdate::Sensor, {c.value, 0.0f});
    EXPECT_EQ(track.get_trigger_sensor(), c.expected) << c.value;
    EXPECT_EQ(take_messages(), c.line ? Lines{c.line} : Lines{}) << c.value;
  }
}

// The first value picks the action and the second is the plug-in id. Zero or NaN appends, a
// positive value replaces and a negative one removes, both counting places from 1 after
// truncation. So 2.9 replaces index 1, turning Gain into OnlyOnAccel, and -2.5 removes index 1.
// 4.0 would mean index 3 in a list of three and is refused, as is 0.5, which truncates to place 0.
// Each row starts from the list the row before it left.
TEST_F(TrackUpdateTest, PlugInListUpdates) {
  using Id = vd::PlugInId;
  const struct {
    float value;
    float value2;
    std::vector<vd::PlugInFn> expected;
    const char* line;
  } cases[] = {
      {1.0f, 2.0f, plug_ins_of({Id::FadeOnAccel}), nullptr},  // replace on a track without list: append
      {0.0f, 0.0f, plug_ins_of({Id::FadeOnAccel, Id::Gain}), nullptr},
      {NaN, 4.0f, plug_ins_of({Id::FadeOnAccel, Id::Gain, Id::FadeOnVelocity}), nullptr},
      {2.9f, 1.0f, plug_ins_of({Id::FadeOnAccel, Id::OnlyOnAccel, Id::FadeOnVelocity}), nullptr},
      {4.0f, 1.0f, plug_ins_of({Id::FadeOnAccel, Id::OnlyOnAccel, Id::FadeOnVelocity}),
       "Could not update plugIn at index 4. Out of Range"},
      {0.5f, 1.0f, plug_ins_of({Id::FadeOnAccel, Id::OnlyOnAccel, Id::FadeOnVelocity}),
       "Could not update plugIn at index 0.5. Out of Range"},
      {0.0f, 9.0f, plug_ins_of({Id::FadeOnAccel, Id::OnlyOnAccel, Id::FadeOnVelocity}),
       "Unknown plugin id received 9"},
      {-1.0f, 0.0f, plug_ins_of({Id::OnlyOnAccel, Id::FadeOnVelocity}), nullptr},
      {-3.0f, 0.0f, plug_ins_of({Id::OnlyOnAccel, Id::FadeOnVelocity}), nullptr},  // out of range: refused
      {-2.5f, 0.0f, plug_ins_of({Id::OnlyOnAccel}), nullptr},
  };
  for (const auto& c : cases) {
    track.update_track(ParameterUpdate::PlugIns, {c.value, c.value2});
    // A failed assertion ends the test here, before the empty optional is dereferenced below.
    ASSERT_TRUE(track.plug_ins().has_value());
    EXPECT_EQ(*track.plug_ins(), c.expected) << c.value << ", " << c.value2;
    EXPECT_EQ(take_messages(), c.line ? Lines{c.line} : Lines{}) << c.value << ", " << c.value2;
  }
  // A fresh track, since the shared one has a list by now. A removal must not create an empty list
  // as a side effect.
  MemTrack none(std::vector<float>(8, 0.0f));
  none.set_params(PlugInParameters{});
  none.update_track(ParameterUpdate::PlugIns, {-1.0f, 0.0f});
  EXPECT_EQ(take_messages(), Lines{"Attempted to remove plug_in on a track that has none"});
  EXPECT_FALSE(none.plug_ins().has_value());
}

// Adding compares ids by magnitude: -5 takes the place of 5 instead of joining it, so one place is
// not held with both signs. Removing needs the exact signed id, so -5 does not remove 5. Ids are
// truncated (7.9 becomes 7) and -1e30 is clamped to the smallest 64-bit integer.
TEST_F(TrackUpdateTest, LocationUpdates) {
  using Ids = std::vector<std::int64_t>;
  const struct {
    std::optional<Ids> before;
    float value;
    float value2;
    std::optional<Ids> after;
    const char* line;
  } cases[] = {
      {Ids{5, 9}, 1.0f, -5.0f, Ids{-5, 9}, nullptr},
      {Ids{5, 9}, 1.0f, 7.9f, Ids{5, 9, 7}, nullptr},
      {Ids{5, 9}, 1.0f, 9.0f, Ids{5, 9}, nullptr},
      {std::nullopt, 1.0f, 3.0f, Ids{3}, nullptr},
      {Ids{5, 9}, 0.0f, 9.0f, Ids{5}, nullptr},
      {Ids{5, 9}, 2.0f, 5.0f, Ids{9}, nullptr},  // any value but 1.0 removes
      {Ids{5, 9}, 0.0f, -5.0f, Ids{5, 9}, "Attempted to remove location_id \"-5\" that was not held by the track!"},
      {Ids{5, 9}, 0.0f, 4.0f, Ids{5, 9}, "Attempted to remove location_id \"4\" that was not held by the track!"},
      {std::nullopt, 0.0f, 4.0f, std::nullopt, nullptr},
      {Ids{}, 1.0f, -1e30f, Ids{std::numeric_limits<std::int64_t>::min()}, nullptr},
  };
  for (const auto& c : cases) {
    // Each row sets its own starting list, so these rows are independent of each other.
    track.set_location_ids(c.before);
    track.update_track(ParameterUpdate::Location, {c.value, c.value2});
    const auto* ids = track.location_ids();
    // A null pointer means no list. Mapping it to nullopt keeps that case distinct from a list
    // that is empty.
    EXPECT_EQ(ids ? std::optional<Ids>(*ids) : std::nullopt, c.after) << c.value << ", " << c.value2;
    EXPECT_EQ(take_messages(), c.line ? Lines{c.line} : Lines{});
  }
  // The magnitude of this id is 2^63, one more than the largest signed 64-bit value, so negating
  // it as a signed number would overflow. The clamped -1e30 must match it and leave one entry, not
  // two.
  track.set_location_ids(Ids{std::numeric_limits<std::int64_t>::min()});
  track.update_track(ParameterUpdate::Location, {1.0f, -1e30f});  // magnitudes compare without overflow
  EXPECT_EQ(*track.location_ids(), Ids{std::numeric_limits<std::int64_t>::min()});
}

TEST_F(TrackUpdateTest, GroupUpdates) {
  using Groups = std::vector<std::uint8_t>;
  const struct {
    float value;
    float value2;
    Groups after;
    const char* line;
  } cases[] = {
      {1.0f, 3.0f, {1, 3}, "Attempted to add groupd_id \"3\" to a track that already belongs to that group!"},
      {-2.0f, 7.0f, {1, 7}, "GroupIds Updated, now: [1, 7]"},
      {1.0f, 4.9f, {1, 7, 4}, "GroupIds Updated, now: [1, 7, 4]"},
      {0.0f, 1.0f, {7, 4}, "GroupIds Updated, now: [7, 4]"},
      {0.0f, 9.0f, {7, 4},
       "Attempted to remove group_id \"9\" from a track that does not belong to that group!"},
      {-5.0f, 2.0f, {7, 4}, "Attempted to swap group_id at invalid index \"4\". Length of group_ids is 2"},
      {-0.5f, 2.0f, {7, 4}, "Attempted to swap group_id at invalid index \"-1\". Length of group_ids is 2"},
      {0.5f, 2.0f, {7, 4}, nullptr},
      {1.0f, 300.0f, {7, 4}, "Attempted to set an invalid group_id value \"300\". Only values from 0 to 255 are valid!"},
      {1.0f, -1.0f, {7, 4}, "Attempted to set an invalid group_id value \"-1\". Only values from 0 to 255 are valid!"},
      {1.0f, NaN, {7, 4}, "Attempted to set an invalid group_id value \"NaN\". Only values from 0 to 255 are valid!"},
      {1.0f, 255.0f, {7, 4, 255}, "GroupIds Updated, now: [7, 4, 255]"},
  };
  track.set_group_ids({1, 3});
  for (const auto& c : cases) {
    track.update_track(ParameterUpdate::Group, {c.value, c.value2});
    // Copied into a vector so that it can be compared with the expected list.
    EXPECT_EQ(Groups(track.group_ids().begin(), track.group_ids().end()), c.after) << c.value << ", " << c.value2;
    EXPECT_EQ(take_messages(), c.line ? Lines{c.line} : Lines{}) << c.value << ", " << c.value2;
  }
}

// Fractions are dropped, so 255.9 still counts as 255 while 256.0 is refused. Refused rows expect
// the value of the row before: -1.0 and NaN both leave the 0 set by the third row.
TEST_F(TrackUpdateTest, MaxTriggersAndHoldTime) {
  const struct {
    float value;
    std::uint8_t after;
    bool refused;
  } max_cases[] = {{255.9f, 255, false}, {256.0f, 255, true}, {0.0f, 0, false}, {-1.0f, 0, true}, {NaN, 0, true},
                   {3.5f, 3, false}};
  for (const auto& c : max_cases) {
    track.update_track(ParameterUpdate::MaxTriggers, {c.value, 0.0f});
    EXPECT_EQ(track.params()->max_triggers, c.after) << c.value;
    const auto messages = take_messages();
    EXPECT_EQ(messages.size(), c.refused ? 1u : 0u) << c.value;
  }
  track.update_track(ParameterUpdate::MaxTriggers, {256.0f, 0.0f});
  EXPECT_EQ(take_messages(),
            Lines{"Attempted to set an invalid max_triggers value of 256. Only values from 0 to 255 are valid!"});

  // Leader is the type for which a hold time has an effect, so the accepted update is silent here
  // and the same kind of update on a Group below is not.
  track.set_track_type(TrackType::Leader);
  track.update_track(ParameterUpdate::HoldTime, {5.0f, 0.0f});
  EXPECT_EQ(track.hold_time(), 5.0f);
  EXPECT_TRUE(take_messages().empty());
  // A refused negative keeps the earlier 5.0; it is not clamped to 0.
  track.update_track(ParameterUpdate::HoldTime, {-1.5f, 0.0f});
  EXPECT_EQ(track.hold_time(), 5.0f);
  EXPECT_EQ(take_messages(), Lines{"Cannot set hold_time to negative value \"-1.5\""});
  track.set_track_type(TrackType::Group);
  track.update_track(ParameterUpdate::HoldTime, {2.0f, 0.0f});
  EXPECT_EQ(track.hold_time(), 2.0f);  // still applied
  EXPECT_EQ(take_messages(), Lines{"Updating the hold_time of a track type other than Leader will have no effect"});
}

// Edits the condition lists of sync triggers, using code 0xA with the trigger's index in the word.
// The four triggers cover the starting points: no list at indexes 0 and 2, one condition at 1, and
// two conditions of different types at 3.
class ConditionUpdateTest : public TrackUpdateTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so without this call the track would have no
    // parameters.
    TrackUpdateTest::SetUp();
    track.set_sync_triggers(std::vector<SyncTrigger>{
        {10, std::nullopt, 1},
        {20, std::vector<Condition>{cond::Velocity{{0.0f, 1.0f}}}, 2},
        {30, std::nullopt, 3},
        {40, std::vector<Condition>{cond::Velocity{{0.0f, 1.0f}}, cond::GeoLocationId{{4}}}, 4},
    });
  }
  // Refers into the track's own list and does no checks: the list must exist and i must be within
  // it. Use it at once, as a later update may change what it refers to.
  const SyncTrigger& trigger(std::size_t i) const { return (*track.sync_triggers())[i]; }
  // Dumps the trigger as it stands at the call, so it gives the expected line only when called
  // after the update.
  std::string now(std::size_t i) const { return fmt::format("SyncTrigger at Index {} now {}", i, vd::dump(trigger(i))); }
};

// Trigger 2 starts without a list, so the first add has to create one and the second has to append
// to it.
TEST_F(ConditionUpdateTest, AddCreatesTheListAndAppends) {
  // Reads as index 2, sub-index 0, add (0x10000), velocity (0x10) and code 0xA. Written out by
  // hand, it checks the bit layout independently of word().
  track.update_track_settings(0x0201001A, {0.5f, 3.0f});
  EXPECT_EQ(trigger(2).conditions, (std::vector<Condition>{cond::Velocity{{0.5f, 3.0f}}}));
  EXPECT_EQ(take_messages(), (Lines{"Updating SyncTrigger at Index 2", "CONDITION_VELOCITY Condition Added to Trigger",
                                    now(2)}));
  // A geolocation condition takes its id from the second value, and the first goes unused.
  track.update_track_settings(word(0xA, UpdateFlags::OP_ADD, 2, 0, UpdateFlags::CONDITION_GEOLOCATION), {0.0f, -6.0f});
  EXPECT_EQ(trigger(2).conditions,
            (std::vector<Condition>{cond::Velocity{{0.5f, 3.0f}}, cond::GeoLocationId{{-6}}}));
}

// The refusal comes after the line naming the trigger, so two lines are expected. The dump also
// names the velocity and geolocation flags, because their bits are contained in the heart rate
// flag.
TEST_F(ConditionUpdateTest, UnknownConditionIsRefused) {
  // auto makes this a copy, so it keeps the old state while the track is updated.
  const auto before = *track.sync_triggers();
  track.update_track_settings(word(0xA, UpdateFlags::OP_ADD, 1, 0, UpdateFlags::CONDITION_HEARTRATE), {1.0f, 2.0f});
  EXPECT_EQ(take_messages(),
            (Lines{"Updating SyncTrigger at Index 1",
                   "Unknown CONDITION FLAG CONDITION_VELOCITY | CONDITION_GEOLOCATION | CONDITION_HEARTRATE"}));
  track.update_track_settings(word(0xA, UpdateFlags::OP_SWAP, 1, 0, 0x70), {1.0f, 2.0f});
  EXPECT_EQ(take_messages().size(), 2u);
  EXPECT_EQ(*track.sync_triggers(), before);
}

// The word reads as index 3, sub-index 1, swap (0x40000) and geolocation (0x40). The old condition
// is replaced whole, type included, and 17.9 is truncated to the id 17.
TEST_F(ConditionUpdateTest, SwapReplacesTheConditionAtTheSubIndex) {
  track.update_track_settings(0x0314004A, {0.0f, 17.9f});
  EXPECT_EQ(trigger(3).conditions,
            (std::vector<Condition>{cond::Velocity{{0.0f, 1.0f}}, cond::GeoLocationId{{17}}}));
  EXPECT_EQ(take_messages(), (Lines{"Updating SyncTrigger at Index 3", "CONDITION_GEOLOCATION Condition Swapped Into Index 1",
                                    now(3)}));
  // Without conditions nothing changes, but the lines are written.
  track.update_track_settings(word(0xA, UpdateFlags::OP_SWAP, 0, 0, UpdateFlags::CONDITION_VELOCITY), {0.0f, 2.0f});
  EXPECT_FALSE(trigger(0).conditions.has_value());
  EXPECT_EQ(take_messages(), (Lines{"Updating SyncTrigger at Index 0",
                                    "CONDITION_VELOCITY Condition Swapped Into Index 0", now(0)}));
  // A sub-index past the list is refused.
  track.update_track_settings(word(0xA, UpdateFlags::OP_SWAP, 1, 1, UpdateFlags::CONDITION_VELOCITY), {0.0f, 2.0f});
  // Trigger 1 holds one condition, so sub-index 1 is the first place past its end. The missing
  // second and third lines are the sign of the refusal.
  EXPECT_EQ(trigger(1).conditions, (std::vector<Condition>{cond::Velocity{{0.0f, 1.0f}}}));
  EXPECT_EQ(take_messages(), Lines{"Updating SyncTrigger at Index 1"});
}

// Later conditions move down after a removal: once the velocity at 0 is gone, the geolocation sits
// at index 0 and sub-index 1 is out of range.
TEST_F(ConditionUpdateTest, RemoveTakesTheConditionAtTheSubIndex) {
  track.update_track_settings(word(0xA, UpdateFlags::OP_REMOVE, 3, 0), {0.0f, 0.0f});
  EXPECT_EQ(trigger(3).conditions, (std::vector<Condition>{cond::GeoLocationId{{4}}}));
  EXPECT_EQ(take_messages(), (Lines{"Updating SyncTrigger at Index 3", "Condition At Index 0 Removed", now(3)}));
  track.update_track_settings(word(0xA, UpdateFlags::OP_REMOVE, 3, 1), {0.0f, 0.0f});
  EXPECT_EQ(trigger(3).conditions->size(), 1u);
  EXPECT_EQ(take_messages(), Lines{"Updating SyncTrigger at Index 3"});
  // The sub-index is compared with a list that exists. Trigger 0 has none, so even sub-index 2
  // gets past that and all three lines are written.
  track.update_track_settings(word(0xA, UpdateFlags::OP_REMOVE, 0, 2), {0.0f, 0.0f});
  EXPECT_EQ(take_messages(), (Lines{"Updating SyncTrigger at Index 0", "Condition At Index 2 Removed", now(0)}));
  track.update_track_settings(word(0xA, UpdateFlags::OP_REMOVE, 1, 0), {0.0f, 0.0f});
  EXPECT_EQ(trigger(1).conditions, std::vector<Condition>{});  // an empty list, not none
}

// The sub-index picks the condition, the first value a place among its ids and the second the new
// id. Place 3 lies past the single id, so 8 is appended and {4} becomes {4, 8}; 0.9 truncates to
// place 0 and gives {-2, 8}.
TEST_F(ConditionUpdateTest, UpdateChangesOneGeoIdOnly) {
  // No condition bits are set: the type comes from the stored condition, and the bits just supply
  // the name in the log, here (empty).
  track.update_track_settings(word(0xA, UpdateFlags::OP_UPDATE, 3, 1), {3.0f, 8.0f});
  EXPECT_EQ(trigger(3).conditions->at(1), (Condition{cond::GeoLocationId{{4, 8}}}));
  EXPECT_EQ(take_messages(),
            (Lines{"Updating SyncTrigger at Index 3", "(empty) Condition at Index 1 Updated", now(3)}));
  track.update_track_settings(word(0xA, UpdateFlags::OP_UPDATE, 3, 1, UpdateFlags::CONDITION_GEOLOCATION),
                              {0.9f, -2.0f});
  EXPECT_EQ(trigger(3).conditions->at(1), (Condition{cond::GeoLocationId{{-2, 8}}}));
  EXPECT_EQ(take_messages()[1], "CONDITION_GEOLOCATION Condition at Index 1 Updated");
  // Sub-index 0 is a velocity, which has no ids to edit. It stays as it was, yet the closing line
  // with the trigger's state is still written.
  track.update_track_settings(word(0xA, UpdateFlags::OP_UPDATE, 3, 0), {0.0f, 8.0f});
  EXPECT_EQ(trigger(3).conditions->at(0), (Condition{cond::Velocity{{0.0f, 1.0f}}}));
  EXPECT_EQ(take_messages(),
            (Lines{"Updating SyncTrigger at Index 3",
                   "OP UPDATE not available for condition " + vd::dump(Condition{cond::Velocity{{0.0f, 1.0f}}}), now(3)}));
  // A sub-index past the list is refused.
  track.update_track_settings(word(0xA, UpdateFlags::OP_UPDATE, 3, 2), {0.0f, 8.0f});
  EXPECT_EQ(take_messages(), Lines{"Updating SyncTrigger at Index 3"});
}

// An operation has to be exactly one known flag, so both none and two combined are refused with a
// dump. Index 4 is one past the four triggers and ends after the first line.
TEST_F(ConditionUpdateTest, RefusalsOfOperationAndIndex) {
  const auto before = *track.sync_triggers();
  track.update_track_settings(word(0xA, 0, 1, 0, UpdateFlags::CONDITION_VELOCITY), {0.0f, 1.0f});
  EXPECT_EQ(take_messages(), (Lines{"Updating SyncTrigger at Index 1", "Unknown OP FLAG (empty)"}));
  track.update_track_settings(word(0xA, UpdateFlags::OP_ADD | UpdateFlags::OP_REMOVE, 1), {0.0f, 1.0f});
  EXPECT_EQ(take_messages(), (Lines{"Updating SyncTrigger at Index 1", "Unknown OP FLAG OP_ADD | OP_REMOVE"}));
  track.update_track_settings(word(0xA, UpdateFlags::OP_ADD, 4, 0, UpdateFlags::CONDITION_VELOCITY), {0.0f, 1.0f});
  EXPECT_EQ(take_messages(), Lines{"Updating SyncTrigger at Index 4"});
  EXPECT_EQ(*track.sync_triggers(), before);

  // A track without triggers behaves as if the index were out of range, and no list is created. It
  // also has no parameters, and this path does not warn about that.
  MemTrack plain(std::vector<float>(8, 0.0f));
  plain.update_track_settings(0x0201001A, {0.5f, 3.0f});
  EXPECT_EQ(take_messages(), Lines{"Updating SyncTrigger at Index 2"});
  EXPECT_FALSE(plain.sync_triggers().has_value());
}

// The type follows the list: adding the first trigger makes the track a Leader, and removing the
// last makes it a Group with an empty list, not an absent one. The two floats are position and
// group, truncated to 100 and 3 in the first add.
TEST_F(TrackUpdateTest, SyncTriggerListMakesAndUnmakesLeaders) {
  const std::uint32_t add = word(0xD, UpdateFlags::OP_ADD, 9);  // add reads no index
  track.update_track_settings(add, {100.7f, 3.9f});
  EXPECT_EQ(track.track_type(), TrackType::Leader);
  EXPECT_EQ(*track.sync_triggers(), (std::vector<SyncTrigger>{{100, std::nullopt, 3}}));
  track.update_track_settings(word(0xD, UpdateFlags::OP_REMOVE, 0), {0.0f, 0.0f});
  EXPECT_EQ(track.track_type(), TrackType::Group);
  EXPECT_EQ(*track.sync_triggers(), std::vector<SyncTrigger>{});
  track.update_track_settings(add, {-5.0f, 260.0f});  // pos truncates to 0, group id keeps its low 8 bits
  EXPECT_EQ(track.track_type(), TrackType::Leader);
  // 260 is 256 + 4, so its low byte is 4.
  EXPECT_EQ(*track.sync_triggers(), (std::vector<SyncTrigger>{{0, std::nullopt, 4}}));
  EXPECT_TRUE(take_messages().empty());
}

// A Sensor track becomes a Leader when the add has to create the list. With an empty list already
// there the trigger is added but the type stays Sensor, whereas a Group with an empty list does
// turn into a Leader, as the test above shows.
TEST_F(TrackUpdateTest, SensorTracksBecomeLeadersOnlyFromNoList) {
  track.set_track_type(TrackType::Sensor);
  track.update_track_settings(word(0xD, UpdateFlags::OP_REMOVE, 0), {1.0f, 1.0f});
  EXPECT_EQ(take_messages(), Lines{"Did not receive an OP_ADD for a track with no SyncTriggers! No change!"});
  EXPECT_FALSE(track.sync_triggers().has_value());
  track.set_sync_triggers(std::vector<SyncTrigger>{});
  track.update_track_settings(word(0xD, UpdateFlags::OP_ADD), {1.0f, 1.0f});
  EXPECT_EQ(track.track_type(), TrackType::Sensor);
  track.set_sync_triggers(std::nullopt);
  track.update_track_settings(word(0xD, UpdateFlags::OP_ADD), {1.0f, 1.0f});
  EXPECT_EQ(track.track_type(), TrackType::Leader);
}

// Update changes position and group but keeps the conditions, and logs the result. Swap puts a new
// trigger in place, so the conditions are lost, and logs nothing.
TEST_F(TrackUpdateTest, SyncTriggerSwapUpdateAndRefusals) {
  track.set_track_type(TrackType::Leader);
  const std::vector<Condition> conditions{cond::Loops{{1.0f, 2.0f}}};
  track.set_sync_triggers(std::vector<SyncTrigger>{{10, std::nullopt, 1}, {20, conditions, 2}});
  track.update_track_settings(word(0xD, UpdateFlags::OP_UPDATE, 1), {25.0f, 6.0f});
  const SyncTrigger updated{25, conditions, 6};
  EXPECT_EQ((*track.sync_triggers())[1], updated);
  EXPECT_EQ(take_messages(), Lines{"SyncTrigger updated! Now: " + vd::dump(updated)});
  track.update_track_settings(word(0xD, UpdateFlags::OP_SWAP, 1), {30.0f, 7.0f});
  EXPECT_EQ((*track.sync_triggers())[1], (SyncTrigger{30, std::nullopt, 7}));

  const auto before = *track.sync_triggers();
  // With two triggers, index 2 is the first past the end; all three operations drop it without a
  // line, unlike an unknown operation, which is logged.
  for (std::uint32_t operation : {UpdateFlags::OP_REMOVE, UpdateFlags::OP_SWAP, UpdateFlags::OP_UPDATE}) {
    track.update_track_settings(word(0xD, operation, 2), {1.0f, 1.0f});
  }
  EXPECT_TRUE(take_messages().empty());
  track.update_track_settings(word(0xD, 0), {1.0f, 1.0f});
  EXPECT_EQ(take_messages(), Lines{"Unknown OP FLAG (empty)"});
  EXPECT_EQ(*track.sync_triggers(), before);
  // Refused removals must not demote the track to Group.
  EXPECT_EQ(track.track_type(), TrackType::Leader);
}
