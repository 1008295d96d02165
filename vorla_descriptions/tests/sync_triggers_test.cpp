/*
 * Checks how a leader's playback position and a list of triggers turn into sync events for one
 * block of 256 frames. Positions count samples, two to a frame, so the expected offsets come from
 * halving them. Selection places a trigger in the current block or, when the block runs past the
 * end, in the next loop; the trigger's conditions then accept or refuse that event and may change
 * its type. The condition tests call conditions_met directly with a prepared event. Log lines are
 * part of the checked results, so the shared fixture captures them.
 */
#include "vorla_descriptions/sync_triggers.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logging.hpp"
#include "testing/log_capture.hpp"

namespace vd = vorla_descriptions;
namespace cond = vorla_descriptions::condition;
using vd::Condition;
using vd::EngineData;
using vd::LeaderView;
using vd::SyncEvent;
using vd::SyncTrigger;
using vd::TriggerType;

namespace {

// Every ordered comparison with NaN is false, so it lies inside no velocity range.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint8_t PLAYING = 0;
// Under this state an event can become a HoldTrigger in two ways: its trigger has no condition
// list, or it is a LoopTrigger whose velocity is out of range.
constexpr std::uint8_t HOLD = 1;
// Its magnitude is one more than the largest int64, so it cannot be negated; the geo cases use it
// to reach the overflow line.
constexpr std::int64_t MIN_ID = std::numeric_limits<std::int64_t>::min();

class SyncTriggerTest : public ::testing::Test {
 protected:
  // Installs the capture again with `directives`, dropping what it holds.
  void capture(std::string_view directives) {
    logs.clear();
    logs.reinstall(directives);
  }
  // Starts at trace level because event lines are written at DEBUG and would be lost under a
  // stricter directive. Each test gets its own fixture object, so its own capture.
  testing_support::LogCapture logs{"trace"};
};

// Leaving out `conditions` gives a trigger with no list at all, which behaves differently from one
// with an empty list when the leader holds.
SyncTrigger trigger_at(std::uint64_t pos, std::uint8_t group,
                       std::optional<std::vector<Condition>> conditions = std::nullopt) {
  return SyncTrigger{pos, std::move(conditions), group};
}

EngineData with_velocity(float velocity) {
  EngineData data;
  data.velocity = velocity;
  return data;
}

// An empty optional stands for an unknown location, which the geo condition treats differently
// from location 0.
EngineData at_location(std::optional<std::uint32_t> location) {
  EngineData data;
  data.location_id = location;
  return data;
}

// The first entry, 1, is the group that the event line names as the leader. A wrapped trigger for
// either group becomes a LoopTrigger.
const std::vector<std::uint8_t> LEADER_GROUPS{1, 4};

}  // namespace

