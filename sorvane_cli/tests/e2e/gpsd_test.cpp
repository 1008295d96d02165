// The gpsd front end end to end: the built program plays an album with --gpsd while a real gpsd,
// fed by gpsfake from an NMEA log that gpsbabel makes of a recorded walk, reports the walk; the
// recording shows where the walk's readings took effect. gpsfake waits for the test before each
// sentence (-i), so the test knows how much had been recorded when each fix was let through: no
// fix can be heard before that point, which makes the lower bounds below exact whatever the
// machine's speed (the upper bounds allow a second). A small gpsd of the test's own covers what
// the real daemon does not send: unreadable reports, fixes without a speed, a time going
// backwards, bursts.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/geo.hpp"
#include "testing/album.hpp"
#include "testing/band_levels.hpp"
#include "testing/files.hpp"
#include "testing/loopback.hpp"
#include "testing/process.hpp"
#include "testing/recording.hpp"
#include "testing/testdata.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;

constexpr int RATE = 48000;
constexpr std::size_t SECOND = RATE;
// How far apart gpsfake lets the walk's fixes through: twice as often as the player passes
// readings on, so its rate limit is at work too.
constexpr auto FIX_PACE = 50ms;

// The album: a loop heard only at walking pace and two places, each in a band of its own.
constexpr float WALK_MIN = 1.0f, WALK_MAX = 3.0f;  // m/s
constexpr double PLACE_RADIUS_KM = 0.065;
const testing_support::Band WALKING_BAND{400, 600};
const testing_support::Band PLACE_BAND{1800, 2200};
const testing_support::Band FAR_BAND{3000, 3400};

struct Place {
  double latitude = 0, longitude = 0;
};

std::vector<float> tone(double hz, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * RATE);
  std::vector<float> samples(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / RATE));
    samples[2 * i] = samples[2 * i + 1] = value;
  }
  return samples;
}

std::filesystem::path write_album(const TempDir& dir, Place place, Place far) {
  const std::string gate = fmt::format(
      R"("trackType": "Leader", "start": true, "groupIds": [0],
         "syncTriggers": [{{"pos": 0, "group_id": 0, "conditions": []}}],
         "plugIns": ["OnlyAboveVelocity"],
         "parameters": {{"acceleration": {{"min_accel": [0, 0, 0], "max_accel": [9.81, 9.81, 0], "curve": "Linear"}},
                         "velocity": {{"minVelocity": {}, "maxVelocity": {}}}, "gain": 0}})",
      WALK_MIN, WALK_MAX);
  testing_support::AlbumOptions options;
  options.locations_json = fmt::format(
      R"([{{"locationId": 1, "latitude": {:.9f}, "longitude": {:.9f}, "radius": {}}},
          {{"locationId": 2, "latitude": {:.9f}, "longitude": {:.9f}, "radius": {}}}])",
      place.latitude, place.longitude, PLACE_RADIUS_KM, far.latitude, far.longitude, PLACE_RADIUS_KM);
  const std::string geo = R"("trackType": "Sensor", "trigger": "Geo", "locationIds": )";
  return testing_support::write_album(
      dir.path(), "walk",
      {{"walking.wav", "", gate, tone(500, 1.0)},
       {"place.wav", "", geo + "[1]", tone(2000, 12.0), 2, RATE, testing_support::WavEncoding::Pcm16},
       {"far.wav", "", geo + "[2]", tone(3200, 6.0), 2, RATE, testing_support::WavEncoding::Pcm16}},
      options);
}

