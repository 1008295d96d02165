// The fix filter rule by rule: each test fails when its rule is taken out.
#include "support/fix_filter.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace ff = support::fix_filter;
using support::geo::Position;

// On a sphere a degree of latitude is the circumference divided by 360, which is radius times pi /
// 180, about 111.2 km. The tests use it to turn metres into degrees.
constexpr double METRES_PER_DEGREE = support::geo::MEAN_EARTH_RADIUS_M * std::numbers::pi / 180.0;
const Position ORIGIN{45.77, 14.36};

// `east` and `north` metres from ORIGIN.
Position at(double east, double north) {
  // A degree of longitude shrinks with the cosine of the latitude, about 0.70 at 45.77°, so a
  // metre east needs more degrees than a metre north. Without the division an eastward offset
  // would come out some 30 % short.
  return {ORIGIN.latitude + north / METRES_PER_DEGREE,
          ORIGIN.longitude + east / (METRES_PER_DEGREE * std::cos(ORIGIN.latitude * std::numbers::pi / 180.0))};
}

// Moves along the meridian only, so the distance between two fixes is the difference of their
// `north` values. When they are one second apart, that difference in metres is also the implied
// speed in m/s.
ff::Input fix(double seconds, double north, std::optional<double> speed = std::nullopt) {
  return {at(0, north), seconds, speed, std::nullopt};
}

TEST(FixFilterSpeedBound, AFixImplyingMoreThanTheBoundIsDroppedAndCounted) {
  struct Case {
    double bound;
    double metres_in_a_second;
    bool dropped;
  };
  // One metre per second on either side of each bound. The pair at 10 shows that the option is
  // really used: 11 m/s is dropped there but would pass at 60.
  const Case cases[] = {{60, 59, false}, {60, 61, true}, {60, 500, true}, {10, 11, true}, {10, 9, false}};
  for (const Case& c : cases) {
    ff::FixFilter filter({.max_speed_m_s = c.bound});
    // The first fix has no earlier one to be measured from, so it is accepted and becomes the base
    // for the second.
    ASSERT_EQ(filter.offer(fix(0, 0)).verdict, ff::Verdict::Accepted);
    const ff::Outcome outcome = filter.offer(fix(1, c.metres_in_a_second));
    EXPECT_EQ(outcome.verdict, c.dropped ? ff::Verdict::TooFast : ff::Verdict::Accepted) << c.metres_in_a_second;
    EXPECT_EQ(filter.dropped_too_fast(), c.dropped ? 1u : 0u);
    if (c.dropped) {
      EXPECT_NEAR(outcome.implied_speed_m_s, c.metres_in_a_second, 1e-6);
    }
  }
}

TEST(FixFilterSpeedBound, TheBoundIsMeasuredFromTheLastAcceptedFixNotTheDroppedOne) {
  ff::FixFilter filter;
  filter.offer(fix(0, 0));
  EXPECT_EQ(filter.offer(fix(1, 1000)).verdict, ff::Verdict::TooFast);  // a glitch
  // 2 m from the fix at 0 s, 998 m from the glitch: taken.
  EXPECT_EQ(filter.offer(fix(2, 2)).verdict, ff::Verdict::Accepted);
  // 998 m in one second from the fix accepted at 2 s. Measured from the glitch, which lies at the
  // same place, it would be no move at all and would pass.
  EXPECT_EQ(filter.offer(fix(3, 1000)).verdict, ff::Verdict::TooFast);
}

TEST(FixFilterRestart, ThreeDropsInARowThenTheNextFixIsAcceptedAndStartsAgain) {
  ff::FixFilter filter;
  // The very first accepted fix counts as the start of a run, so it reports a restart too.
  EXPECT_TRUE(filter.offer(fix(0, 0)).restarted);
  // Each is measured from the fix at 0 s, since no drop moves the base: 5001 m in 1 s, 5002 m in 2
  // s and 5003 m in 3 s, all far over the bound. The fourth, 5004 m in 4 s, implies 1251 m/s and
  // gets through only because three drops came before it.
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(filter.offer(fix(k, 5000 + k)).verdict, ff::Verdict::TooFast) << k;
  const ff::Outcome fourth = filter.offer(fix(4, 5004));
  EXPECT_EQ(fourth.verdict, ff::Verdict::Accepted);
  EXPECT_TRUE(fourth.restarted);
  // The new run is measured from there: near it is fine, back at the start is a jump again.
  EXPECT_EQ(filter.offer(fix(5, 5005)).verdict, ff::Verdict::Accepted);
  EXPECT_EQ(filter.offer(fix(6, 0)).verdict, ff::Verdict::TooFast);
  // Three drops before the restart and one after it: a restart does not set the count back.
  EXPECT_EQ(filter.dropped_too_fast(), 4u);
}

