/*
 * Turns one REST request into an engine command and a reply, in two steps. `route` matches the
 * first path segment against a fixed table and decodes the body, giving either a typed `Route` or,
 * through `refusal`, the one error reply that best explains why no entry took it. `handle` then
 * sends the matching command to the engine sink and prints progress lines to the given stream. The
 * checks on origin, host, fetch site and transfer coding stand apart: neither step calls them, so
 * whoever drives this code has to apply them first.
 */
#include "sorvane_cli/server_routes.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "support/json_writer.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace sorvane_cli::server {
namespace {

constexpr std::string_view TARGET = "sorvane_cli";

// ASCII only: header values and URI schemes are compared without regard to the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test has to come first: `std::equal` is given no end for `b`, so a shorter `b` would be
// read past its end.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Returns -1 for anything that is not a hex digit, which `percent_decode` tests before combining
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A segment with a broken escape is kept as sent: no route word holds a '%', so it matches none.
std::string percent_decode(std::string_view segment) {
  std::string decoded;
  decoded.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      decoded += segment[i];
      continue;
    }
    // Both digits must lie inside the segment. In "a%4" the '%' is at 1 and 1 + 2 reaches the size
    // 3, so the text comes back as sent; in "%41" 0 + 2 is below 3 and decoding goes on.
    if (i + 2 >= segment.size()) return std::string(segment);
    const int high = hex_value(segment[i + 1]);
    const int low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::string(segment);
    // "%41" gives 4 * 16 + 1 = 65, the letter 'A'. Skipping the two digits keeps this a single
    // pass: "%2541" becomes "%41" and is not decoded again.
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// Status 200 does not mean the command worked: `handle` also uses this for a failed album load and
// for an unknown sensor word, so a client has to read the text.
Reply text(std::string body) { return Reply{200, ContentKind::Text, std::move(body)}; }

Reason reason(ReasonKind kind, std::string detail = {}) { return Reason{kind, std::move(detail)}; }

// The Content-Type rule, the body read and the decode, in that order.
template <typename Decode>
auto read_body(const RestRequest& request, Decode decode)
    -> std::expected<typename decltype(decode(std::string_view{}))::value_type, Reason> {
  if (request.content_type && !is_json_content_type(*request.content_type)) {
    // Only a Content-Type that is present and wrong is refused; a request without one goes on to
    // the decoder. Since this test is first, a wrong type is reported as 415 even when the body is
    // broken too.
    return std::unexpected(reason(ReasonKind::UnsupportedMediaType));
  }
  if (!request.body) return std::unexpected(reason(ReasonKind::BodyReadError, request.body.error()));
  auto decoded = decode(*request.body);
  if (!decoded) {
    // Logged before the next line moves the error text away into the reason.
    support::log::debug(TARGET, "request json body error: {}", decoded.error());
    return std::unexpected(reason(ReasonKind::BodyDeserializeError, std::move(decoded.error())));
  }
  return std::move(*decoded);
}

// `RouteType` is named by the caller because it cannot be told from the decoder: "play" and
// "addAlbum" share one, as do "trackUpdate" and "trackSettingUpdate". The type chosen here is what
// later selects the branch in `handle`.
template <typename RouteType, typename Decode>
std::expected<Route, Reason> accept_with_body(const RestRequest& request, Decode decode) {
  auto body = read_body(request, decode);
  if (!body) return std::unexpected(std::move(body.error()));
  return Route{RouteType{std::move(*body)}};
}

// One row of the route table. `accept` is a plain function pointer, so the lambdas in the table
// must capture nothing; it runs only once the method and the word have passed.
struct RouteDefinition {
  std::string_view word;
  bool post_only;
  std::expected<Route, Reason> (*accept)(const RestRequest&);
};

// The size must match the number of rows. A row left out would be zero-filled, with an empty word
// that matches the target "/" and a null `accept` that `route` would then call. Words are unique,
// so at most one row can decode a given request.
constexpr std::array<RouteDefinition, 8> ROUTES{{
    {"play", true,
     [](const RestRequest& r) { return accept_with_body<PlayRoute>(r, rest::decode_play_request); }},
    {"addAlbum", false,
     [](const RestRequest& r) { return accept_with_body<AddAlbumRoute>(r, rest::decode_play_request); }},
    {"pause", false, [](const RestRequest&) -> std::expected<Route, Reason> { return PauseRoute{}; }},
    {"resume", false, [](const RestRequest&) -> std::expected<Route, Reason> { return ResumeRoute{}; }},
    {"engineUpdate", false,
     [](const RestRequest& r) {
       return accept_with_body<EngineUpdateRoute>(r, rest::decode_engine_update);
     }},
    {"trackUpdate", false,
     [](const RestRequest& r) { return accept_with_body<TrackUpdateRoute>(r, rest::decode_track_update); }},
    {"trackSettingUpdate", false,
     [](const RestRequest& r) {
       return accept_with_body<TrackSettingUpdateRoute>(r, rest::decode_track_update);
     }},
    {"trackMeter", false,
     [](const RestRequest& r) { return accept_with_body<TrackMeterRoute>(r, rest::decode_track_meter); }},
}};

// Whether `challenger` (a later route's reason) beats `holder`.
bool outranks(const Reason& challenger, const Reason& holder) {
  // A 405 yields to any other reason, whichever came first, because the "play" row gives one to
  // every request that is not a POST, whatever its path. Otherwise the higher status wins, and on
  // a tie the earlier reason stays.
  const bool challenger_method = challenger.kind == ReasonKind::MethodNotAllowed;
  const bool holder_method = holder.kind == ReasonKind::MethodNotAllowed;
  if (challenger_method != holder_method) return holder_method;
  return status_of(challenger.kind) > status_of(holder.kind);
}

std::string reason_text(const Reason& reason) {
  switch (reason.kind) {
    case ReasonKind::NotFound:
      return {};
    case ReasonKind::MethodNotAllowed:
      return "HTTP method not allowed";
    case ReasonKind::UnsupportedMediaType:
      return "The request's content-type is not supported";
    case ReasonKind::BodyReadError:
      return "Request body read error: " + reason.detail;
    case ReasonKind::BodyDeserializeError:
      return "Request body deserialize error: " + reason.detail;
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return {};
}

void line(std::ostream& out, std::string_view text) {
  // Flushed at once: a controller reading our output through a pipe sees each step as it happens.
  out << text << '\n' << std::flush;
}

}  // namespace

// Gives the decoded first segment, or an empty string when there is none. "/play/x?y=1" gives
// "play", while "/" and "//play" both give an empty one.
std::string first_path_segment(std::string_view target) {
  std::string_view path;
  if (target.starts_with('/')) {
    path = target;
  } else {
    // The absolute form names the server first; its path starts after the authority.
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
      if (!istarts_with(target, scheme)) continue;
      const std::string_view rest = target.substr(scheme.size());
      const auto end = rest.find_first_of("/?#");
      if (end != std::string_view::npos && rest[end] == '/') path = rest.substr(end);
    }
  }
  path = path.substr(0, path.find_first_of("?#"));
  // Also covers targets of neither form, such as "*"; `remove_prefix` on an empty view would be
  // undefined.
  if (path.empty()) return {};
  path.remove_prefix(1);
  // The segment is cut out before it is decoded, so an escaped "%2F" or "%3F" becomes part of the
  // word instead of ending it.
  return percent_decode(path.substr(0, path.find('/')));
}

