/*
 * Answers the JSON control routes under /api. The entry point matches the request's path and
 * method against a fixed table and runs that row's handler. A handler that takes a body decodes it
 * first, then checks the request against the engine's state and the accepted ranges, and only then
 * sends a command, so a bad request is refused before it reaches the engine. Commands go out
 * through the sink, state comes back through the reads interface, and a command the sink refuses
 * is turned into an HTTP status. Success and refusal alike are JSON objects, a refusal carrying
 * its text under "error".
 */
#include "sorvane_cli/api/api.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "sorvane_check/checks.hpp"
#include "sorvane_check/output.hpp"
#include "sorvane_cli/engine_sink.hpp"
#include "sorvane_cli/panel/panel.hpp"
#include "sorvane_cli/rest_bodies.hpp"
#include "support/json_writer.hpp"
#include "support/text.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace sorvane_cli::api {
namespace {

namespace commands = vorla::commands;
using server::ContentKind;
using server::Reply;
using support::json::Writer;
using vorla_descriptions::UpdateFlags;

Reply json(unsigned status, std::string body) { return Reply{status, ContentKind::Json, std::move(body)}; }

Reply error(unsigned status, std::string_view text) {
  Writer w;
  w.begin_object().key("error").string(text).end_object();
  return json(status, std::move(w).take());
}

Reply no_album() { return error(409, "no album is loaded"); }

// Maps a refused command to a status: 409 when no album is loaded, 503 for every other reason.
// Reasons that deserve another answer must be caught by the caller first, as load does with
// LoadFailed and engine_update with NoTrigger.
Reply not_sent(const commands::NotSent& why) {
  if (why.reason == commands::NotSentReason::NoAlbum) return no_album();
  // The mixer's channel full or gone: the engine is there but cannot take it now.
  return error(503, commands::describe(why));
}

// A message with the plain route's text, for clients that show it.
Reply done(std::string_view message, auto&& more) {
  // The object is still open when `more` runs, so `more` may add keys after "message" but must
  // leave the closing to this function.
  Writer w;
  w.begin_object().key("message").string(message);
  more(w);
  w.end_object();
  return json(200, std::move(w).take());
}
Reply done(std::string_view message) {
  return done(message, [](Writer&) {});
}

// The value of one hex digit in either case, or -1 for any other character; form_decode relies on
// the -1 to recognise a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-encoded text: "a%20b+c" becomes "a b c". A '%' without two hex digits after it is
// kept as it stands, so "50%" and "%zz" pass through unchanged rather than failing.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // Two digits make one byte: "%2F" gives 2 * 16 + 15 = 47, which is '/'. Bytes are appended
      // singly, so a multi-byte UTF-8 character is put together from its successive escapes.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The target up to its query or fragment: "/api/check?albumDirectory=x" gives "/api/check". With
// neither present, find_first_of returns npos and the whole target is kept.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// The body decoded by `decode`, or the refusal: a Content-Type other than JSON, an unread body or
// one that does not decode.
template <typename Decode>
auto read_body(const Request& request, Decode decode)
    -> std::expected<typename decltype(decode(std::string_view{}))::value_type, Reply> {
  if (request.content_type && !server::is_json_content_type(*request.content_type)) {
    // Only a Content-Type that is present and wrong is refused; a request without the header goes
    // on to the decoder.
    return std::unexpected(error(415, "the body must be application/json"));
  }
  if (!request.body) return std::unexpected(error(400, "request body read error: " + request.body.error()));
  auto decoded = decode(*request.body);
  if (!decoded) return std::unexpected(error(400, decoded.error()));
  return std::move(*decoded);
}

// Refuses NaN and both infinities and returns the refusal text, or nothing when both values pass.
// It sets no range.
std::optional<std::string> check_values(float value, float value2) {
  if (!std::isfinite(value) || !std::isfinite(value2)) return "the values must be finite numbers";
  return std::nullopt;
}

// A plug-in parameter word's update code, as the mixer reads it.
bool known_parameter(std::int32_t id) {
  // The cast to unsigned comes before the mask, so a negative id is judged by its bit pattern.
  // Bits outside the mask have no say in whether the id is known.
  return vorla_descriptions::parameter_update_from_i64(static_cast<std::uint32_t>(id) & UpdateFlags::UPDATE_MASK)
      .has_value();
}
// A settings word's update code: 1-6 or 8-13.
bool known_setting(std::int32_t id) {
  const std::uint32_t code = static_cast<std::uint32_t>(id) & UpdateFlags::UPDATE_MASK;
  return (code >= 1 && code <= 6) || (code >= 8 && code <= 13);
}

// Serves both play and addAlbum, which differ in the progress line, the reply text and the Resume
// that follows the load.
Reply load(const Request& request, commands::Sink& engine, std::ostream& out, bool play) {
  auto body = read_body(request, rest::decode_play_request);
  if (!body) return std::move(body.error());
  const std::string& directory = body->album_directory;
  out << (play ? directory : "Adding " + directory) << '\n' << std::flush;
  auto loaded = engine.send(commands::LoadAlbum{directory});
  if (!loaded) {
    // Checked ahead of not_sent, which would report 503: an album that cannot be loaded is a fault
    // in what was asked for, not a busy engine.
    if (loaded.error().reason == commands::NotSentReason::LoadFailed) return error(422, commands::describe(loaded.error()));
    return not_sent(loaded.error());
  }
  // Resume is sent only once the load has succeeded. If it is refused, the reply is that refusal,
  // although the load has already been carried out.
  if (play) {
    if (auto resumed = engine.send(commands::Resume{}); !resumed) return not_sent(resumed.error());
  }
  const std::vector<std::string> tracks = std::move(loaded->tracks);
  return done(play ? "Playing " + directory : "Added " + directory + " successfully", [&](Writer& w) {
    w.key("albumDirectory").string(directory).key("playing").boolean(play).key("tracks").begin_array();
    for (const std::string& track : tracks) w.string(track);
    w.end_array();
  });
}

// Pause and resume share one path. "playing" in the reply repeats what was asked for and is not
// read back from the engine.
Reply transport(commands::Sink& engine, Reads& reads, bool resume) {
  if (!reads.album_loaded()) return no_album();
  const auto sent = resume ? engine.send(commands::Resume{}) : engine.send(commands::Pause{});
  if (!sent) return not_sent(sent.error());
  return done(resume ? "Resumed Successfully" : "Paused Successfully",
              [&](Writer& w) { w.key("playing").boolean(resume); });
}

Reply engine_update(const Request& request, commands::Sink& engine) {
  auto body = read_body(request, rest::decode_engine_update);
  if (!body) return std::move(body.error());
  const auto input = server::sensor_input(body->update);
  if (!input) return error(422, "unknown update \"" + body->update + "\": one of V, A, L (or Vel, Velocity, ...)");
  commands::Command command;
  switch (*input) {
    case server::SensorInput::Velocity: command = commands::Velocity{body->value}; break;
    case server::SensorInput::Acceleration: command = commands::Acceleration{body->value}; break;
    case server::SensorInput::Location:
      // value2 matters only here; a velocity or an acceleration that carries one is accepted and
      // the extra number ignored.
      if (!body->value2) return error(422, "a location needs value2, the latitude");
      // The order is longitude first: value 10 with value2 50 means latitude 50, longitude 10.
      command = commands::Location{{.latitude = *body->value2, .longitude = body->value}};
      break;
  }
  if (auto refused = commands::validate(command)) return error(422, *refused);
  // One command goes in as a span of length one, and front() below takes its single outcome.
  const auto outcomes = engine.send_with_album(std::span<const commands::Command>(&command, 1));
  const commands::Outcome& sent = outcomes.front();
  if (!sent) {
    const bool location = *input == server::SensorInput::Location;
    // NoTrigger counts as success for a location only; any other refusal, or the same one for
    // another input, becomes an error reply.
    if (!(location && sent.error().reason == commands::NotSentReason::NoTrigger)) return not_sent(sent.error());
    // A reading outside any new place is taken all the same: it starts nothing.
    return done("Engine Updated Successfully", [](Writer& w) { w.key("enteredLocation").boolean(false); });
  }
  return done("Engine Updated Successfully", [&](Writer& w) {
    if (*input == server::SensorInput::Location) w.key("enteredLocation").boolean(true);
  });
}

// Serves trackUpdate and trackSettingUpdate; `settings` selects both the id check and the command.
// The checks run in a fixed order that decides which refusal a client sees: body, album (409),
// track (404), then id and values (422).
Reply track_update(const Request& request, commands::Sink& engine, Reads& reads, bool settings) {
  auto body = read_body(request, rest::decode_track_update);
  if (!body) return std::move(body.error());
  if (!reads.album_loaded()) return no_album();
  if (!reads.has_track(body->track_name)) return error(404, "no track \"" + body->track_name + "\" in the album");
  if (settings ? !known_setting(body->parameter_id) : !known_parameter(body->parameter_id)) {
    return error(422, fmt::format("parameterId {:#x} names no {} update", body->parameter_id,
                                  settings ? "settings" : "plug-in parameter"));
  }
  if (auto refused = check_values(body->value[0], body->value[1])) return error(422, *refused);
  // The whole word is sent, not just the masked code that was checked, so its other bits reach the
  // engine too.
  const auto word = static_cast<std::uint32_t>(body->parameter_id);
  const auto sent =
      settings ? engine.send(commands::TrackSettings{body->track_name, word, body->value[0], body->value[1]})
               : engine.send(commands::TrackPlugInParams{body->track_name, word, body->value[0], body->value[1]});
  // The album was checked in a separate step, so the send can still be refused and its outcome has
  // to be looked at.
  if (!sent) return not_sent(sent.error());
  return done(body->track_name + " updated Successfully");
}

Reply track_meter(const Request& request, commands::Sink& engine, Reads& reads) {
  auto body = read_body(request, rest::decode_track_meter);
  if (!body) return std::move(body.error());
  if (!reads.album_loaded()) return no_album();
  if (!reads.has_track(body->track_name)) return error(404, "no track \"" + body->track_name + "\" in the album");
  const auto meter = engine.track_meter(body->track_name);
  Writer w;
  w.begin_object().key("trackName").string(body->track_name).key("level");
  // A track that has not played yet, or is Dormant, has no level.
  if (meter && std::isfinite(meter->level)) {
    // JSON has no way to write NaN or infinity, so only a finite level is written as a number.
    w.number(meter->level);
  } else {
    w.null();
  }
  // Without a meter the array is still written, empty, so the reply keeps the same keys.
  w.key("positions").begin_array();
  if (meter) {
    for (std::uint64_t position : meter->positions) w.number(position);
  }
  w.end_array().end_object();
  return json(200, std::move(w).take());
}

// Runs the album checks on the directory named in the query. The status is 200 whatever the report
// finds; 400 means only that the parameter is missing or empty.
Reply check(const Request& request) {
  const auto directory = query_parameter(request.target, "albumDirectory");
  if (!directory || directory->empty()) return error(400, "albumDirectory is missing from the query");
  std::string report = sorvane_check::json_report(sorvane_check::check_album(*directory));
  while (!report.empty() && report.back() == '\n') report.pop_back();
  return json(200, std::move(report));
}

enum class Method : std::uint8_t { Get, Post };

struct ApiRoute {
  std::string_view path;
  Method method;
  // A plain function pointer, so the lambdas in the table must stay without captures.
  Reply (*run)(const Request&, commands::Sink&, Reads&, std::ostream&);
};

// Paths are compared exactly and each appears once. A second method on the same path would need
// more than a new row, because answer() stops at the first row whose path matches.
const ApiRoute ROUTES[] = {
    {"/api/status", Method::Get,
     [](const Request&, commands::Sink&, Reads& reads, std::ostream&) { return json(200, reads.status_json()); }},
    {"/api/album", Method::Get,
     [](const Request&, commands::Sink&, Reads& reads, std::ostream&) {
       if (!reads.album_loaded()) return no_album();
       return json(200, reads.album_json());
     }},
    {"/api/check", Method::Get,
     [](const Request& r, commands::Sink&, Reads&, std::ostream&) { return check(r); }},
    {"/api/play", Method::Post,
     [](const Request& r, commands::Sink& e, Reads&, std::ostream& out) { return load(r, e, out, true); }},
    {"/api/addAlbum", Method::Post,
     [](const Request& r, commands::Sink& e, Reads&, std::ostream& out) { return load(r, e, out, false); }},
    {"/api/pause", Method::Post,
     [](const Request&, commands::Sink& e, Reads& reads, std::ostream&) { return transport(e, reads, false); }},
    {"/api/resume", Method::Post,
     [](const Request&, commands::Sink& e, Reads& reads, std::ostream&) { return transport(e, reads, true); }},
    {"/api/engineUpdate", Method::Post,
     [](const Request& r, commands::Sink& e, Reads&, std::ostream&) { return engine_update(r, e); }},
    {"/api/trackUpdate", Method::Post,
     [](const Request& r, commands::Sink& e, Reads& reads, std::ostream&) { return track_update(r, e, reads, false); }},
    {"/api/trackSettingUpdate", Method::Post,
     [](const Request& r, commands::Sink& e, Reads& reads, std::ostream&) { return track_update(r, e, reads, true); }},
    {"/api/trackMeter", Method::Post,
     [](const Request& r, commands::Sink& e, Reads& reads, std::ostream&) { return track_meter(r, e, reads); }},
};

// Reply::headers is a view, so these lines must outlive every reply that points to them; string
// literals do.
constexpr std::string_view ALLOW_GET = "Allow: GET\r\n";
constexpr std::string_view ALLOW_POST = "Allow: POST\r\n";

// Reads the live engine's mirror. Each call takes its own EngineView, so two calls in a row may
// see different states.
class EngineReads final : public Reads {
 public:
  bool album_loaded() override { return EngineView()->mirror().album.has_value(); }
  bool has_track(std::string_view name) override {
    // The view is a named local because `album` refers into the mirror and must not outlive it; a
    // temporary view would be gone after the next statement.
    const EngineView engine;
    const auto& album = engine->mirror().album;
    return album && std::ranges::any_of(album->tracks, [&](const auto& track) { return track.tag == name; });
  }
  std::string status_json() override { return panel::status_json(*EngineView()); }
  std::string album_json() override {
    // Copied under the lock, written after it (the rules are read from the meter table).
    std::optional<vorla::engine::AlbumMirror> album = EngineView()->mirror().album;
    return panel::album_json(album);
  }
};

}  // namespace