// Which windows of a recording carry a band.
constexpr std::size_t WINDOW = 1200;
std::vector<bool> heard(const std::vector<float>& recording, testing_support::Band band) {
  std::vector<bool> on;
  for (std::size_t begin = 0; begin + WINDOW <= recording.size() / 2; begin += WINDOW) {
    on.push_back(testing_support::band_level_db(recording, 2, RATE, begin, begin + WINDOW, band) > -40.0);
  }
  return on;
}
// The first frame of the first window heard, or nothing.
std::optional<std::size_t> onset(const std::vector<bool>& on) {
  auto found = std::find(on.begin(), on.end(), true);
  if (found == on.end()) return std::nullopt;
  return static_cast<std::size_t>(found - on.begin()) * WINDOW;
}
// The frame after the last window heard.
std::optional<std::size_t> final_offset(const std::vector<bool>& on) {
  auto found = std::find(on.rbegin(), on.rend(), true);
  if (found == on.rend()) return std::nullopt;
  return static_cast<std::size_t>(on.rend() - found) * WINDOW;
}

std::optional<std::string> find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin";
  std::stringstream directories(path);
  for (std::string directory; std::getline(directories, directory, ':');) {
    const auto candidate = std::filesystem::path(directory) / name;
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A port nobody listens on until gpsfake's gpsd takes it.
int free_port() {
  const testing_support::LoopbackServer taken;
  return taken.port();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t found = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++found;
  return found;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s,
                std::chrono::milliseconds poll = 5ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// One fix of the walk: its RMC sentence and what it says.
struct WalkFix {
  std::string sentence;
  Place place;
  double speed = 0;  // m/s
};

// ddmm.mmm with its hemisphere, as degrees.
double nmea_degrees(const std::string& value, const std::string& hemisphere) {
  const double number = std::stod(value);
  const double degrees = std::floor(number / 100) + std::fmod(number, 100) / 60;
  return hemisphere == "S" || hemisphere == "W" ? -degrees : degrees;
}

// The walk as gpsbabel writes it for a receiver: RMC sentences only, with the speeds it derives
// from the track and a valid fix in each (its GGA sentences would say no satellites were used,
// which gpsd takes for no fix).
std::vector<WalkFix> walk_fixes(const std::filesystem::path& gpx, const TempDir& dir) {
  const auto nmea = dir / "walk.nmea";
  ChildProcess babel(*find_program("gpsbabel"),
                     {"-i", "gpx", "-f", gpx.string(), "-x", "track,speed,fix=3d", "-o",
                      "nmea,gprmc=1,gpgga=0,gpgsa=0,gpvtg=0", "-F", nmea.string()});
  if (babel.wait(30s) != 0) return {};
  std::vector<WalkFix> fixes;
  std::stringstream lines(testing_support::read_text(nmea));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("$GPRMC,")) continue;
    std::vector<std::string> fields;
    std::stringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    if (fields.size() < 8 || fields[2] != "A") return {};
    fixes.push_back({line, {nmea_degrees(fields[3], fields[4]), nmea_degrees(fields[5], fields[6])},
                     std::stod(fields[7]) * 1852.0 / 3600.0});
  }
  return fixes;
}

double distance_km(Place a, Place b) {
  return support::geo::distance_m({a.latitude, a.longitude}, {b.latitude, b.longitude}) / 1000.0;
}

// gpsfake with its own gpsd on `port`, feeding `fixes` one at a time when the test says so. It runs
// in a session of its own so that killing it kills its gpsd too.
class FakeGps {
 public:
  FakeGps(const TempDir& dir, const std::string& name, const std::vector<WalkFix>& fixes, int port)
      : log_(dir / (name + ".nmea")), port_(port), temporary_(dir.path()) {
    std::string text;
    for (const auto& fix : fixes) text += fix.sentence + "\r\n";
    testing_support::write_text(log_, text);
    start();
  }
  ~FakeGps() { kill(); }
  FakeGps(const FakeGps&) = delete;
  FakeGps& operator=(const FakeGps&) = delete;

