// The walk report and timeline of the built sorvane_render: the demo album along the shipped
// night walk, each part named where the trace's comments put it; the report valid against its
// schema; the timeline one page that needs nothing outside itself; clipping counted as sox
// counts it; and a .wav file sox reads without a warning.
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/json.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace json = support::json;

// Runs the built renderer as a child process on an album and a text trace, then holds its console
// output, JSON report, HTML timeline and WAV file against values worked out by hand. `run` returns
// the exit status with both output streams. `Report` keeps the report text and its parse, and
// hands out `Value` cursors; `heard_at` and `heard_from` turn a track's intervals into answers
// about moments in seconds. A lookup that finds nothing yields an absent `Value` instead of
// failing, so the tests assert presence or size before they rely on an answer.
const std::filesystem::path DEMO_ALBUM =
    std::filesystem::path(SORVANE_CLI_PATH).parent_path().parent_path() / "examples" / "night_walk";
// The trace comes from the source directory, while the album is found from the CLI binary by going
// up past its folder: x/bin/cli leads to x/examples/night_walk.
const std::filesystem::path NIGHT_WALK = std::filesystem::path(SORVANE_SOURCE_DIR) / "examples" / "night_walk.trace";

struct Result {
  // -1 stands for no exit status: `run` puts it here when the program outlasts its time limit, so
  // a check against 0 fails on a hang as well.
  int status = -1;
  std::string out;
  std::string err;
};

Result run(const std::string& program, std::vector<std::string> args) {
  ChildProcess process(program, std::move(args));
  auto status = process.wait(60s);
  // Signal 9 cannot be caught, so a hung program ends here. `status` stays empty, and whatever was
  // printed up to then still goes into the result.
  if (!status) process.kill(9);
  return {status.value_or(-1), process.stdout_text(), process.stderr_text()};
}

// A read-only walk over the report's JSON.
class Value {
 public:
  // Keeps addresses only: the document must outlive the Value, and a null `node` means that
  // nothing was found.
  Value(const json::Document& document, const json::Node* node) : document_(&document), node_(node) {}
  // A JSON null counts as absent, the same as a key that is not there.
  bool present() const { return node_ != nullptr && node_->kind != json::Node::Kind::Null; }
  // Absence carries on through a chain: a missing key, or a value that is no object, gives a Value
  // with a null node, on which the next lookup again finds nothing. If a key appears twice, the
  // first one that has a value wins.
  Value operator[](std::string_view key) const {
    if (node_ == nullptr || node_->kind != json::Node::Kind::Object) return {*document_, nullptr};
    for (const json::Member member : json::Members(*document_, *node_)) {
      if (member.key == key && member.has_value) return {*document_, member.value};
    }
    return {*document_, nullptr};
  }
  // Anything but an array gives an empty list, so a loop over a missing field runs zero times and
  // proves nothing unless the size is asserted too.
  std::vector<Value> elements() const {
    std::vector<Value> all;
    if (node_ == nullptr || node_->kind != json::Node::Kind::Array) return all;
    // The element's address is kept past the loop, which relies on the iteration yielding the
    // document's own nodes.
    for (const json::Node& element : json::Elements(*document_, *node_)) all.emplace_back(*document_, &element);
    return all;
  }
  double number() const {
    // NaN is unequal to everything and fails each ordered comparison, so a missing number fails an
    // EXPECT_EQ, EXPECT_LT or EXPECT_NEAR instead of passing as 0.
    if (!present()) return NAN;
    // The node gives the token's begin and end in the document's text, and the number is read from
    // that slice. A token that does not start like a number makes std::stod throw.
    return std::stod(std::string(document_->text().substr(node_->begin, node_->end - node_->begin)));
  }
  std::string string() const { return present() ? std::string(document_->string(*node_)) : std::string(); }

 private:
  const json::Document* document_;
  const json::Node* node_;
};

