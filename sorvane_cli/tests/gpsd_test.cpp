// The gpsd front end's pieces: decoding gpsd's reports, following fixes, pacing readings, the
// address on the command line, cutting lines; and the client against a small gpsd in the test.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording_sink.hpp"
#include "sorvane_cli/gpsd/client.hpp"
#include "sorvane_cli/gpsd/fixes.hpp"
#include "sorvane_cli/gpsd/reports.hpp"
#include "support/geo.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback.hpp"

namespace sorvane_cli::gpsd {
namespace {

using namespace std::chrono_literals;

// 2026-12-18T10:00:00Z in seconds since 1970.
constexpr double TEN_O_CLOCK = 1797588000.0;

// Nullopt marks a text that must be refused. The fraction is added to the whole seconds, so
// 10:01:02.123456789 is 62.123456789 s after ten. Second 60 is accepted and lands on the next
// midnight: 1483228800 is 2017-01-01T00:00:00Z. February 29 passes in 2024 and fails in 2023, so
// the day is checked against the year.
TEST(GpsdTime, ReadsGpsdTimeStampsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {"2026-12-18T10:00:00Z", TEN_O_CLOCK},
      {"2026-12-18T10:00:00.000Z", TEN_O_CLOCK},
      {"2026-12-18T10:00:01.25Z", TEN_O_CLOCK + 1.25},
      {"2026-12-18T10:01:02.123456789Z", TEN_O_CLOCK + 62.123456789},
      {"1970-01-01T00:00:00Z", 0.0},
      {"2030-03-21T14:27:14.000Z", 1900333634.0},  // a receiver's date after a week-number rollover
      {"2016-12-31T23:59:60Z", 1483228800.0},     // a leap second
      {"2024-02-29T00:00:00Z", 1709164800.0},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-12-18T24:00:00Z", std::nullopt},
      {"2026-12-18T10:60:00Z", std::nullopt},
      {"2026-12-18T10:00:00", std::nullopt},
      {"2026-12-18 10:00:00Z", std::nullopt},
      {"2026-12-18T10:00:00.Z", std::nullopt},
      {"2026-12-18T10:00:00.5xZ", std::nullopt},
      {"2026-12-18T10:00:00+01:00", std::nullopt},
      {"1797588000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto seconds = parse_time(c.text);
    // Stops the test when one side has a value and the other has not, so that the dereference of
    // the expected seconds below cannot meet an empty optional.
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.text;
    if (seconds) {
      // Doubles near 1.8e9 lie about 2.4e-7 apart, so a fraction of nine digits cannot come back
      // exactly; a microsecond of tolerance covers that.
      EXPECT_NEAR(*seconds, *c.seconds, 1e-6) << c.text;
    }
  }
}

// Decoding has three outcomes: an error message, success with no report for a class other than
// TPV, and success with a position report. Success alone does not mean a usable position, which is
// why has_fix() is checked on its own.
TEST(GpsdReport, DecodesPositionReportsPassesOverOtherClassesAndRefusesGarbage) {
  struct Case {
    std::string_view line;
    // A report, nothing for another class, or the message.
    std::optional<PositionReport> report;
    // Empty means that decoding must succeed; otherwise the whole message must match, position
    // included.
    std::string error;
    // Compared only when a report is expected, so its value in the other cases has no effect.
    bool fix = false;
  };
  const double T = TEN_O_CLOCK;
  // Columns in the messages count from 1 and name the character at which decoding gave up. In the
  // duplicate `mode` case the first 24 characters are good and the second key's closing quote is
  // number 30. In the 3.5 case the number ends at 25. The time stamp error carries no position.
  // Wrongly typed keys are passed over in SKY and AIS lines but are errors in a TPV line.
  const std::vector<Case> cases = {
      {R"({"class":"TPV","device":"/dev/ttyACM0","mode":3,"time":"2026-12-18T10:00:00.000Z","ept":0.005,)"
       R"("lat":45.772183333,"lon":14.357666667,"altHAE":542.3,"track":12.5,"speed":1.307,"eph":3.2})",
       PositionReport{3, T, 45.772183333, 14.357666667, 1.307, 3.2, {}, {}}, "", true},
      // The error estimates along each axis.
      {R"({"class":"TPV","mode":3,"lat":45.7,"lon":14.3,"epx":4.5,"epy":6,"speed":-1})",
       PositionReport{3, std::nullopt, 45.7, 14.3, -1.0, std::nullopt, 4.5, 6.0}, "", true},
      // Keys in any order, integers for floats, no speed.
      {R"({"lon":-118,"lat":34,"time":"2026-12-18T10:00:01Z","mode":2,"class":"TPV"})",
       PositionReport{2, T + 1, 34.0, -118.0, std::nullopt, {}, {}, {}}, "", true},
      // No fix: mode 1, mode 0, no mode, a fix mode without a position, a position off the globe.
      {R"({"class":"TPV","device":"/dev/ttyACM0","mode":1,"time":"2026-12-18T10:00:00.000Z","ept":0.005})",
       PositionReport{1, T, std::nullopt, std::nullopt, std::nullopt, {}, {}, {}}, "", false},
      {R"({"class":"TPV","mode":0})", PositionReport{}, "", false},
      {R"({"class":"TPV","lat":45.7,"lon":14.3})", PositionReport{0, std::nullopt, 45.7, 14.3, std::nullopt, {}, {}, {}}, "", false},
      {R"({"class":"TPV","mode":3,"lat":45.7})", PositionReport{3, std::nullopt, 45.7, std::nullopt, std::nullopt, {}, {}, {}}, "",
       false},
      {R"({"class":"TPV","mode":3,"lat":95,"lon":14.3})", PositionReport{3, std::nullopt, 95.0, 14.3, std::nullopt, {}, {}, {}}, "",
       false},
      {R"({"class":"TPV","mode":3,"lat":45.7,"lon":-180.5})",
       PositionReport{3, std::nullopt, 45.7, -180.5, std::nullopt, {}, {}, {}}, "", false},
      // Other classes, whatever their keys hold.
      {R"({"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14})", std::nullopt, "",
       false},
      {R"({"class":"SKY","device":"/dev/ttyACM0","time":12,"mode":"x","satellites":[{"PRN":5,"used":true}]})",
       std::nullopt, "", false},
      {R"({"class":"AIS","lat":"north","lon":[]})", std::nullopt, "", false},
      // Garbage and reports that cannot be read.
      {R"({"class":"TPV","mode":3,"lat":45.7,,})", std::nullopt, "key must be a string at line 1 column 36"},
      {R"(not json)", std::nullopt, "expected ident at line 1 column 2"},
      {R"({"class":"TPV","mode":3,"lat":45.7} trailing)", std::nullopt, "trailing characters at line 1 column 37"},
      {R"([1, 2])", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(42)", std::nullopt, "invalid type: integer `42`, expected struct Report at line 1 column 2"},
      {R"({"mode":3})", std::nullopt, "missing field `class` at line 1 column 10"},
      {R"({"class":"TPV","mode":3,"lat":"45.7","lon":14.3})", std::nullopt,
       "invalid type: string \"45.7\", expected f64 at line 1 column 36"},
      {R"({"class":"TPV","mode":3.5})", std::nullopt, "invalid type: floating point `3.5`, expected i32 at line 1 column 25"},
      {R"({"class":"TPV","mode":3,"lat":1e999,"lon":0})", std::nullopt, "number out of range at line 1 column 35"},
      {R"({"class":"TPV","mode":3,"mode":2})", std::nullopt, "duplicate field `mode` at line 1 column 30"},
      {R"({"class":"TPV","mode":3,"time":"yesterday","lat":1,"lon":2})", std::nullopt,
       "time `yesterday` is not a gpsd time stamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto decoded = decode_report(c.line);
    // A refused line has no report to compare, so the case ends once its message has matched.
    if (!c.error.empty()) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), c.error);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // The outer value says that the line could be read, the inner one that it was a position
    // report. Both must be settled before the double dereference below.
    ASSERT_EQ(decoded->has_value(), c.report.has_value());
    if (!c.report) continue;
    const PositionReport& report = **decoded;
    // The fields are optionals, so these comparisons also tell an absent value from a present one.
    // The decoder keeps odd values as they came, such as a speed of -1 or a latitude of 95;
    // judging them is left to has_fix() and the follower.
    EXPECT_EQ(report.mode, c.report->mode);
    EXPECT_EQ(report.time, c.report->time);
    EXPECT_EQ(report.latitude, c.report->latitude);
    EXPECT_EQ(report.longitude, c.report->longitude);
    EXPECT_EQ(report.speed, c.report->speed);
    EXPECT_EQ(report.eph, c.report->eph);
    EXPECT_EQ(report.epx, c.report->epx);
    EXPECT_EQ(report.epy, c.report->epy);
    // A fix needs mode 2 or 3 and both coordinates on the globe. Mode 3 with latitude 95 is no
    // fix, nor are good coordinates without a mode.
    EXPECT_EQ(report.has_fix(), c.fix);
  }
}

