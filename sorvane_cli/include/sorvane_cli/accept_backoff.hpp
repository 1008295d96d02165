#pragma once
// The pause after a failed accept, for every listening front end (the REST server, the IPC output
// socket): failures such as running out of descriptors repeat at once, so each one in a row waits
// twice as long as the one before, from FIRST up to LONGEST.
//
//   if (backoff.failures() == 0) report();   // once per run of failures
//   timer.expires_after(backoff.next_delay());
//   ...
//   backoff.reset();                          // after an accept that worked
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace sorvane_cli {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds FIRST{10};
  static constexpr std::chrono::milliseconds LONGEST{1000};

  // Failures in the current run.
  std::uint64_t failures() const { return failures_; }
  // Counts one more failure and yields the pause to take before trying again.
  std::chrono::milliseconds next_delay() {
    ++failures_;
    const std::chrono::milliseconds delay = delay_;
    delay_ = std::min(delay_ * 2, LONGEST);
    return delay;
  }
  void reset() {
    failures_ = 0;
    delay_ = FIRST;
  }

 private:
  std::uint64_t failures_ = 0;
  std::chrono::milliseconds delay_ = FIRST;
};

}  // namespace sorvane_cli
