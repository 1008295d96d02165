// The OSC front end end to end: the built program with --osc, driven by liblo's own clients
// (oscsend, oscdump, and the library for bundles), heard through the wav output.
#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../osc_clients.hpp"
#include "../osc_packets.hpp"
#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/recording.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::AlbumTrack;
using testing_support::ChildProcess;
using testing_support::TempDir;

// Drives the built program with OSC datagrams and judges the result by what it prints, what it
// logs and what it writes to a wav file. The tests that listen to sound share one album of
// constant-level sensor tracks and the OscProgram wrapper, which starts the process, learns its
// port and polls the growing recording. A test sends a message and then waits for the mix to
// settle at the sum of the tracks that should be playing. The option and sender tests at the end
// need no sound, so they start the process directly with the null output.
constexpr std::string_view LISTENING = "OSC on udp://127.0.0.1:";

// Constant tracks, one per sensor, each at its own level so that the mix tells which play.
constexpr float RUN_LEVEL = 0.5f;
// The three levels are different powers of two, so no two sets of tracks give the same sum and the
// sums are exact in a float: 0.625 can only be run.wav with shake.wav.
constexpr float SHAKE_LEVEL = 0.125f;
constexpr float BELL_LEVEL = 0.25f;
// Six seconds: longer than any test needs a track to play, and short enough to decode in a moment
// also under ThreadSanitizer.
constexpr std::size_t TRACK_SAMPLES = 48000 * 2 * 6;

// Sends with `send` until `answered` (which waits a while for the answer) sees it, at most
// `attempts` times; whether it was answered. A UDP sender repeats itself so: the kernel drops a
// datagram that finds the socket's buffer full, on a loaded machine on the loopback too.
template <typename Send, typename Answered>
bool send_until_answered(int attempts, Send send, Answered answered) {
  // With no answer this takes `attempts` times the wait inside `answered`. The message may arrive
  // more than once, so it has to be one that does no harm when repeated.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    send();
    if (answered()) return true;
  }
  return false;
}

fs::path write_sensor_album(const TempDir& dir) {
  // The thresholds the tests play against: a velocity of 3 lies between 1 and 10, and an
  // acceleration of 2.5 is over the first minimum of 2.0. bell.wav does not use these parameters;
  // it hangs on location 1, whose coordinates are the ones the tests send.
  const std::string parameters =
      R"("parameters":{"acceleration":{"min_accel":[2.0,0.0,0.0],"max_accel":[9.81,9.81,0.0],"curve":"Linear"},)"
      R"("velocity":{"minVelocity":1.0,"maxVelocity":10.0},"gain":0.0})";
  return testing_support::write_album(
      dir.path(), "sensors",
      {AlbumTrack{"run.wav", "", R"("trackType":"Sensor","trigger":"Velocity","plugIns":["Gain"],)" + parameters,
                  std::vector<float>(TRACK_SAMPLES, RUN_LEVEL)},
       AlbumTrack{"shake.wav", "", R"("trackType":"Sensor","trigger":"LinearAcceleration",)" + parameters,
                  std::vector<float>(TRACK_SAMPLES, SHAKE_LEVEL)},
       AlbumTrack{"bell.wav", "", R"("trackType":"Sensor","trigger":"Geo","locationIds":[1])",
                  std::vector<float>(TRACK_SAMPLES, BELL_LEVEL)}},
      {48000.0f, R"([{"locationId":1,"longitude":-118.24368,"latitude":34.06123,"radius":0.5}])"});
}

// The program with --osc on a free port; the port is read off its log line.
class OscProgram {
 public:
  // The log filter has to let the info lines of sorvane_cli::osc through, since the port is read
  // from one of them. The check is an EXPECT because a gtest ASSERT cannot be used in a
  // constructor; on failure the port stays 0, which the tests check before they go on.
  OscProgram(const TempDir& dir, std::vector<std::string> args)
      : wav_path_(dir / "out.wav"),
        process_(SORVANE_CLI_PATH, with_osc(std::move(args)),
                 {"SORVANE_AUDIO_OUTPUT=wav:" + wav_path_.string(), "SORVANE_LOG_STYLE=never",
                  "SORVANE_LOG=error,sorvane_cli::osc=info,vorla::interface=info"}) {
    EXPECT_TRUE(process_.wait_for_stderr(LISTENING, 10s)) << process_.stderr_text();
    const std::string err = process_.stderr_text();
    const auto at = err.find(LISTENING);
    if (at != std::string::npos) port_ = static_cast<unsigned short>(std::stoi(err.substr(at + LISTENING.size())));
  }
  // Runs on each way out of a test, also after a failed ASSERT, so that no player is left behind.
  ~OscProgram() { process_.kill(); }