// Times are given relative to ten o'clock. The error estimates stay empty, so a fix made here is
// not dropped as too uncertain unless with_errors() adds them.
PositionReport fix_at(double seconds, double latitude, double longitude, std::optional<double> speed = std::nullopt) {
  return PositionReport{3, TEN_O_CLOCK + seconds, latitude, longitude, speed, {}, {}, {}};
}

// Works on its own copy and replaces all three estimates, so an axis left out of the call ends up
// absent.
PositionReport with_errors(PositionReport report, std::optional<double> eph, std::optional<double> epx = {},
                           std::optional<double> epy = {}) {
  report.eph = eph;
  report.epx = epx;
  report.epy = epy;
  return report;
}

// Rounds the position to float precision as the follower's readings are, without which the exact
// comparisons would fail on the last digits. The source defaults to Receiver even where there is
// no velocity.
Reading reading_at(double latitude, double longitude, std::optional<float> velocity = std::nullopt,
                   support::fix_filter::SpeedSource source = support::fix_filter::SpeedSource::Receiver) {
  return Reading{support::geo::to_float_precision({latitude, longitude}), velocity, source};
}

TEST(GpsdFixes, FollowsBelievableFixesInTimeOrderWithTheirUsableSpeed) {
  using Event = FixFollower::Event;
  // Its time is ten o'clock, earlier than the fixes before its later uses, yet those steps expect
  // FixLost or None and not Backwards: a report without a fix is not judged by its time.
  const PositionReport no_fix{1, TEN_O_CLOCK, std::nullopt, std::nullopt, std::nullopt, {}, {}, {}};
  struct Step {
    PositionReport report;
    std::optional<Reading> reading;
    Event event;
  };
  // One follower takes these steps in order, so adding or moving one changes what the later ones
  // are measured from. A dropped fix leaves no trace: the fix at 22 s lies about 1 m from the one
  // at 21 s and passes, though it is 14 km from the one refused at 21.5 s. The fix at 90 s is some
  // 86 km from the one at 24 s, over 1 km/s, and passes only because 66 s have gone by. Losing the
  // fix is told once, so the second report without one gives None.
  const std::vector<Step> steps = {
      {no_fix, std::nullopt, Event::None},
      {fix_at(10, 45.772183, 14.357667), reading_at(45.772183, 14.357667), Event::FirstFix},
      // Two fixes 10 s apart tell no speed the filter is sure of.
      {fix_at(20, 45.772083, 14.357567), reading_at(45.772083, 14.357567), Event::None},
      // The same moment again is measured from the fix before that moment.
      {fix_at(20, 45.772083, 14.357567), reading_at(45.772083, 14.357567), Event::None},
      // A speed in the report is kept.
      {fix_at(21, 45.7721, 14.3576, 2.5), reading_at(45.7721, 14.3576, 2.5f), Event::None},
      // 14 km in half a second: dropped.
      {fix_at(21.5, 45.9, 14.3576, 2.5), std::nullopt, Event::TooFast},
      // A negative speed, or one beyond the float range, counts as absent.
      {fix_at(22, 45.77211, 14.3576, -1.0), reading_at(45.77211, 14.3576), Event::None},
      {fix_at(23, 45.77212, 14.3576, 1e308), reading_at(45.77212, 14.3576), Event::None},
      // The receiver doubts it: more than 50 m of error, horizontally or on one axis.
      {with_errors(fix_at(24, 45.77213, 14.3576, 1.0), 80.0), std::nullopt, Event::TooUncertain},
      {with_errors(fix_at(24, 45.77213, 14.3576, 1.0), std::nullopt, 3.0, 51.0), std::nullopt, Event::TooUncertain},
      {with_errors(fix_at(24, 45.77213, 14.3576, 1.0), 12.0, 9.0, 8.0), reading_at(45.77213, 14.3576, 1.0f),
       Event::None},
      // From the past: ignored, and the follower goes on from the fix at 24 s.
      {fix_at(15, 45.0, 14.0), std::nullopt, Event::Backwards},
      {no_fix, std::nullopt, Event::FixLost},
      {no_fix, std::nullopt, Event::None},
      // More than a minute after the last fix: taken wherever it is, and no speed can be told.
      {fix_at(90, 45.0, 14.0), reading_at(45.0, 14.0), Event::FirstFix},
      // A fix without a time: its position, and only the speed it says.
      {PositionReport{2, std::nullopt, 45.0001, 14.0, std::nullopt, {}, {}, {}}, reading_at(45.0001, 14.0), Event::None},
      {PositionReport{2, std::nullopt, 45.0002, 14.0, 0.75, {}, {}, {}}, reading_at(45.0002, 14.0, 0.75f), Event::None},
  };
  FixFollower follower;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto outcome = follower.follow(steps[i].report);
    EXPECT_EQ(outcome.event, steps[i].event);
    // An event of None goes with a reading in some steps and without one in others, so the
    // reading's presence needs a check of its own.
    ASSERT_EQ(outcome.reading.has_value(), steps[i].reading.has_value());
    if (outcome.reading) {
      EXPECT_EQ(*outcome.reading, *steps[i].reading);
    }
  }
  // The fix from the past is in neither count; these are the one jump of 14 km and the two fixes
  // with estimates of 80 m and 51 m.
  EXPECT_EQ(follower.filter().dropped_too_fast(), 1u);
  EXPECT_EQ(follower.filter().dropped_uncertain(), 2u);
}

