#pragma once
// Bounded multi-producer, single-consumer channels.
//
// A channel has a fixed capacity set at creation; its storage is allocated then and never again,
// so sending and receiving do not allocate, and neither try_send, try_send_quietly, wake, try_recv
// nor ready locks. A sleeping receiver is woken through a futex word, without the lock; the
// channel's lock is taken only to wake a `select` waiting on the channel and by senders that wait
// for room. Senders are copyable handles; the receiver is one move-only handle. When every sender is gone the receiver drains what is left and then fails
// with Disconnected; when the receiver is gone every send fails at once with Disconnected.
// `select` waits on several receivers and picks one ready receiver at random.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/futex.hpp"

namespace support::channel {

enum class SendError { Full, Disconnected };
enum class RecvError { Empty, Disconnected, Timeout };

constexpr std::string_view describe(SendError error) noexcept {
  return error == SendError::Full ? "sending on a full channel" : "sending on a disconnected channel";
}
constexpr std::string_view describe(RecvError error) noexcept {
  switch (error) {
    case RecvError::Empty: return "receiving on an empty channel";
    case RecvError::Timeout: return "timed out waiting on receive operation";
    case RecvError::Disconnected: break;
  }
  return "receiving on an empty and disconnected channel";
}

namespace detail {

// Wakes a thread blocked in select when any of its channels becomes ready.
struct SelectWaiter {
  std::mutex mutex;
  std::condition_variable ready;
  bool signalled = false;

