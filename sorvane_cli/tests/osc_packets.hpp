#pragma once
// OSC packets for tests: messages serialised by liblo, and bundles framed around any elements
// (also broken ones, which liblo would not build).
#include <lo/lo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace osc_packets {

using Packet = std::vector<std::byte>;
using Argument = std::variant<std::int32_t, float, std::string, std::int64_t, double>;

inline Packet message(const std::string& address, std::initializer_list<Argument> arguments = {}) {
  lo_message built = lo_message_new();
  for (const Argument& argument : arguments) {
    if (const auto* i = std::get_if<std::int32_t>(&argument)) lo_message_add_int32(built, *i);
    if (const auto* f = std::get_if<float>(&argument)) lo_message_add_float(built, *f);
    if (const auto* s = std::get_if<std::string>(&argument)) lo_message_add_string(built, s->c_str());
    if (const auto* h = std::get_if<std::int64_t>(&argument)) lo_message_add_int64(built, *h);
    if (const auto* d = std::get_if<double>(&argument)) lo_message_add_double(built, *d);
  }
  std::size_t size = 0;
  void* bytes = lo_message_serialise(built, address.c_str(), nullptr, &size);
  Packet packet(size);
  std::memcpy(packet.data(), bytes, size);
  std::free(bytes);
  lo_message_free(built);
  return packet;
}

inline void append_big_endian(Packet& packet, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    packet.push_back(static_cast<std::byte>((value >> shift) & 0xFF));
  }
}

// A bundle of `elements` with time tag `timetag` (1 means "now"); `sizes` overrides the size
// written before each element, for broken bundles.
inline Packet bundle(const std::vector<Packet>& elements, std::uint64_t timetag = 1,
                     const std::vector<std::uint32_t>& sizes = {}) {
  Packet packet;
  for (char c : std::string("#bundle", 8)) packet.push_back(static_cast<std::byte>(c));
  append_big_endian(packet, timetag, 8);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    append_big_endian(packet, i < sizes.size() ? sizes[i] : elements[i].size(), 4);
    packet.insert(packet.end(), elements[i].begin(), elements[i].end());
  }
  return packet;
}

inline Packet bytes(std::string_view text) {
  Packet packet(text.size());
  std::memcpy(packet.data(), text.data(), text.size());
  return packet;
}

template <typename T>
T copied(const lo_arg* argument) {
  T value{};
  std::memcpy(&value, argument, sizeof value);
  return value;
}

// A reply as liblo reads it: the address, the type tags and each argument as text.
struct Decoded {
  std::string address;
  std::string types;
  std::vector<std::string> arguments;
};

inline std::optional<Decoded> decode(std::span<const std::byte> packet) {
  int result = 0;
  lo_message read = lo_message_deserialise(const_cast<std::byte*>(packet.data()), packet.size(), &result);
  if (read == nullptr) return std::nullopt;
  Decoded decoded{reinterpret_cast<const char*>(packet.data()), lo_message_get_types(read), {}};
  lo_arg** argv = lo_message_get_argv(read);
  for (std::size_t i = 0; i < decoded.types.size(); ++i) {
    switch (decoded.types[i]) {
      // The arguments are only 4-byte aligned: copied out, never accessed through lo_arg.
      case 's': decoded.arguments.emplace_back(reinterpret_cast<const char*>(argv[i])); break;
      case 'i': decoded.arguments.push_back(std::to_string(copied<std::int32_t>(argv[i]))); break;
      case 'f': decoded.arguments.push_back(fmt::format("{}", copied<float>(argv[i]))); break;
      case 'h': decoded.arguments.push_back(std::to_string(copied<std::int64_t>(argv[i]))); break;
      default: decoded.arguments.emplace_back("?");
    }
  }
  lo_message_free(read);
  return decoded;
}

}  // namespace osc_packets
