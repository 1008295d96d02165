// Album loading end to end: 16 stereo 16-bit 48 kHz files of 60 s each, decoded in parallel into
// float samples and handed to a mixer (page cache warm). Reports MB/s of WAV input, and once, the
// peak memory of a load against the decoded float data; the same for an album of 64 one-frame
// files of 1024 channels, where the read buffers are all there is. Then the album checker
// (sorvane_check) against a load of the same album of 64 stereo files of 10 s, and on the demo.
// BM_LoadAlbumResampled loads the 16-file album at 44.1 kHz into a 48 kHz album with libsoxr's
// high and very high quality recipes, resampling each file's rest behind the load or whole files. The peak memory is set against the album as 32-bit floats
// (what a load kept before 16-bit files stayed integers).
//
//   SORVANE_BENCH_DIR  where the album is generated (default /tmp/sorvane-load-bench); kept
//                      between runs so that scripts can compare other programs on the same files
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sorvane_check/checks.hpp"
#include "support/logging.hpp"
#include "testing/album.hpp"
#include "vorla/engine.hpp"
#include "vorla/stream_data.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int TRACKS = 16;
constexpr int RATE = 48000;
constexpr int SECONDS = 60;
constexpr std::size_t FRAMES = static_cast<std::size_t>(RATE) * SECONDS;

fs::path bench_dir() { return testing_support::bench_directory("/tmp/sorvane-load-bench"); }

fs::path ensure_album() { return testing_support::ensure_bench_album(bench_dir() / "bench16", TRACKS, SECONDS); }

constexpr int WIDE_TRACKS = 64;
constexpr int WIDE_CHANNELS = 1024;

fs::path ensure_wide_album() {
  fs::path album = bench_dir() / "wide64";
  bool complete = fs::exists(album / "wide64.json");
  for (int i = 0; complete && i < WIDE_TRACKS; ++i) complete = fs::exists(album / fmt::format("wide{:02}.wav", i));
  if (complete) return album;
  std::vector<testing_support::AlbumTrack> tracks(WIDE_TRACKS);
  for (int i = 0; i < WIDE_TRACKS; ++i) tracks[i].file_name = fmt::format("wide{:02}.wav", i);
  fs::create_directories(album);
  testing_support::write_text(album / "wide64.json", testing_support::album_json("wide64", tracks));
  std::vector<float> frame(WIDE_CHANNELS, 0.25f);
  for (const auto& track : tracks) {
    testing_support::write_wav(album / track.file_name, frame, WIDE_CHANNELS, RATE,
                               testing_support::WavEncoding::Pcm16);
  }
  return album;
}

std::uintmax_t wav_bytes(const fs::path& album) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(album)) {
    if (entry.path().extension() == ".wav") total += entry.file_size();
  }
  return total;
}

// An engine whose mixers only collect their channels; dropping them frees the tracks.
struct BenchEngine {
  BenchEngine() {
    auto [sender, receiver] = support::channel::bounded<vorla::metering::MeterMessage>(64);
    meter = std::move(receiver);
    engine = std::make_unique<vorla::engine::VorlaEngine>(
        std::move(sender),
        [this](vorla::StreamSpec, vorla::mixer::MixerChannels channels) { mixers.push_back(std::move(channels)); });
  }
  void release() {
    mixers.clear();
    while (meter.try_recv()) {
    }
  }
  support::channel::Receiver<vorla::metering::MeterMessage> meter;
  std::vector<vorla::mixer::MixerChannels> mixers;
  std::unique_ptr<vorla::engine::VorlaEngine> engine;
};

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

void report_peak_memory(const fs::path& album, std::size_t decoded_bytes) {
  BenchEngine rig;
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the high-water mark
  long baseline = status_kib("VmRSS:");
  auto names = rig.engine->load_album(album.string());
  long peak = status_kib("VmHWM:");
  double decoded_mib = static_cast<double>(decoded_bytes) / (1024.0 * 1024.0);
  double grown_mib = static_cast<double>(peak - baseline) / 1024.0;
  std::fprintf(stderr,
               "%s peak memory: baseline %.1f MiB, peak %.1f MiB, growth %.1f MiB for %.1f MiB of decoded floats "
               "(%.3fx)%s\n",
               album.filename().c_str(), static_cast<double>(baseline) / 1024.0, static_cast<double>(peak) / 1024.0,
               grown_mib, decoded_mib, grown_mib / decoded_mib, names ? "" : " (load failed)");
}

// One load per iteration; freeing the tracks is not timed.
void load_each_iteration(benchmark::State& state, const fs::path& album, std::size_t tracks) {
  BenchEngine rig;
  for (auto _ : state) {
    auto names = rig.engine->load_album(album.string());
    if (!names || names->size() != tracks) state.SkipWithError("the album did not load");
    state.PauseTiming();
    rig.release();
    state.ResumeTiming();
  }
}

