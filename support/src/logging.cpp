#include "support/logging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <semaphore>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <spdlog/details/os.h>
#include <pthread.h>
#include <unistd.h>

#include "support/line_queue.hpp"
#include "support/log_repeats.hpp"
#include "support/text.hpp"

namespace support::log {
namespace {

class QueuedLog;
QueuedLog* standard_error_log_if_made(Style style, bool make);

struct Installed {
  Filter filter;
  std::shared_ptr<Sink> sink;  // lines handed over at once (tests)
  QueuedLog* queued = nullptr;  // or lines queued for a writer thread
};

std::atomic<const Installed*> current{nullptr};
std::mutex install_mutex;

// Installed loggers are never freed: a thread may still be reading one that was just replaced.
const Installed* keep(Installed installed) {
  static std::vector<std::unique_ptr<Installed>> all;
  all.push_back(std::make_unique<Installed>(std::move(installed)));
  return all.back().get();
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool covers(std::string_view module, std::string_view target) {
  if (module.empty()) return true;
  if (!target.starts_with(module)) return false;
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

// The time as "2026-12-18T09:56:41" (whole seconds, UTC), without the C library's time calls.
void append_utc_time(fmt::memory_buffer& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds_since_epoch = floor<seconds>(time);
  const auto day = floor<days>(seconds_since_epoch);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds_since_epoch - day};
  auto two = [&out](unsigned value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
  };
  const int year_number = static_cast<int>(date.year());
  if (year_number >= 0 && year_number <= 9999) {
    const auto y = static_cast<unsigned>(year_number);
    two(y / 100);
    two(y % 100);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", year_number);
  }
  out.push_back('-');
  two(static_cast<unsigned>(date.month()));
  out.push_back('-');
  two(static_cast<unsigned>(date.day()));
  out.push_back('T');
  two(static_cast<unsigned>(clock.hours().count()));
  out.push_back(':');
  two(static_cast<unsigned>(clock.minutes().count()));
  out.push_back(':');
  two(static_cast<unsigned>(clock.seconds().count()));
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error: return "\033[31m\033[1m";
    case Level::Warn: return "\033[33m\033[1m";
    case Level::Info: return "\033[32m";
    case Level::Debug: return "\033[36m";
    case Level::Trace: return "\033[37m";
    case Level::Off: break;
  }
  return {};
}

constexpr std::string_view COLOUR_RESET = "\033[m";
constexpr std::size_t LEVEL_BEGIN = 22;  // after "[", the 20-character time and a blank

// One line into `out`, without the newline; the level name coloured when asked.
void format_line_to(fmt::memory_buffer& out, std::chrono::system_clock::time_point time, Level level,
                    std::string_view target, std::string_view message, bool colour) {
  out.push_back('[');
  append_utc_time(out, time);
  out.append(std::string_view("Z "));
  const std::string_view name = level_name(level);
  if (colour) out.append(colour_of(level));
  out.append(name);
  if (colour) out.append(COLOUR_RESET);
  for (std::size_t pad = name.size(); pad < 5; ++pad) out.push_back(' ');
  out.push_back(' ');
  out.append(target);
  out.append(std::string_view("] "));
  out.append(message);
}

// Standard error through a bounded queue and a writer thread of its own, with repeats collapsed:
// a caller never waits for the reader of standard error, whoever it is.
class QueuedLog {
 public:
  QueuedLog(int fd, bool colour)
      : colour_(colour),
        queue_(
            LineQueue::fd_writer(fd),
            [colour](std::uint64_t count) {
              fmt::memory_buffer line;
              format_line_to(line, std::chrono::system_clock::now(), Level::Warn, TARGET,
                             dropped_lines_text(count), colour);
              return fmt::to_string(line);
            },
            LineQueue::DEFAULT_CAPACITY,
            [this](LineQueue::Pusher& pusher, LineQueue::Clock::time_point now) {
              return collapser_.flush_due(now, emitter(pusher));
            }) {}

  void log(Level level, std::string_view target, std::string_view message) noexcept {
    const auto now = RepeatCollapser::Clock::now();
    queue_.produce([&](LineQueue::Pusher& pusher) {
      try {
        collapser_.offer(level, target, message, now, emitter(pusher),
                         [&](RepeatCollapser::Clock::time_point) { pusher.wake_writer(); });
      } catch (...) {
        // Out of memory for a new target: this line is lost, the caller goes on.
      }
    });
  }

