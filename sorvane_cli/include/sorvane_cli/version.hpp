#pragma once
// The program's name and version, as the command line reports them.
namespace sorvane_cli {
inline constexpr const char* PROGRAM_NAME = "sorvane_cli";
inline constexpr const char* VERSION = "0.1.0";
inline constexpr const char* ABOUT = "Sorvane Engine in a CLI";
}  // namespace sorvane_cli
