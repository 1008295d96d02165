/*
 * Feeds scripted message lists to MeterHandler and checks what readers then find through lookup,
 * lookup_status and the interface call. Each list goes into a bounded channel, a handler thread
 * drains it, and the results are read only after that thread has joined. The stored meters are
 * process-wide and outlive each handler, so the fixture clears them around its tests. Separate
 * cases check the JSON text and the log line written when the channel closes.
 */
#include "vorla/metering.hpp"

#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "vorla/interface.hpp"

namespace {

using namespace vorla::metering;
using testing_support::LogCapture;

TEST(RMSDataJson, IsCompactWithLevelFirst) {
  struct Case {
    RMSData data;
    const char* json;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // JSON has no infinity or NaN, so those levels become null. Whole levels keep their ".0", 0.1f
  // prints as 0.1 rather than its widened double digits, and the largest 64-bit position keeps
  // every digit.
  const Case cases[] = {
      {{{120, 512}, -12.5f}, R"({"level":-12.5,"positions":[120,512]})"},
      {{{}, -3.0f}, R"({"level":-3.0,"positions":[]})"},
      {{{0}, 0.0f}, R"({"level":0.0,"positions":[0]})"},
      {{{}, -inf}, R"({"level":null,"positions":[]})"},
      {{{}, std::numeric_limits<float>::quiet_NaN()}, R"({"level":null,"positions":[]})"},
      {{{18446744073709551615u}, 0.1f}, R"({"level":0.1,"positions":[18446744073709551615]})"},
      {{{}, -60.206f}, R"({"level":-60.206,"positions":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.data), c.json);
}

// Runs a handler over `messages` until the channel closes, as the metering thread does.
void run_handler(std::vector<MeterMessage> messages) {
  auto [sender, receiver] = support::channel::bounded<MeterMessage>(METERING_CAPACITY);
  // Nothing receives yet, so the list must fit within METERING_CAPACITY. A failed assertion here
  // returns from this helper only, not from the calling test.
  for (auto& message : messages) ASSERT_TRUE(sender.send(std::move(message)));
  std::thread thread([receiver = std::move(receiver)]() mutable { MeterHandler(std::move(receiver)).run(); });
  { auto gone = std::move(sender); }
  // The sender has been destroyed by now, which closes the channel; while it lived, run() would
  // keep waiting and this join would not return.
  thread.join();
}

class MeterHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { run_handler({Clear{}}); }
  void TearDown() override { run_handler({Clear{}}); }
};

TEST_F(MeterHandlerTest, MeterDataReachesTheRegisteredName) {
  run_handler({RegisterTrack{"drums.wav", 0}, RegisterTrack{"bass.wav", 1}, MeterData{0, {10, 20}, -6.0f},
               MeterData{1, {5}, -20.0f}, MeterData{0, {30}, -7.5f}, MeterData{9, {1}, 0.0f}});
  EXPECT_EQ(lookup("drums.wav"), (RMSData{{30}, -7.5f}));  // the later data replaces
  EXPECT_EQ(vorla::interface::get_track_meter("bass.wav"), (RMSData{{5}, -20.0f}));
  // Direct access to the table needs its mutex, unlike the lookups above.
  std::lock_guard lock(METERS().mutex);
  EXPECT_EQ(METERS().table.size(), 2u);  // position 9 was never registered
}

TEST_F(MeterHandlerTest, ClearForgetsMetersAndNames) {
  // The data after Clear finds position 0 without a name and is dropped.
  run_handler({RegisterTrack{"drums.wav", 0}, MeterData{0, {1}, -1.0f}, Clear{}, MeterData{0, {2}, -2.0f}});
  EXPECT_EQ(lookup("drums.wav"), std::nullopt);
  run_handler({RegisterTrack{"pad.wav", 0}, MeterData{0, {3}, -3.0f}});
  EXPECT_EQ(lookup("pad.wav"), (RMSData{{3}, -3.0f}));
  EXPECT_EQ(lookup("drums.wav"), std::nullopt);
}

TEST_F(MeterHandlerTest, SharedTagsShareOneEntryAndRegistrationsReplaceNames) {
  // Both positions first write to same.wav, so -2 replaces -1. Position 0 is then renamed, so -3
  // lands in other.wav and same.wav keeps -2.
  run_handler({RegisterTrack{"same.wav", 0}, RegisterTrack{"same.wav", 1}, MeterData{0, {1}, -1.0f},
               MeterData{1, {2}, -2.0f}, RegisterTrack{"other.wav", 0}, MeterData{0, {3}, -3.0f}});
  EXPECT_EQ(lookup("same.wav"), (RMSData{{2}, -2.0f}));
  EXPECT_EQ(lookup("other.wav"), (RMSData{{3}, -3.0f}));
}

TEST_F(MeterHandlerTest, ASilentTrackReadsAsNullLevel) {
  run_handler({RegisterTrack{"quiet.wav", 0}, MeterData{0, {}, -std::numeric_limits<float>::infinity()}});
  auto meter = lookup("quiet.wav");
  ASSERT_TRUE(meter);
  EXPECT_EQ(to_json(*meter), R"({"level":null,"positions":[]})");
}

TEST(MeterHandlerEnd, AClosedChannelEndsTheLoopWithOneLine) {
  LogCapture log("error");
  run_handler({});
  EXPECT_THAT(log.lines(), testing::ElementsAre(testing::EndsWith("ERROR vorla::metering] Meter feed channel broke, exiting")));
}

}  // namespace

namespace {

TEST_F(MeterHandlerTest, StatesAndReportedRulesReachTheStatusTableUntilCleared) {
  vorla_descriptions::PlugInParameters rules;
  rules.gain = -1.0f;
  // The StateChange moves bells to Dormant after its meter data. Position 7 has no name, so its
  // messages must leave both entries untouched.
  run_handler({RegisterTrack{"drums.wav", 0}, RegisterTrack{"bells.wav", 1},
               MeterData{0, {10}, -6.0f, vorla::tracks::TrackState::Hold}, MeterData{1, {5}, -20.0f},
               StateChange{1, vorla::tracks::TrackState::Dormant}, ParameterReport{0, rules, 2.5f},
               StateChange{7, vorla::tracks::TrackState::Dormant}, ParameterReport{7, rules, 1.0f}});
  auto drums = lookup_status("drums.wav");
  auto bells = lookup_status("bells.wav");
  ASSERT_TRUE(drums && bells);
  EXPECT_EQ(drums->state, vorla::tracks::TrackState::Hold);
  EXPECT_TRUE(drums->parameters_reported);
  EXPECT_EQ(drums->parameters, rules);
  EXPECT_EQ(drums->hold_time, 2.5f);
  EXPECT_EQ(bells->state, vorla::tracks::TrackState::Dormant);
  EXPECT_FALSE(bells->parameters_reported);
  // The meter the REST route reads is the last meter data, whatever the state.
  EXPECT_EQ(lookup("bells.wav"), (RMSData{{5}, -20.0f}));
  run_handler({Clear{}});
  EXPECT_FALSE(lookup_status("drums.wav"));
}

}  // namespace