// Parameters are ignored: "application/json; charset=utf-8" passes. An empty value does not.
bool is_json_content_type(std::string_view content_type) {
  return iequals(support::trim(content_type.substr(0, content_type.find(';')), support::BLANKS), "application/json");
}

OwnAddress own_address(std::uint16_t port) {
  OwnAddress own;
  own.port = port;
  const std::string number = std::to_string(port);
  // The port is part of each name, so a Host of plain "localhost" will not match. Index 0 is the
  // numeric address in both arrays, and the origins are built from the hosts in the same order.
  own.hosts = {"127.0.0.1:" + number, "localhost:" + number};
  own.origins = {"http://" + own.hosts[0], "http://" + own.hosts[1]};
  const std::string sources = own.origins[0] + " " + own.origins[1];
  // Scripts, styles and connections from this server only; no inline code, no frames, no plug-ins.
  own.content_security_policy = "default-src 'none'; script-src " + sources + "; style-src " + sources +
                                "; connect-src " + sources + "; img-src " + sources +
                                " data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  // Each header line carries its own line ending, so `redirect_headers` can simply append another.
  // Keep the final "\r\n" when adding fields.
  own.page_headers = "Content-Security-Policy: " + own.content_security_policy +
                     "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n";
  own.redirect_headers = own.page_headers + "Location: /ui\r\n";
  return own;
}

