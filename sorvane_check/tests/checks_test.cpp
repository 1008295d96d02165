// Album checks on small albums the tests write: each broken album gives exactly its finding, and
// what is said about track files is what a load writes about them.
#include "sorvane_check/checks.hpp"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "album_cases.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/testdata.hpp"
#include "vorla/album_loading.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace sorvane_check {
// Runs check_album on albums written into a temporary folder and compares its findings, their
// order and the exit status with exact expectations. The usual path is write_album, then
// check_album, then problems(), which drops the infos that even a healthy album gives. Two tests
// hold the checker against the loader: load_lines() captures what a load logs about a file,
// check_lines() picks the checker's messages on the same file, and the two lists must be equal.
// PrintTo stands in the namespace of Finding because googletest finds it by argument-dependent
// lookup.
void PrintTo(const Finding& finding, std::ostream* out) {
  *out << name(finding.severity) << " \"" << finding.path << "\": \"" << finding.message << '"';
}
}  // namespace sorvane_check

namespace {

using sorvane_check::check_album;
using sorvane_check::Finding;
using sorvane_check::Report;
using sorvane_check::Severity;
using testing_support::AlbumOptions;
using testing_support::AlbumTrack;
using testing_support::LogCapture;
using testing_support::TempDir;
using namespace check_cases;
namespace fs = std::filesystem;

// Keeps the errors and warnings in report order, so a test can demand an exact list without
// spelling out the infos on track counts, duration and decoded size.
std::vector<Finding> problems(const Report& report) {
  std::vector<Finding> found;
  std::copy_if(report.findings.begin(), report.findings.end(), std::back_inserter(found),
               [](const Finding& f) { return f.severity != Severity::Info; });
  return found;
}

TEST(CheckAlbum, AHealthyAlbumHasNoProblemsAndSaysWhatItHolds) {
  TempDir dir;
  const fs::path album = testing_support::write_album(dir.path(), "healthy", {leader(), follower()}, {});
  const Report report = check_album(album.string());
  EXPECT_THAT(problems(report), testing::IsEmpty());
  EXPECT_EQ(sorvane_check::exit_status(report), 0);
  // The three album-wide infos are expected in this order, with rounded figures: 1024 frames at
  // 48000 Hz last 0.02133 s, shown as 0.021. The facts checked below carry the unrounded values.
  EXPECT_THAT(report.findings,
              testing::ElementsAre(Finding{Severity::Info, "", "2 tracks: 1 Leader, 0 Sensor, 1 Group"},
                                   Finding{Severity::Info, "", "duration 0.021 s (the longest leader loop)"},
                                   Finding{Severity::Info, "", "decoded size 0.02 MiB"}));
  ASSERT_TRUE(report.facts.duration_seconds);
  EXPECT_DOUBLE_EQ(*report.facts.duration_seconds, 1024.0 / 48000.0);
  // Two tracks of 1024 frames at 8 bytes a frame (two channels of 4-byte floats) make 16384 bytes,
  // which is 0.015625 MiB and appears as 0.02 in the info above.
  EXPECT_DOUBLE_EQ(report.facts.decoded_mib, 2.0 * 1024 * 8 / (1024.0 * 1024.0));
}

TEST(CheckAlbum, EachBrokenAlbumGivesExactlyItsFinding) {
  TempDir dir;
  // All the albums share one parent folder and take their directory name from the case, so case
  // names must differ or one album would be written over another.
  for (const BrokenAlbum& c : broken_albums()) {
    SCOPED_TRACE(c.name);
    const fs::path album = testing_support::write_album(dir.path(), c.name, c.tracks, c.options);
    // An empty std::function throws when called, so a case that needs no change after writing may
    // leave tamper unset.
    if (c.tamper) c.tamper(album);
    const Report report = check_album(album.string());
    // The table cannot know the temporary directory, so with_album puts it in for "{album}" in
    // both path and message. ElementsAre with one element also fails on an extra problem, which
    // keeps a broken album from setting off side findings unnoticed.
    EXPECT_THAT(problems(report),
                testing::ElementsAre(Finding{c.severity, with_album(c.path, album), with_album(c.message, album)}));
    // A row must be an Error or a Warning: problems() would filter out an Info, and this choice
    // would expect status 1 for it.
    EXPECT_EQ(sorvane_check::exit_status(report), c.severity == Severity::Error ? 2 : 1);
  }
}

TEST(CheckAlbum, EveryProblemIsReportedAtOnceErrorsFirst) {
  TempDir dir;
  AlbumTrack missing = track("gone.wav", R"("groupIds": [1])");
  // The description still names gone.wav, but no such file is written, which gives the error of
  // this album.
  missing.write_file = false;
  const fs::path album = testing_support::write_album(
      dir.path(), "many", {leader(R"(, {"pos": 0, "group_id": 9})"), track("follow.wav", R"("groupIds": [1])", 1), missing});
  const Report report = check_album(album.string());
  std::vector<std::pair<Severity, std::string>> seen;
  for (const Finding& f : report.findings) seen.emplace_back(f.severity, f.path);
  // The error comes first although its track is the last in the description, so the order is by
  // severity and not by place. The trigger has index 2 because the leader's own two triggers
  // precede it. The last three infos, with empty paths, concern the whole album.
  EXPECT_THAT(seen, testing::ElementsAre(testing::Pair(Severity::Error, "gone.wav"),
                                         testing::Pair(Severity::Warning, "tracks[0].syncTriggers[2].group_id"),
                                         testing::Pair(Severity::Info, "follow.wav"),
                                         testing::Pair(Severity::Info, ""), testing::Pair(Severity::Info, ""),
                                         testing::Pair(Severity::Info, "")));
  EXPECT_EQ(sorvane_check::exit_status(report), 2);
}

// Remarks that need no change to the album: infos, warnings with --strict.
TEST(CheckAlbum, EachRemarkIsAnInfoAndAWarningWhenStrict) {
  struct Case {
    std::string name;
    std::vector<AlbumTrack> tracks;
    std::string path;
    std::string message;
  };
  const std::string linear_fade =
      R"(, "plugIns": ["FadeOnAccel"], "parameters": {"acceleration": {"min_accel": [1.5, 0, 0],
         "max_accel": [9.81, 9.81, 0], "curve": "Linear"}, "gain": 0,
         "fade": {"fadeIn": 1, "fadeOut": 0.3, "fadePos": 0, "curve": "Linear", "lastDir": "Out"}})";
  std::string exponential_fade = linear_fade;
  // rfind picks the last "Linear", which is the fade's curve; the acceleration's own curve comes
  // earlier and must stay as it is. The 8 is the length of the word with its two quotes.
  exponential_fade.replace(exponential_fade.rfind("\"Linear\""), 8, "\"Exponential\"");
  // The figures in the messages can be worked out from the input. A gain of -30 gives 10^(-3) =
  // 0.001, and 20*log10(0.001) is -60 dB, while -15 would give -30 dB. With two steps per frame, a
  // fadeIn of 1 s takes 0.5 s and a fadeOut of 0.3 s takes 0.15 s. In the last case the range 0..0
  // fails at loop number 1, so the leader is not restarted, while 0..4 covers both 0 and 1.
  const Case cases[] = {
      {"mono", {leader(), track("follow.wav", R"("groupIds": [1])", 1)}, "follow.wav",
       "File \"follow.wav\" is mono: its samples play in both channels"},
      {"other_rate", {leader(), track("follow.wav", R"("groupIds": [1])", 2, 44100)}, "follow.wav",
       "File \"follow.wav\" has sample rate 44100 Hz; resampled to 48000 Hz"},
      {"gain_as_decibels",
       {leader(), follower(R"(, "plugIns": ["Gain"], "parameters": {"acceleration": {"min_accel": [0, 0, 0],
                    "max_accel": [9.81, 9.81, 0], "curve": "Linear"}, "gain": -30})")},
       "tracks[1].parameters.gain", "gain -30 scales by 10^(gain/10) = 0.001, that is -60.0 dB; if -30 dB was meant, write -15"},
      {"linear_accel_fade", {leader(), follower(linear_fade)}, "tracks[1].parameters.fade",
       "FadeOnAccel with the Linear curve counts one step per sample (two per frame) and takes its speed from fadeIn "
       "both ways: it fades in and out in 0.5 s each (fadeIn 1 s); fadeOut (0.3 s) only paces a fade that goes on at "
       "an acceleration of exactly 0, in 0.15 s"},
      {"exponential_accel_fade", {leader(), follower(exponential_fade)}, "tracks[1].parameters.fade",
       "FadeOnAccel with the Exponential curve takes its speed from fadeOut both ways: it fades in and out in 0.3 s "
       "each (fadeOut 0.3 s); fadeIn (1 s) is not used"},
      {"from_loop_zero", {leader(), follower(R"(, "playback": "0")")}, "tracks[1].playback",
       "playback \"0\" is every loop from loop 0 on, as \"All\": it changes nothing"},
      {"loops_always_hold",
       {track("lead.wav", R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [
            {"pos": 0, "group_id": 0, "conditions": [{"type": "Loops", "value": [0, 0]}]},
            {"pos": 0, "group_id": 1, "conditions": [{"type": "Loops", "value": [0, 4]}]}])"),
        follower()},
       "tracks[0].syncTriggers[1].conditions[0]",
       "Loops condition 0..4 always holds: this leader plays one pass (nothing restarts it), so its loop numbers are 0 "
       "and, at its end, 1; the condition changes nothing"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path album = testing_support::write_album(dir.path(), c.name, c.tracks);
    const Report report = check_album(album.string());
    EXPECT_THAT(problems(report), testing::IsEmpty());
    // Contains is enough here, since the album-wide infos stand beside the remark.
    EXPECT_THAT(report.findings, testing::Contains(Finding{Severity::Info, c.path, c.message}));
    EXPECT_EQ(sorvane_check::exit_status(report), 0) << "a correct album checks clean";
    const Report strict = check_album(album.string(), {.strict = true});
    // Strict raises the remark alone: were the infos on counts, duration or size raised too, this
    // exact list would fail and healthy albums could not reach status 0 under --strict.
    EXPECT_THAT(problems(strict), testing::ElementsAre(Finding{Severity::Warning, c.path, c.message}));
    EXPECT_EQ(sorvane_check::exit_status(strict), 1);
  }
}

