/*
 * Drives a Mixer by hand, mostly on the test's own thread, and checks what it pushes, logs and
 * reports. A Harness builds it with bounded channels and a fake output unit; messages are sent and
 * applied at once with execute_messages(), push_next_block() samples the scripted tracks into the
 * ring, and pull() takes them out through the render callback. One UnitRecord is shared by the
 * test and the fake units, so calls can be counted and failures switched on from outside. The
 * harness must be built before use, and Resume starts the unit.
 */
#include "vorla/mixer.hpp"

// GCC 12 at -O2 reports members of the large meter-message variant and of std::optional locals
// in these test bodies as maybe uninitialised after inlining; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/line_queue.hpp"
#include "support/logging.hpp"
#include "testing/allocations.hpp"
#include "testing/log_capture.hpp"
#include "vorla/tracks/mem_track.hpp"

namespace {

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
  // The counters and `running` are atomic because the unit can be started on another thread, as in
  // the thread loop tests, while the test polls them.
  std::atomic<int> created{0};
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> uninitialized{0};
  std::atomic<bool> running{false};
  std::vector<double> rates_set;
  ae::StreamDescription format{};
  ae::RenderCallback callback{};
  // The fail_ flags are read at each call and not at construction, so a test can let the first
  // calls pass and refuse a later one.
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
  // Shared ownership keeps the record readable after Stop has released the unit.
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
  // With report_integer_output set, the returned copy carries only the packed flag and so no
  // longer claims to be float, while the stored format stays as it was set. Only a caller that
  // reads the format back can notice, which is what the "callback" creation failure depends on.
  std::expected<ae::StreamDescription, ae::OutputError> get_stream_format() const override {
    ae::StreamDescription format = record_->format;
    if (record_->report_integer_output) format.format_flags = ae::StreamDescription::FLAG_IS_PACKED;
    return format;
  }
  std::expected<void, ae::OutputError> set_render_callback(ae::RenderCallback callback) override {
    record_->callback = callback;
    return {};
  }
  // A refused rate leaves no trace in rates_set or the format. An accepted one also changes the
  // stored format, so get_stream_format() reports the rate in force.
  std::expected<void, ae::OutputError> set_sample_rate(double rate) override {
    if (record_->fail_rate) return std::unexpected(ae::OutputError{"rate refused"});
    record_->rates_set.push_back(rate);
    record_->format.sample_rate = rate;
    return {};
  }
  // `running` is set after the count, so a thread that waits for it finds `started` already
  // raised.
  std::expected<void, ae::OutputError> start() override {
    if (record_->fail_start) return std::unexpected(ae::OutputError{"start refused"});
    ++record_->started;
    record_->running = true;
    return {};
  }
  // A refused stop is not counted and leaves `running` true, as a device that kept going would.
  std::expected<void, ae::OutputError> stop() override {
    if (record_->fail_stop) return std::unexpected(ae::OutputError{"stop refused"});
    ++record_->stopped;
    record_->running = false;
    return {};
  }
  // Counted apart from stop(): releasing a unit ends `running` but adds nothing to `stopped`.
  std::expected<void, ae::OutputError> uninitialize() override {
    ++record_->uninitialized;
    record_->running = false;
    return {};
  }

 private:
  std::shared_ptr<UnitRecord> record_;
};

// Pulls `frames` frames through the newest unit's render callback, as the platform would.
std::vector<float> pull(UnitRecord& record, std::uint32_t frames) {
  // Two floats per frame for interleaved stereo. The buffer starts as zeros, so frames that a
  // callback does not touch read as silence.
  std::vector<float> buffer(static_cast<std::size_t>(frames) * 2, 0.0f);
  record.callback.render(record.callback.context, buffer.data(), frames);
  return buffer;
}

// A scripted track: once triggered it plays `source` from the start (one walker, restarted by
// every trigger), and goes Dormant on the block after it ran out, as a memory track does. A
// leader hands out one scripted list of sync events per block.
class FakeTrack final : public Track {
 public:
  // Interleaved samples to play; the length decides in which block the track ends. A triggered
  // track that is no leader and has an empty source ends in its first block with a fill of 0.
  std::vector<float> source;
  TrackState state = TrackState::Dormant;
  TrackType type = TrackType::Group;
  std::optional<Sensor> sensor;
  LoopPlayBack loop_playback{};
  std::vector<std::uint8_t> groups;
  std::optional<std::vector<std::int64_t>> locations;
  // Left empty, params() returns null, which is how a track without rules looks to the mixer.
  std::optional<PlugInParameters> parameters;
  // Public so that a test can make a track look full without playing it.
  std::uint64_t walkers = 0;
  std::uint64_t loops = 0;
  std::vector<std::vector<SyncEvent>> scripted_events;  // one entry per block, then none
  std::vector<std::pair<std::uint64_t, TriggerType>> triggered;
  std::vector<std::uint32_t> settings_updates;
  std::vector<ParameterUpdate> parameter_updates;

  void add_plug_in(PlugInFn) override {}
  void set_params(PlugInParameters params) override { parameters = params; }
  void set_num_channels(std::uint8_t) override {}
  void set_start(bool start) override { state = start ? TrackState::Playing : TrackState::Dormant; }
  // The span covers a whole block whatever was played; only the first buf_fill() samples come from
  // the source, and sample() leaves the rest at zero.
  std::span<const float, BLOCK_SAMPLES> samples_buf() const override { return std::span<const float, BLOCK_SAMPLES>(block_); }
  std::uint64_t buf_fill() const override { return fill_; }
  TrackState track_state() const override { return state; }
  TrackType track_type() const override { return type; }
  std::optional<Sensor> get_trigger_sensor() const override { return sensor; }
  LoopPlayBack playback() const override { return loop_playback; }
  void trigger(TriggerType trigger_type) override { trigger_sync(0, trigger_type); }
  // The offset is only recorded: playback restarts from the source's first sample at the start of
  // the block. `walkers` goes up with each trigger although there is a single read position, so a
  // limit check can see several walkers while one is heard.
  void trigger_sync(std::uint64_t offset, TriggerType trigger_type) override {
    triggered.emplace_back(offset, trigger_type);
    state = TrackState::Playing;
    ++walkers;
    read_pos_ = 0;
  }
  std::uint64_t num_triggers() const override { return walkers; }
  std::uint64_t num_loops() const override { return loops; }
  // Points into this track's own optional, so the pointer is good only while the track lives and
  // `parameters` keeps its value.
  const PlugInParameters* params() const override { return parameters ? &*parameters : nullptr; }
  // Keeps the kind and drops the values. `parameters` therefore stays as the test set it, and
  // tests that compare reported rules rely on that.
  void update_track(ParameterUpdate kind, UpdateValues) override { parameter_updates.push_back(kind); }
  void update_track_settings(std::uint32_t word, UpdateValues) override { settings_updates.push_back(word); }
  // Each call uses up one script entry, even an empty one, so the nth entry belongs to the nth
  // call. Events are appended and what `out` already holds is kept.
  void upcoming_sync(const EngineData&, std::vector<SyncEvent>& out) override {
    if (next_script_ < scripted_events.size()) {
      const auto& events = scripted_events[next_script_++];
      out.insert(out.end(), events.begin(), events.end());
    }
  }
  std::span<const std::uint8_t> group_ids() const override { return groups; }
  const std::vector<std::int64_t>* location_ids() const override { return locations ? &*locations : nullptr; }
  // Gives the read position reached by the last sample() call, which is 512 after one full block.
  // Once the source has run out `walkers` is 0 and the list is empty, even though the state still
  // says Playing.
  vorla::tracks::WalkerPositions positions() const noexcept override {
    return walkers > 0 ? vorla::tracks::WalkerPositions{read_pos_} : vorla::tracks::WalkerPositions{};
  }
  void sample(const EngineData&) noexcept override {
    block_.fill(0.0f);
    fill_ = 0;
    // Returning before the walker check keeps the leader Playing. Without this it would fall
    // Dormant in its first block, and Dormant leaders have their events ignored.
    if (type == TrackType::Leader && source.empty()) return;  // a silent leader keeps emitting events
    if (walkers == 0) {
      state = TrackState::Dormant;
      return;
    }
    const std::size_t count = std::min<std::size_t>(BLOCK_SAMPLES, source.size() - read_pos_);
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(read_pos_), count, block_.begin());
    read_pos_ += count;
    fill_ = count;
    // The state stays Playing for this last block, so that its samples are still mixed and
    // metered. With 812 samples the blocks fill 512 and 300; the third call finds no walkers,
    // turns the track Dormant and leaves the fill at 0.
    if (read_pos_ == source.size()) walkers = 0;
  }

 private:
  std::array<float, BLOCK_SAMPLES> block_{};
  std::uint64_t fill_ = 0;
  std::uint64_t read_pos_ = 0;
  std::size_t next_script_ = 0;
};

