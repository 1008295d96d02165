/*
 * Drives a bounded queue whose own thread hands lines to a write function. Most tests pass it an
 * in-memory reader with a gate: closing the gate holds the thread inside a write, so the fill
 * level is known while lines are pushed. Opening it and flushing lets the rest through, and the
 * collected lines are compared. The remaining cases cover the stream and stdio front ends and a
 * pipe nobody reads.
 */
#include "support/line_queue.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using support::LineQueue;

// Generous: only a broken queue ever waits this long.
constexpr auto PATIENCE = 20s;

// A reader the test can stall: the writer thread blocks inside write until the gate opens.
class GatedReader {
 public:
  // The returned function keeps this, so the reader has to outlive the queue. Each test declares
  // the reader first, which destroys it last.
  LineQueue::WriteFn writer() {
    return [this](std::string_view chunk) {
      std::unique_lock lock(mutex_);
      // Counted before the wait, so that wait_for_writes can see a write still held at the gate;
      // text_ grows only after the gate opens.
      ++writes_entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      text_ += chunk;
    };
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until the writer is inside a write (and so holds nothing of the queue's).
  bool wait_for_writes(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, PATIENCE, [&] { return writes_entered_ >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return testing_support::lines(text_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  // A running total that nothing resets: a later wait has to ask for a higher count.
  int writes_entered_ = 0;
  std::string text_;
};

std::string dropped(std::uint64_t count) { return fmt::format("({} lines dropped)", count); }

TEST(LineQueue, AFullQueueDropsAndCountsAndReportsTheLossWhereItHappened) {
  GatedReader reader;
  LineQueue queue(reader.writer(), dropped, 4);
  reader.close();
  ASSERT_TRUE(queue.try_push("first"));
  ASSERT_TRUE(reader.wait_for_writes(1));  // the writer is stuck on "first", the queue is empty

  std::vector<bool> accepted;
  for (int i = 1; i <= 7; ++i) accepted.push_back(queue.try_push(fmt::format("line {}", i)));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, false, false, false}));
  EXPECT_EQ(queue.dropped_total(), 3u);

  reader.open();
  ASSERT_TRUE(queue.flush(PATIENCE));
  ASSERT_TRUE(queue.try_push("after"));
  ASSERT_TRUE(queue.flush(PATIENCE));
  EXPECT_EQ(reader.lines(), (std::vector<std::string>{"first", "line 1", "line 2", "line 3", "line 4",
                                                      "(3 lines dropped)", "after"}));
}

TEST(LineQueue, EachLossIsReportedOnceWithItsOwnCount) {
  GatedReader reader;
  LineQueue queue(reader.writer(), dropped, 2);
  for (int round = 1; round <= 2; ++round) {
    reader.close();
    ASSERT_TRUE(queue.try_push(fmt::format("stuck {}", round)));
    // The count runs across both rounds. By round 2 the first stuck line, the lines behind it and
    // their notice have passed through the writer too, so the threshold is higher.
    ASSERT_TRUE(reader.wait_for_writes(round == 1 ? 1 : 4));
    // With room for 2, pushing 2 + round lines loses exactly round of them: 1, then 2. Each notice
    // carries its own loss, while dropped_total adds up to 3.
    for (int i = 0; i < 2 + round; ++i) queue.try_push(fmt::format("r{} {}", round, i));
    reader.open();
    ASSERT_TRUE(queue.flush(PATIENCE));
  }
  EXPECT_EQ(queue.dropped_total(), 3u);
  EXPECT_EQ(reader.lines(), (std::vector<std::string>{"stuck 1", "r1 0", "r1 1", "(1 lines dropped)",
                                                      "stuck 2", "r2 0", "r2 1", "(2 lines dropped)"}));
}

TEST(LineQueue, KeepsEachProducersOrder) {
  GatedReader reader;
  constexpr int PRODUCERS = 4;
  constexpr int LINES = 2000;
  {
    // Room for all 8000 lines, so no push is refused however slow the writer is.
    LineQueue queue(reader.writer(), dropped, PRODUCERS * LINES);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
      producers.emplace_back([&queue, p] {
        for (int i = 0; i < LINES; ++i) queue.try_push(fmt::format("{} {}", p, i));
      });
    }
    for (auto& producer : producers) producer.join();
    EXPECT_EQ(queue.dropped_total(), 0u);
  }  // the destructor writes what is left
  // next[p] is the number due from producer p. Producers may interleave freely; a gap or a swap
  // within one producer's lines fails.
  std::vector<int> next(PRODUCERS, 0);
  const auto lines = reader.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(PRODUCERS * LINES));
  for (const auto& line : lines) {
    int producer = -1, number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &producer, &number), 2) << line;
    ASSERT_EQ(number, next[producer]) << line;
    ++next[producer];
  }
}

