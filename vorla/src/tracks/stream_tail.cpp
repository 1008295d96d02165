/*
 * One background thread fills per-slot ring buffers with the stereo samples of a WAV file that
 * follow its first head_samples, so the side that takes them does no disk work. start_streaming
 * builds a tail's slots and registers it; the thread then moves a slot by its atomic state from
 * Requested to Streaming and from Releasing back to Free. A ring expects one writer and one
 * reader, since each side loads its own counter relaxed and publishes it with a release store.
 */
#include "vorla/tracks/stream_tail.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "sample_convert.hpp"
#include "support/logging.hpp"

namespace vorla::tracks {
namespace {

constexpr std::string_view TARGET = "vorla::tracks::stream_tail";
// Frames per read: large enough for the disk, small against a ring.
constexpr std::size_t READ_FRAMES = 16384;
constexpr auto IDLE = std::chrono::milliseconds(1);

// The one streaming thread: every registered tail's slots, round and round. It sleeps only when
// no slot had anything to do.
class Streamer {
 public:
  static Streamer& instance() {
    static Streamer streamer;
    return streamer;
  }
  // Holding only weak pointers lets a dropped track expire; the thread starts with the first tail.
  void add(std::weak_ptr<StreamedTail> tail) {
    std::lock_guard lock(mutex_);
    tails_.push_back(std::move(tail));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  // The lock is let go before the join because run() needs it to see stop_; the join waits for the
  // round in progress.
  ~Streamer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::vector<std::shared_ptr<StreamedTail>> live;
    samples::ReadBuffers buffers;
    std::vector<float> stereo(READ_FRAMES * 2);
    while (true) {
      {
        // Held only to copy the list, so a slow disk read never blocks add().
        std::lock_guard lock(mutex_);
        if (stop_) return;
        live.clear();
        std::erase_if(tails_, [&](const std::weak_ptr<StreamedTail>& weak) {
          auto tail = weak.lock();
          if (!tail) return true;
          live.push_back(std::move(tail));
          return false;
        });
      }
      bool busy = false;
      for (const auto& tail : live) {
        // The non-short-circuit |= serves every slot even once one was busy.
        for (const auto& slot : tail->slots) busy |= serve(*tail, *slot, buffers, stereo);
      }
      live.clear();  // a track dropped meanwhile is freed here, not held another round
      if (!busy) std::this_thread::sleep_for(IDLE);
    }
  }

  // The state is left alone: without a reader, serve() skips the slot until it is released or
  // requested again.
  void fail(StreamedTail& tail, StreamSlot& slot, const std::string& reason) {
    slot.failed.store(true, std::memory_order_release);
    slot.reader.reset();
    // Several slots may fail on one file, but the exchange lets only the first log it.
    if (!tail.error_logged.exchange(true)) {
      support::log::error(TARGET, "Could not stream WAV file {}: {}; the track plays silence where its data is missing",
                          tail.name, reason);
    }
  }