std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }
// Sample k holds (k + 1) / 65536: every sample distinct, exact in a float.
std::vector<float> ramp(std::size_t count, std::size_t first = 0) {
  // The longest ramp in these tests has 512 * 40 samples and ends at 20480 / 65536 = 0.3125. That
  // lies inside the unit range, so clamping cannot alter a ramp and outputs can be compared for
  // equality.
  std::vector<float> samples(count);
  for (std::size_t k = 0; k < count; ++k) samples[k] = static_cast<float>(first + k + 1) / 65536.0f;
  return samples;
}

// Holds the test's ends of the four channels, the unit record and the mixer. build() hands the
// mixer a promote hook that captures `this`, so a Harness must stay at its address once built.
struct Harness {
  std::shared_ptr<UnitRecord> record = std::make_shared<UnitRecord>();
  support::channel::Sender<MixerMessage> control;
  support::channel::Sender<TrackUpdateMessage> update;
  support::channel::Sender<TriggerMessage> trigger;
  support::channel::Receiver<vorla::metering::MeterMessage> meter;
  support::channel::Sender<vorla::metering::MeterMessage> meter_sender;  // a second sender, to fill it
  std::unique_ptr<Mixer> mixer;
  // Must not be used once Stop has emptied the mixer's track list or the mixer has been destroyed.
  std::vector<FakeTrack*> tracks;  // owned by the mixer
  std::atomic<int> promotions{0};
  // Refuses by default, so ordinary tests run without realtime priority. build() reaches this
  // through `this` at each attempt, which lets a test replace it after the mixer exists.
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
    // Copied before meter_tx is moved to the mixer below; after that move there would be no usable
    // sender left to copy.
    meter_sender = meter_tx;
    MixerPlatform platform;
    // Copied by value, unlike `promote`: a test clock must be set before build(), since changing
    // `now` later has no effect on this mixer.
    platform.now = now;
    // The factory keeps its own reference to the record and is used again when Resume follows
    // Stop, so one record counts the units of the whole harness. A refused creation is not counted
    // in `created`.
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
                                                        std::move(meter_tx)},
                                 std::move(platform));
    // On failure `mixer` stays null, and what remains to inspect is the error and the harness's
    // own channel ends.
    if (!created) return created.error();
    mixer = std::move(*created);
    return std::nullopt;
  }

  // Moves the track to the heap, keeps a raw pointer for the test and sends the owner as a
  // message, which is applied at once so that the track is in the mixer's list on return. EXPECT
  // is used here because ASSERT needs a function that returns void.
  FakeTrack& add(std::string tag, FakeTrack track = {}) {
    auto owned = std::make_unique<FakeTrack>(std::move(track));
    FakeTrack* raw = owned.get();
    EXPECT_TRUE(control.send(message::AddTrack{std::move(tag), std::move(owned)}));
    EXPECT_TRUE(mixer->execute_messages());
    tracks.push_back(raw);
    return *raw;
  }
  // A failing ASSERT leaves only this helper, and the calling test carries on after it.
  void control_message(MixerMessage message) {
    ASSERT_TRUE(control.send(std::move(message)));
    ASSERT_TRUE(mixer->execute_messages());
  }
  void trigger_message(TriggerMessage message) {
    ASSERT_TRUE(trigger.send(std::move(message)));
    ASSERT_TRUE(mixer->execute_messages());
  }
  // `word` holds the flags that say what to change. In TRACK_GROUP words `value2` is the group id,
  // and `value` is the index that a swap works on.
  void update_message(std::string tag, std::uint32_t word, float value, float value2) {
    ASSERT_TRUE(update.send(TrackUpdateMessage{std::move(tag), word, value, value2}));
    ASSERT_TRUE(mixer->execute_messages());
  }
  // Consumes exactly what the ring holds, through the unit's render callback.
  std::vector<float> drain() {
    // Asking for more than is there would make the callback wait for the missing samples. The ring
    // holds interleaved stereo, so 512 samples are 256 frames.
    const std::size_t available = mixer->ring_read_available();
    return pull(*record, static_cast<std::uint32_t>(available / 2));
  }
  // One playing pass and what it pushed.
  std::vector<float> block() {
    // Draining after the pass leaves the ring empty, so the next pass finds room for a whole
    // block.
    mixer->push_next_block();
    return drain();
  }
  std::vector<vorla::metering::MeterMessage> meter_messages() {
    // Takes what is waiting without blocking, and thereby frees the channel again after a test has
    // filled it.
    std::vector<vorla::metering::MeterMessage> messages;
    while (auto message = meter.try_recv()) messages.push_back(std::move(*message));
    return messages;
  }
};

// The members exist before SetUp() runs, so `logs` already captures when the mixer is built and
// the creation lines can be checked too.
class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(harness.build()); }

  Harness harness;
  testing_support::LogCapture logs{"debug,vorla::mixer=trace"};
};

// The ring of 1024 samples holds two blocks of 512. Creation sets the unit's format but leaves
// starting it to Resume, so `created` is 1 while `started` is 0.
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

// One way for creation to fail: `arrange` switches it on in the record and `line` is the log line
// it must leave. A plain function pointer suffices because the lambdas capture nothing.
struct CreationFailure {
  const char* name;
  void (*arrange)(UnitRecord&);
  const char* line;
};

class MixerCreationFailure : public ::testing::TestWithParam<CreationFailure> {};

