#pragma once
// The mixer under test with a fake output unit and scripted tracks: what every mixer test file
// shares. The tests drive the mixer by hand, one message or block at a time.
#include "vorla/mixer.hpp"

// GCC 12 at -O2 reports members of the large meter-message variant and of std::optional locals
// in these test bodies as maybe uninitialised after inlining; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/logging.hpp"
#include "testing/allocations.hpp"
#include "testing/log_capture.hpp"
#include "vorla/tracks/mem_track.hpp"

namespace mixer_rig {

namespace ae = vorla::audio_engines;
using namespace vorla::mixer;
using vorla::StreamSpec;
using vorla::tracks::BLOCK_SAMPLES;
using vorla::tracks::EngineData;
using vorla::tracks::LoopPlayBack;
using vorla::tracks::ParameterUpdate;
using vorla::tracks::PlugInFn;
using vorla::tracks::PlugInParameters;
using vorla::tracks::Sensor;
using vorla::tracks::SyncEvent;
using vorla::tracks::Track;
using vorla::tracks::TrackState;
using vorla::tracks::TrackType;
using vorla::tracks::TriggerType;
using vorla::tracks::UpdateValues;
using vorla_descriptions::UpdateFlags;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What every fake unit made by one factory did, and the failures it should report.
struct UnitRecord {
  std::atomic<int> created{0};
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> uninitialized{0};
  std::atomic<bool> running{false};
  std::vector<double> rates_set;
  ae::StreamDescription format{};
  ae::RenderCallback callback{};
  bool fail_create = false;
  bool fail_initialize = false;
  bool fail_set_format = false;
  bool report_integer_output = false;
  bool fail_start = false;
  bool fail_stop = false;
  bool fail_rate = false;
};

// An output unit whose pulls the test makes by hand, on whatever thread it likes.
class FakeOutputUnit final : public ae::OutputUnit {
 public:
  explicit FakeOutputUnit(std::shared_ptr<UnitRecord> record) : record_(std::move(record)) {}

  std::expected<void, ae::OutputError> initialize() override {
    if (record_->fail_initialize) return std::unexpected(ae::OutputError{"no hardware"});
    return {};
  }
  std::expected<void, ae::OutputError> set_stream_format(const ae::StreamDescription& format) override {
    if (record_->fail_set_format) return std::unexpected(ae::OutputError{"format refused"});
    record_->format = format;
    return {};
  }
  std::expected<ae::StreamDescription, ae::OutputError> get_stream_format() const override {
    ae::StreamDescription format = record_->format;
    if (record_->report_integer_output) format.format_flags = ae::StreamDescription::FLAG_IS_PACKED;
    return format;
  }
  std::expected<void, ae::OutputError> set_render_callback(ae::RenderCallback callback) override {
    record_->callback = callback;
    return {};
  }
  std::expected<void, ae::OutputError> set_sample_rate(double rate) override {
    if (record_->fail_rate) return std::unexpected(ae::OutputError{"rate refused"});
    record_->rates_set.push_back(rate);
    record_->format.sample_rate = rate;
    return {};
  }
  std::expected<void, ae::OutputError> start() override {
    if (record_->fail_start) return std::unexpected(ae::OutputError{"start refused"});
    ++record_->started;
    record_->running = true;
    return {};
  }
  std::expected<void, ae::OutputError> stop() override {
    if (record_->fail_stop) return std::unexpected(ae::OutputError{"stop refused"});
    ++record_->stopped;
    record_->running = false;
    return {};
  }
  std::expected<void, ae::OutputError> uninitialize() override {
    ++record_->uninitialized;
    record_->running = false;
    return {};
  }