// Position 1990 is frame 995, so the block covers 995..1250: pos 1000 gets offset 5, pos 1250 gets
// 255 and pos 1251 is out. Position 800 of 1000 leaves 100 frames, so a wrapped trigger lands at
// 100 + pos in the next loop. A wrapped offset may reach 256, one more than an offset in the
// block: pos 156 is taken and pos 157 is not.
TEST_F(SyncTriggerTest, SelectionPlacesTriggersInTheBlockOrTheWrappedLoop) {
  struct Case {
    const char* what;
    std::uint64_t pos;
    std::uint8_t group;
    std::uint64_t position;
    std::uint64_t length;
    std::optional<SyncEvent> expected;
  };
  // Position 488 of 1000 leaves 512 samples, exactly one block, so the end is not crossed and
  // nothing wraps, even though pos 0 would land at the permitted 256. Position 600 of 100 has
  // nothing left, so the offset is pos itself; an unsigned 100 - 600 would give a huge number.
  const Case cases[] = {
      {"inside the block", 1000, 3, 1990, 100000, SyncEvent{5, 7, 3, TriggerType::SyncTrigger}},
      {"first frame of the block", 995, 3, 1990, 100000, SyncEvent{0, 7, 3, TriggerType::SyncTrigger}},
      {"last frame of the block", 1250, 3, 1990, 100000, SyncEvent{255, 7, 3, TriggerType::SyncTrigger}},
      {"one past the block", 1251, 3, 1990, 100000, std::nullopt},
      {"behind the leader", 994, 3, 1990, 100000, std::nullopt},
      {"wrapped, other group", 0, 3, 800, 1000, SyncEvent{100, 8, 3, TriggerType::SyncTrigger}},
      {"wrapped, own group", 0, 4, 800, 1000, SyncEvent{100, 8, 4, TriggerType::LoopTrigger}},
      {"wrapped to one past the block", 156, 3, 800, 1000, SyncEvent{256, 8, 3, TriggerType::SyncTrigger}},
      {"wrap beyond the block", 157, 3, 800, 1000, std::nullopt},
      {"only pos <= 256 wraps", 300, 3, 800, 1000, std::nullopt},
      {"block ends exactly at the end", 0, 3, 488, 1000, std::nullopt},
      {"no audio never wraps", 10, 3, 1024, 0, std::nullopt},
      // A holding leader's position can run past a short file: the whole block is the next loop.
      {"position past the end", 10, 1, 600, 100, SyncEvent{10, 8, 1, TriggerType::LoopTrigger}},
  };
  for (const auto& c : cases) {
    // The leader is in loop 7: events in the block keep that number and wrapped ones carry 8.
    const LeaderView leader{c.position, c.length, 7, LEADER_GROUPS, PLAYING};
    EXPECT_EQ(vd::select_sync_event(trigger_at(c.pos, c.group), leader, EngineData{}), c.expected) << c.what;
  }
}

// The output vector belongs to the caller, and a call only adds to it. The order is that of the
// trigger list, not of the offsets: 120 comes before 110 and 100.
TEST_F(SyncTriggerTest, SelectionAppendsInListOrderWithoutClearing) {
  const std::vector<SyncTrigger> triggers{trigger_at(20, 2), trigger_at(900, 3), trigger_at(10, 5),
                                          trigger_at(0, 1)};
  const LeaderView leader{800, 1000, 2, LEADER_GROUPS, PLAYING};
  std::vector<SyncEvent> out{SyncEvent{99, 99, 99, TriggerType::SensorTrigger}};
  vd::select_sync_events(triggers, leader, EngineData{}, out);
  // The block spans frames 400..655, so pos 900 yields nothing; the others wrap into loop 3.
  const std::vector<SyncEvent> expected{
      SyncEvent{99, 99, 99, TriggerType::SensorTrigger},
      SyncEvent{120, 3, 2, TriggerType::SyncTrigger},  // (1000 - 800) / 2 + 20
      SyncEvent{110, 3, 5, TriggerType::SyncTrigger},
      SyncEvent{100, 3, 1, TriggerType::LoopTrigger},
  };
  // Comparing events leaves out the trigger index: the expected events keep its default, while two
  // of the produced ones carry 2 and 3. That is why the indexes need their own check below.
  EXPECT_EQ(out, expected);
  // Each event names the trigger it came from by its place in the list (the one at 900 made none).
  std::vector<std::uint16_t> made_by;
  // Starts at 1 because out[0] was there before the call and came from no trigger.
  for (std::size_t i = 1; i < out.size(); ++i) made_by.push_back(out[i].trigger);
  EXPECT_EQ(made_by, (std::vector<std::uint16_t>{0, 2, 3}));
}

// The line reports the event's loop and not the leader's. Both leaders are in loop 2, but the
// second trigger wraps and is logged with NumLoops 3.
TEST_F(SyncTriggerTest, EventLineNamesTypeGroupLeaderPosAndLoop) {
  const LeaderView leader{1990, 100000, 2, LEADER_GROUPS, PLAYING};
  ASSERT_TRUE(vd::select_sync_event(trigger_at(1000, 3), leader, EngineData{}));
  // With no groups there is no leader name to print, and no trigger can count as the leader's own.
  const LeaderView nameless{800, 1000, 2, {}, PLAYING};
  ASSERT_TRUE(vd::select_sync_event(trigger_at(0, 3), nameless, EngineData{}));
  const std::vector<std::string> expected{
      "SyncTrigger for Group 3 from Leader 1 at Pos 1000 with NumLoops 2",
      "SyncTrigger for Group 3 from Leader none at Pos 0 with NumLoops 3",
  };
  EXPECT_EQ(logs.messages(), expected);
  EXPECT_NE(logs.lines()[0].find("DEBUG vorla_descriptions::descriptions] "), std::string::npos);

  // The directive silences the DEBUG line only; the event must still be returned.
  capture("error");
  ASSERT_TRUE(vd::select_sync_event(trigger_at(1000, 3), leader, EngineData{}));
  EXPECT_TRUE(logs.lines().empty());
}

