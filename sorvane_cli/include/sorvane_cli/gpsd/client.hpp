#pragma once
// The gpsd front end: a client of gpsd's JSON protocol on a thread of its own, which turns the
// position reports into location and velocity readings for the engine, beside whichever mode the
// program runs in. It never holds the engine lock while it waits on the socket, and it keeps the
// connection: when gpsd is absent or goes away, one warning says so and it tries again after a
// Backoff.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane_cli/gpsd/fixes.hpp"
#include "vorla/commands.hpp"

namespace sorvane_cli::gpsd {

inline constexpr std::string_view DEFAULT_ADDRESS = "127.0.0.1:2947";

struct Address {
  std::string host;  // a name or a numeric address (IPv6 without its brackets)
  std::uint16_t port = 0;
  std::string text() const;  // host:port, [v6]:port
};

// HOST:PORT or [IPv6]:PORT; the empty text is DEFAULT_ADDRESS.
std::expected<Address, std::string> parse_address(std::string_view text);

// The longest report line taken; a longer one is skipped, with one line in the log.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// Cuts received bytes into lines (without "\n" or "\r\n"); a line longer than the limit is
// dropped up to its newline and reported once.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = MAX_LINE_BYTES) : max_(max_line_bytes) {}

  // Calls on_line(std::string_view) for every line completed by `bytes` and on_too_long() once
  // for every line over the limit.
  template <typename OnLine, typename OnTooLong>
  void append(std::string_view bytes, OnLine&& on_line, OnTooLong&& on_too_long) {
    while (!bytes.empty()) {
      const auto newline = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, newline);
      if (!dropping_) {
        if (partial_.size() + piece.size() > max_) {
          partial_.clear();
          dropping_ = true;
          on_too_long();
        } else {
          partial_.append(piece);
        }
      }
      if (newline == std::string_view::npos) return;
      if (!dropping_) {
        std::string_view line = partial_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
      }
      partial_.clear();
      dropping_ = false;
      bytes.remove_prefix(newline + 1);
    }
  }

 private:
  std::size_t max_;
  std::string partial_;
  bool dropping_ = false;
};

// Where readings go, on the client's thread.
using ReadingSink = std::function<void(const Reading&)>;

// The place the listener is in now, for the info line.
using PlaceQuery = std::function<std::optional<std::uint32_t>()>;

// What the command line sets: the fix filter's bounds, and where the walk is moved to begin.
struct ClientOptions {
  support::fix_filter::Options filter;
  std::optional<support::geo::Position> start_at;
};

// Reads gpsd at an address for as long as it lives, on a thread of its own ("sorvane_gpsd"):
// fixes go through a FixFollower and a RateLimiter to the sink. Log lines (target
// "sorvane_cli::gpsd"): one warning per outage, info on connecting, on the first fix and when the
// fix is lost (with the count of fixes the filter dropped), one warning for each report that cannot
// be read, debug for each fix dropped.
class GpsdClient {
 public:
  GpsdClient(Address address, ReadingSink sink, ClientOptions options = {});
  ~GpsdClient();  // ends the connection and the thread
  GpsdClient(const GpsdClient&) = delete;
  GpsdClient& operator=(const GpsdClient&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The commands a reading becomes, location then velocity, after the range checks of our own
// front ends: a position out of range drops the whole reading, a velocity out of range only
// itself, each with a warning saying why.
std::vector<vorla::commands::Command> commands_for(const Reading& reading);

// The client of --gpsd: each reading becomes a location and then a velocity command, applied
// under one hold of the engine; while no album is loaded readings are passed over, as the engine
// would only drop them, each with an error line. At info level at most one line a second says
// what the player got: the position, the speed and where it came from, and the place the listener
// is in (asked of `place`, when given). The program's sink creates the engine first, which
// installs the logger, so that the client's first lines are not lost.
std::unique_ptr<GpsdClient> start_front_end(const Address& address, vorla::commands::Sink& engine,
                                            const ClientOptions& options = {}, PlaceQuery place = {});

}  // namespace sorvane_cli::gpsd
