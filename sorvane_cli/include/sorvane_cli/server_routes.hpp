#pragma once
// The REST server's routing, refusals and handlers, kept free of sockets so they can be tested
// alone: a request is matched against the eight routes in order, and either one route accepts it
// with its decoded body or the reasons of all the routes become one refusal reply.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sorvane_cli/rest_bodies.hpp"
#include "vorla/commands.hpp"
#include "vorla/metering.hpp"

namespace sorvane_cli::server {

// What routing looks at. `body` holds the transport's error text when the body could not be read.
struct RestRequest {
  std::string_view method;  // "POST", "GET", ...
  std::string_view target;  // the request target as sent
  std::optional<std::string_view> content_type;
  std::expected<std::string_view, std::string> body;
};

struct PlayRoute {
  rest::PlayRequest request;
};
struct AddAlbumRoute {
  rest::PlayRequest request;
};
struct PauseRoute {};
struct ResumeRoute {};
struct EngineUpdateRoute {
  rest::EngineUpdate update;
};
struct TrackUpdateRoute {
  rest::TrackUpdate update;
};
struct TrackSettingUpdateRoute {
  rest::TrackUpdate update;
};
struct TrackMeterRoute {
  rest::TrackMeter request;
};

// The accepted route with its decoded body, in route order.
using Route = std::variant<PlayRoute, AddAlbumRoute, PauseRoute, ResumeRoute, EngineUpdateRoute,
                           TrackUpdateRoute, TrackSettingUpdateRoute, TrackMeterRoute>;

enum class ReasonKind : std::uint8_t {
  NotFound,
  MethodNotAllowed,
  UnsupportedMediaType,
  BodyReadError,
  BodyDeserializeError,
};

// Why one route declined; `detail` is the transport's or the JSON reader's message.
struct Reason {
  ReasonKind kind = ReasonKind::NotFound;
  std::string detail;
};

// Other: the reply names its own type in `content_type`.
enum class ContentKind : std::uint8_t { None, Text, Json, Other };

struct Reply {
  unsigned status = 200;
  ContentKind content = ContentKind::Text;
  std::string body;
  std::string_view content_type{};  // for ContentKind::Other
  std::string_view headers{};       // further header lines, each ending in CRLF
  bool operator==(const Reply&) const = default;
};

inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";

// The first segment of the request path, percent-decoded; empty when the target has none.
std::string first_path_segment(std::string_view target);
// Whether a Content-Type value names application/json, parameters aside.
bool is_json_content_type(std::string_view content_type);

unsigned status_of(ReasonKind kind);
// The refusal reply for the reasons of every route, in route order.
Reply refusal(std::span<const Reason> reasons);

// The server's own origins and Host values for the port it listens on (127.0.0.1 and localhost),
// and the Content-Security-Policy of the pages it serves, which allows those origins alone.
// Everything that names the server's own address is derived here, from the port.
struct OwnAddress {
  std::uint16_t port = 0;
  std::array<std::string, 2> origins;  // "http://127.0.0.1:9744", "http://localhost:9744"
  std::array<std::string, 2> hosts;    // "127.0.0.1:9744", "localhost:9744"
  std::string content_security_policy;
  // Header lines of every panel page: the policy, no sniffing, no caching; and the same with the
  // redirect from / to the panel.
  std::string page_headers;
  std::string redirect_headers;
};
OwnAddress own_address(std::uint16_t port);
// The default port's (9744), made once.
const OwnAddress& default_address();

// Requests a browser sends on behalf of another site are refused before any route sees them: an
// Origin other than this server's, or a Host other than its address, gets 403.
bool allowed_origin_and_host(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                             const OwnAddress& own = default_address());
// Browsers send no Origin with a plain GET from another page (an image, a link), but they do say
// where the request comes from: anything other than this origin or the user's own navigation is
// refused too. Clients that are not browsers send no such header.
bool allowed_fetch_site(std::string_view sec_fetch_site);
Reply forbidden_reply();
// A body beyond the read limit gets 413 and reaches no route.
Reply too_large_reply();

// The request's Transfer-Encoding values, every header of that name in order, are acceptable
// when they name no coding or exactly one, "chunked" or "identity": a body under any other
// coding (gzip, deflate, ...) would be read as if it were plain JSON.
bool acceptable_transfer_encoding(std::span<const std::string_view> values);
Reply unsupported_transfer_encoding_reply();
// An HTTP/1.1 request must name its Host.
Reply missing_host_reply();

// Tries the routes in order: the accepted route, or the refusal built from all their reasons.
std::variant<Route, Reply> route(const RestRequest& request);

enum class SensorInput : std::uint8_t { Acceleration, Velocity, Location };
// The sensor input an "update" word names, compared exactly.
std::optional<SensorInput> sensor_input(std::string_view word);

// {"data":...,"error":...}, compact.
std::string meter_response_json(const std::string& track_name,
                                 const std::optional<vorla::metering::RMSData>& meter);

// Runs the accepted route: progress lines to `out`, commands to `engine`, and the reply.
Reply handle(const Route& route, vorla::commands::Sink& engine, std::ostream& out);

}  // namespace sorvane_cli::server
