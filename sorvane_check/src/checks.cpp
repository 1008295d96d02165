/*
 * Checks an album directory without playing it and returns a Report. check_album reads the
 * description, a Checker walks its tracks and rules and gathers findings, and place_findings then
 * ties each one to a line and column of the description's text. read_track_files has to run before
 * the other checks, which read the files_ and kept_ it fills. findings_ and places_ grow in step
 * and are paired by index, so placing comes before the summary infos are appended and the list is
 * sorted by severity. A description that is malformed yields its error and the unknown keys in its
 * text.
 */
#include "sorvane_check/checks.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <tuple>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/float_format.hpp"
#include "support/json.hpp"
#include "support/quote.hpp"
#include "vorla/album_loading.hpp"
#include "vorla/audio_engines/output_unit.hpp"
#include "vorla/error.hpp"
#include "vorla/stream_data.hpp"
#include "vorla/tracks/stream_tail.hpp"
#include "vorla/wav_reader.hpp"
#include "vorla_descriptions/descriptions.hpp"
#include "vorla_descriptions/plug_ins/parameters.hpp"
#include "vorla_descriptions/sync_triggers.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace sorvane_check {
namespace {

namespace vd = vorla_descriptions;
using support::float_format::display;
using vd::PlugInId;
using vd::Sensor;
using vd::TrackType;

// The rates every audio output plays; a description asking for another is refused by the output.
constexpr auto LOWEST_RATE = static_cast<float>(vorla::audio_engines::MIN_SAMPLE_RATE);
constexpr auto HIGHEST_RATE = static_cast<float>(vorla::audio_engines::MAX_SAMPLE_RATE);
// A gain factor below one step of a 16-bit sample (-90 dB) leaves nothing audible.
constexpr float INAUDIBLE_FACTOR = 1.0f / 32768.0f;
// A first or last frame above -40 dBFS is a step from silence that clicks.
constexpr float CLICK_LEVEL = 0.01f;
// A gain below this reads like decibels (20 log10) rather than the gain's decibels over ten.
constexpr float DECIBEL_LIKE_GAIN = -20.0f;

// The floor of 1e-30 keeps log10 away from zero: digital silence gives -600 instead of minus
// infinity. The sign of the value is dropped, so 0.01 and -0.01 both give -40.
double dbfs(double value) { return 20.0 * std::log10(std::max(std::abs(value), 1e-30)); }

// This spelling serves twice: locate() parses it to find the track in the description's text, and
// fade_on_accel_truth compares it to find a track's index again. Both depend on the form
// tracks[2].
std::string track_at(std::size_t index) { return fmt::format("tracks[{}]", index); }

// What a track file's header says, for a file a load keeps: its frames at the album's rate (as a
// load resamples them) and the bytes a load keeps per frame (stereo of 16-bit integers or floats).
struct TrackFile {
  // At the album's rate, so it can be compared with grid lengths and divided by the album's sample
  // rate; sync trigger positions are checked against file_frames instead.
  std::size_t frames = 0;
  // The file name without its directories. Descriptions with equal tags share one track, and the
  // last one that opens is the one kept.
  std::string tag;
  int channels = 2;
  float peak = 0.0f;  // with --levels: the largest magnitude of its samples
  // 8 bytes, a stereo frame of floats, unless read_track_files finds a file of at most 16 bits
  // that is not resampled and the decode settings keep 16-bit samples; then it is 4.
  std::size_t bytes_per_frame = 2 * sizeof(float);
  // facts() counts a resampled file whole in the streamed size, however long it is.
  bool resampled = false;
  std::int32_t rate = 0;          // the file's
  std::size_t file_frames = 0;    // at the file's own rate: what a sync trigger's `pos` counts
};

// The louder of a frame's first two channels, signed.
float edge_value(std::span<const float> frame) {
  // The sign is kept because the value is printed in the warning: a frame {0.1, -0.3} gives -0.3.
  // On equal magnitudes the first channel wins, and an empty frame counts as silence.
  float value = frame.empty() ? 0.0f : frame[0];
  if (frame.size() > 1 && std::abs(frame[1]) > std::abs(value)) value = frame[1];
  return value;
}

// The unknown keys of a description's text (which need not decode), each a warning at its path.
std::vector<Finding> skipped_key_findings(std::string_view text);

// Works on one album for one pass. It keeps references to the album and the options, so both must
// outlive it. run() comes first and once, since it moves the findings out; places() and facts()
// are read afterwards.
class Checker {
 public:
  // files_ gets one empty slot per track description up front, so an index into
  // description_.tracks is also an index into files_.
  Checker(const vorla::engine::AlbumSource& album, const CheckOptions& options)
      : album_(album), options_(options), description_(album.description), files_(album.description.tracks.size()) {}

  // Within one severity the report shows findings in the order these calls make them, because the
  // final sort is stable. Moving a call changes the report's order, and read_track_files must stay
  // first.
  std::vector<Finding> run() {
    read_track_files();
    check_skipped_keys();
    check_album_fields();
    check_locations();
    for (std::size_t i = 0; i < description_.tracks.size(); ++i) check_track(i);
    check_reachability();
    if (options_.levels) check_levels();
    // Only findings_ is moved out. places_, files_ and kept_ stay behind for places() and facts().
    return std::move(findings_);
  }
  // For each finding, in order: the JSON path of the description value it is about.
  std::vector<std::string> places() && { return std::move(places_); }

  // Meaningful only after run(), as it reads the files_ and kept_ that run() fills.
  AlbumFacts facts() const;

 private:
  // `place` is the JSON path of the description value the finding is about, when `path` is not one.
  void add(Severity severity, std::string path, std::string message, std::string place = {}) {
    // The place is stored before the path is moved from on the next line; in the other order an
    // empty place would fall back to an already emptied path. Each call adds exactly one entry to
    // both vectors, which place_findings relies on.
    places_.push_back(place.empty() ? path : std::move(place));
    findings_.push_back(Finding{severity, std::move(path), std::move(message)});
  }
  void warn(std::string path, std::string message, std::string place = {}) {
    add(Severity::Warning, std::move(path), std::move(message), std::move(place));
  }
  // What an author may want to know but need not change: an info, a warning with --strict.
  void note(std::string path, std::string message, std::string place = {}) {
    add(options_.strict ? Severity::Warning : Severity::Info, std::move(path), std::move(message), std::move(place));
  }

  // Whether the load keeps this description's track: its file reads and no later one takes its tag.
  bool kept(std::size_t index) const { return files_[index] && kept_[index]; }
  bool location_defined(std::int64_t id) const;
  bool group_has_tracks(std::uint8_t group) const;
  // A trigger sensor whose readings reach tracks (its other needs are checked on their own).
  static bool sensor_started(const vd::TrackDescription& track);

  void read_track_files();
  void check_skipped_keys();
  void check_album_fields();
  void check_locations();
  void check_track(std::size_t index);
  void check_parameters(const std::string& at, const vd::TrackDescription& track);
  void check_plug_ins(const std::string& at, const vd::TrackDescription& track);
  void check_sensor(const std::string& at, const vd::TrackDescription& track);
  void check_distance(const std::string& at, const vd::TrackDescription& track, bool plug_in);
  void check_quantize(const std::string& at, const vd::TrackDescription& track);
  std::string fade_on_accel_truth(const vd::FadeParameters& fade, const std::string& at) const;
  void check_sync_triggers(std::size_t index, const std::string& at);
  void check_conditions(const std::string& at, std::span<const vd::Condition> conditions);
  void check_leader_passes(std::size_t index, const std::string& at);
  void check_reachability();
  void check_edges(std::size_t index, vorla::WavReader& reader, const std::string& where);
  void check_loop_rules(std::size_t index, const std::string& at);
  void check_levels();
  // The leaders whose sync triggers reach a group of track `index`.
  std::vector<std::size_t> leaders_of(std::size_t index) const;
  // A leader nothing restarts and that never holds: its loop numbers are 0 and, after its one
  // pass, 1.
  bool plays_one_pass(std::size_t leader) const;
  std::vector<bool> startable() const;

