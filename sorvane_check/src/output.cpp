/*
 * Turns the findings of an album check into a text or JSON report and drives the command line.
 * run_check() parses the arguments, installs the streaming threshold if one was given, then takes
 * the albums in the order named: check_album() produces a Report, one of the two formatters
 * renders it, and the text goes to the output stream before the next album starts. The formatters
 * do not change the report, so both describe the same findings, counts and facts.
 */
#include "sorvane_check/output.hpp"

// GCC 12 reports a null dereference inside the command-line library's string splitting, a false
// report that depends on how the compiler inlines it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "support/json_writer.hpp"
#include "support/quote.hpp"
#include "vorla/stream_data.hpp"

namespace sorvane_check {
namespace {

// Adds a plain "s" unless the count is exactly 1: "0 errors", "1 error", "2 errors". A noun with
// an irregular plural would come out wrong.
std::string counted(std::size_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

}  // namespace

// Paths, keys and messages carry names from the album; on a terminal their control characters are
// shown escaped, as the player's log shows them, and one finding stays one line.
std::string text_report(const Report& report) {
  std::string out;
  for (const Finding& finding : report.findings) {
    // As compilers and linters write them, so that editors can jump to the place.
    if (finding.line > 0 && !report.description_file.empty()) {
      out += fmt::format("{}:{}:{}: ", report.description_file, finding.line, finding.column);
    }
    out += name(finding.severity);
    out += ": ";
    if (!finding.path.empty()) {
      out += support::escaped_controls(finding.path);
      out += ": ";
    }
    out += support::escaped_controls(finding.message);
    out += '\n';
  }
  out += fmt::format("{}, {}, {}: {}\n", counted(report.count(Severity::Error), "error"),
                     counted(report.count(Severity::Warning), "warning"), counted(report.count(Severity::Info), "info"),
                     support::escaped_controls(report.album));
  return out;
}

std::string json_report(const Report& report) {
  support::json::Writer w;
  w.begin_object().key("album").string(report.album).key("description");
  // An empty description_file means there is no name to give, so the key stays present with null
  // instead of an empty string.
  if (report.description_file.empty()) w.null();
  else w.string(report.description_file);
  w.key("findings").begin_array();
  for (const Finding& finding : report.findings) {
    w.begin_object()
        .key("severity")
        .string(name(finding.severity))
        .key("path")
        .string(finding.path)
        .key("message")
        .string(finding.message);
    w.key("line");
    if (finding.line > 0) w.number(finding.line);
    else w.null();
    w.key("column");
    // The column is meaningful only together with a line, so this tests the line too: a finding
    // without a place gets null for both keys, not column 0.
    if (finding.line > 0) w.number(finding.column);
    else w.null();
    w.end_object();
  }
  w.end_array().key("summary").begin_object();
  w.key("errors").number(report.count(Severity::Error));
  w.key("warnings").number(report.count(Severity::Warning));
  w.key("infos").number(report.count(Severity::Info));
  // This is the status of this album alone; the process returns the highest one over the albums it
  // was given.
  w.key("exitStatus").number(exit_status(report));
  const AlbumFacts& facts = report.facts;
  if (facts.description_read) {
    // The indexes fix the meaning of tracks_by_type: 0 is Leader, 1 is Sensor, 2 is Group. A
    // change to that order has to be made here too, or the counts appear under the wrong names.
    w.key("tracks")
        .begin_object()
        .key("Leader")
        .number(facts.tracks_by_type[0])
        .key("Sensor")
        .number(facts.tracks_by_type[1])
        .key("Group")
        .number(facts.tracks_by_type[2])
        .end_object();
    w.key("durationSeconds");
    if (facts.duration_seconds) w.number(static_cast<float>(*facts.duration_seconds));
    else w.null();
    w.key("decodedMiB").number(static_cast<float>(facts.decoded_mib));
    // Unlike the keys around it, streamedMiB is left out, not null, when there is no streamed
    // figure.
    if (facts.streamed) w.key("streamedMiB").number(static_cast<float>(facts.streamed->mib));
  } else {
    w.key("tracks").null().key("durationSeconds").null().key("decodedMiB").null();
  }
  w.end_object().end_object();
  // The writer gives up its text here, and the newline ends the document so that several albums
  // yield one JSON document per line.
  return std::move(w).take() + "\n";
}

int run_check(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Checks an album directory: every problem a load or playback would meet, at once.", "sorvane_check"};
  app.set_version_flag("-V,--version", SORVANE_VERSION);
  std::vector<std::string> albums;
  bool json = false;
  CheckOptions options;
  app.add_option("album", albums, "album directories N, each holding N.json and its WAV files")
      ->required()
      ->type_name("ALBUM_DIR");
  app.add_flag("--json", json, "one JSON document per album, each on its own line, instead of text lines");
  app.add_flag("--strict", options.strict, "report the infos about the album's rules as warnings");
  app.add_flag("--levels", options.levels,
               "also decode every sample and judge the levels of the mix (slower: reads the whole album)");
  std::optional<double> stream_longer_than;
  app.add_option("--stream-longer-than", stream_longer_than,
                 "also report the decoded size when tracks longer than SECONDS are streamed")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end successfully; every usage error with its own status, apart from the
    // statuses that describe an album.
    return app.exit(error, out, err) == 0 ? 0 : USAGE_ERROR;
  }
  // Without the option the current setting stays untouched. With it, the current settings are
  // copied and one field changed, so the others keep their values. This has to happen before the
  // loop, since the albums are checked under these settings.
  if (stream_longer_than) {
    vorla::DecodeSettings settings = vorla::decode_settings();
    settings.stream_longer_than = stream_longer_than;
    vorla::set_decode_settings(settings);
  }
  int status = 0;
  for (const std::string& album : albums) {
    const Report report = check_album(album, options);
    out << (json ? json_report(report) : text_report(report));
    // Keeps the highest status: albums ending in 0, 2 and 1 make the run return 2, and a later
    // good album cannot hide an earlier bad one.
    status = std::max(status, exit_status(report));
  }
  out.flush();
  return status;
}

}  // namespace sorvane_check
