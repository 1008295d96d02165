#pragma once
// Log-line arguments that format only when the line is written, so that a disabled level costs
// neither a string nor an allocation on the mixer thread.
#include <string_view>

#include <fmt/format.h>

#include "support/float_format.hpp"
#include "vorla_descriptions/descriptions.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace vorla::tracks {

inline constexpr std::string_view LOG_TARGET = "vorla::tracks::mem_track";

// A float as the system displays it: 3, 2.5, 300.
struct DisplayFloat {
  float value;
};

// A record or word in its one-line textual dump.
template <typename T>
struct Dumped {
  const T& value;
};

}  // namespace vorla::tracks

template <>
struct fmt::formatter<vorla::tracks::DisplayFloat> : fmt::formatter<std::string_view> {
  auto format(const vorla::tracks::DisplayFloat& number, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(support::float_format::display(number.value), context);
  }
};

template <typename T>
struct fmt::formatter<vorla::tracks::Dumped<T>> : fmt::formatter<std::string_view> {
  auto format(const vorla::tracks::Dumped<T>& dumped, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(vorla_descriptions::dump(dumped.value), context);
  }
};
