#include "support/line_queue.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace support {
namespace {

// Room kept in every slot so that ordinary lines are copied in without allocating.
constexpr std::size_t SLOT_RESERVE = 256;
// The writer hands over at most this much per write call.
constexpr std::size_t BATCH_BYTES = 16384;
// A line that never ends is cut into pieces of this size rather than held without bound.
constexpr std::size_t LONGEST_PENDING_LINE = 65536;

}  // namespace

bool LineQueue::Pusher::push(std::string_view line) noexcept { return queue_.push_locked(line); }

void LineQueue::Pusher::wake_writer() noexcept { queue_.wake_requested_ = true; }

LineQueue::LineQueue(WriteFn write, DroppedFn dropped, std::size_t capacity, TickFn tick)
    : write_(std::move(write)), dropped_text_(std::move(dropped)), tick_(std::move(tick)),
      slots_(std::max<std::size_t>(capacity, 1)) {
  for (auto& slot : slots_) slot.reserve(SLOT_RESERVE);
  writer_ = std::thread([this] { run(); });
}

LineQueue::~LineQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  writer_.join();
}

bool LineQueue::push_locked(std::string_view line) noexcept {
  if (count_ == slots_.size()) {
    // The report of this loss belongs after everything queued so far.
    if (dropped_ == 0) drop_mark_ = pushed_;
    ++dropped_;
    ++dropped_total_;
    return false;
  }
  std::string& slot = slots_[(head_ + count_) % slots_.size()];
  try {
    slot.assign(line);
    slot.push_back('\n');
  } catch (const std::bad_alloc&) {
    slot.clear();
    if (dropped_ == 0) drop_mark_ = pushed_;
    ++dropped_;
    ++dropped_total_;
    return false;
  }
  ++count_;
  ++pushed_;
  return true;
}

bool LineQueue::try_push(std::string_view line) noexcept {
  bool pushed = false;
  produce([&](Pusher& pusher) { pushed = pusher.push(line); });
  return pushed;
}

bool LineQueue::flush(Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  return written_.wait_for(lock, timeout, [&] { return written_seq_ >= target && dropped_ == 0 && !reporting_; });
}

std::uint64_t LineQueue::dropped_total() const {
  std::lock_guard lock(mutex_);
  return dropped_total_;
}

void LineQueue::run() {
  std::string batch;
  batch.reserve(BATCH_BYTES + SLOT_RESERVE);
  std::unique_lock lock(mutex_);
  while (true) {
    std::optional<Clock::time_point> next_tick;
    if (tick_) {
      Pusher pusher(*this);
      next_tick = tick_(pusher, Clock::now());
      wake_requested_ = false;
    }
    if (dropped_ > 0 && taken_ >= drop_mark_) {
      const std::uint64_t count = std::exchange(dropped_, 0);
      reporting_ = true;
      lock.unlock();
      try {
        std::string report = dropped_text_ ? dropped_text_(count) : std::string();
        report.push_back('\n');
        write_(report);
      } catch (...) {
        // Nothing better to do with a report that cannot be made.
      }
      lock.lock();
      reporting_ = false;
      written_.notify_all();
      continue;
    }
    if (count_ == 0) {
      if (stopping_) break;
      writer_idle_ = true;
      if (next_tick) {
        wake_writer_.wait_until(lock, *next_tick);
      } else {
        wake_writer_.wait(lock);
      }
      writer_idle_ = false;
      continue;
    }
    // Take a batch, stopping where lines were lost so that the report lands in its place.
    std::size_t limit = count_;
    if (dropped_ > 0) limit = std::min<std::size_t>(limit, drop_mark_ - taken_);
    std::size_t taken = 0;
    batch.clear();
    while (taken < limit && batch.size() < BATCH_BYTES) {
      std::string& slot = slots_[head_];
      batch += slot;
      slot.clear();
      head_ = (head_ + 1) % slots_.size();
      --count_;
      ++taken;
    }
    taken_ += taken;
    lock.unlock();
    try {
      write_(batch);
    } catch (...) {
      // A failed write loses these lines and nothing else.
    }
    lock.lock();
    written_seq_ += taken;
    written_.notify_all();
  }
}

LineQueue::WriteFn LineQueue::fd_writer(int fd) {
  return [fd](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t written = ::write(fd, chunk.data(), chunk.size());
      if (written > 0) {
        chunk.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Someone else made the descriptor non-blocking; we wait here, on our own thread.
        pollfd wait_for{fd, POLLOUT, 0};
        if (::poll(&wait_for, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // the reader is gone or the descriptor is broken: these lines are lost
    }
  };
}

// ---- line assembly ----

void LineQueueStreambuf::append(std::string_view text) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view part = text.substr(0, newline);
    pending_.append(part);
    if (newline == std::string_view::npos) {
      if (pending_.size() >= LONGEST_PENDING_LINE) {
        queue_.try_push(pending_);
        pending_.clear();
      }
      return;
    }
    queue_.try_push(pending_);
    pending_.clear();
    text.remove_prefix(newline + 1);
  }
}

void LineQueueStreambuf::finish() {
  if (pending_.empty()) return;
  queue_.try_push(pending_);
  pending_.clear();
}

LineQueueStreambuf::int_type LineQueueStreambuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  try {
    append(std::string_view(&ch, 1));
  } catch (...) {
    return traits_type::eof();
  }
  return c;
}

std::streamsize LineQueueStreambuf::xsputn(const char* text, std::streamsize count) {
  try {
    append(std::string_view(text, static_cast<std::size_t>(count)));
  } catch (...) {
    return 0;
  }
  return count;
}

// ---- stdio ----

std::FILE* open_line_queue_file(LineQueue& queue) {
  auto* lines = new (std::nothrow) LineQueueStreambuf(queue);
  if (lines == nullptr) return nullptr;
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
    auto* target = static_cast<LineQueueStreambuf*>(cookie);
    return static_cast<ssize_t>(target->sputn(data, static_cast<std::streamsize>(size)));
  };
  functions.close = [](void* cookie) -> int {
    auto* target = static_cast<LineQueueStreambuf*>(cookie);
    target->finish();
    delete target;
    return 0;
  };
  std::FILE* file = ::fopencookie(lines, "w", functions);
  if (file == nullptr) {
    delete lines;
    return nullptr;
  }
  std::setvbuf(file, nullptr, _IOLBF, BUFSIZ);
  return file;
}

}  // namespace support
