// The sorvane_check program as its users run it: text lines and a summary, one JSON document with
// --json, and the exit status that says how the album fared.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "album_cases.hpp"
#include "sorvane_check/checks.hpp"
#include "sorvane_check/output.hpp"
#include "support/json.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Starts the built sorvane_check program as a child process and checks its exit status, its text
// lines and its JSON document. run() gathers status, stdout and stderr into a ProgramRun;
// broken_album() supplies an album with one error, one warning and one remark on a file;
// read_json_report() turns --json output into plain structs. The JSON test also calls check_album
// in-process on the same album and uses that report as the reference for both output forms.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

ProgramRun run(std::vector<std::string> args) {
  ChildProcess child(SORVANE_CHECK_PATH, std::move(args));
  // With stdin closed, a program that tried to read from it would meet the end of input instead of
  // waiting.
  child.close_stdin();
  auto status = child.wait();
  // EXPECT and not ASSERT, because a googletest ASSERT returns from a void function and this one
  // returns a value. A child without a status is reported as -1.
  EXPECT_TRUE(status) << "sorvane_check did not end";
  return {status.value_or(-1), child.stdout_text(), child.stderr_text()};
}

// An album with a missing file (an error), a leader that triggers an empty group (a warning) and
// is a mono file (an info).
fs::path broken_album(const fs::path& parent) {
  // The leader is in group 0 and its first trigger restarts it, so that trigger is sound; no track
  // is in group 6, which makes the second one the warning. One channel gives the mono info, and
  // gone.wav is named but not written.
  testing_support::AlbumTrack lead{"lead.wav", "", R"("trackType": "Leader", "start": true, "groupIds": [0],
      "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []}, {"pos": 0, "group_id": 6}])",
                                   check_cases::quiet_ramp(512, 1), 1};
  testing_support::AlbumTrack gone{"gone.wav", "", R"("groupIds": [0])", {}};
  gone.write_file = false;
  return testing_support::write_album(parent, "broken", {lead, gone});
}

// The JSON document, read back with the project's reader.
struct JsonFinding {
  std::string severity, path, message;
  // Empty for a finding that has no place in the description, such as those on the album as a
  // whole.
  std::optional<std::uint64_t> line, column;
};
struct JsonSummary {
  std::uint64_t errors = 0, warnings = 0, infos = 0;
  std::int32_t exit_status = 0;
};
struct JsonReport {
  std::string album;
  std::vector<JsonFinding> findings;
  JsonSummary summary;
};

std::expected<JsonReport, std::string> read_json_report(std::string_view text) {
  namespace json = support::json;
  // The line and column keys are required while their values are optional, so a finding without a
  // place must still carry both keys. The records are static and built once, and the finding and
  // summary records must come before the report that embeds them.
  static const auto finding = json::Record<JsonFinding>("Finding")
                                  .required("severity", &JsonFinding::severity, json::String{})
                                  .required("path", &JsonFinding::path, json::String{})
                                  .required("message", &JsonFinding::message, json::String{})
                                  .required("line", &JsonFinding::line, json::Optional{json::Integer<std::uint64_t>{}})
                                  .required("column", &JsonFinding::column, json::Optional{json::Integer<std::uint64_t>{}});
  static const auto summary = json::Record<JsonSummary>("Summary")
                                  .required("errors", &JsonSummary::errors, json::Integer<std::uint64_t>{})
                                  .required("warnings", &JsonSummary::warnings, json::Integer<std::uint64_t>{})
                                  .required("infos", &JsonSummary::infos, json::Integer<std::uint64_t>{})
                                  .required("exitStatus", &JsonSummary::exit_status, json::Integer<std::int32_t>{});
  static const auto report = json::Record<JsonReport>("Report")
                                 .required("album", &JsonReport::album, json::String{})
                                 .required("findings", &JsonReport::findings, json::Sequence{finding})
                                 .required("summary", &JsonReport::summary, summary);
  return json::decode(text, report);
}

