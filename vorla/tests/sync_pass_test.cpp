// Followers heard through the mixer: every sync trigger starts its followers once per pass of its
// leader, also where a pass ends on a block boundary and a wrapped event falls one frame past the
// block. The mixer is driven block by block and its output pulled through the render callback, so
// the tests compare exactly the samples a listener would hear.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.hpp"
#include "vorla/mixer.hpp"
#include "vorla/tracks/mem_track.hpp"

namespace {

namespace ae = vorla::audio_engines;
namespace vd = vorla_descriptions;
using namespace vorla::mixer;
using vorla::tracks::MemTrack;
using vorla::tracks::PlugInParameters;
using vorla::tracks::TrackType;
using vorla::tracks::TriggerType;

constexpr std::uint8_t LEADER_GROUP = 1;
constexpr std::uint8_t FOLLOWER_GROUP = 3;

// An output unit that renders only when the test pulls.
class PulledUnit final : public ae::OutputUnit {
 public:
  explicit PulledUnit(std::shared_ptr<ae::RenderCallback> callback) : callback_(std::move(callback)) {}
  std::expected<void, ae::OutputError> initialize() override { return {}; }
  std::expected<void, ae::OutputError> set_stream_format(const ae::StreamDescription& format) override {
    format_ = format;
    return {};
  }
  std::expected<ae::StreamDescription, ae::OutputError> get_stream_format() const override { return format_; }
  std::expected<void, ae::OutputError> set_render_callback(ae::RenderCallback callback) override {
    *callback_ = callback;
    return {};
  }
  std::expected<void, ae::OutputError> set_sample_rate(double rate) override {
    format_.sample_rate = rate;
    return {};
  }
  std::expected<void, ae::OutputError> start() override { return {}; }
  std::expected<void, ae::OutputError> stop() override { return {}; }
  std::expected<void, ae::OutputError> uninitialize() override { return {}; }

 private:
  std::shared_ptr<ae::RenderCallback> callback_;
  ae::StreamDescription format_{};
};

// A playing mixer over real memory tracks, and everything it played.
class Session {
 public:
  Session() {
    auto [control_tx, control_rx] = support::channel::bounded<MixerMessage>(CONTROL_CAPACITY);
    auto [update_tx, update_rx] = support::channel::bounded<TrackUpdateMessage>(UPDATE_CAPACITY);
    auto [trigger_tx, trigger_rx] = support::channel::bounded<TriggerMessage>(TRIGGER_CAPACITY);
    auto [meter_tx, meter_rx] = support::channel::bounded<vorla::metering::MeterMessage>(
        vorla::metering::METERING_CAPACITY);
    control_ = std::move(control_tx);
    update_ = std::move(update_tx);
    trigger_ = std::move(trigger_tx);
    meter_ = std::move(meter_rx);
    MixerPlatform platform;
    platform.make_output_unit = [callback = callback_]() -> std::expected<std::unique_ptr<ae::OutputUnit>, ae::OutputError> {
      return std::make_unique<PulledUnit>(callback);
    };
    platform.promote = [](std::uint32_t, double) -> std::expected<RtHandle, RtError> {
      return std::unexpected(RtError{EPERM, 0, ""});
    };
    auto created = Mixer::create(vorla::StreamSpec{},
                                 MixerChannels{std::move(control_rx), std::move(update_rx), std::move(trigger_rx),
                                               std::move(meter_tx)},
                                 std::move(platform));
    EXPECT_TRUE(created);
    if (created) mixer_ = std::move(*created);
  }

  void add(std::string tag, std::unique_ptr<MemTrack> track) { control(message::AddTrack{std::move(tag), std::move(track)}); }
  void control(MixerMessage message) {
    ASSERT_TRUE(control_.send(std::move(message)));
    ASSERT_TRUE(mixer_->execute_messages());
  }

