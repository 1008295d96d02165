// Reading walks as the renderer does: GPX files of 10^4 to 10^6 track points (a day-long log at
// 1 Hz is 10^5), and a text trace of 10^7 lines read line by line through a render's merged
// events. Reading should grow linearly with the points: compare points_per_s across the sizes.
//
//   points_per_s / lines_per_s   read rate over the whole file (parse and check included)
//   file_mb                      size of the generated file
//
//   SORVANE_BENCH_DIR     where the files are generated (default /tmp/sorvane-trace-bench); kept
//                         between runs, so that bench/trace_memory.sh can render the same trace
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "sorvane_render/walk.hpp"
#include "sorvane_render/walk_events.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  const fs::path dir = testing_support::bench_directory("/tmp/sorvane-trace-bench");
  fs::create_directories(dir);
  return dir;
}

// A walk along a meridian at 1 Hz, one point every 1.1 m, written as a GPS logger writes it.
fs::path ensure_gpx(long points) {
  const fs::path path = bench_dir() / fmt::format("walk-{}.gpx", points);
  if (fs::exists(path)) return path;
  const fs::path partial = path.string() + ".part";
  std::FILE* file = std::fopen(partial.c_str(), "w");
  if (file == nullptr) return path;
  std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"bench\" "
             "xmlns=\"http://www.topografix.com/GPX/1/1\">\n<trk><name>bench</name><trkseg>\n", file);
  const long long start = 1577872800;  // 2020-01-01T10:00:00Z
  for (long k = 0; k < points; ++k) {
    const long long t = start + k;
    const long long day = t / 86400 - 18262, second = t % 86400;
    fmt::print(file, "<trkpt lat=\"{:.7f}\" lon=\"14.3576592\">\n  <ele>542.3</ele>\n  <time>2020-01-{:02}T{:02}:{:02}:{:02}Z</time>\n</trkpt>\n",
               45.0 + static_cast<double>(k) * 1e-5, 1 + day, second / 3600, second / 60 % 60, second % 60);
  }
  std::fputs("</trkseg></trk>\n</gpx>\n", file);
  std::fclose(file);
  fs::rename(partial, path);
  return path;
}

// A sensor trace of `lines` velocity readings 1 ms apart.
fs::path ensure_trace(long lines) {
  const fs::path path = bench_dir() / fmt::format("sensors-{}.trace", lines);
  if (fs::exists(path)) return path;
  const fs::path partial = path.string() + ".part";
  std::FILE* file = std::fopen(partial.c_str(), "w");
  if (file == nullptr) return path;
  for (long k = 0; k < lines; ++k) fmt::print(file, "{}.{:03} vel {}\n", k / 1000, k % 1000, 1 + k % 3);
  std::fclose(file);
  fs::rename(partial, path);
  return path;
}

void BM_ReadGpx(benchmark::State& state) {
  const long points = state.range(0);
  const fs::path path = ensure_gpx(points);
  for (auto _ : state) {
    auto readings = sorvane_render::read_gpx(path);
    if (!readings || readings->size() != static_cast<std::size_t>(points)) {
      state.SkipWithError(readings ? "wrong number of points" : readings.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(readings->back().seconds);
  }
  state.counters["points_per_s"] =
      benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_mb"] = static_cast<double>(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_ReadGpx)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// Opening checks every line once; taking the events reads them all again.
void BM_ReadTextTraceAsARenderDoes(benchmark::State& state) {
  const long lines = state.range(0);
  const fs::path path = ensure_trace(lines);
  for (auto _ : state) {
    auto events = sorvane_render::WalkEvents::open({path});
    if (!events) {
      state.SkipWithError(events.error().message.c_str());
      return;
    }
    long taken = 0;
    while (true) {
      auto next = events->peek();
      if (!next || !*next) break;
      events->pop();
      ++taken;
    }
    if (taken != lines) state.SkipWithError("wrong number of events");
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_mb"] = static_cast<double>(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_ReadTextTraceAsARenderDoes)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
