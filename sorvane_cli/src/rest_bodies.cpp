/*
 * Turns JSON request bodies into typed requests, or into an error text when a body does not fit.
 * Each record function ties JSON keys to struct members and value kinds, and the decode function
 * of the same request builds its decoder from that record.
 */
#include "sorvane_cli/rest_bodies.hpp"

#include "support/json.hpp"

namespace sorvane_cli::rest {
namespace {

namespace json = support::json;

json::Record<PlayRequest> play_request() {
  return json::Record<PlayRequest>("PlayRequest").required("albumDirectory", &PlayRequest::album_directory, json::String{});
}

// Only value2 may be left out; a body without update or value is refused.
json::Record<EngineUpdate> engine_update() {
  return json::Record<EngineUpdate>("EngineUpdate")
      .required("update", &EngineUpdate::update, json::String{})
      .required("value", &EngineUpdate::value, json::Float32{})
      .optional("value2", &EngineUpdate::value2, json::Float32{});
}

// Here value is an array of two floats, such as [0.5, 1.0], where EngineUpdate takes a single
// number.
json::Record<TrackUpdate> track_update() {
  return json::Record<TrackUpdate>("TrackUpdate")
      .required("trackName", &TrackUpdate::track_name, json::String{})
      .required("parameterId", &TrackUpdate::parameter_id, json::Integer<std::int32_t>{})
      .required("value", &TrackUpdate::value, json::FixedArray<json::Float32, 2>{});
}

json::Record<TrackMeter> track_meter() {
  return json::Record<TrackMeter>("TrackMeter").required("trackName", &TrackMeter::track_name, json::String{});
}

}  // namespace

std::expected<PlayRequest, std::string> decode_play_request(std::string_view body) {
  // Built on the first call and reused afterwards; the language guarantees that concurrent first
  // calls initialise it once.
  static const json::PreparedDecoder decoder(play_request());
  return decoder(body);
}

std::expected<EngineUpdate, std::string> decode_engine_update(std::string_view body) {
  static const json::PreparedDecoder decoder(engine_update());
  return decoder(body);
}

std::expected<TrackUpdate, std::string> decode_track_update(std::string_view body) {
  static const json::PreparedDecoder decoder(track_update());
  return decoder(body);
}

std::expected<TrackMeter, std::string> decode_track_meter(std::string_view body) {
  static const json::PreparedDecoder decoder(track_meter());
  return decoder(body);
}

}  // namespace sorvane_cli::rest
