#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "sorvane_cli/console.hpp"

int main(int argc, char** argv) {
  int status = sorvane_cli::console::run_program(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // No static destructors: the mixer and metering threads are still running and the engine is
  // never torn down; the audio output ends with the process.
  std::_Exit(status);
}
