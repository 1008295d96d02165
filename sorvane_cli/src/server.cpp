// The REST control server: HTTP/1.1 with keep-alive on 127.0.0.1 (port 9744 by default), every
// connection a coroutine on one single-threaded io_context, so handlers never run beside each other.
#include "sorvane_cli/server.hpp"

// g++ 12 reports null dereferences inside Asio's scheduler after inlining, which are not ours;
// the whole file is exempt, since those warnings appear where templates are instantiated.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <iostream>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "sorvane_cli/accept_backoff.hpp"
#include "sorvane_cli/engine_sink.hpp"
#include "sorvane_cli/http_exchange.hpp"
#include "sorvane_cli/server_connections.hpp"
#include "sorvane_cli/panel/panel.hpp"
#include "sorvane_cli/server_routes.hpp"
#include "support/logging.hpp"
#include "vorla/engine.hpp"
#include "vorla/error.hpp"
#include "vorla/interface.hpp"
#include "vorla/metering.hpp"

namespace sorvane_cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view TARGET = "sorvane_cli";

// A connection may sit idle between requests this long; one that has not sent a request yet gets
// much less, so that connections opened and left unused cannot hold the server's places for long.
constexpr auto IDLE_LIMIT = std::chrono::minutes(5);
constexpr auto FIRST_REQUEST_LIMIT = std::chrono::seconds(10);
constexpr auto WRITE_LIMIT = std::chrono::seconds(30);
// After a refusal that closes the connection, what the client still sends is read and dropped
// for a moment, so that closing does not reset the connection before the reply is read.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(2);
constexpr std::size_t DRAIN_BYTES = 16 * 1024 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using http_exchange::FieldAllocator;
// Enough for the fields of an ordinary request; larger headers (up to Beast's 8 KiB) go to the heap.
constexpr std::size_t FIELD_MEMORY_BYTES = 2048;

bool is_parse_error(const beast::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// Parses what `buffer` already holds, as Beast's reads would, up to the header (`whole` false) or
// the end of the message; `need_more` when the buffer runs out first. Beast's reads finish through
// the scheduler even when nothing is read, twice per request; a request that arrived whole (nearly
// all of them) is parsed here instead, and only the rest of one that did not is awaited.
template <typename Parser>
beast::error_code parse_buffered(Parser& parser, beast::flat_buffer& buffer, bool whole) {
  parser.eager(whole);
  const auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  beast::error_code error;
  while (!done()) {
    if (buffer.size() == 0) return http::error::need_more;
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error) return error;
    if (used == 0) return http::error::need_more;
  }
  return {};
}

// Reads until `parser` has the header (`whole` false) or the whole request, as Beast's reads
// would, but parses what arrived before waiting for more. After a parse that needs more, the
// parser must next see more bytes than it saw (Beast asserts so: a final chunk cut short, given
// again as it was, stops a build with assertions); so more is always read first, never the same
// bytes handed to Beast's own reads, which begin by parsing what the buffer holds.
template <typename Parser>
asio::awaitable<beast::error_code> read_request(tcp::socket& stream, beast::flat_buffer& buffer, Parser& parser,
                                                bool whole) {
  for (;;) {
    const beast::error_code parsed = parse_buffered(parser, buffer, whole);
    if (parsed != http::error::need_more) co_return parsed;
    auto [read_error, bytes] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), use_tuple);
    if (read_error == asio::error::eof) {
      // As Beast's reads end a stream: nothing of a request is a clean end, part of one is not.
      if (!parser.got_some()) co_return http::error::end_of_stream;
      beast::error_code ended;
      parser.put_eof(ended);
      co_return ended;
    }
    if (read_error) co_return read_error;
    buffer.commit(bytes);
  }
}

using connections::Clock;
using connections::Connection;
using connections::ConnectionTable;
using connections::connection_cap;
using connections::watch;

// Meter snapshots for the panel's event streams: built at most once per period whatever the number
// of streams, from the engine's mirror and the meter table (never from the mixer).
class EventFeed {
 public:
  static constexpr auto PERIOD = std::chrono::milliseconds(50);

  explicit EventFeed(const server::OwnAddress& own) : own_(own) {}

  const server::OwnAddress& own() const { return own_; }
  std::size_t streams() const { return streams_; }