  void notify() {
    {
      std::lock_guard lock(mutex);
      signalled = true;
    }
    ready.notify_one();
  }
};

// Orders a side's announcement before its look at the other side's. ThreadSanitizer does not
// model fences, so there it is an exchange on one shared atomic, which orders the same way.
inline void full_fence() noexcept {
#if defined(__SANITIZE_THREAD__)
  static std::atomic<int> order{0};
  order.exchange(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// The queue is a bounded ring of cells with sequence numbers: producers claim a position with one
// compare-and-swap, the receiver takes the oldest with plain atomic loads and stores. Sending,
// receiving without waiting and the readiness query therefore never lock. A side that is about to
// sleep announces it in an atomic flag and then checks the queue again, and the other side looks
// at that flag after its change (both with a full fence in between), so a wake-up is never lost.
// The receiver sleeps on a futex word that a waking sender changes, so waking it takes no lock;
// the mutex and its condition variables are only for senders waiting for room (`send`) and for
// the list of `select` waiters, which are notified under it.
// try_send, try_recv and ready run on the real-time threads: the atomics they use must never fall
// back to a lock.
static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

template <typename T>
class Shared {
 public:
  // How long a blocking receive that finds the channel empty spins before it sleeps.
  static constexpr std::chrono::microseconds LINGER{2};

  explicit Shared(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)), cells_(capacity_) {
    for (std::size_t i = 0; i < capacity_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    waiters_.reserve(4);
  }
  ~Shared() {
    while (pop_value()) {
    }
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Real-time: lock-free (one compare-and-swap loop); wakes a sleeping receiver.
  std::expected<void, SendError> try_send(T&& value) {
    if (!receiver_alive_.load(std::memory_order_acquire)) return std::unexpected(SendError::Disconnected);
    if (!push(value)) return std::unexpected(SendError::Full);
    after_push();
    return {};
  }

  // As try_send, but leaves a sleeping receiver asleep until `wake`: a sender of a burst wakes
  // it once for the whole burst.
  std::expected<void, SendError> try_send_quietly(T&& value) {
    if (!receiver_alive_.load(std::memory_order_acquire)) return std::unexpected(SendError::Disconnected);
    if (!push(value)) return std::unexpected(SendError::Full);
    return {};
  }
  void wake() {
    full_fence();
    wake_receiver(false);
  }

  std::expected<void, SendError> send(T&& value) {
    while (true) {
      if (!receiver_alive_.load(std::memory_order_acquire)) return std::unexpected(SendError::Disconnected);
      if (push(value)) {
        after_push();
        return {};
      }
      std::unique_lock lock = take_lock();
      senders_waiting_.fetch_add(1, std::memory_order_seq_cst);
      full_fence();
      not_full_.wait(lock, [&] { return !receiver_alive_.load(std::memory_order_acquire) || has_room(); });
      senders_waiting_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  std::expected<T, RecvError> try_recv() {
    const bool gone = senders_.load(std::memory_order_acquire) == 0;
    if (auto value = pop_value()) {
      after_pop();
      return std::move(*value);
    }
    return std::unexpected(gone ? RecvError::Disconnected : RecvError::Empty);
  }

  std::expected<T, RecvError> recv() { return receive_waiting(std::nullopt); }
  std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) { return receive_waiting(timeout); }

  std::size_t len() const {
    const std::size_t tail = enqueue_pos_.load(std::memory_order_acquire);
    const std::size_t head = dequeue_pos_.load(std::memory_order_acquire);
    return tail > head ? std::min(tail - head, capacity_) : 0;
  }
  std::size_t capacity() const noexcept { return capacity_; }

  // A receiver is ready when a receive would not block: a message waits or no sender is left.
  // Real-time: wait-free, two atomic loads.
  bool ready() const noexcept { return has_message() || senders_.load(std::memory_order_acquire) == 0; }

  void add_sender() { senders_.fetch_add(1, std::memory_order_acq_rel); }
  void drop_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_receiver(true);
  }
  void drop_receiver() {
    receiver_alive_.store(false, std::memory_order_seq_cst);
    // Messages nobody will read are released now, not when the last sender goes.
    while (pop_value()) {
    }
    { std::unique_lock lock = take_lock(); }
    not_full_.notify_all();
  }

  void add_waiter(SelectWaiter* waiter) {
    std::unique_lock lock = take_lock();
    waiters_.push_back(waiter);
    waiter_count_.fetch_add(1, std::memory_order_seq_cst);
    full_fence();
  }
  void remove_waiter(SelectWaiter* waiter) {
    std::unique_lock lock = take_lock();
    std::erase(waiters_, waiter);
    waiter_count_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // How often the channel's mutex was taken: only sleeping and waking take it.
  std::size_t lock_acquisitions() const noexcept { return lock_acquisitions_.load(std::memory_order_relaxed); }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    std::optional<T> value;
  };

  std::unique_lock<std::mutex> take_lock() const {
    lock_acquisitions_.fetch_add(1, std::memory_order_relaxed);
    return std::unique_lock(mutex_);
  }

  // A cell is free for position p while its sequence is p, and holds the message of position p
  // while its sequence is p with FULL set (a flag, so that a channel of one cell works too).
  static constexpr std::size_t FULL = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

  // Claims the next free cell; false when the channel is full. `value` is moved only on success.
  bool push(T& value) {
    std::size_t position = enqueue_pos_.load(std::memory_order_relaxed);
    while (true) {
      Cell& cell = cells_[position % capacity_];
      const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
      if (sequence == position) {
        if (enqueue_pos_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          cell.value.emplace(std::move(value));
          cell.sequence.store(position | FULL, std::memory_order_release);
          return true;
        }
        continue;
      }
      // The cell still holds the message of one lap before: full.
      if ((sequence & FULL) != 0 ? (sequence & ~FULL) < position : sequence < position) return false;
      position = enqueue_pos_.load(std::memory_order_relaxed);  // another sender took this one
    }
  }
  // The receiver's side: only one thread pops at a time (the receiver, or the last owner).
  std::optional<T> pop_value() {
    const std::size_t position = dequeue_pos_.load(std::memory_order_relaxed);
    Cell& cell = cells_[position % capacity_];
    if (cell.sequence.load(std::memory_order_acquire) != (position | FULL)) return std::nullopt;
    std::optional<T> value(std::move(cell.value));
    cell.value.reset();
    dequeue_pos_.store(position + 1, std::memory_order_release);
    cell.sequence.store(position + capacity_, std::memory_order_release);
    return value;
  }
  bool has_message() const noexcept {
    const std::size_t position = dequeue_pos_.load(std::memory_order_acquire);
    return cells_[position % capacity_].sequence.load(std::memory_order_acquire) == (position | FULL);
  }
  bool has_room() const noexcept {
    const std::size_t position = enqueue_pos_.load(std::memory_order_acquire);
    return cells_[position % capacity_].sequence.load(std::memory_order_acquire) == position;
  }

  void after_push() {
    full_fence();
    wake_receiver(false);
  }
  void after_pop() {
    full_fence();
    if (senders_waiting_.load(std::memory_order_seq_cst) == 0) return;
    { std::unique_lock lock = take_lock(); }
    not_full_.notify_all();
  }
  // Wakes the receiver only when it sleeps, through a semaphore, so a send never takes the lock
  // for the receiver. Select waiters are notified under the channel lock (they never take it
  // while holding theirs); that lock is only taken while a select waits on this channel.
  void wake_receiver(bool always) {
    if (receiver_waiting_.load(std::memory_order_seq_cst) && receiver_waiting_.exchange(false, std::memory_order_seq_cst)) {
      receiver_wake_.fetch_add(1, std::memory_order_seq_cst);
      futex::wake_one(receiver_wake_);
    }
    if (!always && waiter_count_.load(std::memory_order_seq_cst) == 0) return;
    std::unique_lock lock = take_lock();
    for (SelectWaiter* waiter : waiters_) waiter->notify();
  }

  std::expected<T, RecvError> receive_waiting(std::optional<std::chrono::nanoseconds> timeout) {
    linger();
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::nanoseconds(0));
    while (!ready()) {
      // The wake word is read before the announcement: a sender that sees the announcement
      // changes the word after this read, so the sleep below returns at once.
      const std::uint32_t seen = receiver_wake_.load(std::memory_order_seq_cst);
      receiver_waiting_.store(true, std::memory_order_seq_cst);
      full_fence();
      if (ready()) {
        receiver_waiting_.store(false, std::memory_order_seq_cst);
        break;
      }
      if (!timeout) {
        futex::wait(receiver_wake_, seen);
        continue;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) {
        if (receiver_waiting_.exchange(false, std::memory_order_seq_cst) && !ready()) {
          return std::unexpected(RecvError::Timeout);
        }
        continue;  // a sender claimed the wake just now: its message is there
      }
      futex::wait(receiver_wake_, seen, left);
    }
    const bool gone = senders_.load(std::memory_order_acquire) == 0;
    if (auto value = pop_value()) {
      after_pop();
      return std::move(*value);
    }
    return std::unexpected(gone ? RecvError::Disconnected : RecvError::Empty);
  }

  // A receiver that finds the channel empty looks again for a few microseconds before it sleeps,
  // on a pause instruction rather than the scheduler: a message that is on its way then costs
  // neither side a system call. Senders of bursts wake the receiver once per burst (try_send_quietly
  // and wake), so the spin is kept short: longer, it costs more than the wake-up it may save.
  void linger() const noexcept {
    if (ready()) return;
    const auto until = std::chrono::steady_clock::now() + LINGER;
    do {
      for (int turn = 0; turn < 16; ++turn) cpu_relax();
      if (ready()) return;
    } while (std::chrono::steady_clock::now() < until);
  }
  static void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  const std::size_t capacity_;
  std::vector<Cell> cells_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
  alignas(64) std::atomic<std::size_t> senders_{1};
  std::atomic<bool> receiver_alive_{true};
  std::atomic<bool> receiver_waiting_{false};
  std::atomic<std::size_t> senders_waiting_{0};
  std::atomic<std::size_t> waiter_count_{0};
  mutable std::atomic<std::size_t> lock_acquisitions_{0};
  mutable std::mutex mutex_;
  std::atomic<std::uint32_t> receiver_wake_{0};  // changed by every wake of a sleeping receiver
  std::condition_variable not_full_;
  std::vector<SelectWaiter*> waiters_;  // under mutex_
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) shared_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (shared_) shared_->drop_sender();
  }

  // Real-time: lock-free, no allocation, never waits for room; wakes a sleeping receiver through
  // its futex word (one system call), and takes the channel's lock only while a `select` waits on
  // this channel.
  std::expected<void, SendError> try_send(T value) const {
    if (!shared_) return std::unexpected(SendError::Disconnected);
    return shared_->try_send(std::move(value));
  }
  // The same without waking a sleeping receiver; `wake` wakes it once after a burst. Real-time:
  // lock-free, no allocation, no system call.
  std::expected<void, SendError> try_send_quietly(T value) const {
    if (!shared_) return std::unexpected(SendError::Disconnected);
    return shared_->try_send_quietly(std::move(value));
  }
  // Wakes a receiver sleeping while messages wait (one system call at most). Real-time: as
  // try_send.
  void wake() const {
    if (shared_) shared_->wake();
  }
  // Waits while the channel is full; fails at once, or on wake-up, when the receiver is gone.
  std::expected<void, SendError> send(T value) const {
    if (!shared_) return std::unexpected(SendError::Disconnected);
    return shared_->send(std::move(value));
  }
  // Real-time: wait-free.
  std::size_t len() const { return shared_ ? shared_->len() : 0; }
  std::size_t capacity() const noexcept { return shared_ ? shared_->capacity() : 0; }
  std::size_t lock_acquisitions() const noexcept { return shared_ ? shared_->lock_acquisitions() : 0; }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  std::expected<T, RecvError> try_recv() const {
    if (!shared_) return std::unexpected(RecvError::Disconnected);
    return shared_->try_recv();
  }
  std::expected<T, RecvError> recv() const {
    if (!shared_) return std::unexpected(RecvError::Disconnected);
    return shared_->recv();
  }
  std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) const {
    if (!shared_) return std::unexpected(RecvError::Disconnected);
    return shared_->recv_timeout(timeout);
  }
  std::size_t len() const { return shared_ ? shared_->len() : 0; }
  bool is_empty() const { return len() == 0; }
  // Real-time: wait-free.
  bool ready() const noexcept { return !shared_ || shared_->ready(); }
  std::size_t lock_acquisitions() const noexcept { return shared_ ? shared_->lock_acquisitions() : 0; }

