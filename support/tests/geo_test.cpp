/*
 * Checks the great-circle distance against arcs worked out by hand, and the speed between two
 * timed fixes, which is that distance over the time between them. A speed is given only when time
 * moves forward by no more than a limit, 60 s unless the caller passes another.
 */
#include "support/geo.hpp"

#include <numbers>

#include <gtest/gtest.h>

using support::geo::Fix;
using support::geo::Position;

TEST(GeoDistance, MatchesHandComputedArcs) {
  const double metres_per_degree = support::geo::MEAN_EARTH_RADIUS_M * std::numbers::pi / 180;
  struct Case {
    Position a, b;
    double metres;
  };
  const Case cases[] = {
      {{0, 0}, {1, 0}, metres_per_degree},                 // along a meridian
      {{0, 0}, {0, 1}, metres_per_degree},                 // along the equator
      {{60, 10}, {60, 11}, 55'597.5},                      // a degree of longitude at 60° N, nearly cos 60°
      {{45.7, 14.3}, {45.7, 14.3}, 0},                     // the same point
      {{0, 0}, {0, 180}, metres_per_degree * 180},         // antipodes
      {{45.0, 14.0}, {45.0001, 14.0}, metres_per_degree * 0.0001},
  };
  for (const Case& c : cases) {
    // The relative part allows about 1.1 m on a degree of latitude. The fixed part keeps the
    // tolerance above zero for the case of the same point.
    EXPECT_NEAR(support::geo::distance_m(c.a, c.b), c.metres, c.metres * 1e-5 + 1e-9)
        << c.a.latitude << ',' << c.a.longitude << " -> " << c.b.latitude << ',' << c.b.longitude;
    EXPECT_DOUBLE_EQ(support::geo::distance_m(c.a, c.b), support::geo::distance_m(c.b, c.a));
  }
}

TEST(GeoSpeed, IsDistanceOverTimeWithinTheGapOnly) {
  const Position from{46.0, 14.0};
  const Position to{46.0001, 14.0};
  const double metres = support::geo::distance_m(from, to);
  EXPECT_DOUBLE_EQ(*support::geo::speed_between({from, 10}, {to, 14}), metres / 4);
  // Exactly 60 s still counts as within the gap.
  EXPECT_DOUBLE_EQ(*support::geo::speed_between({from, 0}, {to, 60}), metres / 60);
  EXPECT_FALSE(support::geo::speed_between({from, 0}, {to, 60.5}));  // a gap
  EXPECT_FALSE(support::geo::speed_between({from, 5}, {to, 5}));      // a repeated time
  EXPECT_FALSE(support::geo::speed_between({from, 5}, {to, 4}));      // time going backwards
  // 100 s is over the usual limit and passes only because 120 is given.
  EXPECT_TRUE(support::geo::speed_between({from, 0}, {to, 100}, 120));
}