// A missing list means the holding state alone decides the type, whatever it was before. An empty
// list passes as well, having nothing to fail, but leaves the type as it was.
TEST_F(SyncTriggerTest, HoldRewriteOnlyWithoutConditionList) {
  struct Case {
    const char* what;
    std::optional<std::vector<Condition>> conditions;
    std::uint8_t state;
    TriggerType initial;
    TriggerType expected;
  };
  const Case cases[] = {
      {"none, Hold", std::nullopt, HOLD, TriggerType::SyncTrigger, TriggerType::HoldTrigger},
      {"none, Hold, loop", std::nullopt, HOLD, TriggerType::LoopTrigger, TriggerType::HoldTrigger},
      {"none, Playing", std::nullopt, PLAYING, TriggerType::LoopTrigger, TriggerType::LoopTrigger},
      {"empty, Hold", std::vector<Condition>{}, HOLD, TriggerType::SyncTrigger, TriggerType::SyncTrigger},
      {"empty, Hold, loop", std::vector<Condition>{}, HOLD, TriggerType::LoopTrigger, TriggerType::LoopTrigger},
  };
  for (const auto& c : cases) {
    // conditions_met may rewrite the type in place, so each row needs a fresh event.
    SyncEvent event{0, 0, 1, c.initial};
    EXPECT_TRUE(vd::conditions_met(trigger_at(0, 1, c.conditions), event, c.state, 0, EngineData{})) << c.what;
    EXPECT_EQ(event.trigger_type, c.expected) << c.what;
  }
}

// The range 0.5..3.0 includes both ends, so 3.0 passes and 3.01 fails. Out of range, the event
// passes only if the leader holds and the event is a LoopTrigger; it then becomes a HoldTrigger.
// Either one alone is not enough, as the last two rows show.
TEST_F(SyncTriggerTest, VelocityConditionIsInclusiveWithHoldOverrideForLoopEvents) {
  struct Case {
    float velocity;
    std::uint8_t state;
    TriggerType initial;
    bool met;
    TriggerType final_type;
    const char* line;
  };
  const Case cases[] = {
      {3.0f, PLAYING, TriggerType::SyncTrigger, true, TriggerType::SyncTrigger, "------ VELOCITY CONDITION MET ------"},
      {0.5f, PLAYING, TriggerType::SyncTrigger, true, TriggerType::SyncTrigger, "------ VELOCITY CONDITION MET ------"},
      {3.01f, PLAYING, TriggerType::SyncTrigger, false, TriggerType::SyncTrigger,
       "------ VELOCITY CONDITION FAILED ------"},
      {NaN, PLAYING, TriggerType::SyncTrigger, false, TriggerType::SyncTrigger,
       "------ VELOCITY CONDITION FAILED ------"},
      {9.0f, HOLD, TriggerType::LoopTrigger, true, TriggerType::HoldTrigger, "------ VELOCITY HOLD OVERRIDE ------"},
      {9.0f, HOLD, TriggerType::SyncTrigger, false, TriggerType::SyncTrigger,
       "------ VELOCITY CONDITION FAILED ------"},
      {9.0f, PLAYING, TriggerType::LoopTrigger, false, TriggerType::LoopTrigger,
       "------ VELOCITY CONDITION FAILED ------"},
  };
  const SyncTrigger trigger = trigger_at(0, 1, std::vector<Condition>{cond::Velocity{{0.5f, 3.0f}}});
  for (const auto& c : cases) {
    // Each row expects exactly one line, so the line of the row before must go first.
    logs.clear();
    SyncEvent event{0, 0, 1, c.initial};
    EXPECT_EQ(vd::conditions_met(trigger, event, c.state, 0, with_velocity(c.velocity)), c.met) << c.velocity;
    EXPECT_EQ(event.trigger_type, c.final_type) << c.velocity;
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line}) << c.velocity;
  }
}

