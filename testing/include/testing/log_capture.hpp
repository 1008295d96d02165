#pragma once
// Captures the log lines of the code under test (header-only; needs support/logging.hpp on the
// include path). The capture is installed for the lifetime of the object.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/logging.hpp"

namespace testing_support {

class LogCapture {
 public:
  // `directives` as in SORVANE_LOG, for example "error" or "vorla::engine=trace".
  explicit LogCapture(std::string_view directives = "error") : sink_(std::make_shared<Sink>()) {
    support::log::reinstall_for_tests(support::log::Filter::parse(directives), sink_);
  }
  ~LogCapture() { support::log::uninstall_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whole lines as written, without the newline.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  // Just the messages: each line's text after "] ".
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
      auto end = line.find("] ");
      result.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return result;
  }
  // Lines holding `text` anywhere, e.g. "ERROR vorla::mixer] No tracks found".
  std::size_t count(std::string_view text) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  // Installs the capture again with other directives; the lines captured so far are kept.
  void reinstall(std::string_view directives) {
    support::log::reinstall_for_tests(support::log::Filter::parse(directives), sink_);
  }
  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink final : support::log::Sink {
    void write_line(support::log::Level, std::string_view line, std::size_t, std::size_t) noexcept override {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace testing_support