  const vorla::engine::AlbumSource& album_;
  const CheckOptions& options_;
  const vd::AlbumDescription& description_;
  // By description index; a slot stays empty when the track's file does not open, so each use
  // tests it first or goes through kept().
  std::vector<std::optional<TrackFile>> files_;
  // By description index, and filled only at the end of read_track_files, once it is known which
  // description is the last with each tag.
  std::vector<bool> kept_;
  std::vector<Finding> findings_;
  // Parallel to findings_: entry i is the JSON path for finding i, also where the finding itself
  // shows a file name. An empty entry means the album as a whole.
  std::vector<std::string> places_;
};

// Opens each track file, records what its header says in files_, and reports what a load would
// remark on. The findings carry the file name for the reader and the fileName path as their place
// in the description.
void Checker::read_track_files() {
  const auto& tracks = description_.tracks;
  // Holds only descriptions whose file opened, so a later description with an unreadable file does
  // not take the tag from an earlier one that works.
  std::unordered_map<std::string, std::size_t> last_with_tag;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const std::string& file_name = tracks[i].file_name;
    // An empty file name would leave the finding without a subject, so the JSON path stands in,
    // such as tracks[3].fileName.
    const std::string where = file_name.empty() ? track_at(i) + ".fileName" : file_name;
    const std::filesystem::path path = vorla::engine::track_path(album_.directory, file_name);
    // Opening reads the header and the chunk list only; no sample is decoded.
    auto reader = vorla::engine::open_track_file(path);
    if (!reader) {
      add(Severity::Error, where, std::move(reader.error()), track_at(i) + ".fileName");
      // files_[i] stays empty and the tag is not recorded, so kept(i) is false and the size, level
      // and reachability checks pass over this track.
      continue;
    }
    const vorla::WavFormat& format = reader->format();
    // Positional initialisation: the values fill frames, tag and channels, the first three fields
    // of TrackFile, so reordering those fields would break this line.
    TrackFile file{format.frames, path.filename().native(), format.channels};
    file.rate = format.sample_rate;
    file.file_frames = format.frames;
    // A resampled track changes its frame count and keeps the float size per frame: the 16-bit
    // saving below applies only when the file plays at its own rate. file_frames, set above, keeps
    // the count before resampling.
    if (vorla::resamples(format.sample_rate, description_.sample_rate)) {
      file.resampled = true;
      file.frames = vorla::resampled_frame(format.frames, format.sample_rate, description_.sample_rate);
    } else if (format.sample_format != vorla::SampleFormat::Float && format.bits_per_sample <= 16 &&
               vorla::decode_settings().keep_16_bit) {
      file.bytes_per_frame = 2 * sizeof(std::int16_t);
    }
    const std::string quoted = vorla::engine::quoted_text(file.tag);
    const std::string file_place = track_at(i) + ".fileName";
    // Decoding stops where the file's data does, so the frames there are the frames a load reads.
    const std::size_t expected = std::max(format.frames, format.declared_frames);
    if (format.frames < expected) warn(where, vorla::ends_early_note(quoted, format.frames, expected), file_place);
    if (auto text = vorla::channels_note(quoted, format.channels)) {
      // Mono is supported (both channels play it); more channels lose some.
      if (format.channels == 1) note(where, std::move(*text), file_place);
      else warn(where, std::move(*text), file_place);
    }
    if (auto rate = vorla::engine::sample_rate_note(file.tag, format.sample_rate, description_.sample_rate)) {
      // Resampled at load, it plays as written; at a rate the outputs refuse it plays at the wrong speed.
      if (rate->resampled) note(where, std::move(rate->text), file_place);
      else warn(where, std::move(rate->text), file_place);
    }
    check_edges(i, *reader, where);
    if (options_.levels) {
      // Samples are interleaved, so the buffer holds 4096 whole frames whatever the channel count;
      // a stereo file gets 8192 floats. The lower bound of 1 keeps the buffer from being empty.
      std::vector<float> chunk(static_cast<std::size_t>(std::max<int>(format.channels, 1)) * 4096);
      // check_edges has just read the last frame, so the reader must go back to the start or the
      // peak would miss nearly the whole file.
      if (reader->seek(0)) {
        while (true) {
          auto got = reader->read_frames(chunk);
          // A read error ends the loop just as the end of the data does; the peak then covers the
          // frames decoded up to there.
          if (!got || *got == 0) break;
          for (std::size_t k = 0; k < *got * static_cast<std::size_t>(format.channels); ++k) {
            file.peak = std::max(file.peak, std::abs(chunk[k]));
          }
        }
      }
    }
    // Looked up before the entry is overwritten below. With three descriptions of one file, the
    // second names the first and the third names the second.
    if (auto earlier = last_with_tag.find(file.tag); earlier != last_with_tag.end()) {
      warn(track_at(i) + ".fileName",
           fmt::format("{} is also the file of {}: the two share one track, and this later description "
                       "replaces the earlier",
                       quoted, track_at(earlier->second)));
    }
    // Needs file.tag, so it must come before file is moved into files_ on the next line.
    last_with_tag[file.tag] = i;
    files_[i] = std::move(file);
  }
  // If tracks 0 and 2 both use drums.wav and both open, the map holds index 2, so kept_[0] stays
  // false and kept_[2] becomes true.
  kept_.assign(tracks.size(), false);
  for (const auto& [tag, index] : last_with_tag) kept_[index] = true;
}

