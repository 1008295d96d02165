// The gpsd client's tasks, on one single-threaded io_context of the client's own thread: the
// connection task connects, asks for reports and reads them, and waits between attempts; the
// rate limiter's timer passes on a reading that had to wait for its turn.
#include "sorvane_cli/gpsd/client.hpp"

#include <pthread.h>

#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

// GCC's -Wnull-dereference fires inside Asio's scheduler once it is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include "support/logging.hpp"

namespace sorvane_cli::gpsd {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view LOG_TARGET = "sorvane_cli::gpsd";
// A host that does not answer at all would otherwise hold an attempt for minutes.
constexpr std::chrono::seconds CONNECT_TIMEOUT{5};

using Clock = RateLimiter::Clock;

// The readings of every connection share one limiter, so a reconnection cannot pass two at once.
class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  Pacer(asio::any_io_executor executor, ReadingSink sink) : turn_(std::move(executor)), sink_(std::move(sink)) {}

  // Passes the reading to the sink at once if the limiter allows it. Otherwise the limiter keeps
  // it, and the timer delivers whatever is the newest held reading when the turn comes.
  void offer(const Reading& reading) {
    if (auto now = limiter_.offer(reading, Clock::now())) {
      sink_(*now);
      return;
    }
    // A wait already under way serves later readings too, since they replace the held one. Arming
    // again would move the expiry and cancel that wait.
    if (!armed_) arm();
  }

 private:
  void arm() {
    armed_ = true;
    // due() has a value on both ways into arm: offer has just left a reading waiting, and the
    // timer's handler tests due() first.
    turn_.expires_at(*limiter_.due());
    // The handler holds a shared pointer, so the Pacer lives until the wait completes. This is why
    // a Pacer must be owned by a shared_ptr.
    turn_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      // Cleared before anything else, so that a later offer or the arm below can start a new wait.
      self->armed_ = false;
      if (error) return;
      if (auto reading = self->limiter_.take_due(Clock::now())) {
        self->sink_(*reading);
      } else if (self->limiter_.due()) {
        // Reached when the timer ran out slightly before the limiter's own idea of the due time;
        // the reading is still held and needs another wait.
        self->arm();
      }
    });
  }

  asio::steady_timer turn_;
  ReadingSink sink_;
  RateLimiter limiter_;
  bool armed_ = false;
};

// as_tuple hands a timer error back as a value instead of throwing it; the value is dropped, so an
// interrupted wait simply ends early.
asio::awaitable<void> sleep_for(std::chrono::seconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Resolves the host, then tries its endpoints until one accepts, and returns the open socket or
// the reason as text. Errors come back as values throughout, so an unreachable host does not end
// the calling task with an exception.
asio::awaitable<std::expected<tcp::socket, std::string>> connect(const Address& address) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, std::to_string(address.port),
                                                                     asio::as_tuple(asio::use_awaitable));
  if (resolve_error) co_return std::unexpected(resolve_error.message());
  tcp::socket socket(executor);
  // Started after the lookup, so the limit covers the attempts on all endpoints together but not
  // the name resolution.
  asio::steady_timer deadline(executor, CONNECT_TIMEOUT);
  // Whichever side finishes first cancels the other. With as_tuple a refused connection counts as
  // finished too, so its error arrives at once as alternative 0; if it were thrown, the operator
  // would go on waiting for the timer.
  auto outcome = co_await (asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::unexpected(fmt::format("no answer within {} s", CONNECT_TIMEOUT.count()));
  const auto& [connect_error, endpoint] = std::get<0>(outcome);
  (void)endpoint;
  if (connect_error) co_return std::unexpected(connect_error.message());
  boost::system::error_code ignored;
  // A gpsd host that vanishes without closing the connection is noticed eventually.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  co_return std::move(socket);
}

void log_fix_event(const FixFollower::Outcome& outcome, const FixFollower& follower) {
  const support::fix_filter::FixFilter& filter = follower.filter();
  switch (outcome.event) {
    case FixFollower::Event::None: return;
    case FixFollower::Event::FirstFix:
      support::log::info(LOG_TARGET, "GPS fix at latitude {:.6f}, longitude {:.6f}", outcome.reading->position.latitude,
                         outcome.reading->position.longitude);
      return;
    case FixFollower::Event::FixLost:
      // The counts belong to this follower, and read_reports makes a new one for each connection,
      // so they do not reach back past a reconnection.
      if (filter.dropped_too_fast() + filter.dropped_uncertain() == 0) {
        support::log::info(LOG_TARGET, "GPS fix lost");
      } else {
        support::log::info(LOG_TARGET,
                           "GPS fix lost ({} fixes dropped so far: {} implying more than {} m/s, {} with an error "
                           "estimate over {} m)",
                           filter.dropped_too_fast() + filter.dropped_uncertain(), filter.dropped_too_fast(),
                           filter.options().max_speed_m_s, filter.dropped_uncertain(), filter.options().max_error_m);
      }
      return;
    case FixFollower::Event::Backwards:
      support::log::debug(LOG_TARGET, "Ignored a GPS fix whose time lies before the last fix's");
      return;
    case FixFollower::Event::TooFast:
      support::log::debug(LOG_TARGET, "Dropped a GPS fix implying {:.1f} m/s from the last one taken (bound {} m/s)",
                          outcome.implied_speed_m_s, filter.options().max_speed_m_s);
      return;
    case FixFollower::Event::TooUncertain:
      support::log::debug(LOG_TARGET, "Dropped a GPS fix whose error estimate exceeds {} m",
                          filter.options().max_error_m);
      return;
  }
}

