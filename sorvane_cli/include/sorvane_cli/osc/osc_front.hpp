#pragma once
// The OSC front end: a UDP socket and a reader thread of its own ("sorvane_osc") that hands every
// datagram to a PacketHandler. It runs beside the main mode (console or REST server) on the same
// engine: each message takes the engine lock for its one operation, as a REST request does, and
// sensor readings are tried on the mixer's channel without waiting, so nothing here can hold up
// the mixer. It binds 127.0.0.1 unless told otherwise; any other address accepts only the senders
// of the allow list, since UDP senders can be spoofed and a message can load any directory.
//
//   auto front = osc::OscFront::open(options, engine, out);   // binds; refuses bad options
//   (*front)->start();                                         // serves until destroyed
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sorvane_cli/osc/packet_handler.hpp"
#include "vorla/commands.hpp"
#include "vorla/regular_file.hpp"

namespace sorvane_cli::osc {

inline constexpr std::string_view DEFAULT_BIND = "127.0.0.1";
// Room for bursts while the reader waits for the engine lock (an album load holds it for seconds);
// the system may grant less.
inline constexpr int RECEIVE_BUFFER_BYTES = 4 << 20;

struct OscOptions {
  std::uint16_t port = 0;  // 0: a free port, which the log line tells
  std::string bind{DEFAULT_BIND};
  std::vector<std::string> allow;
  std::optional<std::string> map_file;
};

struct StartError {
  int exit_status = 2;  // 2 for options that cannot work, 1 when the system refuses the socket
  std::string text;
};

class OscFront {
 public:
  // Checks the options, reads the map and binds the socket; nothing is received before start().
  static std::expected<std::unique_ptr<OscFront>, StartError> open(const OscOptions& options,
                                                                   vorla::commands::Sink& engine, std::ostream& out);
  ~OscFront();  // stops the reader and waits for it
  OscFront(const OscFront&) = delete;
  OscFront& operator=(const OscFront&) = delete;

  void start();
  Endpoint local_endpoint() const { return local_; }
  // The warning a bind beyond the loopback deserves, if it does.
  const std::optional<std::string>& warning() const { return warning_; }
  const Counters& counters() const { return handler_.counters(); }

 private:
  OscFront(vorla::FileDescriptor socket, vorla::FileDescriptor wake, Endpoint local,
           std::vector<boost::asio::ip::address> allowed, std::vector<MapRule> rules, vorla::commands::Sink& engine,
           std::ostream& out);
  void run();
  void send_reply(std::span<const std::byte> packet, const Endpoint& to);
  bool allowed(const Endpoint& from) const;

  vorla::FileDescriptor socket_;
  vorla::FileDescriptor wake_;  // an eventfd: written to stop the reader
  Endpoint local_;
  std::vector<boost::asio::ip::address> allowed_;  // empty: every sender
  std::optional<std::string> warning_;
  PacketHandler handler_;
  std::thread reader_;
};

// The front of the program: open() on the global engine with lines onto standard output (which
// must be in serving mode), the warning on standard error and the address in an info line, then
// start(). Lives until the process ends.
std::expected<std::unique_ptr<OscFront>, StartError> start_front(const OscOptions& options);

}  // namespace sorvane_cli::osc
