// Decoding of command payloads. protozero supplies the varint reading (and throws on a varint that
// is too long or cut off); the field loop is ours so that wire types, unknown groups and the raw
// bytes of unrecognised fields are all in our hands. Exceptions never leave this file.
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <protozero/exception.hpp>
#include <protozero/varint.hpp>
#include <utf8cpp/utf8.h>

#include "sorvane_cli/ipc/request.hpp"

namespace sorvane_cli::ipc {

// The switch has no default, so the compiler can warn about a kind without a text; the last return
// covers values outside the enumeration.
std::string_view describe(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::UnexpectedWireType: return "unexpected wire type";
    case DecodeErrorKind::InvalidWireType: return "invalid wire type";
    case DecodeErrorKind::InvalidTag: return "invalid field tag";
    case DecodeErrorKind::Truncated: return "truncated field";
    case DecodeErrorKind::VarintTooLong: return "varint too long";
    case DecodeErrorKind::InvalidUtf8: return "string is not valid UTF-8";
    case DecodeErrorKind::TooDeep: return "groups nested too deeply";
  }
  return "undecodable message";
}

// Field number 0 stands for an error met before a field was known, so the message is named alone.
// Otherwise the text reads like "truncated field (SetEngine field 2)".
std::string DecodeError::to_string() const {
  if (field_number == 0) return fmt::format("{} ({})", describe(kind), message_name);
  return fmt::format("{} ({} field {})", describe(kind), message_name, field_number);
}

namespace {

// The low three bits of a tag. They can also hold 6 and 7, which read_tag rejects.
enum WireType : std::uint8_t {
  VARINT = 0,
  FIXED64 = 1,
  LENGTH_DELIMITED = 2,
  START_GROUP = 3,
  END_GROUP = 4,
  FIXED32 = 5,
};

// Unknown groups nest; a bound keeps a hostile payload from recursing without end.
constexpr int MAX_GROUP_DEPTH = 64;

// Thrown inside this file and turned into a DecodeError by decode_request. It carries no place,
// since the shared Position already has it.
struct DecodeFailure {
  DecodeErrorKind kind;
};

// Where decoding is, so that an error thrown by protozero can be placed.
struct Position {
  std::string_view message_name = "Request";
  std::uint32_t field_number = 0;
};

struct Tag {
  std::uint32_t field_number = 0;
  std::uint8_t wire_type = 0;
};

// A cursor over bytes it does not own. Each read checks the bounds and moves past what it took, or
// throws; a failed read ends the decoding, so the cursor is not restored.
class WireReader {
 public:
  // Creating a reader also redirects the shared position to its message, so whoever starts a
  // nested reader must set the position back afterwards.
  WireReader(std::string_view bytes, Position& position, std::string_view message_name)
      : data_(bytes.data()), end_(bytes.data() + bytes.size()), position_(position) {
    position_.message_name = message_name;
    position_.field_number = 0;
  }

  bool at_end() const { return data_ == end_; }
  const char* here() const { return data_; }

  Tag read_tag() {
    // Cleared first so that a damaged tag is not blamed on the field before it.
    position_.field_number = 0;
    // A key of 21 is binary 10101: field 2 (21 >> 3) with wire type 5 (21 & 7), a four-byte value.
    const std::uint64_t key = protozero::decode_varint(&data_, end_);
    if (key > std::numeric_limits<std::uint32_t>::max() || (key >> 3) == 0) {
      throw DecodeFailure{DecodeErrorKind::InvalidTag};
    }
    Tag tag{static_cast<std::uint32_t>(key >> 3), static_cast<std::uint8_t>(key & 7u)};
    // Set before the wire type is checked, so that error can name the field.
    position_.field_number = tag.field_number;
    if (tag.wire_type > FIXED32) throw DecodeFailure{DecodeErrorKind::InvalidWireType};
    return tag;
  }

  std::uint64_t read_varint() { return protozero::decode_varint(&data_, end_); }

  float read_float() {
    std::uint32_t bits = read_fixed<std::uint32_t>();
    float value = 0.0f;
    // Copying the bits is the defined way to reinterpret them; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  std::string_view read_bytes() {
    const std::uint64_t length = read_varint();
    // The length is compared with what remains before any pointer moves, so a huge value can
    // neither wrap the cursor nor pass the end.
    if (length > static_cast<std::uint64_t>(end_ - data_)) throw DecodeFailure{DecodeErrorKind::Truncated};
    std::string_view bytes(data_, static_cast<std::size_t>(length));
    data_ += length;
    return bytes;
  }