TEST(LineQueue, FlushGivesUpOnAStuckWriterAndSucceedsOnceItMoves) {
  GatedReader reader;
  LineQueue queue(reader.writer(), dropped, 8);
  reader.close();
  queue.try_push("held");
  ASSERT_TRUE(reader.wait_for_writes(1));
  // A short limit, since this flush is meant to time out. The held line is not lost by that and is
  // written once the gate opens.
  EXPECT_FALSE(queue.flush(20ms));
  reader.open();
  EXPECT_TRUE(queue.flush(PATIENCE));
  EXPECT_EQ(reader.lines(), std::vector<std::string>{"held"});
}

TEST(LineQueue, TheTickRunsUnderTheLockAndMayPushLines) {
  GatedReader reader;
  int ticks = 0;
  LineQueue queue(reader.writer(), dropped, 8,
                  [&ticks](LineQueue::Pusher& pusher, LineQueue::Clock::time_point) {
                    // The queue's lock is already held here, so the line goes through the pusher
                    // and not through try_push.
                    if (++ticks == 1) pusher.push("from the tick");
                    return std::optional<LineQueue::Clock::time_point>{};
                  });
  queue.try_push("pushed");
  ASSERT_TRUE(queue.flush(PATIENCE));
  queue.try_push("again");
  ASSERT_TRUE(queue.flush(PATIENCE));
  auto lines = reader.lines();
  // Sorted because the test leaves open where the tick's line lands among the pushed ones.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"again", "from the tick", "pushed"}));
}

TEST(LineQueueStreams, StreamAndStdioTextBecomesWholeLines) {
  GatedReader reader;
  LineQueue queue(reader.writer(), dropped, 16);
  support::LineQueueStreambuf buffer(queue);
  std::ostream out(&buffer);
  // The flush follows a finished line and must not add an empty one. "half" has no newline yet, so
  // it waits for the next insertion and comes out as "half and half".
  out << "Pausing" << '\n' << std::flush << "half";
  out << " and half\n" << "tail";
  // Hands over "tail", which no newline ended. On the stdio side fclose does the same for
  // "unfinished".
  buffer.finish();

  std::FILE* file = support::open_line_queue_file(queue);
  ASSERT_NE(file, nullptr);
  std::fprintf(file, "value %d\n", 7);
  std::fputs("unfinished", file);
  std::fclose(file);
  ASSERT_TRUE(queue.flush(PATIENCE));
  EXPECT_EQ(reader.lines(),
            (std::vector<std::string>{"Pausing", "half and half", "tail", "value 7", "unfinished"}));
}

TEST(LineQueueFd, AReaderThatLeftCostsTheLinesAndNothingElse) {
  // By default SIGPIPE would end the test process at the first write to a pipe without a reader.
  // Ignored, it leaves the write to fail with EPIPE.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  {
    LineQueue queue(LineQueue::fd_writer(fds[1]), dropped, 4);
    queue.try_push("nobody hears this");
    // A failed write still counts as finished, or flush would time out. The second push shows that
    // the writer thread outlived the first failure.
    EXPECT_TRUE(queue.flush(PATIENCE));
    queue.try_push("nor this");
    EXPECT_TRUE(queue.flush(PATIENCE));
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