// Velocity 9.0 misses both ranges. The first condition uses the override and turns the LoopTrigger
// into a HoldTrigger; the second then no longer sees a LoopTrigger, so it fails and the whole
// trigger is refused.
TEST_F(SyncTriggerTest, HoldOverrideHappensOncePerEvent) {
  const SyncTrigger trigger =
      trigger_at(0, 1, std::vector<Condition>{cond::Velocity{{0.5f, 3.0f}}, cond::Velocity{{5.0f, 6.0f}}});
  SyncEvent event{0, 0, 1, TriggerType::LoopTrigger};
  EXPECT_FALSE(vd::conditions_met(trigger, event, HOLD, 0, with_velocity(9.0f)));
  const std::vector<std::string> expected{"------ VELOCITY HOLD OVERRIDE ------",
                                          "------ VELOCITY CONDITION FAILED ------"};
  EXPECT_EQ(logs.messages(), expected);
}

// The block covers frames 400..655. Pos 0 wraps to offset 100 in loop 6 and, being for the
// leader's own group, is a LoopTrigger that the override can save. Pos 410 lies in the block at
// offset 10; there an own group still gives a SyncTrigger, so velocity 9.0 refuses it.
TEST_F(SyncTriggerTest, HoldLeaderEmitsWrappedLoopButNotInLoopEventsOnFailedVelocity) {
  const std::vector<SyncTrigger> triggers{
      trigger_at(0, 4, std::vector<Condition>{cond::Velocity{{0.5f, 3.0f}}}),     // wraps, own group
      trigger_at(410, 4, std::vector<Condition>{cond::Velocity{{0.5f, 3.0f}}}),   // in this block
  };
  const LeaderView leader{800, 1000, 5, LEADER_GROUPS, HOLD};
  std::vector<SyncEvent> out;
  vd::select_sync_events(triggers, leader, with_velocity(9.0f), out);
  EXPECT_EQ(out, (std::vector<SyncEvent>{SyncEvent{100, 6, 4, TriggerType::HoldTrigger}}));
}