  // Waits for gpsfake to ask for its first sentence: its gpsd is up and watching the device.
  // gpsfake's own client can come too early for its gpsd on a busy machine and end it; then it
  // is started again.
  bool up() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (wait_until([&] { return process_->stdout_text().find("gpsfake: line 1: ") != std::string::npos ||
                                  process_->wait(0ms).has_value(); },
                     20s)) {
        if (!process_->wait(0ms)) return true;
      }
      kill();
      start();
    }
    return false;
  }
  // Waits for gpsfake to ask for sentence `line` (1-based).
  bool prompted(std::size_t line) { return process_->wait_for_stdout(fmt::format("gpsfake: line {}: ", line), 20s); }
  // Lets the sentence it asks for through.
  void let_through() { process_->write_stdin("\n"); }
  // gpsd and gpsfake die at once.
  void kill() {
    if (!process_ || process_->wait(0ms)) return;
    ::kill(-process_->pid(), SIGKILL);
    process_->wait(10s);
  }
  std::string output() const { return process_->stdout_text() + process_->stderr_text(); }

 private:
  void start() {
    process_.emplace(*find_program("setsid"),
                     std::vector<std::string>{*find_program("gpsfake"), "-i", "-1", "-p", "-q", "-P",
                                              std::to_string(port_), log_.string()},
                     std::vector<std::string>{"TMPDIR=" + temporary_.string()});
  }

  std::filesystem::path log_;
  int port_;
  std::filesystem::path temporary_;
  std::optional<ChildProcess> process_;
};