TEST(FixFilterRestart, DropsThatAreNotInARowDoNotRestart) {
  ff::FixFilter filter;
  filter.offer(fix(0, 0));
  // Four drops, at 1, 3, 5 and 7 s, each followed by an accepted fix on the slow walk. If an
  // accepted fix did not end the row, the one at 7 s would be the fourth jump after three drops
  // and would be taken.
  for (int k = 1; k <= 8; k += 2) {
    EXPECT_EQ(filter.offer(fix(k, 5000)).verdict, ff::Verdict::TooFast) << k;
    EXPECT_EQ(filter.offer(fix(k + 1, k + 1)).verdict, ff::Verdict::Accepted) << k;
  }
}

TEST(FixFilterRestart, AfterAGapOfMoreThanSixtySecondsAnyFixIsAccepted) {
  // 10 km in 60 s is about 167 m/s and in 60.5 s about 165 m/s, so speed alone would drop both.
  // Only the length of the gap separates them, and a gap of exactly 60 s is still measured.
  for (const auto& [gap, accepted] : std::vector<std::pair<double, bool>>{{60.0, false}, {60.5, true}}) {
    ff::FixFilter filter;
    filter.offer(fix(0, 0));
    const ff::Outcome outcome = filter.offer(fix(gap, 10'000));  // 10 km away
    EXPECT_EQ(outcome.verdict == ff::Verdict::Accepted, accepted) << gap;
    EXPECT_EQ(outcome.restarted, accepted) << gap;
  }
}

TEST(FixFilterError, AFixWhoseHorizontalErrorExceedsTheBoundIsDropped) {
  struct Case {
    std::optional<double> eph, epx, epy;
    double bound;
    bool dropped;
  };
  // An error equal to the bound passes. Without `eph` the larger of `epx` and `epy` counts, not
  // their combination: 40 and 40 pass at 50, though the root of their squares' sum is about 56.6.
  // One of the two is enough to drop a fix, and with no estimate at all the fix is taken.
  const Case cases[] = {
      {50, {}, {}, 50, false}, {50.5, {}, {}, 50, true},  {{}, 10, 60, 50, true}, {{}, 60, 10, 50, true},
      {{}, 40, 40, 50, false}, {{}, {}, 51, 50, true},    {{}, {}, {}, 50, false}, {20, {}, {}, 10, true},
      {20, 90, 90, 50, false},  // eph is the receiver's own horizontal estimate: it wins
  };
  for (const Case& c : cases) {
    ff::FixFilter filter({.max_error_m = c.bound});
    ff::Input input = fix(0, 0);
    input.horizontal_error_m = ff::horizontal_error(c.eph, c.epx, c.epy);
    // The fix is the first one offered, so the error bound has to work without any base to compare
    // with.
    EXPECT_EQ(filter.offer(input).verdict, c.dropped ? ff::Verdict::TooUncertain : ff::Verdict::Accepted)
        << c.eph.value_or(-1) << " " << c.epx.value_or(-1) << " " << c.epy.value_or(-1);
    EXPECT_EQ(filter.dropped_uncertain(), c.dropped ? 1u : 0u);
  }
}

TEST(FixFilterSpeed, AReportedSpeedIsKeptUnlessNegativeOrNotFiniteAsAFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double reported;
    bool usable;
  };
  // 3.4e38 still fits below the largest float, about 3.403e38. 1e308 is finite as a double but
  // becomes infinite as a float, so it is refused like the infinities.
  const Case cases[] = {{0.0, true},   {1.4, true}, {3.4e38, true}, {-1.0, false}, {-0.001, false},
                        {1e308, false}, {inf, false}, {-inf, false}, {std::nan(""), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(ff::usable_speed(c.reported).has_value(), c.usable) << c.reported;
    ff::FixFilter filter;
    const ff::Outcome outcome = filter.offer(fix(0, 0, c.reported));
    if (c.usable) {
      ASSERT_TRUE(outcome.speed) << c.reported;
      // An exact comparison: 1.4 narrowed to a float and back would no longer equal 1.4, so the
      // float check limits the range without rounding the value.
      EXPECT_EQ(outcome.speed->m_s, c.reported);
      EXPECT_EQ(outcome.speed->source, ff::SpeedSource::Receiver);
    } else {
      EXPECT_FALSE(outcome.speed) << c.reported << ": nothing to compute from yet either";
    }
  }
}

TEST(FixFilterSpeed, AnUnusableReportedSpeedCountsAsAbsentAndTheComputedOneIsUsed) {
  ff::FixFilter filter;
  std::optional<ff::Speed> last;
  // The walk goes at 1.4 m/s while the usable reports say 1.0, so a result near 1.4 cannot be the
  // last good report carried on.
  for (int t = 0; t <= 60; ++t) last = filter.offer(fix(t, 1.4 * t, t < 30 ? std::optional(1.0) : -1.0)).speed;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->source, ff::SpeedSource::Computed);
  EXPECT_NEAR(last->m_s, 1.4, 0.05);
}

TEST(FixFilterSpeed, WithoutReportedSpeedsEverySpeedIsSmoothed) {
  ff::FixFilter filter({.use_reported_speed = false});
  std::optional<ff::Speed> last;
  for (int t = 0; t <= 60; ++t) {
    // The reported 9.0 is far from the real 1.4 m/s, so it would show at once if it leaked into
    // the result.
    last = filter.offer(fix(t, 1.4 * t, 9.0)).speed;
    if (t == 0) {
      EXPECT_FALSE(last);
    }
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->source, ff::SpeedSource::Computed);
  EXPECT_NEAR(last->m_s, 1.4, 0.05);
}

TEST(FixFilterSpeed, NoComputedSpeedUntilTheSmootherIsSureOfIt) {
  ff::FixFilter filter;
  filter.offer(fix(0, 0));
  // Two fixes 10 s apart: 1.5 m/s as a difference, far too unsure under metres of noise.
  EXPECT_FALSE(filter.offer(fix(10, 15)).speed);
  // Stays -1 when no speed ever appears, which then fails the lower limit below.
  int first = -1;
  for (int t = 11; t <= 60 && first < 0; ++t) {
    if (filter.offer(fix(t, 1.5 * t)).speed) first = t;
  }
  EXPECT_GT(first, 15);
  EXPECT_LT(first, 40);
}

TEST(FixFilterSpeed, TheRunAfterARestartStartsUnsure) {
  ff::FixFilter filter;
  // A speed may be missing during the first 40 s; from then on each second must have one. That
  // makes sure there is a settled speed to forget.
  for (int t = 0; t <= 60; ++t) ASSERT_TRUE(filter.offer(fix(t, 1.4 * t)).speed || t < 40) << t;
  // A restart (a gap of over a minute) forgets the walk's speed.
  EXPECT_TRUE(filter.offer(fix(200, 1.4 * 200)).restarted);
  EXPECT_FALSE(filter.offer(fix(201, 1.4 * 201)).speed);
}

// Independent Gaussian noise of `sigma` metres east and north, with a fixed seed.
std::vector<std::optional<double>> speeds_of(double speed, double sigma, int seconds, unsigned seed) {
  // The generator gives the same sequence everywhere for a seed, but the standard leaves the
  // method of `normal_distribution` open, so the noise itself can differ between standard
  // libraries.
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  ff::FixFilter filter;
  std::vector<std::optional<double>> speeds;
  for (int t = 0; t < seconds; ++t) {
    const double e = noise(random), n = noise(random);
    const ff::Outcome outcome = filter.offer({at(e, speed * t + n), static_cast<double>(t), std::nullopt, std::nullopt});
    // `ASSERT_EQ` returns without a value and cannot be used in a function that returns one.
    EXPECT_EQ(outcome.verdict, ff::Verdict::Accepted);
    // Seconds without a speed are stored as empty, so the index in the result is the second.
    speeds.push_back(outcome.speed ? std::optional(outcome.speed->m_s) : std::nullopt);
  }
  return speeds;
}

TEST(FixFilterSmoothing, StandingStillUnderFiveMetresOfNoiseNeverReachesOneMetreASecond) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // Taking plain differences of fixes a second apart would give a spread of about 7 m/s on each
    // axis, so staying below 1 m/s depends on the smoothing. Seconds without a speed are allowed.
    for (const auto& speed : speeds_of(0.0, 5.0, 60, seed)) {
      if (speed) {
        EXPECT_LT(*speed, 1.0) << "seed " << seed;
      }
    }
  }
}

