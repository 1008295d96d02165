// The program in --ipc mode, driven the way a controlling application drives it: the test listens
// on a socket, the program connects to it and reads framed commands; meters are queried on the
// program's output socket, at a path of each test's own.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/ipc_frames.hpp"
#include "testing/process.hpp"
#include "testing/sockets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using namespace testing_support::ipc_frames;

// A connected or listening Unix-domain stream socket, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Every descriptor here is close-on-exec: a second program started by a test must not hold the
// first one's connections open.
Fd listen_at(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = unix_address(path);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

std::optional<Fd> accept_within(const Fd& listener, std::chrono::milliseconds timeout) {
  pollfd waiting{listener.get(), POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

std::optional<Fd> connect_to(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = unix_address(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  return fd;
}

void send_all(const Fd& fd, const std::string& bytes) {
  ASSERT_TRUE(testing_support::send_all(fd.get(), bytes)) << std::strerror(errno);
}

// Sends `bytes` in pieces of `piece` bytes with a pause after each, so the program sees them split.
void send_split(const Fd& fd, const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    send_all(fd, bytes.substr(at, piece));
    std::this_thread::sleep_for(2ms);
  }
}

// The reply is unframed: "null" or one JSON object (whose only nested values are arrays).
std::optional<std::string> read_reply(const Fd& fd, std::chrono::milliseconds timeout = 3s) {
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reply == "null" || (!reply.empty() && reply.front() == '{' && reply.back() == '}')) return reply;
    pollfd waiting{fd.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 50) != 1) continue;
    char chunk[512];
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// True when the peer has closed the connection within the time-out.
bool closed_by_peer(const Fd& fd, std::chrono::milliseconds timeout = 3s) {
  pollfd waiting{fd.get(), POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
  // Closing with our unread bytes still queued resets the connection instead of ending it.
  char byte;
  ssize_t n = ::recv(fd.get(), &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<std::string> query(const Fd& fd, const std::string& track_name) {
  send_all(fd, frame(track_name));
  return read_reply(fd);
}

// Polls the meter until `accept` takes it.
template <typename Accept>
std::optional<std::string> query_until(const Fd& fd, const std::string& track_name, Accept accept,
                                       std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = query(fd, track_name);
    if (!reply) return std::nullopt;
    if (accept(*reply)) return reply;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::optional<double> level_of(const std::string& reply) {
  const std::string key = "{\"level\":";
  if (reply.rfind(key, 0) != 0) return std::nullopt;
  return std::strtod(reply.c_str() + key.size(), nullptr);
}

std::string positions_of(const std::string& reply) {
  auto begin = reply.find("\"positions\":");
  return begin == std::string::npos ? std::string() : reply.substr(begin);
}

std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned value : values) out += static_cast<char>(value);
  return out;
}

std::vector<float> constant(float value, std::size_t frames) { return std::vector<float>(frames * 2, value); }

// A two-track album of sensor tracks (a track only sounds once something starts it): 2 s of
// constant 0.25 started by an acceleration rising to 1.0 or more, and 0.2 s of constant 0.5
// started by a velocity rising to 2.5 or more.
fs::path write_album(const TempDir& dir) {
  fs::path album = dir / "walk";
  fs::create_directories(album);
  write_wav(album / "accel.wav", constant(0.25f, 96000), 2);
  write_wav(album / "vel.wav", constant(0.5f, 9600), 2);
  write_text(album / "walk.json", R"({
    "version": 1, "albumName": "walk", "numTracks": 2, "sampleRate": 48000, "format": 1,
    "type": "wav", "bitDepth": 32,
    "tracks": [
      {"fileName": "accel.wav", "displayName": "accel", "groupIds": [], "trackType": "Sensor",
       "trigger": "LinearAcceleration",
       "parameters": {"acceleration": {"min_accel": [1, 0, 0], "max_accel": [0, 0, 0], "curve": "Linear"}, "gain": 0}},
      {"fileName": "vel.wav", "displayName": "vel", "groupIds": [], "trackType": "Sensor",
       "trigger": "Velocity",
       "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [0, 0, 0], "curve": "Linear"},
                      "velocity": {"minVelocity": 2.5, "maxVelocity": 10}, "gain": 0}}
    ]})");
  return album;
}

// One run of the program against a controller socket in its own temporary directory.
class IpcProgram : public ::testing::Test {
 protected:
  // Starts the program and takes its command connection.
  void start(std::vector<std::string> env = {}) {
    listener_ = listen_at(command_path());
    env.push_back("SORVANE_AUDIO_OUTPUT=wav:" + (dir_ / "out.wav").string());
    program_.emplace(SORVANE_CLI_PATH, arguments(command_path()), env);
    auto connection = accept_within(listener_, 10s);
    ASSERT_TRUE(connection.has_value()) << "the program did not connect";
    command_ = std::move(*connection);
    ASSERT_TRUE(program_->wait_for_stdout(meter_path() + "\n")) << program_->stdout_text();
  }

  std::string command_path() const { return (dir_ / "control.sock").string(); }
  std::string meter_path() const { return (dir_ / "meter.sock").string(); }
  std::vector<std::string> arguments(const std::string& command) const {
    return {"--ipc", command, "--meter-socket", meter_path()};
  }

  Fd meter_client() {
    auto client = connect_to(meter_path());
    EXPECT_TRUE(client.has_value());
    return client ? std::move(*client) : Fd();
  }

  // Closing the command connection ends the program with status 1.
  void finish() {
    command_.reset();
    auto status = program_->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
  }

  std::vector<std::string> stdout_lines() const { return lines(program_->stdout_text()); }

  TempDir dir_;
  Fd listener_;
  Fd command_;
  std::optional<ChildProcess> program_;
};

TEST_F(IpcProgram, NoListenerAtThePathEndsWithStatus1AndNoOutputSocket) {
  ChildProcess program(SORVANE_CLI_PATH, arguments(command_path()),
                       {"SORVANE_AUDIO_OUTPUT=wav:" + (dir_ / "out.wav").string()});
  auto status = program.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(program.stdout_text(), "Error: could not connect to path\n");
  EXPECT_FALSE(fs::exists(meter_path()));
}

TEST_F(IpcProgram, SocketFileWithNobodyListeningIsNoConnection) {
  { Fd stale = listen_at(command_path()); }  // the file stays, nobody listens on it
  ChildProcess program(SORVANE_CLI_PATH, arguments(command_path()));
  auto status = program.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(program.stdout_text(), "Error: could not connect to path\n");
}

TEST_F(IpcProgram, StaleOutputSocketFileIsReplaced) {
  write_text(meter_path(), "left over from an earlier run");
  start();
  Fd client = meter_client();
  EXPECT_EQ(query(client, "accel.wav"), "null");
  finish();
}

TEST_F(IpcProgram, AStaleSocketThatNobodyAcceptsOnIsReplaced) {
  { Fd earlier = listen_at(meter_path()); }  // its process is gone: the file stays, nobody accepts
  ASSERT_TRUE(fs::exists(meter_path()));
  start();
  Fd client = meter_client();
  EXPECT_EQ(query(client, "accel.wav"), "null");
  finish();
  EXPECT_EQ(program_->stderr_text().find("Failed to open output socket"), std::string::npos) << program_->stderr_text();
}

// A second program given the path where a running one serves meters leaves it to the first: it
// says so in the failure line, serves no meters, and its command channel goes on.
TEST_F(IpcProgram, AMeterSocketAnotherProgramServesIsNotTakenOver) {
  start();
  const std::string second_command = (dir_ / "second.sock").string();
  Fd second_listener = listen_at(second_command);
  ChildProcess second(SORVANE_CLI_PATH, arguments(second_command), {"SORVANE_AUDIO_OUTPUT=null"});
  auto second_connection = accept_within(second_listener, 10s);
  ASSERT_TRUE(second_connection.has_value()) << "the second program did not connect";
  ASSERT_TRUE(second.wait_for_stderr("\n", 10s)) << second.stderr_text();
  EXPECT_EQ(second.stderr_text(), "Failed to open output socket: " + meter_path() + " is in use by another process\n");
  send_all(*second_connection, frame(""));
  ASSERT_TRUE(second.wait_for_stdout("No message found\n")) << second.stdout_text();
  EXPECT_EQ(second.stdout_text(), "No message found\n") << "the path is not announced";

  // The first program still serves the socket, and it alone: once it has gone, nobody does.
  Fd client = meter_client();
  EXPECT_EQ(query(client, "accel.wav"), "null");
  client.reset();
  finish();
  EXPECT_FALSE(connect_to(meter_path()).has_value());
  second_connection->reset();
  EXPECT_EQ(second.wait(10s), 1);
}

TEST_F(IpcProgram, StandardOutputLinesForEveryFrameOutcome) {
  start();
  // Coalesced: three frames in one write.
  send_all(command_, frame("") + frame(bytes_field(2, varint_field(2, 7))) + frame(control(2)));
  // Refused frame whose payload follows; split across writes, the frames after it stay in step.
  send_split(command_, header(1025) + std::string(1025, '\x12') + frame(std::string(1, '\x12')) + frame(""), 300);
  ASSERT_TRUE(program_->wait_for_stdout("truncated field"));
  // The same, byte by byte.
  send_split(command_, frame(meter("lead.wav")) + frame(""), 1);
  finish();
  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{
                                meter_path(),
                                "No message found",
                                "Error: unexpected wire type (SetEngine field 2)",
                                "Error: too big, 1kb limit",
                                "Error: truncated field (Request field 2)",
                                "No message found",
                                "No message found",
                                "Error: End of file",
                            }));
}

