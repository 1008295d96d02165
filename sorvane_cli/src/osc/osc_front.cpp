/*
 * Receives OSC over UDP and hands each accepted datagram to the PacketHandler. OscFront::open()
 * checks the options, binds the socket and builds the front without starting it; start() then
 * launches one reader thread, which runs run() until the destructor wakes it through an eventfd
 * and joins it. Replies leave through the same socket, by a callback that the handler calls on the
 * reader thread. start_front() does these steps in order for the process and supplies the engine
 * sink and an output stream that is never freed.
 */
#include "sorvane_cli/osc/osc_front.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "sorvane_cli/engine_sink.hpp"
#include "sorvane_cli/standard_streams.hpp"
#include "support/logging.hpp"

namespace sorvane_cli::osc {
namespace {

namespace ip = boost::asio::ip;

// The largest UDP payload there is; a datagram never holds more.
constexpr std::size_t DATAGRAM_BYTES = 65536;

// Turns an IPv4 address wrapped in IPv6 form back into plain IPv4 and leaves others as they are.
// Both the allowed list and the senders pass through here, so the two spellings of one host
// compare equal.
ip::address without_v4_mapping(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Errors made here, and those for the map file, carry code 2; failed system calls in open() carry
// code 1. The option name goes into the text so that one function serves both options.
std::expected<ip::address, StartError> parse_address(std::string_view text, std::string_view option) {
  boost::system::error_code error;
  const ip::address address = ip::make_address(std::string(text), error);
  if (error) return std::unexpected(StartError{2, fmt::format("{} {}: not an IP address", option, text)});
  return without_v4_mapping(address);
}

// Call at once after the failed call: formatting `what` may change errno.
std::string system_error(std::string_view what, int error = errno) {
  return fmt::format("{}: {}", what, std::strerror(error));
}

// IPv6 text contains colons itself, so brackets keep the port apart from the address.
std::string endpoint_text(const Endpoint& endpoint) {
  const ip::address address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

// Checks every option before it creates a socket, so a bad option or map leaves nothing to undo.
// The returned front is bound but does not read yet; datagrams that arrive before start() wait in
// the socket's buffer.
std::expected<std::unique_ptr<OscFront>, StartError> OscFront::open(const OscOptions& options,
                                                                     vorla::commands::Sink& engine, std::ostream& out) {
  auto bind_address = parse_address(options.bind, "--osc-bind");
  if (!bind_address) return std::unexpected(bind_address.error());
  std::vector<ip::address> allowed;
  for (const std::string& entry : options.allow) {
    auto address = parse_address(entry, "--osc-allow");
    if (!address) return std::unexpected(address.error());
    allowed.push_back(*address);
  }
  // The unspecified address, which listens on all interfaces, is not a loopback address either, so
  // it also needs an allowed list.
  const bool beyond_loopback = !bind_address->is_loopback();
  if (beyond_loopback && allowed.empty()) {
    return std::unexpected(StartError{
        2, fmt::format("--osc-bind {} reaches beyond this machine: name the senders to accept with --osc-allow",
                       options.bind)});
  }
  std::vector<MapRule> rules;
  if (options.map_file) {
    auto loaded = load_map(*options.map_file);
    if (!loaded) return std::unexpected(StartError{2, loaded.error()});
    rules = std::move(*loaded);
  }

  const Endpoint wanted(*bind_address, options.port);
  // Non-blocking, because run() reads until the socket reports EAGAIN; a blocking recvfrom would
  // hold the thread where it cannot hear the stop.
  vorla::FileDescriptor socket(
      ::socket(wanted.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::unexpected(StartError{1, system_error("OSC socket")});
  // Best effort: the system caps it (net.core.rmem_max).
  const int receive_buffer = RECEIVE_BUFFER_BYTES;
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::bind(socket.get(), wanted.data(), static_cast<socklen_t>(wanted.size())) != 0) {
    // Saved first because endpoint_text() allocates and may change errno before system_error()
    // would read it.
    const int error = errno;
    return std::unexpected(StartError{1, system_error("error binding OSC to udp://" + endpoint_text(wanted), error)});
  }
  // Asks for the address really bound: with port 0 the kernel picks the port, and the warning and
  // the log line must show that one.
  Endpoint local;
  socklen_t local_size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(socket.get(), local.data(), &local_size) != 0) {
    return std::unexpected(StartError{1, system_error("OSC socket")});
  }
  local.resize(local_size);
  vorla::FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return std::unexpected(StartError{1, system_error("OSC eventfd")});

  // `allowed` is copied rather than moved because the warning below still lists it.
  std::unique_ptr<OscFront> front(new OscFront(std::move(socket), std::move(wake), local, allowed,
                                               std::move(rules), engine, out));
  if (beyond_loopback) {
    std::vector<std::string> names;
    for (const auto& address : allowed) names.push_back(address.to_string());
    front->warning_ = fmt::format(
        "warning: OSC on udp://{} can be reached from other machines; only messages from {} are accepted, "
        "and UDP senders can be spoofed",
        endpoint_text(local), fmt::join(names, ", "));
  }
  return front;
}

// The reply callback captures `this`, so the object must stay at its address for as long as the
// handler lives; open() hands it out only behind a unique_ptr. `engine` and `out` come from the
// caller and must outlive the reader thread.
OscFront::OscFront(vorla::FileDescriptor socket, vorla::FileDescriptor wake, Endpoint local,
                   std::vector<ip::address> allowed, std::vector<MapRule> rules, vorla::commands::Sink& engine,
                   std::ostream& out)
    : socket_(std::move(socket)),
      wake_(std::move(wake)),
      local_(local),
      allowed_(std::move(allowed)),
      handler_(std::move(rules), engine, out,
               [this](std::span<const std::byte> packet, const Endpoint& to) { send_reply(packet, to); }) {}

// A front that was never started has no thread to stop. Otherwise the write makes wake_ readable,
// poll() in run() returns and the thread ends. The join must come before the members are
// destroyed, since the reader uses the sockets and the handler until then.
OscFront::~OscFront() {
  if (!reader_.joinable()) return;
  const std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
  reader_.join();
}

// A second call while the thread exists does nothing, so there is one reader at most.
void OscFront::start() {
  if (!reader_.joinable()) reader_ = std::thread([this] { run(); });
}

// An empty list accepts every sender, which open() permits only for a loopback address. Only the
// address is compared, so a sender may use any port.
bool OscFront::allowed(const Endpoint& from) const {
  if (allowed_.empty()) return true;
  const ip::address sender = without_v4_mapping(from.address());
  return std::find(allowed_.begin(), allowed_.end(), sender) != allowed_.end();
}

void OscFront::send_reply(std::span<const std::byte> packet, const Endpoint& to) {
  // Never waits: a reply that finds the send buffer full is lost, as UDP may lose it anyway.
  if (::sendto(socket_.get(), packet.data(), packet.size(), MSG_DONTWAIT, to.data(),
               static_cast<socklen_t>(to.size())) < 0) {
    support::log::error(TARGET, "OSC reply to {} failed: {}", sender_text(to), std::strerror(errno));
  }
}

// Sleeps in poll() until a datagram, the stop or a due refusal count, then drains the socket. The
// handler's refusal state is used from this thread alone, so it needs no lock.
void OscFront::run() {
  ::pthread_setname_np(::pthread_self(), "sorvane_osc");
  std::vector<std::byte> buffer(DATAGRAM_BYTES);
  std::array<pollfd, 2> waiting{{{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
  for (;;) {
    // Waits no longer than until held-back refusals are due to be counted in the log.
    int timeout_ms = -1;
    if (const auto due = handler_.next_count_due()) {
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and make poll()
      // spin until the time came. The clamp turns an overdue time into 0 and wakes at least once a
      // second while a count is pending.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - PacketHandler::Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, 1000));
    }
    const int ready = ::poll(waiting.data(), waiting.size(), timeout_ms);
    handler_.write_due_counts(PacketHandler::Clock::now());
    if (ready < 0) {
      if (errno == EINTR) continue;
      support::log::error(TARGET, "OSC reader stopped: {}", std::strerror(errno));
      return;
    }
    // Checked before the socket, so a stop wins over datagrams that are still waiting.
    if (waiting[1].revents != 0) return;
    if (ready == 0) continue;
    // Everything that is waiting, then back to poll (which also hears the stop).
    for (;;) {
      Endpoint from;
      // recvfrom takes the capacity in and gives the real size out through this variable, so it is
      // set afresh for each datagram.
      socklen_t from_size = static_cast<socklen_t>(from.capacity());
      const ssize_t received = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0, from.data(), &from_size);
      if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        // An earlier reply's destination may report itself unreachable; the next datagram is fine.
        if (errno == ECONNREFUSED) continue;
        support::log::error(TARGET, "OSC receive failed: {}", std::strerror(errno));
        break;
      }
      from.resize(from_size);
      const std::span<const std::byte> packet(buffer.data(), static_cast<std::size_t>(received));
      // Checked before the packet is parsed. A packet refused here raises the handler's refused
      // counter but not its packets counter, which only handle() raises.
      if (!allowed(from)) {
        handler_.refuse_packet(from, "not an allowed sender");
        continue;
      }
      handler_.handle(packet, from);
    }
  }
}

// The warning and the log line come before start(), so they are out before the reader handles its
// first packet. On failure the error goes back to the caller and no thread has been started.
std::expected<std::unique_ptr<OscFront>, StartError> start_front(const OscOptions& options) {
  // The line stream serves the front for the rest of the process, and is never destroyed: an exit
  // may run static destructors while the reader still works.
  static std::ostream* out = standard_streams::open_thread_output().release();
  support::log::install_from_env();
  auto front = OscFront::open(options, engine_sink(), *out);
  if (!front) return front;
  if ((*front)->warning()) std::cerr << *(*front)->warning() << std::endl;
  support::log::info(TARGET, "OSC on udp://{}", endpoint_text((*front)->local_endpoint()));
  (*front)->start();
  return front;
}

}  // namespace sorvane_cli::osc
