// Traces as the renderer reads them: GPX readings against a hand computation and against an
// independent GPX tool, text traces line by line, every refusal naming its file and line, and the
// merge of several traces.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "sorvane_render/walk.hpp"
#include "testing/files.hpp"
#include "testing/testdata.hpp"

namespace {

using sorvane_render::GpxReading;
using sorvane_render::read_gpx;
using sorvane_render::read_trace;
using testing_support::TempDir;
using ::testing::HasSubstr;
namespace command = vorla::commands;

// Feeds GPX files and text traces to the renderer's readers and checks the readings, events and
// error messages that come back. `read_gpx` yields one reading per track point, `gpx_walk` turns
// readings into timed events, `read_trace` goes from a file to a finished walk by its extension,
// and `merge_walks` joins several walks into one. The readers return either a value or an error,
// so each test asserts which one it has before it looks inside. Expected numbers are worked out by
// hand, except in one test that takes them from gpsbabel.
TEST(GpxReadings, TheFirstPointsOfARecordedWalkGiveTheHandComputedSpeeds) {
  SORVANE_TESTDATA_OR_SKIP(gpx, "gpx");
  auto readings = read_gpx(gpx / "track-with-empty-segment.gpx");
  ASSERT_TRUE(readings) << readings.error().message;
  ASSERT_EQ(readings->size(), 9u) << "one segment of nine points; the empty one adds none";
  // Times 17:26:26, :30, :35, :44; distances by the flat-Earth formula over a sphere of radius
  // 6371008.8 m, R * hypot(dlon * cos(mean lat), dlat): 17.7954312 m, 20.7848303 m, 26.2144657 m.
  const double seconds[] = {0.0, 4.0, 9.0, 18.0};
  const double speeds[] = {17.7954312 / 4.0, 20.7848303 / 5.0, 26.2144657 / 9.0};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ((*readings)[k].seconds, seconds[k]);
  EXPECT_FALSE((*readings)[0].speed_m_s) << "the first point has nothing to measure from";
  // A speed belongs to the point that ends a leg, so reading k goes with `speeds[k - 1]`: point 1
  // has 17.7954312 m in 4 s, about 4.449 m/s.
  for (std::size_t k = 1; k < 4; ++k) {
    ASSERT_TRUE((*readings)[k].speed_m_s);
    EXPECT_NEAR(*(*readings)[k].speed_m_s, speeds[k - 1], 1e-6);
  }
  EXPECT_DOUBLE_EQ((*readings)[0].position.latitude, 50.7772126);
  EXPECT_DOUBLE_EQ((*readings)[0].position.longitude, 6.0819695);
  // No GPS track says anything about the phone's accelerometer.
  for (const auto& e : sorvane_render::gpx_walk(*readings).events) {
    EXPECT_FALSE(std::holds_alternative<command::Acceleration>(e.event));
  }
}

TEST(GpxReadings, WholeFileSpeedsAgreeWithAnIndependentGpxToolWithinOnePercent) {
  SORVANE_TESTDATA_OR_SKIP(gpx, "gpx");
  // The shell reports a nonzero status when the program is not there, and the test is then skipped
  // instead of failed.
  if (std::system("gpsbabel -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "gpsbabel is not installed";
  TempDir dir;
  const auto theirs = dir / "speeds.gpx";
  // The `speed` option of the track filter computes a speed for each point, and GPX 1.0 is asked
  // for because that version has a plain <speed> element under the point, which is what is read
  // back below.
  const std::string command = fmt::format("gpsbabel -t -i gpx -f '{}' -x track,speed -o gpx,gpxver=1.0 -F '{}'",
                                          (gpx / "cerknicko-jezero.gpx").string(), theirs.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file(theirs.c_str()));
  std::vector<double> tool_speeds;
  // pugixml gives 0 for a missing <speed>, so each point still adds one entry and index k means
  // the same point in both lists.
  for (auto point : document.select_nodes("//trkpt")) tool_speeds.push_back(point.node().child("speed").text().as_double());

  // The comparison also shows that moving the start leaves the speeds as they were: the tool
  // worked on the file's own positions.
  auto readings = read_gpx(gpx / "cerknicko-jezero.gpx", {.start_at = support::geo::Position{34.06123, -118.24368}});
  ASSERT_TRUE(readings) << readings.error().message;
  ASSERT_EQ(readings->size(), tool_speeds.size());
  std::size_t compared = 0;
  for (std::size_t k = 0; k < readings->size(); ++k) {
    const auto& ours = (*readings)[k].speed_m_s;
    if (!ours) continue;  // across a gap of more than 60 s the tool still divides; we make no reading
    SCOPED_TRACE(fmt::format("point {}", k + 1));
    // One percent of the tool's speed, so 0.015 at 1.5 m/s. The floor of 1e-5 matters when
    // standing still, where one percent of 0 would leave no room for rounding.
    EXPECT_NEAR(*ours, tool_speeds[k], std::max(0.01 * tool_speeds[k], 1e-5));
    ++compared;
  }
  // Points without a speed are passed over, so a reader that made none at all would get through
  // the loop; this count stops that.
  EXPECT_GT(compared, 100u);
  EXPECT_DOUBLE_EQ(readings->front().position.latitude, 34.06123) << "--start-at moves the first point there";
  EXPECT_DOUBLE_EQ(readings->front().position.longitude, -118.24368);
}

TEST(GpxReadings, RepeatedTimesGiveNoVelocityAndSegmentsAreNotBridged) {
  TempDir dir;
  const auto path = dir / "walk.gpx";
  testing_support::write_text(path, R"(<?xml version="1.0"?>
<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk>
<trkseg>
<trkpt lat="46.0" lon="14.0"><time>2020-01-01T10:00:00Z</time></trkpt>
<trkpt lat="46.0001" lon="14.0"><time>2020-01-01T10:00:10Z</time></trkpt>
<trkpt lat="46.0002" lon="14.0"><time>2020-01-01T10:00:10Z</time></trkpt>
</trkseg>
<trkseg>
<trkpt lat="46.0003" lon="14.0"><time>2020-01-01T11:00:20+01:00</time></trkpt>
<trkpt lat="46.0004" lon="14.0"><time>2020-01-01T10:00:30.5Z</time></trkpt>
</trkseg></trk></gpx>)");
  auto readings = read_gpx(path);
  ASSERT_TRUE(readings) << readings.error().message;
  ASSERT_EQ(readings->size(), 5u);
  // The fourth time carries a zone: 11:00:20+01:00 is 10:00:20Z, hence 20 s. Time runs on across
  // the segment break.
  const double seconds[] = {0.0, 10.0, 10.0, 20.0, 30.5};
  // Point 2 repeats the time of point 1, which leaves no interval to divide by. Point 3 opens a
  // new segment, so it has no speed although it comes 10 s later.
  const bool has_speed[] = {false, true, false, false, true};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_DOUBLE_EQ((*readings)[k].seconds, seconds[k]) << k;
    EXPECT_EQ((*readings)[k].speed_m_s.has_value(), has_speed[k]) << k;
  }
  // 0.0001 degree of latitude is 11.1195 m on the mean sphere.
  EXPECT_NEAR(*(*readings)[1].speed_m_s, 1.11195, 1e-4);
  // The leg lasts 30.5 - 20 = 10.5 s, which gives about 1.059 m/s.
  EXPECT_NEAR(*(*readings)[4].speed_m_s, 11.1195 / 10.5, 1e-4);
  const auto walk = sorvane_render::gpx_walk(*readings);
  ASSERT_EQ(walk.events.size(), 7u) << "five locations and two velocities";
  EXPECT_TRUE(std::holds_alternative<command::Location>(walk.events[0].event));
  // Events 0 and 1 are the first two locations and event 2 is the second point's velocity: a
  // point's position goes ahead of its speed.
  EXPECT_TRUE(std::holds_alternative<command::Velocity>(walk.events[2].event));
}

struct BadInput {
  std::string name;
  std::string text;  // file contents
  // Starts with the file's name, so that putting the directory in front gives the full path the
  // message must contain.
  std::string expected;
};

TEST(BadTraces, EachIsRefusedWithItsFileLineAndWhatIsWrong) {
  // A good point to place ahead of a faulty one, so that the fault falls on a later line and the
  // reported number is really tested.
  const std::string point = R"(<trkpt lat="46" lon="14"><time>2020-01-01T10:00:00Z</time></trkpt>)";
  const BadInput cases[] = {
      {"malformed.gpx", "<gpx><trk><trkseg>\n<trkpt lat=\"1\" lon=\"2\">\n</gpx>", "malformed.gpx line 3: malformed XML"},
      {"root.gpx", "<kml/>", "root.gpx line 1: not a GPX file: the root element is <kml>"},
      {"empty.gpx", "<gpx>\n<trk><trkseg/></trk></gpx>", "empty.gpx line 1: <gpx> holds no track points"},
      {"notime.gpx", "<gpx><trk><trkseg>\n" + point + "\n<trkpt lat=\"46\" lon=\"14\"/></trkseg></trk></gpx>",
       "notime.gpx line 3: <trkpt> has no <time>"},
      {"badtime.gpx", "<gpx><trk><trkseg>\n<trkpt lat=\"46\" lon=\"14\"><time>yesterday</time></trkpt></trkseg></trk></gpx>",
       "badtime.gpx line 2: <time> \"yesterday\" is not a time"},
      {"back.gpx",
       "<gpx><trk><trkseg>\n" + point +
           "\n</trkseg><trkseg>\n<trkpt lat=\"46\" lon=\"14\"><time>2020-01-01T09:59:59Z</time></trkpt></trkseg></trk></gpx>",
       "back.gpx line 4: <time> \"2020-01-01T09:59:59Z\" goes back"},
      {"lat.gpx", "<gpx><trk><trkseg>\n<trkpt lat=\"north\" lon=\"14\"><time>2020-01-01T10:00:00Z</time></trkpt></trkseg></trk></gpx>",
       "lat.gpx line 2: <trkpt> lat \"north\" is not a latitude"},
      {"unknown.trace", "# a walk\n0 vel 1\n\n2 jump 3\n", "unknown.trace line 4: unknown command \"jump\""},
      {"number.trace", "0 vel fast\n", "number.trace line 1: \"fast\" is not a number"},
      {"time.trace", "soon vel 1\n", "time.trace line 1: \"soon\" is not a time in seconds"},
      {"backwards.trace", "1 vel 1\n0.5 vel 2\n", "backwards.trace line 2: time 0.5 goes back"},
      {"rate.trace", "0 vel 1\n1 s 44100\n", "rate.trace line 2: the sample rate cannot change within a render"},
      {"args.trace", "0 loc 34.05\n", "args.trace line 1: expected \"loc LAT LON\""},
      {"word.trace", "0 update bass.wav gain 1 0\n", "word.trace line 1: \"gain\" is not an update word"},
      {"latitude.trace", "0 loc 118.2 34.05\n", "latitude.trace line 1: 118.2 is not a latitude"},
      {"infinite.trace", "0 accel inf\n", "infinite.trace line 1: \"inf\" is not a number"},
      {"walk.kml", "", "walk.kml: unknown kind of trace \".kml\""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::write_text(dir / c.name, c.text);
    auto walk = read_trace(dir / c.name);
    // An error can only be read from a failed result, and a trace wrongly accepted ends the whole
    // test here.
    ASSERT_FALSE(walk);
    EXPECT_THAT(walk.error().message, HasSubstr((dir / c.expected).string()));
  }
  auto missing = read_trace(dir / "absent.trace");
  ASSERT_FALSE(missing);
  // A file that cannot be opened has no line to name; the reason is the system's own text for a
  // missing file.
  EXPECT_THAT(missing.error().message, HasSubstr("absent.trace: cannot read: No such file or directory"));
}

TEST(BadTraces, RealWalksWithoutTimesOrWithoutTrackPointsAreRefused) {
  SORVANE_TESTDATA_OR_SKIP(gpx, "gpx");
  auto without_times = read_gpx(gpx / "cerknicko-without-times.gpx");
  ASSERT_FALSE(without_times);
  EXPECT_THAT(without_times.error().message, HasSubstr("cerknicko-without-times.gpx line 67: <trkpt> has no <time>"));
  // Waypoints alone give no path to walk, so such a file is refused like an empty one instead of
  // becoming a walk without events.
  auto waypoints_only = read_gpx(gpx / "unicode_with_bom.gpx");
  ASSERT_FALSE(waypoints_only);
  EXPECT_THAT(waypoints_only.error().message, HasSubstr("unicode_with_bom.gpx line 2: <gpx> holds no track points"));
}

TEST(TextTraces, EveryCommandBecomesItsEventAndEndStopsTheWalk) {
  TempDir dir;
  // Covers the format's looser points as well: runs of blanks between fields, a comment after a
  // command, and "+5", where the plus is a sign and not an offset. Taken from the line before, it
  // would mean 4 + 5 = 9, but the end is expected at 5.
  testing_support::write_text(dir / "walk.trace", R"(# seconds command
0     vel 1.5
0.25  accel 2      # the gate opens
1     loc 34.06123 -118.24368
2     p
3     r
4     update bass.wav 0x80000001 0.5 0
4     setting bass.wav 7 1 2
+5    end
6     vel 3
)");
  auto walk = read_trace(dir / "walk.trace");
  ASSERT_TRUE(walk) << walk.error().message;
  // Nine command lines, less `end` itself and the one after it.
  ASSERT_EQ(walk->events.size(), 7u);
  EXPECT_EQ(walk->end_seconds, 5.0);
  EXPECT_EQ(walk->last_seconds, 5.0) << "nothing after the end counts";
  EXPECT_EQ(std::get<command::Velocity>(walk->events[0].event).value, 1.5f);
  EXPECT_EQ(walk->events[1].seconds, 0.25);
  EXPECT_EQ(std::get<command::Acceleration>(walk->events[1].event).magnitude, 2.0f);
  const auto& location = std::get<command::Location>(walk->events[2].event);
  // The coordinates reach the event in float precision: the double 34.06123 would not equal
  // 34.06123f.
  EXPECT_EQ(location.position.latitude, 34.06123f);
  EXPECT_EQ(location.position.longitude, -118.24368f);
  EXPECT_TRUE(std::holds_alternative<command::Pause>(walk->events[3].event));
  EXPECT_TRUE(std::holds_alternative<command::Resume>(walk->events[4].event));
  // An `update` and a `setting` line have the same fields, a track name, a word and two values, so
  // just the type of the event tells them apart.
  ASSERT_TRUE(std::holds_alternative<command::TrackPlugInParams>(walk->events[5].event)) << "not a setting";
  const auto& update = std::get<command::TrackPlugInParams>(walk->events[5].event);
  EXPECT_EQ(update.track_name, "bass.wav");
  // The word may be hexadecimal and use its top bit: 0x80000001 is 2147483649, more than a signed
  // 32-bit number holds.
  EXPECT_EQ(update.word, 0x80000001u);
  ASSERT_TRUE(std::holds_alternative<command::TrackSettings>(walk->events[6].event)) << "a setting";
  const auto& setting = std::get<command::TrackSettings>(walk->events[6].event);
  EXPECT_EQ(setting.word, 7u);
  EXPECT_EQ(setting.value2, 2.0f);
}

TEST(TextTraces, SeveralTracesMergeByTimeWithTheEarliestEnd) {
  namespace sr = sorvane_render;
  // This walk has no end of its own and runs to 4 s; the other ends at 3.5 s and so cuts both.
  sr::Walk gps;
  gps.events = {{0.0, command::Location{1, 2}}, {2.0, command::Velocity{1}}, {4.0, command::Velocity{2}}};
  gps.last_seconds = 4.0;
  sr::Walk sensors;
  sensors.events = {{0.0, command::Acceleration{1}}, {1.0, command::Acceleration{2}}, {3.0, command::Acceleration{3}}};
  sensors.end_seconds = 3.5;
  sensors.last_seconds = 3.5;
  std::vector<sr::Walk> walks;
  // The order in the vector decides which walk goes first when two events have the same time.
  walks.push_back(gps);
  walks.push_back(sensors);
  const auto merged = sr::merge_walks(std::move(walks));
  ASSERT_EQ(merged.events.size(), 5u) << "the velocity at 4 s comes after the end at 3.5 s";
  // Traced through: the location and the first acceleration at 0, the second acceleration at 1,
  // the velocity at 2, the third acceleration at 3.
  const double seconds[] = {0.0, 0.0, 1.0, 2.0, 3.0};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(merged.events[k].seconds, seconds[k]);
  EXPECT_TRUE(std::holds_alternative<command::Location>(merged.events[0].event)) << "the first trace first at a tie";
  EXPECT_EQ(merged.end_seconds, 3.5);
  // The merged walk stops at the end of 3.5 s, not at the 4 s that the first trace reached.
  EXPECT_EQ(merged.last_seconds, 3.5);
}

TEST(XmlTimes, ZonesAndFractionsAreRead) {
  struct Case {
    const char* text;
    // Empty where the text must be refused.
    std::optional<double> seconds;
  };
  // 11:00 at +01:00 and 09:30 at -00:30 are both 10:00 UTC, and a time without a zone is taken as
  // UTC too. White space around the time is accepted. Refused are a month of 13, a blank in place
  // of the T, a point with no digits after it, letters after the Z, and an empty string.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0.0},
      {"2010-08-05T14:23:59Z", 1281018239.0},
      {"2016-05-27T10:08:47.8Z", 1464343727.8},
      {"2020-01-01T11:00:00+01:00", 1577872800.0},
      {"2020-01-01T09:30:00-00:30", 1577872800.0},
      {"2020-01-01T10:00:00", 1577872800.0},
      {" 2000-02-29T00:00:00Z\n", 951782400.0},
      {"2020-13-01T00:00:00Z", std::nullopt},
      {"2020-01-01 10:00:00Z", std::nullopt},
      {"2020-01-01T10:00:00.Z", std::nullopt},
      {"2020-01-01T10:00:00Zulu", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto seconds = sorvane_render::parse_xml_time(c.text);
    // Once both agree on having a value, the expected one can be read whenever the parsed one is
    // there.
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
    if (seconds) {
      // Near 1.46e9 neighbouring doubles are about 2.4e-7 apart, so a fraction such as .8 cannot
      // come out exact.
      EXPECT_NEAR(*seconds, *c.seconds, 1e-6);
    }
  }
}

}  // namespace

namespace {

// A GPX walk north at `speed` m/s, one point a second; `extra(k)` goes inside point k.
std::string gpx_walk_text(int points, double speed, const std::function<std::string(int)>& extra) {
  // One degree of latitude is about 111195 m on the mean sphere, so a step of 1.4 m adds some
  // 0.0000126 degree.
  const double degrees_per_metre = 180.0 / (support::geo::MEAN_EARTH_RADIUS_M * 3.141592653589793);
  std::string text = R"(<?xml version="1.0"?>
<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"
     xmlns:gpxtpx="http://www.garmin.com/xmlschemas/TrackPointExtension/v2"><trk><trkseg>
)";
  for (int k = 0; k < points; ++k) {
    // Nine decimals keep the latitude to about 0.1 mm, so rounding does not disturb the speed. The
    // hour is fixed at 10 and the minute is k / 60, so the times are valid for up to 3600 points.
    text += fmt::format(R"(<trkpt lat="{:.9f}" lon="14.0"><time>2020-01-01T10:{:02}:{:02}Z</time>{}</trkpt>)",
                        46.0 + speed * k * degrees_per_metre, k / 60, k % 60, extra(k)) +
            "\n";
  }
  return text + "</trkseg></trk></gpx>\n";
}

// Picks out the velocity events as pairs of time and value, in the walk's order, so `front()` is
// the first speed given and `back()` the last.
std::vector<std::pair<double, float>> velocities(const sorvane_render::Walk& walk) {
  std::vector<std::pair<double, float>> found;
  for (const auto& e : walk.events) {
    if (const auto* v = std::get_if<command::Velocity>(&e.event)) found.emplace_back(e.seconds, v->value);
  }
  return found;
}

}  // namespace

TEST(GpxBelieved, APointsOwnSpeedIsUsedInEachCommonFormAndAnUnusableOneIsNot) {
  struct Case {
    std::string name;
    std::string element;  // inside each point
    std::optional<float> first;  // the velocity at the first point
  };
  // The unusable speeds are of two kinds: a negative one, and 1e308, which as a double is a fine
  // number but lies far beyond a float's largest value, about 3.4e38.
  const std::vector<Case> cases = {
      {"GPX 1.0", "<speed>1.25</speed>", 1.25f},
      {"Garmin", "<extensions><gpxtpx:TrackPointExtension><gpxtpx:speed>1.5</gpxtpx:speed>"
                 "</gpxtpx:TrackPointExtension></extensions>", 1.5f},
      {"plain extension", "<extensions><speed>2</speed></extensions>", 2.0f},
      {"negative", "<speed>-1</speed>", std::nullopt},
      {"beyond a float", "<speed>1e308</speed>", std::nullopt},
      {"none", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The positions move at 1.4 m/s while the usable elements say 1.25, 1.5 or 2, so the result
    // shows which source was believed.
    testing_support::write_text(dir / "walk.gpx", gpx_walk_text(60, 1.4, [&](int) { return c.element; }));
    auto walk = read_trace(dir / "walk.gpx");
    ASSERT_TRUE(walk) << walk.error().message;
    const auto found = velocities(*walk);
    ASSERT_FALSE(found.empty());
    if (c.first) {
      EXPECT_EQ(found.front().first, 0.0);
      EXPECT_EQ(found.front().second, *c.first);
      // One velocity for each of the 60 points, the first included, which has no earlier position
      // to measure from.
      EXPECT_EQ(found.size(), 60u);
    } else {
      // Smoothed from the positions: only once the filter is sure, and then the walk's speed.
      EXPECT_GT(found.front().first, 10.0);
      EXPECT_NEAR(found.back().second, 1.4f, 0.02f);
    }
  }
}

TEST(GpxBelieved, AGlitchPointIsDroppedAndCountedAndTheBoundIsAnOption) {
  TempDir dir;
  std::string text = gpx_walk_text(30, 1.4, [](int) { return std::string(); });
  // Point 10 jumps 92 m east and back: 92 m/s.
  const auto at = text.find(R"(lon="14.0"><time>2020-01-01T10:00:10Z)");
  ASSERT_NE(at, std::string::npos);
  // Ten characters is the length of lon="14.0", so the longitude alone is replaced. The search
  // text included the time 10:00:10 so that it would match point 10 and no other.
  text.replace(at, 10, R"(lon="14.00119")");
  testing_support::write_text(dir / "walk.gpx", text);
  auto walk = read_trace(dir / "walk.gpx");
  ASSERT_TRUE(walk) << walk.error().message;
  // Point 11 is back on the line. Measured from the glitch it would also seem to move at 92 m/s
  // and the count would be 2, so it has to be judged from a point that was kept.
  EXPECT_EQ(walk->dropped_fixes, 1u);
  std::size_t locations = 0;
  for (const auto& e : walk->events) {
    if (const auto* l = std::get_if<command::Location>(&e.event)) {
      ++locations;
      // The other points lie on longitude 14 exactly, so any other value would be the glitch
      // getting through.
      EXPECT_EQ(l->position.longitude, 14.0) << "at " << e.seconds;
    }
  }
  EXPECT_EQ(locations, 29u);
  // With the bound raised to 100 the jump of 92 m/s is under it and nothing is dropped.
  auto loose = read_trace(dir / "walk.gpx", {.filter = {.max_speed_m_s = 100.0}});
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->dropped_fixes, 0u);
}