// The failure is arranged before build(), since the unit is made and set up there. Lines and count
// are copied out before logs.reset() ends the capture, and the assertions work on the copies.
TEST_P(MixerCreationFailure, EndsTheMixerWithOneErrorLine) {
  std::optional<testing_support::LogCapture> logs(std::in_place, "error");
  Harness harness;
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

// The rows go through the steps of setting up a unit: making it, initialising it, setting its
// format and installing the callback. In the last row set_stream_format() succeeds and the failure
// comes from the format read back, which lacks the float flag.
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

// The track has samples but was not triggered, so its 0.5 must not be heard. The mixer still
// pushes 512 zeros per pass, which keeps the output fed while nothing plays.
TEST_F(MixerTest, WithoutActiveTracksEveryPassPushesAFullBlockOfSilence) {
  FakeTrack dormant;
  dormant.source = constant(600, 0.5f);
  harness.add("dormant.wav", std::move(dormant));
  harness.control_message(message::Resume{});
  for (int pass = 0; pass < 3; ++pass) {
    auto pushed = harness.block();
    ASSERT_EQ(pushed.size(), 512u);
    EXPECT_TRUE(std::all_of(pushed.begin(), pushed.end(), [](float s) { return s == 0.0f; }));
  }
}

struct ClampCase {
  float first;
  float second;
  float expected;
  std::size_t length = 512;  // a length that is no multiple of the vector width checks the tail too
};
class MixerClamp : public MixerTest, public ::testing::WithParamInterface<ClampCase> {};

// Both tracks play constants, so each pushed sample must equal the clamped sum: 0.8 + 0.8 gives
// 1.6 and comes out as 1.0. The number pushed follows the length of the tracks, 300 in the rows
// that set it.
TEST_P(MixerClamp, SumsTracksAndClampsToTheUnitRange) {
  for (float value : {GetParam().first, GetParam().second}) {
    FakeTrack track;
    track.source = constant(GetParam().length, value);
    // The current size of `tracks` gives the tags t0.wav and t1.wav. The fake starts Dormant, so
    // it has to be triggered to take part in the sum.
    harness.add("t" + std::to_string(harness.tracks.size()) + ".wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  }
  harness.control_message(message::Resume{});
  auto pushed = harness.block();
  ASSERT_EQ(pushed.size(), GetParam().length);
  for (float sample : pushed) ASSERT_FLOAT_EQ(sample, GetParam().expected);
}

constexpr float INF = std::numeric_limits<float>::infinity();
// INF + 0.5 is still infinite and is clamped to 1.0, whereas INF + -INF is NaN and must come out
// as 0.0. NaN compares false with both bounds, so comparing with the bounds alone would not catch
// it.
INSTANTIATE_TEST_SUITE_P(Sums, MixerClamp,
                         ::testing::Values(ClampCase{0.8f, 0.8f, 1.0f}, ClampCase{-0.8f, -0.8f, -1.0f},
                                           ClampCase{0.25f, 0.5f, 0.75f}, ClampCase{0.9f, -0.4f, 0.5f},
                                           ClampCase{INF, 0.5f, 1.0f}, ClampCase{-INF, 0.5f, -1.0f},
                                           // NaN in the mix comes out as silence, never as NaN.
                                           ClampCase{std::nanf(""), 0.5f, 0.0f}, ClampCase{INF, -INF, 0.0f},
                                           ClampCase{std::nanf(""), 0.5f, 0.0f, 300},
                                           ClampCase{0.8f, 0.8f, 1.0f, 300}));

// 812 samples make a block of 512 and one of 300. The short block is pushed without padding, so no
// gap of zeros is put behind the last sample; silence begins with a pass of its own.
TEST_F(MixerTest, ATrackEndingInsideABlockPushesOnlyItsSamplesAndTheNextPassStartsANewBlock) {
  FakeTrack track;
  track.source = ramp(512 + 300);
  auto expected = track.source;
  harness.add("short.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});

  auto first = harness.block();
  auto second = harness.block();
  auto third = harness.block();
  ASSERT_EQ(first.size(), 512u);
  ASSERT_EQ(second.size(), 300u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), expected.begin() + 512));
  ASSERT_EQ(third.size(), 512u) << "the track went Dormant: a block of silence";
  EXPECT_TRUE(std::all_of(third.begin(), third.end(), [](float s) { return s == 0.0f; }));
}

// Two blocks fill the ring. Pulling 100 frames frees 200 samples, so the third block goes out as
// 200 and later 312. Together 200 + 1024 + 312 = 1536 samples, three blocks, must match the ramp
// with nothing lost or repeated at the split.
TEST_F(MixerTest, AFullRingKeepsTheRestOfTheBlockForTheNextPass) {
  FakeTrack track;
  track.source = ramp(512 * 4);
  auto expected = track.source;
  harness.add("long.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});

  EXPECT_EQ(harness.mixer->push_next_block(), 512u);
  EXPECT_EQ(harness.mixer->push_next_block(), 512u);
  EXPECT_EQ(harness.mixer->push_next_block(), 0u) << "the 1024-sample ring is full; the pass waits briefly";
  std::vector<float> played = pull(*harness.record, 100);  // 200 samples leave room for part of a block
  EXPECT_EQ(harness.mixer->push_next_block(), 200u);
  EXPECT_EQ(harness.mixer->poll().count, 312) << "the part not yet pushed";
  auto rest = harness.drain();
  played.insert(played.end(), rest.begin(), rest.end());
  EXPECT_EQ(harness.mixer->push_next_block(), 312u);
  rest = harness.drain();
  played.insert(played.end(), rest.begin(), rest.end());
  ASSERT_EQ(played.size(), 512u * 3);
  EXPECT_TRUE(std::equal(played.begin(), played.end(), expected.begin()));
}

// Adding a track registers its tag and position with the meters, so those two messages are taken
// out first. In the block that follows, the untriggered a.wav sends nothing and b.wav sends one
// message.
TEST_F(MixerTest, SendsMeterDataForEveryTrackThatIsNotDormant) {
  FakeTrack playing;
  playing.source = constant(1024, 1.0f);
  harness.add("a.wav", FakeTrack{});
  harness.add("b.wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  auto registrations = harness.meter_messages();
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(std::get<vorla::metering::RegisterTrack>(registrations[1]).tag, "b.wav");
  EXPECT_EQ(std::get<vorla::metering::RegisterTrack>(registrations[1]).position, 1u);

  harness.control_message(message::Resume{});
  harness.block();
  auto data = harness.meter_messages();
  ASSERT_EQ(data.size(), 1u);
  const auto& meter = std::get<vorla::metering::MeterData>(data[0]);
  EXPECT_EQ(meter.position, 1u);
  // 512 of the 1024 samples have been read, so the walker is alive and its position is listed.
  EXPECT_THAT(meter.positions, ElementsAre(512u));
  // A constant 1.0 has a mean square of 1, and 20 * log10(1) is 0 dB.
  EXPECT_FLOAT_EQ(meter.level, 0.0f);
}

// Metering must not hold up the audio: a refused message costs the meter data and one error line,
// while the block is pushed in full.
TEST_F(MixerTest, AFullMeteringChannelDropsTheDataAndPlaybackGoesOn) {
  FakeTrack playing;
  playing.source = constant(512 * 8, 0.5f);
  harness.add("a.wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  // Fills the channel through the second sender until it refuses. Clear merely takes up room here.
  while (harness.meter_sender.try_send(vorla::metering::Clear{})) {
  }
  harness.control_message(message::Resume{});
  auto pushed = harness.block();
  ASSERT_EQ(pushed.size(), 512u);
  EXPECT_FLOAT_EQ(pushed[0], 0.5f);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error on metering channel, metering will be stopped: sending on a "
                       "full channel"),
            1u);
}

// The first track names group 3 twice but is listed once, so a single event for the group cannot
// start it twice. Positions stand in the order of adding, hence {0, 1}; group 0 is named by no
// track and has no list.
TEST_F(MixerTest, AddTrackListsAPositionOnceUnderEachOfItsGroups) {
  FakeTrack first;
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
  EXPECT_FALSE(table[0]);
  EXPECT_EQ(harness.mixer->track_position("second.wav"), 1u);
  EXPECT_EQ(logs.count("DEBUG vorla::mixer] Track added to mixer. Total now 2"), 1u);
}

// Both tracks stay in the list and only the tag lookup changes, so an update sent by tag reaches
// the one at position 1 from then on.
TEST_F(MixerTest, ReAddingATagPointsTheIndexAtTheNewerTrack) {
  harness.add("same.wav");
  harness.add("same.wav");
  EXPECT_EQ(harness.mixer->tracks_list().size(), 2u);
  EXPECT_EQ(harness.mixer->track_position("same.wav"), 1u);
}

// One operation on the track at position 1, with the lists to compare afterwards. std::nullopt
// expects no list, which differs from an empty one.
struct GroupOperationCase {
  const char* name;
  std::vector<std::uint8_t> track_groups;  // of the track at position 1
  GroupOperation operation;
  std::uint8_t group_id;
  std::vector<std::pair<std::uint8_t, std::optional<std::vector<std::uint64_t>>>> expected;
};

class UpdateGroupIds : public ::testing::TestWithParam<GroupOperationCase> {};

// The table starts the same for each row and the operation concerns position 1 alone, so a changed
// list may differ from its starting one only in that position.
TEST_P(UpdateGroupIds, ChangesTheTableAsTheOperationSays) {
  const auto& c = GetParam();
  TrackList tracks;
  tracks.push_back(std::make_unique<FakeTrack>());
  auto second = std::make_unique<FakeTrack>();
  second->groups = c.track_groups;
  tracks.push_back(std::move(second));
  GroupTable table;
  table[1] = std::vector<std::uint64_t>{0, 1};
  // With two entries for position 1 a removal of the first can be told from a removal of both: the
  // result is {0, 1} and not {0}.
  table[3] = std::vector<std::uint64_t>{1, 0, 1};
  // A list that exists but is empty, so that Add is tried on this as well as on group 9, which has
  // no list.
  table[5] = std::vector<std::uint64_t>{};
  Mixer::update_group_ids(table, tracks, 1, c.operation, c.group_id);
  for (const auto& [group, positions] : c.expected) EXPECT_EQ(table[group], positions) << "group " << int(group);
}

using Kind = GroupOperation::Kind;
// Adding to group 1 changes nothing because position 1 is already there, and removing from group
// 200 must not create its list. Swap with index 1 takes the second of the track's groups {1, 3},
// removes the position from group 3 and adds it to group 8. Index 2 names no group of the track,
// and then nothing is added either.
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

// A leader that emits one scripted event list, then silence; followers in group 4.
struct SyncFixture {
  // Has no source, so sample() returns early and the leader stays Playing with nothing to hear.
  // The script is left for the test to fill, and the leader's group 1 keeps it apart from the
  // followers.
  FakeTrack leader() {
    FakeTrack track;
    track.type = TrackType::Leader;
    track.state = TrackState::Playing;
    track.groups = {1};
    return track;
  }
};

// With max_triggers at 1 and one walker playing, the follower is full. A loop restart inside the
// block may still add a second walker, while an ordinary sync event is held to the limit.
TEST_F(MixerTest, LoopRestartsMayAddOneWalkerBeyondTheMaximumWhileSyncTriggersMayNot) {
  struct Case {
    TriggerType type;
    std::uint64_t offset;
    bool expected;
  };
  // The second case differs from the first only in its type and the third only in its offset, so a
  // failure tells which of the two conditions broke.
  for (const Case& c : {Case{TriggerType::LoopTrigger, 120, true}, Case{TriggerType::SyncTrigger, 120, false},
                        Case{TriggerType::LoopTrigger, 0, false}}) {
    Harness h;
    ASSERT_FALSE(h.build());
    FakeTrack leader = SyncFixture{}.leader();
    leader.scripted_events = {{SyncEvent{c.offset, 1, 4, c.type}}};
    h.add("leader.wav", std::move(leader));
    FakeTrack follower;
    follower.groups = {4};
    follower.source = constant(4096, 0.1f);
    follower.parameters = PlugInParameters{};
    follower.parameters->max_triggers = 1;
    FakeTrack& added = h.add("follower.wav", std::move(follower));
    added.trigger(TriggerType::SyncTrigger);  // one walker still playing
    added.triggered.clear();
    h.control_message(message::Resume{});
    // The script has a single entry, so this is the one block that can carry the event.
    h.block();
    EXPECT_EQ(!added.triggered.empty(), c.expected) << "type " << int(c.type) << " offset " << c.offset;
    if (c.expected) {
      EXPECT_EQ(added.triggered.front(), std::make_pair(c.offset, c.type));
    }
  }
}

// Loop numbers start at 1 here, so Odd includes the first loop and Even waits for the second.
// FromLoop includes the loop it names.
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
    // Takes the walker limit out of the question, so that a missing restart can only come from the
    // playback rule.
    follower.parameters->max_triggers = 255;
    FakeTrack& added = h.add("follower.wav", std::move(follower));
    h.control_message(message::Resume{});
    std::vector<std::uint64_t> restarted;
    for (std::uint64_t loop = 1; loop <= 5; ++loop) {
      // `triggered` only grows, so its size is compared around each block. The script has one loop
      // per block, which makes the block's number the same as the loop reported in it.
      const std::size_t before = added.triggered.size();
      h.block();
      if (added.triggered.size() > before) restarted.push_back(loop);
    }
    EXPECT_EQ(restarted, c.expected_loops) << vorla_descriptions::dump(c.playback);
  }
}

// Checks the order inside a pass: the leader's event is applied first, and the follower it woke is
// then sampled in the same pass. Had the event come after sampling, this block would be silence
// and the 0.25 would appear one block later.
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
  // The fake starts at the beginning of the block whatever the offset; that offset 64 was passed
  // on is checked through `triggered` above.
  EXPECT_FLOAT_EQ(pushed[0], 0.25f);
}

