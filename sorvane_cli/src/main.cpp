#include <csignal>
#include <cstdlib>

#include "sorvane_cli/program.hpp"
#include "sorvane_cli/standard_streams.hpp"

int main(int argc, char** argv) {
  // A recording that reaches the file size limit (ulimit -f) fails its write and stops with one
  // error line, instead of the signal ending the program.
  std::signal(SIGXFSZ, SIG_IGN);
  int status = sorvane_cli::run_program(argc, argv);
  // Lines logged or printed just before the end still reach their readers, unless a reader is
  // stuck: the wait is bounded.
  sorvane_cli::standard_streams::flush_before_exit();
  // No static destructors: the mixer and metering threads are still running and the engine is
  // never torn down; the audio output ends with the process.
  std::_Exit(status);
}