TEST(FixFilterSmoothing, WalkingUnderThreeMetresOfNoiseOpensOneToEightAndKeepsItOpen) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    const auto speeds = speeds_of(1.4, 3.0, 120, seed);
    std::size_t inside = 0;
    // The first 30 s are left for the smoother to settle, which leaves 90 s. A speed is needed in
    // each of them, and up to five may fall below 1 m/s.
    for (std::size_t t = 30; t < speeds.size(); ++t) {
      ASSERT_TRUE(speeds[t]) << "seed " << seed << " at " << t;
      EXPECT_LE(*speeds[t], 8.0);
      if (*speeds[t] >= 1.0) ++inside;
    }
    EXPECT_GE(inside, 85u) << "seed " << seed << ": of 90 s";
  }
}

TEST(FixFilterSmoothing, AClearWalkGivesItsSpeed) {
  for (double speed : {0.0, 1.4, 5.0, 20.0}) {
    const auto speeds = speeds_of(speed, 0.0, 60, 1);
    ASSERT_TRUE(speeds.back());
    // The fixed part gives a speed of zero some tolerance, which a purely relative one would not.
    // At 20 m/s the tolerance is 0.201.
    EXPECT_NEAR(*speeds.back(), speed, 1e-3 + 0.01 * speed) << speed;
  }
}

