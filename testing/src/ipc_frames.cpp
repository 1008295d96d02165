/*
 * Encodes messages by hand in the Protocol Buffers wire format and puts a length header in front.
 * varint and key are the base, the field helpers join a key to its value, and the message
 * functions wrap their fields in an outer field whose number tells the kinds of message apart.
 * frame then sets the finished bytes behind a four-byte header.
 */
#include "testing/ipc_frames.hpp"

#include <cstring>

namespace testing_support::ipc_frames {

// Writes seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02.
std::string varint(std::uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<char>(value));
  return bytes;
}

std::string key(std::uint32_t field_number, std::uint8_t wire_type) {
  return varint((std::uint64_t{field_number} << 3) | wire_type);
}

std::string varint_field(std::uint32_t field_number, std::uint64_t value) {
  return key(field_number, 0) + varint(value);
}

std::string float_field(std::uint32_t field_number, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  std::string bytes = key(field_number, 5);
  // Lowest byte first whatever the host's byte order: 1.0f has the bits 3F800000 and goes out as
  // 00 00 80 3F.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return bytes;
}

// Serves strings and nested messages alike, as both are a length followed by bytes.
std::string bytes_field(std::uint32_t field_number, std::string_view bytes) {
  return key(field_number, 2) + varint(bytes.size()) + std::string(bytes);
}

namespace {

// Negative int32 values travel sign-extended to ten bytes, as proto3 encoders write them.
std::string enum_field(std::uint32_t field_number, std::int32_t value) {
  return varint_field(field_number, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

std::string track_update_fields(std::uint64_t parameter_id, float value, float value2,
                                std::string_view track_name) {
  return varint_field(1, parameter_id) + float_field(2, value) + float_field(3, value2) +
         bytes_field(4, track_name);
}

}  // namespace

// Zero is written out too: control(0) gives 0A 02 08 00.
std::string control(std::int32_t action) { return bytes_field(1, enum_field(1, action)); }

std::string set_engine(std::int32_t input, float value, float value2) {
  return bytes_field(2, enum_field(1, input) + float_field(2, value) + float_field(3, value2));
}

std::string update_track(std::uint64_t parameter_id, float value, float value2, std::string_view track_name) {
  return bytes_field(3, track_update_fields(parameter_id, value, value2, track_name));
}

std::string update_track_settings(std::uint64_t parameter_id, float value, float value2,
                                  std::string_view track_name) {
  return bytes_field(4, track_update_fields(parameter_id, value, value2, track_name));
}

std::string meter(std::string_view track_name) { return bytes_field(5, bytes_field(1, track_name)); }

std::string add_album(std::string_view album_directory) { return bytes_field(6, bytes_field(1, album_directory)); }

// Highest byte first: 300 becomes 00 00 01 2C.
std::string header(std::uint32_t length) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  return bytes;
}

std::string frame(std::string_view payload) {
  // The length covers the payload alone: meter("a") is the five bytes 2A 03 0A 01 61, so its
  // header is 00 00 00 05.
  return header(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

}  // namespace testing_support::ipc_frames