  std::string read_string() {
    std::string_view bytes = read_bytes();
    if (!utf8::is_valid(bytes.begin(), bytes.end())) throw DecodeFailure{DecodeErrorKind::InvalidUtf8};
    return std::string(bytes);
  }

  // Skips the value of a field this message does not define, whatever its wire type.
  void skip(Tag tag, int depth = 0) {
    // Each case must consume exactly one value, because the next tag is read from where this stops
    // and the raw bytes kept by read_fields end there.
    switch (tag.wire_type) {
      case VARINT: read_varint(); return;
      case FIXED64: read_fixed<std::uint64_t>(); return;
      case LENGTH_DELIMITED: read_bytes(); return;
      case FIXED32: read_fixed<std::uint32_t>(); return;
      case START_GROUP: skip_group(tag.field_number, depth + 1); return;
      default: throw DecodeFailure{DecodeErrorKind::InvalidWireType};  // an unmatched end-group
    }
  }

 private:
  template <typename T>
  T read_fixed() {
    if (static_cast<std::size_t>(end_ - data_) < sizeof(T)) throw DecodeFailure{DecodeErrorKind::Truncated};
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      // Builds the value from little-endian bytes whatever the host's byte order. Bytes 00 00 80
      // 3F become 0x3F800000, which as a float is 1.0.
      value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(data_[i])) << (8 * i));
    }
    data_ += sizeof(T);
    return value;
  }

  // Recurses through skip for groups inside groups. The outermost group has depth 1, so 64 levels
  // pass and the 65th throws.
  void skip_group(std::uint32_t field_number, int depth) {
    if (depth > MAX_GROUP_DEPTH) throw DecodeFailure{DecodeErrorKind::TooDeep};
    for (;;) {
      if (at_end()) throw DecodeFailure{DecodeErrorKind::Truncated};
      Tag inner = read_tag();
      if (inner.wire_type == END_GROUP) {
        // A group ends only at an end tag with its own number; another number means the nesting is
        // broken.
        if (inner.field_number != field_number) throw DecodeFailure{DecodeErrorKind::InvalidWireType};
        position_.field_number = field_number;
        return;
      }
      skip(inner, depth);
    }
  }

  const char* data_;
  const char* end_;
  Position& position_;
};

// A defined field with the wrong wire type fails the whole payload; it is not treated as unknown.
void expect_wire_type(Tag tag, std::uint8_t wanted) {
  if (tag.wire_type != wanted) throw DecodeFailure{DecodeErrorKind::UnexpectedWireType};
}

// Reads fields until the end; `on_field(tag, field_begin)` handles the defined ones and says
// whether it did. The others are skipped and kept as raw bytes.
template <typename OnField>
void read_fields(WireReader& reader, std::string& unknown_fields, OnField&& on_field) {
  while (!reader.at_end()) {
    // Taken before the tag is read, so the bytes kept for an unknown field include its tag.
    const char* field_begin = reader.here();
    Tag tag = reader.read_tag();
    // The handler must consume the value when it returns true and leave it unread when it returns
    // false; otherwise the next tag would be read from the wrong place.
    if (!on_field(tag, field_begin)) {
      reader.skip(tag);
      unknown_fields.append(field_begin, reader.here());
    }
  }
}

// An enumeration outside 0..max keeps the previous value and is set aside with the unknown
// fields, as proto3 does for open enums it cannot represent.
template <typename Enum>
void read_enum(WireReader& reader, Enum& field, std::int32_t max, const char* field_begin,
               std::string& unknown_fields) {
  // Only the low 32 bits count. The ten-byte varint for -1 becomes -1 and is set aside, while
  // 4294967297 (2^32 + 1) becomes 1.
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(reader.read_varint()));
  if (value >= 0 && value <= max) {
    field = static_cast<Enum>(value);
  } else {
    unknown_fields.append(field_begin, reader.here());
  }
}

// Fields that do not appear keep the defaults of the message struct, and a repeated field
// overwrites the earlier value. The other message decoders work the same way.
ControlRequest decode_control(std::string_view bytes, Position& position) {
  ControlRequest message;
  WireReader reader(bytes, position, "ControlRequest");
  read_fields(reader, message.unknown_fields, [&](Tag tag, const char* field_begin) {
    if (tag.field_number != 1) return false;
    expect_wire_type(tag, VARINT);
    // Accepts actions 0 to 3; to_command decides which of them the engine gets to see.
    read_enum(reader, message.action, 3, field_begin, message.unknown_fields);
    return true;
  });
  return message;
}