TEST(FixFilter, ASecondFixOfTheSameMomentIsMeasuredFromTheFixBeforeIt) {
  ff::FixFilter filter;
  filter.offer(fix(0, 0));
  ASSERT_EQ(filter.offer(fix(1, 50)).verdict, ff::Verdict::Accepted);
  // 55 m from the fix at 0 s within a second: fine; from its twin it would be infinite.
  EXPECT_EQ(filter.offer(fix(1, 55)).verdict, ff::Verdict::Accepted);
  // 70 m/s from the fix at 0 s. The accepted fixes at 1 s have not become the base for another of
  // the same moment.
  EXPECT_EQ(filter.offer(fix(1, 70)).verdict, ff::Verdict::TooFast);
}

TEST(FixFilter, AFixFromBeforeTheLastIsDroppedWithoutCounting) {
  ff::FixFilter filter;
  filter.offer(fix(10, 0));
  // The place is the same, so only the time can be the reason.
  EXPECT_EQ(filter.offer(fix(5, 0)).verdict, ff::Verdict::Backwards);
  EXPECT_EQ(filter.dropped_too_fast(), 0u);
  EXPECT_EQ(filter.offer(fix(11, 1)).verdict, ff::Verdict::Accepted);
}

TEST(FixFilter, AFixWithoutATimeIsTakenWithItsReportedSpeedOnly) {
  ff::FixFilter filter;
  filter.offer(fix(0, 0));
  // Without a time no implied speed can be worked out, so even 5 km do not get the fix dropped.
  const ff::Outcome outcome = filter.offer({at(0, 5000), std::nullopt, 2.0, std::nullopt});
  EXPECT_EQ(outcome.verdict, ff::Verdict::Accepted);
  ASSERT_TRUE(outcome.speed);
  EXPECT_EQ(outcome.speed->m_s, 2.0);
}

}  // namespace