// Two consecutive blocks of one leader, with the marks it keeps between them.
TEST_F(SyncTriggerTest, ATriggerWrappedOnePastTheBlockIsNotEmittedAgainAtTheNextBlocksStart) {
  // Offset 256 of one block is the same moment as offset 0 of the next. Each row runs both blocks
  // with one set of marks and shows whether the second block must stay silent or emit.
  struct Case {
    const char* what;
    std::vector<SyncTrigger> first_triggers;
    LeaderView first;
    EngineData first_data;
    std::vector<SyncEvent> first_events;
    // A mark applies only if the trigger at the same index still has the marked position and
    // group. Replacing group 3 by 5, or swapping two triggers, therefore lets the second block
    // emit.
    std::vector<SyncTrigger> next_triggers;  // as an update between the blocks may leave them
    LeaderView next;
    EngineData next_data;
    std::vector<SyncEvent> next_events;
  };
  const SyncTrigger at_256 = trigger_at(256, 3);
  // Refused at 9.0 in the first block and accepted at 1.0 in the second. A refused event leaves no
  // mark, so the trigger is still due at offset 0.
  const SyncTrigger fast_only = trigger_at(256, 3, std::vector<Condition>{cond::Velocity{{0.5f, 3.0f}}});
  // 1024 frames: the pass ends on a block boundary; after a restart at the next block's start the
  // leader stands at sample 512, frame 256.
  const Case cases[] = {
      {"restarted leader", {at_256}, {2048, 2048, 1, LEADER_GROUPS, PLAYING}, {},
       {SyncEvent{256, 2, 3, TriggerType::SyncTrigger}}, {at_256}, {512, 2048, 2, LEADER_GROUPS, PLAYING}, {}, {}},
      {"holding leader keeps its Hold restart", {at_256}, {2048, 2048, 1, LEADER_GROUPS, HOLD}, {},
       {SyncEvent{256, 2, 3, TriggerType::HoldTrigger}}, {at_256}, {512, 2048, 1, LEADER_GROUPS, HOLD}, {}, {}},
      // 1000 frames, 56 of them left in the block: pos 200 lands at 56 + 200 = 256.
      {"pass ending inside the block", {trigger_at(200, 3)}, {1888, 2000, 4, LEADER_GROUPS, PLAYING}, {},
       {SyncEvent{256, 5, 3, TriggerType::SyncTrigger}}, {trigger_at(200, 3)},
       {400, 2000, 5, LEADER_GROUPS, PLAYING}, {}, {}},
      {"no wrap before it", {at_256}, {0, 2048, 0, LEADER_GROUPS, PLAYING}, {}, {}, {at_256},
       {512, 2048, 0, LEADER_GROUPS, PLAYING}, {}, {SyncEvent{0, 0, 3, TriggerType::SyncTrigger}}},
      {"wrap inside the block", {trigger_at(255, 3)}, {2048, 2048, 1, LEADER_GROUPS, PLAYING}, {},
       {SyncEvent{255, 2, 3, TriggerType::SyncTrigger}}, {trigger_at(255, 3)},
       {510, 2048, 2, LEADER_GROUPS, PLAYING}, {}, {SyncEvent{0, 2, 3, TriggerType::SyncTrigger}}},
      {"wrapped event refused by its condition", {fast_only}, {2048, 2048, 1, LEADER_GROUPS, PLAYING},
       with_velocity(9.0f), {}, {fast_only}, {512, 2048, 2, LEADER_GROUPS, PLAYING}, with_velocity(1.0f),
       {SyncEvent{0, 2, 3, TriggerType::SyncTrigger}}},
      {"trigger replaced in between", {at_256}, {2048, 2048, 1, LEADER_GROUPS, PLAYING}, {},
       {SyncEvent{256, 2, 3, TriggerType::SyncTrigger}}, {trigger_at(256, 5)},
       {512, 2048, 2, LEADER_GROUPS, PLAYING}, {}, {SyncEvent{0, 2, 5, TriggerType::SyncTrigger}}},
      {"marks follow the list order", {trigger_at(256, 2), at_256}, {2048, 2048, 1, LEADER_GROUPS, PLAYING}, {},
       {SyncEvent{256, 2, 2, TriggerType::SyncTrigger}, SyncEvent{256, 2, 3, TriggerType::SyncTrigger}},
       {at_256, trigger_at(256, 2)}, {512, 2048, 2, LEADER_GROUPS, PLAYING}, {},
       {SyncEvent{0, 2, 3, TriggerType::SyncTrigger}, SyncEvent{0, 2, 2, TriggerType::SyncTrigger}}},
  };
  for (const auto& c : cases) {
    // One mark for each trigger, matched by index; value-initialized marks suppress nothing.
    std::vector<vd::WrapMark> marks(c.first_triggers.size());
    std::vector<SyncEvent> out;
    vd::select_sync_events(c.first_triggers, c.first, c.first_data, out, marks);
    EXPECT_EQ(out, c.first_events) << c.what;
    // Selection only appends, so the first block's events have to be removed before the second is
    // compared. The marks are kept on purpose.
    out.clear();
    vd::select_sync_events(c.next_triggers, c.next, c.next_data, out, marks);
    EXPECT_EQ(out, c.next_events) << c.what;
    // A mark lasts for one block. If it stayed set, the trigger would be suppressed again when the
    // leader next reached it at the start of a block.
    EXPECT_EQ(marks, std::vector<vd::WrapMark>(marks.size())) << c.what << ": nothing wrapped in the second block";
  }
}

