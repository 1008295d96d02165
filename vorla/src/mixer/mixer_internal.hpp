#pragma once
// What the mixer's sources share: log targets and small conversions.
#include <string>
#include <string_view>

#include "support/float_format.hpp"
#include "vorla/mixer.hpp"

namespace vorla::mixer::detail {

inline constexpr std::string_view TARGET = "vorla::mixer";

inline std::string display(float value) { return support::float_format::display(value); }

inline MixerError error_text(std::string_view text) { return MixerError{std::string(text), false}; }

}  // namespace vorla::mixer::detail
