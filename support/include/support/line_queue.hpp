#pragma once
// A bounded queue of text lines drained by its own writer thread, so that whoever produces a line
// never waits for whoever reads it. When the queue is full a line is dropped and counted; once the
// writer reaches the place of the loss it writes one line saying how many were lost.
//
//   LineQueue queue(LineQueue::fd_writer(STDOUT_FILENO),
//                   [](std::uint64_t n) { return fmt::format("({} lines dropped)", n); });
//   queue.try_push("Pausing");          // never blocks
//   queue.flush(std::chrono::seconds(1));  // before exit: bounded wait for the writer
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

class LineQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes a chunk of whole lines, each ending in a newline. Runs only on the writer thread and
  // may block there for as long as the reader stalls.
  using WriteFn = std::function<void(std::string_view chunk)>;
  // The text (without newline) of the line that reports `count` dropped lines.
  using DroppedFn = std::function<std::string(std::uint64_t count)>;

  // Adds lines under the queue's lock; what a producer or the writer's timer may do there.
  class Pusher {
   public:
    // Copies `line` in (a newline is added); counts it as dropped when the queue is full.
    bool push(std::string_view line) noexcept;
    // Makes the writer run its tick soon, e.g. when a timer it keeps has just been armed.
    void wake_writer() noexcept;

   private:
    friend class LineQueue;
    explicit Pusher(LineQueue& queue) : queue_(queue) {}
    LineQueue& queue_;
  };
  // Called by the writer thread under the lock each time it wakes; returns when it wants to be
  // woken next (nothing: only by new lines).
  using TickFn = std::function<std::optional<Clock::time_point>(Pusher&, Clock::time_point now)>;

  static constexpr std::size_t DEFAULT_CAPACITY = 1024;

  LineQueue(WriteFn write, DroppedFn dropped, std::size_t capacity = DEFAULT_CAPACITY, TickFn tick = {});
  // Writes what is still queued, then joins the writer: only for queues whose writer cannot be
  // stuck. The process-wide queues are never destroyed.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Mixer thread between blocks: may allocate (only for a line longer than its slot's reserved
  // room); holds the queue's lock only to copy the line in, never waits for the writer.
  bool try_push(std::string_view line) noexcept;

  // Runs `produce(Pusher&)` under the queue's lock, so that several lines go in together and in
  // order with respect to every other producer. Same guarantee as try_push.
  template <typename Produce>
  void produce(Produce&& produce) noexcept {
    bool wake = false;
    ++locks_taken_here_;
    {
      std::lock_guard lock(mutex_);
      Pusher pusher(*this);
      produce(pusher);
      wake = writer_idle_ && (count_ > 0 || wake_requested_);
      wake_requested_ = false;
    }
    if (wake) wake_writer_.notify_one();
  }

  // Waits until every line pushed before the call has been written, at most `timeout`; false when
  // the writer did not get there (a stalled reader).
  bool flush(Clock::duration timeout);

  std::uint64_t dropped_total() const;
  // How often the calling thread took the lock of any queue to add lines (for tests of paths that
  // must not).
  static std::uint64_t locks_taken_here() noexcept { return locks_taken_here_; }

  // A WriteFn that writes whole chunks to `fd` with write(2), retrying short writes and EINTR, and
  // dropping the rest of a chunk on any other error (EPIPE from a departed reader, for instance).
  static WriteFn fd_writer(int fd);

 private:
  bool push_locked(std::string_view line) noexcept;
  void run();

  WriteFn write_;
  DroppedFn dropped_text_;
  TickFn tick_;

  static constinit inline thread_local std::uint64_t locks_taken_here_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable written_;
  std::vector<std::string> slots_;
  std::size_t head_ = 0;   // oldest queued line
  std::size_t count_ = 0;  // queued lines
  std::uint64_t pushed_ = 0;   // lines ever queued
  std::uint64_t taken_ = 0;    // lines ever taken by the writer
  std::uint64_t written_seq_ = 0;  // lines ever written (or given up on)
  std::uint64_t dropped_ = 0;      // dropped since the last report
  std::uint64_t dropped_total_ = 0;
  std::uint64_t drop_mark_ = 0;    // the report goes after this many lines have been taken
  bool writer_idle_ = false;
  bool reporting_ = false;  // the writer is writing a loss report
  bool wake_requested_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

// An output stream buffer that gathers characters into lines and hands each finished line to a
// LineQueue; for standard streams whose reader must never hold up the program. Not thread-safe:
// one writing thread at a time, as with any streambuf.
class LineQueueStreambuf final : public std::streambuf {
 public:
  explicit LineQueueStreambuf(LineQueue& queue) : queue_(queue) { pending_.reserve(256); }
  // Pushes a last line that has no newline yet.
  void finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;

 private:
  void append(std::string_view text);
  LineQueue& queue_;
  std::string pending_;
};

// A C stream (FILE*) over a LineQueue, for code that prints with stdio; lines as above. The stream
// is line-buffered by stdio's rules for its own buffer, and every newline ends a queued line.
// Nothing when the platform cannot make one.
std::FILE* open_line_queue_file(LineQueue& queue);

}  // namespace support
