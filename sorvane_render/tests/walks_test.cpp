// Walks as people have them: GPX stamps of one instant written to two precisions, walks of no
// duration, planned routes without times given the times of a pace, and text traces read line by
// line (for a render, again as it goes) with the same events as when read whole.
#include <cmath>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvane_render/walk.hpp"
#include "sorvane_render/walk_events.hpp"
#include "support/geo.hpp"
#include "testing/files.hpp"
#include "testing/testdata.hpp"

namespace {

using sorvane_render::read_gpx_text;
using sorvane_render::TraceOptions;
using testing_support::TempDir;
using ::testing::HasSubstr;

// A GPX text of one segment: each point a latitude (longitude 14) and a time, or "" for none.
std::string segment(const std::vector<std::pair<double, std::string>>& points) {
  std::string text = "<gpx version=\"1.1\"><trk><trkseg>\n";
  for (const auto& [latitude, time] : points) {
    // The {} format prints the shortest decimal that reads back as the same double, so the
    // latitude reaches the reader unrounded and the distances computed from it hold to the
    // tolerances used here.
    text += fmt::format("<trkpt lat=\"{}\" lon=\"14\">{}</trkpt>\n", latitude,
                        time.empty() ? "" : "<time>" + time + "</time>");
  }
  return text + "</trkseg></trk></gpx>\n";
}

TEST(GpxTimes, StampsThatDifferOnlyBelowTheCoarserPrecisionAreOneInstant) {
  struct Case {
    std::string earlier, later;
    double later_seconds;  // from the first point
  };
  // The first three steps go back by less than one unit of the coarser stamp's last digit:
  // 0.0003437 s against 0.001, 0.0026563 s against 0.01, and 0.9 s against 1. These count as no
  // time at all. The fourth step is also below a millisecond but goes forward, so its 0.0006563 s
  // must be kept.
  const Case cases[] = {
      {"2020-01-01T10:00:52.2073437Z", "2020-01-01T10:00:52.207Z", 0.0},
      {"2020-01-01T10:00:52.21Z", "2020-01-01T10:00:52.2073437Z", 0.0},
      {"2020-01-01T10:00:52.9Z", "2020-01-01T10:00:52Z", 0.0},
      {"2020-01-01T10:00:52.2073437Z", "2020-01-01T10:00:52.208Z", 0.208 - 0.2073437},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.earlier + " then " + c.later);
    // A third point at the finer stamp's next second checks that the walk goes on from the first.
    auto readings = read_gpx_text(segment({{46.0, c.earlier}, {46.0001, c.later}, {46.0002, "2020-01-01T10:00:53.2073437Z"}}),
                                  "device.gpx");
    ASSERT_TRUE(readings) << readings.error().message;
    ASSERT_EQ(readings->size(), 3u);
    EXPECT_NEAR((*readings)[1].seconds, c.later_seconds, 1e-9);
    // A hop of about 11 m in zero time has no finite speed, so the optional must stay empty rather
    // than hold zero or infinity.
    EXPECT_EQ((*readings)[1].speed_m_s.has_value(), c.later_seconds > 0) << "one instant gives no speed";
  }
}

TEST(GpxTimes, ARealStepBackNamesBothTimes) {
  // The step back is 0.2 s while both stamps are precise to 0.1 s, so rounding cannot explain it
  // and the reader has to refuse the text, unlike the cases of the test above.
  const std::string text = segment({{46.0, "2020-01-01T10:00:52.5Z"}, {46.0001, "2020-01-01T10:00:52.3Z"}});
  auto readings = read_gpx_text(text, "back.gpx");
  ASSERT_FALSE(readings);
  EXPECT_EQ(readings.error().message,
            "back.gpx line 3: <time> \"2020-01-01T10:00:52.3Z\" goes back from the previous point's "
            "\"2020-01-01T10:00:52.5Z\"");
}

