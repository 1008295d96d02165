// The built sorvane_render as its users run it: rendered files checked sample by sample against
// the live player's recording and against where events must land, the demo album along a real
// walk heard band by band, identical bytes for identical renders, and no output file (nor a
// temporary one) after any failure.
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/band_levels.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/testdata.hpp"

namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Frames per second in these tests. Samples are interleaved stereo, so a time in seconds becomes a
// sample index through 2 * RATE.
constexpr int RATE = 48000;
// Events take effect at block starts, so the expected onsets are multiples of this.
constexpr std::size_t BLOCK_FRAMES = 256;

// Found from the built player's path, two directories above the binary, so the tests need the
// examples next to the build's program directory.
const std::filesystem::path DEMO_ALBUM =
    std::filesystem::path(SORVANE_CLI_PATH).parent_path().parent_path() / "examples" / "night_walk";

// One finished run; the status stays -1 when the program did not end in time.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the renderer to its end, with 60 seconds at most. A run that hangs is killed and reported
// as -1, which matches none of the statuses the tests expect.
Result render(std::vector<std::string> args, std::vector<std::string> env = {}) {
  ChildProcess process(SORVANE_RENDER_PATH, std::move(args), std::move(env));
  auto status = process.wait(60s);
  if (!status) process.kill(9);
  return {status.value_or(-1), process.stdout_text(), process.stderr_text()};
}

// The JSON is a bare list of members without braces.
struct TrackSpec {
  std::string file;
  std::vector<float> samples;  // interleaved stereo
  std::string json;            // the track's description without fileName/displayName
};

std::filesystem::path write_album(const TempDir& dir, const std::string& name, const std::vector<TrackSpec>& tracks) {
  std::vector<testing_support::AlbumTrack> described;
  for (const auto& track : tracks) described.push_back({track.file, "", track.json, track.samples});
  return testing_support::write_album(dir.path(), name, described);
}

// Sample k holds base + (k + 1) * step: never zero, every value distinct and exact.
std::vector<float> ramp(std::size_t count, float step, float base = 0.0f) {
  std::vector<float> samples(count);
  // With a step that is a power of two, as the tests use, each product is an exact float, so
  // rendered samples can be compared for equality without a tolerance.
  for (std::size_t k = 0; k < count; ++k) samples[k] = base + static_cast<float>(k + 1) * step;
  return samples;
}

// Returns a sample index, not a frame: twice the frame for stereo. It relies on silence being
// exactly zero and on ramps having no zero sample, so the first nonzero sample is the track's
// first.
std::optional<std::size_t> first_nonzero(const std::vector<float>& samples, std::size_t from = 0) {
  for (std::size_t n = from; n < samples.size(); ++n) {
    if (samples[n] != 0.0f) return n;
  }
  return std::nullopt;
}

// Files left in `dir` other than `keep`.
std::vector<std::string> other_files(const std::filesystem::path& dir, const std::vector<std::string>& keep) {
  // Compares names only and does not descend into directories; the order is whatever the directory
  // gives.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) found.push_back(name);
  }
  return found;
}