  LineQueue& queue() { return queue_; }

 private:
  // Formats each line the collapser lets through and queues it.
  struct Emitter {
    QueuedLog& log;
    LineQueue::Pusher& pusher;
    void operator()(Level level, std::string_view target, std::string_view text) const {
      log.line_.clear();
      try {
        format_line_to(log.line_, std::chrono::system_clock::now(), level, target, text, log.colour_);
      } catch (...) {
        return;  // no memory for an unusually long line
      }
      pusher.push(std::string_view(log.line_.data(), log.line_.size()));
    }
  };
  Emitter emitter(LineQueue::Pusher& pusher) { return Emitter{*this, pusher}; }

  bool colour_;
  // Both are used only under the queue's lock: in produce() and in its tick.
  RepeatCollapser collapser_;
  fmt::memory_buffer line_;
  LineQueue queue_;
};

// ---- lines from real-time threads ----

constexpr std::size_t RING_SLOTS = 64;
constexpr std::size_t RING_COUNT = 8;
constexpr std::size_t TARGET_BYTES = 64;

struct RealtimeSlot {
  QueuedLog* log = nullptr;
  Level level = Level::Off;
  std::uint8_t target_size = 0;
  std::uint16_t text_size = 0;
  std::array<char, TARGET_BYTES> target{};
  std::array<char, REALTIME_LINE_BYTES> text{};
};

enum RingState : int { RING_FREE = 0, RING_OWNED = 1, RING_RELEASED = 2 };

// The reader of the rings: one normal thread, woken through a semaphore (whose release takes no
// lock), and whoever flushes the log; `consume` keeps them from reading a ring at the same time.
struct RingReader {
  std::counting_semaphore<> wake{0};
  std::atomic<bool> pending{false};
  std::mutex consume;
  std::once_flag started;
  std::atomic<std::uint64_t> dropped_total{0};
  std::uint64_t dropped_reported = 0;  // under consume
};

RingReader& ring_reader() {
  static RingReader* reader = new RingReader;  // never destroyed: its thread runs until exit
  return *reader;
}

}  // namespace

namespace detail {

// One producer (its owning thread), one consumer at a time (the ring reader, under its lock).
struct RealtimeRing {
  std::atomic<int> state{RING_FREE};
  alignas(64) std::atomic<std::uint64_t> head{0};  // next to read
  alignas(64) std::atomic<std::uint64_t> tail{0};  // next to write
  std::array<RealtimeSlot, RING_SLOTS> slots{};

