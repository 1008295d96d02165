#pragma once
// Building IPC command payloads and frames by hand, the way a controlling application encodes them,
// for tests and benchmarks of the IPC channel.
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support::ipc_frames {

// Protocol Buffers wire pieces.
std::string varint(std::uint64_t value);
std::string key(std::uint32_t field_number, std::uint8_t wire_type);
std::string varint_field(std::uint32_t field_number, std::uint64_t value);
std::string float_field(std::uint32_t field_number, float value);
std::string bytes_field(std::uint32_t field_number, std::string_view bytes);

// Request payloads: one alternative wrapping its message's encoded fields.
std::string control(std::int32_t action);
std::string set_engine(std::int32_t input, float value, float value2 = 0.0f);
std::string update_track(std::uint64_t parameter_id, float value, float value2, std::string_view track_name);
std::string update_track_settings(std::uint64_t parameter_id, float value, float value2,
                                  std::string_view track_name);
std::string meter(std::string_view track_name);
std::string add_album(std::string_view album_directory);

// A 4-byte big-endian length header for `length` (which may lie about the payload).
std::string header(std::uint32_t length);
// header(payload.size()) + payload.
std::string frame(std::string_view payload);

}  // namespace testing_support::ipc_frames
