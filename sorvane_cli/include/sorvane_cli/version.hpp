#pragma once
// The program's name and version, as the command line reports them, and what the build was made
// from, as the start-up log line reports it.
namespace sorvane_cli {
inline constexpr const char* PROGRAM_NAME = "sorvane_cli";
inline constexpr const char* VERSION = "0.1.0";
inline constexpr const char* ABOUT = "Sorvane Engine in a CLI";
// "git <git describe --always --dirty>" of the checkout at build time, or a text saying there
// was none; written by the build into build_description.cpp.
extern const char* const BUILD_DESCRIPTION;
}  // namespace sorvane_cli