// The Values handed out point at the `document` member, so a Report has to stay alive and in place
// for as long as they are used.
struct Report {
  // Declared before `document` because members are built in declaration order and the parse reads
  // this string.
  std::string text;
  json::Document document;
  explicit Report(std::string t) : text(std::move(t)), document(json::Document::parse(text)) {}
  Value root() const { return {document, document.root()}; }
  // Returns the first track whose `file` matches, or an absent Value. An absent track has no
  // intervals and so looks silent throughout; check `present()` before testing for silence.
  Value track(const std::string& file) const {
    for (const Value& t : root()["tracks"].elements()) {
      if (t["file"].string() == file) return t;
    }
    return {document, nullptr};
  }
};

bool heard_at(const Value& track, double seconds) {
  for (const Value& interval : track["intervals"].elements()) {
    const auto ends = interval.elements();
    // Intervals are half open: [2, 4] is heard at 2 and no longer at 4. An entry that is not a
    // pair is passed over.
    if (ends.size() == 2 && ends[0].number() <= seconds && seconds < ends[1].number()) return true;
  }
  return false;
}

// The first moment at or after `from` at which the track is heard.
std::optional<double> heard_from(const Value& track, double from) {
  for (const Value& interval : track["intervals"].elements()) {
    const auto ends = interval.elements();
    // Takes the first interval that ends after `from`, so the intervals must be in time order.
    // With [10, 38] and [52, 102], asking from 40 skips the first and gives 52; asking from 60
    // gives 60 itself, as the track is already sounding.
    if (ends.size() == 2 && ends[1].number() > from) return std::max(from, ends[0].number());
  }
  // The callers turn this into -1, far from the times they expect, so a part that never sounds
  // fails its check.
  return std::nullopt;
}

// The report against its schema, by a real validator where the system has one.
void expect_valid_report(const std::filesystem::path& report_path) {
  const Result validated = run("/usr/bin/python3", {"-c",
                                                    "import json,sys\n"
                                                    "try:\n import jsonschema\nexcept ImportError:\n sys.exit(77)\n"
                                                    "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))",
                                                    report_path.string(),
                                                    (std::filesystem::path(SORVANE_SOURCE_DIR) / "docs" / "render-report.schema.json").string()});
  // The script exits with 77 when jsonschema cannot be imported, and the check is then passed
  // over. A report that breaks the schema raises an exception, so Python exits nonzero and its
  // traceback is shown.
  if (validated.status != 77) {
    EXPECT_EQ(validated.status, 0) << validated.err;
  }
}

