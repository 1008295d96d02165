#pragma once
// One table per enumeration, {code, value, name} in the enumeration's order, from which its
// integer code, its name and the reverse look-ups are all read, instead of parallel switches.
//
//   inline constexpr support::EnumTable<Colour, 2> COLOURS{{{{0, Colour::Red, "Red"}, {1, Colour::Green, "Green"}}}};
//   COLOURS.name(Colour::Green) == "Green";  COLOURS.from_code(0) == Colour::Red;
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace support {

template <typename E>
struct EnumEntry {
  std::int64_t code;
  E value;
  std::string_view name;
};

// Look-ups are linear: the tables are a handful of entries long. All of them are noexcept and
// allocate nothing, so real-time code may use them.
template <typename E, std::size_t N>
struct EnumTable {
  std::array<EnumEntry<E>, N> entries;

  // The value's name; `unknown` for a value outside the table (a cast from a bad integer).
  constexpr std::string_view name(E value, std::string_view unknown = "Unknown") const noexcept {
    for (const auto& entry : entries) {
      if (entry.value == value) return entry.name;
    }
    return unknown;
  }
  constexpr std::optional<std::int64_t> code(E value) const noexcept {
    for (const auto& entry : entries) {
      if (entry.value == value) return entry.code;
    }
    return std::nullopt;
  }
  constexpr std::optional<E> from_code(std::int64_t code) const noexcept {
    for (const auto& entry : entries) {
      if (entry.code == code) return entry.value;
    }
    return std::nullopt;
  }
  // Compared exactly.
  constexpr std::optional<E> from_name(std::string_view name) const noexcept {
    for (const auto& entry : entries) {
      if (entry.name == name) return entry.value;
    }
    return std::nullopt;
  }
};

}  // namespace support
