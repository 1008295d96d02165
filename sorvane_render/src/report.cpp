/*
 * Collects what each track, the mix and the listener did during a render, and turns it into JSON
 * and an HTML page. for_album makes one entry per track file from the album's description. The
 * render loop then feeds the same object in time order, calling location for position readings and
 * record once per block. heard_line and json only read what has been gathered, so they belong
 * after the last block. timeline_page works on the finished JSON text alone. Times count from the
 * start of the render, not of the output file, and are rounded to milliseconds only when json
 * writes them.
 */
#include "sorvane_render/report.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/json_writer.hpp"
#include "vorla/album_loading.hpp"
#include "vorla/mixer.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace sorvane_render {
namespace {

using vorla::tracks::TrackState;

// Zero gives minus infinity, which JSON cannot express, so json tests for a positive magnitude
// first and writes null otherwise.
float dbfs(float magnitude) { return magnitude > 0.0f ? 20.0f * std::log10(magnitude) : -INFINITY; }

// Times to the millisecond and levels to a tenth of a decibel are all a reader of the report can
// use; shorter numbers keep a long walk's report small.
float ms(double seconds) { return static_cast<float>(std::round(seconds * 1000.0) / 1000.0); }
// For example -23.46 becomes -234.6, rounds to -235 and comes back as -23.5.
float tenth(float db) { return std::round(db * 10.0f) / 10.0f; }

}  // namespace

std::expected<WalkReport, std::string> WalkReport::for_album(std::string_view album_directory, int sample_rate) {
  auto album = vorla::engine::read_album(album_directory);
  if (!album) return std::unexpected(vorla::to_string(album.error()));
  WalkReport report;
  report.rate_ = sample_rate;
  report.album_ = album->description.album_name;
  if (album->description.locations) report.locations_ = *album->description.locations;
  for (const auto& description : album->description.tracks) {
    Track track;
    // Only the file name is kept. It is the key record uses to find the track in the mixer.
    track.file = vorla::engine::track_path(album->directory, description.file_name).filename().native();
    // A later description of the same file replaces the earlier, as in a load.
    std::erase_if(report.tracks_, [&](const Track& t) { return t.file == track.file; });
    track.name = description.display_name;
    track.type = std::string(vorla_descriptions::name(description.track_type));
    track.groups = description.group_ids;
    // Added at the end, so files described in the order a, b, a are listed as b, a.
    report.tracks_.push_back(std::move(track));
  }
  return report;
}