SetEngine decode_set_engine(std::string_view bytes, Position& position) {
  SetEngine message;
  WireReader reader(bytes, position, "SetEngine");
  read_fields(reader, message.unknown_fields, [&](Tag tag, const char* field_begin) {
    switch (tag.field_number) {
      case 1:
        expect_wire_type(tag, VARINT);
        // The limit has to match the largest EngineInput, since the number is cast without another
        // check.
        read_enum(reader, message.input, 2, field_begin, message.unknown_fields);
        return true;
      case 2: expect_wire_type(tag, FIXED32); message.value = reader.read_float(); return true;
      case 3: expect_wire_type(tag, FIXED32); message.value2 = reader.read_float(); return true;
      default: return false;
    }
  });
  return message;
}

// Serves UpdateTrack and UpdateTrackSettings, which share field numbers and member names. The name
// argument is used only to place errors.
template <typename Message>
Message decode_track_update(std::string_view bytes, Position& position, std::string_view name) {
  Message message;
  WireReader reader(bytes, position, name);
  read_fields(reader, message.unknown_fields, [&](Tag tag, const char*) {
    switch (tag.field_number) {
      case 1: expect_wire_type(tag, VARINT); message.parameter_id = reader.read_varint(); return true;
      case 2: expect_wire_type(tag, FIXED32); message.value = reader.read_float(); return true;
      case 3: expect_wire_type(tag, FIXED32); message.value2 = reader.read_float(); return true;
      case 4: expect_wire_type(tag, LENGTH_DELIMITED); message.track_name = reader.read_string(); return true;
      default: return false;
    }
  });
  return message;
}

// TrackMeterRequest and AddAlbum: one string in field 1.
template <typename Message, std::string Message::*field>
Message decode_single_string(std::string_view bytes, Position& position, std::string_view name) {
  Message message;
  WireReader reader(bytes, position, name);
  read_fields(reader, message.unknown_fields, [&](Tag tag, const char*) {
    if (tag.field_number != 1) return false;
    expect_wire_type(tag, LENGTH_DELIMITED);
    // Replaces any earlier value, so the last occurrence of field 1 wins.
    message.*field = reader.read_string();
    return true;
  });
  return message;
}

// The outer level: fields 1 to 6 each hold a nested message, and the last one present decides what
// the request is.
Request decode_request_fields(std::string_view payload, Position& position) {
  Request request;
  WireReader reader(payload, position, "Request");
  read_fields(reader, request.unknown_fields, [&](Tag tag, const char*) {
    if (tag.field_number < 1 || tag.field_number > 6) return false;
    expect_wire_type(tag, LENGTH_DELIMITED);
    // Moves the outer reader past the nested message before that is decoded. The nested reader
    // sees only these bytes and cannot run into the next outer field.
    std::string_view body = reader.read_bytes();
    // A later alternative replaces the earlier one whole, even when it is the same one.
    switch (tag.field_number) {
      case 1: request.message = decode_control(body, position); break;
      case 2: request.message = decode_set_engine(body, position); break;
      case 3: request.message = decode_track_update<UpdateTrack>(body, position, "UpdateTrack"); break;
      case 4:
        request.message = decode_track_update<UpdateTrackSettings>(body, position, "UpdateTrackSettings");
        break;
      case 5:
        request.message = decode_single_string<TrackMeterRequest, &TrackMeterRequest::track_name>(
            body, position, "TrackMeterRequest");
        break;
      // Only field 6 is left here, because the range was checked above.
      default:
        request.message =
            decode_single_string<AddAlbum, &AddAlbum::album_directory>(body, position, "AddAlbum");
        break;
    }
    // The nested reader left the position on its own message. Without this reset a later error in
    // the outer fields would be reported under the wrong name; if the nested decoding throws, this
    // is not reached and the inner place is kept.
    position = Position{"Request", tag.field_number};
    return true;
  });
  return request;
}

}  // namespace

std::expected<Request, DecodeError> decode_request(std::string_view payload) {
  // Declared outside the try block so that the handlers can still read where decoding stopped. A
  // failure discards all fields decoded so far.
  Position position;
  try {
    return decode_request_fields(payload, position);
  } catch (const DecodeFailure& failure) {
    return std::unexpected(DecodeError{failure.kind, position.message_name, position.field_number});
  } catch (const protozero::varint_too_long_exception&) {
    return std::unexpected(
        DecodeError{DecodeErrorKind::VarintTooLong, position.message_name, position.field_number});
  } catch (const protozero::exception&) {
    // protozero's varint reading throws nothing else but the end of the buffer.
    return std::unexpected(
        DecodeError{DecodeErrorKind::Truncated, position.message_name, position.field_number});
  }
}

}  // namespace sorvane_cli::ipc
