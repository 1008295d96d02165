#pragma once
// The mixer as the benchmarks drive it: Playing memory tracks of generated samples, the mixer's
// channels, an output pulled by hand and a thread draining the meter channel, as the metering
// thread does. Shared by mixer_bench and mixer_turns_bench; the latter is also built against older
// trees (bench/mixer_turns.sh), so this compiles against any tree with the same mixer interface,
// 16-bit tracks only where the tree keeps them.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorla/mixer.hpp"
#include "vorla/tracks/mem_track.hpp"
#include "vorla_descriptions/audio_format.hpp"

#if __has_include("vorla/tracks/track_samples.hpp")
#define SORVANE_BENCH_INT16 1
#endif

namespace sorvane_bench {

namespace ae = vorla::audio_engines;
using namespace vorla::mixer;

inline constexpr std::size_t TRACK_SAMPLES = vorla_descriptions::BLOCK_SAMPLES * 64;  // 64 blocks before a track is started again

// An output unit that only keeps its callback; the benchmark pulls through it by hand.
class HandPulledUnit final : public ae::OutputUnit {
 public:
  explicit HandPulledUnit(ae::RenderCallback* callback) : callback_(callback) {}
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
  std::expected<void, ae::OutputError> set_sample_rate(double) override { return {}; }
  std::expected<void, ae::OutputError> start() override { return {}; }
  std::expected<void, ae::OutputError> stop() override { return {}; }
  std::expected<void, ae::OutputError> uninitialize() override { return {}; }

 private:
  ae::RenderCallback* callback_;
  ae::StreamDescription format_{};
};

inline std::vector<float> track_samples(std::size_t seed) {
  std::vector<float> samples(TRACK_SAMPLES);
  std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (float& sample : samples) {
    state = state * 1664525u + 1013904223u;
    sample = static_cast<float>(state >> 8) / 16777216.0f * 0.02f - 0.01f;
  }
  return samples;
}

#if defined(SORVANE_BENCH_INT16)
// The same samples as 16-bit integers, as a load keeps a 16-bit file.
inline vorla::tracks::TrackSamples track_samples_16(std::size_t seed) {
  const std::vector<float> floats = track_samples(seed);
  auto samples = vorla::tracks::TrackSamples::uninitialised(vorla::tracks::SampleStorage::Int16, floats.size());
  for (std::size_t i = 0; i < floats.size(); ++i) {
    samples.int16_room()[i] = static_cast<std::int16_t>(std::lround(floats[i] * 32767.0f));
  }
  samples.set_size(floats.size());
  return samples;
}
#endif

// One mixer with `track_count` Playing memory tracks (16-bit: kept as 16-bit integers, converted
// while their walkers fill the block).
class PollRig {
 public:
  PollRig(std::size_t track_count, bool sixteen_bit) {
#if !defined(SORVANE_BENCH_INT16)
    if (sixteen_bit) return;  // this tree keeps every track as floats: created() says no
#endif
    auto [control_tx, control_rx] = support::channel::bounded<MixerMessage>(CONTROL_CAPACITY);
    auto [update_tx, update_rx] = support::channel::bounded<TrackUpdateMessage>(UPDATE_CAPACITY);
    auto [trigger_tx, trigger_rx] = support::channel::bounded<TriggerMessage>(TRIGGER_CAPACITY);
    auto [meter_tx, meter_rx] = support::channel::bounded<vorla::metering::MeterMessage>(vorla::metering::METERING_CAPACITY);
    MixerPlatform platform;
    platform.make_output_unit = [this]() -> std::expected<std::unique_ptr<ae::OutputUnit>, ae::OutputError> {
      return std::make_unique<HandPulledUnit>(&callback_);
    };
    platform.promote = [](std::uint32_t frames, double rate) -> std::expected<RtHandle, RtError> {
      return RtHandle{frames, rate, std::chrono::nanoseconds(5333333), 0};
    };
    auto created = Mixer::create(vorla::StreamSpec{},
                                 MixerChannels{std::move(control_rx), std::move(update_rx), std::move(trigger_rx), meter_tx},
                                 std::move(platform));
    if (!created) return;
    mixer_ = std::move(*created);
    control_tx_.emplace(std::move(control_tx));
    update_tx_.emplace(std::move(update_tx));
    trigger_tx_.emplace(std::move(trigger_tx));
    for (std::size_t i = 0; i < track_count; ++i) {
#if defined(SORVANE_BENCH_INT16)
      auto track = std::make_unique<vorla::tracks::MemTrack>(sixteen_bit ? track_samples_16(i)
                                                                         : vorla::tracks::TrackSamples(track_samples(i)));
#else
      auto track = std::make_unique<vorla::tracks::MemTrack>(track_samples(i));
#endif
      track->set_params(vorla::tracks::PlugInParameters{});
      track->trigger(vorla::tracks::TriggerType::SensorTrigger);
      (void)control_tx_->send(message::AddTrack{"track" + std::to_string(i) + ".wav", std::move(track)});
      (void)mixer_->execute_messages();
    }
    (void)control_tx_->send(message::Resume{});
    (void)mixer_->execute_messages();
    metering_ = std::thread([this, receiver = std::move(meter_rx)] {
      while (!done_.load(std::memory_order_relaxed)) (void)receiver.recv_timeout(std::chrono::milliseconds(5));
    });
  }
  ~PollRig() {
    done_ = true;
    if (metering_.joinable()) metering_.join();
  }
  PollRig(const PollRig&) = delete;
  PollRig& operator=(const PollRig&) = delete;

  bool created() const { return mixer_ != nullptr; }

  // One block, as the mixer thread makes it and the output takes it.
  void block() {
    // Keep every track Playing: one that ran out is started again before its next block.
    for (const auto& track : mixer_->tracks_list()) {
      if (track->track_state() == vorla::tracks::TrackState::Dormant) track->trigger(vorla::tracks::TriggerType::SensorTrigger);
    }
    benchmark::DoNotOptimize(mixer_->push_next_block());
    callback_.render(callback_.context, output_.data(), 256);
    benchmark::ClobberMemory();
  }

 private:
  ae::RenderCallback callback_{};
  std::unique_ptr<Mixer> mixer_;
  std::optional<support::channel::Sender<MixerMessage>> control_tx_;
  std::optional<support::channel::Sender<TrackUpdateMessage>> update_tx_;
  std::optional<support::channel::Sender<TriggerMessage>> trigger_tx_;
  std::atomic<bool> done_{false};
  std::thread metering_;
  std::vector<float> output_ = std::vector<float>(512);
};

}  // namespace sorvane_bench