std::vector<std::string> player_arguments(const std::filesystem::path& album, int port,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = {"--album", album.string(), "--gpsd", fmt::format("127.0.0.1:{}", port)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

class Player {
 public:
  Player(const TempDir& dir, const std::filesystem::path& album, int port, const std::vector<std::string>& extra = {},
         const std::string& wav_name = "out.wav")
      : wav_(dir / wav_name),
        process_(SORVANE_CLI_PATH, player_arguments(album, port, extra),
                 {"SORVANE_AUDIO_OUTPUT=wav:" + wav_.string(), "SORVANE_LOG=sorvane_cli::gpsd=info",
                  "SORVANE_LOG_STYLE=never"}) {}

  std::size_t frames() const { return testing_support::wav_frames(wav_); }
  bool recording() const {
    return wait_until([&] { return frames() > 0; });
  }
  // Waits for the output to run `more` frames further.
  bool run_for(std::size_t more) const {
    const std::size_t until = frames() + more;
    return wait_until([&] { return frames() >= until; });
  }
  std::size_t log_count(const std::string& needle) const { return count(process_.stderr_text(), needle); }
  bool wait_for_log(const std::string& needle, std::size_t times = 1, std::chrono::milliseconds timeout = 10s) const {
    return wait_until([&] { return log_count(needle) >= times; }, timeout);
  }
  void stop() {
    process_.write_stdin("stop\n");
    ASSERT_EQ(process_.wait(20s), 1) << process_.stderr_text();
  }
  std::vector<float> samples() const { return testing_support::read_wav(wav_).samples; }
  std::string log() const { return process_.stderr_text(); }

 private:
  std::filesystem::path wav_;
  ChildProcess process_;
};

const std::string CONNECTED = "Connected to gpsd at";

// The stretch of the walk the tests play, by index into its fixes: walking until 172, standing
// at 173-174, faster than walking from 176 on, through the place at 215.
constexpr std::size_t FIRST = 150, SLOWER = 167, STOPPED = 173, RUNNING = 176, AT_PLACE = 215, LAST = 224;

class GpsdWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    SORVANE_TESTDATA_OR_SKIP(gpx, "gpx");
    for (const char* program : {"gpsd", "gpsfake", "gpsbabel", "setsid"}) {
      if (!find_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    fixes_ = walk_fixes(gpx / "cerknicko-jezero.gpx", dir_);
    ASSERT_GT(fixes_.size(), LAST) << "gpsbabel did not write the walk";
    place_ = fixes_[AT_PLACE].place;
    // What the checks rely on, said of the data.
    for (std::size_t i = FIRST; i <= LAST; ++i) {
      const double speed = fixes_[i].speed;
      const bool walking = speed >= WALK_MIN && speed < WALK_MAX;
      if (i <= SLOWER || i == STOPPED || i >= RUNNING) {
        ASSERT_EQ(walking, i < SLOWER) << "fix " << i << ": " << speed;
      }
      const double to_place = distance_km(fixes_[i].place, place_);
      ASSERT_TRUE(std::abs(to_place - PLACE_RADIUS_KM) > 0.05 * PLACE_RADIUS_KM) << "fix " << i << " on the edge";
      if (to_place <= PLACE_RADIUS_KM && !first_inside_) first_inside_ = i;
    }
    ASSERT_TRUE(first_inside_ && *first_inside_ > RUNNING);
    album_ = write_album(dir_, place_, {45.80, 14.30});
    port_ = free_port();
    ASSERT_GT(port_, 0);
  }

  std::vector<WalkFix> stretch(std::size_t from, std::size_t to) const {
    return {fixes_.begin() + static_cast<std::ptrdiff_t>(from), fixes_.begin() + static_cast<std::ptrdiff_t>(to + 1)};
  }

  // Once gpsfake is up and the player has made its `connection`th connection to it and records,
  // lets fixes [from, to] through at the walk's pace, noting how much had been recorded before each.
  void walk(FakeGps& gps, const Player& player, std::size_t from, std::size_t to, std::size_t connection = 1) {
    ASSERT_TRUE(gps.up()) << gps.output();
    // Its next attempt may come a few back-off steps later on a busy machine.
    ASSERT_TRUE(player.wait_for_log(CONNECTED, connection, 20s)) << player.log();
    ASSERT_TRUE(player.recording());
    for (std::size_t i = from; i <= to; ++i) {
      ASSERT_TRUE(gps.prompted(i - from + 1)) << "gpsfake stopped at fix " << i << ": " << gps.output();
      released_[i] = player.frames();
      gps.let_through();
      std::this_thread::sleep_for(FIX_PACE);
    }
  }

  // The walking loop starts with the first fix, plays while the walk keeps its pace and stops
  // once it runs; the place is heard from the first fix inside it.
  void expect_walk_heard(const std::vector<float>& recording) {
    const auto walking = heard(recording, WALKING_BAND);
    const auto place = heard(recording, PLACE_BAND);
    const auto walking_on = onset(walking);
    ASSERT_TRUE(walking_on) << "the walking pace was never heard";
    EXPECT_GE(*walking_on + WINDOW, released_.at(FIRST)) << "heard before the first fix";
    EXPECT_LE(*walking_on, released_.at(FIRST) + SECOND);
    // Every fix before the walk slows down is at walking pace: heard throughout.
    for (std::size_t w = *walking_on / WINDOW + 1; (w + 1) * WINDOW < released_.at(SLOWER); ++w) {
      EXPECT_TRUE(walking[w]) << "walking pace not heard at frame " << w * WINDOW;
    }
    const auto walking_off = final_offset(walking);
    ASSERT_TRUE(walking_off);
    EXPECT_GE(*walking_off + WINDOW, released_.at(SLOWER)) << "silent before the walk slowed down";
    EXPECT_LE(*walking_off, released_.at(RUNNING) + SECOND) << "still heard while running";
    EXPECT_GE(recording.size() / 2, released_.at(LAST)) << "the recording ends before the walk";

    const auto place_on = onset(place);
    ASSERT_TRUE(place_on) << "the place was never heard";
    EXPECT_GE(*place_on + WINDOW, released_.at(*first_inside_)) << "heard before the walk reached it";
    EXPECT_LE(*place_on, released_.at(*first_inside_) + SECOND);
    EXPECT_FALSE(onset(heard(recording, FAR_BAND))) << "a place the walk never reached was heard";
  }

  TempDir dir_;
  std::vector<WalkFix> fixes_;
  Place place_;
  std::optional<std::size_t> first_inside_;
  std::filesystem::path album_;
  int port_ = 0;
  std::map<std::size_t, std::size_t> released_;  // fix -> frames recorded when it was let through
};

TEST_F(GpsdWalk, ThePlaceIsHeardWhereTheWalkReachesItAndTheLoopFollowsTheWalkingPace) {
  FakeGps gps(dir_, "walk", stretch(FIRST, LAST), port_);
  ASSERT_TRUE(gps.up()) << gps.output();
  Player player(dir_, album_, port_);
  ASSERT_NO_FATAL_FAILURE(walk(gps, player, FIRST, LAST));
  ASSERT_TRUE(player.run_for(SECOND / 2));
  ASSERT_NO_FATAL_FAILURE(player.stop());
  const std::string log = player.log();
  EXPECT_EQ(count(log, "WARN"), 0u) << log;
  EXPECT_EQ(count(log, "GPS fix at latitude"), 1u) << log;
  ASSERT_NO_FATAL_FAILURE(expect_walk_heard(player.samples()));
}

TEST_F(GpsdWalk, ThePlayerConnectsWhenGpsdComesUpAndReconnectsWhenItIsKilled) {
  Player player(dir_, album_, port_);
  ASSERT_TRUE(player.wait_for_log("gpsd is not reachable at")) << player.log();
  {
    FakeGps gps(dir_, "before", stretch(FIRST, RUNNING + 4), port_);
    ASSERT_NO_FATAL_FAILURE(walk(gps, player, FIRST, RUNNING + 4));
    gps.kill();
  }
  ASSERT_TRUE(player.wait_for_log("Lost the connection to gpsd")) << player.log();
  // The walk goes on while gpsd is away; it is back before the place.
  const std::size_t back = *first_inside_ - 12;
  FakeGps gps(dir_, "after", stretch(back, LAST), port_);
  ASSERT_NO_FATAL_FAILURE(walk(gps, player, back, LAST, 2));
  ASSERT_TRUE(player.run_for(SECOND / 2));
  ASSERT_NO_FATAL_FAILURE(player.stop());

  const std::string log = player.log();
  EXPECT_EQ(count(log, "gpsd is not reachable at"), 1u) << log;
  EXPECT_EQ(count(log, "Lost the connection to gpsd"), 1u) << log;
  EXPECT_EQ(count(log, CONNECTED), 2u) << log;
  EXPECT_EQ(count(log, "WARN"), 2u) << log;
  ASSERT_NO_FATAL_FAILURE(expect_walk_heard(player.samples()));
}

// ---------------------------------------------------------------------------------------------
// A position report as gpsd writes it, `seconds` after 10:00 on a day of the test.
std::string tpv(double seconds, Place place, std::optional<double> speed = std::nullopt) {
  const int whole = static_cast<int>(seconds);
  std::string text = fmt::format(
      R"({{"class":"TPV","device":"/dev/ttyACM0","mode":3,"time":"2026-12-18T10:{:02}:{:02}.{:03}Z","ept":0.005,)"
      R"("lat":{:.9f},"lon":{:.9f},"altHAE":542.3)",
      whole / 60, whole % 60, static_cast<int>(std::lround((seconds - whole) * 1000)), place.latitude, place.longitude);
  if (speed) text += fmt::format(R"(,"speed":{:.3f})", *speed);
  return text + "}\r\n";
}

// `metres` north of `place`.
Place north(Place place, double metres) {
  return {place.latitude + metres / (support::geo::MEAN_EARTH_RADIUS_M * std::numbers::pi / 180), place.longitude};
}

TEST(GpsdReports, UnreadableAndBackwardsReportsArePassedOverAndABurstGivesItsNewestFix) {
  TempDir dir;
  const Place place{45.7656, 14.3613};
  const Place far{45.7800, 14.3400};
  const Place start{45.7600, 14.3500};
  ASSERT_GT(distance_km(start, place), 10 * PLACE_RADIUS_KM);
  const auto album = write_album(dir, place, far);
  testing_support::LoopbackServer gpsd;
  ASSERT_GT(gpsd.port(), 0);
  Player player(dir, album, gpsd.port());
  ASSERT_TRUE(gpsd.accept()) << player.log();
  EXPECT_EQ(gpsd.read_line(), R"(?WATCH={"enable":true,"json":true})");
  ASSERT_TRUE(gpsd.send(R"({"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14})"
                        "\r\n"));
  ASSERT_TRUE(player.wait_for_log(CONNECTED)) << player.log();
  ASSERT_TRUE(player.recording());
  // Whether the last 0.1 s recorded carries `band` (or is silent in it).
  auto lately = [&](testing_support::Band band, bool on) {
    const auto recording = player.samples();
    const std::size_t end = recording.size() / 2;
    if (end < 4 * WINDOW) return false;
    for (std::size_t begin = end - 4 * WINDOW; begin < end; begin += WINDOW) {
      if ((testing_support::band_level_db(recording, 2, RATE, begin, begin + WINDOW, band) > -40.0) != on) return false;
    }
    return true;
  };
  // Each look reads the whole recording: not too often.
  auto now_heard = [&](testing_support::Band band) { return wait_until([&] { return lately(band, true); }, 10s, 30ms); };
  auto now_silent = [&](testing_support::Band band) { return wait_until([&] { return lately(band, false); }, 10s, 30ms); };

  // Garbage, then a walk of fixes without a speed, one a second at 1.5 m/s: walking pace, once the
  // fix filter's smoothed speed is sure of it.
  ASSERT_TRUE(gpsd.send("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.7,,}\r\n"));
  ASSERT_TRUE(gpsd.send(R"({"class":"SKY","satellites":[{"PRN":5,"used":true}]})" "\r\n"));
  std::string walk;
  for (int t = 0; t < 30; ++t) walk += tpv(t, north(start, 1.5 * t));
  ASSERT_TRUE(gpsd.send(walk));
  ASSERT_TRUE(now_heard(WALKING_BAND)) << player.log();

  // A fix inside the place from before the last one, the fix lost, then a fix running past.
  ASSERT_TRUE(gpsd.send(tpv(5, place)));
  ASSERT_TRUE(gpsd.send(R"({"class":"TPV","device":"/dev/ttyACM0","mode":1,"time":"2026-12-18T10:00:32.000Z"})" "\r\n"));
  ASSERT_TRUE(gpsd.send(tpv(40, north(start, 100), 5.0)));
  ASSERT_TRUE(now_silent(WALKING_BAND)) << player.log();
  const std::size_t before_burst = player.frames();

  // A burst in one piece: only its first fix (when its turn is free) and its newest pass. Its fixes
  // lie more than a minute apart, so the fix filter takes each wherever it is, and each says it is
  // at walking pace. The one at the far place in the middle is dropped by the pace alone; the
  // newest is inside the place.
  std::string burst;
  for (int k = 1; k <= 20; ++k) {
    Place at = north(start, 100.0 + k);
    if (k == 10) at = far;
    if (k == 20) at = place;
    burst += tpv(40 + 61 * k, at, 1.5);
  }
  ASSERT_TRUE(gpsd.send(burst));
  ASSERT_TRUE(now_heard(PLACE_BAND) && now_heard(WALKING_BAND)) << player.log();
  ASSERT_TRUE(player.run_for(SECOND / 4));
  ASSERT_NO_FATAL_FAILURE(player.stop());

  const auto recording = player.samples();
  const auto place_on = onset(heard(recording, PLACE_BAND));
  ASSERT_TRUE(place_on);
  EXPECT_GE(*place_on + WINDOW, before_burst) << "the fix from the past was taken";
  EXPECT_FALSE(onset(heard(recording, FAR_BAND))) << "a fix of the burst other than its newest was taken";

  const std::string log = player.log();
  EXPECT_EQ(count(log, "Skipped a gpsd report that cannot be read"), 1u) << log;
  EXPECT_EQ(count(log, "WARN"), 1u) << log;
  EXPECT_EQ(count(log, "GPS fix lost"), 1u) << log;
  EXPECT_EQ(count(log, "GPS fix at latitude"), 2u) << log;
}

