#pragma once
// Album checks: reads an album directory as a load does (the same functions, the same texts), but
// only the track files' headers, and reports every problem found at once. Each finding names the
// track file or the place in the description (a JSON path such as tracks[2].syncTriggers[0].group_id,
// with each field's main key) and says what playback would do.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane_check {

enum class Severity { Error, Warning, Info };
std::string_view name(Severity severity) noexcept;

struct Finding {
  Severity severity = Severity::Info;
  std::string path;  // a track file name, a JSON path, or empty for the album as a whole
  std::string message;
  // Where in the description the value the finding is about stands (1-based; 0 when the finding
  // has no place there). Findings are the same whatever their place.
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Finding& other) const {
    return severity == other.severity && path == other.path && message == other.message;
  }
};

struct CheckOptions {
  bool strict = false;  // infos about the album's rules become warnings
  bool levels = false;  // decode every sample to judge the levels of the mix
};

// What the album holds, for the summary; unknown while the description does not read.
struct AlbumFacts {
  std::array<std::size_t, 3> tracks_by_type{};  // Leader, Sensor, Group
  std::optional<double> duration_seconds;       // the longest leader loop at the album's rate
  double decoded_mib = 0.0;                     // the samples a load keeps (16-bit or float stereo)
  bool description_read = false;
  // With streaming (--stream-longer-than): what a load keeps then, the heads of the long tracks
  // and one ring per walker that may stream.
  struct Streamed {
    double seconds = 0.0;
    double mib = 0.0;
  };
  std::optional<Streamed> streamed;
};

struct Report {
  std::string album;
  std::string description_file;  // the description's path, for FILE:LINE:COL; empty when none was found
  std::vector<Finding> findings;  // errors first, then warnings, then infos; each in the order found
  AlbumFacts facts;

  std::size_t count(Severity severity) const noexcept;
};

Report check_album(std::string_view path, const CheckOptions& options = {});

// 0 clean or only infos, 1 warnings, 2 errors.
int exit_status(const Report& report) noexcept;

}  // namespace sorvane_check