  // Counts one open stream for as long as it lives.
  class Slot {
   public:
    explicit Slot(EventFeed& feed) : feed_(feed) { ++feed_.streams_; }
    ~Slot() { --feed_.streams_; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    EventFeed& feed_;
  };

  // The latest snapshot event, rebuilt when the one held is older than most of a period.
  const std::string& meters_event() {
    const auto now = Clock::now();
    if (meters_event_.empty() || now - built_ >= PERIOD * 4 / 5) {
      std::string status;
      std::uint64_t changes = 0;
      std::optional<vorla::engine::AlbumMirror> album;
      {
        const EngineView engine;
        status = panel::status_json(*engine);
        changes = engine->mirror().album_changes;
        // Taken with its count under one lock, so the event never pairs one album with another's count.
        if (changes != album_changes_ || album_event_.empty()) album = engine->mirror().album;
      }
      if (changes != album_changes_ || album_event_.empty()) {
        album_event_ = panel::event_text("album", panel::album_json(album));
        album_changes_ = changes;
      }
      meters_event_ = panel::meters_event(status, panel::meters_json());
      built_ = now;
    }
    return meters_event_;
  }
  // The album event of the snapshot last built, and the count of album changes it shows.
  const std::string& album_event() const { return album_event_; }
  std::uint64_t album_changes() const { return album_changes_; }

