#include "sorvane_cli/standard_streams.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "support/line_queue.hpp"
#include "support/logging.hpp"

namespace sorvane_cli::standard_streams {
namespace {

std::atomic<support::LineQueue*> standard_output{nullptr};

// Points a C stream variable at a queue; keeps the old stream when no new one can be made.
void redirect(std::FILE*& stream, support::LineQueue& queue) {
  std::fflush(stream);
  if (std::FILE* queued = support::open_line_queue_file(queue)) stream = queued;
}

}  // namespace

std::string dropped_lines_text(std::uint64_t count) {
  return fmt::format("({} lines dropped: standard output was not being read)", count);
}

void queue_standard_error() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Made before stderr is redirected: colouring asks whether the real stderr is a terminal.
    support::LineQueue& queue = support::log::standard_error_queue();
    std::cerr.flush();
    // Never freed, like the queue: output may still arrive while the process ends.
    std::cerr.rdbuf(new support::LineQueueStreambuf(queue));
    redirect(stderr, queue);
  });
}

void enter_serving_mode() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A reader that went away makes writes fail with EPIPE; those lines are dropped. A REST or
    // meter client that hangs up likewise costs its connection, not the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);

    // Lives until the process ends: its writer may be stuck on a reader for good.
    auto* queue = new support::LineQueue(support::LineQueue::fd_writer(STDOUT_FILENO), dropped_lines_text);
    std::cout.flush();
    std::cout.rdbuf(new support::LineQueueStreambuf(*queue));
    redirect(stdout, *queue);
    standard_output.store(queue, std::memory_order_release);

    queue_standard_error();
    // std::exit (a server that cannot bind) must not lose the lines written just before it.
    std::atexit([] { flush_before_exit(); });
  });
}

std::unique_ptr<std::ostream> open_thread_output() {
  // One line gatherer per thread, so that no two threads ever share a stream buffer.
  struct ThreadOutput final : std::ostream {
    explicit ThreadOutput(support::LineQueue& queue) : std::ostream(nullptr), lines(queue) { rdbuf(&lines); }
    support::LineQueueStreambuf lines;
  };
  if (auto* queue = standard_output.load(std::memory_order_acquire)) return std::make_unique<ThreadOutput>(*queue);
  return std::make_unique<std::ostream>(std::cout.rdbuf());
}

void flush_before_exit(std::chrono::milliseconds timeout) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto* queue = standard_output.load(std::memory_order_acquire)) {
    (void)queue->flush(deadline - std::chrono::steady_clock::now());
  }
  (void)support::log::flush(deadline - std::chrono::steady_clock::now());
}

}  // namespace sorvane_cli::standard_streams
