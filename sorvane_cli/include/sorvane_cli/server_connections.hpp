#pragma once
// The REST server's open connections: each with the deadline its watchdog enforces, and the table
// that keeps their number below the descriptor limit.
// g++ 12 reports null dereferences inside Asio's scheduler after inlining, which are not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sorvane_cli::connections {

using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;


struct Connection;

// The open connections, so that the server stays below its descriptor limit: at the cap, the
// connection idle the longest is closed to admit a new one. Idle means waiting for the first byte
// of a request; a connection reading a request or writing a reply, however long, is never idle.
class ConnectionTable {
 public:
  ConnectionTable(boost::asio::any_io_executor executor, std::size_t cap)
      : cap_(cap), changed_(std::move(executor)) {}

  std::size_t cap() const { return cap_; }
  std::size_t size() const { return open_.size(); }
  bool full() const { return open_.size() >= cap_; }
  bool any_idle() const;

  void add(Connection* connection) { open_.push_back(connection); }
  void remove(Connection* connection) {
    std::erase(open_, connection);
    notify();
  }
  // A connection that became idle may be closed for a newcomer.
  void notify() {
    if (waiting_) changed_.cancel();
  }
  // Closes the connection idle the longest; false when none is idle.
  bool close_oldest_idle();

  // Waits until a connection ends or becomes idle.
  boost::asio::awaitable<void> wait_for_change() {
    waiting_ = true;
    changed_.expires_at(Clock::time_point::max());
    co_await changed_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiting_ = false;
  }

 private:
  std::size_t cap_;
  std::vector<Connection*> open_;
  boost::asio::steady_timer changed_;
  bool waiting_ = false;
};

// A connection's socket and the time by which its current exchange must be done. A watchdog per
// connection closes the socket when that time passes, so moving the deadline costs a clock read
// rather than a timer operation on every read and write.
struct Connection {
  // Shares the table: connection tasks still pending when the context goes end after serve().
  Connection(tcp::socket accepted, std::shared_ptr<ConnectionTable> open, Clock::duration first_limit)
      : socket(std::move(accepted)),
        watchdog(socket.get_executor()),
        deadline(Clock::now() + first_limit),
        table(std::move(open)) {
    table->add(this);
  }

  void allow(Clock::duration limit) {
    deadline = Clock::now() + limit;
    // A sooner deadline wakes the watchdog to re-arm; a later one it finds when it wakes.
    if (deadline < watchdog.expiry()) watchdog.cancel();
  }
  void set_idle(bool now_idle) {
    idle = now_idle;
    if (idle) {
      idle_since = Clock::now();
      table->notify();
    }
  }
  void finish() {
    if (finished) return;
    finished = true;
    idle = false;
    watchdog.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    table->remove(this);
  }

  tcp::socket socket;
  boost::asio::steady_timer watchdog;
  Clock::time_point deadline;
  std::shared_ptr<ConnectionTable> table;
  bool finished = false;
  bool idle = false;
  Clock::time_point idle_since{};
};

// How many connections may be open at once: the descriptor limit less a reserve.
std::size_t connection_cap();

// The watchdog: closes the connection once its deadline passes.
boost::asio::awaitable<void> watch(std::shared_ptr<Connection> connection);

}  // namespace sorvane_cli::connections
#pragma GCC diagnostic pop
