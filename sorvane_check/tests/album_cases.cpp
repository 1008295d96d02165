/*
 * Builds a table of small albums, pairing a deliberate defect with the severity, place and message
 * the check should report. The string helpers produce JSON fragments, track() and its wrappers
 * join a fragment to generated audio, and broken_albums() assembles the results into rows. Some
 * defects lie in the JSON or the samples; others are made by a function that changes the album
 * directory once its files exist. Fragments are joined as plain text, so their commas and list
 * positions have to fit what the helpers put in front. Expected texts may hold "{album}", which
 * with_album() replaces with the real directory.
 */
#include "album_cases.hpp"

#include <sndfile.h>

#include <gtest/gtest.h>

#include "testing/files.hpp"

namespace check_cases {
namespace {

using sorvane_check::Severity;
using testing_support::AlbumOptions;
using testing_support::AlbumTrack;
namespace fs = std::filesystem;

// The first trigger restarts the leader's own group 0 and the second starts group 1, where
// follower() puts its track. The restart needs its empty "conditions" list: the restart_held case
// shows that leaving it out is itself a finding, which would then turn up in the cases built on
// this string. These two take the indexes 0 and 1, so a trigger added by a case is syncTriggers[2]
// in the expected paths.
const std::string LEADER_TRIGGERS = R"({"pos": 0, "group_id": 0, "conditions": []}, {"pos": 0, "group_id": 1})";
// Both arguments are pasted in as text and must begin with a comma when they are not empty.
// more_triggers lands inside the syncTriggers list, after the two standard ones; more lands behind
// the closing bracket, as further keys of the track.
std::string leader_json(const std::string& more_triggers = "", const std::string& more = "") {
  return R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [)" + LEADER_TRIGGERS +
         more_triggers + "]" + more;
}

// Plug-in parameters with the defaults' acceleration record and gain.
std::string parameters(const std::string& more) {
  // The result starts with a comma so that it can follow other keys of a track. The argument goes
  // inside the "parameters" object after "gain", and therefore needs its own leading comma. With
  // an empty argument the record has no velocity, fade or distance entry, which is what the cases
  // about a missing record rely on.
  return R"(, "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0], "curve": "Linear"},
    "gain": 0)" + more + "}";
}

// Unlike the arguments written out in the cases, this has no leading comma, so the caller joins it
// as ", " + FADE. Both fade lengths are above 0, which keeps the fade itself free of the findings
// that fade_in_zero and fade_out_negative expect.
const std::string FADE = R"("fade": {"fadeIn": 1, "fadeOut": 1, "fadePos": 0, "curve": "Linear", "lastDir": "Out"})";
// Id 1 is the sole location defined here, so the cases can use 3, 7 and 9 as undefined ids. In a
// list such as [1, 9] the first entry resolves and the second does not, which is why the expected
// path ends in locationIds[1]. The condition value -3 is reported as id 3, without its sign.
const std::string LOCATION_1 = R"([{"locationId": 1, "longitude": -118.2, "latitude": 34.0, "radius": 0.5}])";

// Replaces the first occurrence of a text in a file and leaves later ones alone. The text has to
// match byte for byte, including the space after a JSON colon. If it is not there, the assertion
// records a failure and returns before the write, so a case whose edit no longer applies shows up
// here instead of running on an unbroken album. ASSERT_NE can return only from a void function, so
// this one cannot return a value.
void replace_in(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = testing_support::read_text(file);
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  testing_support::write_text(file, text);
}

}  // namespace

// Dividing by 1000 lowers the ramp by 60 dB. A ramp that stays within -1 to 1 thus stays within
// 0.001, the -60 dBFS limit named in the click messages, so its first and last samples are no step
// from silence. Louder samples here would add click findings to albums meant to show something
// else.
std::vector<float> quiet_ramp(std::size_t frames, int channels) {
  std::vector<float> samples = testing_support::ramp(frames, channels);
  for (float& sample : samples) sample /= 1000.0f;
  return samples;
}