 private:
  const server::OwnAddress own_;
  std::size_t streams_ = 0;
  Clock::time_point built_{};
  std::string meters_event_;
  std::string album_event_;
  std::uint64_t album_changes_ = 0;
};

// Sends a last reply, stops sending and drains what the client still has in flight.
asio::awaitable<void> reply_and_close(Connection& connection, const server::Reply& reply, unsigned version) {
  std::string response;
  http_exchange::serialize(response, reply, version, false);
  connection.allow(WRITE_LIMIT);
  auto [write_error, written] = co_await asio::async_write(connection.socket, asio::buffer(response), use_tuple);
  if (write_error) co_return;
  beast::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 8192> sink;
  std::size_t drained = 0;
  connection.allow(DRAIN_LIMIT);
  while (drained < DRAIN_BYTES) {
    auto [read_error, read] = co_await connection.socket.async_read_some(asio::buffer(sink), use_tuple);
    if (read_error) break;
    drained += read;
  }
}

// A client that has not taken an event for this long is dropped: the events are not queued for
// it, so what it holds up is one event and the socket's buffers.
constexpr auto STALLED_STREAM_LIMIT = std::chrono::seconds(2);
constexpr int STREAM_SEND_BUFFER = 32 * 1024;

// An event stream: the album on opening and on every load, and a meter snapshot every period,
// until the client goes away or stops reading.
asio::awaitable<void> stream_events(Connection& connection, std::shared_ptr<EventFeed> feed) {
  const EventFeed::Slot slot(*feed);
  const auto send = [&connection](const std::string& text) {
    connection.allow(STALLED_STREAM_LIMIT);
    return asio::async_write(connection.socket, asio::buffer(text), use_tuple);
  };
  // What the server holds for a client that stops reading is this buffer and one event.
  beast::error_code ignored;
  connection.socket.set_option(asio::socket_base::send_buffer_size(STREAM_SEND_BUFFER), ignored);
  const std::string head = panel::event_stream_head(feed->own());
  if (auto [error, written] = co_await send(head); error) co_return;
  support::log::debug(TARGET, "event stream opened ({} open)", feed->streams());
  asio::steady_timer tick(connection.socket.get_executor());
  auto next = Clock::now();
  std::optional<std::uint64_t> album_sent;
  for (;;) {
    const std::string& meters = feed->meters_event();
    if (album_sent != feed->album_changes()) {
      // Copied: another stream may rebuild the feed while this one waits on its write.
      const std::string album = feed->album_event();
      if (auto [error, written] = co_await send(album); error) co_return;
      album_sent = feed->album_changes();
    }
    const std::string snapshot = meters;
    if (auto [error, written] = co_await send(snapshot); error) co_return;
    next += EventFeed::PERIOD;
    // A stream that fell behind starts again from now rather than sending a burst.
    if (next < Clock::now()) next = Clock::now();
    connection.allow(IDLE_LIMIT);
    tick.expires_at(next);
    co_await tick.async_wait(use_tuple);
  }
}

asio::awaitable<void> exchange(Connection& connection, std::shared_ptr<EventFeed> feed) {
  const server::OwnAddress& own = feed->own();
  tcp::socket& stream = connection.socket;
  // The replies' first write is a plain one that must never wait (the thread serves everyone).
  beast::error_code nonblocking_error;
  stream.non_blocking(true, nonblocking_error);
  if (nonblocking_error) co_return;
  beast::flat_buffer buffer;
  std::string response;
  EngineSink& engine = engine_sink();
  bool served_one = false;
  // A request's header fields live in this connection's own memory, given back whole after each
  // request, instead of one heap allocation per field.
  std::array<std::byte, FIELD_MEMORY_BYTES> field_storage;
  std::pmr::monotonic_buffer_resource field_memory(field_storage.data(), field_storage.size());
  for (;;) {
    field_memory.release();
    // Beast's default limits bound what a peer can make us hold: 8 KiB of header, 1 MiB of body.
    http::request_parser<http::string_body, FieldAllocator> parser(std::piecewise_construct, std::make_tuple(),
                                                                   std::make_tuple(FieldAllocator(&field_memory)));
    // One limit for the whole exchange: reading the request and writing its reply.
    connection.allow(served_one ? IDLE_LIMIT : FIRST_REQUEST_LIMIT);
    if (buffer.size() == 0) {
      // Waiting for a request to begin: the only time the connection may be closed for another.
      connection.set_idle(true);
      auto [first_error, first_bytes] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
      connection.set_idle(false);
      if (first_error) co_return;
      buffer.commit(first_bytes);
    }
    const beast::error_code header_error = co_await read_request(stream, buffer, parser, false);
    served_one = true;
    connection.allow(IDLE_LIMIT);
    // Replies are named before they are awaited: g++ 12 frees temporaries inside a co_await
    // expression twice.
    if (header_error == http::error::body_limit) {
      const server::Reply too_large = server::too_large_reply();
      co_await reply_and_close(connection, too_large, 11);
      co_return;
    }
    if (header_error) {
      if (is_parse_error(header_error)) {
        const server::Reply bad_request{400, server::ContentKind::Text, "Bad Request"};
        co_await reply_and_close(connection, bad_request, 11);
      }
      co_return;
    }

    if (const auto refused = http_exchange::refuse_coding(parser.get())) {
      co_await reply_and_close(connection, *refused, parser.get().version());
      co_return;
    }

    std::expected<std::string_view, std::string> body;
    bool keep_alive = true;
    if (!parser.is_done()) {
      // Clients that ask first (curl does for larger bodies) would otherwise wait before sending.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [continue_error, continue_bytes] =
            co_await asio::async_write(stream, asio::buffer(go_on.data(), go_on.size()), use_tuple);
        if (continue_error) co_return;
      }
      const beast::error_code body_error = co_await read_request(stream, buffer, parser, true);
      if (body_error == http::error::body_limit) {
        const server::Reply too_large = server::too_large_reply();
        co_await reply_and_close(connection, too_large, parser.get().version());
        co_return;
      }
      if (body_error) {
        // The stream is lost past a broken body: answer, then close.
        body = std::unexpected(body_error.message());
        keep_alive = false;
      }
    }
    const auto& request = parser.get();
    if (body) body = std::string_view(request.body());
    keep_alive = keep_alive && request.keep_alive();

    const http_exchange::Answer answer =
        http_exchange::answer(request, std::move(body), own, feed->streams(), engine, std::cout);
    if (answer.event_stream) {
      co_await stream_events(connection, feed);
      co_return;
    }
    const server::Reply& reply = answer.reply;

    if (!keep_alive) {
      co_await reply_and_close(connection, reply, request.version());
      co_return;
    }
    http_exchange::serialize(response, reply, request.version(), true);
    // A reply nearly always fits the socket's buffer: written here, it costs no trip through the
    // scheduler; what does not fit is awaited.
    beast::error_code write_error;
    std::size_t written = stream.write_some(asio::buffer(response), write_error);
    if (write_error == asio::error::would_block || write_error == asio::error::try_again) {
      write_error = {};
      written = 0;
    }
    if (write_error) co_return;
    if (written < response.size()) {
      auto [rest_error, rest_bytes] =
          co_await asio::async_write(stream, asio::buffer(response.data() + written, response.size() - written), use_tuple);
      if (rest_error) co_return;
    }
  }
}

