/*
 * Starts a program with its three standard streams on pipes and lets a test feed it, watch its
 * output and stop it. Two reader threads run read_all and append to stdout_ and stderr_ under
 * mutex_, so the child does not stall on a full pipe while the test is busy. wait reaps the child,
 * stores status_ and joins the readers, after which the collected output is complete. kill and the
 * destructor build on wait.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

void read_all(int fd, std::mutex& mutex, std::string& out) {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           std::vector<std::string> env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of this and other children, while the dup2 copies on 0, 1
  // and 2 do not carry the flag. A child holding the write end of its own stdin would not see it
  // close.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_storage, so it must be filled before this loop and stay unchanged
  // until the spawn. envp follows the same rule.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    // Names are compared up to the equals sign: an extra PATH=/x leaves out the inherited PATH, so
    // the child does not get both.
    for (const auto& extra : env) overridden |= extra.substr(0, extra.find('=')) == name;
    if (!overridden) env_storage.push_back(entry);
  }
  env_storage.insert(env_storage.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the child's ends are closed by now; with them open, the readers would
  // not reach end of file when the child exits.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program);
  }
  stdin_fd_ = in[1];
  stdout_reader_ = std::thread(read_all, out[0], std::ref(mutex_), std::ref(stdout_));
  stderr_reader_ = std::thread(read_all, err[0], std::ref(mutex_), std::ref(stderr_));
}

ChildProcess::~ChildProcess() {
  // The child must end before the joins, as the readers run until its output pipes close.
  if (!status_) kill(SIGKILL);
  close_stdin();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void ChildProcess::write_stdin(std::string_view text) {
  // A child that has already ended (a usage error, say) has closed its end: the write fails with
  // EPIPE and stops here, instead of SIGPIPE ending the test. The signal is held back for this
  // thread during the write and taken if the write raised it.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool broken = false;
  while (!text.empty() && stdin_fd_ >= 0) {
    ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (broken) {
    // The zero timeout takes a pending SIGPIPE without waiting. Left pending, it would strike as
    // soon as the old mask returns.
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child can be reaped once, so the result is kept. An exit gives its code and a signal 128
      // plus its number: SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The pipes close when the child is gone; let the readers finish collecting.
      if (stdout_reader_.joinable()) stdout_reader_.join();
      if (stderr_reader_.joinable()) stderr_reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill(int signal) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (status_) return;
  ::kill(pid_, signal);
  wait(std::chrono::seconds(10));
}

std::string ChildProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::string ChildProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool ChildProcess::wait_for(const std::string& stream, std::string_view needle,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (stream.find(needle) != std::string::npos) return true;
    }
    // Stops early if wait or kill has already recorded the exit; the readers are finished then, so
    // no more text can come.
    if (status_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool ChildProcess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_for(stdout_, needle, timeout);
}
bool ChildProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_for(stderr_, needle, timeout);
}

// A final newline adds no empty line, while empty lines inside the text are kept: "a\n\nb" gives
// a, an empty string and b.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace testing_support
