#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "sorvane_render/program.hpp"
#include "support/logging.hpp"

int main(int argc, char** argv) {
  // A file that reaches the file size limit fails its write, which is reported, instead of the
  // signal ending the program with a partial file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  const int status = sorvane_render::run_render(argc, argv);
  std::cout.flush();
  // Lines logged just before the end still reach their reader, unless it is stuck.
  support::log::flush(std::chrono::seconds(1));
  std::_Exit(status);
}