// Dropped events are counted across blocks: 2 in the first and 1 in the second. The third block's
// event reaches the follower, ends the run and brings out the total of 3, and the fourth block
// starts a new run with a line of its own.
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

TEST_F(MixerTest, DormantLeadersEmitNoEvents) {
  FakeTrack leader = SyncFixture{}.leader();
  // Set after leader(), which returns a Playing track. Group 42 has no tracks, so if the event
  // were routed the error line would give it away.
  leader.state = TrackState::Dormant;
  leader.scripted_events = {{SyncEvent{10, 0, 42, TriggerType::SyncTrigger}}};
  harness.add("leader.wav", std::move(leader));
  harness.control_message(message::Resume{});
  harness.block();
  EXPECT_EQ(logs.count("No tracks found"), 0u);
}

// Two readings in a row and whether the second must start the track. The pair gives the direction
// of the change, and the direction decides which threshold counts.
struct SensorCase {
  const char* name;
  Sensor sensor;
  float previous;
  float current;
  bool expected;
};

class SensorRouting : public MixerTest, public ::testing::WithParamInterface<SensorCase> {};

TEST_P(SensorRouting, StartsTracksWhoseThresholdTheReadingCrosses) {
  const auto& c = GetParam();
  FakeTrack track;
  track.sensor = c.sensor;
  track.parameters = PlugInParameters{};
  // The first reading may already have added a walker; a high limit keeps it from blocking the
  // second.
  track.parameters->max_triggers = 255;
  // A rise starts the track from 2.5 up and a fall from 3.0 down, so the two ranges overlap: 3.0
  // starts it when reached from 2.0 and also when reached from 4.0.
  track.parameters->velocity = vorla_descriptions::VelocityParameters{2.5f, 3.0f};
  // The thresholds stand in the first component: a rise has to reach 1.5 and a fall has to reach
  // 0.5. Readings between them, such as 1.0, start nothing in either direction.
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
  send(c.previous);
  added.triggered.clear();
  send(c.current);
  EXPECT_EQ(added.triggered.size(), c.expected ? 1u : 0u);
  if (c.expected) {
    EXPECT_EQ(added.triggered[0].second, TriggerType::SensorTrigger);
  }
}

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

// One reading goes to four tracks. The first listens to another sensor, the second already has as
// many walkers as its limit, the third has parameters without a velocity record, and only the
// fourth has nothing against starting.
TEST_F(MixerTest, SensorTriggersSkipOtherSensorsFullTracksAndTracksWithoutAVelocityRecord) {
  FakeTrack accel;
  accel.sensor = Sensor::LinearAcceleration;
  FakeTrack full;
  full.sensor = Sensor::Velocity;
  full.walkers = 1;  // default limit of a track without parameters: 1
  FakeTrack no_velocity;
  no_velocity.sensor = Sensor::Velocity;
  no_velocity.parameters = PlugInParameters{};
  // Emptying the record inside existing parameters is not the same as having no parameters, where
  // the defaults apply and the track can start.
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
  // The reading is kept in the engine data although three of the four tracks ignored it.
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().velocity, 1.0f);
}

// The three tracks show three answers to location 7: a list that holds it starts the track, a list
// without it does nothing, and a missing list gives the warning, which is therefore written once.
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

// A group update has two effects: the mixer changes its table, and the track receives the same
// word. The fake only records the word and keeps its groups at {1}, so the swap at index 0 still
// names group 1 although position 0 was removed from that list just before.
TEST_F(MixerTest, SettingsUpdatesReachTheTrackAndKeepTheGroupTable) {
  FakeTrack track;
  track.groups = {1};
  FakeTrack& added = harness.add("a.wav", std::move(track));
  const GroupTable& table = harness.mixer->group_table();

  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_ADD, 0.0f, 5.0f);
  EXPECT_EQ(table[5], std::vector<std::uint64_t>{0});
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_REMOVE, 0.0f, 1.0f);
  EXPECT_EQ(table[1], std::vector<std::uint64_t>{});
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_SWAP, 0.0f, 9.0f);  // index 0: group 1
  EXPECT_EQ(table[9], std::vector<std::uint64_t>{0});
  // 300 is more than an 8-bit group id can hold and NaN is no number. What is checked is that both
  // words still reach the track, which makes five with the three before them.
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_ADD, 0.0f, 300.0f);
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_ADD, 0.0f, std::nanf(""));
  EXPECT_EQ(added.settings_updates.size(), 5u) << "every one of them reaches the track";

  // OP_UPDATE is not an operation on groups. It leaves an error line and changes neither the table
  // nor the track, so the count stays at five.
  harness.update_message("a.wav", UpdateFlags::TRACK_GROUP | UpdateFlags::OP_UPDATE, 0.0f, 6.0f);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Unknown OP FLAG OP_UPDATE"), 1u);
  EXPECT_EQ(added.settings_updates.size(), 5u) << "an unknown group operation is dropped before the track";
  EXPECT_FALSE(table[6]);

  harness.update_message("a.wav", UpdateFlags::PLUGIN_GAIN, -6.0f, 0.0f);
  EXPECT_EQ(added.settings_updates.back(), UpdateFlags::PLUGIN_GAIN);
  // Seven updates were sent, and the one with the unknown operation counts too, so this line does
  // not depend on an update being applied.
  EXPECT_EQ(logs.count("TRACE vorla::mixer] Mixer Received track update for a.wav"), 7u);
}

