// One side of bench/mixer_turns.py's comparison: a mixer of TRACKS Playing tracks (float or int16
// storage) that makes blocks when told. Each line read from stdin is a count N: it makes N blocks
// and answers with one line, their wall time in microseconds. It stops at the end of its input.
// Two or more of these, from this tree and from another (bench/mixer_turns.sh builds the file
// there), take turns of a few milliseconds, so that they run under the same conditions.
//
//   mixer_turns_bench float|int16 TRACKS
#include <pthread.h>
#include <sched.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "poll_rig.hpp"

int main(int argc, char** argv) {
  std::size_t tracks = 0;
  const std::string_view storage = argc == 3 ? argv[1] : "";
  const std::string_view count = argc == 3 ? argv[2] : "";
  const bool known = storage == "float" || storage == "int16";
  if (!known || std::from_chars(count.data(), count.data() + count.size(), tracks).ec != std::errc{} || tracks == 0) {
    std::cerr << "usage: mixer_turns_bench float|int16 TRACKS\n";
    return 2;
  }
  // The mixer's thread on the first core it may use, the metering thread (started by the rig) on
  // the others: every side then mixes on the same core. Left free, each process's mixer thread
  // may sit on a different core, and on a shared VM cores do not run alike: in turns with the
  // threads free, every function of one side's block once ran 15-25 % slower than the other's.
  cpu_set_t all;
  cpu_set_t first;
  CPU_ZERO(&first);
  const bool split = sched_getaffinity(0, sizeof(all), &all) == 0 && CPU_COUNT(&all) > 1;
  if (split) {
    int core = 0;
    while (!CPU_ISSET(core, &all)) ++core;
    CPU_SET(core, &first);
    cpu_set_t others = all;
    CPU_CLR(core, &others);
    pthread_setaffinity_np(pthread_self(), sizeof(others), &others);
  }
  sorvane_bench::PollRig rig(tracks, storage == "int16");
  if (split) pthread_setaffinity_np(pthread_self(), sizeof(first), &first);
  if (!rig.created()) {
    std::cerr << "mixer_turns_bench: could not create the mixer with " << storage << " tracks\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::size_t blocks = 0;
    std::from_chars(line.data(), line.data() + line.size(), blocks);
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < blocks; ++b) rig.block();
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - started;
    std::printf("%.3f\n", elapsed.count());
    std::fflush(stdout);
  }
  return 0;
}
