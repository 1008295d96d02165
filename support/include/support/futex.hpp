#pragma once
// Sleeping on a 32-bit atomic word through the kernel's futex, without the spinning and yielding
// that the standard library's atomic waits and semaphores do first (libstdc++ turns a dozen times
// and calls sched_yield before it sleeps: on a thread woken once per block that is most of its
// system calls). Linux only.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace support::futex {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while `word` holds `expected`, at most `timeout` when given. Returns on a wake, a changed
// word, a signal, a time-out or spuriously: the caller looks at its condition again.
inline void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 std::optional<std::chrono::nanoseconds> timeout = std::nullopt) noexcept {
  timespec relative{};
  if (timeout) {
    const auto left = std::max(*timeout, std::chrono::nanoseconds(0));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    relative.tv_sec = static_cast<time_t>(seconds.count());
    relative.tv_nsec = static_cast<long>((left - seconds).count());
  }
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
                  timeout ? &relative : nullptr, nullptr, 0);
}

// Wakes one thread sleeping on `word`. Real-time: wait-free (one system call).
inline void wake_one(std::atomic<std::uint32_t>& word) noexcept {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace support::futex
