/*
 * Checks the engine from both ends: calls go in through its methods, and messages come out at
 * receivers the test holds in place of mixer and metering threads. Control carries transport and
 * sample rate, update the track values and trigger the readings, while a separate channel leads to
 * metering. State that no message shows is read from the captured log or from mirror(). A test
 * that expects sends to succeed first connects a mixer and keeps its receivers alive; the failure
 * tests skip that or drop them. Others cover the global engine, error texts and path helpers.
 */
#include "vorla/engine.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "testing/log_capture.hpp"
#include "vorla/interface.hpp"

namespace {

using namespace vorla;
using namespace vorla::engine;
using testing::ElementsAre;
using testing_support::LogCapture;

using vorla::testing_rig::EngineRig;

// Empties the receiver and keeps only which variant alternative each message was. Reading consumes
// the messages even through a const reference, so a second call sees only what came later. The
// loop ends on an empty channel and on a disconnected one alike; a test that must tell them apart
// calls try_recv itself.
template <typename T>
std::vector<std::size_t> drain_indexes(const support::channel::Receiver<T>& receiver) {
  std::vector<std::size_t> indexes;
  while (auto message = receiver.try_recv()) indexes.push_back(message->index());
  return indexes;
}

constexpr std::string_view DISCONNECTED = "sending on a disconnected channel";

// The failure texts are spelled out in full because they do not follow from the trace texts:
// settings logs TrackUpdateSettings, params just TrackUpdate. A null trace marks an operation that
// logs nothing before its attempt.
struct OperationCase {
  const char* name;
  std::function<void(VorlaEngine&)> call;
  const char* trace;    // at trace level, before the attempt
  const char* failure;  // at error level, followed by the channel's text
};

const std::vector<OperationCase>& operation_cases() {
  static const std::vector<OperationCase> cases = {
      {"pause", [](VorlaEngine& e) { e.pause(); }, "Engine sending Pause message",
       "Engine error sending Pause message to mixer: "},
      {"resume", [](VorlaEngine& e) { e.resume(); }, "Engine sending Resume message",
       "Engine error sending Resume message to mixer: "},
      {"sample rate", [](VorlaEngine& e) { e.set_sample_rate(44100.0f); }, "Engine sending SampleRate message",
       "Engine error sending SampleRate message to mixer: "},
      {"settings", [](VorlaEngine& e) { e.update_track_settings("drums.wav", 5, {1.0f, 2.0f}); },
       "Engine sending TrackUpdate Settings message", "Engine error sending TrackUpdateSettings message to mixer: "},
      {"params", [](VorlaEngine& e) { e.update_track_plug_in_params("drums.wav", 5, {1.0f, 2.0f}); },
       "Engine sending TrackUpdate Params message", "Engine error sending TrackUpdate message to mixer: "},
      {"velocity", [](VorlaEngine& e) { e.update_velocity(2.5f); }, nullptr,
       "Engine error sending TriggerVelocity message to mixer: "},
      {"acceleration", [](VorlaEngine& e) { e.update_accel_magnitude(9.81f); }, nullptr,
       "Engine error sending TriggerAcceleration message to mixer: "},
  };
  return cases;
}

TEST(EngineWithoutMixer, EveryHandOverFailsWithOneErrorLine) {
  for (const auto& c : operation_cases()) {
    SCOPED_TRACE(c.name);
    LogCapture log("error");
    EngineRig rig;
    c.call(*rig.engine);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z )"
                                                R"(ERROR vorla::engine\] .*)"));
    EXPECT_EQ(log.messages()[0], std::string(c.failure) + std::string(DISCONNECTED));
  }
}

TEST(EngineWithoutMixer, TraceLevelAnnouncesEachSend) {
  for (const auto& c : operation_cases()) {
    SCOPED_TRACE(c.name);
    // Trace level lets error lines through too, so each case is expected to log its announcement,
    // if it has one, and then the failure, in that order.
    LogCapture log("vorla::engine=trace");
    EngineRig rig;
    c.call(*rig.engine);
    std::vector<std::string> expected;
    if (c.trace != nullptr) expected.emplace_back(c.trace);
    expected.push_back(std::string(c.failure) + std::string(DISCONNECTED));
    EXPECT_EQ(log.messages(), expected);
  }
}