// The live player records what it plays; its console takes the same sensor commands.
std::vector<float> live_recording(const TempDir& dir, const std::filesystem::path& album, const std::string& command,
                                  const std::function<bool(const std::vector<float>&)>& done) {
  const auto wav = dir / "live.wav";
  // The environment variable makes the player write its output to a WAV file instead of a sound
  // device.
  ChildProcess player(SORVANE_CLI_PATH, {}, {"SORVANE_AUDIO_OUTPUT=wav:" + wav.string()});
  // Reads the whole file anew on each call, and gives no samples until the player has created it.
  auto recording = [&] {
    return std::filesystem::exists(wav) ? testing_support::read_wav(wav).samples : std::vector<float>{};
  };
  // Polls every 20 ms for up to 30 seconds, since the player runs in real time and its progress
  // can only be seen in the file it writes.
  auto wait_for = [&](const std::function<bool(const std::vector<float>&)>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition(recording())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  player.write_stdin("album " + album.string() + "\n");
  EXPECT_TRUE(player.wait_for_stdout("Playing", 20s)) << player.stderr_text();
  // Once the output runs, the tracks and the resume sent before it have been applied.
  EXPECT_TRUE(wait_for([](const std::vector<float>& r) { return !r.empty(); })) << player.stderr_text();
  player.write_stdin(command + "\n");
  EXPECT_TRUE(wait_for(done)) << player.stderr_text();
  // The player is stopped and has exited before the last reading, so the returned samples are no
  // longer growing.
  player.write_stdin("stop\n");
  EXPECT_TRUE(player.wait(20s));
  return recording();
}

// Both recordings are aligned at their first nonzero sample, because the live command arrives at a
// moment the test cannot control. From there on every sample must be equal.
TEST(RenderSync, ASyncTriggeredStemStartsAtTheSameOffsetFromItsLeaderAsInTheLivePlayer) {
  TempDir dir;
  // Counts of samples, so the leader lasts 2048 frames and the stem 1024. Joining at frame 300,
  // the stem ends before the leader, and the leader's end is the end of all sound.
  constexpr std::size_t LEADER = 4096;
  constexpr std::size_t STEM = 2048;
  // Not a multiple of 256, so a stem started only at block starts would come in at the wrong frame
  // and fail the comparison.
  constexpr std::size_t TRIGGER_FRAME = 300;  // inside the second block
  // Steps of 2^-20 upwards and 2^-16 downwards: all sums of the two are exact floats, and the
  // stem's entry shows as a jump.
  const auto leader = ramp(LEADER, 1.0f / 1048576.0f);
  const auto stem = ramp(STEM, -1.0f / 65536.0f);
  const auto album = write_album(
      dir, "sync",
      {{"leader.wav", leader,
        fmt::format(R"("groupIds":[1],"trackType":"Leader","trigger":"Velocity","syncTriggers":[{{"pos":{},"group_id":2}}])",
                    TRIGGER_FRAME)},
       {"stem.wav", stem, R"("groupIds":[2],"trackType":"Group")"}});

  // Done when the leader has played out and another 1024 samples follow, so the comparison below
  // has the whole leader to read.
  const auto live = live_recording(dir, album, "vel 3", [&](const std::vector<float>& r) {
    auto onset = first_nonzero(r);
    return onset && r.size() > *onset + LEADER + 1024;
  });
  testing_support::write_text(dir / "walk.trace", "0.3 vel 3\n");
  const auto rendered_path = dir / "rendered.wav";
  // The tail of 0.2 s is 9600 frames after the event, enough for the leader's 2048 and the silence
  // checked after it.
  auto result = render({album.string(), "--trace", (dir / "walk.trace").string(), "-o", rendered_path.string(),
                        "--tail", "0.2"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto rendered = testing_support::read_wav(rendered_path).samples;

  const auto live_onset = first_nonzero(live);
  const auto rendered_onset = first_nonzero(rendered);
  // Both must have sound before the onsets are dereferenced below.
  ASSERT_TRUE(live_onset && rendered_onset);
  ASSERT_GE(live.size(), *live_onset + LEADER);
  ASSERT_GE(rendered.size(), *rendered_onset + LEADER + 1024);
  // ASSERT stops at the first differing sample instead of reporting thousands.
  for (std::size_t k = 0; k < LEADER; ++k) {
    ASSERT_EQ(rendered[*rendered_onset + k], live[*live_onset + k]) << "sample " << k << " after the leader's first";
  }
  // And both are the mix the album calls for: the stem joins at twice the trigger frame.
  EXPECT_EQ(rendered[*rendered_onset + 2 * TRIGGER_FRAME - 1], leader[2 * TRIGGER_FRAME - 1]);
  // Sample 600 is the left channel of frame 300, the first place where leader and stem add up; the
  // sample before it is still the leader alone.
  EXPECT_EQ(rendered[*rendered_onset + 2 * TRIGGER_FRAME], leader[2 * TRIGGER_FRAME] + stem[0]);
  EXPECT_FALSE(first_nonzero(rendered, *rendered_onset + LEADER)) << "nothing after the leader ends";
  // 14400 / 256 is 56.25, so the event waits for block 57, which starts at 57 * 256 = 14592.
  EXPECT_EQ(*rendered_onset, 2 * 14592u) << "0.3 s is frame 14400; the first block starting at or after it is 14592";
}

// An event exactly on a block start takes effect in that block; one frame later it waits for the
// next.
TEST(RenderTiming, AVelocityEventStartsItsSensorTrackAtTheFirstBlockStartingAtOrAfterIt) {
  TempDir dir;
  // Half a second of stereo that rises to about 0.73, below full scale.
  const auto track = ramp(48000, 1.0f / 65536.0f);
  const auto album = write_album(dir, "sensor", {{"sensor.wav", track, R"("groupIds":[],"trackType":"Sensor","trigger":"Velocity")"}});
  struct Case {
    std::string time;
    std::size_t onset_frame;
  };
  // Worked for 0.5 s: frame 24000 is 93.75 blocks, so the onset is 94 * 256 = 24064. For 1.25 s:
  // frame 60000 is 234.375 blocks, giving 235 * 256 = 60160.
  const Case cases[] = {
      {"0", 0},
      {"0.5", 24064},            // frame 24000 lies inside the block that starts at 23808
      {"0.50133333333333333", 24064},  // exactly frame 24064, a block start
      {"0.50135416666666667", 24320},  // one frame later
      {"1.25", 60160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    testing_support::write_text(dir / "walk.trace", fmt::format("# one reading\n{} vel 3\n", c.time));
    const auto out = dir / "out.wav";
    // --to fixes the length whatever the event's time, so each case must give 72000 frames.
    auto result = render({album.string(), "--trace", (dir / "walk.trace").string(), "-o", out.string(), "--to", "1.5",
                          "--tail", "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto contents = testing_support::read_wav(out);
    EXPECT_EQ(contents.sample_rate, RATE);
    EXPECT_EQ(contents.samples.size(), 2u * 72000u) << "--to 1.5 with no tail";
    const auto onset = first_nonzero(contents.samples);
    // A render that stayed silent fails here, before the onset is read.
    ASSERT_TRUE(onset);
    EXPECT_EQ(*onset, 2 * c.onset_frame);
    // Checks the table itself: an expected onset off the block grid would be a mistake in the
    // test.
    EXPECT_EQ(c.onset_frame % BLOCK_FRAMES, 0u);
    EXPECT_EQ(contents.samples[*onset], track[0]) << "the track from its first sample";
    // An odd index, so the right channel, and beyond the first block's 512 samples: the track must
    // carry on across blocks.
    EXPECT_EQ(contents.samples[*onset + 1001], track[1001]);
  }
}

// The sensor track starts at time 0 but is held silent by its plug-in, so the first sound marks
// the moment the update took effect.
TEST(RenderTiming, APlugInParameterUpdateOpensAnAccelerationGateAtTheNextBlock) {
  TempDir dir;
  // One second of stereo in steps of 2^-18, each sample different, so a sample's value tells its
  // position in the track.
  const auto track = ramp(2 * 48000, 1.0f / 262144.0f);
  const auto album = write_album(
      dir, "gate",
      {{"gated.wav", track,
        R"("groupIds":[],"trackType":"Sensor","trigger":"Velocity","plugIns":["OnlyOnAccel"],)"
        R"("parameters":{"acceleration":{"min_accel":[2.0,0.0,0.0],"max_accel":[9.81,9.81,0.0],"curve":"Linear"},)"
        R"("velocity":{"minVelocity":0.0,"maxVelocity":10.0},"gain":0.0})"}});
  // The reading of 1 stays under the gate's 2 until the update lowers the gate to 0.5
  // (parameter 1 is the acceleration range, as REST /trackUpdate takes it).
  testing_support::write_text(dir / "walk.trace", "0 vel 3\n0 accel 1\n0.5 update gated.wav 1 0.5 9.81\n");
  const auto out = dir / "out.wav";
  // Ends a quarter second after the update, well past the block where the gate should open.
  auto result = render({album.string(), "--trace", (dir / "walk.trace").string(), "-o", out.string(), "--to", "0.75",
                        "--tail", "0"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto samples = testing_support::read_wav(out).samples;
  const auto opened = first_nonzero(samples);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, 2u * 24064u) << "the first block starting at or after 0.5 s";
  // Compared at the same index in the track and not with its first sample: had the track waited
  // for the gate, track[0] would be heard here.
  EXPECT_EQ(samples[*opened], track[*opened]) << "the track ran on while gated";
}

TEST(RenderOutput, ATerminalShowsOneProgressLineThatIsClearedAtTheEnd) {
  // A nonzero status from the shell means the tool is missing, and the test is skipped, not
  // failed.
  if (std::system("script --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is not installed";
  const auto trace = std::filesystem::path(SORVANE_SOURCE_DIR) / "examples" / "night_walk.trace";
  TempDir dir;
  const auto out = dir / "walk.wav";
  // script gives the program a terminal for its standard streams.
  ChildProcess process("/usr/bin/script",
                       {"-qec",
                        fmt::format("'{}' '{}' --trace '{}' -o '{}'", SORVANE_RENDER_PATH, DEMO_ALBUM.string(),
                                    trace.string(), out.string()),
                        "/dev/null"});
  // With -e, script exits with the status of the command it ran, so this is the renderer's own
  // status.
  ASSERT_EQ(process.wait(60s), 0) << process.stdout_text();
  // What the program writes to either standard stream goes to the one terminal, so the progress
  // line and the summary are both in this text.
  const std::string terminal = process.stdout_text();
  EXPECT_THAT(terminal, ::testing::ContainsRegex("\r *[0-9]+%  [0-9.]+ s / 120\\.0 s  [0-9]+x real time  [0-9]+:[0-9]{2} left"));
  // A carriage return followed by the escape sequence that erases to the end of the line.
  EXPECT_THAT(terminal, HasSubstr("\r\033[K")) << "the line is cleared";
  EXPECT_THAT(terminal, HasSubstr("Rendered 120.000 s"));
}

// Repeating the render must give equal files, and a trimmed render must equal the same stretch of
// the whole one.
TEST(RenderOutput, TheSameWalkGivesTheSameBytesInEveryFormatAndFromTrimsTheStart) {
  const auto trace = std::filesystem::path(SORVANE_SOURCE_DIR) / "examples" / "night_walk.trace";
  TempDir dir;
  for (const std::string extension : {".wav", ".flac", ".ogg"}) {
    SCOPED_TRACE(extension);
    // One entry per run, compared once both are done.
    std::string bytes[2];
    for (int run = 0; run < 2; ++run) {
      const auto out = dir / fmt::format("walk{}{}", run, extension);
      auto result = render({DEMO_ALBUM.string(), "--trace", trace.string(), "-o", out.string(), "--to", "30"});
      ASSERT_EQ(result.status, 0) << result.err;
      // --to 30 plus the default tail of 2 seconds is 32 s, and 32 * 48000 is 1536000 frames.
      EXPECT_THAT(result.out, HasSubstr(fmt::format("Rendered 32.000 s (1536000 frames at 48000 Hz)")));
      EXPECT_THAT(result.out, HasSubstr(out.string()));
      // The child's error stream is a pipe here; the terminal test above covers the case where
      // progress is shown.
      EXPECT_THAT(result.err, ::testing::Not(HasSubstr("real time"))) << "no progress line on a pipe";
      bytes[run] = testing_support::read_text(out);
    }
    // Keeps two equally empty or truncated files from passing as identical.
    EXPECT_GT(bytes[0].size(), 10000u);
    // Comparing inside EXPECT_TRUE keeps the contents of whole audio files out of a failure
    // message.
    EXPECT_TRUE(bytes[0] == bytes[1]) << "two renders differ";
  }
  // --from trims the output only: the simulation still runs from 0.
  const auto whole = testing_support::read_wav(dir / "walk0.wav").samples;
  // Renders seconds 10 to 20 of the walk that the loop's first WAV run left in walk0.wav. Without
  // a tail the result is exactly ten seconds.
  auto result = render({DEMO_ALBUM.string(), "--trace", trace.string(), "-o", (dir / "part.wav").string(), "--from",
                        "10", "--to", "20", "--tail", "0", "--quiet"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "") << "--quiet";
  const auto part = testing_support::read_wav(dir / "part.wav").samples;
  // The length is settled first, so that the comparison below covers the full ten seconds and
  // stays inside both buffers.
  ASSERT_EQ(part.size(), 2u * 10u * RATE);
  // The part begins at sample 2 * 10 * 48000 = 960000 of the whole. A simulation started at 10 s
  // would have missed the earlier events and differ.
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 2 * 10 * RATE));
}

TEST(RenderWalk, TheDemoAlbumAlongARealWalkMovedOntoItsFirstPlace) {
  // Needs the recorded walk from the test data; without it the test is skipped.
  SORVANE_TESTDATA_OR_SKIP(gpx, "gpx");
  TempDir dir;
  const auto out = dir / "walk.wav";
  // The walk begins in the demo album's first place. The points before 159 s lie more than 60 s
  // from their predecessors; from there on, one every 8 to 10 s, the fix filter is sure of the
  // walk's speed from 177 s, and it first reaches 1 m/s at 186 s (1.035 m/s).
  auto result = render({DEMO_ALBUM.string(), "--trace", (gpx / "cerknicko-jezero.gpx").string(), "--start-at",
                        "34.06123,-118.24368", "-o", out.string(), "--to", "192", "--tail", "0"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto audio = testing_support::read_wav(out);
  // 192 seconds without a tail; the windows measured below all lie inside.
  ASSERT_EQ(audio.samples.size(), 2u * 192u * RATE);
  // Level of one band between two times, given in seconds and turned into frames.
  auto level = [&](double from_s, double to_s, testing_support::Band band) {
    return testing_support::band_level_db(audio.samples, 2, RATE, static_cast<std::size_t>(from_s * RATE),
                                          static_cast<std::size_t>(to_s * RATE), band);
  };
  // One frequency band per part of the album, so a part can be judged while others play.
  const testing_support::Band bells{1360.0, 2000.0};
  const testing_support::Band bass{155.0, 400.0};
  const testing_support::Band drums{25.0, 140.0};
  // Parts count as heard above -40 or -45 dB and as silent below -70 or -90 dB; the wide gap keeps
  // small changes in level from deciding the test.
  EXPECT_GT(level(0.0, 1.0, bells), -40.0) << "the first point enters the first place";
  EXPECT_LT(level(100.0, 104.0, bells), -90.0);
  EXPECT_GT(level(150.0, 154.0, drums), -40.0);
  // Closes half a second before the walk first reaches the speed that brings in the bass.
  EXPECT_LT(level(160.0, 185.5, bass), -70.0) << "no velocity reading in 1..8 before 186 s";
  EXPECT_GT(level(188.5, 192.0, bass), -45.0) << "the bass from the bar line after 186 s";
}

// Goes through the shipped trace window by window and checks, for all six parts, which are heard
// and which are not.
TEST(RenderWalk, TheShippedNightWalkHearsEveryRuleOfTheDemoAlbum) {
  const auto trace = std::filesystem::path(SORVANE_SOURCE_DIR) / "examples" / "night_walk.trace";
  TempDir dir;
  const auto out = dir / "walk.wav";
  auto result = render({DEMO_ALBUM.string(), "--trace", trace.string(), "-o", out.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Rendered 120.000 s")) << "the walk ends with its end command";
  const auto audio = testing_support::read_wav(out);
  // Parts in the order drums, bass, pad, bells, whoosh, shaker, each in its own band.
  const std::vector<testing_support::Band> bands = {{25.0, 140.0},     {155.0, 400.0},   {405.0, 1310.0},
                                                    {1360.0, 2000.0}, {2450.0, 5600.0}, {6900.0, 15100.0}};
  // A stretch of the walk and what should sound in it. `heard` needs one character per band, in
  // the order of `bands`, since it is indexed by part.
  struct Window {
    double from_s;
    double to_s;
    const char* heard;  // per part: '+' heard, '-' silent, '.' not judged
  };
  // The windows leave gaps between them, so a change from one state to the next falls outside what
  // is measured.
  const Window windows[] = {
      {0.2, 1.8, "+-----"},     // the drums alone for the first bar
      {4.0, 6.0, "+-+---"},     // the pad from the second bar
      {12.0, 14.0, "+++---"},   // walking: the bass from the 10 s bar line
      {18.0, 20.0, "+++--+"},   // the jolt: the shaker
      {24.0, 26.0, "+++---"},   // steady: the shaker gone
      {30.0, 32.0, "+++-+-"},   // hurrying: the whoosh, the bass stays
      {44.0, 46.0, "+-+---"},   // too fast: no bass, the whoosh faded out
      {54.0, 55.8, "+++---"},   // walking again
      {56.2, 57.0, "++++--"},  // the first place
      {62.0, 64.0, "+++---"},   // leaving it rings nothing
      {72.2, 73.0, ".+.+--"},   // the second place
      {82.0, 84.0, "+++--+"},   // the shaker once more
      {92.0, 94.0, "+++-+-"},   // another whoosh
      {104.0, 106.0, "+-+---"},  // stopped: no bass
      {110.2, 111.0, ".-.+--"},  // back at the first place
  };
  for (const auto& w : windows) {
    // One call measures all the bands of a window, and the levels come back in the order of
    // `bands`.
    const auto levels = testing_support::band_levels_db(audio.samples, 2, RATE, static_cast<std::size_t>(w.from_s * RATE),
                                                        static_cast<std::size_t>(w.to_s * RATE), bands);
    const std::string heard = w.heard;
    for (std::size_t part = 0; part < bands.size(); ++part) {
      // Puts the part, the window and the measured level into any failure message.
      SCOPED_TRACE(fmt::format("part {} in {}..{} s: {:.1f} dB", part, w.from_s, w.to_s, levels[part]));
      // A level between -75 and -45 dB fails under either mark, so a part that is only faintly
      // there counts as neither heard nor silent. A '.' matches neither branch and is skipped.
      if (heard[part] == '+') {
        EXPECT_GT(levels[part], -45.0);
      } else if (heard[part] == '-') {
        EXPECT_LT(levels[part], -75.0);
      }
    }
  }
}

// Uses one route without times and one whose times are all equal, the two cases where a GPX file
// does not say how long the walk lasts.
TEST(RenderWalk, APlannedRouteIsWalkedAtThePaceAndAStillWalkWarnsThatItHasNoDuration) {
  TempDir dir;
  const auto album = write_album(dir, "tiny", {{"one.wav", ramp(512, 1.0f / 65536.0f), R"("groupIds":[])"}});
  // Three hops of 0.0001 degree of latitude: 11.1195080 m each on the mean sphere.
  testing_support::write_text(dir / "route.gpx", R"(<gpx><trk><trkseg>
<trkpt lat="46.0000" lon="14"/><trkpt lat="46.0001" lon="14"/><trkpt lat="46.0002" lon="14"/><trkpt lat="46.0003" lon="14"/>
</trkseg></trk></gpx>)");
  const auto out = dir / "out.wav";
  // The pace supplies the times that the route does not have.
  auto paced = render({album.string(), "--trace", (dir / "route.gpx").string(), "--pace", "2", "-o", out.string(),
                       "--tail", "0", "-q"});
  ASSERT_EQ(paced.status, 0) << paced.err;
  // -q leaves the error stream empty only if there was nothing to warn about; the still walk below
  // shows that warnings get through it.
  EXPECT_EQ(paced.err, "");
  const double walked_s = 3 * 11.1195080 / 2.0;
  // 33.358524 m at 2 m/s is 16.679262 s, or about 800604.6 frames. The two frames of tolerance
  // cover rounding.
  EXPECT_NEAR(static_cast<double>(testing_support::read_wav(out).samples.size() / 2), walked_s * RATE, 2.0);

  auto unpaced = render({album.string(), "--trace", (dir / "route.gpx").string(), "-o", out.string()});
  EXPECT_EQ(unpaced.status, 2);
  EXPECT_THAT(unpaced.err, HasSubstr("route.gpx line 2: <trkpt> has no <time> (--pace M/S gives"));

  // Two points some 11 km apart with the same time: no speed or duration can be drawn from them.
  testing_support::write_text(dir / "still.gpx", R"(<gpx><trk><trkseg>
<trkpt lat="46.0" lon="14"><time>2020-01-01T10:00:00Z</time></trkpt>
<trkpt lat="46.1" lon="14"><time>2020-01-01T10:00:00Z</time></trkpt>
</trkseg></trk></gpx>)");
  auto still = render({album.string(), "--trace", (dir / "still.gpx").string(), "-o", out.string(), "-q"});
  ASSERT_EQ(still.status, 0) << still.err;
  // Compared as a whole, so the warning must be the only output, even with -q.
  EXPECT_EQ(still.err, "sorvane_render: warning: " + (dir / "still.gpx").string() +
                           ": all 2 track points have the same time: the walk has no duration\n");
  // Two channels times the default tail of 2 seconds; the walk itself adds no frames.
  EXPECT_EQ(testing_support::read_wav(out).samples.size(), 2u * 2 * RATE) << "the tail alone";
}

// Status 2 stands for bad input, against 1 for a write that fails part way in the next test.
TEST(RenderFailures, BadInputExitsWithStatusTwoAndOneLineNamingIt) {
  TempDir dir;
  const auto album = write_album(dir, "tiny", {{"one.wav", ramp(512, 1.0f / 65536.0f), R"("groupIds":[])"}});
  // The one valid trace. Its end at 1 s is the "last event at 1" that the --from 2 case is
  // measured against.
  testing_support::write_text(dir / "good.trace", "0 vel 1\n1 end\n");
  testing_support::write_text(dir / "unknown.trace", "0 vel 1\n1 walk\n");
  testing_support::write_text(dir / "rate.trace", "0 s 44100\n");
  testing_support::write_text(dir / "number.trace", "0 accel lots\n");
  testing_support::write_text(dir / "notimes.gpx", "<gpx><trk><trkseg>\n<trkpt lat=\"1\" lon=\"2\"/>\n</trkseg></trk></gpx>");
  testing_support::write_text(dir / "broken.gpx", "<gpx><trk>\n<trkseg>\n</trk>\n");
  const std::string good = (dir / "good.trace").string();
  const std::string out = (dir / "out.wav").string();
  // A directory that has the name of a valid output file, for the case where -o points at it.
  std::filesystem::create_directory(dir / "folder.wav");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is a part of the expected error line and names the file, option or value at
  // fault, with the line number for traces. In the --start-at case the two numbers are swapped,
  // which puts -118.2 in the place of the latitude.
  const Case cases[] = {
      {{album.string(), "--trace", (dir / "unknown.trace").string(), "-o", out}, "unknown.trace line 2: unknown command \"walk\""},
      {{album.string(), "--trace", (dir / "rate.trace").string(), "-o", out}, "rate.trace line 1: the sample rate cannot change"},
      {{album.string(), "--trace", (dir / "number.trace").string(), "-o", out}, "number.trace line 1: \"lots\" is not a number"},
      {{album.string(), "--trace", good, "--trace", (dir / "notimes.gpx").string(), "-o", out},
       "notimes.gpx line 2: <trkpt> has no <time>"},
      {{album.string(), "--trace", (dir / "broken.gpx").string(), "-o", out}, "broken.gpx line 3: malformed XML"},
      {{album.string(), "--trace", (dir / "absent.trace").string(), "-o", out}, "absent.trace: cannot read"},
      {{album.string(), "--trace", good, "-o", (dir / "out.mp3").string()}, "unsupported output extension \".mp3\""},
      {{album.string(), "--trace", good, "-o", (dir / "no" / "such" / "dir.wav").string()}, "dir.wav: cannot write"},
      {{album.string(), "--trace", good, "-o", (dir / "folder.wav").string()}, "folder.wav: is a directory"},
      {{album.string(), "--trace", good, "-o", out, "--from", "5", "--to", "3"}, "--from 5 is after --to 3"},
      {{album.string(), "--trace", good, "-o", out, "--from", "2"}, "--from 2 is after the last event at 1"},
      {{album.string(), "--trace", good, "-o", out, "--start-at", "-118.2,34.0"}, "--start-at \"-118.2,34.0\": expected LAT,LON"},
      {{album.string(), "--trace", good, "-o", out, "--tail", "soon"}, "--tail"},
      {{(dir / "nothing").string(), "--trace", good, "-o", out}, "nothing: Not an album"},
  };
  // All cases share one directory, so a file left behind by one would also show in those after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = render(c.args);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(testing_support::lines(result.err).size(), 1u) << result.err;
    // The list holds the inputs made above, and a new input file must be added to it. Neither an
    // output nor a temporary file may appear beside them.
    EXPECT_THAT(other_files(dir.path(), {"tiny", "good.trace", "unknown.trace", "rate.trace", "number.trace",
                                         "notimes.gpx", "broken.gpx", "folder.wav"}),
                ::testing::IsEmpty());
  }
  // The control: the same album, trace and output path succeed without the bad argument, so the
  // failures above came from what each case changed.
  auto result = render({album.string(), "--trace", good, "-o", out});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::filesystem::exists(out));
}

// Covers two ways to stop half way, a failing write and a signal. Both must leave the earlier
// output as it was and no other file beside it.
TEST(RenderFailures, AFailedOrInterruptedRenderLeavesNoPartialFileAndAnOldOutputUntouched) {
  TempDir dir;
  const auto trace = std::filesystem::path(SORVANE_SOURCE_DIR) / "examples" / "night_walk.trace";
  const auto out = dir / "walk.wav";
  // Plain text, not audio, so that even a partly replaced file would be noticed.
  testing_support::write_text(out, "the previous render");
  // A file size limit of 1 MiB: the write fails part way through.
  auto limited = [&] {
    // exec replaces the shell with the renderer, so the limit applies to it and the status waited
    // for is its own.
    ChildProcess process("/bin/sh",
                         {"-c", fmt::format("ulimit -f 1024; exec '{}' '{}' --trace '{}' -o '{}'", SORVANE_RENDER_PATH,
                                            DEMO_ALBUM.string(), trace.string(), out.string())});
    auto status = process.wait(60s);
    return Result{status.value_or(-1), process.stdout_text(), process.stderr_text()};
  }();
  // Going over a file size limit raises SIGXFSZ, which by default ends the process. Status 1 with
  // a message shows that the program met it as an ordinary write error.
  EXPECT_EQ(limited.status, 1) << limited.err;
  EXPECT_THAT(limited.err, HasSubstr("write failed"));
  EXPECT_EQ(testing_support::read_text(out), "the previous render");
  EXPECT_THAT(other_files(dir.path(), {"walk.wav"}), ::testing::IsEmpty());

  // An hour of walk, ended early by a signal.
  testing_support::write_text(dir / "long.trace", "0 vel 3\n3600 end\n");
  // An hour of audio takes long enough that the signal arrives while the file is still being
  // written.
  ChildProcess process(SORVANE_RENDER_PATH, {DEMO_ALBUM.string(), "--trace", (dir / "long.trace").string(), "-o",
                                             out.string()});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits until a file appears that is neither the old output nor the trace: the renderer's
  // temporary file. A signal sent earlier could arrive before there was anything to clean up.
  while (other_files(dir.path(), {"walk.wav", "long.trace"}).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Without this check a render that never began its file would pass the clean-up test below.
  ASSERT_THAT(other_files(dir.path(), {"walk.wav", "long.trace"}), ::testing::Not(::testing::IsEmpty()))
      << "the render has begun its temporary file";
  process.kill(15);
  // 143, the usual status for an end by signal 15 (SIGTERM), and within one second: the render
  // must not run on to its end first.
  EXPECT_EQ(process.wait(1s), 128 + 15) << process.stderr_text();
  EXPECT_THAT(process.stderr_text(), HasSubstr("interrupted; " + out.string() + " was not written"));
  EXPECT_EQ(testing_support::read_text(out), "the previous render");
  // The temporary file seen before the signal must be gone again.
  EXPECT_THAT(other_files(dir.path(), {"walk.wav", "long.trace"}), ::testing::IsEmpty());
}

}  // namespace
