// Fuzzes the REST server and the panel's routes without sockets: the input is what a client
// sends on a connection, and respond() gives the bytes the server would write for it. Nothing may
// crash; a reply is one well-formed HTTP response (after a "100 Continue" when one was asked for,
// which stands alone while the body is still short) whose headers hold no byte of the request that
// could split them, whose Content-Length is the body's, and which is the same every time for the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory_file.hpp"
#include "sorvane_cli/http_exchange.hpp"
#include "vorla/commands.hpp"

namespace {

using fuzzing::check;
namespace commands = vorla::commands;

// Takes every command as if no album were loaded; meters for names of even length.
class NullSink final : public commands::Sink {
 public:
  commands::Outcome send(const commands::Command&) override {
    return std::unexpected(commands::NotSent{commands::NotSentReason::NoAlbum, std::nullopt});
  }
  std::vector<commands::Outcome> send_with_album(std::span<const commands::Command> sent) override {
    return std::vector<commands::Outcome>(sent.size(), send(commands::Pause{}));
  }
  std::optional<vorla::metering::RMSData> track_meter(const std::string& name) override {
    if (name.size() % 2 == 1) return std::nullopt;
    return vorla::metering::RMSData{{0, 512}, -6.0f};
  }
};

// One response from the start of `bytes`; what follows it, or nothing when it is malformed.
std::optional<std::string_view> check_response(std::string_view bytes) {
  check(bytes.starts_with("HTTP/1.1 ") || bytes.starts_with("HTTP/1.0 "));
  const std::size_t head_end = bytes.find("\r\n\r\n");
  check(head_end != std::string_view::npos);
  const std::string_view head = bytes.substr(0, head_end + 2);
  const unsigned status = static_cast<unsigned>((head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0'));
  check(status >= 100 && status <= 599 && head[12] == ' ');
  std::optional<std::size_t> length;
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    for (char c : line) check(c != '\r' && c != '\n' && c != '\0');
    const std::size_t colon = line.find(": ");
    check(colon != std::string_view::npos && colon > 0);
    if (line.starts_with("Content-Length: ")) {
      check(!length);
      length = std::stoul(std::string(line.substr(16)));
    }
    at = end + 2;
  }
  std::string_view rest = bytes.substr(head_end + 4);
  if (status == 100) {
    check(!length);
    return rest;
  }
  check(length.has_value() && *length <= rest.size());
  return rest.substr(*length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sorvane_cli::server::OwnAddress own = sorvane_cli::server::own_address(9744);
  static NullSink sink;
  static std::ostream out(nullptr);  // route lines go nowhere
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::string reply = sorvane_cli::http_exchange::respond(request, own, sink, out);
  check(reply == sorvane_cli::http_exchange::respond(request, own, sink, out));
  if (reply.empty()) return 0;  // the server would wait for more
  std::optional<std::string_view> rest = check_response(reply);
  // After a "100 Continue" the reply follows once the body is in; a body still short gets nothing.
  if (reply.starts_with("HTTP/1.1 100 ") && !rest->empty()) rest = check_response(*rest);
  check(rest && rest->empty());
  return 0;
}
