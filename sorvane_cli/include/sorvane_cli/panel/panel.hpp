#pragma once
// The control panel the REST server serves to browsers: its pages (embedded in the program at
// build time), and the read routes GET /status, /album and /events. The routes read the engine's
// mirror and the meter table and never wait on the mixer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sorvane_cli/server_routes.hpp"
#include "vorla/engine.hpp"

namespace sorvane_cli::panel {

// One embedded file: its path under /ui/ and its bytes.
struct Asset {
  std::string_view path;  // "index.html", "panel.js", ...
  std::string_view content_type;
  std::string_view bytes;
};
// Every embedded file (generated at build time from sorvane_cli/web).
std::span<const Asset> assets();
const Asset* find_asset(std::string_view path);

enum class PageKind : std::uint8_t { Redirect, Asset, Album, Status, Events };
struct Page {
  PageKind kind = PageKind::Redirect;
  const Asset* asset = nullptr;  // for PageKind::Asset
};

// The panel page a request asks for: GET on /, /ui (and /ui/<file>), /album, /status or /events.
// Any other method or path is left to the REST routes, whose refusals stand.
std::optional<Page> page_for(std::string_view method, std::string_view target);

// A page's reply; every one carries the policy of `own` and is not cached.
server::Reply redirect_reply(const server::OwnAddress& own);
server::Reply asset_reply(const Asset& asset, const server::OwnAddress& own);
server::Reply json_reply(std::string json, const server::OwnAddress& own);
server::Reply not_found_reply(const server::OwnAddress& own);
// The 9th event stream at once is refused.
server::Reply too_many_streams_reply(const server::OwnAddress& own);
// The header block that opens an event stream (the events follow until the connection closes).
std::string event_stream_head(const server::OwnAddress& own);

inline constexpr std::size_t MAX_EVENT_STREAMS = 8;

// {"playing":..,"album":..,"velocity":..,"acceleration":..,"location":..,"locationId":..,"sampleRate":..}
std::string status_json(const vorla::engine::VorlaEngine& engine);
// The loaded album with each track's current rules, or null.
// (A copy taken under the engine lock: the tracks' reported rules are read from the meter table
// after it is released, so no thread holds both locks.)
std::string album_json(const std::optional<vorla::engine::AlbumMirror>& album);
// {"a.wav":{"level":..,"positions":[..],"state":"..","fired":[..]},..}: every track the meter table
// knows; "fired" (a leader whose triggers fired) gives each trigger's last firing or null.
std::string meters_json();

// One event of a stream: "event: <name>\ndata: <json>\n\n".
std::string event_text(std::string_view name, std::string_view json);
// The snapshot event of a stream: {"status":<status_json>,"tracks":<meters_json>}.
std::string meters_event(std::string_view status, std::string_view tracks);

}  // namespace sorvane_cli::panel