TEST(CheckAlbum, UnknownKeysAreNamedEvenWhenARequiredKeyIsMissing) {
  TempDir dir;
  const fs::path album = testing_support::write_album(
      dir.path(), "slip", {leader(), follower(R"(, "parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0],
                  "curve": "Linear"}, "gain": 0, "velocity": {"minVelocity": 1, "maxVelocty": 5}})")});
  const Report report = check_album(album.string());
  // Exactly two findings means that no album-wide infos are given when the description cannot be
  // decoded, yet the search for unknown keys still runs after that failure. The misspelled key
  // causes both: the required field is absent and the key present is unknown.
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].severity, Severity::Error);
  EXPECT_THAT(report.findings[0].message, testing::HasSubstr("missing field `maxVelocity`"));
  EXPECT_GT(report.findings[0].line, 0u);
  // The expected value gives no line or column; places have a test of their own,
  // FindingsCarryTheLineAndColumnOfTheirValue.
  EXPECT_EQ(report.findings[1],
            (Finding{Severity::Warning, "tracks[1].parameters.velocity.maxVelocty",
                     "\"maxVelocty\" is no key of this record: it is skipped and has no effect (did you mean "
                     "\"maxVelocity\"?)"}));
  EXPECT_EQ(sorvane_check::exit_status(report), 2);
}