  // One step for one slot; whether it did anything.
  bool serve(StreamedTail& tail, StreamSlot& slot, samples::ReadBuffers& buffers, std::vector<float>& stereo) {
    switch (slot.state.load(std::memory_order_acquire)) {
      case StreamSlot::Free: return false;
      case StreamSlot::Releasing:
        slot.reader.reset();
        slot.ring.reset();
        slot.frames_read = 0;
        slot.failed.store(false, std::memory_order_relaxed);
        // Stored last, so whoever sees Free with an acquire load also sees the slot emptied.
        slot.state.store(StreamSlot::Free, std::memory_order_release);
        return true;
      case StreamSlot::Requested: {
        slot.ring.reset();
        slot.frames_read = 0;
        slot.failed.store(false, std::memory_order_relaxed);
        auto reader = WavReader::open(tail.path);
        // The walker may have ended meanwhile: its release must not be overwritten.
        std::uint8_t requested = StreamSlot::Requested;
        if (!slot.state.compare_exchange_strong(requested, StreamSlot::Streaming, std::memory_order_acq_rel)) return true;
        if (!reader) {
          fail(tail, slot, reader.error());
          return true;
        }
        // head_samples counts interleaved stereo values, two per frame: 96000 samples are 48000
        // frames to skip.
        const std::size_t head_frames = tail.head_samples / 2;
        if (auto sought = reader->seek(head_frames); !sought) {
          fail(tail, slot, sought.error());
          return true;
        }
        slot.reader = std::move(*reader);
        return true;
      }
      case StreamSlot::Streaming: break;
      default: return false;
    }
    if (!slot.reader || slot.failed.load(std::memory_order_relaxed)) return false;
    const std::uint64_t left = tail.file_frames - tail.head_samples / 2 - slot.frames_read;
    if (left == 0) {
      slot.reader.reset();
      return false;
    }
    const std::size_t room_frames = slot.ring.room() / 2;
    // With 100000 frames left and room for 3000, the check below waits for 4096; with 1000 left,
    // those 1000 are read as soon as they fit.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({left, room_frames, READ_FRAMES}));
    // Reading a little at a time would cost a system call per block.
    if (want < std::min<std::uint64_t>(left, READ_FRAMES / 4)) return false;
    std::size_t nans = 0;
    auto got = samples::read_stereo(*slot.reader, want, buffers, stereo.data(), nans);
    if (!got) {
      fail(tail, slot, got.error());
      return true;
    }
    // Frames were still due, so the file is shorter than file_frames; failing here stops an
    // endless retry.
    if (*got == 0) {
      fail(tail, slot, fmt::format("it ends after {} of {} frames", tail.head_samples / 2 + slot.frames_read,
                                   tail.file_frames));
      return true;
    }
    // want never exceeded the ring's room, which put() itself does not check.
    slot.ring.put(stereo.data(), *got * 2);
    slot.frames_read += *got;
    return true;
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<StreamedTail>> tails_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

StreamRing::StreamRing(std::size_t capacity) : buffer_(capacity) {}

// The mask needs a power-of-two capacity, and the caller must ask for no more than is buffered.
// With 8 places, read at 14 and count 5, it takes 2 samples from index 6, then 3 from index 0.
void StreamRing::take(float* out, std::size_t count, bool add) noexcept {
  const std::uint64_t read = read_.load(std::memory_order_relaxed);
  const std::size_t mask = buffer_.size() - 1;
  const std::size_t at = static_cast<std::size_t>(read) & mask;
  const std::size_t first = std::min(count, buffer_.size() - at);
  const float* in = buffer_.data();
  if (add) {
    for (std::size_t i = 0; i < first; ++i) out[i] += in[at + i];
    for (std::size_t i = first; i < count; ++i) out[i] += in[i - first];
  } else {
    std::copy_n(in + at, first, out);
    std::copy_n(in, count - first, out + first);
  }
  read_.store(read + count, std::memory_order_release);
}

void StreamRing::put(const float* in, std::size_t count) noexcept {
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  const std::size_t mask = buffer_.size() - 1;
  const std::size_t at = static_cast<std::size_t>(written) & mask;
  const std::size_t first = std::min(count, buffer_.size() - at);
  std::copy_n(in, first, buffer_.data() + at);
  std::copy_n(in + first, count - first, buffer_.data());
  // Published after the copies, so the reader cannot count samples that are not yet in place.
  written_.store(written + count, std::memory_order_release);
}

void start_streaming(const std::shared_ptr<StreamedTail>& tail, std::size_t slots) {
  tail->slots.clear();
  // The slots must be complete before add(), as the thread walks them without a lock.
  for (std::size_t k = 0; k < slots; ++k) tail->slots.push_back(std::make_unique<StreamSlot>(STREAM_RING_SAMPLES));
  Streamer::instance().add(tail);
}

}  // namespace vorla::tracks