// A key's spelling without case and underscores: how a slip of the pen usually differs.
std::string loose_spelling(std::string_view key) {
  // group_id, groupId and GroupID all become groupid. The cast to unsigned char is needed because
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127.
  std::string loose;
  for (char c : key) {
    if (c != '_') loose += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return loose;
}

// Works from the description's text, not the decoded record. Each finding's path is already a JSON
// path, so warn() gets no separate place and add() uses the path for both.
void Checker::check_skipped_keys() {
  for (Finding& finding : skipped_key_findings(album_.text)) {
    warn(std::move(finding.path), std::move(finding.message));
  }
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from one spelling to the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits from the first i characters of a to the first j of b. Row and
  // column 0 are pure insertions or deletions, and the answer stands in the last cell.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Counts a swap of neighbours as one edit: gian against gain costs 1 here, where two
      // substitutions would cost 2. It looks back two rows and columns, hence the bounds on i and
      // j.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known key an unknown one was most likely meant as: the same but for case and underscores,
// or else the nearest within a slip of the pen (a third of the key's length, at most 3 edits).
std::optional<std::string> meant_key(std::string_view key, std::span<const std::string> known) {
  // A match in loose spelling is returned at once, before any distance is measured, so groupid
  // finds group_id even when another known key is only one edit away.
  const std::string loose = loose_spelling(key);
  for (const std::string& candidate : known) {
    if (loose_spelling(candidate) == loose) return candidate;
  }
  // Lengths are those of the loose spelling: 2 characters allow 1 edit, 6 allow 2, 9 allow 3, and
  // 30 still allow 3.
  const std::size_t allowed = std::min<std::size_t>(3, std::max<std::size_t>(1, loose.size() / 3));
  std::optional<std::string> best;
  // Starting one above the limit makes the single comparison below enforce it as well. That
  // comparison is strict, so of two equally near keys the one listed first in known wins.
  std::size_t best_distance = allowed + 1;
  for (const std::string& candidate : known) {
    const std::string spelled = loose_spelling(candidate);
    // Lengths further apart than the allowed edits cannot be within them; a hostile key of
    // megabytes then costs no table of its length times the candidate's.
    const std::size_t apart = loose.size() > spelled.size() ? loose.size() - spelled.size() : spelled.size() - loose.size();
    if (apart > allowed) continue;
    const std::size_t distance = edit_distance(loose, spelled);
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

// Kept outside Checker because check_album also needs it when the description does not decode and
// there is no Checker to ask. The hint is left empty when no known key is near enough.
std::vector<Finding> skipped_key_findings(std::string_view text) {
  std::vector<Finding> found;
  for (const vd::SkippedKey& skipped : vd::skipped_keys(text)) {
    if (skipped.key == "$comment") continue;  // the sanctioned annotation
    std::string hint;
    if (auto meant = meant_key(skipped.key, skipped.known)) hint = fmt::format(" (did you mean \"{}\"?)", *meant);
    found.push_back({Severity::Warning, skipped.path,
                     fmt::format("{} is no key of this record: it is skipped and has no effect{}",
                                 support::quoted_value(skipped.key, support::InvalidUtf8::pass_through), hint)});
  }
  return found;
}

void Checker::check_album_fields() {
  if (description_.num_tracks != description_.tracks.size()) {
    warn("numTracks", fmt::format("\"numTracks\" is {} but the album has {} tracks", description_.num_tracks,
                                  description_.tracks.size()));
  }
  const float rate = description_.sample_rate;
  // Written as a negated range test so that a NaN, for which every comparison is false, is
  // reported too. The range, position, radius and fade length tests in this class are negated for
  // the same reason.
  if (!(rate >= LOWEST_RATE && rate <= HIGHEST_RATE)) {
    warn("sampleRate", fmt::format("sampleRate {} Hz is outside the {} to {} Hz the audio outputs play: the output "
                                   "refuses it and goes on at the rate it had",
                                   display(rate), display(LOWEST_RATE), display(HIGHEST_RATE)));
  }
}

void Checker::check_locations() {
  // The list is optional. Without it there is nothing to check here, and location_defined answers
  // no for every id, so the tracks that name a location get the warnings.
  if (!description_.locations) return;
  const auto& locations = *description_.locations;
  for (std::size_t k = 0; k < locations.size(); ++k) {
    const vd::GeoLocation& location = locations[k];
    const std::string at = fmt::format("locations[{}]", k);
    if (!(location.radius > 0.0f)) {
      warn(at + ".radius", fmt::format("radius {} km: location {} can never be entered (the radius must be over 0)",
                                       display(location.radius), location.id));
    }
    if (!(std::abs(location.longitude) <= 180.0f)) {
      warn(at + ".longitude", fmt::format("longitude {} is outside -180..180 degrees", display(location.longitude)));
    }
    if (!(std::abs(location.latitude) <= 90.0f)) {
      warn(at + ".latitude", fmt::format("latitude {} is outside -90..90 degrees", display(location.latitude)));
    }
  }
}

bool Checker::location_defined(std::int64_t id) const {
  if (!description_.locations) return false;
  // The location's id is cast to the 64-bit signed type callers pass, so ids of different widths
  // compare by value.
  return std::any_of(description_.locations->begin(), description_.locations->end(),
                     [id](const vd::GeoLocation& location) { return static_cast<std::int64_t>(location.id) == id; });
}

// Descriptions whose files fail count as written: their error says what is wrong with them.
bool Checker::group_has_tracks(std::uint8_t group) const {
  return std::any_of(description_.tracks.begin(), description_.tracks.end(), [group](const vd::TrackDescription& t) {
    return std::find(t.group_ids.begin(), t.group_ids.end(), group) != t.group_ids.end();
  });
}

bool Checker::sensor_started(const vd::TrackDescription& track) {
  // Comparing an optional without a value to a Sensor gives false, so a track with no trigger is
  // not sensor started. Accelerometer and Step are left out since their readings reach no track;
  // check_sensor warns about those.
  return track.trigger == Sensor::LinearAcceleration || track.trigger == Sensor::Velocity ||
         track.trigger == Sensor::Geo || track.trigger == Sensor::GeoExit;
}

// Runs for every description, also one whose file failed to open or whose tag a later one takes.
// Checks that need header data test the slot in files_ themselves.
void Checker::check_track(std::size_t index) {
  const vd::TrackDescription& track = description_.tracks[index];
  const std::string at = track_at(index);
  if (track.playback) {
    // The conversion's own text; the load keeps the track, playing on every loop.
    if (auto playback = vd::LoopPlayBack::from(*track.playback); !playback) {
      warn(at + ".playback", fmt::format("Unknown LoopPlayBack variant {}: the track plays as \"All\"", playback.error()));
    }
  }
  check_parameters(at, track);
  check_plug_ins(at, track);
  // Called whether or not the plug-in is listed, because a distance record without its plug-in is
  // a finding too; the last argument says which case it is.
  check_distance(at, track,
                 track.plug_ins && std::find(track.plug_ins->begin(), track.plug_ins->end(), PlugInId::FadeOnDistance) !=
                                       track.plug_ins->end());
  check_sensor(at, track);
  if (track.location_ids) {
    for (std::size_t k = 0; k < track.location_ids->size(); ++k) {
      // Each unknown id gets its own finding with its index in the path, so the place points at
      // that one number and not at the whole list.
      const std::int64_t id = (*track.location_ids)[k];
      if (!location_defined(id)) {
        warn(fmt::format("{}.locationIds[{}]", at, k),
             fmt::format("no location in \"locations\" has the id {}: {} places never starts the track for it", id,
                         track.trigger == Sensor::GeoExit ? "leaving" : "entering"));
      }
    }
  }
  check_quantize(at, track);
  check_sync_triggers(index, at);
  check_leader_passes(index, at);
  check_loop_rules(index, at);
}

void Checker::check_parameters(const std::string& at, const vd::TrackDescription& track) {
  if (!track.parameters) return;
  const vd::PlugInParameters& params = *track.parameters;
  // An absent maxTriggers does not compare equal to 0, so only a written zero is reported.
  if (params.max_triggers == 0) {
    warn(at + ".parameters.maxTriggers", "maxTriggers 0: the track never gets a trigger, so it never plays");
  }
  if (params.gain < DECIBEL_LIKE_GAIN) {
    // The gain is an exponent over ten applied to the amplitude, which makes the change in
    // decibels twice the number written. A gain of -30 gives 10^-3 = 0.001, or -60 dB, and the
    // note suggests -15 for a real -30 dB.
    const double factor = std::pow(10.0, static_cast<double>(params.gain) / 10.0);
    note(at + ".parameters.gain",
         fmt::format("gain {} scales by 10^(gain/10) = {:.3g}, that is {:.1f} dB; if {} dB was meant, write {}",
                     display(params.gain), factor, 2.0 * static_cast<double>(params.gain), display(params.gain),
                     display(params.gain / 2.0f)));
  }
  // The upper bound is exclusive, so 2..2 is empty as well. The Velocity condition in
  // check_conditions includes both ends, and there 2..2 is a valid range.
  if (params.velocity && !(params.velocity->min_velocity < params.velocity->max_velocity)) {
    warn(at + ".parameters.velocity",
         fmt::format("velocity window {}..{} is empty (a velocity v is inside when min <= v < max): the velocity "
                     "plug-ins never let the track through",
                     display(params.velocity->min_velocity), display(params.velocity->max_velocity)));
  }
  if (params.fade) {
    const std::pair<const char*, float> lengths[] = {{"fadeIn", params.fade->fade_in_length},
                                                     {"fadeOut", params.fade->fade_out_length}};
    // Both lengths are tested separately, so a record with two bad values gives two findings, each
    // under its own key.
    for (const auto& [key, seconds] : lengths) {
      if (!(seconds > 0.0f)) {
        warn(fmt::format("{}.parameters.fade.{}", at, key),
             fmt::format("{} {} s: a fade length must be over 0 (0 cuts at once, a negative length fades the wrong way)",
                         key, display(seconds)));
      }
    }
  }
}

void Checker::check_plug_ins(const std::string& at, const vd::TrackDescription& track) {
  if (!track.plug_ins || track.plug_ins->empty()) return;
  // A track with plug-ins and no parameters plays with the defaults.
  const vd::PlugInParameters defaults{};
  const vd::PlugInParameters& params = track.parameters ? *track.parameters : defaults;
  for (std::size_t k = 0; k < track.plug_ins->size(); ++k) {
    const PlugInId id = (*track.plug_ins)[k];
    const std::string where = fmt::format("{}.plugIns[{}]", at, k);
    const std::string_view plug_in = vd::name(id);
    switch (id) {
      case PlugInId::Gain: {
        // The limit of 1/32768 is about 3.05e-5, reached near a gain of -45.2. A gain of -50
        // scales by 1e-5 and is reported here; -40 scales by 1e-4 and is not, though
        // check_parameters still remarks on it.
        const float factor = std::pow(10.0f, params.gain / 10.0f);
        if (factor < INAUDIBLE_FACTOR) {
          warn(where, fmt::format("Gain {} scales the samples by {} (below -90 dB): the track is inaudible",
                                  display(params.gain), display(factor)));
        }
        break;
      }
      case PlugInId::OnlyOnAccel:
      case PlugInId::FadeOnAccel:
        // Both acceleration plug-ins share this test, since both wait for min_accel[0]. The fade
        // checks after it apply to FadeOnAccel alone.
        if (params.acceleration.min_accel[0] == std::numeric_limits<float>::infinity()) {
          warn(where, fmt::format("{} opens at an acceleration of at least min_accel[0], which is infinite: no "
                                  "reading reaches it, so the track stays silent",
                                  plug_in));
        }
        if (id == PlugInId::FadeOnAccel && !params.fade) {
          warn(where, "FadeOnAccel without a \"fade\" record in \"parameters\" leaves the track as it is");
        } else if (id == PlugInId::FadeOnAccel) {
          // Filed under the fade record instead of the plug-in, because the lengths it explains
          // are written there.
          note(at + ".parameters.fade", fade_on_accel_truth(*params.fade, at));
        }
        break;
      case PlugInId::OnlyAboveVelocity:
      case PlugInId::FadeOnVelocity:
        // The second branch looks only at windows that are not empty, since check_parameters has
        // already reported those. A window of -5..0 gets here: min is below max, but it would need
        // a speed under 0.
        if (!params.velocity) {
          warn(where, fmt::format("{} without a \"velocity\" record in \"parameters\" leaves the track as it is", plug_in));
        } else if (params.velocity->min_velocity < params.velocity->max_velocity &&
                   !(params.velocity->max_velocity > 0.0f)) {
          // Speeds are never negative, so a window below 0 is never reached.
          warn(where, fmt::format("{} lets the track through only below a velocity of {}: no speed is, so the track "
                                  "stays silent",
                                  plug_in, display(params.velocity->max_velocity)));
        }
        if (id == PlugInId::FadeOnVelocity && !params.fade) {
          warn(where, "FadeOnVelocity without a \"fade\" record in \"parameters\" leaves the track as it is");
        }
        break;
      case PlugInId::FadeOnDistance:
        if (!params.distance) {
          warn(where, "FadeOnDistance without a \"distance\" record in \"parameters\" leaves the track as it is");
        }
        break;
    }
  }
}

void Checker::check_distance(const std::string& at, const vd::TrackDescription& track, bool plug_in) {
  if (!track.parameters || !track.parameters->distance) return;
  const vd::DistanceParameters& distance = *track.parameters->distance;
  const std::string where = at + ".parameters.distance";
  if (!plug_in) {
    warn(where, "a \"distance\" record without the FadeOnDistance plug-in in \"plugIns\" does nothing");
  }
  // Tested even when the plug-in is missing, so one distance record can give several findings at
  // once.
  if (!location_defined(distance.location_id)) {
    warn(where + ".locationId", fmt::format("no location in \"locations\" has the id {}: the distance to it is never "
                                            "known, so FadeOnDistance keeps the track silent",
                                            distance.location_id));
  }
  // Equal radii pass; only an inner radius above the outer one, or a NaN, is reported.
  if (!(distance.inner_radius <= distance.outer_radius)) {
    warn(where, fmt::format("inner radius {} m is above the outer radius {} m: the gain jumps from 1 to 0 at the inner "
                            "radius instead of following the curve",
                            display(distance.inner_radius), display(distance.outer_radius)));
  }
}

void Checker::check_quantize(const std::string& at, const vd::TrackDescription& track) {
  if (!track.quantize) return;
  const vd::Quantize& grid = *track.quantize;
  const std::string where = at + ".quantize";
  if (!sensor_started(track)) {
    warn(where, "only a sensor start waits for the grid; this track has no trigger sensor whose readings reach it");
  }
  // Takes the first Leader in description order that belongs to the grid's group, whether or not
  // its file opened; the loop stops as soon as one is found.
  std::optional<std::size_t> leader;
  for (std::size_t i = 0; i < description_.tracks.size() && !leader; ++i) {
    const vd::TrackDescription& candidate = description_.tracks[i];
    if (candidate.track_type == TrackType::Leader &&
        std::find(candidate.group_ids.begin(), candidate.group_ids.end(), grid.leader) != candidate.group_ids.end()) {
      leader = i;
    }
  }
  if (!leader) {
    warn(where + ".leader", fmt::format("no Leader is in group {}: the track starts at once, off any grid", grid.leader));
  }
  // Zero is handled first so that the length comparison sees a real grid. That comparison uses the
  // leader's frames at the album's rate: with 48000 frames, every 96000 is reported and every
  // 48000 is not. It is skipped when the leader's file did not open.
  if (grid.every == 0) {
    warn(where + ".every", "every 0 frames is no grid: the track starts at once");
  } else if (leader && files_[*leader] && grid.every > files_[*leader]->frames) {
    warn(where + ".every", fmt::format("every {} frames is longer than the leader {} ({} frames): the only grid frame "
                                       "is the start of its next pass",
                                       grid.every, vorla::engine::quoted_text(files_[*leader]->tag),
                                       files_[*leader]->frames));
  }
}

// How long FadeOnAccel's fades really take. The block is always stereo: the linear curve counts
// one step per sample, so a fade takes half its length; the exponential curve steps per frame of
// a stereo file (per sample of a mono one).
std::string Checker::fade_on_accel_truth(const vd::FadeParameters& fade, const std::string& at) const {
  // Stays at stereo when the track's file did not open. The index is recovered by comparing path
  // spellings, so the caller has to pass a path made by track_at.
  int channels = 2;
  for (std::size_t i = 0; i < description_.tracks.size(); ++i) {
    if (track_at(i) == at && files_[i]) channels = files_[i]->channels;
  }
  const double fade_in = fade.fade_in_length;
  const double fade_out = fade.fade_out_length;
  // With fadeIn 2 s and fadeOut 4 s, the Linear text gives 1 s for each fade and 2 s for the one
  // that goes on at zero acceleration.
  if (fade.curve == vd::CurveType::Linear) {
    return fmt::format("FadeOnAccel with the Linear curve counts one step per sample (two per frame) and takes its "
                       "speed from fadeIn both ways: it fades in and out in {} s each (fadeIn {} s); fadeOut ({} s) "
                       "only paces a fade that goes on at an acceleration of exactly 0, in {} s",
                       display(static_cast<float>(fade_in / 2.0)), display(fade.fade_in_length),
                       display(fade.fade_out_length), display(static_cast<float>(fade_out / 2.0)));
  }
  // With fadeOut 4 s, a stereo file fades in 4 s and a mono file in 2 s.
  const double seconds = channels == 1 ? fade_out / 2.0 : fade_out;
  return fmt::format("FadeOnAccel with the Exponential curve takes its speed from fadeOut both ways: it fades in and "
                     "out in {} s each (fadeOut {} s); fadeIn ({} s) is not used",
                     display(static_cast<float>(seconds)), display(fade.fade_out_length), display(fade.fade_in_length));
}

void Checker::check_sensor(const std::string& at, const vd::TrackDescription& track) {
  // Returning here also keeps the dereference in the switch below valid. A Leader or Group track
  // without a trigger is normal, since sync triggers can start it, so only a Sensor track is
  // reported.
  if (!track.trigger) {
    if (track.track_type == TrackType::Sensor) warn(at, "a Sensor track without a \"trigger\": no reading starts it");
    return;
  }
  const std::string where = at + ".trigger";
  switch (*track.trigger) {
    case Sensor::Accelerometer:
    case Sensor::Step:
      warn(where, fmt::format("no {} readings reach the tracks (LinearAcceleration, Velocity and Geo do): the "
                              "trigger never fires",
                              vd::name(*track.trigger)));
      break;
    case Sensor::Geo:
      if (!track.location_ids || track.location_ids->empty()) {
        warn(where, "a Geo trigger without \"locationIds\" never fires: no place is named to start the track");
      }
      break;
    case Sensor::GeoExit:
      if (!track.location_ids || track.location_ids->empty()) {
        warn(where, "a GeoExit trigger without \"locationIds\" never fires: no place is named whose leaving starts "
                    "the track");
      }
      break;
    case Sensor::Velocity:
      if (track.parameters && !track.parameters->velocity) {
        warn(where, "a Velocity trigger takes its thresholds from \"parameters\".\"velocity\", which is missing: it "
                    "never fires");
      }
      break;
    case Sensor::LinearAcceleration: break;
  }
}

void Checker::check_sync_triggers(std::size_t index, const std::string& at) {
  const vd::TrackDescription& track = description_.tracks[index];
  if (!track.sync_triggers || track.sync_triggers->empty()) return;
  // One warning for the whole list is enough: when no trigger of the track can fire, findings
  // about each trigger's group or position would only add noise.
  if (track.track_type != TrackType::Leader) {
    warn(at + ".syncTriggers",
         fmt::format("only a Leader's sync triggers fire; this is a {} track", vd::name(track.track_type)));
    return;
  }
  const auto& triggers = *track.sync_triggers;
  for (std::size_t j = 0; j < triggers.size(); ++j) {
    const vd::SyncTrigger& trigger = triggers[j];
    const std::string where = fmt::format("{}.syncTriggers[{}]", at, j);
    // Groups are counted over all descriptions as written, so a group whose only track has an
    // unreadable file does not draw a second warning here.
    if (!group_has_tracks(trigger.group_id)) {
      warn(where + ".group_id", fmt::format("no track is in group {}: the trigger starts nothing", trigger.group_id));
    }
    // A position counts the leader file's own frames, also where the load resamples it.
    if (files_[index] && trigger.pos >= files_[index]->file_frames) {
      // For a file of 44100 frames the last valid position is 44099, even if the album's rate
      // turns it into 48000 frames. The message below guards an empty file, where frames - 1 would
      // wrap around to a huge number.
      const std::size_t frames = files_[index]->file_frames;
      warn(where + ".pos", fmt::format("pos {} is not inside {} ({} frames): a position counts frames from the "
                                       "start of the leader's audio, 0 to {}",
                                       trigger.pos, vorla::engine::quoted_text(files_[index]->tag), frames,
                                       frames == 0 ? 0 : frames - 1));
    }
    if (trigger.conditions) check_conditions(where, *trigger.conditions);
  }
}

void Checker::check_conditions(const std::string& at, std::span<const vd::Condition> conditions) {
  for (std::size_t k = 0; k < conditions.size(); ++k) {
    const std::string where = fmt::format("{}.conditions[{}]", at, k);
    const vd::Condition& condition = conditions[k];
    if (const auto* velocity = std::get_if<vd::condition::Velocity>(&condition)) {
      // Both ends are included, so 2..2 holds for exactly that velocity and passes.
      if (!(velocity->range[0] <= velocity->range[1])) {
        warn(where, fmt::format("Velocity condition {}..{} holds for no velocity (min <= v <= max): the trigger never "
                                "fires",
                                display(velocity->range[0]), display(velocity->range[1])));
      }
    } else if (std::holds_alternative<vd::condition::Acceleration>(condition)) {
      warn(where, "Acceleration conditions are never met: the trigger never fires");
    } else if (const auto* loops = std::get_if<vd::condition::Loops>(&condition)) {
      // Loop bounds count whole loops, truncated.
      if (vd::truncate_to_u64(loops->range[0]) > vd::truncate_to_u64(loops->range[1])) {
        // Compares truncated bounds: 3.0..2.9 becomes 3..2 and is reported, while 2.9..2.1 becomes
        // 2..2 and holds for loop 2.
        warn(where, fmt::format("Loops condition {}..{} holds for no loop number: the trigger never fires",
                                display(loops->range[0]), display(loops->range[1])));
      }
    } else if (const auto* geo = std::get_if<vd::condition::GeoLocationId>(&condition)) {
      for (std::size_t m = 0; m < geo->ids.size(); ++m) {
        // An id of -3 is looked up as 3. The lowest 64-bit value is left as it is, because it has
        // no positive counterpart and negating it would overflow.
        const std::int64_t id = geo->ids[m];
        // A negative id excludes the location with its magnitude.
        const std::int64_t magnitude = id == std::numeric_limits<std::int64_t>::min() ? id : (id < 0 ? -id : id);
        if (!location_defined(magnitude)) {
          warn(fmt::format("{}.value[{}]", where, m),
               fmt::format("no location in \"locations\" has the id {}", magnitude));
        }
      }
    }
  }
}

// Looks for Leaders that fall silent for lack of a pass. The first part warns about a restart that
// cannot end a hold; the second looks for a start that never gets its first pass, and returns as
// soon as it finds something that could give one.
void Checker::check_leader_passes(std::size_t index, const std::string& at) {
  const vd::TrackDescription& track = description_.tracks[index];
  if (track.track_type != TrackType::Leader) return;
  auto in_own_groups = [&track](std::uint8_t group) {
    return std::find(track.group_ids.begin(), track.group_ids.end(), group) != track.group_ids.end();
  };
  const bool holds = track.hold_time.value_or(0.0f) > 0.0f;
  // A leader plays a pass only when a trigger of one of its groups gives it one. Its own trigger
  // is a hold trigger while it holds unless the trigger has a "conditions" list, and a hold
  // trigger leaves a holding leader holding.
  bool own_first_block = false;  // fires in the first block, before the leader can hold
  bool restarts_from_hold = false;
  if (track.sync_triggers) {
    const auto& triggers = *track.sync_triggers;
    for (std::size_t j = 0; j < triggers.size(); ++j) {
      if (!in_own_groups(triggers[j].group_id)) continue;
      // A trigger at frame 0 or 255 fires within the first block of 256 frames and gives the
      // leader its pass in time; one at 256 comes a block too late.
      if (triggers[j].pos < vd::BLOCK_FRAMES) own_first_block = true;
      // Tests that the list is present, not that it has entries: an empty conditions list counts,
      // which is why the warning below can suggest writing one.
      if (triggers[j].conditions) restarts_from_hold = true;
    }
  }
  if (holds && !restarts_from_hold && track.sync_triggers) {
    for (std::size_t j = 0; j < track.sync_triggers->size(); ++j) {
      if (!in_own_groups((*track.sync_triggers)[j].group_id)) continue;
      warn(fmt::format("{}.syncTriggers[{}]", at, j),
           "this restart of its own leader has no \"conditions\" list: when a pass ends before it fires, the leader "
           "holds, and from Hold the trigger only keeps it holding, so the leader falls silent (write \"conditions\": [])");
      // One warning per leader, placed at its first restart; the others of the same leader have
      // the same cause.
      break;
    }
  }
  // Only a Leader set to start is judged further. It is fine if its own trigger falls in the first
  // block, or if it holds and has a restart that can end the hold. For a leader without a hold
  // time, a lone own trigger at frame 300 does not count.
  if (!track.start.value_or(false) || own_first_block || (holds && restarts_from_hold)) return;
  if (sensor_started(track)) return;
  for (std::size_t other = 0; other < description_.tracks.size(); ++other) {
    const auto& leader = description_.tracks[other];
    // Any other Leader with a trigger into one of this leader's groups is taken as able to give it
    // a pass. Whether that one ever starts is a question for check_reachability.
    if (other == index || leader.track_type != TrackType::Leader || !leader.sync_triggers) continue;
    for (const auto& trigger : *leader.sync_triggers) {
      if (in_own_groups(trigger.group_id)) return;
    }
  }
  if (holds) {
    warn(at + ".holdTime",
         fmt::format("holdTime {} s on a Leader set to start, with no sync trigger to its own group: it goes to Hold "
                     "at its first block and never sounds",
                     display(*track.hold_time)));
  } else {
    warn(at + ".start", "a Leader set to start, with no sync trigger to its own group at a pos under 256: it turns "
                        "Dormant at its first block and never sounds");
  }
}

// The result is in description order and names each leader once, because the inner loop stops at
// its first matching trigger. A Leader that triggers its own group lists itself, which
// plays_one_pass uses.
std::vector<std::size_t> Checker::leaders_of(std::size_t index) const {
  std::vector<std::size_t> leaders;
  const auto& ids = description_.tracks[index].group_ids;
  for (std::size_t l = 0; l < description_.tracks.size(); ++l) {
    const auto& leader = description_.tracks[l];
    if (leader.track_type != TrackType::Leader || !leader.sync_triggers) continue;
    for (const auto& trigger : *leader.sync_triggers) {
      if (std::find(ids.begin(), ids.end(), trigger.group_id) != ids.end()) {
        leaders.push_back(l);
        break;
      }
    }
  }
  return leaders;
}

bool Checker::plays_one_pass(std::size_t index) const {
  const auto& leader = description_.tracks[index];
  if (leader.hold_time.value_or(0.0f) > 0.0f) return false;  // its position runs on, wrapping, in Hold
  for (std::size_t l : leaders_of(index)) {
    // Past this line l is the leader itself. leaders_of lists only tracks with sync triggers, so
    // dereferencing sync_triggers in the loop below is valid.
    if (l != index) return false;  // another leader may start it again and again
    for (const auto& trigger : *leader.sync_triggers) {
      if (std::find(leader.group_ids.begin(), leader.group_ids.end(), trigger.group_id) == leader.group_ids.end()) continue;
      // Its own restart comes with loop number 1; only a Loops condition ending at 0 refuses that.
      bool refused = false;
      // All conditions of a trigger have to hold, so a single Loops condition that excludes 1
      // stops the restart. Loops 0..0 refuses it, as the upper bound is below 1; Loops 0..1 lets
      // it through. Other kinds of condition are taken as possibly met.
      if (trigger.conditions) {
        for (const auto& condition : *trigger.conditions) {
          if (const auto* loops = std::get_if<vd::condition::Loops>(&condition)) {
            refused = refused || vd::truncate_to_u64(loops->range[1]) < 1;
          }
        }
      }
      if (!refused) return false;
    }
  }
  return true;
}

// Uses plays_one_pass to find loop rules that cannot matter: conditions on the leader's own sync
// triggers first, then the playback rule of any track against the leaders that start it.
void Checker::check_loop_rules(std::size_t index, const std::string& at) {
  const vd::TrackDescription& track = description_.tracks[index];
  // A leader of one pass gives loop numbers 0 (in its pass) and 1 (at its end) only.
  constexpr std::uint64_t ONE_PASS_LAST = 1;
  if (track.track_type == TrackType::Leader && track.sync_triggers && plays_one_pass(index)) {
    const auto& triggers = *track.sync_triggers;
    for (std::size_t j = 0; j < triggers.size(); ++j) {
      if (!triggers[j].conditions) continue;
      const auto& conditions = *triggers[j].conditions;
      for (std::size_t k = 0; k < conditions.size(); ++k) {
        const auto* loops = std::get_if<vd::condition::Loops>(&conditions[k]);
        if (loops == nullptr) continue;
        const std::uint64_t min = vd::truncate_to_u64(loops->range[0]);
        const std::uint64_t max = vd::truncate_to_u64(loops->range[1]);
        const std::string where = fmt::format("{}.syncTriggers[{}].conditions[{}]", at, j, k);
        if (min > max) continue;  // reported as an empty window
        // With loop numbers 0 and 1 only, a window of 2..5 never holds and 0..9 always does.
        // Windows such as 0..0 or 1..4 separate the two numbers, so they mean something and get no
        // finding.
        if (min > ONE_PASS_LAST) {
          warn(where, fmt::format("Loops condition {}..{} never holds: this leader plays one pass (nothing restarts "
                                  "it), so its loop numbers are 0 and, at its end, 1",
                                  display(loops->range[0]), display(loops->range[1])));
        } else if (min == 0 && max >= ONE_PASS_LAST) {
          note(where, fmt::format("Loops condition {}..{} always holds: this leader plays one pass (nothing restarts "
                                  "it), so its loop numbers are 0 and, at its end, 1; the condition changes nothing",
                                  display(loops->range[0]), display(loops->range[1])));
        }
      }
    }
  }
  if (!track.playback) return;
  auto playback = vd::LoopPlayBack::from(*track.playback);
  // A playback value that does not convert is left alone here, as check_track has already reported
  // it.
  if (!playback || playback->kind != vd::LoopPlayBack::Kind::FromLoop) return;
  const std::string where = at + ".playback";
  if (playback->from_loop == 0) {
    note(where, fmt::format("playback \"{}\" is every loop from loop 0 on, as \"All\": it changes nothing", *track.playback));
    return;
  }
  const auto leaders = leaders_of(index);
  // The empty case must leave first, because all_of is true for an empty list and would blame
  // leaders that do not exist. Starting from loop 1 is possible, since a single pass ends with
  // loop number 1.
  if (leaders.empty() || playback->from_loop <= ONE_PASS_LAST) return;
  if (std::all_of(leaders.begin(), leaders.end(), [this](std::size_t l) { return plays_one_pass(l); })) {
    warn(where, fmt::format("playback \"{}\" never lets the track start: the leaders that start it play one pass "
                            "(nothing restarts them), so their loop numbers are 0 and, at their end, 1",
                            *track.playback));
  }
}

// Spreads outward from the tracks that can start by themselves, Leaders set to start and tracks
// with a working sensor, through the sync triggers of each Leader reached. A track is marked when
// it is queued, so it is queued once and leaders that trigger each other in a circle still come to
// an end.
std::vector<bool> Checker::startable() const {
  const auto& tracks = description_.tracks;
  std::vector<bool> started(tracks.size(), false);
  std::vector<std::size_t> pending;
  // Every description takes part, as written; only the tracks a load keeps are judged.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if ((tracks[i].track_type == TrackType::Leader && tracks[i].start.value_or(false)) || sensor_started(tracks[i])) {
      started[i] = true;
      pending.push_back(i);
    }
  }
  // Conditions are left aside: a trigger may start its group whenever they hold.
  while (!pending.empty()) {
    const vd::TrackDescription& leader = tracks[pending.back()];
    pending.pop_back();
    // Only Leaders pass a start on. A Sensor or Group track is marked as started but leads nowhere
    // further.
    if (leader.track_type != TrackType::Leader || !leader.sync_triggers) continue;
    for (const auto& trigger : *leader.sync_triggers) {
      for (std::size_t i = 0; i < tracks.size(); ++i) {
        const auto& ids = tracks[i].group_ids;
        if (!started[i] && std::find(ids.begin(), ids.end(), trigger.group_id) != ids.end()) {
          started[i] = true;
          pending.push_back(i);
        }
      }
    }
  }
  return started;
}

void Checker::check_reachability() {
  const auto& tracks = description_.tracks;
  const std::vector<bool> started = startable();
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // Tracks that a load drops already have a finding of their own. Sensor tracks get none below
    // either, because check_sensor explains why one cannot start.
    if (!kept(i) || started[i]) continue;
    if (tracks[i].track_type == TrackType::Leader) {
      warn(track_at(i), "this Leader is never started: it is not set to \"start\", has no trigger sensor, and no "
                        "started leader's sync trigger reaches its groups");
    } else if (tracks[i].track_type == TrackType::Group) {
      warn(track_at(i), tracks[i].group_ids.empty()
                            ? "this track can never play: it is in no group and no sensor starts it"
                            : "this track can never play: no started leader's sync trigger reaches its groups and no "
                              "sensor starts it");
    }
  }
}

// Reads just the first and the last frame through the caller's reader, and leaves it positioned at
// the end of the data. If a frame cannot be read, it gives no finding.
void Checker::check_edges(std::size_t index, vorla::WavReader& reader, const std::string& where) {
  const vorla::WavFormat& format = reader.format();
  // Has to come first: frames - 1 below would wrap around for an empty file, and a channel count
  // below 1 would make a bad buffer size.
  if (format.frames == 0 || format.channels <= 0) return;
  const auto channels = static_cast<std::size_t>(format.channels);
  // Each buffer holds exactly one frame, so a successful read returns 1 and anything else counts
  // as a failure.
  std::vector<float> first(channels), last(channels);
  // Two frames of the data, read where they are: the other checks stay with the header.
  if (!reader.seek(0) || reader.read_frames(first).value_or(0) != 1) return;
  if (!reader.seek(format.frames - 1) || reader.read_frames(last).value_or(0) != 1) return;
  const float start = edge_value(first);
  const float end = edge_value(last);
  const bool leader = description_.tracks[index].track_type == TrackType::Leader;
  // A leader's loop joins its end to its start; a step there is what would click.
  if (leader) {
    bool joins = true;
    // Compares the loop's seam channel by channel over the first two channels. A leader ending at
    // 0.300 and starting at 0.305 joins, though both values are far above the click level; ending
    // at -0.3 and starting at 0.3 does not.
    for (std::size_t c = 0; c < std::min<std::size_t>(channels, 2); ++c) joins = joins && std::abs(last[c] - first[c]) <= CLICK_LEVEL;
    if (joins) return;
  }
  const bool start_clicks = std::abs(start) > CLICK_LEVEL;
  const bool end_clicks = std::abs(end) > CLICK_LEVEL;
  // Also lets through a leader whose ends differ but are both quiet: 0.008 against -0.008 is a
  // step of 0.016, yet neither frame alone exceeds 0.01.
  if (!start_clicks && !end_clicks) return;
  const std::string quoted = vorla::engine::quoted_text(files_[index] ? files_[index]->tag : where);
  auto level = [](float value) { return fmt::format("{:.4g} ({:.0f} dBFS)", value, dbfs(value)); };
  std::string what;
  if (start_clicks && end_clicks) what = fmt::format("starts at {} and ends at {}", level(start), level(end));
  else if (start_clicks) what = fmt::format("starts at {}", level(start));
  else what = fmt::format("ends at {}", level(end));
  warn(where,
       fmt::format("File {} {}: a step from silence that clicks where it {} (let the first and last milliseconds fade "
                   "to within -60 dBFS of zero)",
                   quoted, what, start_clicks && end_clicks ? "starts and stops" : start_clicks ? "starts" : "stops"),
       track_at(index) + ".fileName");
}

// Adds up the peaks of the tracks that can sound, as if all of them fell on the same moment. This
// is an upper estimate of the mix, not a measurement of it.
void Checker::check_levels() {
  const std::vector<bool> started = startable();
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < description_.tracks.size(); ++i) {
    // kept(i) also guarantees that files_[i] holds a value for the dereference below.
    if (!kept(i) || !started[i]) continue;
    // The plug-ins only lower a track; its Gain may raise or lower it.
    double factor = 1.0;
    const auto& track = description_.tracks[i];
    if (track.plug_ins && std::find(track.plug_ins->begin(), track.plug_ins->end(), PlugInId::Gain) != track.plug_ins->end()) {
      // The same scale as in check_parameters: a gain of 3 gives about 2.0. A track with the
      // plug-in but no parameters counts with gain 0, a factor of 1.
      factor = std::pow(10.0, static_cast<double>(track.parameters ? track.parameters->gain : 0.0f) / 10.0);
    }
    sum += static_cast<double>(files_[i]->peak) * factor;
    ++count;
  }
  if (count == 0) return;
  // Two tracks peaking at 0.6 sum to 1.2, shown as +1.6 dBFS. A sum of exactly 1.0 still fits and
  // is reported as an info.
  if (sum > 1.0) {
    warn("", fmt::format("the peaks of the {} tracks the rules can make sound together sum to {:+.1f} dBFS: where they "
                         "meet, the mix clips at 0 dBFS",
                         count, dbfs(sum)));
  } else {
    // Uses add and not note, so --strict does not turn a mix that fits into a warning.
    add(Severity::Info, "",
        fmt::format("the peaks of the {} tracks the rules can make sound together sum to {:+.1f} dBFS", count, dbfs(sum)));
  }
}