TEST(GpxTimes, AWalkOfNoDurationCarriesAWarning) {
  struct Case {
    std::string text;
    std::string warning;
  };
  // A walk of no duration is still read without an error and only warned about. Several points at
  // one time and a single point get different wording.
  const Case cases[] = {
      {segment({{46.0, "2020-01-01T10:00:00Z"}, {46.001, "2020-01-01T10:00:00Z"}, {46.002, "2020-01-01T10:00:00Z"}}),
       "still.gpx: all 3 track points have the same time: the walk has no duration"},
      {segment({{46.0, "2020-01-01T10:00:00Z"}}), "still.gpx: one track point: the walk has no duration"},
  };
  for (const auto& c : cases) {
    auto readings = read_gpx_text(c.text, "still.gpx");
    ASSERT_TRUE(readings) << readings.error().message;
    const auto walk = sorvane_render::gpx_walk(*readings, "still.gpx");
    // ElementsAre asks for exactly this one warning, so a second one beside it would fail too.
    EXPECT_THAT(walk.warnings, ::testing::ElementsAre(c.warning));
  }
  // The counterpart: one second between two points is enough duration for the warning to stay
  // away.
  auto moving = read_gpx_text(segment({{46.0, "2020-01-01T10:00:00Z"}, {46.001, "2020-01-01T10:00:01Z"}}), "walk.gpx");
  ASSERT_TRUE(moving);
  EXPECT_THAT(sorvane_render::gpx_walk(*moving).warnings, ::testing::IsEmpty());
}

// 0.0001 degree of latitude on the mean sphere, by the great-circle formula the pace uses.
const double STEP_M = support::geo::distance_m({46.0, 14.0}, {46.0001, 14.0});

// The route has untimed points before, between and after the two timed ones, so one text covers
// the three ways a missing time is filled in.
TEST(GpxPace, PointsWithoutTimesGetThoseOfThePaceOrSpreadByDistanceBetweenTimedOnes) {
  // Distances between neighbours: 1, 2, 1, 3, 1 steps.
  const std::string text = segment({{46.0, ""},
                                    {46.0001, "2020-01-01T10:00:00Z"},
                                    {46.0003, ""},
                                    {46.0004, "2020-01-01T10:01:00Z"},
                                    {46.0007, ""},
                                    {46.0008, ""}});
  const double pace = 1.5;
  auto readings = read_gpx_text(text, "route.gpx", TraceOptions{.pace_m_s = pace});
  ASSERT_TRUE(readings) << readings.error().message;
  ASSERT_EQ(readings->size(), 6u);
  const double before = STEP_M / pace;  // the first point comes one step at the pace before the first time
  // Seconds count from the first point, not from the first recorded time. One step is about 11.12
  // m, or 7.41 s at 1.5 m/s. The point between the timed ones lies 2 of 3 steps along, so it gets
  // 40 of their 60 s. The last two follow the second recorded time by 3 and 4 steps at the pace.
  // That gives about 0, 7.41, 47.41, 67.41, 89.65 and 97.06 s.
  const double expected[] = {0.0, before, before + 60.0 * 2 / 3, before + 60.0, before + 60.0 + 3 * STEP_M / pace,
                             before + 60.0 + 4 * STEP_M / pace};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR((*readings)[k].seconds, expected[k], 1e-6) << k;
  // Paced hops move at the pace; spread ones at the two timed points' average.
  EXPECT_NEAR(*(*readings)[1].speed_m_s, pace, 1e-9);
  // Three steps in the recorded 60 s make about 0.56 m/s: between timed points the recorded times
  // win over the requested 1.5 m/s.
  EXPECT_NEAR(*(*readings)[2].speed_m_s, 3 * STEP_M / 60.0, 1e-9);
  EXPECT_NEAR(*(*readings)[4].speed_m_s, pace, 1e-9) << "the pace holds across a hop longer than the 60 s gap rule";
}

TEST(GpxPace, ARouteWithoutAnyTimeIsWalkedAtThePaceFromItsFirstPoint) {
  const std::string text = segment({{46.0, ""}, {46.0002, ""}, {46.0003, ""}});
  auto readings = read_gpx_text(text, "planned.gpx", TraceOptions{.pace_m_s = 2.0});
  ASSERT_TRUE(readings) << readings.error().message;
  // At 2 m/s the hops of two steps and one step take about 11.12 s and 5.56 s.
  const double expected[] = {0.0, 2 * STEP_M / 2.0, 3 * STEP_M / 2.0};
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR((*readings)[k].seconds, expected[k], 1e-6) << k;
  // NaN belongs here because each ordered comparison with it is false: a check written as "pace <=
  // 0" would let it through and the times would become NaN.
  for (double pace : {0.0, -1.0, std::nan("")}) {
    auto nowhere = read_gpx_text(text, "planned.gpx", TraceOptions{.pace_m_s = pace});
    ASSERT_FALSE(nowhere) << pace;
    EXPECT_THAT(nowhere.error().message, HasSubstr("walks nowhere (it must be over 0)"));
  }
  // Without a pace the same text is refused at its first point, and the message points to the
  // option that would help.
  auto refused = read_gpx_text(text, "planned.gpx");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("planned.gpx line 2: <trkpt> has no <time> (--pace M/S gives"));
}

