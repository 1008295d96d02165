#pragma once
// The events of the traces of one render, merged by time and handed out in order as the render
// asks for them. GPX walks are read whole (XML is parsed as a document); text traces are checked
// through once when opened, for their errors, their last time and their end, and read again line
// by line as the render goes, so that a trace of any length takes the memory of one line.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvane_render/walk.hpp"

namespace sorvane_render {

class WalkEvents {
 public:
  // Every trace read (GPX) or checked (text); the first error found is returned. At equal times
  // the earlier trace goes first; the earliest `end` of any trace ends the walk.
  static std::expected<WalkEvents, TraceError> open(const std::vector<std::filesystem::path>& traces,
                                                    const TraceOptions& options = {});
  WalkEvents(WalkEvents&&) noexcept;
  WalkEvents& operator=(WalkEvents&&) noexcept;
  ~WalkEvents();

  std::optional<double> end_seconds() const { return end_seconds_; }
  std::optional<double> last_seconds() const { return last_seconds_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  std::uint64_t dropped_fixes() const { return dropped_fixes_; }  // GPX points the fix filter did not believe

  // The next event in time order, or nothing when all are taken; an error only when a text trace
  // no longer reads as it did when checked (changed or gone since).
  std::expected<const TimedEvent*, TraceError> peek();
  // Takes the event `peek` gave.
  void pop();

 private:
  struct Source;
  WalkEvents();
  std::vector<std::unique_ptr<Source>> sources_;
  std::optional<double> end_seconds_;
  std::optional<double> last_seconds_;
  std::vector<std::string> warnings_;
  std::uint64_t dropped_fixes_ = 0;
};

}  // namespace sorvane_render
