#pragma once
// The rest of a track's samples that a worker thread is still writing while the track already
// plays: a file at another sample rate is resampled behind the load, so that the album starts as
// soon as each file's first seconds are ready. The worker writes the samples in order and then
// publishes how many are written; the mixer reads only what is published, and plays silence for
// what is not there yet (the offline renderer waits instead, so its output is the same).
#include <atomic>
#include <cstdint>
#include <string>

namespace vorla::tracks {

struct LoadingRest {
  // Interleaved samples written from the start of the track: release by the worker, acquire by the
  // mixer. Reaches the track's length when the work ends, however it ends (a file that cannot be
  // read to its end is silence from there).
  std::atomic<std::uint64_t> ready{0};
  std::string name;  // quoted, for the log lines
  // Set for the offline renderer: a walker waits for the samples instead of playing silence.
  bool wait_for_data = false;
};

}  // namespace vorla::tracks