TEST(GpsdFixes, AWalkWithoutReportedSpeedsGetsTheSmoothedSpeedAndABoundFromTheCommandLine) {
  // 1.4 m/s north, one fix a second.
  const double degrees_per_metre = 180.0 / (support::geo::MEAN_EARTH_RADIUS_M * 3.14159265358979);
  FixFollower follower;
  std::optional<Reading> last;
  // Each fix lies 1.4 m north of the one before. Just the last reading, at 59 s, is kept for the
  // checks, because the smoothed speed needs a run of fixes before it can be told.
  for (int t = 0; t < 60; ++t) last = follower.follow(fix_at(t, 45.0 + 1.4 * t * degrees_per_metre, 14.0)).reading;
  ASSERT_TRUE(last && last->velocity);
  EXPECT_NEAR(*last->velocity, 1.4f, 0.02f);
  // The reports carry no speed, so the velocity must be marked as worked out from the positions.
  EXPECT_EQ(last->velocity_source, support::fix_filter::SpeedSource::Computed);

  // The first fix has nothing to be measured against and passes under any bound. The second is 1.4
  // m away after 1 s, which is above this bound of 1 m/s though the default one let the same pace
  // through.
  FixFollower strict({.max_speed_m_s = 1.0});
  EXPECT_EQ(strict.follow(fix_at(0, 45.0, 14.0)).event, FixFollower::Event::FirstFix);
  EXPECT_EQ(strict.follow(fix_at(1, 45.0 + 1.4 * degrees_per_metre, 14.0)).event, FixFollower::Event::TooFast);
}

