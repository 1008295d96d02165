// Benchmark of the OSC front end, in one process: the engine playing a one-track album on the null
// output, the OSC front on a loopback port as the program runs it, and 100 000 velocity messages
// sent to it over UDP from a socket of the benchmark's own.
//
//   paced   windows of 64 messages, each followed by a meter query; its reply means the reader has
//           handled the window, so the socket buffer never overflows and the reader must see every
//           message: received is 100 000 or the reader lost some
//   flood   all 100 000 as fast as the sender can write them, then queries until one is answered;
//           what the reader did not receive the system dropped from the full socket buffer
//
// Both report messages per second handled, the messages the reader received, and the velocity
// triggers the engine dropped because the mixer's trigger channel was full (its error lines).
//
//   osc_bench [--benchmark_...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <lo/lo.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sorvane_cli/engine_sink.hpp"
#include "sorvane_cli/osc/osc_front.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "vorla/engine.hpp"
#include "vorla/interface.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sorvane_cli;

constexpr std::size_t MESSAGES = 100'000;
constexpr std::size_t WINDOW = 64;
constexpr std::string_view FULL_CHANNEL_LINE =
    "Engine error sending TriggerVelocity message to mixer: sending on a full channel";

std::vector<std::byte> serialised(const char* address, lo_message message) {
  std::size_t size = 0;
  void* bytes = lo_message_serialise(message, address, nullptr, &size);
  std::vector<std::byte> packet(size);
  std::memcpy(packet.data(), bytes, size);
  std::free(bytes);
  lo_message_free(message);
  return packet;
}

std::vector<std::byte> velocity(float value) {
  lo_message message = lo_message_new();
  lo_message_add_float(message, value);
  return serialised("/sorvane/velocity", message);
}

std::vector<std::byte> meter_query() {
  lo_message message = lo_message_new();
  lo_message_add_string(message, "lead.wav");
  return serialised("/sorvane/meter", message);
}

// The engine with its album, and the front, made once for both runs.
struct Rig {
  Rig() {
    ::setenv("SORVANE_AUDIO_OUTPUT", "null", 1);
    const auto album = testing_support::write_album(
        dir.path(), "bench",
        {{"lead.wav", "", R"("trackType":"Leader","start":true)", std::vector<float>(48000 * 2, 0.25f)}});
    if (!vorla::interface::add_album(album.string())) throw std::runtime_error("the album did not load");
    vorla::engine::ENGINE()->resume();
    auto opened = osc::OscFront::open(osc::OscOptions{}, engine, out);
    if (!opened) throw std::runtime_error(opened.error().text);
    front = std::move(*opened);
    front->start();

    sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
    address.sin_port = htons(front->local_endpoint().port());
    if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    for (int i = 0; i < 8; ++i) velocities.push_back(velocity(static_cast<float>(i)));
  }
  ~Rig() { ::close(sender); }

  void send(const std::vector<std::byte>& packet) const { (void)::send(sender, packet.data(), packet.size(), 0); }
  // Waits for one meter reply; false after `timeout`.
  bool reply(std::chrono::milliseconds timeout) const {
    pollfd waiting{sender, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
    std::array<char, 2048> buffer{};
    return ::recv(sender, buffer.data(), buffer.size(), 0) > 0;
  }

  testing_support::LogCapture log{"error"};
  testing_support::TempDir dir;
  EngineSink& engine = engine_sink();
  std::ostream out{nullptr};
  std::unique_ptr<osc::OscFront> front;
  int sender = -1;
  std::vector<std::vector<std::byte>> velocities;
  std::vector<std::byte> query = meter_query();
};

Rig& rig() {
  static Rig made;
  return made;
}

struct Result {
  double seconds = 0.0;
  std::uint64_t received = 0;  // velocity messages the reader was handed
  std::size_t dropped = 0;     // triggers refused by the full channel
  std::uint64_t unanswered = 0;
};

template <typename Send>
Result measure(Send send_all) {
  Rig& r = rig();
  r.log.clear();
  const std::uint64_t packets_before = r.front->counters().packets;
  const std::uint64_t replies_before = r.front->counters().replies;
  const auto begin = std::chrono::steady_clock::now();
  Result result;
  result.unanswered = send_all(r);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const std::uint64_t queries = r.front->counters().replies - replies_before + result.unanswered;
  result.received = r.front->counters().packets - packets_before - queries;
  result.dropped = r.log.count(FULL_CHANNEL_LINE);
  return result;
}

void report(benchmark::State& state, const char* name, const Result& result) {
  state.SetIterationTime(result.seconds);
  state.counters["messages_per_second"] = static_cast<double>(MESSAGES) / result.seconds;
  state.counters["received"] = static_cast<double>(result.received);
  state.counters["dropped_full_channel"] = static_cast<double>(result.dropped);
  std::printf("%s: %zu velocity messages in %.3f s: %.0f/s handled, %llu received by the reader, "
              "%zu dropped on a full trigger channel%s\n",
              name, MESSAGES, result.seconds, static_cast<double>(MESSAGES) / result.seconds,
              static_cast<unsigned long long>(result.received), result.dropped,
              result.unanswered > 0 ? " (some windows unanswered)" : "");
}

template <typename Send>
void run(benchmark::State& state, const char* name, Send send_all) {
  for (auto _ : state) {
    Result result;
    try {
      result = measure(send_all);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    report(state, name, result);
  }
}

void BM_OscVelocityPaced(benchmark::State& state) {
  run(state, "paced", [](const Rig& r) {
    std::uint64_t unanswered = 0;
    for (std::size_t sent = 0; sent < MESSAGES;) {
      for (std::size_t i = 0; i < WINDOW && sent < MESSAGES; ++i, ++sent) r.send(r.velocities[sent % 8]);
      r.send(r.query);
      if (!r.reply(2000ms)) ++unanswered;
    }
    return unanswered;
  });
}
BENCHMARK(BM_OscVelocityPaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OscVelocityFlood(benchmark::State& state) {
  run(state, "flood", [](const Rig& r) {
    for (std::size_t sent = 0; sent < MESSAGES; ++sent) r.send(r.velocities[sent % 8]);
    std::uint64_t unanswered = 0;
    // A query may itself be dropped by a full buffer; the first answer means the rest is done.
    for (r.send(r.query); !r.reply(500ms); r.send(r.query)) ++unanswered;
    return unanswered;
  });
}
BENCHMARK(BM_OscVelocityFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