TEST(RenderReport, TheNightWalkNamesEveryPartWhereTheTracesCommentsPutIt) {
  TempDir dir;
  const auto out = dir / "walk.wav";
  const auto report_path = dir / "walk.json";
  const auto timeline_path = dir / "walk.html";
  const Result result = run(SORVANE_RENDER_PATH, {DEMO_ALBUM.string(), "--trace", NIGHT_WALK.string(), "-o", out.string(),
                                                  "--report", report_path.string(), "--timeline", timeline_path.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // The line breaks on both sides make this match a whole line, not part of a longer one.
  EXPECT_THAT(result.out, HasSubstr("\n9 of 9 tracks heard\n"));
  const Report report(testing_support::read_text(report_path));
  ASSERT_NE(report.document.root(), nullptr) << report.text.substr(0, 200);
  EXPECT_EQ(report.root()["summary"].string(), "9 of 9 tracks heard");
  EXPECT_EQ(report.root()["duration"].number(), 120.0);

  // Moments in seconds at which a track must or must not sound. They bracket the changes: the bass
  // is silent at 9.9 and heard at 10.1, heard at 37.9 and silent at 39.0.
  struct Expectation {
    const char* file;
    std::vector<double> heard, silent;
  };
  // Each from a comment of examples/night_walk.trace (bars fall every 2 s).
  const Expectation parts[] = {
      {"drums.wav", {0.1, 1.9, 60.0, 119.0}, {}},
      {"pad.wav", {2.5, 50.5, 118.5}, {1.9}},
      {"bass.wav", {10.1, 20.0, 37.9, 52.1, 100.0}, {9.9, 39.0, 50.0, 102.1, 110.0}},
      {"shaker.wav", {16.5, 21.9, 80.5, 85.9}, {16.1, 22.3, 80.1, 86.3, 100.0}},
      {"whoosh.wav", {29.5, 33.0, 37.0, 91.5}, {28.3, 44.0, 60.0}},
      {"bells.wav", {56.2, 72.2, 110.2}, {55.9, 64.5, 71.9}},
      {"drone.wav", {65.0, 71.0, 100.0, 110.5}, {10.0, 56.5, 63.9, 114.5, 119.0}},
      {"sting.wav", {64.2, 110.2}, {56.5, 63.9, 72.5, 100.0}},
      {"chime.wav", {8.7, 28.7, 90.7, 100.7}, {8.4, 28.4, 60.0, 72.5}},
  };
  for (const Expectation& part : parts) {
    SCOPED_TRACE(part.file);
    const Value track = report.track(part.file);
    // Without this, a track missing from the report would pass its `silent` moments, having no
    // intervals at all.
    ASSERT_TRUE(track.present());
    for (double t : part.heard) EXPECT_TRUE(heard_at(track, t)) << "heard at " << t << " s";
    for (double t : part.silent) EXPECT_FALSE(heard_at(track, t)) << "silent at " << t << " s";
    EXPECT_LT(track["peakDbfs"].number(), 0.0);
  }
  // Where the bar lines and the readings bring parts in: within the 20 ms the stems fade in over.
  EXPECT_NEAR(heard_from(report.track("pad.wav"), 0.0).value_or(-1), 2.01, 0.012) << "the pad joins at the 2 s bar line";
  // The centre lies 10 ms after the bar line with 12 ms to either side, so a start from 9.998 s to
  // 10.022 s passes: the line itself up to the end of the fade.
  EXPECT_NEAR(heard_from(report.track("bass.wav"), 0.0).value_or(-1), 10.01, 0.012) << "the bass at the 10 s bar line";
  // Asking from 40 s leaves out the bass's first stretch, which is over by 39 s.
  EXPECT_NEAR(heard_from(report.track("bass.wav"), 40.0).value_or(-1), 52.01, 0.012) << "back from the 52 s bar line";
  EXPECT_NEAR(heard_from(report.track("shaker.wav"), 0.0).value_or(-1), 16.3, 0.03) << "the jolt at 16.3 s";
  EXPECT_NEAR(heard_from(report.track("whoosh.wav"), 0.0).value_or(-1), 28.4, 0.1) << "hurrying at 28.4 s";
  EXPECT_NEAR(heard_from(report.track("bells.wav"), 0.0).value_or(-1), 56.0, 0.01) << "the first place at 56 s";
  EXPECT_NEAR(heard_from(report.track("sting.wav"), 0.0).value_or(-1), 64.0, 0.01) << "leaving the first place";
  EXPECT_NEAR(heard_from(report.track("chime.wav"), 0.0).value_or(-1), 8.5, 0.01) << "the beat after 8.3 s";
  EXPECT_NEAR(heard_from(report.track("chime.wav"), 30.0).value_or(-1), 36.5, 0.01) << "the beat after 36.3 s";
  EXPECT_NEAR(heard_from(report.track("drone.wav"), 0.0).value_or(-1), 64.0, 0.1) << "nearing the second place";

  // The pad's trigger fires for loop 1 at the 2 s bar line, the second loop.
  const auto pad_events = report.track("pad.wav")["syncEvents"].elements();
  // `front()` on an empty vector is undefined, so the test has to stop here if there are no
  // events.
  ASSERT_FALSE(pad_events.empty());
  EXPECT_EQ(pad_events.front()["time"].number(), 2.0);
  EXPECT_EQ(pad_events.front()["loop"].number(), 1.0);
  // Every bar line restarts the drums with the next loop number.
  const auto drum_events = report.track("drums.wav")["syncEvents"].elements();
  // 120 s hold 60 passes of 2 s. Event k belongs at 2k seconds, so the last index used, 59, falls
  // on 118 s.
  ASSERT_GE(drum_events.size(), 60u);
  for (std::size_t k = 1; k < 60; ++k) {
    EXPECT_EQ(drum_events[k]["time"].number(), 2.0 * static_cast<double>(k));
    EXPECT_EQ(drum_events[k]["loop"].number(), static_cast<double>(k)) << "at " << 2 * k << " s";
  }

  // The places: the first at 56 s, left at 64 s; the second at 72 s; the first again at 110 s.
  const auto places = report.root()["places"].elements();
  ASSERT_EQ(places.size(), 3u) << report.text.substr(report.text.find("\"places\""), 200);
  EXPECT_EQ(places[0]["id"].number(), 1.0);
  EXPECT_NEAR(places[0]["enter"].number(), 56.0, 0.006);
  EXPECT_NEAR(places[0]["exit"].number(), 64.0, 0.006);
  EXPECT_EQ(places[1]["id"].number(), 2.0);
  EXPECT_NEAR(places[1]["enter"].number(), 72.0, 0.006);
  EXPECT_EQ(places[2]["id"].number(), 1.0);
  EXPECT_NEAR(places[2]["enter"].number(), 110.0, 0.006);
  EXPECT_FALSE(places[2]["exit"].present()) << "the walk ends there";

  // The velocity as the mixer used it, from 8.3 s walking to 100.3 s stopping.
  std::vector<std::pair<double, double>> velocity;
  for (const Value& point : report.root()["velocity"].elements()) {
    velocity.emplace_back(point.elements()[0].number(), point.elements()[1].number());
  }
  ASSERT_GE(velocity.size(), 8u);
  EXPECT_NEAR(velocity[1].first, 8.3, 0.006);
  // 1.2 has no exact binary form, and as a float it is off by about 5e-8; the tolerance takes that
  // in.
  EXPECT_NEAR(velocity[1].second, 1.2, 1e-6);
  EXPECT_NEAR(velocity.back().first, 100.3, 0.006);
  EXPECT_NEAR(velocity.back().second, 0.4, 1e-6);
  EXPECT_EQ(report.root()["clipped"]["samples"].number(), 0.0);

  // The timeline: one page, the report and the drawing inside it, nothing fetched.
  const std::string page = testing_support::read_text(timeline_path);
  EXPECT_THAT(page, HasSubstr("<!doctype html>"));
  EXPECT_THAT(page, HasSubstr("export function drawTimeline"));
  EXPECT_THAT(page, HasSubstr("\"summary\":\"9 of 9 tracks heard\""));
  // Matches an absolute http or https address in a `src` or `href`, with or without a double
  // quote.
  EXPECT_THAT(page, ::testing::Not(::testing::ContainsRegex("(src|href)=\"?https?:")));
  // The drawing code has to be in the page itself; a module import would load it from elsewhere.
  EXPECT_THAT(page, ::testing::Not(HasSubstr("import ")));

  expect_valid_report(report_path);
}

TEST(RenderReport, ClippingIsCountedAndTheSummaryNamesTracksNeverHeard) {
  TempDir dir;
  // Two leaders at 0.7 each, the second for one pass of 0.1 s: every sample of that pass is clipped.
  // A track no trigger reaches stays unheard.
  std::vector<float> loud(2 * 4800, 0.7f);
  // The trigger at position 0 has no conditions, so it starts group 0 again on each pass and a.wav
  // goes on beyond its own 0.1 s.
  const std::string leader = R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []}])";
  // The Loops condition [0, 0] holds b.wav to its first pass, and no trigger here names group 7,
  // which is what leaves quiet.wav unheard.
  const auto album = testing_support::write_album(dir.path(), "loud",
                                                  {{"a.wav", "", leader, loud},
                                                   {"b.wav", "", R"("trackType": "Leader", "start": true, "groupIds": [1], "syncTriggers": [{"pos": 0, "group_id": 1,
                "conditions": [{"type": "Loops", "value": [0, 0]}]}])", loud},
                                                   {"quiet.wav", "", R"("groupIds": [7])", loud}});
  testing_support::write_text(dir / "walk.trace", "0 vel 1\n0.5 end\n");
  const auto out = dir / "loud.wav";
  const Result result =
      run(SORVANE_RENDER_PATH, {album.string(), "--trace", (dir / "walk.trace").string(), "-o", out.string(), "--report",
                                (dir / "loud.json").string()});
  // The figures expected next: 0.7 + 0.7 = 1.4 on both channels for 4800 frames makes 9600 clipped
  // samples, and 20 * log10(1.4) = 2.92 prints as +2.9.
  ASSERT_EQ(result.status, 0) << result.err;
  // b.wav plays its first pass of 0.1 s: 4800 frames of two samples at 1.4, clamped.
  EXPECT_THAT(result.out, HasSubstr(fmt::format("\nclipped {} samples; peak before the clamp {:+.1f} dBFS\n", 2 * 4800,
                                                20.0 * std::log10(1.4))));
  EXPECT_THAT(result.out, ::testing::EndsWith("2 of 3 tracks heard; never: quiet.wav\n"));

  // sox reads the rendered file without a word.
  if (std::filesystem::exists("/usr/bin/sox")) {
    const Result sox = run("/usr/bin/sox", {out.string(), "-n", "stat"});
    EXPECT_EQ(sox.status, 0);
    // sox's `stat` writes its figures to stderr, so that stream is not empty even on success; the
    // test looks for a warning in it instead.
    EXPECT_THAT(sox.err, ::testing::Not(HasSubstr("WARN"))) << sox.err;
  }
  // And the sound library reads the same samples.
  const auto audio = testing_support::read_wav(out);
  EXPECT_EQ(audio.channels, 2);
  // The walk ends at 0.5 s, which is 24000 frames at 48 kHz with two samples each.
  ASSERT_EQ(audio.samples.size(), 2u * 24000u);
  EXPECT_EQ(audio.samples[0], 1.0f);
  EXPECT_EQ(audio.samples[2 * 4800], 0.7f) << "a alone after b's one pass";
}

