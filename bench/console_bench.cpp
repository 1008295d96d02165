// Reading console lines from standard input: one line just under the 1 MiB limit, a 32 MiB line
// that is discarded, and many short command lines. Reports bytes per second read from a file
// (page cache warm); time per byte must not grow with the line's length.
//
//   console_bench [--benchmark_...]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "sorvane_cli/console.hpp"
#include "testing/files.hpp"

namespace {

using sorvane_cli::console::FdLineSource;
using sorvane_cli::console::MAX_LINE_BYTES;

void read_lines(benchmark::State& state, const std::string& text) {
  testing_support::TempDir dir;
  const auto path = dir / "input.txt";
  testing_support::write_text(path, text);
  std::size_t lines = 0;
  std::size_t discarded = 0;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("cannot open the input");
      return;
    }
    FdLineSource source(fd);
    std::string buffer;
    while (true) {
      buffer.clear();
      auto got = source.read_line(buffer);
      if (!got) {
        ++discarded;
        continue;
      }
      if (*got == 0) break;
      ++lines;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kAvgIterations);
  state.counters["discarded"] = benchmark::Counter(static_cast<double>(discarded), benchmark::Counter::kAvgIterations);
}

void BM_LineAtTheLimit(benchmark::State& state) { read_lines(state, std::string(MAX_LINE_BYTES, 'x') + "\np\n"); }
void BM_DiscardedLine32MiB(benchmark::State& state) { read_lines(state, std::string(32 << 20, 'x') + "\np\n"); }
void BM_ShortLines(benchmark::State& state) {
  std::string text;
  while (text.size() < (8 << 20)) text += "vel 2.5\n";
  read_lines(state, text);
}

BENCHMARK(BM_LineAtTheLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscardedLine32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