asio::awaitable<void> session(std::shared_ptr<Connection> connection, std::shared_ptr<EventFeed> feed) {
  // However the exchange ends, the socket closes and the watchdog stops.
  struct Finish {
    Connection& connection;
    ~Finish() { connection.finish(); }
  } finish{*connection};
  co_await exchange(*connection, std::move(feed));
}

void log_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    support::log::error(TARGET, "server error: {}", error.what());
  } catch (...) {
    support::log::error(TARGET, "server error: {}", "unknown failure");
  }
}

// Running out of descriptors or memory passes; the listener waits a moment and goes on. So do
// the errors Linux hands back from accept for a connection that failed before it was taken (the
// network errors accept(2) lists): they are that connection's, not the listener's.
bool is_transient(const beast::error_code& error) {
  if (error.category() == asio::error::get_system_category()) {
    switch (error.value()) {
      case EPROTO: case ENOPROTOOPT: case ENETDOWN: case ENONET: case EHOSTDOWN: case EHOSTUNREACH:
      case ENETUNREACH: case EOPNOTSUPP: case EPERM: case ETIMEDOUT:
        return true;
      default:
        break;
    }
  }
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error == asio::error::connection_aborted ||
         error == asio::error::connection_reset ||
         error == asio::error::interrupted || error == asio::error::try_again;
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<ConnectionTable> open,
                                         std::shared_ptr<EventFeed> feed) {
  ConnectionTable& table = *open;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause_timer(executor);
  AcceptBackoff backoff;
  for (;;) {
    // At the cap with nothing idle to close, newcomers wait in the listen queue until a
    // connection ends or falls idle.
    while (table.full() && !table.any_idle()) co_await table.wait_for_change();
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) {
      if (!is_transient(error)) {
        support::log::error(TARGET, "server error: {}", error.message());
        co_return;
      }
      if (backoff.failures() == 0) support::log::warn(TARGET, "accepting a connection failed: {}", error.message());
      pause_timer.expires_after(backoff.next_delay());
      co_await pause_timer.async_wait(use_tuple);
      continue;
    }
    backoff.reset();
    if (table.full() && table.close_oldest_idle()) {
      support::log::debug(TARGET, "closed the longest idle connection to admit a new one ({} open)", table.size());
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), open, FIRST_REQUEST_LIMIT);
    asio::co_spawn(executor, watch(connection), [](std::exception_ptr failure) {
      if (failure) log_failure(failure);
    });
    asio::co_spawn(executor, session(std::move(connection), feed), [](std::exception_ptr failure) {
      if (failure) log_failure(failure);
    });
  }
}

}  // namespace

void serve(std::uint16_t port) {
  // The announcement and the bind failure are log lines, so the logger must be there first.
  support::log::install_from_env();

  // Only this thread ever touches the context, so its reactor needs no locking.
  asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  const tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), port};
  tcp::acceptor acceptor{context};
  beast::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // Lets a restarted server bind while old connections linger in TIME_WAIT; on Linux it still
  // fails when another socket listens on the port.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  tcp::endpoint bound;
  if (!error) bound = acceptor.local_endpoint(error);
  if (error) {
    support::log::error(TARGET, "error binding to 127.0.0.1:{}: {}", port, error.message());
    std::exit(EXIT_FAILURE);
  }
  // Port 0 lets the system choose: the names the server answers to, and its pages' policy, are
  // those of the port it got.
  const server::OwnAddress own = server::own_address(bound.port());
  support::log::info(TARGET, "listening on {}", own.origins[0]);
  // Whoever asked for any free port needs to learn which one, whatever the log filter says.
  if (port == 0) std::cout << "Listening on " << own.origins[0] << std::endl;
  auto table = std::make_shared<ConnectionTable>(context.get_executor(), connection_cap());
  support::log::info(TARGET, "at most {} connections open at once", table->cap());

  auto feed = std::make_shared<EventFeed>(own);
  asio::co_spawn(context, accept_connections(acceptor, table, feed), [&context](std::exception_ptr failure) {
    if (failure) log_failure(failure);
    context.stop();
  });
  try {
    context.run();
  } catch (const std::exception& failure) {
    support::log::error(TARGET, "server error: {}", failure.what());
  }
}

}  // namespace sorvane_cli
