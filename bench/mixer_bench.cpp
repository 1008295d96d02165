// The mixer's block beside two reference loops on the same data. The mixer's block: sync routing, every Playing memory track's block, the mix and clamp, one
// meter message per track and the push into the ring, for 1, 16, 256 and 1024 Playing tracks,
// kept as floats (BM_MixerPoll) and as 16-bit integers (BM_MixerPoll16Bit).
// BM_WalkerFill and BM_WalkerFill16Bit time the walkers' fills alone, the copy against the
// conversion. BM_ReferenceLoop is the plain ordered loop at the build's flags (the mixer's fixed cost per block
// is BM_MixerPoll/1 against BM_ReferenceLoop/1); BM_ReferenceLoopSum32 keeps 32 partial sums of
// the squares and is built at -O3 (the mixer's cost per track is BM_MixerPoll against it at 256
// and 1024 tracks).
// A separate thread drains the meter channel, as the metering thread does; the ring is emptied
// through the render callback after every block, as the output would (poll_rig.hpp).
// Comparisons with another build are steadier in turns: bench/mixer_turns.sh.
//
//   us_per_block        wall time of one block
//   tracks_per_period   how many tracks of this kind one core mixes in one block period
//                       (256 frames at 48 kHz: 5.333 ms); the goal is 1024 tracks in half of it
//
//   mixer_bench [--benchmark_...]
#include <array>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "poll_rig.hpp"
#include "reference_mix_sum32.hpp"
#include "vorla/tracks/sample_walker.hpp"
#include "vorla_descriptions/audio_format.hpp"

namespace {

using sorvane_bench::PollRig;
using sorvane_bench::track_samples;
using sorvane_bench::track_samples_16;
using sorvane_bench::TRACK_SAMPLES;

constexpr double BLOCK_PERIOD_US = static_cast<double>(vorla_descriptions::BLOCK_FRAMES) /
                                   vorla_descriptions::DEFAULT_SAMPLE_RATE * 1e6;
void mixer_poll(benchmark::State& state, bool sixteen_bit) {
  const auto track_count = static_cast<std::size_t>(state.range(0));
  PollRig rig(track_count, sixteen_bit);
  if (!rig.created()) {
    state.SkipWithError("mixer creation failed");
    return;
  }
  std::size_t blocks = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rig.block();
    ++blocks;
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - started;
  const double us_per_block = elapsed.count() / static_cast<double>(blocks);
  state.counters["us_per_block"] = us_per_block;
  state.counters["tracks_per_period"] = static_cast<double>(track_count) * BLOCK_PERIOD_US / us_per_block;
}

void BM_MixerPoll(benchmark::State& state) { mixer_poll(state, false); }
// Tracks kept as 16-bit integers, converted while their walkers fill the block.
void BM_MixerPoll16Bit(benchmark::State& state) { mixer_poll(state, true); }

BENCHMARK(BM_MixerPoll)->Arg(1)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixerPoll16Bit)->Arg(1)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The walkers' fills alone: 16 tracks, each walker filling its track's block in turn as the
// mixer's block asks for them, from the same samples as floats (a copy) or as 16-bit integers
// (the conversion). The source comes from the outer caches, as in the mixer (1-2 MiB of samples).
//   ns_per_fill   time of one track's fill of one block
void walker_fill(benchmark::State& state, bool sixteen_bit) {
  constexpr std::size_t TRACKS = 16;
  std::vector<vorla::tracks::TrackSamples> sources;
  for (std::size_t i = 0; i < TRACKS; ++i) {
    sources.push_back(sixteen_bit ? track_samples_16(i) : vorla::tracks::TrackSamples(track_samples(i)));
  }
  std::vector<std::array<float, vorla_descriptions::BLOCK_SAMPLES>> blocks(TRACKS);
  std::vector<vorla::tracks::SampleWalker> walkers(TRACKS);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t i = 0; i < TRACKS; ++i) {
      bool written = false;
      if (walkers[i].fill(blocks[i], sources[i], written) == vorla::tracks::SampleWalker::Fill::ReachedEnd) {
        walkers[i] = vorla::tracks::SampleWalker{};
      }
    }
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - started;
  state.counters["ns_per_fill"] = elapsed.count() / static_cast<double>(state.iterations() * TRACKS);
}

void BM_WalkerFill(benchmark::State& state) { walker_fill(state, false); }
void BM_WalkerFill16Bit(benchmark::State& state) { walker_fill(state, true); }
BENCHMARK(BM_WalkerFill)->UseRealTime();
BENCHMARK(BM_WalkerFill16Bit)->UseRealTime();

// The plain C-style reference on the same data: per track, add its next 512 samples into the
// block and sum their squares in order; then clamp the block. No messages, walkers or plug-ins:
// what any mixer must at least do. Compare us_per_block with BM_MixerPoll's for the same count.
void BM_ReferenceLoop(benchmark::State& state) {
  const auto track_count = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<float>> sources;
  for (std::size_t i = 0; i < track_count; ++i) sources.push_back(track_samples(i));
  std::vector<float> levels(track_count);
  float mix[512];
  std::size_t read = 0;
  std::size_t blocks = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t j = 0; j < 512; ++j) mix[j] = 0.0f;
    for (std::size_t t = 0; t < track_count; ++t) {
      const float* samples = sources[t].data() + read;
      float squares = 0.0f;
      for (std::size_t j = 0; j < 512; ++j) {
        mix[j] += samples[j];
        squares += samples[j] * samples[j];
      }
      levels[t] = squares;
    }
    for (std::size_t j = 0; j < 512; ++j) mix[j] = mix[j] > 1.0f ? 1.0f : (mix[j] < -1.0f ? -1.0f : mix[j]);
    read = (read + 512) % TRACK_SAMPLES;
    benchmark::DoNotOptimize(mix);
    benchmark::DoNotOptimize(levels.data());
    benchmark::ClobberMemory();
    ++blocks;
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - started;
  const double us_per_block = elapsed.count() / static_cast<double>(blocks);
  state.counters["us_per_block"] = us_per_block;
  state.counters["tracks_per_period"] = static_cast<double>(track_count) * BLOCK_PERIOD_US / us_per_block;
}

BENCHMARK(BM_ReferenceLoop)->Arg(1)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same block with the level as 32 partial sums (reference_mix_sum32.cpp, built at -O3): a
// bound for the mixer's cost per track, since it reassociates the sum the mixer keeps in order.
void BM_ReferenceLoopSum32(benchmark::State& state) {
  const auto track_count = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<float>> sources;
  std::vector<const float*> starts;
  for (std::size_t i = 0; i < track_count; ++i) sources.push_back(track_samples(i));
  for (const auto& source : sources) starts.push_back(source.data());
  std::vector<float> levels(track_count);
  float mix[512];
  std::size_t read = 0;
  std::size_t blocks = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sorvane_bench::reference_mix_sum32(starts.data(), track_count, read, mix, levels.data());
    read = (read + 512) % TRACK_SAMPLES;
    benchmark::DoNotOptimize(mix);
    benchmark::DoNotOptimize(levels.data());
    benchmark::ClobberMemory();
    ++blocks;
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - started;
  const double us_per_block = elapsed.count() / static_cast<double>(blocks);
  state.counters["us_per_block"] = us_per_block;
  state.counters["tracks_per_period"] = static_cast<double>(track_count) * BLOCK_PERIOD_US / us_per_block;
}

BENCHMARK(BM_ReferenceLoopSum32)->Arg(1)->Arg(16)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