TEST(CheckProgram, TheDemoAlbumChecksClean) {
  const ProgramRun result = run({SORVANE_DEMO_ALBUM});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_THAT(result.out, testing::Not(testing::HasSubstr("warning:")));
  EXPECT_THAT(result.out, testing::HasSubstr("info: 9 tracks: 1 Leader, 4 Sensor, 4 Group\n"));
  EXPECT_THAT(result.out, testing::HasSubstr("info: duration 2.000 s (the longest leader loop)\n"));
  // The fourth info says how long the shaker's fades really take.
  EXPECT_THAT(result.out, testing::HasSubstr("info: tracks[3].parameters.fade: FadeOnAccel with the Linear curve"));
  // The four infos are the three album-wide ones and the remark on the fade, so a new remark on
  // the demo album fails here even if it is correct.
  EXPECT_THAT(result.out, testing::EndsWith("0 errors, 0 warnings, 4 infos: " + std::string(SORVANE_DEMO_ALBUM) + "\n"));
  EXPECT_EQ(result.err, "");
}

TEST(CheckProgram, TextLinesAreGroupedBySeverityWithASummary) {
  TempDir dir;
  const fs::path album = broken_album(dir.path());
  const ProgramRun result = run({album.string()});
  EXPECT_EQ(result.status, 2);
  const auto lines = testing_support::lines(result.out);
  // One error, one warning, four infos and the summary make seven lines. The ASSERT also protects
  // the fixed indexes used below.
  ASSERT_EQ(lines.size(), 7u) << result.out;
  // FILE:LINE:COL of the value in the description, as compilers write it.
  const std::string json = (album / "broken.json").string();
  const std::string text = testing_support::read_text(album / "broken.json");
  // Builds the expected "FILE:LINE:COL: " prefix from the description as written. It finds the
  // value, moves on nth times to later occurrences, and turns the offset into a line and column
  // that count from 1.
  auto place = [&](const std::string& value, std::size_t nth = 0) {
    std::size_t at = text.find(value);
    for (std::size_t k = 0; k < nth; ++k) at = text.find(value, at + 1);
    const std::size_t line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
    const std::size_t line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    return fmt::format("{}:{}:{}: ", json, line, at - line_start + 1);
  };
  EXPECT_EQ(lines[0], place("\"gone.wav\"") + "error: gone.wav: Could not read WAV file \"" + (album / "gone.wav").string() +
                          "\": No such file or directory");
  // Searching for "6}" lands on the digit of the group number, the value at fault, where the
  // closing brace tells it from other sixes.
  EXPECT_EQ(lines[1], place("6}") + "warning: tracks[0].syncTriggers[1].group_id: no track is in group 6: the trigger starts nothing");
  EXPECT_EQ(lines[2], place("\"lead.wav\"") + "info: lead.wav: File \"lead.wav\" is mono: its samples play in both channels");
  // An album-wide info has no place and no path, so the line starts directly with its severity.
  EXPECT_THAT(lines[3], testing::StartsWith("info: "));
  EXPECT_EQ(lines[6], "1 error, 1 warning, 4 infos: " + album.string());
}

TEST(CheckProgram, ControlCharactersOfAHostileAlbumAreShownEscapedInTheText) {
  TempDir dir;
  // A file name that would retitle the terminal and split its finding over two lines, and an
  // unknown key that would clear the screen.
  testing_support::AlbumTrack hostile{"\x1b]0;owned\x07\nb.wav", "",
                                      R"("groupIds": [], "\u001b[2J": 1, ")" + std::string(300, 'k') + R"(": 2)", {}};
  hostile.write_file = false;
  const fs::path album = testing_support::write_album(dir.path(), "hostile", {hostile});
  const ProgramRun result = run({album.string()});
  EXPECT_EQ(result.status, 2) << result.out;
  for (char c : result.out) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
    // count as control characters.
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "raw control byte " << int(c) << " in\n" << result.out;
  }
  EXPECT_THAT(result.out, testing::HasSubstr("error: \\u{1b}]0;owned\\u{7}\\nb.wav: "));
  EXPECT_THAT(result.out, testing::HasSubstr("\"\\u{1b}[2J\" is no key of this record"));
  // The key of 300 letters is cut to its first 80, and the full length in bytes is given after it.
  EXPECT_THAT(result.out, testing::HasSubstr("\"" + std::string(80, 'k') + "\"... (300 bytes) is no key of this record"))
      << "a long key is shown by its head";
  const auto lines = testing_support::lines(result.out);
  EXPECT_THAT(lines.back(), testing::StartsWith("1 error, ")) << "one line per finding, then the summary";
  const ProgramRun json = run({album.string(), "--json"});
  EXPECT_THAT(json.out, testing::HasSubstr(R"(\u001b]0;owned\u0007\nb.wav)")) << "JSON escapes them its own way";
}

