/*
 * Follows a log record from the filter, through formatting and the collapsing of repeats, to a
 * sink in memory or a pipe behind a line queue. Filter, format and collapser are tested directly,
 * with times made up by the test. Tests that log install a global logger, which their fixture
 * removes afterwards. With the queued logger a test has to flush before it drains the pipe, and
 * lines logged in a realtime section need the logger flushed before the queue.
 */
#include "support/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_queue.hpp"
#include "support/log_repeats.hpp"
#include "testing/allocations.hpp"
#include "testing/process.hpp"

namespace slog = support::log;

namespace {

// Keeps formatted lines in memory. The tests read lines without the mutex, which fits because they
// log from their own thread and read afterwards.
class CapturingSink final : public slog::Sink {
 public:
  void write_line(slog::Level, std::string_view line, std::size_t, std::size_t) noexcept override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class LoggingTest : public ::testing::Test {
 protected:
  // The installed logger is global state, so it is taken down after each test and does not carry
  // over into the next one.
  void TearDown() override { slog::uninstall_for_tests(); }
  std::shared_ptr<CapturingSink> install(std::string_view directives) {
    auto sink = std::make_shared<CapturingSink>();
    slog::reinstall_for_tests(slog::Filter::parse(directives), sink);
    return sink;
  }
};

// 2026-12-18T09:56:41Z
bool is_utc_stamp(std::string_view text) {
  // In the shape a "d" stands for any digit and every other character for itself. Only the form is
  // checked, not the ranges: month 99 would pass.
  const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// A formatter argument that records whether it was ever formatted.
struct Tattletale {
  bool* formatted;
};

}  // namespace

// The flag is set inside format, so it tells whether the logger rendered the argument at all. It
// is reached through a pointer because format receives the argument as const. The specialization
// stands outside the unnamed namespace, since a template of fmt can't be specialized from within
// an unrelated one.
template <>
struct fmt::formatter<Tattletale> : fmt::formatter<std::string_view> {
  auto format(const Tattletale& t, fmt::format_context& context) const {
    *t.formatted = true;
    return fmt::formatter<std::string_view>::format("x", context);
  }
};

TEST(LogLine, HasTheFixedFormat) {
  using namespace std::chrono;
  // The 700 milliseconds are cut off, not rounded up, so the stamp ends in 41 and not 42.
  auto time = sys_days{year{2026} / 12 / 18} + hours{9} + minutes{56} + seconds{41} + milliseconds{700};
  EXPECT_EQ(slog::format_line(time, slog::Level::Error, "vorla::engine", "boom"),
            "[2026-12-18T09:56:41Z ERROR vorla::engine] boom");
  // Level names are padded to five characters, so INFO and WARN are followed by two spaces where
  // ERROR has one.
  EXPECT_EQ(slog::format_line(time, slog::Level::Info, "sorvane_cli", "hi"),
            "[2026-12-18T09:56:41Z INFO  sorvane_cli] hi");
  EXPECT_EQ(slog::format_line(time, slog::Level::Warn, "a", ""), "[2026-12-18T09:56:41Z WARN  a] ");
}

TEST(LogFilter, MostSpecificDirectiveWins) {
  struct Case {
    const char* directives;
    slog::Level level;
    const char* target;
    bool enabled;
  };
  // Without directives errors pass and warnings do not, and the same holds for a target that no
  // directive matches. A target covers itself and what follows it after "::", so vorla reaches
  // vorla::engine but not vorla_descriptions. A target without a level admits trace. The longer
  // match wins both ways: it can open vorla::mixer under info or shut it off under trace. Level
  // names may be in upper case, and the unknown level "loud" does not let info through.
  const Case cases[] = {
      {"", slog::Level::Error, "vorla::engine", true},
      {"", slog::Level::Warn, "vorla::engine", false},
      {"info", slog::Level::Info, "vorla::mixer", true},
      {"info", slog::Level::Debug, "vorla::mixer", false},
      {"vorla=debug", slog::Level::Debug, "vorla::engine", true},
      {"vorla=debug", slog::Level::Debug, "vorla", true},
      {"vorla=debug", slog::Level::Debug, "vorla_descriptions::descriptions", false},
      {"vorla=debug", slog::Level::Error, "sorvane_cli", true},
      {"info,vorla::mixer=trace", slog::Level::Trace, "vorla::mixer", true},
      {"info,vorla::mixer=trace", slog::Level::Trace, "vorla::engine", false},
      {"trace,vorla::mixer=off", slog::Level::Error, "vorla::mixer", false},
      {"vorla=trace,vorla::mixer=warn", slog::Level::Info, "vorla::mixer", false},
      {"vorla=trace,vorla::mixer=warn", slog::Level::Info, "vorla::engine", true},
      {"vorla::tracks", slog::Level::Trace, "vorla::tracks::mem_track", true},
      {" debug , vorla::engine = error ", slog::Level::Debug, "vorla::engine", false},
      {"DEBUG", slog::Level::Debug, "x", true},
      {"vorla=loud", slog::Level::Info, "vorla::engine", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slog::Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << c.directives << " / " << c.target << " / " << slog::level_name(c.level);
  }
}

TEST_F(LoggingTest, NothingIsWrittenBeforeInstall) {
  // The fixture cleans up after a test, not before it, so the absence of a logger is made certain
  // here.
  slog::uninstall_for_tests();
  EXPECT_FALSE(slog::enabled(slog::Level::Error, "vorla::engine"));
  slog::error("vorla::engine", "lost {}", 1);  // must not crash or write
}

TEST_F(LoggingTest, WritesFilteredLinesWithTarget) {
  auto sink = install("warn");
  slog::error("vorla::engine", "Engine error sending {} message to mixer: {}", "Pause", "sending on a disconnected channel");
  slog::info("vorla::engine", "dropped");
  slog::warn("vorla::mixer", "kept {}", 2.5);
  ASSERT_EQ(sink->lines.size(), 2u);
  const std::string& first = sink->lines[0];
  // Character 0 is the bracket, 1 to 20 are the stamp, and the rest starts at 21. The time differs
  // from run to run, so only its form is checked; later tests cut their lines at 21 for the same
  // reason.
  ASSERT_GE(first.size(), 22u);
  EXPECT_EQ(first.substr(0, 1), "[");
  EXPECT_TRUE(is_utc_stamp(first.substr(1, 20))) << first;
  EXPECT_EQ(first.substr(21), " ERROR vorla::engine] Engine error sending Pause message to mixer: sending on a disconnected channel");
  EXPECT_TRUE(sink->lines[1].ends_with(" WARN  vorla::mixer] kept 2.5")) << sink->lines[1];
}

TEST_F(LoggingTest, DisabledLevelsAreNeverFormatted) {
  auto sink = install("error");
  bool formatted = false;
  slog::debug("vorla::mixer", "{}", Tattletale{&formatted});
  EXPECT_FALSE(formatted);
  // The same argument at an enabled level shows that the flag can be set at all; without this the
  // check above would prove nothing.
  slog::error("vorla::mixer", "{}", Tattletale{&formatted});
  EXPECT_TRUE(formatted);
}

// ---- repeats ----

namespace {

struct Offer {
  slog::Level level;
  const char* target;
  const char* text;
  int at_ms;  // on the collapser's clock
};

// Runs the offers (and a timer check at `tick_ms`, when not negative) and returns what was written.
std::vector<std::string> collapse(const std::vector<Offer>& offers, int tick_ms = -1) {
  slog::RepeatCollapser collapser;
  std::vector<std::string> written;
  auto emit = [&](slog::Level level, std::string_view target, std::string_view text) {
    written.push_back(fmt::format("{} {} {}", slog::level_name(level), target, text));
  };
  // All times are offsets from one fixed point, so the one-second window is tested without
  // sleeping.
  const auto start = slog::RepeatCollapser::Clock::time_point{} + std::chrono::hours(1);
  bool ticked = false;
  for (const auto& offer : offers) {
    const auto now = start + std::chrono::milliseconds(offer.at_ms);
    // The tick runs once, just before the first offer later than it, which keeps the calls in time
    // order. With a tick at 1100 and offers at 600 and 1200 it falls between those two.
    if (tick_ms >= 0 && !ticked && offer.at_ms > tick_ms) {
      collapser.flush_due(start + std::chrono::milliseconds(tick_ms), emit);
      ticked = true;
    }
    // The last argument receives deadlines to arm. It does nothing here because the tick is placed
    // by hand.
    collapser.offer(offer.level, offer.target, offer.text, now, emit, [](auto) {});
  }
  // No offer was later than the tick, so it comes last.
  if (tick_ms >= 0 && !ticked) collapser.flush_due(start + std::chrono::milliseconds(tick_ms), emit);
  return written;
}

constexpr auto E = slog::Level::Error;
constexpr auto W = slog::Level::Warn;

}  // namespace

TEST(LogRepeats, CollapseIdenticalLinesOfATarget) {
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    int tick_ms;
    std::vector<std::string> written;
  };
  // In the independent-targets case, n's lines do not end m's run: the repeat at 2 is reported
  // only when m itself sends "y" at 4. In the timed cases the first repeat at 100 opens a window
  // that closes at 1100. A tick at 1100 reports the repeats at 100 and 600 as 2, and the one at
  // 1200 is counted afresh and reported as 1 when "z" arrives. A tick at 1099 is a millisecond
  // early and writes nothing.
  const std::vector<Case> cases = {
      {"the first occurrence is written, a different line ends the run",
       {{E, "m", "full", 0}, {E, "m", "full", 1}, {E, "m", "full", 2}, {E, "m", "other", 3}},
       -1,
       {"ERROR m full", "ERROR m (last message repeated 2 times)", "ERROR m other"}},
      {"no repeat, no count line",
       {{E, "m", "a", 0}, {E, "m", "b", 1}, {E, "m", "a", 2}},
       -1,
       {"ERROR m a", "ERROR m b", "ERROR m a"}},
      {"targets are independent",
       {{E, "m", "x", 0}, {E, "n", "x", 1}, {E, "m", "x", 2}, {E, "n", "y", 3}, {E, "m", "y", 4}},
       -1,
       {"ERROR m x", "ERROR n x", "ERROR n y", "ERROR m (last message repeated 1 times)", "ERROR m y"}},
      {"the level is part of identity; the count keeps the repeated line's level",
       {{W, "m", "x", 0}, {W, "m", "x", 1}, {E, "m", "x", 2}},
       -1,
       {"WARN m x", "WARN m (last message repeated 1 times)", "ERROR m x"}},
      {"a second after the first repeat the count is written and collapsing goes on",
       {{E, "m", "x", 0}, {E, "m", "x", 100}, {E, "m", "x", 600}, {E, "m", "x", 1200}, {E, "m", "z", 1300}},
       1100,
       {"ERROR m x", "ERROR m (last message repeated 2 times)", "ERROR m (last message repeated 1 times)",
        "ERROR m z"}},
      {"before the second is up the timer writes nothing",
       {{E, "m", "x", 0}, {E, "m", "x", 100}, {E, "m", "y", 1200}},
       1099,
       {"ERROR m x", "ERROR m (last message repeated 1 times)", "ERROR m y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse(c.offers, c.tick_ms), c.written) << c.name;
}

TEST(LogRepeats, TheTimerReportsWhenTheNextWindowCloses) {
  slog::RepeatCollapser collapser;
  std::vector<std::string> written;
  auto emit = [&](slog::Level, std::string_view, std::string_view text) { written.emplace_back(text); };
  const auto t0 = slog::RepeatCollapser::Clock::time_point{} + std::chrono::hours(1);
  std::vector<slog::RepeatCollapser::Clock::time_point> armed;
  auto arm = [&](auto deadline) { armed.push_back(deadline); };
  // offer returns true for a line it wrote and false for one it held back as a repeat.
  EXPECT_TRUE(collapser.offer(E, "m", "x", t0, emit, arm));
  EXPECT_FALSE(collapser.offer(E, "m", "x", t0 + std::chrono::milliseconds(10), emit, arm));
  EXPECT_FALSE(collapser.offer(E, "m", "x", t0 + std::chrono::milliseconds(20), emit, arm));
  ASSERT_EQ(armed.size(), 1u);  // once per window
  // The window starts at the first repeat, not at the first line: 10 + 1000 = 1010. The second
  // repeat at 20 neither moves it nor arms it again.
  EXPECT_EQ(armed[0], t0 + std::chrono::milliseconds(1010));
  // Called too early, flush_due writes nothing and returns the deadline still ahead. Called at the
  // deadline, it writes the count and returns nothing, as no window is left open.
  EXPECT_EQ(collapser.flush_due(t0 + std::chrono::milliseconds(500), emit), armed[0]);
  EXPECT_EQ(collapser.flush_due(armed[0], emit), std::nullopt);
  EXPECT_EQ(written, (std::vector<std::string>{"x", "(last message repeated 2 times)"}));
}

// ---- the queued logger ----

namespace {

// A pipe whose reading end the test drains when it chooses.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    // A failed pipe2 leaves no descriptor open, so there is nothing to close, and the destructor
    // does not run after a throwing constructor.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    ::close(read_);
    ::close(write_);
  }
  int write_end() const { return write_; }
  // Everything written so far, without waiting for more.
  std::string drain() {
    std::string text;
    // The write end stays open, so an empty pipe gives no end of file and a blocking read would
    // hang. In non-blocking mode read returns -1 there and ends the loop; the old flags are then
    // put back.
    int flags = ::fcntl(read_, F_GETFL);
    ::fcntl(read_, F_SETFL, flags | O_NONBLOCK);  // our own pipe, not an inherited descriptor
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::fcntl(read_, F_SETFL, flags);
    return text;
  }
  int read_end() const { return read_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::vector<std::string> messages_of(const std::string& text) {
  std::vector<std::string> result;
  for (const std::string& line : testing_support::lines(text)) {
    // The first "] " ends the prefix, so "[stamp ERROR m] x" gives "x". A line without one is kept
    // whole, so that a malformed line still shows up in the comparison.
    auto close = line.find("] ");
    result.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return result;
}

}  // namespace

TEST_F(LoggingTest, TheQueuedLoggerWritesTheFixedFormatAndCollapsesRepeats) {
  Pipe pipe;
  support::LineQueue& queue = slog::reinstall_queued_for_tests(slog::Filter::parse("info"), pipe.write_end());
  slog::error("vorla::engine", "Engine error sending {} message to mixer: {}", "TriggerVelocity",
              "sending on a full channel");
  // Together with the call above that makes six equal errors: one is written and five are held.
  // The mixer's line has another target and leaves the run open; "another line" from the engine
  // ends it, which puts the count third.
  for (int i = 0; i < 5; ++i) {
    slog::error("vorla::engine", "Engine error sending {} message to mixer: {}", "TriggerVelocity",
                "sending on a full channel");
  }
  slog::info("vorla::mixer", "Mixer set to Paused");
  slog::info("vorla::engine", "another line");
  ASSERT_TRUE(queue.flush(std::chrono::seconds(20)));
  const std::string text = pipe.drain();
  const auto lines = testing_support::lines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_TRUE(is_utc_stamp(lines[0].substr(1, 20))) << lines[0];
  EXPECT_EQ(lines[0].substr(21),
            " ERROR vorla::engine] Engine error sending TriggerVelocity message to mixer: sending on a full channel");
  EXPECT_EQ(lines[1].substr(21), " INFO  vorla::mixer] Mixer set to Paused");
  EXPECT_EQ(lines[2].substr(21), " ERROR vorla::engine] (last message repeated 5 times)");
  EXPECT_EQ(lines[3].substr(21), " INFO  vorla::engine] another line");
}

TEST_F(LoggingTest, ALineFromARealtimeSectionTakesNoLockAllocatesNothingAndArrivesInOrder) {
  Pipe pipe;
  support::LineQueue& queue = slog::reinstall_queued_for_tests(slog::Filter::parse("debug"), pipe.write_end());
  std::thread realtime([&] {
    // Gives this thread the ring that its realtime lines are copied into; it stays in scope for as
    // long as the thread logs.
    slog::RealtimeThread thread;
    ASSERT_TRUE(thread.has_ring());
    slog::info("vorla::mixer", "before the block");
    {
      slog::RealtimeSection section;
      // The baseline is taken inside the section, so only the two calls below are measured, not
      // the thread's setup or the line before the block.
      const std::uint64_t locks = support::LineQueue::locks_taken_here();
      testing_support::AllocationCounter counter;
      slog::debug("vorla::mixer", "Leader {} triggered with type {}", 7, "SyncTrigger");
      slog::error("vorla::mixer", "{}", std::string_view("x").substr(0));
      EXPECT_EQ(counter.count(), 0u) << "formatted on the stack, copied into the ring";
      EXPECT_EQ(support::LineQueue::locks_taken_here(), locks) << "the log queue's lock is left to the ring's reader";
    }
    slog::info("vorla::mixer", "after the block");
  });
  realtime.join();
  // The order matters: slog::flush first gets the lines out of the ring and into the queue, then
  // queue.flush waits until they are in the pipe. The other way round, the queue could be empty
  // while lines were still in the ring.
  ASSERT_TRUE(slog::flush(std::chrono::seconds(20)));
  ASSERT_TRUE(queue.flush(std::chrono::seconds(20)));
  const auto lines = testing_support::lines(pipe.drain());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(21), " INFO  vorla::mixer] before the block");
  EXPECT_EQ(lines[1].substr(21), " DEBUG vorla::mixer] Leader 7 triggered with type SyncTrigger");
  EXPECT_EQ(lines[2].substr(21), " ERROR vorla::mixer] x");
  EXPECT_EQ(lines[3].substr(21), " INFO  vorla::mixer] after the block") << "one thread's lines keep their order";
}

TEST_F(LoggingTest, ARealtimeLineLongerThanItsBufferIsCutNotLost) {
  Pipe pipe;
  support::LineQueue& queue = slog::reinstall_queued_for_tests(slog::Filter::parse("error"), pipe.write_end());
  std::thread realtime([&] {
    slog::RealtimeThread thread;
    slog::RealtimeSection section;
    slog::error("vorla::mixer", "{}", std::string(1000, 'a'));
  });
  realtime.join();
  ASSERT_TRUE(slog::flush(std::chrono::seconds(20)));
  ASSERT_TRUE(queue.flush(std::chrono::seconds(20)));
  const auto lines = testing_support::lines(pipe.drain());
  ASSERT_EQ(lines.size(), 1u);
  // The limit applies to the message alone: of the 1000 characters exactly REALTIME_LINE_BYTES
  // remain, and the prefix comes on top of them.
  EXPECT_EQ(lines[0].substr(21), " ERROR vorla::mixer] " + std::string(slog::REALTIME_LINE_BYTES, 'a'));
}

TEST_F(LoggingTest, AnUnreadStandardErrorNeverHoldsUpTheLoggerAndTheLossIsReported) {
  Pipe pipe;
  ::fcntl(pipe.write_end(), F_SETPIPE_SZ, 4096);  // a small pipe fills quickly
  support::LineQueue& queue = slog::reinstall_queued_for_tests(slog::Filter::parse("error"), pipe.write_end());
  constexpr int LINES = 20000;
  // Nobody reads the pipe: every call must still return.
  auto logging = std::async(std::launch::async, [] {
    // The number makes each message different, so the collapser can't fold them into one, and it
    // lets the order be checked further down.
    for (int i = 0; i < LINES; ++i) slog::error("vorla::mixer", "Could not find idx for track {}.wav", i);
  });
  ASSERT_EQ(logging.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "logging blocked on a full pipe";
  // Shows that the pipe really did fill up; with no loss the checks below would have nothing to
  // prove.
  EXPECT_GT(queue.dropped_total(), 0u);

  // A reader comes back: what was queued arrives, then the count of what was not.
  std::string text;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[4096];
    while (!done) {
      pollfd ready{pipe.read_end(), POLLIN, 0};
      // Waits 10 ms at most, so the loop looks at done again even when no more data comes; a
      // blocking read could keep join waiting forever.
      if (::poll(&ready, 1, 10) <= 0) continue;
      ssize_t n = ::read(pipe.read_end(), buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
  });
  // The reader must still be running here, because the writer can finish only while someone
  // empties the pipe. text has no lock, so this thread touches it only after the join, when drain
  // adds what the reader left behind.
  EXPECT_TRUE(queue.flush(std::chrono::seconds(60)));
  done = true;
  reader.join();
  text += pipe.drain();

  const auto messages = messages_of(text);
  // The losses are expected as one stretch, while the pipe was full, so a single notice should
  // carry the whole total.
  const std::string notice = slog::dropped_lines_text(queue.dropped_total());
  std::size_t written = 0, notices = 0, previous = 0;
  for (const auto& message : messages) {
    if (message == notice) {
      ++notices;
      continue;
    }
    std::size_t number = 0;
    ASSERT_EQ(std::sscanf(message.c_str(), "Could not find idx for track %zu.wav", &number), 1) << message;
    // Numbers may skip where lines were dropped, but they have to rise. The first one is not
    // compared: previous starts at 0, and track 0 is a valid first line.
    if (written > 0) {
      EXPECT_GT(number, previous);  // order kept
    }
    previous = number;
    ++written;
  }
  EXPECT_EQ(notices, 1u) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  // Each of the 20000 calls ends up either written or dropped. The notice belongs to neither
  // count, which is why the loop skips it.
  EXPECT_EQ(written + queue.dropped_total(), static_cast<std::size_t>(LINES));
  // The notice takes the fixed format as well, with its own level and target; messages_of removed
  // that prefix, so the raw text is searched.
  EXPECT_NE(text.find(" WARN  support::log] (" + std::to_string(queue.dropped_total()) +
                      " log lines dropped: standard error was not being read)"),
            std::string::npos);
}