TEST(EngineWithoutMixer, SampleRateIsStoredEvenWhenTheSendFails) {
  LogCapture log("off");
  EngineRig rig;
  // The rate starts at 48000 and is stored whether or not the message gets out, unlike velocity,
  // which the mirror takes over only after a successful send.
  EXPECT_EQ(rig.engine->sample_rate(), 48000.0f);
  rig.engine->set_sample_rate(-3.5f);  // any rate is accepted
  EXPECT_EQ(rig.engine->sample_rate(), -3.5f);
}

TEST(EngineWithMixer, MessagesCarryTheirValues) {
  LogCapture log("error");
  EngineRig rig;
  auto mixer = rig.connect();
  rig.engine->pause();
  rig.engine->resume();
  rig.engine->set_sample_rate(44100.0f);
  rig.engine->update_track_settings("bass.wav", 5, {0.25f, -1.0f});
  rig.engine->update_track_plug_in_params("bass.wav", 5, {3.0f, 4.0f});
  // The mark is set, not added: this word already has its top bit, and 0x80000001 | 0x80000000
  // stays 0x80000001, where a 32-bit addition would wrap around to 1.
  rig.engine->update_track_plug_in_params("pad.wav", 0x80000001u, {0.0f, 0.0f});
  EXPECT_TRUE(log.lines().empty());

  // In the order sent, 1 is Pause, 0 Resume and 3 SampleRate. The numbers are positions in the
  // variant, so reordering its alternatives changes what the tests here must expect.
  EXPECT_THAT(drain_indexes(mixer.control), ElementsAre(1u, 0u, 3u));
  auto settings = mixer.update.try_recv();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->track_name, "bass.wav");
  EXPECT_EQ(settings->word, 5u);
  EXPECT_EQ(settings->value, 0.25f);
  EXPECT_EQ(settings->value2, -1.0f);
  auto params = mixer.update.try_recv();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->word, 0x80000005u);
  EXPECT_EQ(params->value, 3.0f);
  EXPECT_EQ(params->value2, 4.0f);
  auto already_marked = mixer.update.try_recv();
  ASSERT_TRUE(already_marked);
  EXPECT_EQ(already_marked->word, 0x80000001u);
}