TEST_F(IpcProgram, CommandsBeforeAnyAlbumReachTheEngine) {
  start({"SORVANE_LOG=vorla::engine=trace"});
  send_all(command_, frame(set_engine(1, 3.0f)) + frame(control(1)) + frame(control(3)) +
                         frame(update_track(5, 1.0f, 0.0f, "a.wav")) + frame(update_track_settings(4294967297ull, 0.0f, 0.0f, "a.wav")) +
                         frame(set_engine(0, 9.81f)));
  ASSERT_TRUE(program_->wait_for_stderr("TriggerAcceleration"));
  finish();
  const std::string err = program_->stderr_text();
  for (const char* line : {
           "Engine error sending TriggerVelocity message to mixer: sending on a disconnected channel",
           "Engine error sending Pause message to mixer: sending on a disconnected channel",
           "Engine sending TrackUpdate Params message",
           "Engine error sending TrackUpdate message to mixer: sending on a disconnected channel",
           "Engine sending TrackUpdate Settings message",
           "Engine error sending TrackUpdateSettings message to mixer: sending on a disconnected channel",
           "Engine error sending TriggerAcceleration message to mixer: sending on a disconnected channel"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  // CONTROL_3 does nothing: no resume was attempted.
  EXPECT_EQ(err.find("Resume"), std::string::npos) << err;
}

TEST_F(IpcProgram, DrivesAnAlbumAndServesItsMeters) {
  const fs::path album = write_album(dir_);
  start({"SORVANE_LOG=vorla::interface=info"});
  Fd client = meter_client();
  auto playing = [](const std::string& reply) { return reply != "null"; };

  send_split(command_, frame(add_album(album.string())), 7);
  ASSERT_TRUE(program_->wait_for_stderr("Album loaded successfully. Tracks: 2")) << program_->stderr_text();
  // Loading does not start playback: the output has pulled nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(!fs::exists(dir_ / "out.wav") || read_wav(dir_ / "out.wav").samples.empty());

  send_all(command_, frame(control(0)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(query(client, "accel.wav"), "null");  // dormant tracks are not metered

  // An acceleration rising past 1.0 starts the long track.
  send_all(command_, frame(set_engine(0, 2.0f)));
  auto accel = query_until(client, "accel.wav", playing);
  ASSERT_TRUE(accel.has_value());
  ASSERT_TRUE(level_of(*accel).has_value()) << *accel;
  EXPECT_NEAR(*level_of(*accel), 20.0 * std::log10(0.25), 0.01) << *accel;
  EXPECT_EQ(query(client, "vel.wav"), "null");

  // A velocity rising past 2.5 starts the short one on top of it.
  send_all(command_, frame(set_engine(1, 3.0f)));
  auto vel = query_until(client, "vel.wav", playing);
  ASSERT_TRUE(vel.has_value());
  // A full block of 0.5, or the track's last, half-filled block if it ended before the query.
  EXPECT_LE(level_of(*vel).value_or(0.0), 20.0 * std::log10(0.5) + 0.01) << *vel;
  EXPECT_GE(level_of(*vel).value_or(0.0), 20.0 * std::log10(0.5) - 3.02) << *vel;
  std::this_thread::sleep_for(300ms);  // the velocity track plays to its end

  // Playing, the long track's position moves; paused, it stands still.
  auto before = query(client, "accel.wav");
  std::this_thread::sleep_for(100ms);
  auto after = query(client, "accel.wav");
  ASSERT_TRUE(before && after);
  EXPECT_NE(positions_of(*before), positions_of(*after));
  send_all(command_, frame(control(1)));
  std::this_thread::sleep_for(150ms);
  auto paused = query(client, "accel.wav");
  std::this_thread::sleep_for(150ms);
  auto still_paused = query(client, "accel.wav");
  ASSERT_TRUE(paused && still_paused);
  EXPECT_EQ(positions_of(*paused), positions_of(*still_paused));
  finish();

  // What was played: the long track alone, and both tracks together.
  WavContents played = read_wav(dir_ / "out.wav");
  EXPECT_EQ(played.channels, 2);
  auto count_near = [&](float value) {
    return std::count_if(played.samples.begin(), played.samples.end(),
                         [&](float s) { return std::fabs(s - value) < 1e-6f; });
  };
  EXPECT_GT(count_near(0.25f), 0);
  EXPECT_GE(count_near(0.75f), 9600 * 2 * 9 / 10);
  EXPECT_LE(*std::max_element(played.samples.begin(), played.samples.end()), 0.75f + 1e-6f);
}

TEST_F(IpcProgram, MeterClientsAreServedIndependently) {
  start();
  Fd steady = meter_client();
  Fd greedy = meter_client();
  EXPECT_EQ(query(steady, "lead.wav"), "null");

  send_all(greedy, frame(std::string(2000, 'n')));
  EXPECT_TRUE(closed_by_peer(greedy));
  // The other connection is unaffected and stays open for further queries.
  EXPECT_EQ(query(steady, "vel.wav"), "null");
  EXPECT_EQ(query(steady, "lead.wav"), "null");

  Fd broken = meter_client();
  send_all(broken, frame("\xC3\x28"));
  EXPECT_TRUE(closed_by_peer(broken));

  Fd cut_off = meter_client();
  send_all(cut_off, header(10) + "abc");
  ::shutdown(cut_off.get(), SHUT_WR);
  EXPECT_TRUE(closed_by_peer(cut_off));
  EXPECT_EQ(query(steady, "lead.wav"), "null");

  steady.reset();
  ASSERT_TRUE(program_->wait_for_stdout("Error reading message: End of file. Closing Socket.\nError reading message: End of file"));
  finish();
  const std::vector<std::string> out = stdout_lines();
  EXPECT_EQ(out, (std::vector<std::string>{
                     meter_path(),
                     "Error reading message: too big, 1kb limit. Closing Socket.",
                     "Error reading message: could not parse utf8. Closing Socket.",
                     "Error reading message: End of file. Closing Socket.",
                     "Error reading message: End of file. Closing Socket.",
                     "Error: End of file",
                 }));
}

TEST_F(IpcProgram, CorruptLengthHeadersLoseNoLaterCommand) {
  const fs::path album = write_album(dir_);
  start({"SORVANE_LOG=sorvane_cli=warn,vorla::interface=info"});
  send_all(command_, frame(add_album(album.string())) + frame(control(0)));
  ASSERT_TRUE(program_->wait_for_stderr("Album loaded successfully. Tracks: 2")) << program_->stderr_text();

  // Each corrupt header is refused, and the commands right after it still arrive: the
  // acceleration starts the long track, the velocity the short one on top of it.
  send_all(command_, bytes({0x80, 0x00, 0x00, 0x00}) + frame(control(0)));
  send_all(command_, bytes({0xFF, 0xFF, 0xFF, 0xFF}) + frame(set_engine(0, 2.0f)));
  send_all(command_, bytes({0x00, 0x10, 0x00, 0x00}) + frame(set_engine(1, 3.0f)));
  // A plausible oversized frame is still skipped whole.
  send_all(command_, header(2000) + std::string(2000, '\x0A') + frame(""));
  ASSERT_TRUE(program_->wait_for_stdout("No message found\n")) << program_->stdout_text();
  Fd client = meter_client();
  auto playing = [](const std::string& reply) { return reply != "null"; };
  EXPECT_TRUE(query_until(client, "vel.wav", playing).has_value());
  std::this_thread::sleep_for(400ms);  // the short track plays to its end
  finish();

  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{meter_path(), "Error: too big, 1kb limit",
                                                      "Error: too big, 1kb limit", "Error: too big, 1kb limit",
                                                      "Error: too big, 1kb limit", "No message found",
                                                      "Error: End of file"}));
  const std::string err = program_->stderr_text();
  for (const char* line : {"IPC frame header announces 2147483648 payload bytes",
                           "IPC frame header announces 4294967295 payload bytes",
                           "IPC frame header announces 1048576 payload bytes",
                           "IPC frame of 2000 payload bytes refused, over the 1024-byte limit: 2000 bytes skipped"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_NE(err.find("nothing skipped"), std::string::npos) << err;

  WavContents played = read_wav(dir_ / "out.wav");
  auto count_near = [&](float value) {
    return std::count_if(played.samples.begin(), played.samples.end(),
                         [&](float s) { return std::fabs(s - value) < 1e-6f; });
  };
  EXPECT_GT(count_near(0.25f), 0);                    // the long track alone
  EXPECT_GE(count_near(0.75f), 9600 * 2 * 9 / 10);   // both together
}

// Out of descriptors, the output service cannot accept: it says so once per run of failures and
// waits longer each time instead of retrying at once, then serves the waiting client when a
// descriptor is free again.
TEST_F(IpcProgram, AcceptFailuresOutOfDescriptorsAreReportedOncePerRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer runtime holds descriptors of its own";
#else
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "needs /usr/bin/prlimit";
  listener_ = listen_at(command_path());
  program_.emplace("/usr/bin/prlimit",
                   std::vector<std::string>{"--nofile=24:24", SORVANE_CLI_PATH, "--ipc", command_path(),
                                            "--meter-socket", meter_path()},
                   std::vector<std::string>{"SORVANE_AUDIO_OUTPUT=null"});
  auto connection = accept_within(listener_, 10s);
  ASSERT_TRUE(connection.has_value()) << "the program did not connect";
  command_ = std::move(*connection);
  ASSERT_TRUE(program_->wait_for_stdout(meter_path() + "\n")) << program_->stdout_text();

  // Far more clients than the program has descriptors for: the first ones are served, the rest
  // wait in the listening queue.
  std::vector<Fd> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(meter_client());
  std::vector<std::size_t> served;
  std::vector<std::size_t> waiting;
  for (std::size_t i = 0; i < clients.size(); ++i) send_all(clients[i], frame("lead.wav"));
  // Accepting goes in order of arrival: after the first client left waiting, all the rest wait.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    (waiting.empty() && read_reply(clients[i], 300ms) == "null" ? served : waiting).push_back(i);
  }
  ASSERT_FALSE(served.empty());
  ASSERT_FALSE(waiting.empty());
  // Long enough for the old behaviour to print the line a hundred times.
  std::this_thread::sleep_for(1500ms);
  auto failure_lines = [&] {
    const auto out = stdout_lines();
    return std::count(out.begin(), out.end(), "Could not create socket output stream");
  };
  EXPECT_EQ(failure_lines(), 1) << program_->stdout_text();

  // Freeing descriptors lets the waiting clients in, within the longest pause.
  for (std::size_t i : served) clients[i].reset();
  EXPECT_EQ(read_reply(clients[waiting.front()], 5s), "null");
  EXPECT_LE(failure_lines(), 3) << program_->stdout_text();
  clients.clear();
  finish();
#endif
}

}  // namespace