TEST(GpsdFixes, StartAtMovesTheFirstFixThereAndEveryLaterOneByTheSameOffset) {
  // The first reading applied sets the offset, so the order of the calls matters. Here it is
  // 34.06123 - 45.77 = -11.70877 degrees of latitude and -118.24368 - 14.36 = -132.60368 of
  // longitude. The later latitude of 45.78 thus becomes 34.07123.
  StartShift shift(support::geo::Position{34.06123, -118.24368});
  Reading first = reading_at(45.77, 14.36, 1.0f);
  shift.apply(first);
  // Compared as floats because the readings hold float precision: near 118 degrees neighbouring
  // floats are almost 1e-5 apart, which is also why the later reading gets that tolerance.
  EXPECT_FLOAT_EQ(static_cast<float>(first.position.latitude), 34.06123f);
  EXPECT_FLOAT_EQ(static_cast<float>(first.position.longitude), -118.24368f);
  // The shift changes the position in place and leaves the velocity alone.
  EXPECT_EQ(first.velocity, 1.0f);
  Reading later = reading_at(45.78, 14.35);
  shift.apply(later);
  EXPECT_NEAR(later.position.latitude, 34.07123, 1e-5);
  EXPECT_NEAR(later.position.longitude, -118.25368, 1e-5);
  // Without a start position nothing moves, not even the first reading.
  StartShift none;
  Reading unmoved = reading_at(45.78, 14.35);
  none.apply(unmoved);
  EXPECT_EQ(unmoved, reading_at(45.78, 14.35));
}