  // Real-time: wait-free. False when the ring is full.
  bool push(QueuedLog* log, Level level, std::string_view target, std::string_view text) noexcept {
    const std::uint64_t position = tail.load(std::memory_order_relaxed);
    if (position - head.load(std::memory_order_acquire) == RING_SLOTS) return false;
    RealtimeSlot& slot = slots[position % RING_SLOTS];
    slot.log = log;
    slot.level = level;
    slot.target_size = static_cast<std::uint8_t>(std::min(target.size(), TARGET_BYTES));
    std::memcpy(slot.target.data(), target.data(), slot.target_size);
    slot.text_size = static_cast<std::uint16_t>(std::min(text.size(), REALTIME_LINE_BYTES));
    std::memcpy(slot.text.data(), text.data(), slot.text_size);
    tail.store(position + 1, std::memory_order_release);
    return true;
  }
  bool empty() const noexcept {
    return head.load(std::memory_order_acquire) == tail.load(std::memory_order_acquire);
  }
};

constinit thread_local RealtimeRing* realtime_ring = nullptr;
constinit thread_local bool realtime_section = false;

}  // namespace detail

namespace {

using detail::RealtimeRing;

RealtimeRing* all_rings() {
  static RealtimeRing* rings = new RealtimeRing[RING_COUNT];  // never destroyed, like the reader
  return rings;
}

// Writes out what the rings hold, oldest first per ring; frees the rings whose thread is gone.
void drain_rings() noexcept {
  RingReader& reader = ring_reader();
  std::lock_guard lock(reader.consume);
  RealtimeRing* rings = all_rings();
  for (std::size_t r = 0; r < RING_COUNT; ++r) {
    RealtimeRing& ring = rings[r];
    const int state = ring.state.load(std::memory_order_acquire);
    if (state == RING_FREE) continue;
    std::uint64_t head = ring.head.load(std::memory_order_relaxed);
    const std::uint64_t tail = ring.tail.load(std::memory_order_acquire);
    for (; head != tail; ++head) {
      const RealtimeSlot& slot = ring.slots[head % RING_SLOTS];
      slot.log->log(slot.level, std::string_view(slot.target.data(), slot.target_size),
                    std::string_view(slot.text.data(), slot.text_size));
      ring.head.store(head + 1, std::memory_order_release);
    }
    if (state == RING_RELEASED) ring.state.store(RING_FREE, std::memory_order_release);
  }
  const std::uint64_t dropped = reader.dropped_total.load(std::memory_order_acquire);
  if (dropped != reader.dropped_reported) {
    const std::uint64_t count = dropped - reader.dropped_reported;
    reader.dropped_reported = dropped;
    if (QueuedLog* log = standard_error_log_if_made(Style::Auto, false)) {
      char text[128];
      const auto written = fmt::format_to_n(text, sizeof text, "({} log lines of real-time threads dropped: their ring was full)", count);
      log->log(Level::Warn, TARGET, std::string_view(text, std::min(written.size, sizeof text)));
    }
  }
}

void wake_ring_reader() noexcept {
  RingReader& reader = ring_reader();
  if (!reader.pending.exchange(true, std::memory_order_acq_rel)) reader.wake.release();
}

void start_ring_reader() {
  RingReader& reader = ring_reader();
  std::call_once(reader.started, [&reader] {
    std::thread([&reader] {
      // Named for what it does, not after the real-time thread that happened to start it.
      pthread_setname_np(pthread_self(), "sorvane_log");
      while (true) {
        reader.wake.acquire();
        // Taken before reading, so a line pushed after this point wakes the reader again.
        reader.pending.exchange(false, std::memory_order_acq_rel);
        drain_rings();
      }
    }).detach();
  });
}

bool colour_wanted(Style style) {
  if (style == Style::Always) return true;
  if (style == Style::Never) return false;
  return spdlog::details::os::in_terminal(stderr) && spdlog::details::os::is_color_terminal();
}

QueuedLog* standard_error_log_if_made(Style style, bool make) {
  static std::atomic<QueuedLog*> made{nullptr};
  static std::once_flag once;
  if (make) {
    std::call_once(once, [style] {
      // Never destroyed: its writer may be stuck on a reader that went away from its terminal.
      made.store(new QueuedLog(STDERR_FILENO, colour_wanted(style)), std::memory_order_release);
      std::atexit([] { (void)flush(EXIT_FLUSH_TIMEOUT); });
    });
  }
  return made.load(std::memory_order_acquire);
}

Style parse_style(const char* text) {
  if (text == nullptr) return Style::Auto;
  std::string_view value = trim(text);
  if (value == "always") return Style::Always;
  if (value == "never") return Style::Never;
  return Style::Auto;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

Filter Filter::errors_only() {
  Filter filter;
  filter.directives_.push_back({"", Level::Error});
  filter.most_verbose_ = Level::Error;
  return filter;
}

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  std::vector<Directive> parsed;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        parsed.push_back({"", *level});
      } else {
        parsed.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    auto level = parse_level(trim(item.substr(equals + 1)));
    if (!level) continue;  // an unreadable directive is ignored, as a typo should not silence errors
    parsed.push_back({std::string(trim(item.substr(0, equals))), *level});
  }
  // A later directive for the same module replaces an earlier one.
  for (auto& directive : parsed) {
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.module == directive.module; });
    if (same != filter.directives_.end()) {
      same->level = directive.level;
    } else {
      filter.directives_.push_back(directive);
    }
  }
  if (std::none_of(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& d) { return d.module.empty(); })) {
    filter.directives_.push_back({"", Level::Error});
  }
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.module.size() > b.module.size(); });
  filter.most_verbose_ = Level::Off;
  for (const auto& d : filter.directives_) filter.most_verbose_ = std::max(filter.most_verbose_, d.level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level > most_verbose_ || level == Level::Off) return false;
  for (const auto& directive : directives_) {
    if (covers(directive.module, target)) return level <= directive.level;
  }
  return false;
}