// Marks may be fewer than triggers. The extra triggers are still selected, but nothing is
// remembered about them.
TEST_F(SyncTriggerTest, WithoutMarksTheSelectionKeepsNoMemory) {
  const std::vector<SyncTrigger> triggers{trigger_at(256, 3), trigger_at(256, 4)};
  std::vector<vd::WrapMark> one_mark(1);  // the second trigger has none
  std::vector<SyncEvent> out;
  vd::select_sync_events(triggers, {2048, 2048, 1, LEADER_GROUPS, PLAYING}, EngineData{}, out, one_mark);
  // The mark holds the trigger's own position and group, not the offset; here both the position
  // and the wrapped offset happen to be 256.
  EXPECT_EQ(one_mark, (std::vector<vd::WrapMark>{{true, 256, 3}}));
  out.clear();
  vd::select_sync_events(triggers, {512, 2048, 2, LEADER_GROUPS, PLAYING}, EngineData{}, out, one_mark);
  // Both triggers wrapped to 256 in the first block and stand at offset 0 in this one. Group 3 is
  // held back by its mark; group 4 has none and is emitted a second time.
  EXPECT_EQ(out, (std::vector<SyncEvent>{SyncEvent{0, 2, 4, TriggerType::SyncTrigger}}));
}

// The bounds are cut to whole loops and then both included: 2.7..4.0 becomes 2..4, so loop 2
// passes although it is below 2.7.
TEST_F(SyncTriggerTest, LoopsConditionTruncatesItsBounds) {
  struct Case {
    std::array<float, 2> range;
    std::uint64_t loop;
    bool met;
  };
  // With bounds in the wrong order, as in 4.0..2.0, no loop can pass; they are not swapped.
  const Case cases[] = {
      {{2.7f, 4.0f}, 1, false}, {{2.7f, 4.0f}, 2, true},  {{2.7f, 4.0f}, 3, true},
      {{2.7f, 4.0f}, 4, true},  {{2.7f, 4.0f}, 5, false},
      // Negative and NaN bounds count as 0; bounds beyond the 64-bit range saturate.
      {{-3.0f, NaN}, 0, true},  {{-3.0f, NaN}, 1, false}, {{NaN, 1e30f}, std::numeric_limits<std::uint64_t>::max(), true},
      {{4.0f, 2.0f}, 3, false},
  };
  for (const auto& c : cases) {
    logs.clear();
    SyncEvent event{};
    const SyncTrigger trigger = trigger_at(0, 1, std::vector<Condition>{cond::Loops{c.range}});
    EXPECT_EQ(vd::conditions_met(trigger, event, PLAYING, c.loop, EngineData{}), c.met) << c.loop;
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.met ? "------ LOOPS CONDITION MET ------"
                                                               : "------ LOOPS CONDITION FAILED ------"});
  }
}

// A positive id accepts its location and a negative one refuses it. A location that no id names
// passes without a line, so {5, -7} accepts 9. With no known location, a positive id in the list
// makes the condition fail, while a list of only negative ids passes.
TEST_F(SyncTriggerTest, GeoConditionMatchesMagnitudesAndSigns) {
  struct Case {
    std::vector<std::int64_t> ids;
    std::optional<std::uint32_t> location;
    bool met;
    const char* line;  // nullptr: no line
  };
  // The ids are tried in order, up to the first match. {3, MIN_ID} at 3 therefore passes before
  // the id that cannot be negated is reached, while {MIN_ID} at 3 runs into it and fails. Id 0
  // does not accept location 0.
  const Case cases[] = {
      {{5, -7}, 5, true, "------ GEO CONDITION MET ------"},
      {{5, -7}, 7, false, "------ GEO CONDITION FAILED ------"},
      {{5, -7}, 9, true, nullptr},
      {{5, -7}, std::nullopt, false, "------ GEO CONDITION FAILED ------"},
      {{-7}, std::nullopt, true, nullptr},
      {{-7}, 7, false, "------ GEO CONDITION FAILED ------"},
      {{0}, 0, false, "------ GEO CONDITION FAILED ------"},
      {{}, 3, true, nullptr},
      {{}, std::nullopt, true, nullptr},
      {{-7, 7}, 7, false, "------ GEO CONDITION FAILED ------"},  // the first match decides
      {{(std::int64_t{1} << 32) + 5}, 5, true, "------ GEO CONDITION MET ------"},  // low 32 bits
      {{MIN_ID}, 3, false, "------ GEO CONDITION ID OVERFLOW!! CONDITION FAILED ------"},
      {{3, MIN_ID}, 3, true, "------ GEO CONDITION MET ------"},
      {{MIN_ID}, std::nullopt, true, nullptr},
  };
  for (const auto& c : cases) {
    logs.clear();
    SyncEvent event{};
    const SyncTrigger trigger = trigger_at(0, 1, std::vector<Condition>{cond::GeoLocationId{c.ids}});
    EXPECT_EQ(vd::conditions_met(trigger, event, PLAYING, 0, at_location(c.location)), c.met)
        << ::testing::PrintToString(c.ids) << " at " << c.location.value_or(9999);
    // A silent pass must leave the capture empty, so rows without a line are compared with an
    // empty list.
    EXPECT_EQ(logs.messages(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{})
        << ::testing::PrintToString(c.ids);
  }
}

TEST_F(SyncTriggerTest, AccelerationConditionFailsWithAnErrorAndLaterConditionsAreSkipped) {
  SyncEvent event{};
  const SyncTrigger acceleration =
      trigger_at(0, 1, std::vector<Condition>{cond::Acceleration{{0.0f, 1.0f}}, cond::Loops{{0.0f, 9.0f}}});
  EXPECT_FALSE(vd::conditions_met(acceleration, event, PLAYING, 0, EngineData{}));
  // Exactly one line shows that the Loops condition was not evaluated: 0..9 contains loop 0 and
  // would have logged a second line.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].ends_with(
      "ERROR vorla_descriptions::descriptions] not yet implemented: Acceleration conditional sync triggers are "
      "not implemented"));

  logs.clear();
  const SyncTrigger loops_first =
      trigger_at(0, 1, std::vector<Condition>{cond::Loops{{5.0f, 9.0f}}, cond::Acceleration{{0.0f, 1.0f}}});
  // Loop 0 is below 5, so evaluation stops there and the acceleration error is not logged.
  EXPECT_FALSE(vd::conditions_met(loops_first, event, PLAYING, 0, EngineData{}));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"------ LOOPS CONDITION FAILED ------"});
}