TEST(CheckAlbum, FindingsCarryTheLineAndColumnOfTheirValue) {
  TempDir dir;
  const fs::path album = testing_support::write_album(dir.path(), "placed", {leader(R"(, {"pos": 0, "group_id": 7})"), follower()});
  const std::string text = testing_support::read_text(album / "placed.json");
  const Report report = check_album(album.string());
  EXPECT_EQ(report.description_file, (album / "placed.json").string());
  const auto found = std::find_if(report.findings.begin(), report.findings.end(),
                                  [](const Finding& f) { return f.path == "tracks[0].syncTriggers[2].group_id"; });
  ASSERT_NE(found, report.findings.end());
  // The place is the value 7 of the third trigger's "group_id".
  std::size_t offset = text.find("\"group_id\": 7");
  ASSERT_NE(offset, std::string::npos);
  // Moves from the key to its value, because a finding points at the value and not at the key
  // before it.
  offset += std::string("\"group_id\": ").size();
  // The line starts one past the newline before the value, or at 0 when there is none, as in a
  // description written on a single line.
  const std::size_t line_start = text.rfind('\n', offset) == std::string::npos ? 0 : text.rfind('\n', offset) + 1;
  EXPECT_EQ(found->line, static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) + 1);
  EXPECT_EQ(found->column, offset - line_start + 1);
  // A track file's finding stands at its "fileName".
  const fs::path mono = testing_support::write_album(dir.path(), "mono", {leader(), track("follow.wav", R"("groupIds": [1])", 1)});
  const Report mono_report = check_album(mono.string());
  const std::string mono_text = testing_support::read_text(mono / "mono.json");
  const std::size_t name_at = mono_text.find("\"follow.wav\"");
  const auto file_finding = std::find_if(mono_report.findings.begin(), mono_report.findings.end(),
                                         [](const Finding& f) { return f.path == "follow.wav"; });
  ASSERT_NE(file_finding, mono_report.findings.end());
  EXPECT_EQ(file_finding->line, static_cast<std::size_t>(std::count(mono_text.begin(), mono_text.begin() + static_cast<std::ptrdiff_t>(name_at), '\n')) + 1);
}