// One connection's reports; returns why the connection ended once it has, and whether gpsd said
// anything on it.
struct ConnectionEnd {
  std::string reason;
  bool heard = false;
};

// Sends the watch command and then reads until the socket fails or is closed; there is no other
// way out of the loop. The pacer and the shift belong to the caller and carry over to the next
// connection.
asio::awaitable<ConnectionEnd> read_reports(tcp::socket& socket, const Address& address, Pacer& pacer,
                                            const ClientOptions& options, StartShift& shift) {
  ConnectionEnd end;
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(WATCH_COMMAND), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) {
    end.reason = write_error.message();
    co_return end;
  }
  // Fix state and filter start afresh with each connection, so the first usable fix after a
  // reconnection is reported as a first fix again.
  FixFollower follower(options.filter);
  LineSplitter splitter;
  std::array<char, 4096> buffer;
  auto on_line = [&](std::string_view line) {
    if (!end.heard) support::log::info(LOG_TARGET, "Connected to gpsd at {}", address.text());
    // Any complete line counts as hearing from gpsd, even a blank or unreadable one.
    // keep_connected relies on this to tell a working connection from one that was accepted and
    // then stayed silent.
    end.heard = true;
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto report = decode_report(line);
    if (!report) {
      support::log::warn(LOG_TARGET, "Skipped a gpsd report that cannot be read: {}", report.error());
      return;
    }
    // A report of another class decodes without error but holds no position, so there is nothing
    // to follow.
    if (!*report) return;
    FixFollower::Outcome outcome = follower.follow(**report);
    // The move comes after the filter, which has judged the position as received, and before
    // logging and pacing, so the log and the sink both see the moved position.
    if (outcome.reading) shift.apply(*outcome.reading);
    log_fix_event(outcome, follower);
    if (outcome.reading) pacer.offer(*outcome.reading);
  };
  auto on_too_long = [] {
    support::log::warn(LOG_TARGET, "Skipped a gpsd report longer than {} bytes", MAX_LINE_BYTES);
  };
  for (;;) {
    auto [read_error, count] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // The bytes are handed on before the error is looked at, so whatever arrived with the last
    // read is still split into lines. On a plain end of stream the count is 0.
    splitter.append(std::string_view(buffer.data(), count), on_line, on_too_long);
    if (read_error) {
      end.reason = read_error == asio::error::eof ? std::string("gpsd closed it") : read_error.message();
      co_return end;
    }
  }
}

// The parameters are taken by value because the coroutine outlives the constructor that starts it;
// its frame owns them, and the references given to connect and read_reports point into that frame.
asio::awaitable<void> keep_connected(Address address, std::shared_ptr<Pacer> pacer, ClientOptions options) {
  Backoff backoff;
  // One offset for the whole run: a reconnection must not move the walk again.
  StartShift shift(options.start_at);
  bool warned = false;  // one warning per outage
  for (;;) {
    auto socket = co_await connect(address);
    if (socket) {
      ConnectionEnd end = co_await read_reports(*socket, address, *pacer, options, shift);
      // Only a connection on which something was heard ends the outage. A host that accepts and
      // then closes without a word keeps the waits growing and is warned about once, later rounds
      // going to the debug log.
      if (end.heard) {
        backoff.reset();
        warned = false;
      }
      if (!warned) {
        support::log::warn(LOG_TARGET, "Lost the connection to gpsd at {} ({}); reconnecting", address.text(),
                           end.reason);
        warned = true;
      } else {
        support::log::debug(LOG_TARGET, "gpsd at {} ended the connection ({})", address.text(), end.reason);
      }
    } else if (!warned) {
      support::log::warn(LOG_TARGET, "gpsd is not reachable at {} ({}); trying again every {} s to {} s",
                         address.text(), socket.error(), Backoff::FIRST.count(), Backoff::LONGEST.count());
      warned = true;
    } else {
      support::log::debug(LOG_TARGET, "gpsd is still not reachable at {} ({})", address.text(), socket.error());
    }
    // Waits after a lost connection as well as after a failed attempt, so a server that keeps
    // closing is not called in a tight loop.
    co_await sleep_for(backoff.next());
  }
}

// Completion handler of the connection task. It logs an exception that ended the task and keeps it
// from leaving io_context::run on the client's thread; the task is not started again.
void log_task_end(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    support::log::error(LOG_TARGET, "gpsd client ended: {}", error.what());
  } catch (...) {
    support::log::error(LOG_TARGET, "gpsd client ended by an unknown failure");
  }
}

}  // namespace