void WalkReport::record(const vorla::render::RenderSession& session, std::span<const float> block, std::uint64_t start,
                        std::uint64_t output_begin, std::uint64_t output_end) {
  const vorla::mixer::Mixer* mixer = session.mixer();
  const std::uint64_t frames = block.size() / 2;
  // Returns before blocks_ is advanced, so such a call adds nothing to the duration or to the
  // level steps.
  if (mixer == nullptr || frames == 0) return;
  const bool playing = mixer->state() == vorla::mixer::MixerState::Playing;
  const auto& list = mixer->tracks_list();
  const double begin_s = seconds(start);
  const double end_s = seconds(start + frames);
  // blocks_ still counts the blocks before this one, hence the 1. If a step were 4 blocks, the
  // blocks numbered 0 to 3 would form the first and block 3 would close it.
  const bool step_ends = (blocks_ + 1) % LEVEL_STEP_BLOCKS == 0;
  // The part of the block that goes into the file, where clipping counts.
  const std::size_t first = start < output_begin ? std::min<std::size_t>(block.size(), 2 * (output_begin - start)) : 0;
  // Both limits are sample indexes, two per frame. For a block from 256 to 512 and an output from
  // 300 to 400 they are 88 and 288. A block wholly outside the output gets an empty range.
  const std::size_t last = start + frames > output_end ? (output_end > start ? 2 * (output_end - start) : 0) : block.size();
  float written_peak = 0.0f;
  for (std::size_t i = first; i < last; ++i) written_peak = std::max(written_peak, std::abs(block[i]));
  // Only a block the clamp reached (full scale) needs the mix before the clamp.
  const bool clamped = written_peak >= 1.0f;
  if (clamped) mix_.assign(vorla::tracks::BLOCK_SAMPLES, 0.0f);

  for (Track& track : tracks_) {
    // Looked up in each block until the mixer knows the file, then kept, which relies on a track
    // holding its index from then on.
    if (!track.position) track.position = mixer->track_position(track.file);
    bool sounding = false;
    if (playing && track.position && *track.position < list.size()) {
      const vorla::tracks::Track& t = *list[*track.position];
      // Tracks that are neither dormant nor playing still go into the rebuilt mix, but have no
      // level or peak taken.
      if (t.track_state() != TrackState::Dormant) {
        const auto samples = t.samples_buf();
        const std::size_t fill = std::min<std::size_t>(t.buf_fill(), samples.size());
        // Added in the mixer's own order, so the sum is the mixer's.
        if (clamped) {
          for (std::size_t i = 0; i < fill; ++i) mix_[i] += samples[i];
        }
        if (t.track_state() == TrackState::Playing) {
          // The block's level as the meters take it: the whole block counts.
          float peak = 0.0f;
          float squares = 0.0f;
          for (std::size_t i = 0; i < samples.size(); ++i) {
            squares += samples[i] * samples[i];
            if (i < fill) peak = std::max(peak, std::abs(samples[i]));
          }
          // Covers the whole render, including blocks before the output begins.
          track.peak = std::max(track.peak, peak);
          // Ten times the logarithm of the mean square equals twenty times that of the RMS value:
          // a steady 0.1 has a mean square of 0.01 and gives -20 dBFS.
          const float level = squares > 0.0f
                                  ? 10.0f * std::log10(squares / static_cast<float>(samples.size()))
                                  : -INFINITY;
          sounding = level > HEARD_DBFS;
          // Keeps the loudest block of the current step.
          track.step_level = std::max(track.step_level.value_or(-INFINITY), level);
        }
      }
    }
    if (sounding) {
      // Joins adjoining blocks into one interval. Two sounding blocks at frames 0 and 256 become a
      // single stretch up to frame 512; a silent block between them would start a new one. The
      // tolerance is far shorter than a frame.
      if (!track.intervals.empty() && std::abs(track.intervals.back().second - begin_s) < 1e-9) {
        track.intervals.back().second = end_s;
      } else {
        track.intervals.emplace_back(begin_s, end_s);
      }
    }
    // Every track gets one entry per step, null when it had no level, so an entry's index times
    // the step length is its time. A step the render's end cuts short adds no entry.
    if (step_ends) {
      std::optional<float> level;
      // Minus infinity, from a playing but silent track, becomes null; finite levels are held at
      // -100 or above.
      if (track.step_level && std::isfinite(*track.step_level)) level = std::max(-100.0f, tenth(*track.step_level));
      track.levels.push_back(level);
      track.step_level.reset();
    }
  }
  // While the clamp is not reached, the written samples are the mix itself, so their peak is right
  // as it stands. Otherwise the rebuilt sum below supplies the true height.
  peak_before_clamp_ = std::max(peak_before_clamp_, written_peak);
  if (clamped) {
    for (std::size_t i = first; i < last && i < mix_.size(); ++i) {
      const float magnitude = std::abs(mix_[i]);
      peak_before_clamp_ = std::max(peak_before_clamp_, magnitude);
      // A sample at exactly full scale triggers the rebuild but was not cut, so it is not counted.
      if (magnitude > 1.0f) ++clipped_;
    }
  }
  if (playing) {
    for (const auto& event : mixer->sync_events()) {
      // The offset is in frames within the block: at 48000 Hz, offset 128 in the block starting at
      // frame 256 is frame 384, or 0.008 s.
      sync_events_.push_back({begin_s + static_cast<double>(event.offset) / rate_, event.group_id, event.num_loops,
                              std::string(vorla_descriptions::name(event.trigger_type))});
    }
  }
  const auto& data = mixer->engine_data();
  // Only changes are stored, so a value holds until the next entry. The first block always adds
  // one.
  if (velocity_.empty() || velocity_.back().second != data.velocity) velocity_.emplace_back(begin_s, data.velocity);
  if (acceleration_.empty() || acceleration_.back().second != data.acceleration) {
    acceleration_.emplace_back(begin_s, data.acceleration);
  }
  ++blocks_;
}

// Takes latitude first, while locate takes longitude first. The place is compared before and after
// the call: going straight from one place to another closes the old visit and opens the new one at
// the same time, and a reading that changes nothing leaves no trace.
void WalkReport::location(float latitude, float longitude, std::uint64_t frame) {
  const std::optional<std::uint32_t> before = geo_.current_location_id;
  (void)vorla::engine::locate(geo_, locations_, longitude, latitude);
  if (geo_.current_location_id == before) return;
  const double at = seconds(frame);
  if (before && !places_.empty() && !places_.back().exit) places_.back().exit = at;
  if (geo_.current_location_id) places_.push_back({*geo_.current_location_id, at, std::nullopt});
}

// Names the tracks never heard over the whole render, in the report's order, as in "3 of 5 tracks
// heard; never: a.ogg, b.ogg".
std::string WalkReport::heard_line() const {
  std::vector<std::string> never;
  for (const Track& track : tracks_) {
    if (!track.heard()) never.push_back(track.file);
  }
  std::string line = fmt::format("{} of {} tracks heard", tracks_.size() - never.size(), tracks_.size());
  if (!never.empty()) line += fmt::format("; never: {}", fmt::join(never, ", "));
  return line;
}

