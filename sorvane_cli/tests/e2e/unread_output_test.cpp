// End-to-end tests of a REST server whose standard output and error nobody reads, or whose reader
// went away: it must go on answering, and album loads must not leave threads behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/endpoints.hpp"
#include "testing/files.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The port of the server the running test talks to; each server picks a free one.
unsigned short server_port = 0;

// The server with its standard streams on pipes that the test reads only when it chooses to.
class QuietServer {
 public:
  explicit QuietServer(std::vector<std::string> env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    // Small pipes fill after a few hundred lines; only our own pipes are changed.
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    ::fcntl(err[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> storage{SORVANE_CLI_PATH, "--serve", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("SORVANE_")) env_storage.push_back(entry);
    }
    env_storage.insert(env_storage.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, SORVANE_CLI_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("cannot start the program");
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~QuietServer() {
    stop_reading();
    if (!exit_status()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  QuietServer(const QuietServer&) = delete;
  QuietServer& operator=(const QuietServer&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status once the process has ended (128 + signal for a signal).
  std::optional<int> exit_status() {
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

  // Reads standard output until it holds `needle` (or the time is up); for start-up only.
  bool read_stdout_until(std::string_view needle, std::chrono::milliseconds timeout) {
    return read_stdout_until_true([&] { return seen_.find(needle) != std::string::npos; }, timeout);
  }

  // Reads the start-up lines up to the one that names the port, and talks to that port from now on.
  bool read_port(std::chrono::milliseconds timeout = 15s) {
    std::optional<unsigned short> port;
    read_stdout_until_true([&] { return (port = testing_support::listening_port(seen_)).has_value(); }, timeout);
    if (port) server_port = *port;
    return port.has_value();
  }

  // The reader of standard output (or error) goes away.
  void close_stdout() { close_fd(stdout_); }
  void close_stderr() { close_fd(stderr_); }

  // From now on both streams are read; what arrives is kept.
  void start_reading() {
    reading_ = true;
    reader_ = std::thread([this] {
      char buffer[4096];
      while (reading_) {
        pollfd ready[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
        if (::poll(ready, 2, 10) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
          if ((ready[i].revents & (POLLIN | POLLHUP)) == 0) continue;
          const ssize_t n = ::read(ready[i].fd, buffer, sizeof buffer);
          if (n <= 0) continue;
          std::lock_guard lock(mutex_);
          (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
        }
      }
    });
  }
  bool wait_for(bool on_stdout, std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if ((on_stdout ? out_text_ : err_text_).find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string text(bool on_stdout) {
    std::lock_guard lock(mutex_);
    return on_stdout ? out_text_ : err_text_;
  }

  // Threads of the process now, all or only those of one name.
  std::size_t threads(std::string_view name = {}) const {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), error)) {
      if (name.empty()) {
        ++count;
        continue;
      }
      std::string comm = testing_support::read_text(entry.path() / "comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == name) ++count;
    }
    return count;
  }

 private:
  template <typename Done>
  bool read_stdout_until_true(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[512];
    while (std::chrono::steady_clock::now() < deadline && !done()) {
      pollfd ready{stdout_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return done();
  }

  void stop_reading() {
    reading_ = false;
    if (reader_.joinable()) reader_.join();
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::optional<int> status_;
  std::atomic<bool> reading_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::string out_text_, err_text_;
  std::string seen_;  // what read_stdout_until has read
};

// One keep-alive HTTP/1.1 connection; a reply that does not come within the time-out fails.
class Connection {
 public:
  Connection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval patience{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  // The reply's body, or nothing when none came.
  std::optional<std::string> request(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::string bytes = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, server_port);
    if (!body.empty()) {
      bytes += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    }
    bytes += "\r\n";
    bytes += body;
    for (std::string_view rest = bytes; !rest.empty();) {
      const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return std::nullopt;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    while (true) {
      const auto head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto length_at = pending_.find("content-length: ");
        if (length_at == std::string::npos || length_at > head_end) return std::nullopt;
        const std::size_t length = std::stoul(pending_.substr(length_at + 16));
        if (pending_.size() >= head_end + 4 + length) {
          std::string reply = pending_.substr(head_end + 4, length);
          pending_.erase(0, head_end + 4 + length);
          return reply;
        }
      }
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      // Header names are matched in lower case; the bodies we check are plain words.
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        pending_.push_back(pending_.find("\r\n\r\n") == std::string::npos && c >= 'A' && c <= 'Z'
                               ? static_cast<char>(c - 'A' + 'a')
                               : c);
      }
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

bool wait_until_listening() {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (Connection().connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::filesystem::path write_quiet_album(const std::filesystem::path& parent) {
  testing_support::AlbumTrack track;
  track.file_name = "loop.wav";
  track.extra_json = R"("trackType": "Leader", "start": true, "loop": true)";
  track.samples = std::vector<float>(2 * 4800, 0.25f);
  return testing_support::write_album(parent, "quiet", {track});
}

const std::vector<std::string> SERVER_ENV = {"SORVANE_AUDIO_OUTPUT=null", "SORVANE_LOG_STYLE=never"};

TEST(UnreadOutput, TheServerKeepsAnsweringWhenNobodyReadsItsOutputAndReportsWhatWasLost) {
  testing_support::TempDir directory;
  const auto album = write_quiet_album(directory.path());
  QuietServer server(SERVER_ENV);
  ASSERT_TRUE(server.read_port());
  ASSERT_TRUE(wait_until_listening());
  Connection client;
  ASSERT_TRUE(client.connected());
  const std::string album_body = fmt::format(R"({{"albumDirectory":"{}"}})", album.string());
  ASSERT_EQ(client.request("POST", "/play", album_body), "Playing " + album.string());

  // Each pause prints two lines; each update for an unknown track logs a line of its own.
  constexpr int ROUNDS = 3000;
  for (int i = 0; i < ROUNDS; ++i) {
    ASSERT_EQ(client.request("GET", "/pause"), "Paused Successfully") << "round " << i;
    const std::string name = fmt::format("missing{}.wav", i);
    const std::string update = fmt::format(R"({{"trackName":"{}","parameterId":1,"value":[0.5,0]}})", name);
    ASSERT_EQ(client.request("POST", "/trackUpdate", update), name + " updated Successfully") << "round " << i;
  }
  EXPECT_FALSE(server.exit_status().has_value());

  // A reader comes back: the queued lines arrive, then what could not be kept is counted.
  server.start_reading();
  EXPECT_TRUE(server.wait_for(true, " lines dropped: standard output was not being read)\n", 20s))
      << server.text(true).substr(0, 400);
  EXPECT_TRUE(server.wait_for(false, " WARN  support::log] (", 20s)) << server.text(false).substr(0, 400);
  EXPECT_TRUE(server.wait_for(false, " log lines dropped: standard error was not being read)\n", 20s));
  // And it still answers, its new lines reaching the reader.
  Connection again;
  EXPECT_EQ(again.request("GET", "/resume"), "Resumed Successfully");
  EXPECT_TRUE(server.wait_for(true, "Resuming\nResume Called\n", 20s));
}

TEST(UnreadOutput, AlbumLoadsWithUnreadOutputLeaveNoThreadsBehind) {
  testing_support::TempDir directory;
  const auto album = write_quiet_album(directory.path());
  // Chatty: every load and every mixer's end writes lines.
  std::vector<std::string> env = SERVER_ENV;
  env.push_back("SORVANE_LOG=debug");
  QuietServer server(env);
  ASSERT_TRUE(server.read_port());
  ASSERT_TRUE(wait_until_listening());
  Connection client;
  const std::string album_body = fmt::format(R"({{"albumDirectory":"{}"}})", album.string());
  // Fill both pipes first, so that every load below meets a reader that is not there.
  for (int i = 0; i < 400; ++i) {
    const std::string name = fmt::format("missing{}.wav", i);
    client.request("GET", "/pause");
    client.request("POST", "/trackUpdate",
                   fmt::format(R"({{"trackName":"{}","parameterId":1,"value":[0.5,0]}})", name));
  }
  auto load = [&] { return client.request("POST", "/play", album_body) == "Playing " + album.string(); };
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(load()) << "load " << i;
  // Old mixers end on their own after their replacement starts; none may stay behind, stuck on a
  // log line, holding its album's audio. The one playing has two threads of that name (its output
  // clock inherits it). The wait is generous: only a leak stays above it.
  std::size_t mixers = server.threads("vorla_mixer");
  for (int attempt = 0; attempt < 1000 && mixers > 2; ++attempt) {
    std::this_thread::sleep_for(10ms);
    mixers = server.threads("vorla_mixer");
  }
  EXPECT_GE(mixers, 1u);
  EXPECT_LE(mixers, 2u);
  EXPECT_LT(server.threads(), 40u);
  EXPECT_FALSE(server.exit_status().has_value()) << "ended with status " << *server.exit_status();
}

TEST(UnreadOutput, AReaderThatWentAwayCostsLinesNotTheServer) {
  struct Case {
    const char* name;
    bool close_stdout;
  };
  for (const Case c : {Case{"standard output", true}, Case{"standard error", false}}) {
    SCOPED_TRACE(c.name);
    QuietServer server(SERVER_ENV);
    ASSERT_TRUE(server.read_stdout_until("Running Sorvane as server\n", 10s));
    ASSERT_TRUE(server.read_port());
    ASSERT_TRUE(wait_until_listening());
    if (c.close_stdout) {
      server.close_stdout();
    } else {
      server.close_stderr();
    }
    Connection client;
    for (int i = 0; i < 50; ++i) {
      // Pausing prints; an update for a track with no engine behind it logs.
      ASSERT_EQ(client.request("GET", "/pause"), "Paused Successfully") << i;
      const std::string name = fmt::format("gone{}.wav", i);
      ASSERT_EQ(client.request("POST", "/trackUpdate",
                               fmt::format(R"({{"trackName":"{}","parameterId":1,"value":[0.5,0]}})", name)),
                name + " updated Successfully");
    }
    EXPECT_FALSE(server.exit_status().has_value()) << "ended with status " << *server.exit_status();
    Connection later;
    EXPECT_EQ(later.request("GET", "/resume"), "Resumed Successfully");
    EXPECT_FALSE(server.exit_status().has_value());
  }
}

}  // namespace
