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
  EXPECT_THAT(report.findings,
              testing::ElementsAre(Finding{Severity::Info, "", "2 tracks: 1 Leader, 0 Sensor, 1 Group"},
                                   Finding{Severity::Info, "", "duration 0.021 s (the longest leader loop)"},
                                   Finding{Severity::Info, "", "decoded size 0.02 MiB"}));
  ASSERT_TRUE(report.facts.duration_seconds);
  EXPECT_DOUBLE_EQ(*report.facts.duration_seconds, 1024.0 / 48000.0);
  EXPECT_DOUBLE_EQ(report.facts.decoded_mib, 2.0 * 1024 * 8 / (1024.0 * 1024.0));
}

TEST(CheckAlbum, EachBrokenAlbumGivesExactlyItsFinding) {
  TempDir dir;
  for (const BrokenAlbum& c : broken_albums()) {
    SCOPED_TRACE(c.name);
    const fs::path album = testing_support::write_album(dir.path(), c.name, c.tracks, c.options);
    if (c.tamper) c.tamper(album);
    const Report report = check_album(album.string());
    EXPECT_THAT(problems(report),
                testing::ElementsAre(Finding{c.severity, with_album(c.path, album), with_album(c.message, album)}));
    EXPECT_EQ(sorvane_check::exit_status(report), c.severity == Severity::Error ? 2 : 1);
  }
}

TEST(CheckAlbum, EveryProblemIsReportedAtOnceErrorsFirst) {
  TempDir dir;
  AlbumTrack missing = track("gone.wav", R"("groupIds": [1])");
  missing.write_file = false;
  const fs::path album = testing_support::write_album(
      dir.path(), "many", {leader(R"(, {"pos": 0, "group_id": 9})"), track("follow.wav", R"("groupIds": [1])", 1), missing});
  const Report report = check_album(album.string());
  std::vector<std::pair<Severity, std::string>> seen;
  for (const Finding& f : report.findings) seen.emplace_back(f.severity, f.path);
  EXPECT_THAT(seen, testing::ElementsAre(testing::Pair(Severity::Error, "gone.wav"),
                                         testing::Pair(Severity::Warning, "follow.wav"),
                                         testing::Pair(Severity::Warning, "tracks[0].syncTriggers[2].group_id"),
                                         testing::Pair(Severity::Info, ""), testing::Pair(Severity::Info, ""),
                                         testing::Pair(Severity::Info, "")));
  EXPECT_EQ(sorvane_check::exit_status(report), 2);
}

// What a load writes about one file (its skip reason, or its warnings), through the load's own
// decoding of the file. The NaN count needs the samples, which the checker never reads.
std::vector<std::string> load_lines(const fs::path& file) {
  LogCapture log("warn");
  (void)vorla::engine::description_to_stream_tag_and_data(file, {});
  std::vector<std::string> lines;
  for (const std::string& line : log.messages()) {
    if (line.find(" NaN samples;") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> check_lines(const Report& report, const std::string& file_name) {
  std::vector<std::string> lines;
  for (const Finding& f : report.findings) {
    if (f.path == file_name) lines.push_back(f.message);
  }
  return lines;
}

TEST(CheckAlbum, WhatItSaysOfATrackFileIsWhatALoadWrites) {
  TempDir dir;
  const fs::path album = dir / "files";
  fs::create_directories(album);
  std::vector<AlbumTrack> tracks = {leader(), track("mono.wav", "", 1), track("wide.wav", "", 4), follower()};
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
  testing_support::write_text(album / "cut.wav", full.substr(0, full.size() - 400 * 8));
  testing_support::write_text(album / "mid_frame.wav", full.substr(0, full.size() - 3));
  fs::create_directory(album / "folder.wav");
  ASSERT_EQ(::mkfifo((album / "pipe.wav").c_str(), 0600), 0);
  testing_support::write_text(album / "loud.WAV", full);

  const Report report = check_album(album.string());
  for (const AlbumTrack& t : tracks) {
    SCOPED_TRACE(t.file_name);
    EXPECT_EQ(check_lines(report, t.file_name), load_lines(album / t.file_name));
  }
  EXPECT_EQ(report.count(Severity::Error), 6u);
}

TEST(CheckAlbum, EveryCorpusWavFileIsJudgedAsALoadJudgesIt) {
  SORVANE_TESTDATA_OR_SKIP(corpus, "wav");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.is_regular_file() && entry.path().extension() == ".wav") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  // One album naming every file by its absolute path, as a description may.
  std::vector<AlbumTrack> tracks;
  for (const fs::path& file : files) {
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
    testing_support::write_text(album / "corpus.json", text);
    const auto read = vorla_descriptions::read_album_description(text);
    ASSERT_FALSE(read);
    EXPECT_THAT(check_album(album.string()).findings,
                testing::ElementsAre(Finding{Severity::Error, "corpus.json", "Album description malformed: " + read.error()}));
    ++texts;
  }
  EXPECT_GT(texts, 300u);
}

}  // namespace
