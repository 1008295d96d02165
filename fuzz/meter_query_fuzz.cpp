// Fuzzes the meter socket: the input is what a client sends (length-prefixed track names), served
// over a socket pair as the program serves a connection. Nothing may crash, and the replies must
// be exactly one per complete, valid name frame before the first bad one: the meter of a known
// track, "null" for any other name.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utf8cpp/utf8.h>

#include "memory_file.hpp"
#include "sorvane_cli/ipc/ipc_reader.hpp"
#include "sorvane_cli/ipc/meter_queries.hpp"
#include "vorla/metering.hpp"

namespace {

namespace asio = boost::asio;
using namespace sorvane_cli::ipc;
using fuzzing::check;

// Tracks with a meter; their names are short so that the fuzzer finds them.
const std::vector<std::pair<std::string, vorla::metering::RMSData>>& known_tracks() {
  static const std::vector<std::pair<std::string, vorla::metering::RMSData>> tracks{
      {"a", {{0, 512, 5000000000u}, -3.5f}},
      {"drums", {{}, -120.0f}},
      {std::string("\0", 1), {{7}, 0.0f}},
  };
  return tracks;
}

// The replies the connection owes for `input`, frame by frame, up to the first bad frame.
std::string expected_replies(std::string_view input) {
  std::string replies;
  while (input.size() >= FRAME_HEADER_SIZE) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[k])); };
    const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (length > MAX_PAYLOAD_SIZE || input.size() - FRAME_HEADER_SIZE < length) break;
    const std::string_view name = input.substr(FRAME_HEADER_SIZE, length);
    if (!utf8::is_valid(name.begin(), name.end())) break;
    std::string reply = "null";
    for (const auto& [track, meter] : known_tracks()) {
      if (track == name) reply = vorla::metering::to_json(meter);
    }
    replies += reply;
    input.remove_prefix(FRAME_HEADER_SIZE + length);
  }
  return replies;
}

struct Setup {
  Setup() {
    // The line the server prints before closing on a bad frame would flood the fuzzer's output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    vorla::metering::Meters& meters = vorla::metering::METERS();
    std::lock_guard lock(meters.mutex);
    for (const auto& [name, meter] : known_tracks()) meters.table[name] = meter;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::io_context context(1);
  asio::local::stream_protocol::socket served(context), client(context);
  asio::local::connect_pair(served, client);
  asio::co_spawn(context, serve_meter_queries(std::move(served)), asio::detached);

  std::string received;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    // Sent while the replies are read, so that neither side's buffer fills and stalls the other.
    auto [write_error, written] = co_await asio::async_write(client, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    (void)written;
    (void)write_error;  // the server may close before taking everything
    boost::system::error_code ignored;
    client.shutdown(asio::socket_base::shutdown_send, ignored);
  }, asio::detached);
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    char chunk[4096];
    for (;;) {
      auto [error, got] = co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      received.append(chunk, got);
      if (error) co_return;
    }
  }, asio::detached);
  context.run();
  check(received == expected_replies(input));
  return 0;
}
