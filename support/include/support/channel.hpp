#pragma once
// Bounded multi-producer, single-consumer channels.
//
// A channel has a fixed capacity set at creation; its storage is allocated then and never again,
// so sending and receiving do not allocate. Senders are copyable handles; the receiver is one
// move-only handle. When every sender is gone the receiver drains what is left and then fails
// with Disconnected; when the receiver is gone every send fails at once with Disconnected.
// `select` waits on several receivers and picks one ready receiver at random.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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

template <typename T>
class Shared {
 public:
  explicit Shared(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {
    waiters_.reserve(4);
  }

  std::expected<void, SendError> try_send(T&& value) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) return std::unexpected(SendError::Disconnected);
    if (count_ == slots_.size()) return std::unexpected(SendError::Full);
    push(std::move(value));
    wake_receiver(lock);
    return {};
  }

  std::expected<void, SendError> send(T&& value) {
    std::unique_lock lock(mutex_);
    ++senders_waiting_;
    not_full_.wait(lock, [&] { return !receiver_alive_ || count_ < slots_.size(); });
    --senders_waiting_;
    if (!receiver_alive_) return std::unexpected(SendError::Disconnected);
    push(std::move(value));
    wake_receiver(lock);
    return {};
  }

  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
      return std::unexpected(senders_ == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    return pop(lock);
  }

  std::expected<T, RecvError> recv() {
    std::unique_lock lock(mutex_);
    linger(lock);
    receiver_waiting_ = true;
    not_empty_.wait(lock, [&] { return count_ > 0 || senders_ == 0; });
    receiver_waiting_ = false;
    if (count_ == 0) return std::unexpected(RecvError::Disconnected);
    return pop(lock);
  }

  std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    linger(lock);
    receiver_waiting_ = true;
    bool ready = not_empty_.wait_for(lock, timeout, [&] { return count_ > 0 || senders_ == 0; });
    receiver_waiting_ = false;
    if (!ready) return std::unexpected(RecvError::Timeout);
    if (count_ == 0) return std::unexpected(RecvError::Disconnected);
    return pop(lock);
  }

  std::size_t len() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::size_t capacity() const { return slots_.size(); }

  // A receiver is ready when a receive would not block: a message waits or no sender is left.
  bool ready() const {
    std::lock_guard lock(mutex_);
    return count_ > 0 || senders_ == 0;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ == 0) wake_receiver(lock);
  }
  void drop_receiver() {
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      // Messages nobody will read are released now, not when the last sender goes.
      while (count_ > 0) {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
      }
    }
    not_full_.notify_all();
  }

  void add_waiter(SelectWaiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
  }
  void remove_waiter(SelectWaiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
  }

 private:
  // Messages tend to come in bursts (one meter message per track and block): a receiver that
  // stays awake for a few scheduler turns spares the sender a wake-up system call per message.
  // It watches a lock-free copy of the count, so lingering never contends for the lock.
  void linger(std::unique_lock<std::mutex>& lock) {
    if (count_ > 0 || senders_ == 0) return;
    lock.unlock();
    constexpr int TURNS = 64;
    for (int turn = 0; turn < TURNS && published_count_.load(std::memory_order_relaxed) == 0; ++turn) {
      std::this_thread::yield();
    }
    lock.lock();
  }

  void push(T&& value) {
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
    published_count_.store(count_, std::memory_order_relaxed);
  }
  T pop(std::unique_lock<std::mutex>& lock) {
    T value = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    published_count_.store(count_, std::memory_order_relaxed);
    const bool wake_sender = senders_waiting_ > 0;
    lock.unlock();
    if (wake_sender) not_full_.notify_one();
    return value;
  }
  // Wakes the receiver only when it is asleep, so a send to a busy receiver costs no system call.
  // Select waiters are notified under the channel lock; they never take it while holding theirs.
  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    for (SelectWaiter* waiter : waiters_) waiter->notify();
    const bool wake = receiver_waiting_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::size_t> published_count_{0};  // count_, readable without the lock
  std::size_t senders_ = 1;
  std::size_t senders_waiting_ = 0;
  bool receiver_alive_ = true;
  bool receiver_waiting_ = false;
  std::vector<SelectWaiter*> waiters_;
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

  // Non-blocking guarantee: never waits for room (it takes the channel's short internal lock).
  std::expected<void, SendError> try_send(T value) const {
    if (!shared_) return std::unexpected(SendError::Disconnected);
    return shared_->try_send(std::move(value));
  }
  // Waits while the channel is full; fails at once, or on wake-up, when the receiver is gone.
  std::expected<void, SendError> send(T value) const {
    if (!shared_) return std::unexpected(SendError::Disconnected);
    return shared_->send(std::move(value));
  }
  std::size_t len() const { return shared_ ? shared_->len() : 0; }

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
  bool ready() const { return !shared_ || shared_->ready(); }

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