// Here the first value selects the operation: 1 adds, 0 removes and a negative value swaps, with
// -value - 1 as the index into the track's groups. For -2 that is index 1, group 3 of {1, 3}; for
// -3 it is index 2, past the end, and nothing moves. 257 is 0x101, whose low byte 1 means add,
// while 2 selects nothing.
TEST_F(MixerTest, ParameterGroupUpdatesMapTheirValueOntoTheTableOperation) {
  struct Case {
    float value;
    float value2;
    std::vector<std::pair<std::uint8_t, std::optional<std::vector<std::uint64_t>>>> expected;
  };
  for (const Case& c : {Case{1.0f, 6.0f, {{6, std::vector<std::uint64_t>{0}}}},
                        Case{0.0f, 1.0f, {{1, std::vector<std::uint64_t>{}}}},
                        Case{-2.0f, 7.0f, {{3, std::vector<std::uint64_t>{}}, {7, std::vector<std::uint64_t>{0}}}},
                        Case{-3.0f, 7.0f, {{7, std::nullopt}, {1, std::vector<std::uint64_t>{0}}}},
                        Case{257.0f, 8.0f, {{8, std::vector<std::uint64_t>{0}}}},  // low byte 1: add
                        Case{2.0f, 8.0f, {{8, std::nullopt}}}}) {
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
    // The track is told in each case, including those in which the table stays as it was.
    EXPECT_THAT(added.parameter_updates, ElementsAre(ParameterUpdate::Group));
  }
}

// Two kinds of update fail here: one whose tag is not in the index and one whose code is unknown.
// Neither may reach the track, which the two empty records show at the end.
TEST_F(MixerTest, UpdatesThatCannotBeAppliedWriteOneErrorLineAndChangeNothing) {
  FakeTrack& added = harness.add("a.wav");
  harness.update_message("missing.wav", UpdateFlags::PLUGIN_GAIN, 1.0f, 0.0f);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Could not find idx for track missing.wav. Will not update"), 1u);
  // The mixer knows none of these three codes. Its line gives the whole word in hex, so code 14
  // with the marker bit reads 0x8000000e.
  for (std::uint32_t code : {13u, 14u, 15u}) {
    harness.update_message("a.wav", UpdateFlags::PARAMETER_MARKER | code, 1.0f, 0.0f);
  }
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Unknown ParameterUpdate code 14 in update word 0x8000000e for track a.wav"), 1u);
  EXPECT_EQ(logs.count("Unknown ParameterUpdate code"), 3u);
  EXPECT_TRUE(added.parameter_updates.empty());
  EXPECT_TRUE(added.settings_updates.empty());
}

// Unlike Stop, Pause keeps the unit, the tracks and the samples in the ring. The ramp makes a lost
// or repeated sample visible, since no two of its samples are equal.
TEST_F(MixerTest, PauseStopsTheUnitAndResumeContinuesExactlyWhereItStopped) {
  FakeTrack track;
  track.source = ramp(512 * 6);
  auto expected = track.source;
  harness.add("ramp.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  EXPECT_EQ(harness.record->started, 1);
  EXPECT_EQ(harness.mixer->state(), MixerState::Playing);
  harness.mixer->push_next_block();
  harness.mixer->push_next_block();  // ring full: two blocks
  // 256 frames are 512 samples, so one of the two blocks stays in the ring across the pause.
  std::vector<float> played = pull(*harness.record, 256);

  harness.control_message(message::Pause{});
  EXPECT_EQ(harness.mixer->state(), MixerState::Paused);
  EXPECT_EQ(harness.record->stopped, 1);
  EXPECT_TRUE(harness.mixer->has_audio_unit());
  EXPECT_EQ(harness.mixer->ring_read_available(), 512u) << "the ring keeps its samples";

  harness.control_message(message::Resume{});
  EXPECT_EQ(harness.record->started, 2);
  EXPECT_EQ(harness.record->created, 1) << "the same unit";
  // Each round drains one block and pushes the next, which brings in blocks three to six. With the
  // 512 samples pulled before the pause and the last drain below, that makes the 3072 samples of
  // the ramp.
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

// Stop lets go of everything: the unit, the tracks, the tag index, the group table and whatever
// waits in the update and trigger channels. Resume then has to make a second unit, and the new
// ring holds 512 samples, one block in place of two.
TEST_F(MixerTest, StopReleasesUnitAndTracksAndResumeCreatesANewUnitWithASmallerRing) {
  FakeTrack track;
  track.source = constant(512 * 4, 0.5f);
  track.groups = {2};
  harness.add("a.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  harness.block();
  // Sent without being applied, so that this trigger and the update below are still waiting when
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
  EXPECT_EQ(harness.update.len() + harness.trigger.len(), 0u) << "pending updates and triggers are discarded";
  EXPECT_EQ(logs.count("DEBUG vorla::mixer] Mixer is resetting"), 1u);
  EXPECT_EQ(logs.count("DEBUG vorla::mixer] Mixer set to Stopped"), 1u);

  // This update alone may cause the line: the one sent before Stop either found its track or was
  // discarded with the channel.
  harness.update_message("a.wav", UpdateFlags::PLUGIN_GAIN, 1.0f, 0.0f);
  EXPECT_EQ(logs.count("Could not find idx for track a.wav"), 1u) << "an update after Stop finds nothing";

  harness.control_message(message::Resume{});
  EXPECT_TRUE(harness.mixer->has_audio_unit());
  EXPECT_EQ(harness.record->created, 2);
  EXPECT_EQ(harness.mixer->ring_capacity(), 512u);
  EXPECT_EQ(harness.record->started, 2);
  // There are no tracks any more, so the pass pushes silence. One block fills the smaller ring,
  // and the second pass finds no room.
  EXPECT_EQ(harness.mixer->push_next_block(), 512u);
  EXPECT_EQ(harness.mixer->push_next_block(), 0u) << "512 samples fill the new ring";
  auto silence = harness.drain();
  ASSERT_EQ(silence.size(), 512u);
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float s) { return s == 0.0f; }));
}

// 48000 is the rate the unit already has, so the first message must not reach it. The engine data
// is checked apart from the unit, since the two can differ.
TEST_F(MixerTest, SampleRateChangesReachTheUnitOnlyWhenTheRateDiffers) {
  harness.control_message(message::SampleRate{48000.0f});
  EXPECT_TRUE(harness.record->rates_set.empty());
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().sample_rate, 48000.0f);

  // 44100.5 is exact in a float, so the unit receives it unrounded, while the integer rate in
  // output_format() is 44100.
  harness.control_message(message::SampleRate{44100.5f});
  EXPECT_THAT(harness.record->rates_set, ElementsAre(44100.5));
  EXPECT_EQ(harness.mixer->output_format().sample_rate, 44100);
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().sample_rate, 44100.5f);
  EXPECT_EQ(logs.count("INFO  vorla::audio_engines::coreaudio_engine] Set AudioUnit SampleRate to 44100.5"), 1u);
  EXPECT_EQ(logs.count("DEBUG vorla::mixer] Mixer set sample rate to 44100.5"), 1u);

  // When the unit refuses, output_format() keeps the rate the unit still runs at. The engine data
  // takes the requested 96000 all the same.
  harness.record->fail_rate = true;
  harness.control_message(message::SampleRate{96000.0f});
  EXPECT_EQ(harness.mixer->output_format().sample_rate, 44100);
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().sample_rate, 96000.0f);
  EXPECT_EQ(logs.count("ERROR vorla::audio_engines::coreaudio_engine] Error setting AudioUnit SampleRate rate refused"), 1u);
}

// After Stop there is no unit to take the rate, so it is kept in output_format() and given to the
// unit that Resume makes.
TEST_F(MixerTest, SampleRateWithoutAUnitIsRecordedForTheNextUnit) {
  harness.control_message(message::Stop{});
  harness.control_message(message::SampleRate{44100.0f});
  EXPECT_EQ(harness.mixer->output_format().sample_rate, 44100);
  EXPECT_FLOAT_EQ(harness.mixer->engine_data().sample_rate, 44100.0f);
  // NaN, 1, 7999 and 384001 lie outside the range of 8000 to 384000 Hz, the last two by a single
  // hertz. With no unit to refuse them, the mixer has to check them itself, and the 44100 recorded
  // before must survive.
  for (float refused : {std::nanf(""), 1.0f, 7999.0f, 384001.0f}) {
    harness.control_message(message::SampleRate{refused});
    EXPECT_EQ(harness.mixer->output_format().sample_rate, 44100) << "a rate no unit can run is refused: " << refused;
  }
  EXPECT_EQ(logs.count("Error setting AudioUnit SampleRate unsupported sample rate"), 4u);
  EXPECT_EQ(logs.count("Error setting AudioUnit SampleRate unsupported sample rate 1 Hz (the output runs at 8000 to "
                       "384000 Hz)"),
            1u);
  harness.control_message(message::Resume{});
  EXPECT_DOUBLE_EQ(harness.record->format.sample_rate, 44100.0);
}