// ---------------------------------------------------------------------------------------------
// A noisy walk through a real gpsd: a listener walks into a place of radius 30 m and stands 22 m
// from its centre under 5 m of position noise. Without a margin the noise carries readings over
// the edge and back, and the place's sting rings again each time; with a margin of 10 m (twice the
// noise) it rings once. The walk is recorded near Cerknica and replayed onto the album's place in
// Los Angeles with --start-at. gpsbabel's RMC speeds are blanked, as a receiver without Doppler
// speeds would send them; gpsd then differences positions itself and reports that as the speed,
// which --computed-speed sets aside for the player's smoothed one.
constexpr double STING_PLACE_RADIUS_M = 30.0;
constexpr double MARGIN_M = 10.0;
const Place WALK_START{45.7700, 14.3600};
const Place ALBUM_START{34.06123, -118.24368};
constexpr double PLACE_NORTH_M = 60.0;  // the place's centre from the walk's start
constexpr double STAND_NORTH_M = 38.0;  // where the listener stands: 22 m from the centre
const testing_support::Band STING_BAND{1800, 2200};

// `north` and `east` metres from `from`.
Place moved(Place from, double north_m, double east_m) {
  const double metres_per_degree = support::geo::MEAN_EARTH_RADIUS_M * std::numbers::pi / 180;
  return {from.latitude + north_m / metres_per_degree,
          from.longitude + east_m / (metres_per_degree * std::cos(from.latitude * std::numbers::pi / 180))};
}