TEST(CheckAlbum, TheLevelsOfTracksThatSoundTogetherAreSummedWhenAsked) {
  TempDir dir;
  // Takes the track by value and returns the changed copy. The samples are interleaved stereo, so
  // leaving two at each end keeps the first and last frames of the quiet ramp. Index FRAMES, 1024
  // of 2048, is the left sample of frame 512.
  auto loud = [](AlbumTrack t, float peak) {
    for (std::size_t i = 2; i + 2 < t.samples.size(); ++i) t.samples[i] = 0.0f;
    t.samples[FRAMES] = peak;  // one sample in the middle, so the ends stay quiet
    return t;
  };
  const fs::path album = testing_support::write_album(dir.path(), "loud", {loud(leader(), 0.7f), loud(follower(), 0.6f)});
  // Peaks add as amplitudes, not as decibels: 0.7 + 0.6 = 1.3, and 20*log10(1.3) is about +2.3
  // dBFS. The quiet pair below sums to 0.75, about -2.5 dBFS, which stays under full scale and is
  // therefore an info.
  const std::string message =
      "the peaks of the 2 tracks the rules can make sound together sum to +2.3 dBFS: where they meet, the mix clips "
      "at 0 dBFS";
  EXPECT_THAT(problems(check_album(album.string())), testing::IsEmpty()) << "only with --levels";
  EXPECT_THAT(problems(check_album(album.string(), {.levels = true})),
              testing::ElementsAre(Finding{Severity::Warning, "", message}));
  const fs::path quiet = testing_support::write_album(dir.path(), "quiet", {loud(leader(), 0.5f), loud(follower(), 0.25f)});
  const Report report = check_album(quiet.string(), {.levels = true});
  EXPECT_THAT(problems(report), testing::IsEmpty());
  EXPECT_THAT(report.findings, testing::Contains(Finding{
                                   Severity::Info, "", "the peaks of the 2 tracks the rules can make sound together sum to -2.5 dBFS"}));
}

TEST(CheckAlbum, ARelativePathNamingTheAlbumWorks) {
  TempDir dir;
  const fs::path album = testing_support::write_album(dir.path(), "here", {leader(), follower()});
  const fs::path before = fs::current_path();
  // The description is named after its directory, here.json in this case, so "." has to be
  // resolved to a real name before the file can be found. The working directory belongs to the
  // whole process, so it is put back before any expectation is checked.
  fs::current_path(album);
  const Report dot = check_album(".");
  // The test creates no folder named sub, so this path works only if "sub/.." is cancelled in the
  // text of the path, without asking the file system.
  const Report up = check_album("../here/sub/..");
  fs::current_path(before);
  EXPECT_THAT(problems(dot), testing::IsEmpty());
  // The report keeps the path as the caller gave it, even though the lookup needs the resolved
  // one.
  EXPECT_EQ(dot.album, ".");
  EXPECT_TRUE(dot.facts.description_read);
  EXPECT_TRUE(up.facts.description_read) << (up.findings.empty() ? "" : up.findings[0].message);
}

