// Cost of producing one 512-sample block of a memory track, and of a leader's sync selection.
// A block is 256 frames, 5.333 ms at 48 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vorla/tracks/mem_track.hpp"
#include "vorla_descriptions/audio_format.hpp"
#include "vorla_descriptions/sync_triggers.hpp"

namespace {

namespace vd = vorla_descriptions;
using vorla::tracks::MemTrack;
using vorla::tracks::TrackType;
using vorla::tracks::TriggerType;

constexpr double BLOCK_SECONDS = static_cast<double>(vd::BLOCK_FRAMES) / vd::DEFAULT_SAMPLE_RATE;
constexpr std::size_t TRACK_SAMPLES = 48000 * 2 * 10;  // ten seconds of stereo
constexpr int NO_PLUG_IN = -1;

std::vector<float> sine(std::size_t samples) {
  std::vector<float> data(samples);
  for (std::size_t i = 0; i < samples; ++i) data[i] = 0.5f * std::sin(static_cast<float>(i / 2) * 0.0575f);
  return data;
}

// One iteration is one block, so the Time column is the cost of a block in ns. x_realtime is
// the multiple of real time: audio seconds produced per second of work (printed with the
// library's "/s" rate suffix, so "5.9k/s" means 5900 times faster than playback).
void report(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * BLOCK_SECONDS, benchmark::Counter::kIsRate);
}

// Plug-in parameters that keep each plug-in on its working path for the whole run: fades that
// never finish, gates that stay closed.
vd::PlugInParameters busy_params() {
  vd::PlugInParameters params;
  params.gain = 3.0f;
  params.acceleration.min_accel[0] = 1.0f;
  params.velocity = vd::VelocityParameters{1.0f, 5.0f};
  params.fade = vd::FadeParameters{1e6f, 1e6f, 50.0f, vd::CurveType::Linear, vd::FadeDirection::In};
  return params;
}

vd::EngineData readings(int plug_in) {
  vd::EngineData data;
  const auto id = static_cast<vd::PlugInId>(plug_in);
  data.acceleration = id == vd::PlugInId::OnlyOnAccel ? 0.5f : 2.0f;  // the gate closes below 1.0
  data.velocity = id == vd::PlugInId::OnlyAboveVelocity ? 7.0f : 2.0f;
  return data;
}

void BM_MemTrackSample(benchmark::State& state) {
  const auto walkers = static_cast<std::uint64_t>(state.range(0));
  const int plug_in = static_cast<int>(state.range(1));
  MemTrack track(sine(TRACK_SAMPLES));
  track.set_params(busy_params());
  if (plug_in == static_cast<int>(vd::PlugInId::FadeOnVelocity)) {
    auto params = busy_params();
    params.fade->fade_pos = 0.5f;  // a gain fraction for this fade
    track.set_params(params);
  }
  if (plug_in != NO_PLUG_IN) track.add_plug_in(vd::to_plugin(static_cast<vd::PlugInId>(plug_in)));
  const vd::EngineData data = readings(plug_in == NO_PLUG_IN ? 0 : plug_in);
  // Staggered starts, so walkers end and are replaced one at a time.
  for (std::uint64_t i = 0; i < walkers; ++i) {
    track.trigger_sync(0, TriggerType::SensorTrigger);
    for (int block = 0; block < 97; ++block) track.sample(data);
  }
  for (auto _ : state) {
    track.sample(data);
    if (track.num_triggers() < walkers) track.trigger_sync(17, TriggerType::SensorTrigger);
    benchmark::DoNotOptimize(track.samples_buf().data());
    benchmark::ClobberMemory();
  }
  report(state);
  state.SetLabel(plug_in == NO_PLUG_IN ? "no plug-in"
                                       : std::string(vd::name(static_cast<vd::PlugInId>(plug_in))));
}
BENCHMARK(BM_MemTrackSample)
    ->ArgsProduct({{1, 2, 4}, {NO_PLUG_IN, 0, 1, 2, 3, 4}})
    ->ArgNames({"walkers", "plug_in"});

std::vector<vd::SyncTrigger> sixty_four_triggers(std::uint64_t frames) {
  std::vector<vd::SyncTrigger> triggers;
  for (std::uint64_t i = 0; i < 64; ++i) {
    vd::SyncTrigger trigger{i * frames / 64, std::nullopt, static_cast<std::uint8_t>(i % 8)};
    switch (i % 4) {
      case 1: trigger.conditions = std::vector<vd::Condition>{vd::condition::Velocity{{0.0f, 5.0f}}}; break;
      case 2: trigger.conditions = std::vector<vd::Condition>{vd::condition::Loops{{0.0f, 100.0f}}}; break;
      case 3: trigger.conditions = std::vector<vd::Condition>{vd::condition::GeoLocationId{{3, -4, 5}}}; break;
      default: break;
    }
    triggers.push_back(trigger);
  }
  return triggers;
}

// The selection alone, with the leader's position swept over its audio so that some blocks hold
// events and some wrap.
void BM_SyncSelection64(benchmark::State& state) {
  const std::uint64_t length = 48000 * 2;  // one second of stereo: a trigger every 750 frames
  const auto triggers = sixty_four_triggers(length / 2);
  const std::vector<std::uint8_t> groups{0, 1};
  vd::EngineData data;
  data.velocity = 2.0f;
  data.location_id = 5;
  std::vector<vd::SyncEvent> events;
  events.reserve(64);
  std::uint64_t position = 0;
  std::size_t produced = 0;
  for (auto _ : state) {
    events.clear();
    const vd::LeaderView leader{position, length, 3, groups, 0};
    vd::select_sync_events(triggers, leader, data, events);
    produced += events.size();
    benchmark::DoNotOptimize(events.data());
    position += 512;
    if (position >= length) position -= length;
  }
  report(state);
  state.counters["events_per_block"] =
      static_cast<double>(produced) / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_SyncSelection64);

// A whole leader block as the mixer drives it: its sync events, then its samples.
void BM_LeaderBlockWith64Triggers(benchmark::State& state) {
  MemTrack track(sine(TRACK_SAMPLES));
  track.set_track_type(TrackType::Leader);
  track.set_group_ids({0});
  track.set_sync_triggers(sixty_four_triggers(TRACK_SAMPLES / 2));
  vd::EngineData data;
  data.velocity = 2.0f;
  std::vector<vd::SyncEvent> events;
  events.reserve(64);
  track.trigger(TriggerType::SyncTrigger);
  for (auto _ : state) {
    events.clear();
    track.upcoming_sync(data, events);
    track.sample(data);
    if (track.num_triggers() == 0) track.trigger(TriggerType::LoopTrigger);
    benchmark::DoNotOptimize(events.data());
    benchmark::DoNotOptimize(track.samples_buf().data());
  }
  report(state);
}
BENCHMARK(BM_LeaderBlockWith64Triggers);

}  // namespace

BENCHMARK_MAIN();