  detail::Shared<T>* shared() const { return shared_.get(); }

 private:
  void release() {
    if (shared_) shared_->drop_receiver();
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// A sender whose receiver no longer exists: every send fails with Disconnected.
template <typename T>
Sender<T> disconnected_sender() {
  auto [sender, receiver] = bounded<T>(1);
  return std::move(sender);
}

// Blocks until at least one receiver is ready (a message waits, or its senders are all gone) and
// returns the index of one ready receiver, chosen at random when several are.
template <typename... Ts>
std::size_t select(const Receiver<Ts>&... receivers) {
  constexpr std::size_t count = sizeof...(Ts);
  static_assert(count > 0);
  thread_local std::minstd_rand random{std::random_device{}()};
  auto pick_ready = [&]() -> std::optional<std::size_t> {
    std::array<bool, count> ready{receivers.ready()...};
    std::size_t ready_count = static_cast<std::size_t>(std::count(ready.begin(), ready.end(), true));
    if (ready_count == 0) return std::nullopt;
    std::size_t nth = std::uniform_int_distribution<std::size_t>(0, ready_count - 1)(random);
    for (std::size_t i = 0; i < count; ++i) {
      if (ready[i] && nth-- == 0) return i;
    }
    return std::nullopt;
  };
  if (auto index = pick_ready()) return *index;

  detail::SelectWaiter waiter;
  (void(receivers.shared() ? receivers.shared()->add_waiter(&waiter) : void()), ...);
  std::optional<std::size_t> index;
  while (!(index = pick_ready())) {
    std::unique_lock lock(waiter.mutex);
    waiter.ready.wait(lock, [&] { return waiter.signalled; });
    waiter.signalled = false;
  }
  (void(receivers.shared() ? receivers.shared()->remove_waiter(&waiter) : void()), ...);
  return *index;
}

}  // namespace support::channel

template <>
struct fmt::formatter<support::channel::SendError> : fmt::formatter<std::string_view> {
  auto format(support::channel::SendError error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(support::channel::describe(error), context);
  }
};
template <>
struct fmt::formatter<support::channel::RecvError> : fmt::formatter<std::string_view> {
  auto format(support::channel::RecvError error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(support::channel::describe(error), context);
  }
};
