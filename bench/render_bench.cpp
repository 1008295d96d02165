// The offline render session stepping an album of 16 stereo tracks of 60 s (16-bit, 48 kHz), all
// playing from the first block: the player's mixer block for block, with no ring or output in
// between. Loading is not timed. (The sum of 16 tracks clips; the speed does not depend on it.)
//
//   us_per_block          wall time of one block
//   ns_per_track_block    the same per playing track; compare with mixer_bench's
//                         BM_MixerPoll/16 us_per_block / 16
//   x_real_time           seconds of album rendered per second
// BM_RenderSessionCachedTracks does the same over tracks of 1 s that stay in cache, as the
// mixer benchmark's do.
//
//   SORVANE_BENCH_DIR     where the album is generated (default /tmp/sorvane-render-bench); kept
//                         between runs, so that bench/render_vs_sox.sh can mix the same files
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "testing/album.hpp"
#include "testing/files.hpp"
#include "vorla/render.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int TRACKS = 16;
constexpr int RATE = 48000;
constexpr int SECONDS = 60;
constexpr std::size_t FRAMES = static_cast<std::size_t>(RATE) * SECONDS;
constexpr std::size_t BLOCK_FRAMES = vorla::render::RenderSession::BLOCK_FRAMES;

fs::path bench_dir() { return testing_support::bench_directory("/tmp/sorvane-render-bench"); }

// The album, every track started by the walk's one velocity reading at time 0.
fs::path ensure_album() {
  testing_support::write_text(bench_dir() / "walk.trace", "0 vel 3\n");
  return testing_support::ensure_bench_album(bench_dir() / "render16", TRACKS, SECONDS,
                                             R"("trackType": "Sensor", "trigger": "Velocity")");
}

// Steps `seconds` of the album whose tracks last `track_seconds`: every track is started again
// when it ends, by a velocity reading that falls to 0 and rises to 3 again.
void step_album(benchmark::State& state, const fs::path& album, int track_seconds) {
  constexpr std::size_t BLOCKS = FRAMES / BLOCK_FRAMES;
  const std::size_t restart_blocks = static_cast<std::size_t>(track_seconds) * RATE / BLOCK_FRAMES;
  double seconds = 0;
  std::size_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = vorla::render::RenderSession::open(album.string());
    if (!session) {
      state.SkipWithError("the album does not load");
      return;
    }
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < BLOCKS; ++k) {
      if (k % restart_blocks == 0) {
        (*session)->apply(vorla::commands::Velocity{0.0f});
        (*session)->apply(vorla::commands::Velocity{3.0f});
      }
      benchmark::DoNotOptimize((*session)->next_block().data());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    blocks += BLOCKS;
    state.PauseTiming();
    session->reset();
    state.ResumeTiming();
  }
  const double us_per_block = seconds * 1e6 / static_cast<double>(blocks);
  state.counters["us_per_block"] = us_per_block;
  state.counters["ns_per_track_block"] = us_per_block * 1000.0 / TRACKS;
  state.counters["x_real_time"] = static_cast<double>(blocks) * BLOCK_FRAMES / RATE / seconds;
}

// The whole album streams from memory: 16 x 60 s of decoded samples, far more than any cache.
void BM_RenderSession(benchmark::State& state) { step_album(state, ensure_album(), SECONDS); }

// The same number of blocks over tracks of 1 s (restarted every second), which stay in cache
// as the mixer benchmark's do: the cost of the session's path itself.
void BM_RenderSessionCachedTracks(benchmark::State& state) {
  const fs::path album = testing_support::ensure_bench_album(bench_dir() / "render16short", TRACKS, 1,
                                                             R"("trackType": "Sensor", "trigger": "Velocity")");
  step_album(state, album, 1);
}

BENCHMARK(BM_RenderSession)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderSessionCachedTracks)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