void install(Filter filter, Style style, std::shared_ptr<Sink> sink) {
  std::lock_guard lock(install_mutex);
  if (current.load(std::memory_order_acquire) != nullptr) return;
  Installed installed{std::move(filter), std::move(sink)};
  if (!installed.sink) installed.queued = standard_error_log_if_made(style, true);
  current.store(keep(std::move(installed)), std::memory_order_release);
}

void install_from_env() {
  if (current.load(std::memory_order_acquire) != nullptr) return;
  const char* directives = std::getenv("SORVANE_LOG");
  Filter filter = directives != nullptr ? Filter::parse(directives) : Filter::errors_only();
  install(std::move(filter), parse_style(std::getenv("SORVANE_LOG_STYLE")));
}

LineQueue& standard_error_queue() {
  return standard_error_log_if_made(parse_style(std::getenv("SORVANE_LOG_STYLE")), true)->queue();
}

bool flush(std::chrono::steady_clock::duration timeout) {
  drain_rings();
  QueuedLog* log = standard_error_log_if_made(Style::Auto, false);
  return log == nullptr || log->queue().flush(timeout);
}

RealtimeThread::RealtimeThread() noexcept {
  if (detail::realtime_ring != nullptr) return;  // an outer one holds the ring
  try {
    start_ring_reader();
  } catch (...) {
    return;  // no thread for the reader: this thread logs as any other
  }
  RealtimeRing* rings = all_rings();
  for (std::size_t r = 0; r < RING_COUNT; ++r) {
    int expected = RING_FREE;
    if (rings[r].state.compare_exchange_strong(expected, RING_OWNED, std::memory_order_acq_rel)) {
      ring_ = &rings[r];
      detail::realtime_ring = ring_;
      return;
    }
  }
}

RealtimeThread::~RealtimeThread() {
  if (ring_ == nullptr) return;
  detail::realtime_ring = nullptr;
  // The reader hands out what is left and then frees the ring for another thread.
  ring_->state.store(RING_RELEASED, std::memory_order_release);
  wake_ring_reader();
}

std::uint64_t realtime_lines_dropped() noexcept {
  return ring_reader().dropped_total.load(std::memory_order_relaxed);
}

std::string dropped_lines_text(std::uint64_t count) {
  return fmt::format("({} log lines dropped: standard error was not being read)", count);
}

void reinstall_for_tests(Filter filter, std::shared_ptr<Sink> sink) {
  std::lock_guard lock(install_mutex);
  Installed installed{std::move(filter), std::move(sink)};
  if (!installed.sink) installed.queued = standard_error_log_if_made(Style::Never, true);
  current.store(keep(std::move(installed)), std::memory_order_release);
}

LineQueue& reinstall_queued_for_tests(Filter filter, int fd) {
  std::lock_guard lock(install_mutex);
  // Kept like every installed logger: a thread may still be logging into it.
  auto* queued = new QueuedLog(fd, false);
  current.store(keep({std::move(filter), nullptr, queued}), std::memory_order_release);
  return queued->queue();
}

void uninstall_for_tests() {
  std::lock_guard lock(install_mutex);
  current.store(nullptr, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) noexcept {
  const Installed* installed = current.load(std::memory_order_acquire);
  return installed != nullptr && installed->filter.enabled(level, target);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
  fmt::memory_buffer line;
  format_line_to(line, time, level, target, message, false);
  return fmt::to_string(line);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  const Installed* installed = current.load(std::memory_order_acquire);
  if (installed == nullptr) return;
  if (installed->queued != nullptr) {
    if (detail::RealtimeRing* ring = detail::realtime_ring) {
      if (detail::realtime_section) {
        if (!ring->push(installed->queued, level, target, message)) {
          ring_reader().dropped_total.fetch_add(1, std::memory_order_relaxed);
        }
        wake_ring_reader();
        return;
      }
      if (!ring->empty()) drain_rings();  // this thread's earlier lines first
    }
    installed->queued->log(level, target, message);
    return;
  }
  try {
    fmt::memory_buffer line;
    format_line_to(line, std::chrono::system_clock::now(), level, target, message, false);
    installed->sink->write_line(level, std::string_view(line.data(), line.size()), LEVEL_BEGIN,
                                LEVEL_BEGIN + level_name(level).size());
  } catch (...) {
    // Logging must never take the caller down.
  }
}

}  // namespace support::log