// Walks north at 1.4 m/s from the start to the standing point, then stands there for 45 s; every
// fix but the first carries independent noise of 5 m east and north (fixed seed).
std::string noisy_walk_gpx() {
  std::mt19937 random(27);
  std::normal_distribution<double> noise(0.0, 5.0);
  std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="sorvane test" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>
)";
  const int walking = static_cast<int>(STAND_NORTH_M / 1.4);
  for (int t = 0; t <= walking + 45; ++t) {
    const double north_m = std::min(1.4 * t, STAND_NORTH_M);
    const double dn = t == 0 ? 0.0 : noise(random);
    const double de = t == 0 ? 0.0 : noise(random);
    const Place at = moved(WALK_START, north_m + dn, de);
    text += fmt::format(R"(<trkpt lat="{:.8f}" lon="{:.8f}"><time>2010-08-06T10:{:02}:{:02}Z</time></trkpt>)",
                        at.latitude, at.longitude, t / 60, t % 60) +
            "\n";
  }
  return text + "</trkseg></trk></gpx>\n";
}

// The RMC sentence with its speed field blanked and its checksum made again.
std::string without_speed(const std::string& sentence) {
  std::vector<std::string> fields;
  std::stringstream parts(sentence.substr(0, sentence.find('*')));
  for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
  fields.at(7).clear();
  std::string body;
  for (std::size_t i = 0; i < fields.size(); ++i) body += (i ? "," : "") + fields[i];
  unsigned checksum = 0;
  for (char c : body.substr(1)) checksum ^= static_cast<unsigned char>(c);
  return fmt::format("{}*{:02X}", body, checksum);
}

class GpsdNoisyWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"gpsd", "gpsfake", "gpsbabel", "setsid"}) {
      if (!find_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    testing_support::write_text(dir_ / "noisy.gpx", noisy_walk_gpx());
    fixes_ = walk_fixes(dir_ / "noisy.gpx", dir_);
    ASSERT_GT(fixes_.size(), 50u) << "gpsbabel did not write the walk";
    for (auto& fix : fixes_) fix.sentence = without_speed(fix.sentence);
    // What the checks rely on, said of the walk as gpsbabel wrote it: it enters the place, leaves
    // and re-enters it several times by the plain test, and never goes beyond the margin.
    const Place centre = moved(fixes_.front().place, PLACE_NORTH_M, 0);
    bool inside = false;
    for (const auto& fix : fixes_) {
      const double metres = distance_km(fix.place, centre) * 1000;
      if (!inside && metres <= STING_PLACE_RADIUS_M) ++plain_entries_;
      inside = metres <= STING_PLACE_RADIUS_M;
      if (plain_entries_ > 0) {
        ASSERT_LT(metres, STING_PLACE_RADIUS_M + MARGIN_M - 2.0) << "beyond the margin";
      }
    }
    ASSERT_GE(plain_entries_, 3u);
    const Place place = moved(ALBUM_START, PLACE_NORTH_M, 0);
    testing_support::AlbumOptions options;
    options.locations_json = fmt::format(R"([{{"locationId": 1, "latitude": {:.9f}, "longitude": {:.9f}, "radius": {}}}])",
                                         place.latitude, place.longitude, STING_PLACE_RADIUS_M / 1000);
    album_ = testing_support::write_album(
        dir_.path(), "sting",
        {{"sting.wav", "", R"("trackType": "Sensor", "trigger": "Geo", "locationIds": [1])", tone(2000, 0.1), 2, RATE,
          testing_support::WavEncoding::Pcm16}},
        options);
  }

