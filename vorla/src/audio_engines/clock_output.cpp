// The null and wav outputs: a clock thread that pulls 256-frame periods at the unit's sample rate,
// as a sound card would, and either discards them or appends them to a WAV file.
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vorla/audio_engines/output_unit.hpp"

namespace vorla::audio_engines {

namespace {

constexpr std::uint32_t PERIOD_FRAMES = 256;
// Further behind than this (a stalled callback), the clock restarts from now rather than racing.
constexpr std::chrono::milliseconds MAX_LAG{200};

// A 32-bit float stereo WAV that every unit of the process writing to the same path appends to,
// so a re-created unit (Stop then Resume, a new album) continues the recording. The header is
// rewritten after every write: whenever the process ends, even by SIGKILL, the file is valid.
class WavRecording {
 public:
  static std::expected<std::shared_ptr<WavRecording>, OutputError> open(const std::string& path, int sample_rate) {
    // Never destroyed: a clock thread may still be writing while the process exits.
    static auto* registry = new Registry();
    std::lock_guard lock(registry->mutex);
    if (auto found = registry->open.find(path); found != registry->open.end()) return found->second;
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
      return std::unexpected(OutputError{fmt::format("cannot open WAV output {}: {}", path, sf_strerror(nullptr))});
    }
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    auto recording = std::shared_ptr<WavRecording>(new WavRecording(file));
    registry->open.emplace(path, recording);
    return recording;
  }

  void write(const float* frames, std::uint32_t count) {
    std::lock_guard lock(mutex_);
    sf_writef_float(file_, frames, static_cast<sf_count_t>(count));
  }

 private:
  struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<WavRecording>> open;
  };
  explicit WavRecording(SNDFILE* file) : file_(file) {}

  std::mutex mutex_;  // units are stopped before they are replaced; this only guards the rare overlap
  SNDFILE* file_;
};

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
    rate_.store(rate);
    return {};
  }
  std::expected<void, OutputError> start() override {
    if (!initialized_) return std::unexpected(OutputError{"output unit not initialised"});
    if (callback_.render == nullptr) return std::unexpected(OutputError{"no render callback set"});
    if (running_) return {};
    if (wav_path_ && !recording_) {
      auto opened = WavRecording::open(*wav_path_, static_cast<int>(rate_.load()));
      if (!opened) return std::unexpected(opened.error());
      recording_ = *opened;
    }
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = false;
    }
    running_ = true;
    clock_ = std::thread([this] { run_clock(); });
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
  void run_clock() {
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
      if (recording_) recording_->write(buffer.data(), PERIOD_FRAMES);
    }
  }

  std::optional<std::string> wav_path_;
  std::shared_ptr<WavRecording> recording_;
  StreamDescription format_{};
  std::atomic<double> rate_{48000.0};
  RenderCallback callback_{};
  bool initialized_ = false;
  bool running_ = false;  // touched only by the owning (mixer) thread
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
