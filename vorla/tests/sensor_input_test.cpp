/*
 * Checks the way a sensor reading becomes a mixer trigger, from the map projection up to the
 * engine's channels. Positions in degrees are turned into kilometres from an origin held in a
 * GeoState, and `locate` compares them with circular places, returning true when a reading enters
 * one. That state carries over from call to call, so the order of readings within a test matters.
 * The later tests drive the engine, which keeps its own GeoState and sends each velocity,
 * acceleration or entered place over a bounded channel, logging an error when the send fails.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/float_format.hpp"
#include "testing/log_capture.hpp"
#include "vorla/engine.hpp"

namespace {

using namespace vorla;
using namespace vorla::engine;
using vorla_descriptions::GeoLocation;
using support::channel::bounded;
using testing::ElementsAre;
using testing_support::LogCapture;

// These must equal the origin a new GeoState starts with: tests compare the two exactly, and
// points built from them are measured from that origin.
constexpr float REF_LON = -118.24368f;
constexpr float REF_LAT = 34.05223f;

// A point `east` and `north` kilometres from the initial origin, in the initial projection.
std::pair<float, float> at_km(float east, float north) {
  // Inverts the projection by dividing kilometres by the scale of a new GeoState. The result is
  // off for a state whose origin has moved, since both origin and scale then differ.
  GeoState initial;
  return {REF_LON + east / initial.km_per_degree_longitude, REF_LAT + north / initial.km_per_degree_latitude};
}

// The pair holds longitude first, as `at_km` returns it; the radius is in kilometres.
GeoLocation location(std::uint32_t id, std::pair<float, float> lon_lat, float radius) {
  return GeoLocation{id, lon_lat.first, lon_lat.second, radius};
}

TEST(ScaleFactors, MatchTheEllipsoidAtKnownLatitudes) {
  struct Case {
    float latitude, longitude_km, latitude_km;
  };
  // A degree of longitude shrinks towards the poles, to about half its equatorial length at 60
  // degrees (55.80 against 111.32 km), while a degree of latitude grows slightly because the earth
  // is flattened.
  const Case cases[] = {{0.0f, 111.32f, 110.57f},   {45.0f, 78.85f, 111.13f},  {60.0f, 55.80f, 111.41f},
                        {52.52f, 67.88f, 111.28f},  {34.05223f, 92.33029f, 110.92013f}};
  for (const auto& c : cases) {
    auto [lon_km, lat_km] = km_per_degree(c.latitude);
    // The expected values for most rows are rounded to two decimals, which alone can be 0.005 off,
    // so the tolerance sits just above that.
    EXPECT_NEAR(lon_km, c.longitude_km, 0.006f) << c.latitude;
    EXPECT_NEAR(lat_km, c.latitude_km, 0.006f) << c.latitude;
  }
}

TEST(LocationTest, EnteringTriggersOnceAndReenteringAgain) {
  GeoState geo;
  std::vector<GeoLocation> locations = {location(7, {REF_LON, 34.06123f}, 0.5f)};
  EXPECT_TRUE(locate(geo, locations, REF_LON, 34.06123f));
  // The reading shares the origin's longitude, so the difference is exactly zero. Northwards it is
  // 0.009 degrees times about 110.92 km, or 0.998 km.
  EXPECT_EQ(geo.last_x, 0.0f);
  EXPECT_NEAR(geo.last_y, 0.998f, 0.001f);
  EXPECT_EQ(geo.current_location_id, 7u);
  EXPECT_FALSE(locate(geo, locations, REF_LON, 34.06123f));  // staying inside
  EXPECT_EQ(geo.current_location_id, 7u);

  // About 3.2 km from the place's centre, well beyond its 0.5 km radius. Clearing the current id
  // here is what lets the next reading inside count as a new entry.
  auto outside = at_km(3.0f, 0.0f);
  EXPECT_FALSE(locate(geo, locations, outside.first, outside.second));  // leaving triggers nothing
  EXPECT_EQ(geo.current_location_id, std::nullopt);
  EXPECT_TRUE(locate(geo, locations, REF_LON, 34.06123f));
  EXPECT_EQ(geo.current_location_id, 7u);
  // Slow travel never moves the origin.
  EXPECT_EQ(geo.reference_latitude, REF_LAT);
  EXPECT_EQ(geo.reference_longitude, REF_LON);
}

TEST(LocationTest, AJumpOfMoreThan100KmMovesTheOrigin) {
  GeoState geo;
  std::vector<GeoLocation> berlin = {GeoLocation{3, 13.405f, 52.52f, 0.1f}};
  // The origin moves to the reading before the place is tested, so the reading lands at 0, 0 and
  // the place centred there is entered in the same call.
  EXPECT_TRUE(locate(geo, berlin, 13.405f, 52.52f));
  EXPECT_EQ(geo.reference_latitude, 52.52f);
  EXPECT_EQ(geo.reference_longitude, 13.405f);
  EXPECT_NEAR(geo.km_per_degree_longitude, 67.88f, 0.01f);
  EXPECT_NEAR(geo.km_per_degree_latitude, 111.28f, 0.01f);
  EXPECT_EQ(geo.last_x, 0.0f);
  EXPECT_EQ(geo.last_y, 0.0f);

  // 99 km north of the new origin: no move; the position is kept in the current projection.
  GeoState before = geo;
  // 99 km is about 0.89 degrees of latitude here, just under the limit, and far outside the 0.1 km
  // place, hence no entry.
  float north = 52.52f + 99.0f / geo.km_per_degree_latitude;
  EXPECT_FALSE(locate(geo, berlin, 13.405f, north));
  EXPECT_EQ(geo.reference_latitude, before.reference_latitude);
  EXPECT_NEAR(geo.last_y, 99.0f, 0.01f);
}

TEST(LocationTest, RadiusEqualToTheDistanceMatches) {
  GeoState geo;
  auto point = at_km(0.0f, 2.0f);
  // The same float arithmetic the test uses, from the origin (the reading) to the location.
  float ly = (point.second - geo.reference_latitude) * geo.km_per_degree_latitude;
  float lx = (point.first - geo.reference_longitude) * geo.km_per_degree_longitude;
  // Operand order and float type matter: the next two checks differ by a single float step, so a
  // distance rounded differently would fail one of them.
  float exact = std::sqrt(lx * lx + ly * ly);

  // `nextafter` gives the largest float below the distance. This call must not enter, or the
  // second one, with the same id, would find the place already held and return false.
  std::vector<GeoLocation> just_short = {location(1, point, std::nextafter(exact, 0.0f))};
  EXPECT_FALSE(locate(geo, just_short, REF_LON, REF_LAT));
  std::vector<GeoLocation> exactly = {location(1, point, exact)};
  EXPECT_TRUE(locate(geo, exactly, REF_LON, REF_LAT));
}

TEST(LocationTest, TheFirstMatchInListOrderWins) {
  GeoState geo;
  // On the east axis the first place covers up to 1.0 km and the second 0.5 to 2.5 km, so they
  // overlap from 0.5 to 1.0 km.
  std::vector<GeoLocation> overlapping = {location(10, at_km(0.0f, 0.0f), 1.0f),
                                          location(20, at_km(1.5f, 0.0f), 1.0f)};
  struct Step {
    float east;
    bool entered;
    std::optional<std::uint32_t> id;
  };
  // At 0.8 km the reading is still inside place 20, yet 10 takes over: without a margin the held
  // place gets no preference. Moving straight from one place to another counts as entering.
  const Step steps[] = {
      {0.9f, true, 10u},        // in the overlap, nearer to B: A wins
      {2.0f, true, 20u},        // only B
      {0.8f, true, 10u},        // overlap again
      {5.0f, false, std::nullopt},
  };
  for (const auto& step : steps) {
    auto p = at_km(step.east, 0.0f);
    EXPECT_EQ(locate(geo, overlapping, p.first, p.second), step.entered) << step.east;
    EXPECT_EQ(geo.current_location_id, step.id) << step.east;
  }
}

TEST(LocationTest, NoLocationsAndUndefinedPositionsNeverMatch) {
  GeoState geo;
  std::vector<GeoLocation> none;
  EXPECT_FALSE(locate(geo, none, REF_LON, REF_LAT));
  EXPECT_EQ(geo.current_location_id, std::nullopt);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A radius of 1e30 km would take in any real position on earth, so a refusal can come only from
  // the reading being undefined.
  std::vector<GeoLocation> everywhere = {location(4, {REF_LON, REF_LAT}, 1e30f)};
  for (auto [lon, lat] : {std::pair{nan, REF_LAT}, std::pair{REF_LON, nan}, std::pair{inf, -inf}}) {
    GeoState fresh;
    EXPECT_FALSE(locate(fresh, everywhere, lon, lat));
    EXPECT_EQ(fresh.reference_latitude, REF_LAT);  // the origin did not move
    EXPECT_EQ(fresh.current_location_id, std::nullopt);
    // The next real reading far away moves the origin again.
    EXPECT_FALSE(locate(fresh, none, 13.405f, 52.52f));
    // A NaN or infinity kept in the state could spoil later distances; a normal move of the origin
    // shows that none was.
    EXPECT_EQ(fresh.reference_latitude, 52.52f);
    EXPECT_NEAR(fresh.km_per_degree_longitude, 67.88f, 0.01f);
  }
}

TEST(LocationTest, TraceLinesShowTheProjection) {
  LogCapture log("vorla::engine=trace");
  GeoState geo;
  std::vector<GeoLocation> locations = {location(7, {REF_LON, 34.06123f}, 0.5f)};
  locate(geo, locations, REF_LON, 34.06123f);
  // Formatted by the same helper as the expected text needs, so the test does not hard-code the
  // digits of a rounded float.
  std::string y = support::float_format::display(geo.last_y);
  EXPECT_THAT(log.messages(),
              ElementsAre("Got new location X: 0, Y: " + y + ". Last location was X: 0, Y: 0",
                          "Testing location X: 0, Y: " + y + ", R: 0.5, Current X: 0, Y: " + y,
                          "Location distance: 0, R: 0.5"));
}

// A place of radius 0.03 km at the origin walked out of and back in along the east axis, with and
// without a margin of 0.01 km: with it, readings between 30 and 40 m stay inside and trigger
// nothing; beyond 40 m they leave, and entering is the plain test either way.
TEST(LocationMargin, ReadingsStayInsideUntilTheRadiusPlusTheMarginAndEnteringIsUnchanged) {
  const std::vector<GeoLocation> locations = {location(5, at_km(0.0f, 0.0f), 0.03f)};
  struct Step {
    float east_m;
    bool entered_plain, entered_margin;
    bool in_plain, in_margin;
  };
  const Step steps[] = {
      {35.0f, false, false, false, false},  // outside: the margin does not widen entering
      {25.0f, true, true, true, true},      // entered
      {35.0f, false, false, false, true},   // within the margin: stays in
      {25.0f, true, false, true, true},     // back inside: with the margin nothing rings again
      {39.0f, false, false, false, true},
      {45.0f, false, false, false, false},  // beyond radius plus margin: left
      {35.0f, false, false, false, false},  // within the margin but not inside: not entered
      {29.0f, true, true, true, true},
  };
  // Both states get the same readings, and each row depends on those before it. At the fourth row
  // the plain state left at 35 m and enters again, while the other never left.
  GeoState plain;
  GeoState kept;
  // The margin is in kilometres like the radius, so 0.01 keeps a held place until 0.03 + 0.01 =
  // 0.04 km.
  kept.margin_km = 0.01f;
  for (const Step& step : steps) {
    const auto [lon, lat] = at_km(step.east_m / 1000.0f, 0.0f);
    EXPECT_EQ(locate(plain, locations, lon, lat), step.entered_plain) << step.east_m;
    EXPECT_EQ(locate(kept, locations, lon, lat), step.entered_margin) << step.east_m;
    EXPECT_EQ(plain.current_location_id.has_value(), step.in_plain) << step.east_m;
    EXPECT_EQ(kept.current_location_id.has_value(), step.in_margin) << step.east_m;
  }
}

TEST(LocationMargin, TheHeldPlaceWinsOverAnotherOneTheReadingEnters) {
  GeoState geo;
  geo.margin_km = 0.5f;
  // Place 1 is entered within 1.0 km but held to 1.5 km; place 2 covers 1.2 to 3.2 km. At 1.3 km
  // both could claim the reading, and at 1.6 km only place 2 can.
  const std::vector<GeoLocation> locations = {location(1, at_km(0.0f, 0.0f), 1.0f),
                                              location(2, at_km(2.2f, 0.0f), 1.0f)};
  auto step = [&](float east) {
    const auto [lon, lat] = at_km(east, 0.0f);
    return locate(geo, locations, lon, lat);
  };
  EXPECT_TRUE(step(0.5f));
  EXPECT_FALSE(step(1.3f));  // inside 2 but within 1's margin: still in 1
  EXPECT_EQ(geo.current_location_id, 1u);
  EXPECT_TRUE(step(1.6f));  // beyond 1's margin: 2 is entered
  EXPECT_EQ(geo.current_location_id, 2u);
}

TEST(LocationMargin, OneDebugLineSaysWhenTheMarginKeptAReadingInside) {
  LogCapture log("vorla::engine=debug");
  GeoState geo;
  geo.margin_km = 0.01f;
  const std::vector<GeoLocation> locations = {location(5, at_km(0.0f, 0.0f), 0.03f)};
  // 25 m enters and 20 m is inside the plain radius, so neither needs the margin; 35 m lies
  // between 30 and 40 m and gives the one line.
  for (float east : {25.0f, 20.0f, 35.0f}) {
    const auto [lon, lat] = at_km(east / 1000.0f, 0.0f);
    locate(geo, locations, lon, lat);
  }
  ASSERT_EQ(log.messages().size(), 1u);
  // The text is matched at both ends because float rounding may add digits after 0.035.
  EXPECT_THAT(log.messages()[0], testing::StartsWith("Kept in location 5 by the margin: distance 0.035"));
  EXPECT_THAT(log.messages()[0], testing::EndsWith(" km, radius 0.03 km, margin 0.01 km"));
}

// The engine operations on top of the location test.
struct SensorRig {
  // The control and trigger receivers are kept as members so that tests can read what the engine
  // sent; the update receiver is left to end with the constructor.
  SensorRig() : engine(meter.first, nullptr) {
    auto [cs, cr] = bounded<mixer::MixerMessage>(1);
    auto [us, ur] = bounded<mixer::TrackUpdateMessage>(1);
    auto [ts, tr] = bounded<mixer::TriggerMessage>(mixer::TRIGGER_CAPACITY);
    engine.replace_mixer_senders({std::move(cs), std::move(us), std::move(ts)});
    control = std::move(cr);
    trigger = std::move(tr);
  }
  // Declared before `engine` because members are initialised in declaration order and the engine's
  // constructor takes this sender.
  std::pair<support::channel::Sender<metering::MeterMessage>, support::channel::Receiver<metering::MeterMessage>>
      meter = bounded<metering::MeterMessage>(4);
  VorlaEngine engine;
  support::channel::Receiver<mixer::MixerMessage> control;
  support::channel::Receiver<mixer::TriggerMessage> trigger;
};

TEST(SensorOperations, EachReadingBecomesOneTrigger) {
  LogCapture log("error");
  SensorRig rig;
  rig.engine.set_locations({location(7, {REF_LON, 34.06123f}, 0.5f)});
  rig.engine.update_velocity(2.5f);
  rig.engine.update_accel_magnitude(9.81f);
  rig.engine.update_location(REF_LON, 34.06123f);
  rig.engine.update_location(REF_LON, 34.06123f);  // still inside: nothing

  auto velocity = rig.trigger.try_recv();
  ASSERT_TRUE(velocity);
  EXPECT_EQ(std::get<mixer::message::TriggerVelocity>(*velocity).velocity, 2.5f);
  auto acceleration = rig.trigger.try_recv();
  ASSERT_TRUE(acceleration);
  EXPECT_EQ(std::get<mixer::message::TriggerAcceleration>(*acceleration).magnitude, 9.81f);
  auto geo = rig.trigger.try_recv();
  ASSERT_TRUE(geo);
  EXPECT_EQ(std::get<mixer::message::TriggerGeo>(*geo).location_id, 7u);
  // An empty channel after three messages proves that the repeated location reading sent nothing.
  EXPECT_FALSE(rig.trigger.try_recv());
  EXPECT_FALSE(rig.control.try_recv());
  EXPECT_TRUE(log.lines().empty());
}

TEST(SensorOperations, ABurstBeyondTheTriggerCapacityIsDroppedLineByLine) {
  LogCapture log("error");
  SensorRig rig;
  // The first TRIGGER_CAPACITY sends fill the channel, as nothing receives, and the last three
  // fail.
  for (std::size_t i = 0; i < mixer::TRIGGER_CAPACITY + 3; ++i) rig.engine.update_velocity(static_cast<float>(i));
  EXPECT_EQ(rig.trigger.len(), mixer::TRIGGER_CAPACITY);
  EXPECT_THAT(log.messages(),
              testing::Each("Engine error sending TriggerVelocity message to mixer: sending on a full channel"));
  // `Each` also passes on an empty list, so this count is what proves that one line was logged per
  // dropped trigger.
  EXPECT_EQ(log.lines().size(), 3u);

  // A location entered while the channel is full: state is updated, the trigger is dropped.
  rig.engine.set_locations({location(9, {REF_LON, REF_LAT}, 1.0f)});
  rig.engine.update_location(REF_LON, REF_LAT);
  EXPECT_EQ(rig.engine.geo_state().current_location_id, 9u);
  EXPECT_EQ(log.messages().back(), "Engine error sending TriggerGeo message to mixer: sending on a full channel");
}

TEST(SensorOperations, WithoutAMixerEveryTriggerFails) {
  LogCapture log("error");
  auto meter = bounded<metering::MeterMessage>(4);
  // No senders are installed, so the failure reads as disconnected, not full. The place is still
  // recorded as entered.
  VorlaEngine engine(meter.first, nullptr);
  engine.set_locations({location(1, {REF_LON, REF_LAT}, 1.0f)});
  engine.update_location(REF_LON, REF_LAT);
  EXPECT_THAT(log.messages(),
              ElementsAre("Engine error sending TriggerGeo message to mixer: sending on a disconnected channel"));
  EXPECT_EQ(engine.geo_state().current_location_id, 1u);
}

}  // namespace