TEST(CheckProgram, JsonIsOneDocumentWithTheSameFindings) {
  TempDir dir;
  const fs::path album = broken_album(dir.path());
  const ProgramRun result = run({"--json", album.string()});
  EXPECT_EQ(result.status, 2);
  auto report = read_json_report(result.out);
  ASSERT_TRUE(report) << report.error() << "\n" << result.out;
  EXPECT_EQ(report->album, album.string());
  const sorvane_check::Report expected = sorvane_check::check_album(album.string());
  // Stops on a different count, since the loop reads both lists by the same index.
  ASSERT_EQ(report->findings.size(), expected.findings.size());
  for (std::size_t i = 0; i < expected.findings.size(); ++i) {
    EXPECT_EQ(report->findings[i].severity, sorvane_check::name(expected.findings[i].severity));
    EXPECT_EQ(report->findings[i].path, expected.findings[i].path);
    EXPECT_EQ(report->findings[i].message, expected.findings[i].message);
    const auto line = expected.findings[i].line;
    // A line of 0 in a Finding means it has no place, which JSON gives as an empty value. The
    // column follows the line and is not tested for 0 itself.
    EXPECT_EQ(report->findings[i].line, line > 0 ? std::optional<std::uint64_t>(line) : std::nullopt);
    EXPECT_EQ(report->findings[i].column,
              line > 0 ? std::optional<std::uint64_t>(expected.findings[i].column) : std::nullopt);
  }
  EXPECT_EQ(report->summary.errors, 1u);
  EXPECT_EQ(report->summary.warnings, 1u);
  EXPECT_EQ(report->summary.infos, 4u);
  EXPECT_EQ(report->summary.exit_status, 2);
  // And the text form holds the same findings, line by line.
  const auto lines = testing_support::lines(run({album.string()}).out);
  for (std::size_t i = 0; i < expected.findings.size(); ++i) {
    const auto& f = report->findings[i];
    // Compares the end of the line, so the place in front may be there or not. An empty path also
    // drops its own colon, leaving "info: " and the message.
    EXPECT_THAT(lines[i], testing::EndsWith(f.severity + ": " + (f.path.empty() ? "" : f.path + ": ") + f.message));
  }
}

TEST(CheckProgram, TheExitStatusSaysHowTheAlbumFared) {
  TempDir dir;
  testing_support::AlbumTrack lead{"lead.wav", "", R"("trackType": "Leader", "start": true, "groupIds": [0],
      "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []}])", check_cases::quiet_ramp(512)};
  const fs::path clean = testing_support::write_album(dir.path(), "clean", {lead});
  // The same track is reused after the clean album has been written, so the two albums differ by
  // this unknown playback value alone, which is a warning.
  lead.extra_json += R"(, "playback": "sometimes")";
  const fs::path warned = testing_support::write_album(dir.path(), "warned", {lead});
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Options are tried before and after the album path. With several albums the highest status
  // wins: 0 and 1 give 1, 0 and 2 give 2. An album that does not exist counts as an error of the
  // album, not as wrong usage. The clean one stays at 0 under --strict because its stereo file
  // draws no remark.
  const Case cases[] = {
      {{clean.string()}, 0},
      {{"--json", clean.string()}, 0},
      {{warned.string()}, 1},
      {{(dir / "nowhere").string()}, 2},
      {{(dir / "nowhere").string(), "--json"}, 2},
      {{}, sorvane_check::USAGE_ERROR},
      {{"--bogus", clean.string()}, sorvane_check::USAGE_ERROR},
      {{clean.string(), warned.string()}, 1},  // the worst of the albums
      {{clean.string(), (dir / "nowhere").string(), "--json"}, 2},
      {{"--strict", clean.string()}, 0},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramRun result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    if (c.status == sorvane_check::USAGE_ERROR) {
      // On wrong usage nothing goes to stdout, so a reader of that stream does not take the help
      // hint for a report.
      EXPECT_EQ(result.out, "");
      EXPECT_THAT(result.err, testing::HasSubstr("Run with --help for more information."));
    }
  }
}

}  // namespace
