// The null and wav outputs: a clock thread that pulls one block's frames at a time at the unit's
// sample rate, as a sound card would, and either discards them or hands them to the WAV recording
// (wav_recording.cpp).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio_engines/log_target.hpp"
#include "support/float_format.hpp"
#include "support/logging.hpp"
#include "vorla/audio_engines/output_unit.hpp"
#include "vorla_descriptions/audio_format.hpp"
#include "wav_recording.hpp"

namespace vorla::audio_engines {

namespace {

constexpr std::string_view TARGET = OUTPUT_LOG_TARGET;
constexpr auto PERIOD_FRAMES = static_cast<std::uint32_t>(vorla_descriptions::BLOCK_FRAMES);  // one mixer block
// Further behind than this (a stalled callback), the clock restarts from now rather than racing.
constexpr std::chrono::milliseconds MAX_LAG{200};

class ClockOutputUnit final : public OutputUnit {
 public:
  explicit ClockOutputUnit(std::optional<std::string> wav_path) : wav_path_(std::move(wav_path)) {}
  ~ClockOutputUnit() override { (void)stop(); }

  std::expected<void, OutputError> initialize() override {
    initialized_ = true;
    return {};
  }
  std::expected<void, OutputError> set_stream_format(const StreamDescription& format) override {
    if (!format.is_interleaved_float32() || format.channels_per_frame != 2) {
      return std::unexpected(OutputError{"the clock output plays interleaved 32-bit float stereo only"});
    }
    if (auto checked = check_sample_rate(format.sample_rate); !checked) return checked;
    format_ = format;
    rate_.store(format.sample_rate);
    return {};
  }
  std::expected<StreamDescription, OutputError> get_stream_format() const override {
    StreamDescription format = format_;
    format.sample_rate = rate_.load();
    return format;
  }
  std::expected<void, OutputError> set_render_callback(RenderCallback callback) override {
    if (running_) return std::unexpected(OutputError{"cannot change the render callback while running"});
    callback_ = callback;
    return {};
  }
  std::expected<void, OutputError> set_sample_rate(double rate) override {
    if (auto checked = check_sample_rate(rate); !checked) return checked;
    // A recording in progress moves to a file of the new rate first; if it cannot, the rate stays.
    if (recording_) {
      if (auto used = use_wav_rate(*recording_, static_cast<int>(rate)); !used) return used;
    }
    rate_.store(rate);
    return {};
  }
  std::expected<void, OutputError> start() override {
    if (!initialized_) return std::unexpected(OutputError{"output unit not initialised"});
    if (callback_.render == nullptr) return std::unexpected(OutputError{"no render callback set"});
    if (running_) return {};
    if (wav_path_ && !recording_) {
      auto opened = open_wav_recording(*wav_path_, static_cast<int>(rate_.load()));
      if (!opened) return std::unexpected(opened.error());
      recording_ = *opened;
    }
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = false;
    }
    if (!announced_) {
      announced_ = true;
      support::log::info(TARGET, "Audio output: {}, {} Hz", wav_path_ ? "wav:" + *wav_path_ : std::string("null"),
                         support::float_format::display(static_cast<float>(rate_.load())));
    }
    running_ = true;
    clock_ = std::thread([this] { run_clock(); });
    // Named from here too, so that the name is there as soon as start returns.
    pthread_setname_np(clock_.native_handle(), CLOCK_THREAD_NAME);
    return {};
  }
  std::expected<void, OutputError> stop() override {
    if (!running_) return {};
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    wake_.notify_all();
    clock_.join();
    running_ = false;
    return {};
  }
  std::expected<void, OutputError> uninitialize() override {
    (void)stop();
    initialized_ = false;
    return {};
  }

 private:
  // Threads inherit their creator's name; the clock is not its creator.
  static constexpr const char* CLOCK_THREAD_NAME = "vorla_clock";

  void run_clock() {
    pthread_setname_np(pthread_self(), CLOCK_THREAD_NAME);
    std::vector<float> buffer(PERIOD_FRAMES * 2);
    auto next = std::chrono::steady_clock::now();
    while (true) {
      const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(PERIOD_FRAMES / rate_.load()));
      next += period;
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [this] { return stop_requested_; })) return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - next > MAX_LAG) next = now;
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      callback_.render(callback_.context, buffer.data(), PERIOD_FRAMES);
      if (recording_) write_wav_frames(*recording_, buffer.data(), PERIOD_FRAMES);
    }
  }

  std::optional<std::string> wav_path_;
  std::shared_ptr<WavRecording> recording_;
  StreamDescription format_{};
  std::atomic<double> rate_{vorla_descriptions::DEFAULT_SAMPLE_RATE};
  RenderCallback callback_{};
  bool initialized_ = false;
  bool running_ = false;  // touched only by the owning thread
  bool announced_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;
  std::thread clock_;
};

}  // namespace

std::unique_ptr<OutputUnit> make_null_output_unit() { return std::make_unique<ClockOutputUnit>(std::nullopt); }

std::unique_ptr<OutputUnit> make_wav_output_unit(std::string path) {
  return std::make_unique<ClockOutputUnit>(std::move(path));
}

}  // namespace vorla::audio_engines