// The common base of the track helpers. The JSON is a list of keys without surrounding braces, and
// the channel count is used twice, for the header field and for the number of samples, so that the
// two agree. The length is FRAMES, which the expected texts give as 1024: position 1023 is the
// last one inside a file, a trigger at 1024 is already past the end, and a grid of 4096 frames is
// longer than a whole pass.
AlbumTrack track(std::string file, std::string json, int channels, int rate) {
  AlbumTrack t;
  t.file_name = std::move(file);
  t.extra_json = std::move(json);
  t.channels = channels;
  t.sample_rate = rate;
  t.samples = quiet_ramp(FRAMES, channels);
  return t;
}

// A leader that plays from the start and restarts itself, starting group 1 at every loop.
AlbumTrack leader(const std::string& more_triggers, const std::string& more) {
  // Cases about how a leader starts or restarts call track() with a full trigger list instead,
  // because the standard restart would hide their defect. In dormant_leader the restart sits at
  // pos 300, beyond the 256 the message asks for. In loops_beyond_one_pass the restart holds for
  // loop 0 alone, so the loop number gets no further than 1 and a condition of 2..5 cannot be met.
  return track("lead.wav", leader_json(more_triggers, more));
}
// Group 1 is the group the standard leader starts at pos 0, so this track has a way to play and
// draws no finding about being unreachable. It names no trackType, and the check treats it as a
// Group track. Put second in a row, it is tracks[1] in the expected paths. The argument needs a
// leading comma.
AlbumTrack follower(const std::string& more) { return track("follow.wav", R"("groupIds": [1])" + more); }

// Sets the first and last frame to given levels and keeps the quiet ramp between them. A frame is
// taken as two samples, left and right, so this fits stereo tracks: with 1024 frames the samples 0
// and 1 get the first level, 2046 and 2047 the last. The levels appear in the messages as 20 *
// log10 of their size: 0.1 is -20 dBFS, -0.02 is -34 and 0.5 is -6. A level of 0 makes that end
// silent, so one end can be tested without the other.
AlbumTrack click_track(std::string file, std::string json, float first, float last) {
  AlbumTrack t = track(std::move(file), std::move(json));
  t.samples[0] = t.samples[1] = first;
  t.samples[t.samples.size() - 2] = t.samples[t.samples.size() - 1] = last;
  return t;
}

// Writes a WAV file that libsndfile itself can open but whose samples are mu-law, neither PCM nor
// float. The skipped_encoding case needs this: the file must be refused for its encoding and not
// for a damaged header. It replaces the follower's file of the same name.
void write_ulaw(const fs::path& path) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_ULAW;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // On failure sf_open returns null, and passing null to sf_strerror asks for the error of that
  // failed open, since there is no handle to ask.
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<float> samples(100, 0.25f);
  // This call counts frames, not samples. With one channel the two are equal, so the 100 values
  // are exactly enough; with more channels the buffer would have to grow in step.
  sf_writef_float(file, samples.data(), 100);
  // Closing completes the header and writes out what is buffered, so the file can be read only
  // after this.
  sf_close(file);
}

// Fills in the directory, which is known only when the album has been written, in the expected
// path or message. The search starts over from the front after a replacement and ends when no
// placeholder is left, so the album's own path must not contain "{album}". A text without the
// placeholder comes back unchanged.
std::string with_album(std::string text, const fs::path& album) {
  for (auto at = text.find("{album}"); at != std::string::npos; at = text.find("{album}")) {
    // 7 is the length of "{album}" and has to change with it.
    text.replace(at, 7, album.string());
  }
  return text;
}