void BM_LoadAlbum(benchmark::State& state) {
  fs::path album = ensure_album();
  std::uintmax_t input = wav_bytes(album);
  load_each_iteration(state, album, TRACKS);
  state.SetBytesProcessed(static_cast<std::int64_t>(input) * state.iterations());
  state.counters["wav_MB"] = static_cast<double>(input) / 1e6;
}
BENCHMARK(BM_LoadAlbum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);

// The same album at 44.1 kHz in a 48 kHz album: every file resampled while it loads, with each of
// libsoxr's two recipes. Run it on two cores (taskset -c 0,1) for the goal of at most 1 s.
fs::path ensure_album_44k() {
  constexpr int FILE_RATE = 44100;
  fs::path album = bench_dir() / "bench16_44k";
  const std::size_t frames = static_cast<std::size_t>(FILE_RATE) * SECONDS;
  bool complete = fs::exists(album / "bench16_44k.json");
  for (int i = 0; complete && i < TRACKS; ++i) {
    const fs::path file = album / fmt::format("track{:02}.wav", i);
    complete = fs::exists(file) && fs::file_size(file) == frames * 4 + 44;
  }
  if (complete) return album;
  std::vector<testing_support::AlbumTrack> tracks(TRACKS);
  std::vector<float> audio(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    audio[2 * i] = 0.4f * std::sin(static_cast<float>(i) * 0.0313f);
    audio[2 * i + 1] = 0.3f * std::sin(static_cast<float>(i) * 0.0071f);
  }
  fs::create_directories(album);
  for (int i = 0; i < TRACKS; ++i) tracks[i].file_name = fmt::format("track{:02}.wav", i);
  testing_support::write_text(album / "bench16_44k.json", testing_support::album_json("bench16_44k", tracks));
  for (const auto& track : tracks) {
    testing_support::write_wav(album / track.file_name, audio, 2, FILE_RATE, testing_support::WavEncoding::Pcm16);
  }
  return album;
}

// Arguments: the recipe (0 HQ, 1 VHQ) and whether the load resamples whole files (1) or, as loads
// do, each file's first seconds, leaving the rest to the workers behind the load (0). The whole
// load's time is about when the workers are done.
void BM_LoadAlbumResampled(benchmark::State& state) {
  const auto quality = state.range(0) == 0 ? vorla::ResampleQuality::High : vorla::ResampleQuality::VeryHigh;
  const bool whole = state.range(1) != 0;
  state.SetLabel(fmt::format("libsoxr {}, {}", state.range(0) == 0 ? "HQ" : "VHQ",
                             whole ? "whole files" : "the rest behind the load"));
  const vorla::DecodeSettings saved = vorla::decode_settings();
  vorla::DecodeSettings settings = saved;
  settings.quality = quality;
  if (whole) settings.resampled_head.reset();
  vorla::set_decode_settings(settings);
  fs::path album = ensure_album_44k();
  load_each_iteration(state, album, TRACKS);
  vorla::set_decode_settings(saved);
  state.SetBytesProcessed(static_cast<std::int64_t>(wav_bytes(album)) * state.iterations());
}
BENCHMARK(BM_LoadAlbumResampled)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(3);

constexpr int CHECK_TRACKS = 64;
constexpr int CHECK_SECONDS = 10;

fs::path ensure_check_album() {
  return testing_support::ensure_bench_album(bench_dir() / "bench64", CHECK_TRACKS, CHECK_SECONDS);
}

void BM_LoadAlbum64(benchmark::State& state) { load_each_iteration(state, ensure_check_album(), CHECK_TRACKS); }
BENCHMARK(BM_LoadAlbum64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(3);

// The checker reads the description and every file's header, nothing of the samples.
void BM_CheckAlbum64(benchmark::State& state) {
  fs::path album = ensure_check_album();
  for (auto _ : state) {
    auto report = sorvane_check::check_album(album.string());
    if (report.facts.tracks_by_type[2] != CHECK_TRACKS) state.SkipWithError("the album was not read");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_CheckAlbum64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

void BM_CheckDemoAlbum(benchmark::State& state) {
  for (auto _ : state) {
    auto report = sorvane_check::check_album(SORVANE_DEMO_ALBUM);
    if (sorvane_check::exit_status(report) != 0) state.SkipWithError("the demo album did not check clean");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_CheckDemoAlbum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  support::log::install(support::log::Filter::parse("off"), support::log::Style::Never);
  benchmark::Initialize(&argc, argv);
  fs::path album = ensure_album();
  // The small album first: what the large one frees stays in the process and would hide its peak.
  report_peak_memory(ensure_wide_album(), WIDE_TRACKS * 2 * sizeof(float));
  report_peak_memory(album, TRACKS * FRAMES * 2 * sizeof(float));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
