#pragma once
// What a render heard, track by track, taken from the mixer after every block: when each track
// sounded (Playing, with a block level above -60 dBFS), its peak, the sync events the leaders
// gave, the places entered and left, the velocity and acceleration the mixer mixed with, and the
// samples the mix clamped. Written as JSON (docs/render-report.schema.json describes it) and as a
// self-contained HTML page that draws it with the panel's timeline script.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorla/render.hpp"
#include "vorla/sensor_input.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace sorvane_render {

// The block level under which a Playing track counts as silent.
inline constexpr float HEARD_DBFS = -60.0f;
// Blocks of 256 frames per step of the level series the timeline shades lanes by.
inline constexpr std::size_t LEVEL_STEP_BLOCKS = 16;

class WalkReport {
 public:
  // The album's tracks and places, from its description; the error is the reader's.
  static std::expected<WalkReport, std::string> for_album(std::string_view album_directory, int sample_rate);

  // After each rendered block (its interleaved samples, the first at frame `start`); the stretch
  // [output_begin, output_end) of frames is what goes into the audio file, where clipping counts.
  void record(const vorla::render::RenderSession& session, std::span<const float> block, std::uint64_t start,
              std::uint64_t output_begin, std::uint64_t output_end);
  // A location reading applied before the block starting at `frame`: the engine's own place test
  // on it says which place the listener is in (the mixer learns only of entries).
  void location(float latitude, float longitude, std::uint64_t frame);

  std::string json(double from_seconds, double to_seconds) const;
  // "5 of 6 tracks heard; never: bells.wav"
  std::string heard_line() const;
  std::uint64_t clipped_samples() const noexcept { return clipped_; }
  float peak_before_clamp() const noexcept { return peak_before_clamp_; }

 private:
  struct SyncMark {
    double seconds = 0;
    unsigned group = 0;
    std::uint64_t loop = 0;
    std::string type;
  };
  struct Track {
    std::string file;
    std::string name;
    std::string type;
    std::vector<std::uint8_t> groups;
    std::optional<std::uint64_t> position;  // in the mixer's list; none when the load skipped it
    std::vector<std::pair<double, double>> intervals;
    float peak = 0.0f;
    std::vector<std::optional<float>> levels;  // per step: the loudest Playing block, dBFS
    std::optional<float> step_level;
    bool heard() const { return !intervals.empty(); }
  };
  struct Place {
    std::uint32_t id = 0;
    double enter = 0;
    std::optional<double> exit;
  };

  WalkReport() = default;
  double seconds(std::uint64_t frame) const { return static_cast<double>(frame) / rate_; }

  int rate_ = 48000;
  std::string album_;
  std::vector<Track> tracks_;
  std::vector<SyncMark> sync_events_;
  std::vector<Place> places_;
  std::vector<std::pair<double, float>> velocity_, acceleration_;
  std::vector<vorla_descriptions::GeoLocation> locations_;
  vorla::engine::GeoState geo_;
  std::uint64_t blocks_ = 0;
  std::uint64_t clipped_ = 0;
  float peak_before_clamp_ = 0.0f;
  std::vector<float> mix_;
};

// One HTML page, without any reference outside itself, that draws `report_json`.
std::string timeline_page(std::string_view report_json, std::string_view title);
// The panel's timeline script (sorvane_cli/web/timeline.js), embedded at build time.
std::string_view timeline_script();

}  // namespace sorvane_render