AlbumFacts Checker::facts() const {
  AlbumFacts facts;
  facts.description_read = true;
  // Counts every description, also those whose file does not open, while the sizes and the
  // duration below take only kept tracks. The numeric values of TrackType index the array, so they
  // must follow its order of Leader, Sensor, Group; at() throws if one lies outside.
  for (const auto& track : description_.tracks) ++facts.tracks_by_type.at(static_cast<std::size_t>(track.track_type));
  double bytes = 0.0;
  std::optional<std::size_t> longest;
  for (std::size_t i = 0; i < description_.tracks.size(); ++i) {
    if (!kept(i)) continue;
    bytes += static_cast<double>(files_[i]->frames) * static_cast<double>(files_[i]->bytes_per_frame);
    if (description_.tracks[i].track_type == TrackType::Leader) longest = std::max(longest.value_or(0), files_[i]->frames);
  }
  facts.decoded_mib = bytes / (1024.0 * 1024.0);
  if (const auto seconds = vorla::decode_settings().stream_longer_than) {
    // What a load with streaming keeps: a long track's head, and a ring per walker that may stream.
    double streamed = 0.0;
    for (std::size_t i = 0; i < description_.tracks.size(); ++i) {
      if (!kept(i)) continue;
      const TrackFile& file = *files_[i];
      // The threshold in seconds is turned into frames at the file's own rate: 10 s of a 48000 Hz
      // file is a head of 480000 frames.
      const auto head = static_cast<std::size_t>(*seconds * file.rate);
      // A resampled track, or one no longer than its head, counts with its full decoded size and
      // no rings.
      if (file.resampled || file.frames <= head) {
        streamed += static_cast<double>(file.frames) * static_cast<double>(file.bytes_per_frame);
        continue;
      }
      const auto& parameters = description_.tracks[i].parameters;
      // A limit of 4 triggers gives 5 walkers, parameters without a limit give 256, and no
      // parameters give 2. The limit is tested for presence, so a written 0 gives 1. The clamp
      // below then caps the number of rings.
      const std::size_t walkers = parameters ? (parameters->max_triggers ? *parameters->max_triggers + 1 : 256) : 2;
      const std::size_t rings = std::clamp<std::size_t>(walkers, 1, vorla::tracks::MAX_STREAM_SLOTS);
      streamed += static_cast<double>(head) * static_cast<double>(file.bytes_per_frame) +
                  static_cast<double>(rings * vorla::tracks::STREAM_RING_SAMPLES * sizeof(float));
    }
    facts.streamed = AlbumFacts::Streamed{*seconds, streamed / (1024.0 * 1024.0)};
  }
  // The rate comes from the description as written, so zero and negative values are kept out of
  // the division. The duration then stays unset, as it does when no Leader is kept.
  if (longest && description_.sample_rate > 0.0f) {
    facts.duration_seconds = static_cast<double>(*longest) / static_cast<double>(description_.sample_rate);
  }
  return facts;
}

