#pragma once
// A child process with pipes on its standard streams, for end-to-end tests.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries ("NAME=value") are added to the current environment.
  ChildProcess(std::string program, std::vector<std::string> args,
               std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_stdin(std::string_view text);
  void close_stdin();

  // Waits for the exit; the status, or nothing when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends `signal` and waits.
  void kill(int signal = 9);
  pid_t pid() const { return pid_; }

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until standard output (or error) holds `needle`; false on time-out or exit.
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool wait_for(const std::string& stream, std::string_view needle, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string stdout_;
  std::string stderr_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// Splits text into lines without their terminators.
std::vector<std::string> lines(const std::string& text);

}  // namespace testing_support