TEST(GpxPace, TheSharedRouteMixingTimedAndUntimedPointsKeepsItsOwnTimes) {
  SORVANE_TESTDATA_OR_SKIP(gpx, "gpx");
  auto readings = sorvane_render::read_gpx(gpx / "cerknicko-without-times.gpx", TraceOptions{.pace_m_s = 1.4});
  ASSERT_TRUE(readings) << readings.error().message;
  ASSERT_EQ(readings->size(), 296u);
  // Equal neighbours are allowed, since points may share an instant; only a step back fails.
  for (std::size_t k = 1; k < readings->size(); ++k) EXPECT_GE((*readings)[k].seconds, (*readings)[k - 1].seconds) << k;
  // The last five points carry 16:22:52, :23:02, :23:24, :23:35, :23:49.
  const double recorded[] = {0.0, 10.0, 32.0, 43.0, 57.0};
  // Index 291 is the first of the last five of 296 readings. Only differences from it are
  // compared, because its own value depends on how long the paced part before it takes.
  const double first = (*readings)[291].seconds;
  for (std::size_t k = 0; k < 5; ++k) EXPECT_NEAR((*readings)[291 + k].seconds - first, recorded[k], 1e-9) << k;
  // Before them the walk goes at the pace, segment by segment.
  std::size_t paced = 0;
  // The loop ends at reading 290, so the hop that joins the paced part to the first of the five
  // recorded times is not held to the pace.
  for (std::size_t k = 1; k < 291; ++k) {
    if (auto speed = (*readings)[k].speed_m_s) {
      EXPECT_NEAR(*speed, 1.4, 1e-6) << k;
      ++paced;
    }
  }
  // Readings without a speed are skipped above, so this count keeps the test from passing with few
  // or no speeds checked. Of the 290 readings visited, more than 250 must have one.
  EXPECT_GT(paced, 250u);
}