// Velocity 1.0 lies in 0..5 throughout, so the results below change only with the loop and the
// location.
TEST_F(SyncTriggerTest, AllConditionsMustPass) {
  const SyncTrigger trigger = trigger_at(
      0, 1,
      std::vector<Condition>{cond::Velocity{{0.0f, 5.0f}}, cond::Loops{{1.0f, 2.0f}}, cond::GeoLocationId{{3}}});
  EngineData data = at_location(3);
  data.velocity = 1.0f;
  SyncEvent event{};
  EXPECT_TRUE(vd::conditions_met(trigger, event, PLAYING, 2, data));
  EXPECT_FALSE(vd::conditions_met(trigger, event, PLAYING, 3, data));
  data.location_id = 4;
  EXPECT_TRUE(vd::conditions_met(trigger, event, PLAYING, 1, data));  // 3 not listed: passes
  data.location_id.reset();
  // The same list that let location 4 pass refuses an unknown location, because it holds the
  // positive id 3.
  EXPECT_FALSE(vd::conditions_met(trigger, event, PLAYING, 1, data));
}

// The second argument is the number of samples per frame. The upcoming offset is 600 - 1000 / 2 =
// 100. The loop number is taken as passed, so for a wrapped event the caller has to add the one
// itself.
TEST_F(SyncTriggerTest, OffsetOperationsComputeTheirOffsetsDirectly) {
  const SyncTrigger trigger = trigger_at(600, 1);
  EXPECT_EQ(vd::as_upcoming_offset(trigger, 2, 1000, PLAYING, LEADER_GROUPS, 3, EngineData{}),
            (SyncEvent{100, 3, 1, TriggerType::SyncTrigger}));
  // The division comes before the addition: (1001 - 800) / 2 + 7 = 107.
  EXPECT_EQ(vd::as_looped_offset(trigger_at(7, 9), 2, 800, 1001, PLAYING, LEADER_GROUPS, 4, EngineData{}),
            (SyncEvent{107, 4, 9, TriggerType::SyncTrigger}));
  // Zero samples per frame would divide by zero; both functions return no event instead.
  EXPECT_FALSE(vd::as_upcoming_offset(trigger, 0, 1000, PLAYING, LEADER_GROUPS, 3, EngineData{}));
  EXPECT_FALSE(vd::as_looped_offset(trigger, 0, 800, 1000, PLAYING, LEADER_GROUPS, 3, EngineData{}));
}