 private:
  std::shared_ptr<UnitRecord> record_;
};

// Pulls `frames` frames through the newest unit's render callback, as the platform would.
inline std::vector<float> pull(UnitRecord& record, std::uint32_t frames) {
  std::vector<float> buffer(static_cast<std::size_t>(frames) * 2, 0.0f);
  record.callback.render(record.callback.context, buffer.data(), frames);
  return buffer;
}

// A scripted track: once triggered it plays `source` from the start (one walker, restarted by
// every trigger), and goes Dormant on the block after it ran out, as a memory track does. A
// leader hands out one scripted list of sync events per block.
class FakeTrack final : public Track {
 public:
  std::vector<float> source;
  TrackState state = TrackState::Dormant;
  TrackType type = TrackType::Group;
  std::optional<Sensor> sensor;
  LoopPlayBack loop_playback{};
  std::vector<std::uint8_t> groups;
  std::optional<std::vector<std::int64_t>> locations;
  std::optional<PlugInParameters> parameters;
  std::uint64_t walkers = 0;
  std::uint64_t loops = 0;
  std::uint64_t blocks_sampled = 0;  // calls of sample(): the blocks the mixer made while it plays
  std::vector<std::vector<SyncEvent>> scripted_events;  // one entry per block, then none
  std::vector<std::pair<std::uint64_t, TriggerType>> triggered;
  std::vector<std::uint32_t> settings_updates;
  std::vector<ParameterUpdate> parameter_updates;

  void add_plug_in(PlugInFn) override {}
  void set_params(PlugInParameters params) override { parameters = params; }
  void set_num_channels(std::uint8_t) override {}
  void set_start(bool start) override { state = start ? TrackState::Playing : TrackState::Dormant; }
  std::span<const float, BLOCK_SAMPLES> samples_buf() const override { return std::span<const float, BLOCK_SAMPLES>(block_); }
  std::uint64_t buf_fill() const override { return fill_; }
  TrackState track_state() const override { return state; }
  TrackType track_type() const override { return type; }
  std::optional<Sensor> get_trigger_sensor() const override { return sensor; }
  LoopPlayBack playback() const override { return loop_playback; }
  void trigger(TriggerType trigger_type) override { trigger_sync(0, trigger_type); }
  void trigger_sync(std::uint64_t offset, TriggerType trigger_type) override {
    triggered.emplace_back(offset, trigger_type);
    state = TrackState::Playing;
    ++walkers;
    read_pos_ = 0;
  }
  std::uint64_t num_triggers() const override { return walkers; }
  std::uint64_t num_loops() const override { return loops; }
  const PlugInParameters* params() const override { return parameters ? &*parameters : nullptr; }
  void update_track(ParameterUpdate kind, UpdateValues) override { parameter_updates.push_back(kind); }
  void update_track_settings(std::uint32_t word, UpdateValues) override { settings_updates.push_back(word); }
  void upcoming_sync(const EngineData&, std::vector<SyncEvent>& out) override {
    if (next_script_ < scripted_events.size()) {
      const auto& events = scripted_events[next_script_++];
      out.insert(out.end(), events.begin(), events.end());
    }
  }
  std::span<const std::uint8_t> group_ids() const override { return groups; }
  const std::vector<std::int64_t>* location_ids() const override { return locations ? &*locations : nullptr; }
  vorla::tracks::WalkerPositions positions() const noexcept override {
    return walkers > 0 ? vorla::tracks::WalkerPositions{read_pos_} : vorla::tracks::WalkerPositions{};
  }
  void sample(const EngineData&) noexcept override {
    ++blocks_sampled;
    block_.fill(0.0f);
    fill_ = 0;
    if (type == TrackType::Leader && source.empty()) return;  // a silent leader keeps emitting events
    if (walkers == 0) {
      state = TrackState::Dormant;
      return;
    }
    const std::size_t count = std::min<std::size_t>(BLOCK_SAMPLES, source.size() - read_pos_);
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(read_pos_), count, block_.begin());
    read_pos_ += count;
    fill_ = count;
    if (read_pos_ == source.size()) walkers = 0;
  }

 private:
  std::array<float, BLOCK_SAMPLES> block_{};
  std::uint64_t fill_ = 0;
  std::uint64_t read_pos_ = 0;
  std::size_t next_script_ = 0;
};

inline std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }
// Sample k holds (k + 1) / 65536: every sample distinct, exact in a float.
inline std::vector<float> ramp(std::size_t count, std::size_t first = 0) {
  std::vector<float> samples(count);
  for (std::size_t k = 0; k < count; ++k) samples[k] = static_cast<float>(first + k + 1) / 65536.0f;
  return samples;
}

