#pragma once
// What one OSC packet does: a message, or a bundle of them (bundles nest), applied in order at
// once, whatever the time tags say. Each message becomes a command for the engine and prints the
// lines the REST route of the same action prints; a reading out of range (vorla::commands::validate)
// is refused before it becomes a command. `/sorvane/meter` is answered with a packet for the sender. The mapped addresses of other senders
// become sensor readings (osc_map.hpp). A packet that is not well-formed OSC is refused whole; a
// message with an unknown address or the wrong arguments is refused on its own. Every refusal is
// counted and logged (target "sorvane_cli::osc"), and the log collapses a run of identical ones.
// Refusals of one kind from one sender are logged one a second at most: the first as it is, the
// ones that follow within the second as one line a second with their count and the last of them
// (a flood of distinct addresses would otherwise write a line each).
//
// Not thread-safe: one reader thread hands it every packet.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "sorvane_cli/osc/osc_map.hpp"
#include "support/rate_limited_report.hpp"
#include "vorla/commands.hpp"

namespace sorvane_cli::osc {

using Endpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::string_view TARGET = "sorvane_cli::osc";
// Bundles inside bundles deeper than this are refused: no sender needs it, and the bound keeps a
// packet's handling flat.
inline constexpr std::size_t MAX_BUNDLE_DEPTH = 8;
// Counts of refusals kept apart by sender and kind; the refusals of further senders share one
// count per kind, so that spoofed addresses cannot grow the table.
inline constexpr std::size_t MAX_REFUSAL_COUNTS = 256;

// Counts since the handler was made; read from any thread.
struct Counters {
  std::atomic<std::uint64_t> packets{0};   // datagrams handed to the handler
  std::atomic<std::uint64_t> messages{0};  // messages applied (each message of a bundle counts)
  std::atomic<std::uint64_t> refused{0};   // packets and messages refused
  std::atomic<std::uint64_t> replies{0};   // meter replies handed to the sender
};

class PacketHandler {
 public:
  // Sends one reply packet to `to`; the handler builds it.
  using SendReply = std::function<void(std::span<const std::byte> packet, const Endpoint& to)>;

  PacketHandler(std::vector<MapRule> rules, vorla::commands::Sink& engine, std::ostream& out, SendReply send_reply);

  void handle(std::span<const std::byte> packet, const Endpoint& from);
  // A packet that never reaches handle(), such as one from a sender that is not allowed.
  void refuse_packet(const Endpoint& from, std::string_view reason);

  using Clock = support::RateLimitedReport::Clock;
  // When the next count of held-back refusals is due; nothing when none is held back. The reader
  // waits no longer than this for packets, then calls write_due_counts.
  std::optional<Clock::time_point> next_count_due() const;
  // Logs the counts of held-back refusals that are due, and forgets senders quiet for a minute.
  void write_due_counts(Clock::time_point now);
  // The time refusals are taken at; steady_clock's unless a test sets another.
  void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

  const Counters& counters() const { return counters_; }

  // One message of a packet, as liblo read it.
  struct Message;

 private:
  void apply(const Message& message, const Endpoint& from);
  void apply_mapped(const Message& message, const Endpoint& from);
  void reply_meter(const Message& message, const Endpoint& from);
  void refuse_message(const Message& message, const Endpoint& from, std::string_view kind, std::string_view reason);
  // Counts and logs one refusal, of the given kind, whose line is `line` (see the top of the file).
  void refuse(const Endpoint& from, std::string_view kind, std::string line);

  // The refusals of one kind from one sender.
  struct RefusalCount {
    support::RateLimitedReport report;
    std::string sender;
    std::string last_held;  // the line of the latest refusal held back
    Clock::time_point last_line{};
  };
  void write_count(RefusalCount& count, const support::RateLimitedReport::Summary& summary, Clock::time_point now);

  std::vector<MapRule> rules_;
  vorla::commands::Sink& engine_;
  std::ostream& out_;
  SendReply send_reply_;
  Counters counters_;
  std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
  std::map<std::pair<std::string, std::string>, RefusalCount> refusal_counts_;  // by sender, kind
  std::string last_logged_;  // a repeat of it goes to the log, which folds repeats into a count
};

// The sender's address as the log shows it: IPv4 senders on a dual-stack socket without their
// IPv6 wrapping.
std::string sender_text(const Endpoint& from);

}  // namespace sorvane_cli::osc