const OwnAddress& default_address() {
  static const OwnAddress own = own_address(9744);
  return own;
}

bool allowed_origin_and_host(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                             const OwnAddress& own) {
  const auto one_of = [](std::string_view value, const std::array<std::string, 2>& allowed) {
    return iequals(value, allowed[0]) || iequals(value, allowed[1]);
  };
  if (origin && !one_of(*origin, own.origins)) return false;
  if (host && !one_of(*host, own.hosts)) return false;
  return true;
}

// An empty value passes; "same-site" and "cross-site" are both refused.
bool allowed_fetch_site(std::string_view sec_fetch_site) {
  return sec_fetch_site.empty() || iequals(sec_fetch_site, "same-origin") || iequals(sec_fetch_site, "none");
}

Reply forbidden_reply() { return Reply{403, ContentKind::Text, "Forbidden"}; }

Reply too_large_reply() { return Reply{413, ContentKind::Text, "Payload Too Large"}; }

// Codings are counted over all the values together, so two headers with one coding each are
// refused just like "chunked, identity". Empty list elements do not count: "chunked," passes, and
// so does no value at all.
bool acceptable_transfer_encoding(std::span<const std::string_view> values) {
  std::size_t codings = 0;
  bool known = true;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view coding = support::trim(value.substr(0, comma), support::BLANKS);
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      if (coding.empty()) continue;
      ++codings;
      known = known && (iequals(coding, "chunked") || iequals(coding, "identity"));
    }
  }
  return codings <= 1 && known;
}

Reply unsupported_transfer_encoding_reply() {
  return Reply{400, ContentKind::Text, "Bad Request: only the chunked Transfer-Encoding is supported"};
}

Reply missing_host_reply() { return Reply{400, ContentKind::Text, "Bad Request: Host header missing"}; }

unsigned status_of(ReasonKind kind) {
  switch (kind) {
    case ReasonKind::NotFound: return 404;
    case ReasonKind::MethodNotAllowed: return 405;
    case ReasonKind::UnsupportedMediaType: return 415;
    case ReasonKind::BodyReadError: return 400;
    case ReasonKind::BodyDeserializeError: return 400;
  }
  return 500;
}

// `chosen` points into the caller's span, so nothing is copied until the reply is built. The order
// of the reasons matters, since it settles ties. If all are NotFound the reply is a 404 without
// content.
Reply refusal(std::span<const Reason> reasons) {
  const Reason* chosen = nullptr;
  for (const Reason& candidate : reasons) {
    if (candidate.kind == ReasonKind::NotFound) continue;
    if (chosen == nullptr || outranks(candidate, *chosen)) chosen = &candidate;
  }
  if (chosen == nullptr) return Reply{404, ContentKind::None, {}};
  return Reply{status_of(chosen->kind), ContentKind::Text, reason_text(*chosen)};
}

std::variant<Route, Reply> route(const RestRequest& request) {
  const std::string segment = first_path_segment(request.target);
  std::array<Reason, ROUTES.size()> reasons;
  for (std::size_t i = 0; i < ROUTES.size(); ++i) {
    const RouteDefinition& definition = ROUTES[i];
    // Tested before the word, so a GET for an unknown path is answered 405 rather than 404, while
    // a GET for "addAlbum" with a bad body still gets the body's own error through `outranks`.
    if (definition.post_only && request.method != "POST") {
      reasons[i] = reason(ReasonKind::MethodNotAllowed);
      continue;
    }
    if (segment != definition.word) {
      reasons[i] = reason(ReasonKind::NotFound);
      continue;
    }
    auto accepted = definition.accept(request);
    if (accepted) return std::move(*accepted);
    reasons[i] = std::move(accepted.error());
  }
  // Reached only when no row accepted, and by then every element of `reasons` has been filled in.
  return refusal(reasons);
}

// Unlike the header comparisons this one is case-sensitive: "accel" gives nothing.
std::optional<SensorInput> sensor_input(std::string_view word) {
  if (word == "A" || word == "Accel" || word == "Acceleration") return SensorInput::Acceleration;
  if (word == "V" || word == "Vel" || word == "Velocity") return SensorInput::Velocity;
  if (word == "L" || word == "Loc" || word == "Location") return SensorInput::Location;
  return std::nullopt;
}