struct Harness {
  std::shared_ptr<UnitRecord> record = std::make_shared<UnitRecord>();
  support::channel::Sender<MixerMessage> control;
  support::channel::Sender<TrackUpdateMessage> update;
  support::channel::Sender<TriggerMessage> trigger;
  support::channel::Receiver<vorla::metering::MeterMessage> meter;
  support::channel::Sender<vorla::metering::MeterMessage> meter_sender;  // a second sender, to fill it
  std::unique_ptr<Mixer> mixer;
  std::vector<FakeTrack*> tracks;  // owned by the mixer
  std::atomic<int> promotions{0};
  bool tracks_follow = false;  // as the engine's mixers are made: see MixerChannels
  std::function<std::expected<RtHandle, RtError>()> promote = [] {
    return std::expected<RtHandle, RtError>(std::unexpected(RtError{EPERM, 30, ""}));
  };

  // The clock of the mixer's rate-limited reports.
  std::chrono::steady_clock::time_point (*now)() noexcept = &std::chrono::steady_clock::now;

  // Builds the mixer; returns its creation error, if any.
  std::optional<MixerError> build(StreamSpec format = {}) {
    auto [control_tx, control_rx] = support::channel::bounded<MixerMessage>(CONTROL_CAPACITY);
    auto [update_tx, update_rx] = support::channel::bounded<TrackUpdateMessage>(UPDATE_CAPACITY);
    auto [trigger_tx, trigger_rx] = support::channel::bounded<TriggerMessage>(TRIGGER_CAPACITY);
    auto [meter_tx, meter_rx] = support::channel::bounded<vorla::metering::MeterMessage>(vorla::metering::METERING_CAPACITY);
    control = std::move(control_tx);
    update = std::move(update_tx);
    trigger = std::move(trigger_tx);
    meter = std::move(meter_rx);
    meter_sender = meter_tx;
    MixerPlatform platform;
    platform.now = now;
    platform.make_output_unit = [record = record]() -> std::expected<std::unique_ptr<ae::OutputUnit>, ae::OutputError> {
      if (record->fail_create) return std::unexpected(ae::OutputError{"component missing"});
      ++record->created;
      return std::make_unique<FakeOutputUnit>(record);
    };
    platform.promote = [this](std::uint32_t, double) {
      ++promotions;
      return promote();
    };
    auto created = Mixer::create(format, MixerChannels{std::move(control_rx), std::move(update_rx), std::move(trigger_rx),
                                                        std::move(meter_tx), tracks_follow},
                                 std::move(platform));
    if (!created) return created.error();
    mixer = std::move(*created);
    return std::nullopt;
  }

  FakeTrack& add(std::string tag, FakeTrack track = {}) {
    auto owned = std::make_unique<FakeTrack>(std::move(track));
    FakeTrack* raw = owned.get();
    EXPECT_TRUE(control.send(message::AddTrack{std::move(tag), std::move(owned)}));
    EXPECT_TRUE(mixer->execute_messages());
    tracks.push_back(raw);
    return *raw;
  }
  void control_message(MixerMessage message) {
    ASSERT_TRUE(control.send(std::move(message)));
    ASSERT_TRUE(mixer->execute_messages());
  }
  void trigger_message(TriggerMessage message) {
    ASSERT_TRUE(trigger.send(std::move(message)));
    ASSERT_TRUE(mixer->execute_messages());
  }
  void update_message(std::string tag, std::uint32_t word, float value, float value2) {
    ASSERT_TRUE(update.send(TrackUpdateMessage{std::move(tag), word, value, value2}));
    ASSERT_TRUE(mixer->execute_messages());
  }
  // Consumes exactly what the ring holds, through the unit's render callback.
  std::vector<float> drain() {
    const std::size_t available = mixer->ring_read_available();
    return pull(*record, static_cast<std::uint32_t>(available / 2));
  }
  // One playing pass and what it pushed.
  std::vector<float> block() {
    mixer->push_next_block();
    return drain();
  }
  std::vector<vorla::metering::MeterMessage> meter_messages() {
    std::vector<vorla::metering::MeterMessage> messages;
    while (auto message = meter.try_recv()) messages.push_back(std::move(*message));
    return messages;
  }
};

// A leader that emits one scripted event list, then silence; followers in group 4.
struct SyncFixture {
  FakeTrack leader() {
    FakeTrack track;
    track.type = TrackType::Leader;
    track.state = TrackState::Playing;
    track.groups = {1};
    return track;
  }
};

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(harness.build()); }

  Harness harness;
  testing_support::LogCapture logs{"debug,vorla::mixer=trace"};
};

}  // namespace mixer_rig