// What a load writes about one file (its skip reason, or its warnings), through the load's own
// decoding of the file. The NaN count needs the samples, which the checker never reads.
std::vector<std::string> load_lines(const fs::path& file) {
  // The capture must exist before the decoding call, whose result is dropped: what counts is the
  // lines logged at level warn and above.
  LogCapture log("warn");
  (void)vorla::engine::description_to_stream_tag_and_data(file, {});
  std::vector<std::string> lines;
  for (const std::string& line : log.messages()) {
    if (line.find(" NaN samples;") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The checker's own remark on a file's first and last frames is no load's.
bool edge_remark(const std::string& message) { return message.find("a step from silence that clicks") != std::string::npos; }

// Matches on the path of the finding, which for a track file is its name exactly as the
// description writes it, so a caller must pass that same spelling.
std::vector<std::string> check_lines(const Report& report, const std::string& file_name) {
  std::vector<std::string> lines;
  for (const Finding& f : report.findings) {
    if (f.path == file_name && !edge_remark(f.message)) lines.push_back(f.message);
  }
  return lines;
}

TEST(CheckAlbum, WhatItSaysOfATrackFileIsWhatALoadWrites) {
  TempDir dir;
  const fs::path album = dir / "files";
  fs::create_directories(album);
  std::vector<AlbumTrack> tracks = {leader(), track("mono.wav", "", 1), track("wide.wav", "", 4), follower()};
  // These eight names go into the description without being written by write_album. All but
  // missing.wav are then made by hand below, each with its own flaw or oddity.
  for (const char* name : {"missing.wav", "text.wav", "ulaw.wav", "cut.wav", "mid_frame.wav", "folder.wav",
                           "pipe.wav", "loud.WAV"}) {
    AlbumTrack t = track(name, "");
    t.write_file = false;
    tracks.push_back(t);
  }
  testing_support::write_album(dir.path(), "files", tracks);
  testing_support::write_text(album / "text.wav", "RIFF but not really");
  write_ulaw(album / "ulaw.wav");
  testing_support::write_wav(album / "full.wav", testing_support::ramp(1000), 2);
  const std::string full = testing_support::read_text(album / "full.wav");
  // Takes 3200 bytes off the end while the header still announces the full length. full.wav itself
  // is not in the description; it just supplies the bytes. The next file loses 3 bytes, which ends
  // its data in the middle of a frame.
  testing_support::write_text(album / "cut.wav", full.substr(0, full.size() - 400 * 8));
  testing_support::write_text(album / "mid_frame.wav", full.substr(0, full.size() - 3));
  fs::create_directory(album / "folder.wav");
  // A named pipe with no writer blocks an ordinary open for reading, so the checker and the loader
  // must both recognise it beforehand or this test would hang.
  ASSERT_EQ(::mkfifo((album / "pipe.wav").c_str(), 0600), 0);
  testing_support::write_text(album / "loud.WAV", full);

  const Report report = check_album(album.string());
  for (const AlbumTrack& t : tracks) {
    SCOPED_TRACE(t.file_name);
    EXPECT_EQ(check_lines(report, t.file_name), load_lines(album / t.file_name));
  }
  // Equal lists would also pass if both sides kept silent, so the number of errors among the
  // twelve tracks is pinned as well.
  EXPECT_EQ(report.count(Severity::Error), 6u);
}

TEST(CheckAlbum, EveryCorpusWavFileIsJudgedAsALoadJudgesIt) {
  SORVANE_TESTDATA_OR_SKIP(corpus, "wav");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file() && entry.path().extension() == ".wav") files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting gives the album the same track order on each
  // run.
  std::sort(files.begin(), files.end());
  // Without any files the loop at the end would compare nothing and the test would pass for no
  // reason.
  ASSERT_FALSE(files.empty());
  // One album naming every file by its absolute path, as a description may.
  std::vector<AlbumTrack> tracks;
  for (const fs::path& file : files) {
    // The absolute path serves as the file name, and so also as the path of the findings that
    // check_lines looks for.
    AlbumTrack t = track(file.string(), "");
    t.write_file = false;
    tracks.push_back(t);
  }
  TempDir dir;
  const fs::path album = testing_support::write_album(dir.path(), "corpus", tracks);
  const Report report = check_album(album.string());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    std::vector<std::string> said;
    for (const std::string& line : check_lines(report, file.string())) {
      // The album's rate is the load's own remark, made after decoding.
      if (line.find(" has sample rate ") == std::string::npos) said.push_back(line);
    }
    EXPECT_EQ(said, load_lines(file));
  }
}

}  // namespace

namespace {

// No text of the JSON parsing corpus is an album description: each gives the one error a load
// gives, "Album description malformed: " and the reader's message, and nothing else.
TEST(CheckAlbum, EveryTextOfTheJsonCorpusIsOneMalformedDescription) {
  SORVANE_TESTDATA_OR_SKIP(corpus, "json/test_parsing");
  TempDir dir;
  const fs::path album = dir / "corpus";
  fs::create_directories(album);
  std::size_t texts = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = testing_support::read_text(entry.path());
    // The description takes the name of its folder, and each text overwrites the one before it in
    // the same album.
    testing_support::write_text(album / "corpus.json", text);
    // The reader is called directly to get its message for this text, so the expectation below
    // follows the reader's wording instead of holding a copy of it.
    const auto read = vorla_descriptions::read_album_description(text);
    ASSERT_FALSE(read);
    // After the error, only the keys that are no album's are named.
    std::vector<Finding> findings = check_album(album.string()).findings;
    // A text that is valid JSON but no album may hold unknown keys, and those warnings vary from
    // text to text. Removing them leaves the one error to compare.
    std::erase_if(findings, [](const Finding& f) {
      return f.severity == Severity::Warning && f.message.find("is no key of this record") != std::string::npos;
    });
    EXPECT_THAT(findings,
                testing::ElementsAre(Finding{Severity::Error, "corpus.json", "Album description malformed: " + read.error()}));
    ++texts;
  }
  // Guards against a corpus that is mostly absent or filtered out, with which the loop would prove
  // little.
  EXPECT_GT(texts, 300u);
}

}  // namespace