std::string meter_response_json(const std::string& track_name,
                                const std::optional<vorla::metering::RMSData>& meter) {
  support::json::Writer json;
  json.begin_object().key("data");
  if (meter) {
    // `raw` puts the text in as it is, so `to_json` must return a complete JSON value. Both keys
    // are written in either case, and exactly one of them is null.
    json.raw(vorla::metering::to_json(*meter)).key("error").null();
  } else {
    json.null().key("error").string("Meter unavailable for track " + track_name);
  }
  json.end_object();
  return std::move(json).take();
}

// Each branch must return a `Reply`, as `std::visit` needs one common type. Apart from album
// loads, the results of `send` are dropped, so those replies say the command was sent, not that it
// took effect.
Reply handle(const Route& accepted, vorla::commands::Sink& engine, std::ostream& out) {
  namespace command = vorla::commands;
  // The error's display text when the album did not load.
  const auto add_album = [&](const std::string& directory) -> std::expected<void, std::string> {
    auto loaded = engine.send(command::LoadAlbum{directory});
    if (!loaded) return std::unexpected(command::describe(loaded.error()));
    return {};
  };
  return std::visit(
      support::Overloaded{
          [&](const PlayRoute& play) {
            const std::string& directory = play.request.album_directory;
            line(out, directory);
            // Resume is sent only after the load succeeded; a failed load returns here and leaves
            // the paused or playing state alone.
            if (auto added = add_album(directory); !added) {
              return text("Could not play album: " + added.error());
            }
            (void)engine.send(command::Resume{});
            return text("Playing " + directory);
          },
          [&](const AddAlbumRoute& add) {
            const std::string& directory = add.request.album_directory;
            line(out, "Adding " + directory);
            if (auto added = add_album(directory); !added) {
              return text("Could not add album: " + added.error());
            }
            return text("Added " + directory + " successfully");
          },
          [&](const PauseRoute&) {
            line(out, "Pausing");
            (void)engine.send(command::Pause{});
            line(out, "Pause Called");
            return text("Paused Successfully");
          },
          [&](const ResumeRoute&) {
            line(out, "Resuming");
            (void)engine.send(command::Resume{});
            line(out, "Resume Called");
            return text("Resumed Successfully");
          },
          [&](const EngineUpdateRoute& route) {
            const rest::EngineUpdate& update = route.update;
            const auto input = sensor_input(update.update);
            if (!input) return text("Could not update engine type " + update.update);
            switch (*input) {
              case SensorInput::Acceleration:
                (void)engine.send(command::Acceleration{update.value});
                break;
              case SensorInput::Velocity:
                (void)engine.send(command::Velocity{update.value});
                break;
              case SensorInput::Location:
                // Checked before anything is sent, so a location without its latitude changes
                // nothing in the engine.
                if (!update.value2) return text("Could not update location: latitude not provided");
                // The body gives longitude ("value") first.
                (void)engine.send(command::Location{{.latitude = *update.value2, .longitude = update.value}});
                break;
            }
            return text("Engine Updated Successfully");
          },
          [&](const TrackUpdateRoute& route) {
            const rest::TrackUpdate& update = route.update;
            const auto [value, value2] = update.value;
            (void)engine.send(command::TrackPlugInParams{update.track_name,
                                                         static_cast<std::uint32_t>(update.parameter_id), value, value2});
            return text(update.track_name + " updated Successfully");
          },
          [&](const TrackSettingUpdateRoute& route) {
            const rest::TrackUpdate& update = route.update;
            // Same body shape as a track update; only the command differs, `TrackSettings` instead
            // of `TrackPlugInParams`.
            const auto [value, value2] = update.value;
            (void)engine.send(command::TrackSettings{update.track_name,
                                                     static_cast<std::uint32_t>(update.parameter_id), value, value2});
            return text(update.track_name + " updated Successfully");
          },
          [&](const TrackMeterRoute& route) {
            const std::string& name = route.request.track_name;
            // An unavailable meter is still a 200, with the explanation in the JSON's "error"
            // field.
            return Reply{200, ContentKind::Json, meter_response_json(name, engine.track_meter(name))};
          },
      },
      accepted);
}

}  // namespace sorvane_cli::server
