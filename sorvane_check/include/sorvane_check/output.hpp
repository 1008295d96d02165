#pragma once
// A check report as text (one finding a line, grouped by severity, then a summary line) and as one
// JSON document for editors and CI; and the command line of sorvane_check.
#include <iosfwd>
#include <string>

#include "sorvane_check/checks.hpp"

namespace sorvane_check {

// "error: bass.wav: Could not read WAV file ..." lines, then "1 error, 2 warnings, 3 infos: <album>".
std::string text_report(const Report& report);
// {"album":…,"findings":[{"severity":"error","path":…,"message":…}],"summary":{…}}
std::string json_report(const Report& report);

// Exit status of a command line the program cannot follow (the parser's own default would be 2,
// which here means the album has errors).
inline constexpr int USAGE_ERROR = 3;

// sorvane_check ALBUM_DIR [--json]: writes the report to `out`, usage problems to `err`; returns
// the exit status.
int run_check(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace sorvane_check