// Created on first use and never deleted, so the reference stays valid even while static objects
// are being destroyed at exit.
Reads& engine_reads() {
  static EngineReads* reads = new EngineReads;
  return *reads;
}

// The slash is part of the prefix, so "/api/play" and "/api?x=1" belong here but "/apix" does not.
// "/api" itself has no row in the table and gets the 404.
bool is_api_target(std::string_view target) {
  const std::string_view path = path_of(target);
  return path == "/api" || path.starts_with("/api/");
}

// Returns the first parameter called `name`, decoded: nothing when it is absent, an empty string
// when it stands without '='. Repeats after the first are ignored.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  // The fragment is cut first, so a '?' after '#' does not start a query.
  target = target.substr(0, target.find('#'));
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Advanced before the name is compared, so the `continue` below cannot loop on the same pair.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto equals = pair.find('=');
    // Splitting comes before decoding, so an escaped '&' or '=' stays part of its value: "a=1%262"
    // gives "1&2".
    if (form_decode(pair.substr(0, equals)) != name) continue;
    return equals == std::string_view::npos ? std::string{} : form_decode(pair.substr(equals + 1));
  }
  return std::nullopt;
}

Reply answer(const Request& request, commands::Sink& engine, Reads& reads, std::ostream& out) {
  const std::string_view path = path_of(request.target);
  for (const ApiRoute& route : ROUTES) {
    if (route.path != path) continue;
    // The path is known but the method is not the one it takes: 405 with a matching Allow header,
    // rather than the 404 of an unknown path.
    if (request.method != (route.method == Method::Get ? "GET" : "POST")) {
      Reply refused = error(405, fmt::format("{} takes {} only", route.path, route.method == Method::Get ? "GET" : "POST"));
      refused.headers = route.method == Method::Get ? ALLOW_GET : ALLOW_POST;
      return refused;
    }
    return route.run(request, engine, reads, out);
  }
  return error(404, fmt::format("no route {} (see docs/openapi.yaml)", path));
}

}  // namespace sorvane_cli::api