TEST(GpsdPace, PassesAtMostOneReadingPerIntervalAndTheNewestWaitingOne) {
  using Clock = RateLimiter::Clock;
  // The limiter is handed the time with each call, so the test states its moments and never
  // sleeps.
  const Clock::time_point t0{std::chrono::seconds(1000)};
  auto reading = [](float n) { return Reading{{n, n}, std::nullopt, {}}; };
  RateLimiter limiter;
  // With nothing waiting there is no due time.
  EXPECT_FALSE(limiter.due());
  // The first reading has no earlier one to keep its distance from and passes at once, which
  // starts the interval at t0.
  EXPECT_EQ(limiter.offer(reading(1), t0), reading(1));
  EXPECT_FALSE(limiter.offer(reading(2), t0 + 10ms));
  EXPECT_FALSE(limiter.offer(reading(3), t0 + 60ms));
  // The due time follows from when reading 1 passed, not from when 2 or 3 were offered; a stream
  // of new readings therefore cannot put it off.
  EXPECT_EQ(limiter.due(), t0 + RateLimiter::INTERVAL);
  EXPECT_FALSE(limiter.take_due(t0 + 99ms));
  EXPECT_EQ(limiter.take_due(t0 + 100ms), reading(3));  // 2 was replaced
  EXPECT_FALSE(limiter.due());
  // The waiting place was emptied by the call at 100 ms. This empty-handed call at 300 ms must not
  // count as a pass, or the due time of 200 ms below would be wrong.
  EXPECT_FALSE(limiter.take_due(t0 + 300ms));
  // Counted from when the last one passed.
  EXPECT_FALSE(limiter.offer(reading(4), t0 + 150ms));
  EXPECT_EQ(limiter.due(), t0 + 200ms);
  // While one waits, a later one waits too, even when the interval is over.
  EXPECT_FALSE(limiter.offer(reading(5), t0 + 250ms));
  // Reading 5 took the place of 4. It passes at 251 ms, so the next interval ends at 351 ms, and
  // reading 6 at 400 ms goes straight through with nothing waiting.
  EXPECT_EQ(limiter.take_due(t0 + 251ms), reading(5));
  EXPECT_EQ(limiter.offer(reading(6), t0 + 400ms), reading(6));
}

TEST(GpsdBackoff, DoublesFromOneSecondToThirtyAndStartsOverAfterAReset) {
  Backoff backoff;
  std::vector<long> waits;
  // Each call returns the present wait and moves on to the next. After 16 the double would be 32,
  // which is held at 30 from then on.
  for (int i = 0; i < 8; ++i) waits.push_back(static_cast<long>(backoff.next().count()));
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 1s);
}

TEST(GpsdAddress, TakesHostAndPortOrTheDefault) {
  struct Case {
    std::string_view text;
    std::string host;  // empty: refused
    std::uint16_t port = 0;
    std::string shown;
  };
  // Empty text takes the default, while a text that is given must have both host and port. The
  // port runs from 1 to 65535, so 0 and 65536 are refused. An IPv6 host needs its brackets, since
  // in `::1:2947` nothing tells which colon starts the port; they are taken off for the host and
  // put back by text().
  const std::vector<Case> cases = {
      {"", "127.0.0.1", 2947, "127.0.0.1:2947"},
      {"127.0.0.1:2947", "127.0.0.1", 2947, "127.0.0.1:2947"},
      {"gps.local:40000", "gps.local", 40000, "gps.local:40000"},
      {"[::1]:2947", "::1", 2947, "[::1]:2947"},
      {"localhost:65535", "localhost", 65535, "localhost:65535"},
      {"localhost", "", 0, ""},
      {"localhost:", "", 0, ""},
      {":2947", "", 0, ""},
      {"localhost:0", "", 0, ""},
      {"localhost:65536", "", 0, ""},
      {"localhost:29x7", "", 0, ""},
      {"localhost:-1", "", 0, ""},
      {"::1:2947", "", 0, ""},
      {"[::1]", "", 0, ""},
      {"[]:2947", "", 0, ""},
      {"a b:2947", "", 0, ""},
  };
  for (const Case& c : cases) {
    const auto address = parse_address(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(address.has_value()) << c.text;
      // Every refused case expects the same message, which quotes the text as it was given.
      EXPECT_EQ(address.error(), "expected HOST:PORT (such as 127.0.0.1:2947), got `" + std::string(c.text) + "`");
      continue;
    }
    ASSERT_TRUE(address.has_value()) << c.text << ": " << address.error();
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->text(), c.shown);
  }
}

