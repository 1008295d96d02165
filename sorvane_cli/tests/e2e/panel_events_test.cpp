// The panel's event stream end to end, on a free port: at most eight streams, a client that
// stops reading is dropped and its place freed, every album load is announced, and the read
// routes answer while the album plays.

// g++ 12 reports null dereferences inside Asio's scheduler after inlining, which are not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/endpoints.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The port the server under test announced.
unsigned short port = 0;

// A socket to the server; `receive_buffer` set before connecting keeps the client's kernel from
// taking much on the server's behalf.
int connect_to_server(int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string request(std::string_view method, std::string_view target, std::string_view body = {}) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     method, target, port, body.size(), body);
}

// Reads what arrives on `fd` for up to `limit`, until `enough` says so; empty on a closed socket.
template <typename Enough>
std::string read_until(int fd, Enough enough, std::chrono::milliseconds limit = 5s) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[8192];
  while (!enough(received) && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const ssize_t read = ::recv(fd, chunk, sizeof chunk, 0);
    if (read <= 0) break;
    received.append(chunk, static_cast<std::size_t>(read));
  }
  return received;
}

// One short reply on a connection of its own.
std::string exchange(const std::string& text) {
  const int fd = connect_to_server();
  EXPECT_GE(fd, 0);
  send_text(fd, text);
  std::string reply = read_until(fd, [](const std::string& r) {
    const auto end = r.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto length = r.find("Content-Length: ");
    return length != std::string::npos && r.size() >= end + 4 + std::stoul(r.substr(length + 16));
  });
  ::close(fd);
  return reply;
}

// Sixty-four leaders of 0.1 s that restart themselves: a snapshot of some kilobytes.
std::filesystem::path write_wide_album(const std::filesystem::path& root) {
  const auto directory = root / "wide";
  std::filesystem::create_directories(directory);
  std::string tracks;
  for (int i = 0; i < 64; ++i) {
    const std::string name = fmt::format("loop{:02}.wav", i);
    testing_support::write_wav(directory / name, std::vector<float>(2 * 4800, 0.01f * static_cast<float>(i % 10 + 1)), 2);
    tracks += fmt::format(R"({}{{"fileName": "{}", "displayName": "Loop {}", "trackType": "Leader", "start": true,
        "groupIds": [{}], "syncTriggers": [{{"pos": 0, "group_id": {}, "conditions": []}}]}})",
                          i == 0 ? "" : ",", name, i, i, i);
  }
  testing_support::write_text(directory / "wide.json", fmt::format(R"({{"version": 1, "albumName": "Wide",
    "numTracks": 64, "sampleRate": 48000, "format": 3, "type": "wav", "bitDepth": 32, "tracks": [{}]}})", tracks));
  return directory;
}

// Streams read continuously on a thread of their own, as a live panel does.
class Readers {
 public:
  explicit Readers(std::vector<int> fds) : fds_(std::move(fds)), received_(fds_.size()) {
    thread_ = std::thread([this] {
      char chunk[16384];
      while (!stop_) {
        std::vector<pollfd> waiting;
        for (int fd : fds_) waiting.push_back({fd, POLLIN, 0});
        if (::poll(waiting.data(), waiting.size(), 20) <= 0) continue;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
          if ((waiting[i].revents & (POLLIN | POLLHUP)) == 0) continue;
          const ssize_t read = ::recv(fds_[i], chunk, sizeof chunk, MSG_DONTWAIT);
          std::lock_guard lock(mutex_);
          if (read > 0) received_[i].append(chunk, static_cast<std::size_t>(read));
        }
      }
    });
  }
  ~Readers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string received(std::size_t i) {
    std::lock_guard lock(mutex_);
    return received_[i];
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> received_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

TEST(PanelEvents, EightStreamsAtOnceAStalledOneIsDroppedAndEveryLoadIsAnnounced) {
  testing_support::TempDir directory;
  const auto album = write_wide_album(directory.path());
  testing_support::ChildProcess server(SORVANE_CLI_PATH, {"--serve", "--port", "0"},
                                       {"SORVANE_AUDIO_OUTPUT=null", "SORVANE_LOG=sorvane_cli=info"});
  const auto listening = testing_support::wait_for_listening_port(server);
  ASSERT_TRUE(listening) << server.stderr_text();
  port = *listening;
  const std::string play = request("POST", "/play", fmt::format(R"({{"albumDirectory":"{}"}})", album.string()));
  ASSERT_THAT(exchange(play), HasSubstr("Playing " + album.string()));

  // A client that reads the head of its stream and then nothing more.
  const int stalled = connect_to_server(4096);
  ASSERT_GE(stalled, 0);
  send_text(stalled, request("GET", "/events"));
  EXPECT_THAT(read_until(stalled, [](const std::string& r) { return r.find("event: meters") != std::string::npos; }),
              StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"));

  std::vector<int> live;
  for (int i = 0; i < 7; ++i) {
    live.push_back(connect_to_server());
    send_text(live.back(), request("GET", "/events"));
  }
  Readers readers(live);
  const auto all_live = [&] {
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (readers.received(i).find("event: meters") == std::string::npos) return false;
    }
    return true;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !all_live();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(exchange(request("GET", "/events")), StartsWith("HTTP/1.1 503 "));

  // The stalled client fills its buffers and is dropped; its place is free again.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::string ninth;
  do {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stalled stream was never dropped";
    std::this_thread::sleep_for(100ms);
    const int fd = connect_to_server();
    send_text(fd, request("GET", "/events"));
    ninth = read_until(fd, [](const std::string& r) { return r.find("\r\n") != std::string::npos; }, 2s);
    ::close(fd);
  } while (!ninth.starts_with("HTTP/1.1 200"));
  ::close(stalled);

  // A second load reaches every live stream as an album event; the meters show all tracks.
  ASSERT_THAT(exchange(play), HasSubstr("Playing")) << server.stderr_text();
  for (auto until = std::chrono::steady_clock::now() + 5s; count(readers.received(0), "event: album") < 2;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(20ms);
  }
  const std::string stream = readers.received(6);
  EXPECT_THAT(stream, HasSubstr(R"("loop63.wav":{"state":"Playing","level":)"));
  EXPECT_THAT(stream, HasSubstr(R"("album":"Wide")"));
  // Twenty snapshots a second for the seconds this stream has been open.
  EXPECT_GT(count(stream, "event: meters"), 10u);

  EXPECT_THAT(exchange(request("GET", "/status")), HasSubstr(R"("playing":true,"album":"Wide")"));
  EXPECT_THAT(exchange(request("GET", "/album")), HasSubstr(R"("name":"loop00.wav","fileName":"loop00.wav")"));
  // Other methods on the panel's paths keep the REST routes' refusals.
  EXPECT_THAT(exchange(request("POST", "/status")), StartsWith("HTTP/1.1 404 "));
  EXPECT_THAT(exchange(request("PUT", "/ui")), StartsWith("HTTP/1.1 405 "));
}

}  // namespace