// Returns the rows by value, built afresh on each call. To add a case, start from leader() and
// follower(), which together make an album that plays, and change one thing, so that the expected
// finding has a single cause. The name is more than a label: the description file is called after
// it, and the functions that edit the description spell out that file name, so renaming a case
// means changing both.
std::vector<BrokenAlbum> broken_albums() {
  const Severity E = Severity::Error;
  const Severity W = Severity::Warning;
  AlbumOptions with_location;
  with_location.locations_json = LOCATION_1;
  // For cases whose defect is in the location list itself; those that merely refer to a place
  // share with_location.
  auto with_locations = [](std::string json) {
    AlbumOptions options;
    options.locations_json = std::move(json);
    return options;
  };
  AlbumTrack missing = follower();
  // The description still lists the track, but no file is written for it, so opening it fails with
  // the system's "No such file or directory".
  missing.write_file = false;
  AlbumTrack mp3 = track("song.mp3", R"("groupIds": [1])");
  // No file exists here either, yet the expected message is about the extension: the name is
  // judged before the file is opened.
  mp3.write_file = false;
  // Both files and the album's sampleRate are set to 4000 Hz, so the rates agree with one another.
  // What remains to report is that 4000 lies below the 8000 Hz at which the range of the audio
  // outputs begins.
  AlbumTrack slow_rate = track("lead.wav", leader_json(), 2, 4000);
  AlbumTrack slow_follower = track("follow.wav", R"("groupIds": [1])", 2, 4000);
  AlbumOptions slow;
  slow.sample_rate = 4000.0f;

  // A row gives, in order: the name, the tracks, the album options, a change to make on disk or {}
  // for none, the severity, the path and the message. Paths count from 0, so a third track is
  // tracks[2]. Some values are picked for their edge: 1e39 is too large for a float and becomes
  // infinite, no whole loop number lies in 3..2.9, a velocity window of 5..5 is empty because its
  // upper end is excluded, and a gain of -60 gives 10^(-60/10) = 0.000001.
  return {
      // The album and its description.
      {"not_an_album", {leader(), follower()}, {}, [](const fs::path& a) { fs::remove(a / "not_an_album.json"); },
       E, "{album}", "Not an album. Must be a directory with a matching json album description."},
      {"unreadable_description", {leader(), follower()}, {},
       [](const fs::path& a) {
         // The file has to go first, because a directory cannot be created over an existing file.
         // The path then still exists, so the album is recognised as one, but reading its
         // description fails.
         fs::remove(a / "unreadable_description.json");
         fs::create_directory(a / "unreadable_description.json");
       },
       E, "unreadable_description.json", "Is a directory"},
      {"malformed", {leader(), follower()}, {},
       [](const fs::path& a) { testing_support::write_text(a / "malformed.json", R"({"version": 1.5})"); }, E,
       "malformed.json",
       "Album description malformed: invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
      // Track files a load skips.
      {"missing_file", {leader(), missing}, {}, {}, E, "follow.wav",
       "Could not read WAV file \"{album}/follow.wav\": No such file or directory"},
      {"not_wav_name", {leader(), mp3}, {}, {}, E, "song.mp3", "File is not WAV. Only WAV is supported. Got ext \"mp3\""},
      {"not_wav_content", {leader(), follower()}, {},
       [](const fs::path& a) { testing_support::write_text(a / "follow.wav", "just some text, not a sound"); }, E,
       "follow.wav", "Could not read WAV file \"{album}/follow.wav\": Format not recognised."},
      {"crowded_chunks", {leader(), follower()}, {},
       [](const fs::path& a) {
         // 100 000 empty JUNK chunks between the RIFF header and "fmt " (then "fact" and "PEAK", as
         // libsndfile writes float files).
         std::string junk;
         // The length 8 is needed: without it the string would end at the first zero byte and lose
         // the chunk's size field. Four letters and a 32-bit size of 0 make one complete empty
         // chunk, so the loop adds 800 000 bytes in all.
         for (int k = 0; k < 100000; ++k) junk += std::string("JUNK\0\0\0\0", 8);
         // The first "WAVE" is the form type in the RIFF header, so the chunks land directly
         // behind it and ahead of "fmt ". The expected count is 100 000 of these plus "fmt ",
         // "fact" and "PEAK", which makes 100 003 before "data".
         replace_in(a / "follow.wav", "WAVE", "WAVE" + junk);
       },
       E, "follow.wav",
       "Could not read WAV file \"{album}/follow.wav\": Error in WAV file. 100003 chunks come before the 'data' "
       "chunk: too many to look through (a WAV file has a handful)"},
      {"skipped_encoding", {leader(), follower()}, {}, [](const fs::path& a) { write_ulaw(a / "follow.wav"); }, E,
       "follow.wav", "Could not read WAV file \"{album}/follow.wav\": the WAV sample encoding is neither PCM nor float"},
      // Track files a load plays other than written.
      {"three_channels", {leader(), track("follow.wav", R"("groupIds": [1])", 3)}, {}, {}, W, "follow.wav",
       "File \"follow.wav\" has 3 channels: only the first two are kept"},
      {"ends_early", {leader(), follower()}, {},
       [](const fs::path& a) {
         const std::string bytes = testing_support::read_text(a / "follow.wav");
         // Cuts 192 bytes off the end: 24 frames of 8 bytes, two channels of 4-byte floats. The
         // header is untouched and still announces 1024 frames, while 1024 - 24 = 1000 can be
         // read, the two numbers in the message. A change of sample format or channel count would
         // change the 8.
         testing_support::write_text(a / "follow.wav", bytes.substr(0, bytes.size() - 24 * 8));
       },
       W, "follow.wav", "File \"follow.wav\" ends early: 1000 of 1024 frames read; keeping the frames read"},
      // The album's own fields.
      {"num_tracks", {leader(), follower()}, {},
       [](const fs::path& a) { replace_in(a / "num_tracks.json", "\"numTracks\": 2", "\"numTracks\": 3"); }, W,
       "numTracks", "\"numTracks\" is 3 but the album has 2 tracks"},
      {"same_file_twice", {leader(), follower(), follower()}, {}, {}, W, "tracks[2].fileName",
       "\"follow.wav\" is also the file of tracks[1]: the two share one track, and this later description replaces "
       "the earlier"},
      {"unplayable_rate", {slow_rate, slow_follower}, slow, {}, W, "sampleRate",
       "sampleRate 4000 Hz is outside the 8000 to 384000 Hz the audio outputs play: the output refuses it and goes "
       "on at the rate it had"},
      // Sync triggers and their conditions.
      {"trigger_group_empty", {leader(R"(, {"pos": 0, "group_id": 7})"), follower()}, {}, {}, W,
       "tracks[0].syncTriggers[2].group_id", "no track is in group 7: the trigger starts nothing"},
      {"trigger_past_end", {leader(R"(, {"pos": 1024, "group_id": 1})"), follower()}, {}, {}, W,
       "tracks[0].syncTriggers[2].pos",
       "pos 1024 is not inside \"lead.wav\" (1024 frames): a position counts frames from the start of the leader's "
       "audio, 0 to 1023"},
      {"condition_location_undefined",
       {leader(R"(, {"pos": 0, "group_id": 1, "conditions": [{"type": "GeoLocationId", "value": [1, -3]}]})"),
        follower()},
       with_location, {}, W, "tracks[0].syncTriggers[2].conditions[0].value[1]",
       "no location in \"locations\" has the id 3"},
      {"acceleration_condition",
       {leader(R"(, {"pos": 0, "group_id": 1, "conditions": [{"type": "Acceleration", "value": [1, 2]}]})"),
        follower()},
       {}, {}, W, "tracks[0].syncTriggers[2].conditions[0]",
       "Acceleration conditions are never met: the trigger never fires"},
      {"velocity_condition_empty",
       {leader(R"(, {"pos": 0, "group_id": 1, "conditions": [{"type": "Velocity", "value": [5, 1]}]})"), follower()},
       {}, {}, W, "tracks[0].syncTriggers[2].conditions[0]",
       "Velocity condition 5..1 holds for no velocity (min <= v <= max): the trigger never fires"},
      {"loops_condition_empty",
       {leader(R"(, {"pos": 0, "group_id": 1, "conditions": [{"type": "Loops", "value": [3, 2.9]}]})"), follower()},
       {}, {}, W, "tracks[0].syncTriggers[2].conditions[0]",
       "Loops condition 3..2.9 holds for no loop number: the trigger never fires"},
      {"triggers_on_a_group_track", {leader(), follower(R"(, "syncTriggers": [{"pos": 0, "group_id": 1}])")}, {}, {},
       W, "tracks[1].syncTriggers", "only a Leader's sync triggers fire; this is a Group track"},
      // Locations, and tracks that name them.
      {"track_location_undefined",
       {leader(), follower(), track("bell.wav", R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1, 9])")},
       with_location, {}, W, "tracks[2].locationIds[1]",
       "no location in \"locations\" has the id 9: entering places never starts the track for it"},
      {"radius_zero", {leader(), follower()},
       with_locations(R"([{"locationId": 4, "longitude": 10, "latitude": 20, "radius": 0}])"), {}, W,
       "locations[0].radius", "radius 0 km: location 4 can never be entered (the radius must be over 0)"},
      {"longitude_out_of_range", {leader(), follower()},
       with_locations(R"([{"locationId": 4, "longitude": 200, "latitude": 20, "radius": 1}])"), {}, W,
       "locations[0].longitude", "longitude 200 is outside -180..180 degrees"},
      {"latitude_out_of_range", {leader(), follower()},
       with_locations(R"([{"locationId": 4, "longitude": 10, "latitude": -95.5, "radius": 1}])"), {}, W,
       "locations[0].latitude", "latitude -95.5 is outside -90..90 degrees"},
      // Tracks that never start.
      {"sensor_without_trigger", {leader(), follower(), track("sense.wav", R"("trackType": "Sensor")")}, {}, {}, W,
       "tracks[2]", "a Sensor track without a \"trigger\": no reading starts it"},
      {"unrouted_sensor", {leader(), follower(), track("sense.wav", R"("trackType": "Sensor", "trigger": "Step")")},
       {}, {}, W, "tracks[2].trigger",
       "no Step readings reach the tracks (LinearAcceleration, Velocity and Geo do): the trigger never fires"},
      {"geo_without_ids", {leader(), follower(), track("sense.wav", R"("trackType": "Sensor", "trigger": "Geo")")},
       {}, {}, W, "tracks[2].trigger",
       "a Geo trigger without \"locationIds\" never fires: no place is named to start the track"},
      {"velocity_trigger_without_thresholds",
       {leader(), follower(), track("sense.wav", R"("trackType": "Sensor", "trigger": "Velocity")" + parameters(""))},
       {}, {}, W, "tracks[2].trigger",
       "a Velocity trigger takes its thresholds from \"parameters\".\"velocity\", which is missing: it never fires"},
      {"group_never_started", {leader(), follower(), track("lost.wav", R"("groupIds": [5])")}, {}, {}, W, "tracks[2]",
       "this track can never play: no started leader's sync trigger reaches its groups and no sensor starts it"},
      {"leader_never_started", {leader(), follower(), track("idle.wav", R"("trackType": "Leader", "groupIds": [4])")},
       {}, {}, W, "tracks[2]",
       "this Leader is never started: it is not set to \"start\", has no trigger sensor, and no started leader's sync "
       "trigger reaches its groups"},
      // Leaders set to start that never get a pass to play.
      {"holding_leader",
       {track("lead.wav", R"("trackType": "Leader", "start": true, "groupIds": [0], "holdTime": 2,
                             "syncTriggers": [{"pos": 0, "group_id": 1}])"),
        follower()},
       {}, {}, W, "tracks[0].holdTime",
       "holdTime 2 s on a Leader set to start, with no sync trigger to its own group: it goes to Hold at its first "
       "block and never sounds"},
      {"dormant_leader",
       {track("lead.wav", R"("trackType": "Leader", "start": true, "groupIds": [0],
                             "syncTriggers": [{"pos": 0, "group_id": 1}, {"pos": 300, "group_id": 0}])"),
        follower()},
       {}, {}, W, "tracks[0].start",
       "a Leader set to start, with no sync trigger to its own group at a pos under 256: it turns Dormant at its "
       "first block and never sounds"},
      {"restart_held",
       {track("lead.wav", R"("trackType": "Leader", "start": true, "groupIds": [0], "holdTime": 2,
                             "syncTriggers": [{"pos": 0, "group_id": 0}, {"pos": 0, "group_id": 1}])"),
        follower()},
       {}, {}, W, "tracks[0].syncTriggers[0]",
       "this restart of its own leader has no \"conditions\" list: when a pass ends before it fires, the leader "
       "holds, and from Hold the trigger only keeps it holding, so the leader falls silent (write \"conditions\": [])"},
      // Plug-ins and their parameters.
      {"gate_never_opens",
       {leader(),
        follower(R"(, "plugIns": ["OnlyOnAccel"], "parameters": {"acceleration": {"min_accel": [1e39, 0, 0],
                    "max_accel": [9.81, 9.81, 0], "curve": "Linear"}, "gain": 0})")},
       {}, {}, W, "tracks[1].plugIns[0]",
       "OnlyOnAccel opens at an acceleration of at least min_accel[0], which is infinite: no reading reaches it, so "
       "the track stays silent"},
      {"window_below_zero",
       {leader(), follower(R"(, "plugIns": ["OnlyAboveVelocity"])" +
                           parameters(R"(, "velocity": {"minVelocity": -5, "maxVelocity": -1})"))},
       {}, {}, W, "tracks[1].plugIns[0]",
       "OnlyAboveVelocity lets the track through only below a velocity of -1: no speed is, so the track stays silent"},
      {"inaudible_gain",
       {leader(), follower(R"(, "plugIns": ["Gain"], "parameters": {"acceleration": {"min_accel": [0, 0, 0],
                    "max_accel": [9.81, 9.81, 0], "curve": "Linear"}, "gain": -60})")},
       {}, {}, W, "tracks[1].plugIns[0]",
       "Gain -60 scales the samples by 0.000001 (below -90 dB): the track is inaudible"},
      {"fade_without_record", {leader(), follower(R"(, "plugIns": ["FadeOnAccel"])" + parameters(""))}, {}, {}, W,
       "tracks[1].plugIns[0]", "FadeOnAccel without a \"fade\" record in \"parameters\" leaves the track as it is"},
      {"velocity_plug_in_without_record", {leader(), follower(R"(, "plugIns": ["FadeOnVelocity"])" + parameters(", " + FADE))},
       {}, {}, W, "tracks[1].plugIns[0]",
       "FadeOnVelocity without a \"velocity\" record in \"parameters\" leaves the track as it is"},
      {"distance_plug_in_without_record", {leader(), follower(R"(, "plugIns": ["FadeOnDistance"])" + parameters(""))},
       {}, {}, W, "tracks[1].plugIns[0]",
       "FadeOnDistance without a \"distance\" record in \"parameters\" leaves the track as it is"},
      {"distance_to_an_undefined_place",
       {leader(), follower(R"(, "plugIns": ["FadeOnDistance"])" +
                           parameters(R"(, "distance": {"locationId": 7, "inner": 10, "outer": 50, "curve": "Linear"})"))},
       with_location, {}, W, "tracks[1].parameters.distance.locationId",
       "no location in \"locations\" has the id 7: the distance to it is never known, so FadeOnDistance keeps the "
       "track silent"},
      {"distance_inner_above_outer",
       {leader(), follower(R"(, "plugIns": ["FadeOnDistance"])" +
                           parameters(R"(, "distance": {"locationId": 1, "inner": 200, "outer": 50, "curve": "Linear"})"))},
       with_location, {}, W, "tracks[1].parameters.distance",
       "inner radius 200 m is above the outer radius 50 m: the gain jumps from 1 to 0 at the inner radius instead "
       "of following the curve"},
      {"distance_record_without_plug_in",
       {leader(), follower(parameters(R"(, "distance": {"locationId": 1, "inner": 10, "outer": 50, "curve": "Linear"})"))},
       with_location, {}, W, "tracks[1].parameters.distance",
       "a \"distance\" record without the FadeOnDistance plug-in in \"plugIns\" does nothing"},
      {"geo_exit_without_ids", {leader(), follower(), track("sense.wav", R"("trackType": "Sensor", "trigger": "GeoExit")")},
       {}, {}, W, "tracks[2].trigger",
       "a GeoExit trigger without \"locationIds\" never fires: no place is named whose leaving starts the track"},
      {"quantize_leader_group_without_leader",
       {leader(), follower(),
        track("sting.wav", R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1], "quantize": {"leader": 1, "every": 256})")},
       with_location, {}, W, "tracks[2].quantize.leader", "no Leader is in group 1: the track starts at once, off any grid"},
      {"quantize_every_zero",
       {leader(), follower(),
        track("sting.wav", R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1], "quantize": {"leader": 0, "every": 0})")},
       with_location, {}, W, "tracks[2].quantize.every", "every 0 frames is no grid: the track starts at once"},
      {"quantize_every_longer_than_the_leader",
       {leader(), follower(),
        track("sting.wav", R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1], "quantize": {"leader": 0, "every": 4096})")},
       with_location, {}, W, "tracks[2].quantize.every",
       "every 4096 frames is longer than the leader \"lead.wav\" (1024 frames): the only grid frame is the start of its "
       "next pass"},
      {"quantize_without_sensor", {leader(), follower(R"(, "quantize": {"leader": 0, "every": 256})")}, {}, {}, W,
       "tracks[1].quantize",
       "only a sensor start waits for the grid; this track has no trigger sensor whose readings reach it"},
      {"max_triggers_zero", {leader(), follower(parameters(R"(, "maxTriggers": 0)"))}, {}, {}, W,
       "tracks[1].parameters.maxTriggers", "maxTriggers 0: the track never gets a trigger, so it never plays"},
      {"fade_in_zero",
       {leader(), follower(parameters(R"(, "fade": {"fadeIn": 0, "fadeOut": 1, "fadePos": 0, "curve": "Linear",
                                       "lastDir": "Out"})"))},
       {}, {}, W, "tracks[1].parameters.fade.fadeIn",
       "fadeIn 0 s: a fade length must be over 0 (0 cuts at once, a negative length fades the wrong way)"},
      {"fade_out_negative",
       {leader(), follower(parameters(R"(, "fade": {"fadeIn": 1, "fadeOut": -0.5, "fadePos": 0, "curve": "Linear",
                                       "lastDir": "Out"})"))},
       {}, {}, W, "tracks[1].parameters.fade.fadeOut",
       "fadeOut -0.5 s: a fade length must be over 0 (0 cuts at once, a negative length fades the wrong way)"},
      {"velocity_window_empty",
       {leader(), follower(parameters(R"(, "velocity": {"minVelocity": 5, "maxVelocity": 5})"))}, {}, {}, W,
       "tracks[1].parameters.velocity",
       "velocity window 5..5 is empty (a velocity v is inside when min <= v < max): the velocity plug-ins never let "
       "the track through"},
      {"misspelt_key", {leader(), follower(R"(, "holdtime": 2)")}, {}, {}, W, "tracks[1].holdtime",
       "\"holdtime\" is no key of this record: it is skipped and has no effect (did you mean \"holdTime\"?)"},
      {"unknown_key_in_a_condition",
       {leader(R"(, {"pos": 0, "group_id": 1, "conditions": [{"type": "Loops", "value": [0, 9], "note": "x"}]})"),
        follower()},
       {}, {}, W, "tracks[0].syncTriggers[2].conditions[0].note",
       "\"note\" is no key of this record: it is skipped and has no effect"},
      {"playback_unknown", {leader(), follower(R"(, "playback": "odd")")}, {}, {}, W, "tracks[1].playback",
       "Unknown LoopPlayBack variant invalid digit found in string: the track plays as \"All\""},
      // Keys an author misspells, and the sanctioned annotation.
      {"misspelt_key_by_edits", {leader("", R"(, "syncTrigers": [])"), follower()}, {}, {}, W, "tracks[0].syncTrigers",
       "\"syncTrigers\" is no key of this record: it is skipped and has no effect (did you mean \"syncTriggers\"?)"},
      {"comments_are_no_finding",
       {leader(R"(, {"pos": 0, "group_id": 1, "$comment": "again", "conditions": [{"type": "Loops", "value": [0, 9],
                    "$comment": "in a condition"}]})",
               R"(, "$comment": "the bar")"),
        follower(R"(, "$comment": "x", "playbak": "All")")},
       {},
       [](const fs::path& a) { replace_in(a / "comments_are_no_finding.json", "\"numTracks\"", "\"$comment\": \"top\", \"numTracks\""); },
       W, "tracks[1].playbak",
       "\"playbak\" is no key of this record: it is skipped and has no effect (did you mean \"playback\"?)"},
      // Loop rules that never hold.
      {"loops_beyond_one_pass",
       {track("lead.wav", R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [
            {"pos": 0, "group_id": 0, "conditions": [{"type": "Loops", "value": [0, 0]}]},
            {"pos": 0, "group_id": 1, "conditions": [{"type": "Loops", "value": [2, 5]}]}])"),
        follower()},
       {}, {}, W, "tracks[0].syncTriggers[1].conditions[0]",
       "Loops condition 2..5 never holds: this leader plays one pass (nothing restarts it), so its loop numbers are 0 "
       "and, at its end, 1"},
      {"from_loop_beyond_one_pass",
       {track("lead.wav", R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [
            {"pos": 0, "group_id": 0, "conditions": [{"type": "Loops", "value": [0, 0]}]},
            {"pos": 0, "group_id": 1}])"),
        follower(R"(, "playback": "3")")},
       {}, {}, W, "tracks[1].playback",
       "playback \"3\" never lets the track start: the leaders that start it play one pass (nothing restarts them), "
       "so their loop numbers are 0 and, at their end, 1"},
      // Stems that click where they start or stop.
      {"clicks_at_start", {leader(), click_track("follow.wav", R"("groupIds": [1])", 0.1f, 0.0f)}, {}, {}, W,
       "follow.wav",
       "File \"follow.wav\" starts at 0.1 (-20 dBFS): a step from silence that clicks where it starts (let the first "
       "and last milliseconds fade to within -60 dBFS of zero)"},
      {"clicks_at_both_ends", {leader(), click_track("follow.wav", R"("groupIds": [1])", -0.02f, -0.02f)}, {},
       {}, W, "follow.wav",
       "File \"follow.wav\" starts at -0.02 (-34 dBFS) and ends at -0.02 (-34 dBFS): a step from silence that "
       "clicks where it starts and stops (let the first and last milliseconds fade to within -60 dBFS of zero)"},
      {"leader_seam_steps", {click_track("lead.wav", leader_json(), 0.0f, 0.5f), follower()}, {}, {}, W, "lead.wav",
       "File \"lead.wav\" ends at 0.5 (-6 dBFS): a step from silence that clicks where it stops (let the first and "
       "last milliseconds fade to within -60 dBFS of zero)"},
      {"description_of_another_name", {leader(), follower()}, {},
       [](const fs::path& a) { fs::rename(a / "description_of_another_name.json", a / "album.json"); }, E, "{album}",
       "Not an album. Must be a directory with a matching json album description. Looked for "
       "\"description_of_another_name.json\" and found \"album.json\": the description is named after the directory"},
  };
}

}  // namespace check_cases
