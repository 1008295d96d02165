/*
 * Works out which panel page a GET request asks for, and builds the HTTP replies, JSON texts and
 * server-sent events that answer it. page_for only classifies the request; the reply functions
 * then wrap a body with the headers held in OwnAddress. The status and album texts are built from
 * the engine's mirror, while meters_json reads the shared metering table under its mutex. The
 * write_ helpers append to a Writer whose key has already been written, so each must add exactly
 * one value. The two event functions put finished JSON into event-stream framing.
 */
#include "sorvane_cli/panel/panel.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "support/json_writer.hpp"
#include "vorla/metering.hpp"

namespace sorvane_cli::panel {
namespace {

namespace vd = vorla_descriptions;
using support::json::Writer;

std::string_view state_name(vorla::tracks::TrackState state) {
  switch (state) {
    case vorla::tracks::TrackState::Playing: return "Playing";
    case vorla::tracks::TrackState::Hold: return "Hold";
    case vorla::tracks::TrackState::Dormant: return "Dormant";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, the
  // compiler can warn when a state is added and not named here.
  return "Dormant";
}

// The path of an origin-form target without its query or fragment; empty for any other form.
std::string_view path_of(std::string_view target) {
  // "/ui/app.js?v=2" gives "/ui/app.js". Without a query or fragment the search returns npos, and
  // substr then keeps the whole target.
  if (!target.starts_with('/')) return {};
  return target.substr(0, target.find_first_of("?#"));
}

void write_floats(Writer& json, std::span<const float> values) {
  json.begin_array();
  for (float value : values) json.number(value);
  json.end_array();
}

// Absent parameters become null. Inside the object, velocity, fade and maxTriggers keep their keys
// and hold null when unset, so a reader can count on those keys.
void write_parameters(Writer& json, const std::optional<vd::PlugInParameters>& parameters) {
  if (!parameters) {
    json.null();
    return;
  }
  const vd::PlugInParameters& p = *parameters;
  json.begin_object().key("acceleration").begin_object().key("min_accel");
  write_floats(json, p.acceleration.min_accel);
  json.key("max_accel");
  write_floats(json, p.acceleration.max_accel);
  json.key("curve").string(vd::name(p.acceleration.curve)).end_object();
  json.key("velocity");
  if (p.velocity) {
    json.begin_object().key("minVelocity").number(p.velocity->min_velocity);
    json.key("maxVelocity").number(p.velocity->max_velocity).end_object();
  } else {
    json.null();
  }
  json.key("fade");
  if (p.fade) {
    json.begin_object().key("fadeIn").number(p.fade->fade_in_length).key("fadeOut").number(p.fade->fade_out_length);
    json.key("curve").string(vd::name(p.fade->curve)).end_object();
  } else {
    json.null();
  }
  json.key("gain").number(p.gain).key("maxTriggers");
  if (p.max_triggers) {
    json.number(*p.max_triggers);
  } else {
    json.null();
  }
  // Only for the tracks that fade by distance, so that other tracks read as they always did.
  if (p.distance) {
    json.key("distance").begin_object().key("locationId").number(p.distance->location_id);
    json.key("inner").number(p.distance->inner_radius).key("outer").number(p.distance->outer_radius);
    json.key("curve").string(vd::name(p.distance->curve)).end_object();
  }
  json.end_object();
}

void write_condition(Writer& json, const vd::Condition& condition) {
  json.begin_object().key("type").string(vd::CONDITION_KINDS.name(vd::kind(condition)));
  std::visit(
      [&json](const auto& c) {
        // Chosen at compile time for each kind of condition: one with a range member writes
        // "range", any other must have ids. A new kind with neither does not compile.
        if constexpr (requires { c.range; }) {
          write_floats(json.key("range"), c.range);
        } else {
          json.key("ids").begin_array();
          for (std::int64_t id : c.ids) json.number(id);
          json.end_array();
        }
      },
      condition);
  json.end_object();
}

// A leader's sync triggers: where in its loop (frames and seconds), which group, and on what.
void write_sync_triggers(Writer& json, const std::optional<std::vector<vd::SyncTrigger>>& triggers, float rate) {
  // Opened before the test, so a missing list and an empty one both read as [].
  json.begin_array();
  if (triggers) {
    for (const vd::SyncTrigger& trigger : *triggers) {
      json.begin_object().key("pos").number(trigger.pos);
      // A pos of 66150 at a rate of 44100 gives 1.5. The division is done in double because a
      // float cannot hold every whole number above 16777216. A rate of zero or less gives 0, which
      // keeps infinity out of the JSON.
      json.key("seconds").number(rate > 0.0f ? static_cast<float>(static_cast<double>(trigger.pos) / rate) : 0.0f);
      json.key("groupId").number(trigger.group_id).key("conditions").begin_array();
      if (trigger.conditions) {
        for (const vd::Condition& condition : *trigger.conditions) write_condition(json, condition);
      }
      json.end_array().end_object();
    }
  }
  json.end_array();
}

void write_track(Writer& json, const vorla::engine::TrackMirror& track, float rate) {
  const vd::TrackDescription& d = track.description;
  // The mixer reports a track's rules once an update has changed them.
  std::optional<vd::PlugInParameters> parameters = track.parameters;
  float hold_time = track.hold_time;
  std::optional<vorla::tracks::TrackRules> rules;
  if (auto status = vorla::metering::lookup_status(track.tag)) {
    // Parameters and hold time are replaced together; until they are reported, both keep the
    // values from the album mirror.
    if (status->parameters_reported) {
      parameters = status->parameters;
      hold_time = status->hold_time;
    }
    // Taken whether or not parameters were reported. Once present, the rules replace the
    // description field by field without merging: an empty list in them hides a filled one in the
    // description.
    rules = std::move(status->rules);
  }
  json.begin_object().key("name").string(track.tag).key("fileName").string(d.file_name);
  json.key("displayName").string(d.display_name).key("type").string(vd::name(d.track_type));
  json.key("trigger");
  if (const std::optional<vd::Sensor> trigger = rules ? rules->trigger : d.trigger) {
    json.string(vd::name(*trigger));
  } else {
    json.null();
  }
  json.key("groupIds").begin_array();
  for (std::uint8_t group : rules ? rules->group_ids : d.group_ids) json.number(group);
  json.end_array().key("plugIns").begin_array();
  if (rules) {
    for (vd::PlugInId id : rules->plug_ins) json.string(vd::name(id));
  } else if (d.plug_ins) {
    for (vd::PlugInId id : *d.plug_ins) json.string(vd::name(id));
  }
  json.end_array().key("parameters");
  write_parameters(json, parameters);
  json.key("holdTime").number(hold_time).key("frames").number(track.frames);
  json.key("locationIds").begin_array();
  if (rules) {
    for (std::int64_t id : rules->location_ids) json.number(id);
  } else if (d.location_ids) {
    for (std::int64_t id : *d.location_ids) json.number(id);
  }
  json.end_array().key("syncTriggers");
  write_sync_triggers(json, rules ? std::optional(rules->sync_triggers) : d.sync_triggers, rate);
  // Unlike trigger, which is written as null, this key is left out when there is no quantize.
  if (const std::optional<vd::Quantize> quantize = rules ? rules->quantize : d.quantize) {
    json.key("quantize").begin_object().key("leader").number(quantize->leader);
    json.key("every").number(quantize->every).end_object();
  }
  json.end_object();
}

}  // namespace

// Exact, case-sensitive match. The loop binds by reference, so the returned address is that of the
// table's element and not of a loop copy; null means no such asset.
const Asset* find_asset(std::string_view path) {
  for (const Asset& asset : assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

// No value means the request is not for the panel. An Asset page can still carry a null pointer,
// so the caller must test it before calling asset_reply.
std::optional<Page> page_for(std::string_view method, std::string_view target) {
  if (method != "GET") return std::nullopt;
  const std::string_view path = path_of(target);
  if (path == "/") return Page{PageKind::Redirect};
  if (path == "/ui" || path == "/ui/") return Page{PageKind::Asset, find_asset("index.html")};
  // Drops the four characters of "/ui/", so "/ui/app.js" looks up "app.js". An unknown name still
  // yields an Asset page, with a null asset.
  if (path.starts_with("/ui/")) return Page{PageKind::Asset, find_asset(path.substr(4))};
  const std::string segment = server::first_path_segment(target);
  if (segment == "album") return Page{PageKind::Album};
  if (segment == "status") return Page{PageKind::Status};
  if (segment == "events") return Page{PageKind::Events};
  return std::nullopt;
}

// Status 303 makes the client fetch the new place with GET. That place has to be in
// redirect_headers, as nothing else in the reply carries it.
server::Reply redirect_reply(const server::OwnAddress& own) {
  return server::Reply{303, server::ContentKind::None, {}, {}, own.redirect_headers};
}

// The bytes are copied into the reply's own string. The content type travels separately because
// the kind is Other.
server::Reply asset_reply(const Asset& asset, const server::OwnAddress& own) {
  return server::Reply{200, server::ContentKind::Other, std::string(asset.bytes), asset.content_type,
                       own.page_headers};
}

server::Reply json_reply(std::string json, const server::OwnAddress& own) {
  return server::Reply{200, server::ContentKind::Json, std::move(json), {}, own.page_headers};
}

server::Reply not_found_reply(const server::OwnAddress& own) {
  return server::Reply{404, server::ContentKind::Text, "Not Found", {}, own.page_headers};
}

server::Reply too_many_streams_reply(const server::OwnAddress& own) {
  return server::Reply{503, server::ContentKind::Text, "Too many event streams", {}, own.page_headers};
}

std::string event_stream_head(const server::OwnAddress& own) {
  // No length: the stream ends when the connection closes.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  head += own.page_headers;
  // The blank line ends the headers, so page_headers must end with a line break of its own. What
  // follows is already stream content: it asks the client to wait 1000 ms before reconnecting.
  head += "Connection: close\r\n\r\nretry: 1000\n\n";
  return head;
}

// Takes no lock itself, unlike meters_json.
std::string status_json(const vorla::engine::VorlaEngine& engine) {
  const vorla::engine::EngineMirror& mirror = engine.mirror();
  Writer json;
  json.begin_object().key("playing").boolean(mirror.playing).key("album");
  if (mirror.album) {
    json.string(mirror.album->name);
  } else {
    json.null();
  }
  json.key("velocity").number(mirror.velocity).key("acceleration").number(mirror.acceleration).key("location");
  if (mirror.location) {
    // The readings were 32-bit floats; they are shown as such, longitude first.
    json.begin_object().key("longitude").number(static_cast<float>(mirror.location->longitude));
    json.key("latitude").number(static_cast<float>(mirror.location->latitude)).end_object();
  } else {
    json.null();
  }
  json.key("locationId");
  // Tests for presence and not for the value, so a location with id 0 is still written as 0.
  if (const auto& id = engine.geo_state().current_location_id) {
    json.number(*id);
  } else {
    json.null();
  }
  json.key("sampleRate").number(engine.sample_rate()).key("albumLoads").number(mirror.album_loads).end_object();
  return std::move(json).take();
}

std::string album_json(const std::optional<vorla::engine::AlbumMirror>& album) {
  // The text null is itself valid JSON, so the result can be embedded or sent as it is.
  if (!album) return "null";
  Writer json;
  json.begin_object().key("name").string(album->name).key("sampleRate").number(album->sample_rate);
  json.key("locations").begin_array();
  for (const vd::GeoLocation& location : album->locations) {
    json.begin_object().key("id").number(location.id).key("longitude").number(location.longitude);
    json.key("latitude").number(location.latitude).key("radius").number(location.radius).end_object();
  }
  json.end_array().key("tracks").begin_array();
  for (const vorla::engine::TrackMirror& track : album->tracks) write_track(json, track, album->sample_rate);
  json.end_array().end_object();
  return std::move(json).take();
}

std::string meters_json() {
  vorla::metering::Meters& meters = vorla::metering::METERS();
  Writer json;
  json.begin_object();
  // Held until the text is complete, so that states and levels belong to the same moment; updates
  // that need the mutex wait meanwhile.
  std::lock_guard lock(meters.mutex);
  for (const auto& [name, status] : meters.status) {
    json.key(name).begin_object().key("state").string(state_name(status.state)).key("level");
    auto meter = meters.table.find(name);
    // A dormant track shows a null level and no positions even if the table still has an entry for
    // it.
    if (meter == meters.table.end() || status.state == vorla::tracks::TrackState::Dormant) {
      json.null().key("positions").begin_array().end_array();
    } else {
      json.number(meter->second.level).key("positions").begin_array();
      for (std::uint64_t position : meter->second.positions) json.number(position);
      json.end_array();
    }
    if (!status.fired.empty()) {
      // A leader's triggers by their place in its list: when each last fired, on which loop.
      json.key("fired").begin_array();
      for (const vorla::metering::FiredTrigger& fired : status.fired) {
        // The null keeps later entries at their index: [null, {...}] says that the second trigger
        // has fired and the first has not.
        if (!fired.fired) {
          json.null();
          continue;
        }
        json.begin_object().key("loop").number(fired.loop).key("at").number(fired.unix_ms);
        json.key("count").number(fired.count).end_object();
      }
      json.end_array();
    }
    json.end_object();
  }
  json.end_object();
  return std::move(json).take();
}

// The empty line ends the event. The JSON must be on one line, since a raw line break would cut
// the data field short.
std::string event_text(std::string_view name, std::string_view json) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json);
}

// Both arguments go in unquoted, so each must already be a complete JSON value, null included. The
// doubled braces are fmt's escape for single ones.
std::string meters_event(std::string_view status, std::string_view tracks) {
  return fmt::format("event: meters\ndata: {{\"status\":{},\"tracks\":{}}}\n\n", status, tracks);
}

}  // namespace sorvane_cli::panel
