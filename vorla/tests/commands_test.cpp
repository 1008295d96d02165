/*
 * Runs command values through command::apply and command::validate and checks what comes out.
 * apply works on the engine of an EngineRig; the test then reads the receivers returned by
 * rig.connect, the engine's mirror and the captured log to see what the command did. Without a
 * connect call first, a send ends as Disconnected, and the returned channels have to stay in scope
 * for as long as sends should succeed. validate needs no engine: it looks at the command alone and
 * answers with a refusal text or nothing.
 */
#include "vorla/commands.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "testing/log_capture.hpp"
#include "vorla/engine.hpp"

namespace {

namespace command = vorla::commands;
using testing::ElementsAre;
using testing_support::LogCapture;
using vorla::testing_rig::EngineRig;

// NaN fails every ordered comparison, so bounds tests such as v < 0 and v > 100 would both let it
// through; the validation table therefore feeds in non-finite values separately.
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Each command becomes the one message its engine operation sends, with its numbers as given.
TEST(ApplyCommand, EachCommandIsOneEngineOperationAndItsMessage) {
  LogCapture log("error");
  EngineRig rig;
  auto mixer = rig.connect();
  const std::vector<command::Command> commands = {
      command::Pause{},
      command::Resume{},
      command::SampleRate{44100.0f},
      command::TrackSettings{"bass.wav", 5, 0.25f, -1.0f},
      command::TrackPlugInParams{"bass.wav", 5, 3.0f, 4.0f},
      command::Velocity{-3.5f},  // any float: the engine takes what REST, console and IPC send
      command::Acceleration{250.0f},
  };
  for (const auto& made : commands) EXPECT_TRUE(command::apply(*rig.engine, made).has_value());
  EXPECT_TRUE(log.lines().empty());
  // Pause, Resume and SampleRate share the control channel; the two track commands go to update,
  // and the two readings show up in the mirror.
  EXPECT_EQ(mixer.control.len(), 3u);
  auto settings = mixer.update.try_recv();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->word, 5u);
  EXPECT_EQ(settings->value, 0.25f);
  EXPECT_EQ(settings->value2, -1.0f);
  auto params = mixer.update.try_recv();
  ASSERT_TRUE(params);
  // Settings and params travel as the same message type on one channel, and the top bit of word
  // tells them apart: 5 becomes 0x80000000 | 5 = 0x80000005.
  EXPECT_EQ(params->word, 0x80000005u);
  EXPECT_EQ(params->value2, 4.0f);
  EXPECT_EQ(rig.engine->mirror().velocity, -3.5f);
  EXPECT_EQ(rig.engine->mirror().acceleration, 250.0f);
  EXPECT_EQ(rig.engine->sample_rate(), 44100.0f);
}

// Not sent: the reason comes from the engine, whose error line stays as it was.
TEST(ApplyCommand, SaysWhyACommandWasNotSent) {
  {
    LogCapture log("error");
    EngineRig rig;  // no mixer yet
    const auto outcome = command::apply(*rig.engine, command::Velocity{1.0f});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().reason, command::NotSentReason::Disconnected);
    EXPECT_THAT(log.messages(),
                ElementsAre("Engine error sending TriggerVelocity message to mixer: sending on a disconnected channel"));
  }
  {
    LogCapture log("error");
    EngineRig rig;
    // Velocity and acceleration share the trigger channel, so with room for one the first reading
    // fills it and the second is refused. Dropping mixer early would give Disconnected in place of
    // ChannelFull.
    auto mixer = rig.connect(vorla::mixer::CONTROL_CAPACITY, vorla::mixer::UPDATE_CAPACITY, 1);
    EXPECT_TRUE(command::apply(*rig.engine, command::Velocity{1.0f}));
    const auto outcome = command::apply(*rig.engine, command::Acceleration{1.0f});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().reason, command::NotSentReason::ChannelFull);
    EXPECT_EQ(command::describe(outcome.error()), "the mixer's channel is full");
  }
  {
    EngineRig rig;
    auto mixer = rig.connect();
    // Latitude comes first in Location. The position reaches the mirror even though apply reports
    // NoTrigger, so this outcome does not mean that the engine ignored the reading.
    const auto outcome = command::apply(*rig.engine, command::Location{{34.0, -118.0}});
    ASSERT_FALSE(outcome) << "no album location was entered";
    EXPECT_EQ(outcome.error().reason, command::NotSentReason::NoTrigger);
    ASSERT_TRUE(rig.engine->mirror().location);
    EXPECT_EQ(rig.engine->mirror().location->latitude, 34.0);
    EXPECT_EQ(rig.engine->mirror().location->longitude, -118.0);
  }
  {
    LogCapture log("error");
    EngineRig rig;
    const auto outcome = command::apply(*rig.engine, command::LoadAlbum{"/no/such/album"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().reason, command::NotSentReason::LoadFailed);
    ASSERT_TRUE(outcome.error().error);
    EXPECT_EQ(command::describe(outcome.error()), vorla::to_string(*outcome.error().error));
    EXPECT_THAT(log.messages(), ElementsAre(command::describe(outcome.error())));
  }
}

// nullopt stands for accepted. Both ends of a range belong to it: velocity 0 and 100 pass, as do
// latitude 90 and longitude -180, while 100.5 is refused. Finiteness has to win over the range,
// since -inf is reported as not finite and not as negative.
TEST(ValidateCommand, ReadingsOutOfRangeAreRefusedWithTheirReason) {
  struct Case {
    command::Command made;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {command::Velocity{0.0f}, std::nullopt},
      {command::Velocity{100.0f}, std::nullopt},
      {command::Velocity{1.5f}, std::nullopt},
      {command::Velocity{-0.5f}, "velocity -0.5 m/s is negative"},
      {command::Velocity{100.5f}, "velocity 100.5 m/s is above 100 m/s"},
      {command::Velocity{NaN}, "velocity NaN is not a finite number"},
      {command::Velocity{INF}, "velocity inf is not a finite number"},
      {command::Acceleration{9.80665f}, std::nullopt},
      {command::Acceleration{-1.0f}, "acceleration -1 m/s^2 is negative"},
      {command::Acceleration{101.0f}, "acceleration 101 m/s^2 is above 100 m/s^2"},
      {command::Acceleration{-INF}, "acceleration -inf is not a finite number"},
      {command::Location{{90.0, -180.0}}, std::nullopt},
      {command::Location{{-90.0, 180.0}}, std::nullopt},
      {command::Location{{90.5, 0.0}}, "latitude 90.5 is not within -90..90"},
      {command::Location{{0.0, -180.5}}, "longitude -180.5 is not within -180..180"},
      {command::Location{{std::nan(""), 1.0}}, "position nan, 1 is not finite"},
      // Commands other than readings have no range here.
      {command::SampleRate{-1.0f}, std::nullopt},
      {command::TrackSettings{"a.wav", 1, NaN, INF}, std::nullopt},
      {command::Pause{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command::validate(c.made), c.refusal) << c.made.index() << " " << c.refusal.value_or("accepted");
  }
}

}  // namespace
