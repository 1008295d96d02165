#pragma once
// The commands a controlling application sends on the IPC command connection, as decoded from
// their Protocol Buffers (proto3) payloads; protos/cli.proto is the schema a controller compiles.
//
//   auto request = decode_request(payload);   // one frame's payload
//   if (!request) print(request.error().to_string());
//
// Every record holds the proto3 default for a field that is absent, and keeps the raw bytes of the
// fields it did not recognise (including enumeration values outside their range).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace sorvane_cli::ipc {

enum class ControlAction : std::int32_t { RESUME = 0, PAUSE = 1, CONTROL_2 = 2, CONTROL_3 = 3 };
enum class EngineInput : std::int32_t { ACCELERATION = 0, VELOCITY = 1, LOCATION = 2 };

struct ControlRequest {
  ControlAction action = ControlAction::RESUME;
  std::string unknown_fields;
  bool operator==(const ControlRequest&) const = default;
};

// `value` and `value2` are the schema's value_a and value_b (field numbers 2 and 3), named as the
// engine names them; the schema keeps its names for the controllers compiled from it.
struct SetEngine {
  EngineInput input = EngineInput::ACCELERATION;
  float value = 0.0f;  // acceleration magnitude, velocity, or longitude in degrees
  float value2 = 0.0f;  // latitude in degrees, for LOCATION only
  std::string unknown_fields;
  bool operator==(const SetEngine&) const = default;
};

// UpdateTrack carries a plug-in parameter word, UpdateTrackSettings a track update word.
struct TrackUpdateFields {
  std::uint64_t parameter_id = 0;
  float value = 0.0f;
  float value2 = 0.0f;
  std::string track_name;
  std::string unknown_fields;
  // The engine's words are 32 bits wide; the rest of the varint is ignored.
  std::uint32_t word() const { return static_cast<std::uint32_t>(parameter_id & 0xFFFF'FFFFu); }
  bool operator==(const TrackUpdateFields&) const = default;
};
struct UpdateTrack : TrackUpdateFields {
  bool operator==(const UpdateTrack&) const = default;
};
struct UpdateTrackSettings : TrackUpdateFields {
  bool operator==(const UpdateTrackSettings&) const = default;
};

struct TrackMeterRequest {
  std::string track_name;
  std::string unknown_fields;
  bool operator==(const TrackMeterRequest&) const = default;
};

struct AddAlbum {
  std::string album_directory;
  std::string unknown_fields;
  bool operator==(const AddAlbum&) const = default;
};

// The oneof `message`: field numbers 1..6 in this order; monostate when none was set.
using RequestMessage = std::variant<std::monostate, ControlRequest, SetEngine, UpdateTrack,
                                    UpdateTrackSettings, TrackMeterRequest, AddAlbum>;

struct Request {
  RequestMessage message;
  std::string unknown_fields;
  bool operator==(const Request&) const = default;
};

enum class DecodeErrorKind : std::uint8_t {
  UnexpectedWireType,  // a defined field with another wire type than its own
  InvalidWireType,     // wire type 6 or 7, or an end-group without its start
  InvalidTag,          // field number 0 or beyond the 29-bit range
  Truncated,           // the payload ends inside a field
  VarintTooLong,       // a varint of more than ten bytes
  InvalidUtf8,         // a string field that is not valid UTF-8
  TooDeep,             // unknown groups nested beyond the limit
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Truncated;
  std::string_view message_name;  // "Request", "SetEngine", ...
  std::uint32_t field_number = 0;  // 0 when no field was identified yet

  // "unexpected wire type (SetEngine field 2)"
  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

std::string_view describe(DecodeErrorKind kind);

// Decodes one command payload. An empty payload is a Request with no alternative set.
std::expected<Request, DecodeError> decode_request(std::string_view payload);

}  // namespace sorvane_cli::ipc
