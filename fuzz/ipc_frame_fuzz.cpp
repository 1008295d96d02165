// Fuzzes what a controlling application can send: the input is decoded as one Request payload,
// and also read as a stream of frames (over a socket pair, through IpcReader) whose payloads are
// decoded in turn. Nothing may crash, and what is yielded must be consistent.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "sorvane_cli/ipc/ipc_reader.hpp"
#include "sorvane_cli/ipc/request.hpp"

namespace {

namespace asio = boost::asio;
using namespace sorvane_cli::ipc;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void decode_and_check(std::string_view payload) {
  auto first = decode_request(payload);
  auto second = decode_request(payload);
  check(first.has_value() == second.has_value());
  if (first) {
    // Not *first == *second: a float field may hold NaN.
    check(first->message.index() == second->message.index());
    check(first->unknown_fields == second->unknown_fields);
    // Unrecognised bytes are a copy of part of the payload, never more than it.
    check(first->unknown_fields.size() <= payload.size());
  } else {
    check(first.error() == second.error());
    check(!first.error().to_string().empty());
  }
}

void read_frames(std::string_view stream) {
  asio::io_context context(1);
  asio::local::stream_protocol::socket reading(context), writing(context);
  asio::local::connect_pair(reading, writing);
  // libFuzzer inputs stay far below a socket pair's buffer, so this write never blocks.
  asio::write(writing, asio::buffer(stream.data(), stream.size()));
  writing.shutdown(asio::socket_base::shutdown_send);

  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    IpcReader reader(reading);
    std::size_t consumed = 0;
    for (;;) {
      auto length = co_await reader.read_message();
      if (!length) {
        if (length.error().connection_lost()) co_return;
        check(length.error().text == TOO_BIG_TEXT);
        consumed += FRAME_HEADER_SIZE;
        continue;
      }
      check(*length >= FRAME_HEADER_SIZE && *length <= FRAME_HEADER_SIZE + MAX_PAYLOAD_SIZE);
      check(reader.payload().size() + FRAME_HEADER_SIZE == *length);
      consumed += *length;
      check(consumed <= stream.size());
      decode_and_check(reader.payload());
      (void)reader.payload_text();
    }
  }, asio::detached);
  context.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  decode_and_check(input);
  read_frames(input);
  return 0;
}