TEST(GpsdLines, CutsLinesAcrossPiecesAndDropsOverLongOnesWhole) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::vector<std::string> lines;
    int too_long = 0;
  };
  // The limit is 10 characters without the line end. In the case of four pieces, 01234 and 567890
  // make 11, so the line is too long before its newline arrives; the rest, 123, is dropped with
  // it, it counts once, and `ok` follows unharmed. A carriage return before the newline is removed
  // even when the two come in different pieces, and empty lines are passed on as empty.
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"ab", "c\r", "\nd"}, {"abc"}},  // "d" waits for its newline
      {{"\n\r\n"}, {"", ""}},
      {{"0123456789\n"}, {"0123456789"}},  // exactly the limit
      {{"01234567890\nok\n"}, {"ok"}, 1},
      {{"01234", "567890", "123", "\nok\n"}, {"ok"}, 1},
      {{"0123456789a", "bcdef\n", "0123456789ab\n"}, {}, 2},
  };
  for (const Case& c : cases) {
    // One splitter serves all the pieces of a case, as it must remember an unfinished line between
    // calls.
    LineSplitter splitter(10);
    std::vector<std::string> lines;
    int too_long = 0;
    for (std::string_view piece : c.pieces) {
      splitter.append(piece, [&](std::string_view line) { lines.emplace_back(line); }, [&] { ++too_long; });
    }
    EXPECT_EQ(lines, c.lines) << c.pieces.front();
    EXPECT_EQ(too_long, c.too_long) << c.pieces.front();
  }
}

// Pads the second to two digits, since the time stamp is of fixed width: 7 gives 10:00:07Z. It
// holds for 0 to 59. The closing newline is what lets the client cut the line.
std::string tpv_line(int second, double latitude) {
  return "{\"class\":\"TPV\",\"mode\":3,\"time\":\"2026-12-18T10:00:" + std::string(second < 10 ? "0" : "") +
         std::to_string(second) + "Z\",\"lat\":" + std::to_string(latitude) + ",\"lon\":14.3}\n";
}