TEST(RenderReport, TheDistanceGainIsACurveAndQuantizedStartsLieOnTheLeadersGrid) {
  TempDir dir;
  std::vector<float> marks(2 * 48000, 0.0f);
  // Samples are interleaved, so 2 * frame is the left channel: four marks, a quarter of a second
  // apart.
  for (std::size_t frame = 0; frame < 48000; frame += 12000) marks[2 * frame] = 0.5f;
  std::vector<float> tone(2 * 48000, 0.25f);
  // The `parameters` object is left open on purpose: the drone adds `distance` inside it before
  // closing it, and the sting closes it straight away.
  const std::string params = R"("parameters": {"acceleration": {"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0],)"
                             R"( "curve": "Linear"}, "gain": 0.0, "maxTriggers": 4)";
  const std::string leader = R"("trackType": "Leader", "start": true, "groupIds": [0], "syncTriggers": [{"pos": 0, "group_id": 0, "conditions": []}])";
  // The place's radius is in kilometres, 0.05 being 50 m, while the drone's `inner` and `outer`
  // are in metres.
  const auto album = testing_support::write_album(
      dir.path(), "walk",
      {{"beat.wav", "", leader, marks},
       {"drone.wav", "", R"("trackType": "Leader", "start": true, "groupIds": [5], "syncTriggers": [{"pos": 0, "group_id": 5, "conditions": []}],)"
                         R"( "plugIns": ["FadeOnDistance"], )" + params + R"(, "distance": {"locationId": 1, "inner": 30, "outer": 120, "curve": "Linear"}})", tone},
       {"sting.wav", "", R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1], "quantize": {"leader": 0, "every": 12000}, )" + params + "}",
        std::vector<float>(2 * 4800, 0.1f)}},
      {48000.0f, R"([{"locationId": 1, "longitude": -118.24368, "latitude": 34.05223, "radius": 0.05}])"});
  // West to east through the place at 10 m/s, a reading every half second.
  std::string trace;
  for (int k = 0; k <= 80; ++k) {
    const double east_m = -200.0 + 5.0 * k;
    // Metres become kilometres, then degrees of longitude at this latitude. Reading k is at 0.5k
    // seconds and 5k - 200 metres east: k = 40 is the centre at 20 s.
    trace += fmt::format("{:.1f} loc 34.05223 {:.7f}\n", 0.5 * k, -118.24368 + east_m / 1000.0 / 92.33029);
  }
  trace += "41 end\n";
  testing_support::write_text(dir / "walk.trace", trace);
  const auto report_path = dir / "walk.json";
  const Result result = run(SORVANE_RENDER_PATH, {album.string(), "--trace", (dir / "walk.trace").string(), "-o",
                                                  (dir / "walk.wav").string(), "--report", report_path.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  const Report report(testing_support::read_text(report_path));

  EXPECT_FALSE(report.track("beat.wav")["distanceGain"].present());
  EXPECT_FALSE(report.track("beat.wav")["quantizedStarts"].present());
  const auto gains = report.track("drone.wav")["distanceGain"].elements();
  const double step = report.root()["levelStep"].number();
  ASSERT_GT(gains.size(), 100u);
  std::size_t peak = 0;
  for (std::size_t k = 0; k < gains.size(); ++k) {
    // The strict comparison keeps the first of equal values. The gain stays at its top all through
    // the inner radius, so `peak` marks where that stretch begins: 10 * 17 - 200 = -30 m.
    if (gains[k].number() > gains[peak].number()) peak = k;
  }
  EXPECT_EQ(gains[peak].number(), 1.0);
  EXPECT_NEAR(static_cast<double>(peak) * step, 17.0, 0.5) << "full from the inner radius, 17 s in";
  // At 5 s the walker is still 150 m west, and the outer radius is 120 m.
  EXPECT_EQ(gains[static_cast<std::size_t>(5.0 / step)].number(), 0.0) << "beyond the outer radius";
  for (std::size_t k = 0; k + 1 < gains.size(); ++k) {
    if (k < peak) {
      EXPECT_LE(gains[k].number(), gains[k + 1].number()) << k;
    }
    // The walker leaves the inner radius at 23 s, 30 m east; the extra 0.1 s keeps the check clear
    // of the corner. Between the peak and there, neither direction is checked.
    if (static_cast<double>(k) * step > 23.1) {
      EXPECT_GE(gains[k].number(), gains[k + 1].number()) << k;
    }
  }
  // The place is entered about 15 s in (50 m west): the sting waits for the beat's next quarter.
  const auto places = report.root()["places"].elements();
  ASSERT_EQ(places.size(), 1u);
  const double entered = places[0]["enter"].number();
  // The reading at 15 s lies right on the 50 m edge, where rounding decides whether it is inside;
  // the next, at 15.5 s, is 45 m away. The range of 14.95 s to 15.55 s admits both.
  EXPECT_NEAR(entered, 15.25, 0.3) << "the reading at 15 s (50 m) or the next one";
  const auto starts = report.track("sting.wav")["quantizedStarts"].elements();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["every"].number(), 12000.0);
  EXPECT_EQ(starts[0]["leader"].number(), 0.0);
  EXPECT_EQ(std::fmod(starts[0]["frame"].number(), 12000.0), 0.0);
  EXPECT_GE(starts[0]["time"].number(), entered);
  // 12000 frames at 48 kHz last 0.25 s, so the next grid point is always less than that away: an
  // entry at 15.1 s would start the sting at 15.25 s.
  EXPECT_LT(starts[0]["time"].number(), entered + 0.25);
  EXPECT_TRUE(heard_at(report.track("sting.wav"), starts[0]["time"].number() + 0.01));

  expect_valid_report(report_path);
}

}  // namespace