std::string WalkReport::json(double from_seconds, double to_seconds) const {
  support::json::Writer w;
  w.begin_object();
  w.key("album").string(album_);
  w.key("sampleRate").number(rate_);
  w.key("from").number(ms(from_seconds)).key("to").number(ms(to_seconds));
  // Counts whole blocks from time 0, so it can pass the end of the output: a stop at frame 300
  // takes two blocks, or 512 frames.
  w.key("duration").number(ms(seconds(blocks_ * vorla::render::RenderSession::BLOCK_FRAMES)));
  w.key("heardBelowDbfs").number(HEARD_DBFS);
  w.key("levelStep").number(ms(seconds(LEVEL_STEP_BLOCKS * vorla::render::RenderSession::BLOCK_FRAMES)));
  w.key("tracks").begin_array();
  for (const Track& track : tracks_) {
    w.begin_object();
    w.key("file").string(track.file).key("name").string(track.name).key("type").string(track.type);
    w.key("groups").begin_array();
    for (std::uint8_t group : track.groups) w.number(group);
    w.end_array();
    // False if the mixer never knew the file during any recorded block.
    w.key("loaded").boolean(track.position.has_value());
    w.key("heard").boolean(track.heard());
    w.key("intervals").begin_array();
    for (const auto& [begin, end] : track.intervals) w.begin_array().number(ms(begin)).number(ms(end)).end_array();
    w.end_array();
    w.key("peakDbfs");
    if (track.peak > 0.0f) w.number(tenth(dbfs(track.peak)));
    else w.null();
    w.key("levels").begin_array();
    for (const auto& level : track.levels) {
      if (level) w.number(*level);
      else w.null();
    }
    w.end_array();
    w.key("syncEvents").begin_array();
    for (const SyncMark& event : sync_events_) {
      // An event appears under each track that belongs to its group, so it can occur several times
      // here; the list after the tracks holds it once.
      if (std::find(track.groups.begin(), track.groups.end(), event.group) == track.groups.end()) continue;
      w.begin_object().key("time").number(ms(event.seconds)).key("group").number(event.group);
      w.key("loop").number(event.loop).key("type").string(event.type).end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("syncEvents").begin_array();
  for (const SyncMark& event : sync_events_) {
    w.begin_object().key("time").number(ms(event.seconds)).key("group").number(event.group);
    w.key("loop").number(event.loop).key("type").string(event.type).end_object();
  }
  w.end_array();
  w.key("places").begin_array();
  for (const Place& place : places_) {
    w.begin_object().key("id").number(place.id).key("enter").number(ms(place.enter)).key("exit");
    // Null means the listener was still in the place when the render stopped.
    if (place.exit) w.number(ms(*place.exit));
    else w.null();
    w.end_object();
  }
  w.end_array();
  for (const auto& [key, series] : {std::pair{"velocity", &velocity_}, std::pair{"acceleration", &acceleration_}}) {
    w.key(key).begin_array();
    for (const auto& [time, value] : *series) w.begin_array().number(ms(time)).number(value).end_array();
    w.end_array();
  }
  w.key("clipped").begin_object().key("samples").number(clipped_).key("peakBeforeClampDbfs");
  if (peak_before_clamp_ > 0.0f) w.number(tenth(dbfs(peak_before_clamp_)));
  else w.null();
  w.end_object();
  w.key("summary").string(heard_line());
  w.end_object();
  // take empties the writer, so it must be the last use of w.
  return std::move(w).take() + "\n";
}

std::string timeline_page(std::string_view report_json, std::string_view title) {
  // Inside a script element only "</" could end it early; JSON allows "<\/" for it.
  std::string data;
  // The text "</script" becomes "<\/script", which JSON.parse reads back as the original.
  for (std::size_t i = 0; i < report_json.size(); ++i) {
    data += report_json[i];
    if (report_json[i] == '<' && i + 1 < report_json.size() && report_json[i + 1] == '/') data += '\\';
  }
  std::string escaped_title;
  // Working character by character keeps the ampersands it inserts from being escaped again.
  // Quotes stay as they are because the title is used only as element text, never in an attribute.
  for (char c : title) {
    if (c == '<') escaped_title += "&lt;";
    else if (c == '&') escaped_title += "&amp;";
    else escaped_title += c;
  }
  std::string script(timeline_script());
  // The same guard for the script's text.
  for (std::size_t at = script.find("</script"); at != std::string::npos; at = script.find("</script", at + 2)) {
    // Two characters become three, and the search resumes behind the replaced "<", so the loop
    // moves on each time.
    script.replace(at, 2, "<\\/");
  }
  // Doubled braces stand for single ones in the CSS. The data and the script go in as arguments,
  // so their own braces are not read as format fields. A module script runs after the page is
  // parsed, when the elements it looks up exist.
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0} - walk timeline</title>
<style>
  body {{ margin: 0; padding: 12px; font: 14px/1.4 system-ui, sans-serif; background: #111418; color: #e8e8e8; }}
  h1 {{ font-size: 1.1rem; margin: 0 0 4px; }}
  p.summary {{ margin: 0 0 10px; color: #b8c4cc; }}
</style>
</head>
<body>
<h1>{0}</h1>
<p class="summary" id="summary"></p>
<div id="timeline"></div>
<script type="application/json" id="report">{1}</script>
<script type="module">
{2}
const report = JSON.parse(document.getElementById('report').textContent);
document.getElementById('summary').textContent = report.summary;
drawTimeline(document.getElementById('timeline'), report);
</script>
</body>
</html>
)",
                     escaped_title, data, script);
}

}  // namespace sorvane_render