// The state follows the message and not the unit's answer: a refused start still leads to Playing
// and a refused stop to Paused, each with one error line.
TEST_F(MixerTest, FailedStartsAndStopsAreLoggedAndPlaybackStateStillChanges) {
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
  // Four refusals and a success on the fifth try make five promotions over six blocks, since the
  // sixth block no longer asks. The four refusals form one run and leave one error line.
  int failures_left = 4;
  harness.promote = [&]() -> std::expected<RtHandle, RtError> {
    if (failures_left-- > 0) return std::unexpected(RtError{EPERM, 30, ""});
    // 256 frames at 48000 Hz last 5333333 ns, rounded down.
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

// Calls the real function, so the outcome depends on whether the process may use SCHED_FIFO.
// Either outcome is accepted, and each has its own checks.
TEST(MixerRealtime, PromotionReportsTheHandleOrAnErrorWithItsText) {
  std::expected<RtHandle, RtError> result = std::unexpected(RtError{});
  // On its own thread: if it succeeds, the test thread keeps its ordinary priority.
  std::thread([&] { result = promote_thread_to_realtime(256, 48000.0); }).join();
  if (result) {
    EXPECT_EQ(result->period_frames, 256u);
    EXPECT_DOUBLE_EQ(result->sample_rate, 48000.0);
    EXPECT_EQ(result->period, std::chrono::nanoseconds(5333333));
  } else {
    EXPECT_THAT(result.error().message(), HasSubstr("cannot set SCHED_FIFO priority 30"));
  }
  // A period of 0 frames is refused with or without that permission. As the call must fail, it can
  // be made on the test thread without raising its priority.
  auto invalid = promote_thread_to_realtime(0, 48000.0);
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message(), HasSubstr("invalid period"));
}

TEST_F(MixerTest, TheThreadLoopPlaysWhileTheOutputPullsAndEndsOnKill) {
  FakeTrack track;
  track.source = ramp(512 * 40);
  auto expected = track.source;
  // Added before the thread starts, because add() calls execute_messages() on this thread and two
  // threads must not drive the mixer at once.
  harness.add("ramp.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  std::thread loop([&] { harness.mixer->start(); });
  // Only sent, not applied with control_message(): from here on the loop thread applies the
  // messages.
  ASSERT_TRUE(harness.control.try_send(message::Resume{}));
  while (!harness.record->running) std::this_thread::yield();
  std::vector<float> played;
  // The ramp's 20480 samples are far more than the ring holds, so mixer and output have to work
  // side by side. No ramp sample is zero, so a frame left unfilled would read as zero and fail the
  // comparison below.
  while (played.size() < expected.size()) {
    auto more = pull(*harness.record, 256);
    played.insert(played.end(), more.begin(), more.end());
  }
  // start() has no other reason to return while the senders live, so without Kill the join would
  // hang. The end is logged as an error, once.
  ASSERT_TRUE(harness.control.try_send(message::Kill{}));
  loop.join();
  EXPECT_EQ(played, expected);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error executing messages: Mixer recieved kill message"), 1u);
}

// Replacing the senders with empty ones disconnects the three channels that the mixer reads. The
// loop must notice this without any message, or join() would never return.
TEST_F(MixerTest, TheThreadLoopEndsWhenTheEngineDropsItsSenders) {
  std::thread loop([&] { harness.mixer->start(); });
  harness.control = {};
  harness.update = {};
  harness.trigger = {};
  loop.join();
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error executing messages: receiving on an empty and disconnected channel"),
            1u);
}

// Lock acquisitions of the mixer's four channels so far.
std::size_t channel_locks(const Harness& harness) {
  // The counts only matter as a difference: taken before and after a block, they show whether it
  // had to lock a channel.
  return harness.control.lock_acquisitions() + harness.update.lock_acquisitions() +
         harness.trigger.lock_acquisitions() + harness.meter.lock_acquisitions();
}

// After a first block that may promote and log, 16 blocks are measured. Neither producing a block
// nor serving the output may allocate, and a block may not lock a channel even though it sends a
// message per track.
TEST_F(MixerTest, SteadyStateBlocksAllocateNothingAndTakeNoChannelLock) {
  // Raises the capture to error lines, so that capturing lower levels does not add allocations to
  // the count.
  logs.reinstall("error");
  constexpr std::size_t PLAYING = 8;
  for (std::size_t i = 0; i < PLAYING + 3; ++i) {  // more than one group of levels
    FakeTrack track;
    // 64 blocks outlast the 17 used here, so no track ends during the measurement.
    track.source = constant(512 * 64, 0.01f);
    harness.add("t" + std::to_string(i) + ".wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  }
  harness.add("dormant.wav");
  harness.control_message(message::Resume{});
  std::vector<float> buffer(512);
  harness.mixer->push_next_block();  // the first block may promote and log once
  pull(*harness.record, 256);
  harness.meter_messages();
  for (int i = 0; i < 16; ++i) {
    const std::size_t locks = channel_locks(harness);
    testing_support::AllocationCounter counter;
    EXPECT_EQ(harness.mixer->push_next_block(), 512u);
    EXPECT_EQ(counter.count(), 0u) << "producing a block never allocates";
    EXPECT_EQ(channel_locks(harness), locks) << "nor takes a channel's lock";
    counter.reset();
    // Called directly and not through pull(), because the vector made there would count as an
    // allocation.
    harness.record->callback.render(harness.record->callback.context, buffer.data(), 256);
    EXPECT_EQ(counter.count(), 0u) << "the render callback never allocates";
    // Reading the messages also empties the channel, so that it does not fill up over the rounds
    // and refuse some.
    EXPECT_EQ(harness.meter_messages().size(), PLAYING + 3) << "one meter message per playing track";
  }
}

// With the standard-error logger (not the tests' sink) and every level enabled, a line written
// inside a block of the mixer thread goes through the thread's log ring.
TEST_F(MixerTest, ALineWrittenInABlockTakesNoLockAndAllocatesNothing) {
  // The logger writes into this pipe, where the test can read the line back. O_NONBLOCK makes the
  // read return at once when nothing arrived, so the test fails instead of hanging.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  support::LineQueue& queue = support::log::reinstall_queued_for_tests(support::log::Filter::parse("trace"), fds[1]);
  const support::log::RealtimeThread realtime_lines;  // this thread plays the mixer thread
  ASSERT_TRUE(realtime_lines.has_ring());
  FakeTrack leader = SyncFixture{}.leader();
  // The empty entry covers the first block, which may promote and log. The event comes in the
  // second block, the one that is measured.
  leader.scripted_events = {{}, {SyncEvent{10, 0, 42, TriggerType::SyncTrigger}}};
  harness.add("leader.wav", std::move(leader));
  harness.control_message(message::Resume{});
  harness.mixer->push_next_block();
  pull(*harness.record, 256);
  harness.meter_messages();
  // Counts the locks taken by this thread, so other threads of the logger do not disturb the
  // comparison.
  const std::uint64_t locks = support::LineQueue::locks_taken_here();
  testing_support::AllocationCounter counter;
  harness.mixer->push_next_block();  // the event's group has no tracks: an error line
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(support::LineQueue::locks_taken_here(), locks) << "the line went through the ring";
  // The line has two stages behind it, the ring and the queue, so both are flushed before the pipe
  // is read.
  ASSERT_TRUE(support::log::flush(std::chrono::seconds(20)));
  ASSERT_TRUE(queue.flush(std::chrono::seconds(20)));
  std::string text(4096, '\0');
  const ssize_t n = ::read(fds[0], text.data(), text.size());
  // A failed read returns -1; the text is then emptied, and the match below reports the missing
  // line.
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_THAT(text, HasSubstr("ERROR vorla::mixer] No tracks found for trigger with group_id 42. Cannot trigger!"));
  logs.reinstall("error");  // the pipe stays open: the replaced logger is never freed
}

// Every plug-in on memory tracks that play, restart and overlap their walkers.
class MixerPlugInAllocations : public MixerTest, public ::testing::WithParamInterface<vorla_descriptions::PlugInId> {};

// Uses real memory tracks in place of the fake, so the plug-ins and the walkers' own bookkeeping
// are part of what is measured.
TEST_P(MixerPlugInAllocations, SteadyStateBlocksWithMemoryTracksAllocateNothing) {
  logs.reinstall("error");
  for (std::size_t i = 0; i < 4; ++i) {
    // Lengths of 1536, 1636, 1736 and 1836 samples end at different points of a block, so short
    // last blocks are covered as well.
    auto track = std::make_unique<vorla::tracks::MemTrack>(ramp(512 * 3 + 100 * i));
    PlugInParameters params;
    params.max_triggers = 3;
    track->set_params(params);
    track->add_plug_in(vorla_descriptions::to_plugin(GetParam()));
    track->set_trigger_sensor(Sensor::Velocity);
    // Sent by hand because Harness::add() takes only a FakeTrack.
    ASSERT_TRUE(harness.control.send(message::AddTrack{"m" + std::to_string(i) + ".wav", std::move(track)}));
    ASSERT_TRUE(harness.mixer->execute_messages());
  }
  harness.control_message(message::Resume{});
  harness.mixer->push_next_block();  // the first block may promote and log once
  harness.drain();
  for (int i = 0; i < 24; ++i) {
    // A rising reading between blocks adds a walker (the mixer thread may allocate there).
    if (i % 5 == 0) harness.trigger_message(message::TriggerVelocity{static_cast<float>(i + 1)});
    // Started after the trigger message, so that a walker added there does not count. The readings
    // are 1, 6, 11, 16 and 21, each above the one before.
    testing_support::AllocationCounter counter;
    harness.mixer->push_next_block();
    EXPECT_EQ(counter.count(), 0u) << "block " << i;
    harness.drain();
    harness.meter_messages();
  }
}

// Runs the test once for each plug-in named here, with the plug-in's own name as the test's name.
// A new plug-in has to be added by hand to be covered.
INSTANTIATE_TEST_SUITE_P(EveryPlugIn, MixerPlugInAllocations,
                         ::testing::Values(vorla_descriptions::PlugInId::Gain, vorla_descriptions::PlugInId::OnlyOnAccel,
                                           vorla_descriptions::PlugInId::FadeOnAccel,
                                           vorla_descriptions::PlugInId::OnlyAboveVelocity,
                                           vorla_descriptions::PlugInId::FadeOnVelocity),
                         [](const auto& param_info) { return std::string(vorla_descriptions::name(param_info.param)); });

// The level as a plain loop writes it: the squares summed in index order in 32-bit floats.
float plain_level(const std::vector<float>& block) {
  // Squares are added one after the other in a float, so the rounding depends on the order and a
  // reordered sum can differ in its last bits. The mean is taken over 512 samples however many are
  // given, and a block of zeros gives minus infinity.
  float sum = 0.0f;
  for (float sample : block) sum += sample * sample;
  return 20.0f * std::log10(std::sqrt(sum * (1.0f / 512.0f)));
}

// Each track plays one random block, and the level reported for it must have the same bits as
// plain_level() gives for that block. A faster way of summing has to keep the order of additions
// to pass.
TEST_F(MixerTest, MeterLevelsAreBitForBitThoseOfThePlainOrderedLoop) {
  // A fixed start value makes the blocks the same in each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto random_block = [&] {
    std::vector<float> block(512);
    for (float& sample : block) {
      // The unsigned arithmetic wraps at 32 bits, which is well defined and part of the generator.
      state = state * 1664525u + 1013904223u;
      // Mixed magnitudes, so that the order of the additions shows in the last bits.
      const float magnitude = (state & 0x100u) != 0 ? 1e-3f : 0.7f;
      // The shift leaves 23 bits, which a float holds exactly; dividing by 2^23 gives a value from
      // 0 up to but not including 1, and the subtraction centres it on zero.
      sample = (static_cast<float>(state >> 9) / 8388608.0f - 0.5f) * magnitude;
    }
    return block;
  };
  constexpr std::size_t TRACKS = 19;  // two full groups of levels and a partial one
  std::vector<std::vector<float>> blocks;
  for (std::size_t i = 0; i < TRACKS; ++i) {
    FakeTrack track;
    track.source = random_block();
    blocks.push_back(track.source);
    harness.add("r" + std::to_string(i) + ".wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  }
  harness.meter_messages();
  harness.control_message(message::Resume{});
  harness.block();
  auto data = harness.meter_messages();
  ASSERT_EQ(data.size(), TRACKS);
  for (std::size_t i = 0; i < TRACKS; ++i) {
    const auto& meter = std::get<vorla::metering::MeterData>(data[i]);
    EXPECT_EQ(meter.position, i) << "list order";
    // Comparing the bits is stricter than comparing floats: zeros of different sign would differ,
    // and equal NaNs would match.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(meter.level), std::bit_cast<std::uint32_t>(plain_level(blocks[i])))
        << "track " << i;
  }
}

// Two tracks over three blocks make 6 refused messages. They count as one run, with one line when
// it starts and the number when the channel takes messages again.
TEST_F(MixerTest, ARunOfRefusedMeterMessagesWritesOneLineAtItsStartAndOneCountAtItsEnd) {
  for (int i = 0; i < 2; ++i) {
    FakeTrack playing;
    playing.source = constant(512 * 8, 0.5f);
    harness.add("p" + std::to_string(i) + ".wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  }
  // Takes out the two registrations, so that the loop below fills the channel with Clear alone.
  harness.meter_messages();
  while (harness.meter_sender.try_send(vorla::metering::Clear{})) {
  }
  harness.control_message(message::Resume{});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(harness.block().size(), 512u) << "playback goes on";
  EXPECT_EQ(logs.count("Mixer error on metering channel, metering will be stopped: sending on a full channel"), 1u);
  EXPECT_EQ(logs.count("Mixer dropped"), 0u) << "the run has not ended";

  harness.meter_messages();  // the metering thread catches up
  // This is the first block whose messages are accepted, so the run ends here. Its own two meter
  // messages arrive as usual.
  harness.block();
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer dropped 6 meter messages while the metering channel refused them"),
            1u);
  EXPECT_EQ(logs.count("Mixer error on metering channel"), 1u);
  EXPECT_EQ(harness.meter_messages().size(), 2u) << "meters flow again";
}

// A clock the tests move by hand.
std::chrono::steady_clock::time_point manual_now{};
// A plain noexcept function, because Harness::now is a pointer to such a function and could not
// hold a capturing lambda.
std::chrono::steady_clock::time_point manual_clock() noexcept { return manual_now; }

// Does not derive from MixerTest, whose SetUp() would build the mixer with the real clock before
// the manual one could be set.
class MixerReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the clock back to one fixed instant, since manual_now is shared by the tests and
    // earlier ones have moved it.
    manual_now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    harness.now = &manual_clock;
    ASSERT_FALSE(harness.build());
  }
  Harness harness;
  testing_support::LogCapture logs{"warn"};
};

TEST_F(MixerReportsTest, FurtherRunsOfRefusedMeterMessagesWithinASecondGoIntoOneSummary) {
  for (int i = 0; i < 2; ++i) {
    FakeTrack playing;
    // 16 blocks are more than the 10 pushed in this test, so both tracks send meter data in each
    // of them.
    playing.source = constant(512 * 16, 0.5f);
    harness.add("p" + std::to_string(i) + ".wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  }
  harness.meter_messages();
  harness.control_message(message::Resume{});
  // One complete run: the channel is filled, a block has both of its messages refused, the channel
  // is emptied, and a second block gets through and ends the run. The clock stands still
  // meanwhile.
  auto refused_run = [&] {
    while (harness.meter_sender.try_send(vorla::metering::Clear{})) {
    }
    harness.block();           // both meters refused
    harness.meter_messages();  // the metering thread catches up
    harness.block();           // the run ends
  };
  refused_run();
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error on metering channel, metering will be stopped: sending on a "
                       "full channel"),
            1u);
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer dropped 2 meter messages while the metering channel refused them"),
            1u);
  // The next two runs come 300 and 600 ms after the first, inside the second that holds back
  // further lines.
  manual_now += std::chrono::milliseconds(300);
  refused_run();
  manual_now += std::chrono::milliseconds(300);
  refused_run();
  EXPECT_EQ(logs.count("Mixer error on metering channel"), 1u) << "later runs within a second are held back";
  EXPECT_EQ(logs.count("Mixer dropped"), 1u);
  // The clock is now 1000 ms past the first run. The block reports what was held back in one line:
  // 2 runs of 2 messages each, 4 in all.
  manual_now += std::chrono::milliseconds(400);
  harness.block();
  EXPECT_EQ(logs.count("ERROR vorla::mixer] Mixer error on metering channel: 2 more runs of refused meter messages "
                       "within a second, 4 meter messages dropped"),
            1u);
  // Two quiet seconds end the holding back, so the next run gets its own opening line again
  // instead of going into a summary.
  manual_now += std::chrono::seconds(2);
  harness.block();
  refused_run();
  EXPECT_EQ(logs.count("Mixer error on metering channel, metering will be stopped"), 2u)
      << "after a quiet second a run is reported as it is again";
}

// The callback runs where logging is not allowed, so it only leaves word of the missing frames,
// and the next push_next_block() writes the line. A callback that is served in full ends the run,
// which again shows in the log only after the next pass.
TEST_F(MixerReportsTest, TheMixerThreadWritesOneLineWhenARunOfUnderrunsStartsAndOneWithItsCountWhenItEnds) {
  FakeTrack playing;
  playing.source = constant(512 * 16, 0.5f);
  harness.add("p.wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  // Room for 256 stereo frames, the number asked for in each callback below.
  std::vector<float> buffer(512);
  // Nothing in the ring: the callback spins its 500 ms, leaves 256 frames and says nothing.
  harness.record->callback.render(harness.record->callback.context, buffer.data(), 256);
  EXPECT_EQ(logs.count("underrun"), 0u) << "the audio thread never logs";
  harness.mixer->push_next_block();
  EXPECT_EQ(logs.count("WARN  vorla::mixer] Audio output underrun: the mixer did not fill the output in time"), 1u);
  harness.record->callback.render(harness.record->callback.context, buffer.data(), 256);  // a whole block
  harness.mixer->push_next_block();
  EXPECT_EQ(logs.count("WARN  vorla::mixer] Audio output underrun ended: 256 frames were left unfilled"), 1u);
  // Another full callback without a run under way adds nothing. Both earlier lines contain the
  // word, hence the count of 2.
  harness.record->callback.render(harness.record->callback.context, buffer.data(), 256);
  harness.mixer->push_next_block();
  EXPECT_EQ(logs.count("underrun"), 2u) << "one line at each end of the run, none per block";
}

// A channel without a receiver cannot recover, so the run of refused messages has no end of its
// own: one playing track over four blocks gives 4 drops, reported when the mixer is destroyed.
TEST_F(MixerTest, AGoneMeteringThreadIsReportedOnceAndItsDropsWhenTheMixerEnds) {
  FakeTrack playing;
  playing.source = constant(512 * 8, 0.5f);
  harness.add("p.wav", std::move(playing)).trigger(TriggerType::SensorTrigger);
  harness.meter = {};
  harness.control_message(message::Resume{});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(harness.block().size(), 512u);
  EXPECT_EQ(logs.count("Mixer error on metering channel, metering will be stopped: sending on a disconnected channel"),
            1u);
  // Destroying the mixer writes the outstanding count. The track references of the harness are of
  // no use after this.
  harness.mixer.reset();
  EXPECT_EQ(logs.count("Mixer dropped 4 meter messages while the metering channel refused them"), 1u);
}

}  // namespace

namespace {

// Two blocks of samples are followed by the turn to Dormant. The first block is played before the
// measurement, so the three measured ones are the last with samples, the one in which the state
// changes and one with nothing new.
TEST_F(MixerTest, ATrackThatGoesDormantTellsTheMetersOnceWithoutAllocating) {
  FakeTrack track;
  track.source = constant(512 * 2, 0.25f);
  harness.add("short.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  harness.mixer->push_next_block();  // the first block may promote and log once
  harness.drain();
  harness.meter_messages();
  // Holds the index of each message in the MeterMessage variant. In the result, 1 is the MeterData
  // of the last block and 3 the StateChange after it.
  std::vector<std::size_t> kinds;
  for (int block = 0; block < 3; ++block) {
    testing_support::AllocationCounter counter;
    harness.mixer->push_next_block();
    // Read before drain() and meter_messages(), which build vectors and would raise the count.
    EXPECT_EQ(counter.count(), 0u) << "block " << block;
    harness.drain();
    for (const auto& message : harness.meter_messages()) {
      kinds.push_back(message.index());
      if (const auto* change = std::get_if<vorla::metering::StateChange>(&message)) {
        EXPECT_EQ(change->position, 0u);
        EXPECT_EQ(change->state, TrackState::Dormant);
      }
      if (const auto* data = std::get_if<vorla::metering::MeterData>(&message)) {
        EXPECT_EQ(data->state, TrackState::Playing);
      }
    }
  }
  // The last block of samples is metered; the block after it, the track falls Dormant and says
  // so once; then nothing.
  EXPECT_THAT(kinds, ::testing::ElementsAre(1u, 3u));
}

// Meter data that is refused is simply lost, but a state change and a parameter report happen once
// and would never be made good. The mixer has to remember them until the channel has room.
TEST_F(MixerTest, OneOffReportsTheMeterChannelRefusedAreSentOnceItTakesThemAgain) {
  FakeTrack track;
  track.source = constant(512 * 2, 0.25f);
  vorla_descriptions::PlugInParameters rules;
  rules.gain = 0.5f;
  track.parameters = rules;
  harness.add("short.wav", std::move(track)).trigger(TriggerType::SensorTrigger);
  harness.control_message(message::Resume{});
  harness.block();
  harness.meter_messages();
  // The metering thread stalls while the track ends and its rules change.
  while (harness.meter_sender.try_send(vorla::metering::Clear{})) {
  }
  // Sent while the channel is full, so the report this update calls for is refused at first.
  harness.update_message("short.wav", vorla_descriptions::UpdateFlags::PLUGIN_GAIN, -2.0f, 0.0f);
  // Of the three blocks the first plays the track's last samples, the second turns it Dormant and
  // the third changes nothing. What they send is refused.
  for (int i = 0; i < 3; ++i) harness.block();
  std::size_t changes = 0, reports = 0;
  for (const auto& message : harness.meter_messages()) {
    // Adding a bool counts 1 for each message of that kind.
    changes += std::holds_alternative<vorla::metering::StateChange>(message);
    reports += std::holds_alternative<vorla::metering::ParameterReport>(message);
  }
  EXPECT_EQ(changes + reports, 0u) << "the channel was full";

  // Caught up: the next block tells both, once, with the rules as the track holds them then.
  harness.block();
  // A second block follows to show that the two messages are not sent again. With the track
  // Dormant there is no meter data, so exactly two messages are left.
  harness.block();
  std::vector<vorla::metering::MeterMessage> told = harness.meter_messages();
  ASSERT_EQ(told.size(), 2u);
  const auto* report = std::get_if<vorla::metering::ParameterReport>(&told[1]);
  ASSERT_NE(report, nullptr);
  // The fake does not apply updates, so the report must equal the rules set at the start.
  EXPECT_EQ(report->parameters, rules);
  const auto* change = std::get_if<vorla::metering::StateChange>(&told[0]);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->state, TrackState::Dormant);
}

// Each update that finds its track is followed by a report with the track's position and rules, so
// the meters need not work out the effect of an update themselves. The third update has an unknown
// tag and leads to no report.
TEST_F(MixerTest, AnAppliedUpdateReportsTheTracksRulesToTheMeters) {
  FakeTrack track;
  vorla_descriptions::PlugInParameters rules;
  rules.gain = 0.5f;
  track.parameters = rules;
  harness.add("ruled.wav", std::move(track));
  harness.add("plain.wav");
  harness.meter_messages();
  harness.update_message("ruled.wav", vorla_descriptions::UpdateFlags::PLUGIN_GAIN, -1.0f, 0.0f);
  // The marker without further bits is parameter code 0, a known code, so this update is applied
  // and reported.
  harness.update_message("plain.wav", vorla_descriptions::UpdateFlags::PARAMETER_MARKER, -1.0f, 0.0f);
  harness.update_message("nobody.wav", vorla_descriptions::UpdateFlags::PLUGIN_GAIN, -1.0f, 0.0f);
  auto messages = harness.meter_messages();
  ASSERT_EQ(messages.size(), 2u) << "one report per applied update; none for an unknown track";
  const auto& ruled = std::get<vorla::metering::ParameterReport>(messages[0]);
  EXPECT_EQ(ruled.position, 0u);
  EXPECT_EQ(ruled.parameters, rules) << "the rules as the track holds them";
  const auto& plain = std::get<vorla::metering::ParameterReport>(messages[1]);
  EXPECT_EQ(plain.position, 1u);
  // The track has no parameters, and the report says so with an empty optional in place of default
  // values.
  EXPECT_FALSE(plain.parameters);
}

}  // namespace