// Built as plain infos outside Checker, so --strict does not raise them and they carry no place in
// the description.
std::vector<Finding> facts_as_infos(const AlbumFacts& facts) {
  std::vector<Finding> infos;
  const auto& types = facts.tracks_by_type;
  const std::size_t total = types[0] + types[1] + types[2];
  infos.push_back({Severity::Info, "",
                   fmt::format("{} track{}: {} Leader, {} Sensor, {} Group", total, total == 1 ? "" : "s", types[0],
                               types[1], types[2])});
  infos.push_back({Severity::Info, "",
                   facts.duration_seconds ? fmt::format("duration {:.3f} s (the longest leader loop)", *facts.duration_seconds)
                                          : std::string("no leader track: the album has no loop")});
  infos.push_back({Severity::Info, "", fmt::format("decoded size {:.2f} MiB", facts.decoded_mib)});
  if (facts.streamed) {
    infos.push_back({Severity::Info, "",
                     fmt::format("decoded size with --stream-longer-than {}: {:.2f} MiB (heads and stream rings)",
                                 display(static_cast<float>(facts.streamed->seconds)), facts.streamed->mib)});
  }
  return infos;
}

// When the directory is no album the path itself is named. For other errors it is the description,
// which is called after the directory: sets/night gives night.json. A path without a last
// component is given back whole.
std::string failure_path(const vorla::VorlaError& error, std::string_view album) {
  if (std::holds_alternative<vorla::NotAnAlbum>(error)) return std::string(album);
  auto name = vorla::engine::last_component(album);
  return name ? *name + ".json" : std::string(album);
}

}  // namespace