  // Plays until at least `frames` frames came out of the unit; returns the first `frames`.
  std::vector<float> record(std::size_t frames) {
    std::vector<float> played;
    while (played.size() < frames * 2) {
      mixer_->push_next_block();
      std::vector<float> pulled(mixer_->ring_read_available(), 0.0f);
      callback_->render(callback_->context, pulled.data(), static_cast<std::uint32_t>(pulled.size() / 2));
      played.insert(played.end(), pulled.begin(), pulled.end());
      while (meter_.try_recv()) {
      }
    }
    played.resize(frames * 2);
    return played;
  }

 private:
  std::shared_ptr<ae::RenderCallback> callback_ = std::make_shared<ae::RenderCallback>();
  support::channel::Sender<MixerMessage> control_;
  support::channel::Sender<TrackUpdateMessage> update_;
  support::channel::Sender<TriggerMessage> trigger_;
  support::channel::Receiver<vorla::metering::MeterMessage> meter_;
  std::unique_ptr<Mixer> mixer_;
};

// Sample k holds (k + 1) / 64: a short figure whose every sample, and so its start, can be told.
std::vector<float> figure(std::size_t frames) {
  std::vector<float> samples(frames * 2);
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>(k + 1) / 64.0f;
  return samples;
}

vd::SyncTrigger trigger_at(std::uint64_t pos, std::uint8_t group) { return vd::SyncTrigger{pos, std::nullopt, group}; }

// A silent leader, so that only its followers are heard.
std::unique_ptr<MemTrack> leader(std::uint64_t frames, std::vector<vd::SyncTrigger> triggers, float hold_time = 0.0f) {
  auto track = std::make_unique<MemTrack>(std::vector<float>(frames * 2, 0.0f));
  track->set_track_type(TrackType::Leader);
  track->set_group_ids({LEADER_GROUP});
  track->set_sync_triggers(std::move(triggers));
  track->set_hold_time(hold_time);
  return track;
}

// A follower without max_triggers: up to 255 walkers, so a second start in one frame is heard.
std::unique_ptr<MemTrack> follower(std::uint8_t group, std::vector<float> samples) {
  auto track = std::make_unique<MemTrack>(std::move(samples));
  track->set_group_ids({group});
  PlugInParameters params;
  params.max_triggers.reset();
  track->set_params(params);
  return track;
}

// A silent track playing all along: every block is then a whole one, so the played samples keep
// their frame numbers even in blocks where nothing but a holding leader or a short follower plays.
std::unique_ptr<MemTrack> silent_bed(std::size_t frames) {
  auto track = std::make_unique<MemTrack>(std::vector<float>(frames * 2, 0.0f));
  track->trigger(TriggerType::SensorTrigger);
  return track;
}

// What the listener should hear: one copy of `samples` from every start frame on.
std::vector<float> copies_at(const std::vector<float>& samples, const std::vector<std::uint64_t>& start_frames,
                             std::size_t frames) {
  std::vector<float> mix(frames * 2, 0.0f);
  for (std::uint64_t start : start_frames) {
    for (std::size_t k = 0; k < samples.size() && start * 2 + k < mix.size(); ++k) mix[start * 2 + k] += samples[k];
  }
  return mix;
}

// One start per pass of `pass_frames`, `pos` frames into it, within `frames`.
std::vector<std::uint64_t> once_per_pass(std::uint64_t pass_frames, std::uint64_t pos, std::size_t frames) {
  std::vector<std::uint64_t> starts;
  for (std::uint64_t start = pos; start < frames; start += pass_frames) starts.push_back(start);
  return starts;
}

::testing::AssertionResult same_samples(const std::vector<float>& played, const std::vector<float>& expected,
                                        std::uint64_t pass_frames) {
  if (played.size() != expected.size()) {
    return ::testing::AssertionFailure() << played.size() << " samples played, " << expected.size() << " expected";
  }
  for (std::size_t k = 0; k < played.size(); ++k) {
    if (played[k] != expected[k]) {
      return ::testing::AssertionFailure() << "first difference at frame " << k / 2 << " (pass " << k / 2 / pass_frames
                                           << ", channel " << k % 2 << "): played " << played[k] << ", expected "
                                           << expected[k] << (played[k] == 2.0f * expected[k] ? " (doubled)" : "");
    }
  }
  return ::testing::AssertionSuccess();
}

class SyncPassTest : public ::testing::Test {
 protected:
  testing_support::LogCapture logs{"error"};
};

TEST_F(SyncPassTest, AFollowerAtTheBlockBoundaryStartsOncePerLoopOfTheLeader) {
  constexpr std::uint64_t LEADER_FRAMES = 1024;
  constexpr std::size_t FRAMES = 8 * LEADER_FRAMES;
  const std::vector<float> sound = figure(16);
  Session session;
  auto looping = leader(LEADER_FRAMES, {trigger_at(0, LEADER_GROUP), trigger_at(256, FOLLOWER_GROUP)});
  looping->trigger(TriggerType::SensorTrigger);
  session.add("leader.wav", std::move(looping));
  session.add("follower.wav", follower(FOLLOWER_GROUP, sound));
  session.add("bed.wav", silent_bed(FRAMES));
  session.control(message::Resume{});

  const std::vector<float> played = session.record(FRAMES);
  EXPECT_TRUE(same_samples(played, copies_at(sound, once_per_pass(LEADER_FRAMES, 256, FRAMES), FRAMES), LEADER_FRAMES));
}

TEST_F(SyncPassTest, AHoldingLeaderStartsItsFollowersOncePerPassAndKeepsTheirHoldRestarts) {
  constexpr std::uint64_t LEADER_FRAMES = 1024;
  constexpr std::size_t FRAMES = 8 * LEADER_FRAMES;
  const std::vector<float> sound = figure(16);
  Session session;
  // Starts without a walker: its first block puts it into Hold, where its position keeps running
  // and its triggers restart their groups as Hold restarts.
  auto holding = leader(LEADER_FRAMES, {trigger_at(256, FOLLOWER_GROUP)}, 10.0f);
  holding->set_start(true);
  session.add("leader.wav", std::move(holding));
  session.add("follower.wav", follower(FOLLOWER_GROUP, sound));
  // A second holding leader in the followers' group: a Hold restart leaves it silent in its Hold,
  // any other kind of start would make it heard.
  auto listener = std::make_unique<MemTrack>(std::vector<float>(4 * LEADER_FRAMES, 0.5f));
  listener->set_track_type(TrackType::Leader);
  listener->set_group_ids({FOLLOWER_GROUP});
  listener->set_hold_time(100.0f);
  listener->set_start(true);
  session.add("listener.wav", std::move(listener));
  session.add("bed.wav", silent_bed(FRAMES));
  session.control(message::Resume{});

  const std::vector<float> played = session.record(FRAMES);
  EXPECT_TRUE(same_samples(played, copies_at(sound, once_per_pass(LEADER_FRAMES, 256, FRAMES), FRAMES), LEADER_FRAMES));
}

TEST_F(SyncPassTest, ALeaderThatDoesNotRestartStillStartsTheFollowerItCarriedPastItsEnd) {
  constexpr std::uint64_t LEADER_FRAMES = 1024;
  constexpr std::size_t FRAMES = 3 * LEADER_FRAMES;
  const std::vector<float> sound = figure(16);
  Session session;
  auto once = leader(LEADER_FRAMES, {trigger_at(256, FOLLOWER_GROUP)});
  once->trigger(TriggerType::SensorTrigger);
  session.add("leader.wav", std::move(once));
  session.add("follower.wav", follower(FOLLOWER_GROUP, sound));
  session.add("bed.wav", silent_bed(FRAMES));
  session.control(message::Resume{});

  // Its own pass, then the event carried past the end of the leader's audio, one frame past the
  // block in which the leader ran out: both start the follower, each once.
  const std::vector<float> played = session.record(FRAMES);
  EXPECT_TRUE(same_samples(played, copies_at(sound, {256, LEADER_FRAMES + 256}, FRAMES), LEADER_FRAMES));
}

TEST_F(SyncPassTest, ALeaderStartedAgainAfterItWentDormantStartsItsFollowersAfresh) {
  constexpr std::uint64_t LEADER_FRAMES = 1024;
  constexpr std::size_t FRAMES = 3 * LEADER_FRAMES;
  constexpr std::uint8_t STARTER_GROUP = 2;
  const std::vector<float> sound = figure(16);
  Session session;
  auto once = leader(LEADER_FRAMES, {trigger_at(256, FOLLOWER_GROUP)});
  once->trigger(TriggerType::SensorTrigger);
  session.add("leader.wav", std::move(once));
  // Another leader starts the first one again at frame 1280, the block after the first one's
  // event carried past its end and it went Dormant.
  auto starter = std::make_unique<MemTrack>(std::vector<float>(2 * FRAMES, 0.0f));
  starter->set_track_type(TrackType::Leader);
  starter->set_group_ids({STARTER_GROUP});
  starter->set_sync_triggers(std::vector<vd::SyncTrigger>{trigger_at(LEADER_FRAMES + 256, LEADER_GROUP)});
  starter->trigger(TriggerType::SensorTrigger);
  session.add("starter.wav", std::move(starter));
  session.add("follower.wav", follower(FOLLOWER_GROUP, sound));
  session.add("bed.wav", silent_bed(FRAMES));
  session.control(message::Resume{});

  const std::vector<float> played = session.record(FRAMES);
  // Its first pass, the event it carried past its end, then its second pass from frame 1280 with
  // the event that pass carries past its end.
  const std::vector<std::uint64_t> starts{256, LEADER_FRAMES + 256, LEADER_FRAMES + 256 + 256,
                                          2 * LEADER_FRAMES + 256 + 256};
  EXPECT_TRUE(same_samples(played, copies_at(sound, starts, FRAMES), LEADER_FRAMES));
}

// Wherever a pass of the leader ends, its followers start once per pass: lengths that are a
// multiple of the block, and lengths whose passes end on a block boundary only now and then (every
// other pass for 1408 frames, every 32nd for 1000), with followers at every place a wrapped event
// can reach the block's end.
TEST_F(SyncPassTest, EveryTriggerStartsItsFollowerOncePerPassWhateverTheLeadersLength) {
  constexpr std::size_t PASSES = 40;
  const std::vector<float> sound = figure(4);
  for (bool holding : {false, true}) {
    for (std::uint64_t length : {512u, 700u, 768u, 1000u, 1024u, 1100u, 1408u, 1536u}) {
      // The places where some pass's wrapped event lands one frame past the block, and a few more.
      std::vector<std::uint64_t> positions{0, 1, 100, 255, 256};
      for (std::uint64_t pass = 1; pass <= PASSES && positions.size() < 10; ++pass) {
        const std::uint64_t pos = 256 - (pass * length) % 256;
        if (std::find(positions.begin(), positions.end(), pos) == positions.end()) positions.push_back(pos);
      }
      for (std::uint64_t pos : positions) {
        const std::size_t frames = PASSES * length;
        Session session;
        if (holding) {
          auto track = leader(length, {trigger_at(pos, FOLLOWER_GROUP)}, 10.0f);
          track->set_start(true);
          session.add("leader.wav", std::move(track));
        } else {
          auto track = leader(length, {trigger_at(0, LEADER_GROUP), trigger_at(pos, FOLLOWER_GROUP)});
          track->trigger(TriggerType::SensorTrigger);
          session.add("leader.wav", std::move(track));
        }
        session.add("follower.wav", follower(FOLLOWER_GROUP, sound));
        session.add("bed.wav", silent_bed(frames));
        session.control(message::Resume{});
        const std::vector<float> played = session.record(frames);
        EXPECT_TRUE(same_samples(played, copies_at(sound, once_per_pass(length, pos, frames), frames), length))
            << (holding ? "holding" : "looping") << " leader of " << length << " frames, follower at frame " << pos;
      }
    }
  }
}

}  // namespace
