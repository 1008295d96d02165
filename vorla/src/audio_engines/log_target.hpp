#pragma once
// The log target of the output stream and of every output unit.
#include <string_view>

namespace vorla::audio_engines {

// Named after a platform API this Linux build does not use: the name is part of the log lines
// users and tests rely on (SORVANE_LOG filters, the lines themselves), so it stays.
inline constexpr std::string_view OUTPUT_LOG_TARGET = "vorla::audio_engines::coreaudio_engine";

}  // namespace vorla::audio_engines