  unsigned short port() const { return port_; }
  ChildProcess& process() { return process_; }
  // The message is in oscsend's form: the address, the type tags, then the values as text.
  void send(std::vector<std::string> message) const { osc_clients::oscsend(port_, std::move(message)); }

  std::vector<float> recording() const {
    // Before the first frame is written there is nothing to decode, and the callers take an empty
    // recording as not there yet.
    if (testing_support::wav_frames(wav_path_) == 0) return {};
    return testing_support::read_wav(wav_path_).samples;
  }
  bool wait_for_recording(const std::function<bool(const std::vector<float>&)>& done,
                          std::chrono::milliseconds timeout = 10s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The file is read from its start again on each round, so `done` sees all that was recorded
      // so far and not just what is new.
      if (done(recording())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until the latest stretch of the recording plays `level` throughout.
  bool wait_for_level(float level, std::chrono::milliseconds timeout = 10s) const {
    return wait_for_recording([level](const std::vector<float>& r) {
      // 1024 samples are 512 stereo frames, about 11 ms. As the whole stretch has to match, a
      // level passed on the way to another one is not taken for the final one. Silence matches 0
      // as well, so a test for 0 says nothing about readings that have not arrived yet.
      constexpr std::size_t STRETCH = 1024;
      if (r.size() < STRETCH) return false;
      for (std::size_t i = r.size() - STRETCH; i < r.size(); ++i) {
        if (std::abs(r[i] - level) > 1e-6f) return false;
      }
      return true;
    }, timeout);
  }
  std::size_t frames() const { return testing_support::wav_frames(wav_path_); }
  // The front is listening and the album plays.
  void wait_until_playing() const {
    // A failed ASSERT returns from this helper and not from the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(wait_for_recording([](const auto& r) { return r.size() > 4800; }, 20s)) << process_.stderr_text();
  }

 private:
  static std::vector<std::string> with_osc(std::vector<std::string> args) {
    // The OSC options go in front of the test's own. The function is static because it runs while
    // the members are still being built.
    args.insert(args.begin(), {"--osc", "0"});
    return args;
  }
  // Must stay declared before process_: members are built in this order, and the process takes its
  // output path from here.
  fs::path wav_path_;
  ChildProcess process_;
  unsigned short port_ = 0;
};

TEST(Osc, EveryAddressSentWithOscsendDoesWhatItsRestRouteDoes) {
  TempDir dir;
  const fs::path album = write_sensor_album(dir);
  OscProgram program(dir, {});
  ASSERT_NE(program.port(), 0);

  // Loading alone does not start the output.
  program.send({"/sorvane/album", "s", album.string()});
  ASSERT_TRUE(program.process().wait_for_stdout("Adding " + album.string() + "\n"));
  ASSERT_TRUE(program.process().wait_for_stderr("Album loaded successfully", 20s)) << program.process().stderr_text();
  // Nothing announces that no sound is coming, so the test gives the output time to start before
  // it looks for frames.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(program.frames(), 0u) << "an added album waits for play or resume";

  program.send({"/sorvane/play", "s", album.string()});
  // The newline in front tells this line from the earlier one, where the same path follows "Adding
  // ".
  ASSERT_TRUE(program.process().wait_for_stdout("\n" + album.string() + "\n", 20s));
  ASSERT_TRUE(program.wait_for_recording([](const auto& r) { return r.size() > 4800; })) << "play resumes";
  EXPECT_TRUE(program.wait_for_level(0.0f)) << "the sensor tracks wait for their readings";

  // An int where a float is expected.
  program.send({"/sorvane/velocity", "i", "3"});
  ASSERT_TRUE(program.wait_for_level(RUN_LEVEL)) << program.process().stderr_text();
  program.send({"/sorvane/acceleration", "f", "2.5"});
  ASSERT_TRUE(program.wait_for_level(RUN_LEVEL + SHAKE_LEVEL)) << program.process().stderr_text();
  // Longitude, then latitude.
  program.send({"/sorvane/location", "ff", "-118.24368", "34.06123"});
  ASSERT_TRUE(program.wait_for_level(RUN_LEVEL + SHAKE_LEVEL + BELL_LEVEL)) << program.process().stderr_text();

  // Gain kind 0 as a parameter update (-10 dB over 10: x0.1), then the gain setting word 0x1.
  program.send({"/sorvane/track/update", "siff", "run.wav", "0", "-10", "0"});
  ASSERT_TRUE(program.wait_for_level(RUN_LEVEL * 0.1f + SHAKE_LEVEL + BELL_LEVEL));
  program.send({"/sorvane/track/setting", "siff", "run.wav", "1", "-20", "0"});
  // The setting replaces the update instead of adding to it: the factor is 0.01 (-20 dB over 10)
  // and not 0.001, so the mix is 0.005 + 0.125 + 0.25 = 0.38.
  ASSERT_TRUE(program.wait_for_level(RUN_LEVEL * 0.01f + SHAKE_LEVEL + BELL_LEVEL));

  // The meter of run.wav, 20 log10(0.005) dB, answered to oscdump's port.
  const unsigned short dump_port = osc_clients::free_udp_port();
  ChildProcess dump(osc_clients::tool("oscdump"), {"-L", std::to_string(dump_port)});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A request sent before oscdump has bound its port gets no visible answer, so it is repeated.
  // Once one reply was seen, the request for the unknown track below needs sending just once.
  while (dump.stdout_text().find("/sorvane/meter") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    program.send({"/sorvane/meter", "si", "run.wav", std::to_string(dump_port)});
    dump.wait_for_stdout("/sorvane/meter", 200ms);
  }
  program.send({"/sorvane/meter", "si", "nothing.wav", std::to_string(dump_port)});
  ASSERT_TRUE(dump.wait_for_stdout("\"nothing.wav\"\n")) << dump.stdout_text();
  EXPECT_THAT(dump.stdout_text(), HasSubstr("/sorvane/meter sfi \"run.wav\" -46.02"));
  // An unknown track is answered with its name alone, without a level.
  EXPECT_THAT(dump.stdout_text(), HasSubstr("/sorvane/meter s \"nothing.wav\"\n"));

  program.send({"/sorvane/pause"});
  ASSERT_TRUE(program.process().wait_for_stdout("Pausing\nPause Called\n"));
  // Lets a block that was under way when the pause came reach the file, so that the count taken
  // next is final.
  std::this_thread::sleep_for(150ms);
  const std::size_t paused_at = program.frames();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(program.frames(), paused_at) << "a paused output pulls nothing";
  program.send({"/sorvane/resume"});
  ASSERT_TRUE(program.process().wait_for_stdout("Resuming\nResume Called\n"));
  // 4800 new frames are 100 ms of sound, more than a leftover block would explain.
  EXPECT_TRUE(program.wait_for_recording([&](const auto&) { return program.frames() > paused_at + 4800; }));

  // The console still runs beside it.
  program.process().write_stdin("stop\n");
  EXPECT_EQ(program.process().wait(10s), std::optional<int>(1));
  EXPECT_THAT(program.process().stdout_text(), HasSubstr("Good-bye"));
}

TEST(Osc, ABundleIsAppliedAtOnceAndInOrderWhateverItsTimeTag) {
  TempDir dir;
  const fs::path album = write_sensor_album(dir);
  OscProgram program(dir, {"--album", album.string()});
  ASSERT_NO_FATAL_FAILURE(program.wait_until_playing());

  // liblo's own bundles, time-tagged an hour from now, one inside the other.
  lo_timetag later{};
  lo_timetag_now(&later);
  // If the time tag were honoured, nothing would happen within the ten seconds the waits below
  // allow.
  later.sec += 3600;
  lo_bundle outer = lo_bundle_new(later);
  lo_bundle inner = lo_bundle_new(later);
  lo_message velocity = lo_message_new();
  lo_message_add_float(velocity, 3.0f);
  lo_bundle_add_message(outer, "/sorvane/pause", lo_message_new());
  // The inner bundle goes in while still empty. liblo keeps a reference to it and lays out the
  // bytes when sending, so the velocity added on the next line is sent too.
  lo_bundle_add_bundle(outer, inner);
  lo_bundle_add_message(inner, "/sorvane/velocity", velocity);
  lo_bundle_add_message(outer, "/sorvane/resume", lo_message_new());
  lo_address target = lo_address_new("127.0.0.1", std::to_string(program.port()).c_str());
  ASSERT_GT(lo_send_bundle(target, outer), 0) << lo_address_errstr(target);
  lo_address_free(target);
  lo_bundle_free_recursive(outer);

  // One unbroken piece of output proves the order: the pause before the nested bundle, the resume
  // after it.
  ASSERT_TRUE(program.process().wait_for_stdout("Pausing\nPause Called\nResuming\nResume Called\n"))
      << program.process().stdout_text();
  EXPECT_TRUE(program.wait_for_level(RUN_LEVEL)) << "the velocity inside was applied on arrival";
}

TEST(Osc, MalformedPacketsAreRefusedOnceARunAndNeverStopTheServer) {
  TempDir dir;
  const fs::path album = write_sensor_album(dir);
  OscProgram program(dir, {"--album", album.string()});
  ASSERT_NO_FATAL_FAILURE(program.wait_until_playing());

  // A run of one failure, then another failure.
  for (int i = 0; i < 50; ++i) osc_clients::send_datagram(program.port(), osc_packets::bytes("/sorvane/velocity"));
  program.send({"/nowhere", "f", "1"});
  ASSERT_TRUE(program.process().wait_for_stderr("\"/nowhere\" from 127.0.0.1 refused: unknown address"));
  const std::string err = program.process().stderr_text();
  const auto first = err.find("ERROR sorvane_cli::osc] OSC packet from 127.0.0.1 refused: the address is not a terminated, padded string\n");
  const auto count = err.find("ERROR sorvane_cli::osc] (last message repeated 49 times)\n");
  const auto other = err.find("\"/nowhere\"");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_LT(first, count) << err;
  EXPECT_LT(count, other) << err;

  // Random bytes, cut strings and broken bundles.
  std::mt19937 random(18);
  // The fixed seed repeats the same packets on each run. Lengths go from 0 to 200 bytes, so an
  // empty datagram can be among them.
  for (int i = 0; i < 300; ++i) {
    std::vector<std::byte> noise(std::uniform_int_distribution<std::size_t>(0, 200)(random));
    for (auto& b : noise) b = static_cast<std::byte>(random());
    osc_clients::send_datagram(program.port(), noise);
  }
  const auto pause = osc_packets::message("/sorvane/pause");
  auto deep = pause;
  // 40 levels around a valid pause, far over the limit of 8: had the bundle been unpacked anyway,
  // "Pausing" would be printed.
  for (int depth = 0; depth < 40; ++depth) deep = osc_packets::bundle({deep});
  // The strings are built with explicit lengths because they contain zero bytes, at the first of
  // which a plain literal would end.
  for (const auto& packet : {deep, osc_packets::bundle({pause}, 1, {4000}), osc_packets::bundle({pause}, 1, {6}),
                             osc_packets::bytes(std::string("#bundle\0\0\0", 10)),
                             osc_packets::bytes(std::string("/sorvane/play\0\0\0,s\0\0/unterminated", 34))}) {
    osc_clients::send_datagram(program.port(), packet);
  }
  program.send({"/sorvane/velocity", "f", "3"});
  EXPECT_TRUE(program.wait_for_level(RUN_LEVEL)) << program.process().stderr_text();
  EXPECT_THAT(program.process().stdout_text(), Not(HasSubstr("Pausing"))) << "no broken packet was applied";
  EXPECT_THAT(program.process().stderr_text(), HasSubstr("refused: bundles nested deeper than 8"));
  // No exit status after a wait of 0 ms means the process has not ended.
  EXPECT_FALSE(program.process().wait(0ms)) << "still running";
}

// A flood of distinct addresses from one socket: lines of its own would be one per message.
TEST(Osc, AFloodOfDistinctUnknownAddressesFromOneSenderIsLoggedALineASecondWithCounts) {
  TempDir dir;
  const fs::path album = write_sensor_album(dir);
  OscProgram program(dir, {"--album", album.string()});
  ASSERT_NO_FATAL_FAILURE(program.wait_until_playing());
  // One socket for the whole flood, so that all of it comes from the same sender address and port.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(program.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int FLOOD = 50000;
  for (int i = 0; i < FLOOD; ++i) {
    // A different address in each message, so that the folding of equal failures cannot keep the
    // log short here.
    const auto packet = osc_packets::message("/flood/" + std::to_string(i), {1.0f});
    (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ::close(fd);
  ASSERT_TRUE(program.process().wait_for_stderr(" more OSC refusals like this from 127.0.0.1 in ", 20s))
      << program.process().stderr_text();

  std::size_t lines = 0;
  std::uint64_t counted = 0;
  std::istringstream err(program.process().stderr_text());
  for (std::string line; std::getline(err, line);) {
    if (line.find("/flood/") == std::string::npos) continue;
    ++lines;
    const auto more = line.find(" more OSC refusals like this from 127.0.0.1 in ");
    // The count stands right after the "] " that closes the log prefix, and stoull stops at the
    // blank behind it.
    if (more != std::string::npos) counted += std::stoull(line.substr(line.find("] ") + 2));
  }
  EXPECT_LE(lines, 10u) << "a line a second at most, and the flood takes a few";
  EXPECT_GE(counted, 1u);
  // The first refusal has a line of its own and is in no count, hence the 1. There is just an
  // upper bound because the kernel may drop datagrams, and counts logged after this copy of
  // standard error was taken are missing from it.
  EXPECT_LE(counted + 1, static_cast<std::uint64_t>(FLOOD)) << "each refusal counted once";
  // While the flood still fills the socket's buffer the kernel drops what arrives.
  EXPECT_TRUE(send_until_answered(
      20, [&] { program.send({"/sorvane/velocity", "f", "3"}); }, [&] { return program.wait_for_level(RUN_LEVEL, 1s); }))
      << "still taking readings";
}

TEST(Osc, TheExampleMapTurnsAPhoneAppsAddressesIntoReadings) {
  TempDir dir;
  const fs::path album = write_sensor_album(dir);
  OscProgram program(dir, {"--osc-map", SORVANE_EXAMPLE_OSC_MAP, "--album", album.string()});
  ASSERT_NO_FATAL_FAILURE(program.wait_until_playing());

  // At rest and barely moving: the accelerometer's gravity is not taken for motion.
  program.send({"/accelerometer", "fff", "0.1", "0", "9.81"});
  // The length of (0.5, 0.5, 10.5) is about 10.52, which less 9.81 of gravity leaves 0.71, under
  // the threshold of 2.
  program.send({"/accelerometer", "fff", "0.5", "0.5", "10.5"});
  const std::size_t frames = program.frames();
  // 200 ms of new sound must pass first; otherwise the silence found next could date from before
  // the readings.
  EXPECT_TRUE(program.wait_for_recording([&](const auto&) { return program.frames() > frames + 9600; }));
  EXPECT_TRUE(program.wait_for_level(0.0f));
  // A shake: the magnitude less gravity is about 3.6, over the track's threshold of 2.
  program.send({"/accelerometer", "fff", "0", "6", "12"});
  ASSERT_TRUE(program.wait_for_level(SHAKE_LEVEL)) << program.process().stderr_text();
  // Latitude first.
  program.send({"/gps", "ff", "34.06123", "-118.24368"});
  // No velocity was sent, so run.wav stays silent and the mix is 0.125 + 0.25 = 0.375.
  ASSERT_TRUE(program.wait_for_level(SHAKE_LEVEL + BELL_LEVEL)) << program.process().stderr_text();
}

TEST(Osc, OptionsThatCannotWorkAreRefusedAtStart) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--osc", "0", "--osc-bind", "0.0.0.0"}, 2,
       "Error: --osc-bind 0.0.0.0 reaches beyond this machine: name the senders to accept with --osc-allow"},
      {{"--osc", "0", "--osc-bind", "::"}, 2, "name the senders to accept with --osc-allow"},
      {{"--osc", "0", "--osc-bind", "localhost"}, 2, "Error: --osc-bind localhost: not an IP address"},
      {{"--osc", "0", "--osc-bind", "0.0.0.0", "--osc-allow", "10.0.0.300"}, 2,
       "Error: --osc-allow 10.0.0.300: not an IP address"},
      {{"--osc", "0", "--osc-map", "/no/such.map"}, 2, "Error: OSC map /no/such.map: No such file or directory"},
      {{"--osc", "70000"}, 2, "--osc"},
      {{"--osc-bind", "127.0.0.1"}, 2, "--osc-bind requires --osc"},
      {{"--osc", "0", "--ipc", "/tmp/none"}, 2, "excludes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    ChildProcess child(SORVANE_CLI_PATH, c.args, {"SORVANE_AUDIO_OUTPUT=null"});
    EXPECT_EQ(child.wait(10s), std::optional<int>(c.status));
    EXPECT_THAT(child.stderr_text(), HasSubstr(c.err));
    // The greeting is missing, so the options were refused before the console started.
    EXPECT_THAT(child.stdout_text(), Not(HasSubstr("Welcome")));
  }

  // A port that is taken.
  const int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Bound with port 0, so the kernel picks a free one, which getsockname then writes back into
  // `address`. The socket stays open until the child has ended, or the port would be free again.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string port = std::to_string(ntohs(address.sin_port));
  ChildProcess child(SORVANE_CLI_PATH, {"--osc", port}, {"SORVANE_AUDIO_OUTPUT=null"});
  // Status 1 for a failure met while starting, where the options refused above give 2.
  EXPECT_EQ(child.wait(10s), std::optional<int>(1));
  EXPECT_THAT(child.stderr_text(),
              HasSubstr("Error: error binding OSC to udp://127.0.0.1:" + port + ": Address already in use"));
  ::close(taken);
}

TEST(Osc, BeyondTheLoopbackOnlyTheAllowedSendersAreHeard) {
  struct Case {
    std::string allowed;
    bool heard;
  };
  // The messages come from the loopback in both cases; what changes is whether the second allowed
  // sender is that address.
  for (const Case& c : {Case{"192.0.2.7", false}, Case{"127.0.0.1", true}}) {
    SCOPED_TRACE(c.allowed);
    TempDir dir;
    ChildProcess child(SORVANE_CLI_PATH, {"--osc", "0", "--osc-bind", "0.0.0.0", "--osc-allow", "192.0.2.9", c.allowed},
                       {"SORVANE_AUDIO_OUTPUT=null", "SORVANE_LOG=error,sorvane_cli::osc=info"});
    constexpr std::string_view ANY = "OSC on udp://0.0.0.0:";
    ASSERT_TRUE(child.wait_for_stderr(ANY)) << child.stderr_text();
    const std::string err = child.stderr_text();
    EXPECT_THAT(err, HasSubstr("warning: OSC on udp://0.0.0.0:"));
    EXPECT_THAT(err, HasSubstr("can be reached from other machines; only messages from 192.0.2.9, " + c.allowed +
                               " are accepted, and UDP senders can be spoofed"));
    const auto port = static_cast<unsigned short>(std::stoi(err.substr(err.find(ANY) + ANY.size())));
    auto pause = [&] { osc_clients::oscsend(port, {"/sorvane/pause"}); };
    if (c.heard) {
      EXPECT_TRUE(send_until_answered(10, pause, [&] { return child.wait_for_stdout("Pausing\nPause Called\n", 1s); }));
    } else {
      // Waiting for the refusal first gives the check below its meaning: a message did arrive and
      // was turned away, so a missing "Pausing" is not just a lost datagram.
      EXPECT_TRUE(send_until_answered(10, pause, [&] {
        return child.wait_for_stderr("OSC packet from 127.0.0.1 refused: not an allowed sender", 1s);
      }));
      EXPECT_THAT(child.stdout_text(), Not(HasSubstr("Pausing")));
    }
    child.kill();
  }
}

}  // namespace