TEST(TraceMessages, AHugeValueIsShownByItsHeadAndItsLength) {
  const std::string huge(1 << 20, '9');
  const std::string zeros(1 << 20, '0');
  struct Case {
    std::string name, text, expected;
  };
  // The shown head is 80 bytes including any prefix: "1e" leaves room for 78 nines and "100." for
  // 76 zeros. The length is that of the whole value, so 1048576 grows by 2 and by 4. The value in
  // loc.trace is a well-formed number, refused for its range, and is shown without quotes.
  const Case cases[] = {
      {"lat.gpx", "<gpx><trk><trkseg>\n<trkpt lat=\"" + huge + "\" lon=\"14\"/></trkseg></trk></gpx>",
       "lat.gpx line 2: <trkpt> lat \"" + huge.substr(0, 80) + "\"... (1048576 bytes) is not a latitude"},
      {"number.trace", "0 vel 1e" + huge + "\n", "number.trace line 1: \"1e" + huge.substr(0, 78) + "\"... (1048578 bytes) is not a number"},
      {"loc.trace", "0 loc 100." + zeros + " 14\n", "loc.trace line 1: 100." + zeros.substr(0, 76) + "... (1048580 bytes) is not a latitude"},
      {"root.gpx", "<" + std::string(200, 'k') + "/>", "root.gpx line 1: not a GPX file: the root element is <" +
                                                             std::string(80, 'k') + "... (200 bytes)>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name's suffix picks the reader, and the same name is passed on to head the message.
    const auto error = c.name.ends_with(".gpx") ? read_gpx_text(c.text, c.name).error()
                                                : sorvane_render::read_text_trace_text(c.text, c.name).error();
    EXPECT_EQ(error.message, c.expected);
  }
}

std::string kinds(const std::vector<sorvane_render::TimedEvent>& events) {
  std::string out;
  for (const auto& e : events) out += fmt::format("{}@{} ", e.event.index(), e.seconds);
  return out;
}

TEST(TraceStreams, ARenderReadsTheSameEventsAsTheWholeTracesMerged) {
  TempDir dir;
  // A line longer than the reader's buffer, a last line without a newline and a CRLF line.
  const std::string comment = "# " + std::string(200000, 'x') + "\n";
  testing_support::write_text(dir / "a.trace", "0 vel 1\n" + comment + "1 accel 2\r\n2 loc 46 14\n3 p\n4 end\n5 vel 9");
  // The "end" at 4 s in a.trace also bounds this file: its event at 3.5 s stays and the one at
  // exactly 4 s is dropped.
  testing_support::write_text(dir / "b.trace", "0 accel 1\n1 vel 2\n3.5 r\n4 vel 3\n");
  testing_support::write_text(dir / "c.gpx", segment({{46.0, "2020-01-01T10:00:00Z"}, {46.0001, "2020-01-01T10:00:01Z"}}));
  std::vector<std::filesystem::path> paths = {dir / "a.trace", dir / "b.trace", dir / "c.gpx"};

  // The whole-file reading is the reference: each trace is read alone, then merged in the order of
  // the paths, the same order the stream gets. The files share times at 0 s and 1 s, so the order
  // of ties is compared as well.
  std::vector<sorvane_render::Walk> walks;
  for (const auto& path : paths) {
    auto walk = sorvane_render::read_trace(path);
    ASSERT_TRUE(walk) << walk.error().message;
    walks.push_back(std::move(*walk));
  }
  const auto merged = sorvane_render::merge_walks(std::move(walks));

  auto streamed = sorvane_render::WalkEvents::open(paths);
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(streamed->end_seconds(), merged.end_seconds);
  EXPECT_EQ(streamed->last_seconds(), merged.last_seconds);
  std::vector<sorvane_render::TimedEvent> taken;
  // The result of peek has two layers: the outer one fails on a read error, the inner one is empty
  // at the end of the events. An event stays at the front until pop, so leaving out pop would loop
  // forever.
  while (true) {
    auto next = streamed->peek();
    ASSERT_TRUE(next) << next.error().message;
    if (!*next) break;
    taken.push_back(**next);
    streamed->pop();
  }
  EXPECT_EQ(kinds(taken), kinds(merged.events));
  EXPECT_EQ(merged.events.size(), 9u)
      << "4 of a.trace before its end, 3 of b.trace before it, 2 locations of c.gpx (a second of walk gives the "
         "fix filter no speed it is sure of)";
}

TEST(TraceStreams, ATraceRefusedAnywhereIsRefusedBeforeTheRenderStarts) {
  TempDir dir;
  std::string text;
  for (int k = 0; k < 20000; ++k) text += fmt::format("{} vel 1\n", k);
  testing_support::write_text(dir / "long.trace", text + "20000 vel fast\n");
  auto streamed = sorvane_render::WalkEvents::open({dir / "long.trace"});
  ASSERT_FALSE(streamed);
  EXPECT_THAT(streamed.error().message, HasSubstr("long.trace line 20001: \"fast\" is not a number"));
}

TEST(TraceStreams, ATraceChangedWhileTheRenderReadsItStopsWithItsError) {
  TempDir dir;
  testing_support::write_text(dir / "walk.trace", "0 vel 1\n1 vel 2\n");
  auto streamed = sorvane_render::WalkEvents::open({dir / "walk.trace"});
  ASSERT_TRUE(streamed);
  // The file was valid when open checked it. Only its second line changes, so the first event
  // still comes through and the error shows at the second peek, which proves that the text is read
  // again after open.
  testing_support::write_text(dir / "walk.trace", "0 vel 1\n1 vel two\n");
  auto first = streamed->peek();
  // Both layers are checked: no error, and an event present.
  ASSERT_TRUE(first && *first);
  streamed->pop();
  auto second = streamed->peek();
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message, HasSubstr("walk.trace line 2: \"two\" is not a number"));
}

}  // namespace
