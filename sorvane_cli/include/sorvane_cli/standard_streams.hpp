#pragma once
// The program's standard output and error, so that whoever reads them, or fails to, never stalls
// the engine or a server. Standard error (log lines and the console's own complaints alike) goes
// through the log's bounded queue in every mode. In the modes that serve others (REST, IPC and the
// fronts beside them) standard output goes through a bounded queue of its own as well, and a
// reader that went away costs lines, not the process (SIGPIPE is ignored). Full queues drop lines
// and count them. The console's standard output stays a plain stream. No descriptor's flags are
// ever changed.
//
//   standard_streams::queue_standard_error();   // once the command line is parsed
//   standard_streams::enter_serving_mode();     // first thing in REST or IPC mode
//   standard_streams::flush_before_exit();      // any normal exit: a bounded wait
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace sorvane_cli::standard_streams {

// "(N lines dropped: standard output was not being read)"
std::string dropped_lines_text(std::uint64_t count);

// Sends std::cerr and stderr through the log's queue, in order with the log lines. Once.
void queue_standard_error();

// Ignores SIGPIPE and sends std::cout and stdout through the standard-output queue; standard error
// as queue_standard_error(). Once.
void enter_serving_mode();

// A stream onto standard output for a thread beside the main one (a front end started beside the
// main mode): each of its lines joins the standard-output queue whole, in order with every other
// thread's lines. Before enter_serving_mode() it writes to std::cout, which is then the caller's
// to share safely.
std::unique_ptr<std::ostream> open_thread_output();

// Pushes out what the streams hold and waits at most `timeout` in all for the queues to be
// written; a stuck reader is given up on.
void flush_before_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace sorvane_cli::standard_streams
