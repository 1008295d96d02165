// Whole-process benchmark of the IPC command channel: plays the controlling application, loads a
// one-track album into a running sorvane_cli --ipc, then sends 1 000 000 velocity frames as fast
// as the socket takes them and closes the connection. Reports the frames per second the program
// handled (first frame sent to the program's exit at end of stream) and how many velocity
// triggers the engine dropped because the mixer's trigger channel was full.
//
//   ipc_bench [--benchmark_...]     SORVANE_CLI=path/to/sorvane_cli overrides the program found
//                                   beside this build (../sorvane_cli/sorvane_cli);
//                                   SORVANE_IPC_BENCH_QUIET=1 runs without the drop lines
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/files.hpp"
#include "testing/ipc_frames.hpp"
#include "testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::size_t FRAME_COUNT = 1'000'000;
constexpr std::string_view FULL_CHANNEL_LINE =
    "Engine error sending TriggerVelocity message to mixer: sending on a full channel";

// SORVANE_IPC_BENCH_QUIET=1 turns the drop lines off, to show what writing them costs; the drops
// are then not counted.
bool quiet() {
  const char* value = std::getenv("SORVANE_IPC_BENCH_QUIET");
  return value != nullptr && std::string_view(value) == "1";
}

fs::path program_path() {
  if (const char* path = std::getenv("SORVANE_CLI")) return path;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "sorvane_cli" / "sorvane_cli";
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Socket listen_at(const fs::path& path) {
  Socket socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  }
  return socket;
}

void send_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Occurrences of a log message, counting those the logger collapsed into a "(last message repeated
// N times)" line of the same target.
std::size_t count_lines_with(const fs::path& path, std::string_view needle) {
  std::ifstream in(path);
  std::size_t count = 0;
  constexpr std::string_view REPEATED = "] (last message repeated ";
  bool last_matched = false;  // the previous line of the target named in the needle's lines
  std::string target;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) {
      ++count;
      last_matched = true;
      const auto level_end = line.find(' ', 22);
      target = line.substr(0, line.find("] ", level_end));
      target = target.substr(target.rfind(' ') + 1);
      continue;
    }
    const auto repeated = line.find(REPEATED);
    if (repeated != std::string::npos && last_matched && line.substr(0, repeated).ends_with(" " + target)) {
      count += std::strtoull(line.c_str() + repeated + REPEATED.size(), nullptr, 10);
      continue;
    }
    if (!target.empty() && line.find(" " + target + "] ") != std::string::npos) last_matched = false;
  }
  return count;
}

bool wait_for_file_text(const fs::path& path, std::string_view needle, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path) && read_text(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

fs::path write_album(const TempDir& dir) {
  fs::path album = dir / "bench";
  fs::create_directories(album);
  write_wav(album / "lead.wav", std::vector<float>(48000 * 2, 0.25f), 2);
  write_text(album / "bench.json", R"({"version": 1, "albumName": "bench", "numTracks": 1, "sampleRate": 48000,
    "format": 1, "type": "wav", "bitDepth": 32,
    "tracks": [{"fileName": "lead.wav", "displayName": "lead", "groupIds": [], "trackType": "Leader", "start": true}]})");
  return album;
}

struct RunResult {
  double seconds = 0.0;
  std::size_t dropped = 0;
  int exit_status = -1;
};

RunResult run_once() {
  TempDir dir;
  const fs::path album = write_album(dir);
  const fs::path command_path = dir / "control.sock";
  const fs::path error_log = dir / "stderr.txt";
  Socket listener = listen_at(command_path);

  // Standard error goes to a file: a million drop lines would not fit a pipe reader's memory well.
  ChildProcess program("/bin/sh", {"-c", "exec \"$0\" --ipc \"$1\" 2>\"$2\"", program_path().string(),
                                   command_path.string(), error_log.string()},
                       {"SORVANE_AUDIO_OUTPUT=null", quiet() ? "SORVANE_LOG=off,vorla::interface=info"
                                                             : "SORVANE_LOG=vorla::interface=info"});
  pollfd waiting{listener.get(), POLLIN, 0};
  if (::poll(&waiting, 1, 10000) != 1) throw std::runtime_error("the program did not connect");
  Socket connection(::accept(listener.get(), nullptr, nullptr));

  send_all(connection, ipc_frames::frame(ipc_frames::add_album(album.string())) +
                           ipc_frames::frame(ipc_frames::control(0)));
  if (!wait_for_file_text(error_log, "Album loaded successfully", 20s)) {
    throw std::runtime_error("the album did not load: " + read_text(error_log));
  }

  std::string frames;
  frames.reserve(FRAME_COUNT * 18);
  for (std::size_t i = 0; i < FRAME_COUNT; ++i) {
    frames += ipc_frames::frame(ipc_frames::set_engine(1, static_cast<float>(i % 8)));
  }

  auto begin = std::chrono::steady_clock::now();
  send_all(connection, frames);
  ::shutdown(connection.get(), SHUT_WR);
  RunResult result;
  // The program ends when it has read everything up to the end of the stream.
  result.exit_status = program.wait(300s).value_or(-1);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  result.dropped = count_lines_with(error_log, FULL_CHANNEL_LINE);
  return result;
}

void BM_IpcVelocityFrames(benchmark::State& state) {
  for (auto _ : state) {
    RunResult result;
    try {
      result = run_once();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    state.SetIterationTime(result.seconds);
    state.counters["frames_per_second"] = static_cast<double>(FRAME_COUNT) / result.seconds;
    state.counters["dropped_full_channel"] = static_cast<double>(result.dropped);
    state.counters["exit_status"] = result.exit_status;
    if (quiet()) {
      std::printf("%zu velocity frames in %.3f s: %.0f frames/s handled, drop lines off (not counted)\n",
                  FRAME_COUNT, result.seconds, static_cast<double>(FRAME_COUNT) / result.seconds);
    } else {
      std::printf("%zu velocity frames in %.3f s: %.0f frames/s handled, %zu dropped on a full trigger channel\n",
                  FRAME_COUNT, result.seconds, static_cast<double>(FRAME_COUNT) / result.seconds, result.dropped);
    }
  }
}
BENCHMARK(BM_IpcVelocityFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