// Puts brackets around a host that contains a colon, so "::1" with port 2947 reads "[::1]:2947", a
// form parse_address accepts.
std::string Address::text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits at the last colon: "localhost:2947" gives the host "localhost", and "[::1]:2947" gives
// "::1" without its brackets. Empty text stands for the default address.
std::expected<Address, std::string> parse_address(std::string_view text) {
  if (text.empty()) text = DEFAULT_ADDRESS;
  const auto refuse = [text] {
    return std::unexpected("expected HOST:PORT (such as " + std::string(DEFAULT_ADDRESS) + "), got `" +
                           std::string(text) + "`");
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return refuse();  // an IPv6 address needs its brackets
  }
  // Catches what the bracket handling leaves over: "[]:2947" has an empty host, and "[host:2947"
  // still carries a stray bracket.
  if (host.empty() || host.find_first_of("[] \t") != std::string_view::npos) return refuse();
  unsigned value = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be digits to the very end and lie within 1 to 65535. "2947x" fails on the end
  // pointer and "70000" on the range, so the later cast to 16 bits loses nothing.
  if (port.empty() || parsed.ec != std::errc{} || parsed.ptr != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return refuse();
  }
  return Address{std::string(host), static_cast<std::uint16_t>(value)};
}

struct GpsdClient::Impl {
  asio::io_context io;
  std::thread thread;
};

// The task is spawned before the thread starts, because run returns at once when the context has
// no work. From then on the sink is called on the client's thread, not on the one that built the
// client.
GpsdClient::GpsdClient(Address address, ReadingSink sink, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  auto pacer = std::make_shared<Pacer>(impl_->io.get_executor(), std::move(sink));
  asio::co_spawn(impl_->io, keep_connected(std::move(address), std::move(pacer), options), log_task_end);
  // The raw pointer stays valid because the destructor joins the thread before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "sorvane_gpsd");
    impl->io.run();
  });
}

// stop makes run return without waiting for the connection or its timers, though a sink call in
// progress finishes first. After the join no reading is passed on. The client must not be
// destroyed from within its own sink, as the thread would then join itself.
GpsdClient::~GpsdClient() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The location comes first and decides the rest: if it is refused, the result is empty and the
// speed is dropped as well. A refused velocity costs only itself.
std::vector<vorla::commands::Command> commands_for(const Reading& reading) {
  namespace command = vorla::commands;
  std::vector<command::Command> commands;
  const command::Command location = command::Location{reading.position};
  if (auto refused = command::validate(location)) {
    support::log::warn(LOG_TARGET, "GPS reading refused: {}", *refused);
    return commands;
  }
  commands.push_back(location);
  if (reading.velocity) {
    const command::Command velocity = command::Velocity{*reading.velocity};
    if (auto refused = command::validate(velocity)) {
      support::log::warn(LOG_TARGET, "GPS velocity refused: {}", *refused);
    } else {
      commands.push_back(velocity);
    }
  }
  return commands;
}

namespace {

std::string describe_reading(const Reading& reading, const std::optional<std::uint32_t>& place) {
  std::string speed = "no speed yet";
  if (reading.velocity) {
    speed = fmt::format("speed {:.2f} m/s {}", *reading.velocity,
                        reading.velocity_source == support::fix_filter::SpeedSource::Receiver
                            ? "from the receiver"
                            : "computed from the fixes");
  }
  return fmt::format("At latitude {:.6f}, longitude {:.6f}: {}, {}", reading.position.latitude, reading.position.longitude, speed,
                     place ? fmt::format("in place {}", *place) : std::string("in no place"));
}

}  // namespace

// The sink refers to the engine without owning it, so the engine must outlive the returned client.
// place is called on the client's thread, and it may be empty, in which case the log says the
// reading is in no place.
std::unique_ptr<GpsdClient> start_front_end(const Address& address, vorla::commands::Sink& engine,
                                            const ClientOptions& options, PlaceQuery place) {
  std::optional<Clock::time_point> last_shown;
  return std::make_unique<GpsdClient>(
      address,
      [&engine, place = std::move(place), last_shown](const Reading& reading) mutable {
        const std::vector<vorla::commands::Command> commands = commands_for(reading);
        if (!commands.empty()) (void)engine.send_with_album(commands);
        const auto now = Clock::now();
        // The first reading is shown at once and later ones at least a second apart, which limits
        // the log but not the commands. last_shown lives in the closure and needs no lock, since
        // the readings arrive on one thread.
        if (support::log::enabled(support::log::Level::Info, LOG_TARGET) &&
            (!last_shown || now - *last_shown >= std::chrono::seconds(1))) {
          last_shown = now;
          support::log::info(LOG_TARGET, "{}", describe_reading(reading, place ? place() : std::nullopt));
        }
      },
      options);
}

}  // namespace sorvane_cli::gpsd