std::string_view name(Severity severity) noexcept {
  switch (severity) {
    case Severity::Error: return "error";
    case Severity::Warning: return "warning";
    case Severity::Info: return "info";
  }
  return "info";
}

std::size_t Report::count(Severity severity) const noexcept {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(),
                                                [severity](const Finding& f) { return f.severity == severity; }));
}

namespace {

// A relative path such as "." or "../x/.." names a directory only once resolved.
std::string resolved(std::string_view path) {
  // A path that already ends in a name is returned untouched, so messages keep the user's
  // spelling. One with a zero byte is returned as well, before any file system call could cut it
  // short.
  if (vorla::engine::last_component(path) || path.find('\0') != std::string_view::npos) return std::string(path);
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  return error ? std::string(path) : absolute.native();
}

// For a directory without its description: the other descriptions it holds, quoted, in name order.
std::vector<std::string> other_descriptions(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // Iterating with an error code means a directory that cannot be opened gives an empty list and
  // no exception from the constructor. The order of entries is unspecified, hence the sort that
  // keeps the message the same from run to run.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".json") names.push_back(vorla::engine::quoted_text(entry.path().filename().native()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The whole of a file, or nothing when it cannot be read.
std::string file_text(const std::filesystem::path& path) {
  std::string text;
  // Opened in binary so that offsets into the text are byte offsets in the file, which line_column
  // counts.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[8192];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  std::fclose(file);
  return text;
}

// Line and column (1-based; the column counts bytes) of a place in the text.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// The value a JSON path such as tracks[2].syncTriggers[0].group_id names in the text, or the
// deepest part of the path the text holds (a key written in another spelling stops the walk).
const support::json::Node* locate(const support::json::Document& document, std::string_view path) {
  namespace json = support::json;
  // For tracks[2].fileName the walk goes from the root object to the tracks array, then to its
  // third element, then to the fileName value. If that element has no such key the walk stops and
  // the element itself is returned, so the finding still points at the right track.
  const json::Node* node = document.root();
  std::size_t at = 0;
  while (node != nullptr && at < path.size()) {
    if (path[at] == '.') ++at;
    if (path[at] == '[') {
      const std::size_t close = path.find(']', at);
      if (close == std::string_view::npos || node->kind != json::Node::Kind::Array) break;
      std::size_t index = 0;
      for (char c : path.substr(at + 1, close - at - 1)) index = index * 10 + static_cast<std::size_t>(c - '0');
      const json::Node* found = nullptr;
      std::size_t k = 0;
      // Elements are counted while walking, so finding index 2 means passing over the two before
      // it.
      for (const json::Node& element : json::Elements(document, *node)) {
        if (k++ == index) {
          found = &element;
          break;
        }
      }
      if (found == nullptr) break;
      node = found;
      at = close + 1;
      continue;
    }
    const std::size_t end = path.find_first_of(".[", at);
    const std::string_view key = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (node->kind != json::Node::Kind::Object) break;
    const json::Node* found = nullptr;
    for (const json::Member member : json::Members(document, *node)) {
      // Loose spelling lets a path with group_id find a key written groupId. The loop does not
      // stop at a match, so the last matching member is used when a key is repeated.
      if (member.has_value && (member.key == key || loose_spelling(member.key) == loose_spelling(key))) found = member.value;
    }
    if (found == nullptr) break;
    node = found;
    at = end == std::string_view::npos ? path.size() : end;
  }
  // A path of which the text holds nothing (a file name, say) has no place.
  return at == 0 ? nullptr : node;
}

// Pairs findings and places by index, so it must see the findings in the order they were made,
// before any sorting or inserting. The text is parsed once for all of them.
void place_findings(std::vector<Finding>& findings, const std::vector<std::string>& places, std::string_view text) {
  const auto document = support::json::Document::parse(text);
  for (std::size_t i = 0; i < findings.size() && i < places.size(); ++i) {
    // A finding about the whole album has an empty place and keeps line and column 0, as does
    // every finding when the text has no root value.
    if (places[i].empty() || document.root() == nullptr) continue;
    if (const auto* node = locate(document, places[i])) {
      std::tie(findings[i].line, findings[i].column) = line_column(text, node->begin);
    }
  }
}

// The reader's " at line L column C" ending of a message, as a place.
void place_from_message(Finding& finding) {
  static constexpr std::string_view LINE = " at line ";
  static constexpr std::string_view COLUMN = " column ";
  const auto at = finding.message.rfind(LINE);
  if (at == std::string::npos) return;
  const auto column = finding.message.find(COLUMN, at);
  if (column == std::string::npos) return;
  try {
    finding.line = std::stoul(finding.message.substr(at + LINE.size(), column - at - LINE.size()));
    // Columns are 1-based in a Finding, so a reported column of 0 becomes 1.
    finding.column = std::max<std::size_t>(1, std::stoul(finding.message.substr(column + COLUMN.size())));
  } catch (const std::exception&) {
    // stoul throws when there are no digits or the number is too large. The line may already be
    // set when the column fails, so both are cleared and no half place remains.
    finding.line = finding.column = 0;
  }
}

}  // namespace

Report check_album(std::string_view given, const CheckOptions& options) {
  Report report;
  report.album = std::string(given);
  // The report shows the path as it was given; reading and the failure messages use the resolved
  // one, since the description is named after the directory and "." has no name of its own.
  const std::string path = resolved(given);
  auto album = vorla::engine::read_album(path);
  if (!album) {
    Finding failure{Severity::Error, failure_path(album.error(), path), vorla::to_string(album.error())};
    const auto name = vorla::engine::last_component(path);
    std::error_code ignored;
    // Only a directory that exists is searched, to explain the common case of a renamed one: for a
    // directory night holding day.json, the message says it looked for night.json and found
    // day.json.
    if (std::holds_alternative<vorla::NotAnAlbum>(album.error()) && name &&
        std::filesystem::is_directory(std::filesystem::path(path), ignored)) {
      const auto others = other_descriptions(path);
      if (!others.empty()) {
        failure.message += fmt::format(" Looked for {} and found {}: the description is named after the directory",
                                       vorla::engine::quoted_text(*name + ".json"), fmt::join(others, ", "));
      }
    }
    report.findings.push_back(std::move(failure));
    if (std::holds_alternative<vorla::DescriptionMalformed>(album.error()) && name) {
      // The keys that do not belong are named even though the description does not read.
      const std::filesystem::path description = std::filesystem::path(path) / (*name + ".json");
      report.description_file = description.native();
      // The failure is the only finding at this point, so front() is the error whose message ends
      // in the reader's line and column.
      place_from_message(report.findings.front());
      const std::string text = file_text(description);
      auto skipped = skipped_key_findings(text);
      std::vector<std::string> places;
      for (const Finding& f : skipped) places.push_back(f.path);
      place_findings(skipped, places, text);
      // No sorting is needed on this path, since the one error comes first and only warnings
      // follow. The facts stay at their defaults, with description_read false.
      report.findings.insert(report.findings.end(), skipped.begin(), skipped.end());
    }
    return report;
  }
  report.description_file = album->description_path.native();
  Checker checker(*album, options);
  report.findings = checker.run();
  // Has to follow run() directly, while findings and places still match index by index. places()
  // moves only that one vector out of the checker, so facts() on the next line still has the file
  // data it needs.
  place_findings(report.findings, std::move(checker).places(), album->text);
  report.facts = checker.facts();
  auto infos = facts_as_infos(report.facts);
  report.findings.insert(report.findings.end(), infos.begin(), infos.end());
  // Relies on Severity being declared in the order Error, Warning, Info. The stable sort keeps
  // findings of one severity in the order the checks made them.
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.severity < b.severity; });
  return report;
}

// The worst severity decides. --strict needs no handling here, because Checker::note has already
// turned the infos it affects into warnings.
int exit_status(const Report& report) noexcept {
  if (report.count(Severity::Error) > 0) return 2;
  if (report.count(Severity::Warning) > 0) return 1;
  return 0;
}

}  // namespace sorvane_check
