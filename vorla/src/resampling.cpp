#include "resampling.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "sample_convert.hpp"
#include "support/logging.hpp"

namespace vorla::resampling {
namespace {

constexpr std::string_view TARGET = "vorla::resampling";
// Steps a worker takes on one file before it looks for the file with the fewest samples ready:
// about 1.5 s of stereo audio, a few milliseconds.
constexpr int STEPS_PER_TURN = 8;

}  // namespace

std::expected<Resampler, std::string> Resampler::create(double in_rate, double out_rate, ResampleQuality quality) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t recipe = soxr_quality_spec(quality == ResampleQuality::VeryHigh ? SOXR_VHQ : SOXR_HQ, 0);
  // Files are decoded in parallel already; one thread per resampler.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(in_rate, out_rate, 2, &error, &io, &recipe, &runtime);
  if (error != nullptr) return std::unexpected(fmt::format("the resampler failed: {}", error));
  return Resampler(soxr);
}

std::expected<std::size_t, std::string> Resampler::process(const float* in, std::size_t frames, float* out,
                                                           std::size_t written, std::size_t capacity) {
  const std::size_t start = written;
  do {
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_error_t error = soxr_process(soxr_.get(), in, in ? frames : 0, in ? &used : nullptr, out + written * 2,
                                      capacity - written, &made);
    if (error != nullptr) return std::unexpected(fmt::format("the resampler failed: {}", error));
    written += made;
    if (in) {
      in += used * 2;
      frames -= used;
      if (frames == 0) break;
    } else if (made == 0) {
      break;
    }
    if (written == capacity) break;
  } while (true);
  return written - start;
}

ResampledDecode::ResampledDecode(WavReader reader, Resampler resampler, tracks::TrackSamples& samples,
                                 std::size_t length)
    : reader_(std::move(reader)),
      resampler_(std::move(resampler)),
      memory_(samples.share_memory()),
      out_(samples.float_room()),
      capacity_(samples.capacity() / CHANNELS),
      length_(length),
      chunk_frames_(samples::chunk_frames(static_cast<std::size_t>(reader_.format().channels), file_frames())),
      stereo_(chunk_frames_ * CHANNELS) {}

std::expected<bool, std::string> ResampledDecode::step() {
  if (finished_) return false;
  if (decoded_ < file_frames()) {
    const std::size_t want = std::min(chunk_frames_, file_frames() - decoded_);
    auto got = samples::read_stereo(reader_, want, buffers_, stereo_.data(), nans_);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got > 0) {
      auto made = resampler_.process(stereo_.data(), *got, out_, written_, capacity_);
      if (!made) return std::unexpected(std::move(made.error()));
      written_ += *made;
      decoded_ += *got;
      return true;
    }
    // The data ends before its frames: what was read is the file, and silence pads it to the
    // length the track already plays.
  }
  auto made = resampler_.process(nullptr, 0, out_, written_, capacity_);
  if (!made) return std::unexpected(std::move(made.error()));
  written_ += *made;
  // The filter may round a frame off the resampled length, or run a frame past it.
  if (written_ < length_) std::fill(out_ + written_ * CHANNELS, out_ + length_ * CHANNELS, 0.0f);
  written_ = length_;
  finished_ = true;
  return false;
}

void ResampledDecode::silence_rest() noexcept {
  const std::size_t from = std::min(written_, length_);
  std::fill(out_ + from * CHANNELS, out_ + length_ * CHANNELS, 0.0f);
  written_ = length_;
  finished_ = true;
}

std::uint64_t ResampledDecode::ready_samples() const noexcept {
  return static_cast<std::uint64_t>(std::min(written_, length_)) * CHANNELS;
}

namespace {

// The workers and the files they resample. A worker takes the file with the fewest samples ready
// that no other worker has, so that every file's rest stays about as far ahead of its start.
class Workers {
 public:
  static Workers& instance() {
    static Workers workers;
    return workers;
  }

  void add(std::unique_ptr<ResampledDecode> decode, std::weak_ptr<tracks::LoadingRest> rest) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::make_unique<Job>(Job{std::move(decode), std::move(rest), false}));
    if (threads_.empty()) {
      for (std::size_t k = 0; k < worker_count(); ++k) threads_.emplace_back([this] { run(); });
    }
    wake_.notify_one();
  }

  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  struct Job {
    std::unique_ptr<ResampledDecode> decode;
    std::weak_ptr<tracks::LoadingRest> rest;
    bool busy;
  };

  // One per core the process may run on: the work is pure computation.
  static std::size_t worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
  }

  void run() {
    pthread_setname_np(pthread_self(), "vorla_resample");
    std::unique_lock lock(mutex_);
    while (true) {
      Job* job = nullptr;
      wake_.wait(lock, [&] { return stop_ || (job = next()) != nullptr; });
      if (stop_) return;
      job->busy = true;
      lock.unlock();
      const bool more = turn(*job);
      lock.lock();
      job->busy = false;
      if (!more) std::erase_if(jobs_, [&](const std::unique_ptr<Job>& j) { return j.get() == job; });
      wake_.notify_one();
    }
  }

  Job* next() {
    Job* best = nullptr;
    for (const auto& job : jobs_) {
      if (job->busy) continue;
      if (best == nullptr || job->decode->ready_samples() < best->decode->ready_samples()) best = job.get();
    }
    return best;
  }

  // A few steps of one file; whether it has more.
  bool turn(Job& job) {
    auto rest = job.rest.lock();
    if (!rest) return false;  // the track is gone
    ResampledDecode& decode = *job.decode;
    bool more = true;
    for (int k = 0; k < STEPS_PER_TURN && more; ++k) {
      auto stepped = decode.step();
      if (!stepped) {
        support::log::error(TARGET, "Could not resample WAV file {}: {}; the track plays silence from {} of {} frames",
                            rest->name, stepped.error(), decode.decoded_frames(), decode.file_frames());
        decode.silence_rest();
        more = false;
      } else {
        more = *stepped;
      }
      rest->ready.store(decode.ready_samples(), std::memory_order_release);
      rest->ready.notify_all();  // a renderer waiting for them
    }
    if (!more) finish(*rest, decode);
    return more;
  }

  static void finish(const tracks::LoadingRest& rest, const ResampledDecode& decode) {
    if (decode.decoded_frames() < decode.file_frames()) {
      support::log::warn(TARGET, "{}", ends_early_note(rest.name, decode.decoded_frames(), decode.file_frames()));
    }
    if (decode.nans() > 0) support::log::warn(TARGET, "{}", nans_note(rest.name, decode.nans()));
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

}  // namespace

void resample_behind(std::unique_ptr<ResampledDecode> decode, const std::shared_ptr<tracks::LoadingRest>& rest) {
  Workers::instance().add(std::move(decode), rest);
}

}  // namespace vorla::resampling