  // The stings heard when the walk is replayed with `extra` options.
  std::size_t stings(const std::vector<std::string>& extra, const std::string& name) {
    const int port = free_port();
    FakeGps gps(dir_, name, fixes_, port);
    EXPECT_TRUE(gps.up()) << gps.output();
    Player player(dir_, album_, port, extra, name + ".wav");
    EXPECT_TRUE(player.wait_for_log(CONNECTED, 1, 20s)) << player.log();
    EXPECT_TRUE(player.recording());
    for (std::size_t i = 0; i < fixes_.size(); ++i) {
      if (!gps.prompted(i + 1)) {
        ADD_FAILURE() << "gpsfake stopped at fix " << i << ": " << gps.output();
        return 0;
      }
      gps.let_through();
      // Slower than the player's rate limit, and than a sting: each reading counts.
      std::this_thread::sleep_for(120ms);
    }
    EXPECT_TRUE(player.run_for(SECOND / 2));
    player.stop();
    log_ = player.log();
    EXPECT_EQ(count(log_, "WARN"), 0u) << log_;
    const auto on = heard(player.samples(), STING_BAND);
    std::size_t onsets = 0;
    for (std::size_t w = 0; w < on.size(); ++w) {
      if (on[w] && (w == 0 || !on[w - 1])) ++onsets;
    }
    return onsets;
  }

  TempDir dir_;
  std::vector<WalkFix> fixes_;
  std::size_t plain_entries_ = 0;
  std::filesystem::path album_;
  std::string log_;
};

TEST_F(GpsdNoisyWalk, APlacesStingRingsOnceWithAMarginAndAgainAtEveryCrossingWithout) {
  const std::vector<std::string> moved_here = {"--start-at", fmt::format("{},{}", ALBUM_START.latitude,
                                                                          ALBUM_START.longitude)};
  std::vector<std::string> with_margin = moved_here;
  with_margin.insert(with_margin.end(), {"--place-margin", fmt::format("{}", MARGIN_M), "--computed-speed"});
  EXPECT_EQ(stings(with_margin, "margin"), 1u);
  EXPECT_GE(count(log_, "in place 1"), 1u) << "the info line names the place: " << log_;
  EXPECT_GE(count(log_, "computed from the fixes"), 1u) << log_;
  EXPECT_EQ(count(log_, "from the receiver"), 0u) << log_;
  EXPECT_GE(count(log_, "At latitude 34.06"), 5u) << "the info line shows the moved walk: " << log_;
  const std::size_t plain = stings(moved_here, "plain");
  EXPECT_GE(plain, 3u) << "without the margin the noise rings it again";
}

}  // namespace