TEST(EngineWithMixer, FullChannelsDropTransportAndTriggersWithALine) {
  struct Case {
    const char* name;
    std::function<void(VorlaEngine&)> call;
    std::size_t capacity;
    const char* failure;
  };
  const Case cases[] = {
      {"pause", [](VorlaEngine& e) { e.pause(); }, mixer::CONTROL_CAPACITY,
       "Engine error sending Pause message to mixer: sending on a full channel"},
      {"resume", [](VorlaEngine& e) { e.resume(); }, mixer::CONTROL_CAPACITY,
       "Engine error sending Resume message to mixer: sending on a full channel"},
      {"velocity", [](VorlaEngine& e) { e.update_velocity(1.0f); }, mixer::TRIGGER_CAPACITY,
       "Engine error sending TriggerVelocity message to mixer: sending on a full channel"},
      {"acceleration", [](VorlaEngine& e) { e.update_accel_magnitude(1.0f); }, mixer::TRIGGER_CAPACITY,
       "Engine error sending TriggerAcceleration message to mixer: sending on a full channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("error");
    EngineRig rig;
    // Nobody reads from mixer, so the channel fills up, but it must live to the end of the loop
    // body: dropped receivers would turn the expected full channel into a disconnected one.
    auto mixer = rig.connect();
    for (std::size_t i = 0; i < c.capacity; ++i) c.call(*rig.engine);
    EXPECT_TRUE(log.lines().empty());
    c.call(*rig.engine);
    c.call(*rig.engine);
    EXPECT_THAT(log.messages(), ElementsAre(c.failure, c.failure));
    EXPECT_EQ(mixer.control.len() + mixer.trigger.len(), c.capacity);
  }
}

TEST(EngineWithMixer, DataSendsWaitForRoomInsteadOfDropping) {
  LogCapture log("error");
  EngineRig rig;
  auto mixer = rig.connect(1, 1, 1);
  rig.engine->set_sample_rate(1.0f);  // fills the control channel
  // The reader must be started before the second send: with the only slot taken and no reader,
  // set_sample_rate would block this thread for good. It receives exactly twice, as a third recv
  // would wait on a sender the engine still holds and join would never return.
  std::thread receiver([&] {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(mixer.control.recv());
  });
  rig.engine->set_sample_rate(2.0f);  // waits until the receiver took the first
  receiver.join();
  EXPECT_TRUE(log.lines().empty());
}

TEST(EngineLifecycle, DeleteStopsAndKillsTheMixerAndClearsTheMeters) {
  LogCapture log("error");
  EngineRig rig;
  auto mixer = rig.connect();
  rig.engine->delete_();
  EXPECT_THAT(drain_indexes(mixer.control), ElementsAre(2u, 5u));  // Stop, Kill
  EXPECT_THAT(drain_indexes(rig.meter_receiver), ElementsAre(2u));  // Clear
  EXPECT_TRUE(log.lines().empty());
}

TEST(EngineLifecycle, DeleteBeforeAnyMixerSendsNothingToThePlaceholder) {
  LogCapture log("vorla::engine=trace");
  EngineRig rig;
  rig.engine->delete_();
  // Error lines would be captured at this level as well, so the single line shows that no Stop or
  // Kill failed against the missing mixer.
  EXPECT_THAT(log.messages(), ElementsAre("Engine sending Delete message"));
  EXPECT_THAT(drain_indexes(rig.meter_receiver), ElementsAre(2u));  // Clear still reaches metering
}

TEST(EngineLifecycle, DeleteAfterTheMixerAndMeteringAreGoneLogsEachFailure) {
  LogCapture log("vorla::engine=trace");
  EngineRig rig;
  { auto gone = rig.connect(); }  // a mixer that ran and ended: its receivers are dropped
  // Replacing the rig's receiver drops the old one and so disconnects the metering channel.
  // Because a mixer was connected earlier, delete_ does try Stop and Kill, and one failed send
  // does not keep it from the next.
  rig.meter_receiver = {};
  rig.engine->delete_();
  EXPECT_THAT(log.messages(), ElementsAre("Engine sending Delete message",
                                          "Engine error sending Stop message to mixer: sending on a disconnected channel",
                                          "Engine error sending Kill message to mixer: sending on a disconnected channel",
                                          "Engine error sending Clear message to metering: sending on a disconnected "
                                          "channel"));
}

TEST(EngineLifecycle, NewMixerGetsFreshChannelsAndTheOldOneIsCutOff) {
  LogCapture log("error");
  EngineRig rig;
  rig.engine->start_new_mixer_thread();
  ASSERT_EQ(rig.mixers.size(), 1u);
  EXPECT_EQ(rig.formats[0], (StreamSpec{SampleFormat::Float, 48000, 32, 2}));
  EXPECT_EQ(rig.mixers[0].control.shared()->capacity(), mixer::CONTROL_CAPACITY);
  EXPECT_EQ(rig.mixers[0].update.shared()->capacity(), mixer::UPDATE_CAPACITY);
  EXPECT_EQ(rig.mixers[0].trigger.shared()->capacity(), mixer::TRIGGER_CAPACITY);
  // Before the first start there was no mixer: nothing to stop, nothing to report.
  EXPECT_TRUE(log.messages().empty());

  // Left unread so that it is still queued when the mixer is replaced; it comes out ahead of Stop
  // and Kill.
  rig.engine->pause();
  rig.engine->start_new_mixer_thread();
  ASSERT_EQ(rig.mixers.size(), 2u);
  // Bound only after the second start: that call appends to rig.mixers, which may move its
  // elements and leave an earlier reference dangling.
  const auto& old_mixer = rig.mixers[0];
  EXPECT_THAT(drain_indexes(old_mixer.control), ElementsAre(1u, 2u, 5u));  // Pause, Stop, Kill
  // Messages queued before the cut stay readable; only once they are gone does the receiver report
  // Disconnected, the sign that the engine has let go of its old sender.
  auto after = old_mixer.control.try_recv();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), support::channel::RecvError::Disconnected);
  EXPECT_EQ(old_mixer.trigger.try_recv().error(), support::channel::RecvError::Disconnected);

  // The metering sender handed to the mixer reaches the engine's metering channel.
  EXPECT_TRUE(rig.mixers[1].meter.try_send(metering::RegisterTrack{"x.wav", 0}));
  // Each start clears the meters, including the first one with no mixer to stop, which gives the
  // two Clears.
  EXPECT_THAT(drain_indexes(rig.meter_receiver), ElementsAre(2u, 2u, 0u));  // Clear, Clear, RegisterTrack
  rig.engine->update_velocity(2.0f);
  EXPECT_EQ(rig.mixers[1].trigger.len(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST(GlobalEngine, IsOneEngineUsedExclusively) {
  VorlaEngine* first = nullptr;
  std::atomic<bool> second_entered{false};
  std::thread other;
  {
    // The returned guard keeps other threads out until the scope ends. first is written before the
    // thread starts, so reading it there is no data race.
    auto engine = ENGINE();
    first = &*engine;
    other = std::thread([&] {
      auto again = ENGINE();
      EXPECT_EQ(&*again, first);
      second_entered = true;
    });
    // Gives the other thread time to reach ENGINE() and wait there. A slow start cannot make the
    // check fail; entering while the guard is held would.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_entered.load());
  }
  // Joined after the guard is gone. Inside the block, the other thread would wait for the engine
  // and this one for the thread, forever.
  other.join();
  EXPECT_TRUE(second_entered.load());
}

TEST(Interface, TrackMeterOfAnUnknownTrackIsNothing) {
  EXPECT_FALSE(interface::get_track_meter("no-such-track.wav").has_value());
}

TEST(Errors, DisplayTexts) {
  EXPECT_EQ(to_string(VorlaError{NotAnAlbum{}}),
            "Not an album. Must be a directory with a matching json album description.");
  EXPECT_EQ(to_string(VorlaError{IoError{"Permission denied"}}), "Permission denied");
  EXPECT_EQ(to_string(VorlaError{DescriptionMalformed{"expected value at line 1 column 1"}}),
            "Album description malformed: expected value at line 1 column 1");
  EXPECT_STREQ(KillMessage::display, "Mixer recieved kill message");
  EXPECT_STREQ(KillMessage::debug, "KillMessage");
}

TEST(PathText, LastComponentAndQuoting) {
  struct Case {
    std::string_view path;
    std::optional<std::string> last;
  };
  // Trailing slashes and a trailing . are skipped, so a/. gives a, but a final .. has no name to
  // give and yields nothing, like the root and the empty path.
  const Case cases[] = {
      {"albums/night_walk", "night_walk"}, {"albums/night_walk/", "night_walk"}, {"night_walk", "night_walk"},
      {"/", std::nullopt},                 {"", std::nullopt},                   {"a/..", std::nullopt},
      {".", std::nullopt},                 {"a/.", "a"},                          {"/tmp//x//", "x"},
      {"my album", "my album"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_component(c.path), c.last) << c.path;

  EXPECT_EQ(quoted_text("night_walk"), "\"night_walk\"");
  EXPECT_EQ(quoted_text("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoted_text("tab\there\nnl\r\x01"), R"("tab\there\nnl\r\u{1}")");
  EXPECT_EQ(quoted_text("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quoted_text("bad\xFF"), R"("bad\xFF")");
}

}  // namespace

namespace {

TEST(EngineMirror, HoldsWhatWasHandedOverAndNothingThatWasDropped) {
  EngineRig rig;
  auto& engine = *rig.engine;
  // No mixer yet: every hand-over fails, and the mirror keeps its start values.
  LogCapture quiet("off");
  engine.update_velocity(3.0f);
  engine.resume();
  EXPECT_EQ(engine.mirror().velocity, 0.0f);
  EXPECT_FALSE(engine.mirror().playing);

  auto channels = rig.connect(4, 4, 2);
  engine.update_velocity(2.5f);
  engine.update_accel_magnitude(1.25f);
  EXPECT_EQ(engine.mirror().velocity, 2.5f);
  EXPECT_EQ(engine.mirror().acceleration, 1.25f);
  engine.update_velocity(9.0f);  // the trigger channel (capacity 2) is full: dropped
  EXPECT_EQ(engine.mirror().velocity, 2.5f);
  // Longitude is the first argument here, the reverse of command::Location. The trigger channel is
  // still full, yet the position is recorded: unlike velocity, it does not depend on a message
  // getting through.
  engine.update_location(-118.2f, 34.1f);
  ASSERT_TRUE(engine.mirror().location);
  EXPECT_EQ(engine.mirror().location->longitude, -118.2f);
  EXPECT_EQ(engine.mirror().location->latitude, 34.1f);
  engine.resume();
  EXPECT_TRUE(engine.mirror().playing);
  engine.pause();
  EXPECT_FALSE(engine.mirror().playing);
}

}  // namespace
