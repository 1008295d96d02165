#pragma once
// The log facade: per-module level directives from the environment, one fixed line format,
// written to standard error. Every call checks the level before it formats anything, and nothing
// is written until a logger is installed. Lines go into a bounded queue that a writer thread of
// its own drains, so no caller ever waits for the reader of standard error: when the queue is full
// lines are dropped and counted, and a line says how many once the writer gets there. A line
// identical to the previous one of its target is counted instead of written again (see
// log_repeats.hpp).
//
//   [2026-12-18T09:56:41Z ERROR vorla::engine] message
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace support {
class LineQueue;
}

namespace support::log {

// The target of the logger's own lines (the count of dropped lines).
inline constexpr std::string_view TARGET = "support::log";
// How long a normal exit waits for queued lines to reach their reader.
inline constexpr std::chrono::milliseconds EXIT_FLUSH_TIMEOUT{1000};

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
enum class Style : std::uint8_t { Auto, Always, Never };

std::string_view level_name(Level level) noexcept;  // "ERROR", "WARN", ...

// Level directives such as "info,vorla::mixer=trace". A bare level sets the default, a bare module
// path enables everything under it, and the longest matching module path wins.
class Filter {
 public:
  static Filter parse(std::string_view directives);
  static Filter errors_only();

  bool enabled(Level level, std::string_view target) const noexcept;
  Level most_verbose() const noexcept { return most_verbose_; }

 private:
  struct Directive {
    std::string module;  // empty: the default
    Level level;
  };
  std::vector<Directive> directives_;  // longest module first
  Level most_verbose_ = Level::Error;
};

// Where finished lines go; tests install their own.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write_line(Level level, std::string_view line, std::size_t level_begin,
                          std::size_t level_end) noexcept = 0;
};

// Reads SORVANE_LOG and SORVANE_LOG_STYLE and installs the standard-error logger. The first
// install wins; later calls change nothing. A given sink is called at once, on the logging thread,
// with every line (no queue, no collapsing of repeats).
void install_from_env();
void install(Filter filter, Style style, std::shared_ptr<Sink> sink = nullptr);

// The queue that carries standard error's lines, for other text a program writes there and that
// must not hold it up either; made on first use, never destroyed. An exit handler waits for it
// (at most EXIT_FLUSH_TIMEOUT).
LineQueue& standard_error_queue();
// Waits at most `timeout` until the queued lines are written; false when the writer is stuck.
bool flush(std::chrono::steady_clock::duration timeout);
// "(N log lines dropped: standard error was not being read)", written at WARN under TARGET.
std::string dropped_lines_text(std::uint64_t count);

// Replace whatever is installed (tests only): with a sink that sees every line at once, or with
// the queued logger writing to `fd` (its queue is returned, for flushing).
void reinstall_for_tests(Filter filter, std::shared_ptr<Sink> sink);
LineQueue& reinstall_queued_for_tests(Filter filter, int fd);
void uninstall_for_tests();

// Real-time: lock-free and allocation-free; safe on the mixer thread.
bool enabled(Level level, std::string_view target) noexcept;
// On a thread inside a RealtimeSection (with the standard-error logger installed): real-time:
// wait-free, no lock, no allocation; the line is copied into the thread's ring and a writer
// thread of the log takes it from there (a full ring drops it, and counts it). Elsewhere: takes
// the log queue's lock for the instant of a compare and a copy, never waits for the writer;
// allocation-free for lines of ordinary length once their target has logged.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// The lock-free path for lines written by a real-time thread (the mixer's blocks).
//
// A RealtimeThread gives the calling thread a ring of its own for its lifetime; inside a
// RealtimeSection, every line of that thread is formatted into a fixed buffer on the stack and
// handed over through the ring (single producer, wait-free), and the log's ring reader, a normal
// thread, writes it out through the usual queue. Outside a section the thread writes as any other,
// after handing out what its ring still holds, so its own lines keep their order.
// A line longer than REALTIME_LINE_BYTES is cut. With a test sink installed lines go to the
// sink at once, as from any thread.
inline constexpr std::size_t REALTIME_LINE_BYTES = 400;

namespace detail {
struct RealtimeRing;
extern constinit thread_local RealtimeRing* realtime_ring;
extern constinit thread_local bool realtime_section;
}  // namespace detail

class RealtimeThread {
 public:
  // Mixer thread, between blocks: may allocate (the first one starts the ring reader). Without a
  // free ring (more real-time threads than rings) the thread logs as any other.
  RealtimeThread() noexcept;
  ~RealtimeThread();
  RealtimeThread(const RealtimeThread&) = delete;
  RealtimeThread& operator=(const RealtimeThread&) = delete;
  bool has_ring() const noexcept { return ring_ != nullptr; }

 private:
  detail::RealtimeRing* ring_ = nullptr;
};

// Marks the calling thread's real-time work (a block). Real-time: wait-free.
class RealtimeSection {
 public:
  RealtimeSection() noexcept : outer_(detail::realtime_section) { detail::realtime_section = true; }
  ~RealtimeSection() { detail::realtime_section = outer_; }
  RealtimeSection(const RealtimeSection&) = delete;
  RealtimeSection& operator=(const RealtimeSection&) = delete;

 private:
  bool outer_;
};

// Whether a line written now goes through the thread's ring. Real-time: wait-free.
inline bool in_realtime_section() noexcept {
  return detail::realtime_section && detail::realtime_ring != nullptr;
}
// Lines the rings of real-time threads have dropped, all threads together.
std::uint64_t realtime_lines_dropped() noexcept;

// "[<utc time> <LEVEL> <target>] <message>" without the newline.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  if (in_realtime_section()) {
    char line[REALTIME_LINE_BYTES];
    const auto written = fmt::format_to_n(line, sizeof line, format, std::forward<Args>(args)...);
    write(level, target, std::string_view(line, std::min(written.size, sizeof line)));
    return;
  }
  fmt::memory_buffer buffer;
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  write(level, target, std::string_view(buffer.data(), buffer.size()));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace support::log