TEST(GpsdClientTest, AsksForReportsAndPassesOnFixesNoCloserThanTheIntervalEndingWithTheNewest) {
  testing_support::LogCapture log("sorvane_cli::gpsd=info");
  testing_support::LoopbackServer server;
  ASSERT_GT(server.port(), 0);
  struct Passed {
    Reading reading;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Passed> passed;
  // Declared after the mutex, the condition variable and the list its callback uses, so that it is
  // destroyed before them. The callback notes the time of arrival under the lock, next to the
  // reading it belongs to.
  GpsdClient client(Address{"127.0.0.1", server.port()}, [&](const Reading& reading) {
    std::lock_guard lock(mutex);
    passed.push_back({reading, std::chrono::steady_clock::now()});
    changed.notify_all();
  });
  ASSERT_TRUE(server.accept());
  // The request must come first: the test sends its reports only after the client has asked for
  // them in JSON.
  EXPECT_EQ(server.read_line(), R"(?WATCH={"enable":true,"json":true})");
  // The VERSION line must give no reading. The fixes after it are stamped one second apart but
  // sent in one go, so the pacing has to go by the clock and not by the reports' own times.
  std::string burst = R"({"class":"VERSION","release":"3.22"})" "\n";
  // 11 m a second: fast, but not too fast to believe.
  for (int second = 0; second < 30; ++second) burst += tpv_line(second, 45.0 + second * 0.0001);
  ASSERT_TRUE(server.send(burst));
  std::unique_lock lock(mutex);
  // The last of the 30 fixes is at 45 + 29 * 0.0001 = 45.0029. The wait releases the lock while it
  // sleeps, which lets the callback add readings. The exact comparison holds because positions are
  // rounded to float precision.
  const bool newest = changed.wait_for(lock, 10s, [&] { return !passed.empty() && passed.back().reading.position.latitude == 45.0029f; });
  ASSERT_TRUE(newest) << "the newest fix never came";
  EXPECT_EQ(passed.front().reading.position.latitude, 45.0f);
  // Fixes replaced while they waited are never passed on, so fewer than 30 arrive, though the
  // first and the newest are among them.
  EXPECT_LT(passed.size(), 30u);
  for (std::size_t i = 1; i < passed.size(); ++i) {
    EXPECT_GE(passed[i].at - passed[i - 1].at, RateLimiter::INTERVAL) << i;
    // Strictly rising latitudes show that no fix came twice or out of order.
    EXPECT_GT(passed[i].reading.position.latitude, passed[i - 1].reading.position.latitude) << i;
  }
  lock.unlock();
  EXPECT_EQ(log.count("INFO  sorvane_cli::gpsd] Connected to gpsd at 127.0.0.1:" + std::to_string(server.port())), 1u);
  // Logged for the first fix alone, however many follow it.
  EXPECT_EQ(log.count("INFO  sorvane_cli::gpsd] GPS fix at latitude 45.000000, longitude 14.300000"), 1u);
}

TEST(GpsdClientTest, WarnsOnceWhileGpsdIsNotThere) {
  testing_support::LogCapture log("sorvane_cli::gpsd=debug");
  std::uint16_t port = 0;
  {
    testing_support::LoopbackServer taken;  // a port nobody listens on once it is closed
    port = taken.port();
  }
  {
    // The client has a scope of its own, so it is gone before the log lines are counted.
    GpsdClient client(Address{"127.0.0.1", port}, [](const Reading&) {});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for a second failed attempt, which comes after the first pause of 1 s; without it the
    // test could not tell one warning from a warning at each attempt.
    while (log.count("still not reachable") == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(log.count("WARN  sorvane_cli::gpsd] gpsd is not reachable at 127.0.0.1:" + std::to_string(port) +
                      " (Connection refused); trying again every 1 s to 30 s"),
            1u);
  // Counts warnings of any text, so a second one in other words would fail here too.
  EXPECT_EQ(log.count("WARN"), 1u);
  EXPECT_EQ(log.count("DEBUG sorvane_cli::gpsd] gpsd is still not reachable"), 1u);
}

}  // namespace
}  // namespace sorvane_cli::gpsd

namespace sorvane_cli::gpsd {
namespace {

// A reading becomes a location, then a velocity; the range checks of our own front ends drop a
// position out of range with its whole reading and a velocity out of range on its own.
TEST(GpsdCommands, AReadingIsALocationThenAVelocityWithinTheirRanges) {
  struct Case {
    std::string name;
    Reading reading;
    std::vector<std::string> commands;
    std::vector<std::string> warnings;
  };
  // The location command names the longitude first, unlike the reading. The numbers 45.5, 14.25
  // and 1.5 are exact in binary, so their text has no stray digits. In the last case the velocity
  // of 1.5 is within range but goes with its position, and there is one warning, not two.
  const std::vector<Case> cases = {
      {"both", Reading{{45.5, 14.25}, 1.5f, {}}, {"location 14.25 45.5", "velocity 1.5"}, {}},
      {"no velocity", Reading{{45.5, 14.25}, std::nullopt, {}}, {"location 14.25 45.5"}, {}},
      {"a velocity out of range", Reading{{45.5, 14.25}, 150.0f, {}}, {"location 14.25 45.5"},
       {"GPS velocity refused: velocity 150 m/s is above 100 m/s"}},
      {"a position out of range", Reading{{95.0, 14.25}, 1.5f, {}}, {},
       {"GPS reading refused: latitude 95 is not within -90..90"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps one case's warnings out of the next.
    testing_support::LogCapture log("sorvane_cli::gpsd=warn");
    std::vector<std::string> made;
    for (const auto& command : commands_for(c.reading)) made.push_back(testing_support::RecordingSink::describe(command));
    EXPECT_EQ(made, c.commands);
    // The whole list is compared, so the cases without warnings also show that nothing was logged
    // at that level.
    EXPECT_EQ(log.messages(), c.warnings);
  }
}

}  // namespace
}  // namespace sorvane_cli::gpsd
