// The console end to end: the built program with lines on standard input.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/album.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ChildProcess;
using testing_support::lines;

// These settings go into every run through environment(). With the log style set to never, a log
// line is expected to start with a bare "[", which LOG_LINE and the prefix stripping below rely
// on.
const std::vector<std::string> QUIET = {"SORVANE_AUDIO_OUTPUT=null", "SORVANE_LOG_STYLE=never"};
const std::string WELCOME =
    "Welcome to Sorvane CLI. Pass an album directory by typing \"album [path to directory]\"";
const std::string NOT_AN_ALBUM = "Not an album. Must be a directory with a matching json album description.";
// MatchesRegex must match the whole line, so the closing ".*" takes in the message. Level names
// are padded to five characters, which is why WARN and INFO carry a trailing space.
const char* const LOG_LINE = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z (ERROR|WARN |INFO |DEBUG|TRACE) [a-z_:]+\] .*)";

// Without SORVANE_LOG so that the default filter (errors only) applies.
std::vector<std::string> environment(std::vector<std::string> extra = {}) {
  std::vector<std::string> env = QUIET;
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// What one finished run left behind. An empty status means the program was still running when the
// wait timed out.
struct Run {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the program once to its end and collects its output. The input has to make the program
// exit, usually with a stop line, or the arguments must: running out of input does not end the
// console, so without either the run lasts the full 20 seconds, is killed and returns an empty
// status.
Run run(std::vector<std::string> args, const std::string& input, std::vector<std::string> env = environment()) {
  ::unsetenv("SORVANE_LOG");
  ChildProcess child(SORVANE_CLI_PATH, std::move(args), std::move(env));
  child.write_stdin(input);
  auto status = child.wait(std::chrono::seconds(20));
  // Both streams are read only after the child has exited or been killed, so the texts returned
  // are not cut off in the middle of a run.
  if (!status) child.kill();
  return {status, child.stdout_text(), child.stderr_text()};
}

// The message of each log line, after checking the line's format.
std::vector<std::string> log_messages(const std::string& err) {
  std::vector<std::string> messages;
  for (const auto& line : lines(err)) {
    EXPECT_THAT(line, testing::MatchesRegex(LOG_LINE));
    // The first "] " closes the prefix, since the module name before it cannot contain a bracket.
    // If it is missing, npos + 2 wraps to 1 and only one character is dropped, but the format
    // check above has already failed by then.
    messages.push_back(line.substr(line.find("] ") + 2));
  }
  return messages;
}

TEST(ConsoleEndToEnd, PauseBeforeAnyAlbumWritesExactlyOneLogLine) {
  auto result = run({}, "p\nstop\n");
  // Leaving through stop gives exit status 1, not 0, so the 1 expected in these console tests is
  // the normal ending.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, WELCOME + "\nGood-bye\n");
  auto err_lines = lines(result.err);
  ASSERT_EQ(err_lines.size(), 1u) << result.err;
  EXPECT_THAT(err_lines[0], testing::MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z )"
                                                  R"(ERROR vorla::engine\] Engine error sending Pause message )"
                                                  R"(to mixer: sending on a disconnected channel)"));
}

TEST(ConsoleEndToEnd, EveryCommandWithoutAnAlbum) {
  // Commands are recognised loosely: "velocity" works like "vel", "play" ends up sending Pause,
  // and "stopping" quits, so the final "vel 1" must leave no trace. Case and spacing do count:
  // "Album nothing" and the empty line produce no output at all, while "vel  3" with two spaces is
  // a parse failure.
  const std::string input =
      "vel 2.5\n"
      "vel 3\n"
      "velocity 0.0000001\n"
      "accel 9.81\n"
      "vel  3\n"
      "accel\n"
      "s 44100\n"
      "samplerate x\n"
      "pause\n"
      "play\n"
      "resume\n"
      "Album nothing\n"
      "\n"
      "album /no/such/album\n"
      "album\n"
      "stopping\n"
      "vel 1\n";
  auto result = run({}, input);
  EXPECT_EQ(result.status, 1);
  // The console confirms a reading even though sending it to the engine fails. The tiny velocity
  // must be printed in plain decimals, not in exponent form.
  EXPECT_THAT(lines(result.out),
              ElementsAre(WELCOME, "Setting Velocity to 2.5m/s", "Setting Velocity to 3m/s",
                          "Setting Velocity to 0.0000001m/s", "Setting Acceleration to 9.81m/s",
                          "Error: " + NOT_AN_ALBUM, "Good-bye"));
  // Log lines and the console's parse failures share standard error, in order.
  std::vector<std::string> err;
  // Only log lines begin with "[" and lose their prefix; the parse failures are plain text and are
  // kept whole. That also explains why two equal parse failures in a row both appear below instead
  // of being counted.
  for (const auto& line : lines(result.err)) {
    err.push_back(line.starts_with("[") ? line.substr(line.find("] ") + 2) : line);
  }
  const std::string disconnected = " message to mixer: sending on a disconnected channel";
  // A log line identical to the one before it is counted, not repeated.
  EXPECT_THAT(err, ElementsAre("Engine error sending TriggerVelocity" + disconnected,
                               "(last message repeated 2 times)",
                               "Engine error sending TriggerAcceleration" + disconnected,
                               "Could not parse velocity input", "Could not parse velocity input",
                               "Engine error sending SampleRate" + disconnected, "Could not parse velocity input",
                               "Engine error sending Pause" + disconnected, "(last message repeated 1 times)",
                               "Engine error sending Resume" + disconnected,
                               NOT_AN_ALBUM, "Could not parse velocity input"));
}

// 2 << 20 is 2097152 zeros, twice the 1048576 byte limit. Had any piece been run as a command, a
// "Setting Velocity" line or a TriggerVelocity error would break the exact matches below.
TEST(ConsoleEndToEnd, ALineOverOneMebibyteIsDiscardedWithOneLineAndTheNextCommandRuns) {
  // Two mebibytes beginning like a command: none of it may reach the engine.
  auto result = run({}, "vel 1" + std::string(2 << 20, '0') + "\np\nstop\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, WELCOME + "\nGood-bye\n");
  std::vector<std::string> err;
  for (const auto& line : lines(result.err)) {
    err.push_back(line.starts_with("[") ? line.substr(line.find("] ") + 2) : line);
  }
  EXPECT_THAT(err, ElementsAre("Console line longer than 1048576 bytes discarded",
                               "Engine error sending Pause message to mixer: sending on a disconnected channel"));
}

TEST(ConsoleEndToEnd, AlbumCommandLoadsAndPlays) {
  testing_support::TempDir dir;
  auto album = testing_support::write_album(
      dir.path(), "night_walk",
      {testing_support::AlbumTrack{"drums.wav", "Drums", R"("start": true, "trackType": "Leader")",
                                   testing_support::ramp(4800)}});
  // The info level is needed because the default filter shows errors only and would hide the
  // "Album loaded successfully" line.
  auto result = run({}, "album " + album.string() + "\nvel 1\nstop\n",
                    environment({"SORVANE_LOG=vorla::interface=info"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(lines(result.out), ElementsAre(WELCOME, "Playing \"night_walk\"", "Setting Velocity to 1m/s", "Good-bye"));
  auto messages = log_messages(result.err);
  EXPECT_THAT(messages, testing::Contains("Album loaded successfully. Tracks: 1"));
  EXPECT_THAT(messages, testing::Not(testing::Contains(HasSubstr("TriggerVelocity"))));
}

TEST(ConsoleEndToEnd, AlbumOptionThatIsNotAnAlbumStillStartsTheConsole) {
  auto result = run({"--album", "/no/such/night_walk/"}, "stop\n");
  EXPECT_EQ(result.status, 1);
  // The name is still announced for a path that failed to load, taken from its last component
  // without the trailing slash. No welcome text appears when an album option was given.
  EXPECT_THAT(lines(result.out),
              ElementsAre("Error adding album: " + NOT_AN_ALBUM, "Playing \"night_walk\"", "Good-bye"));
  auto messages = log_messages(result.err);
  EXPECT_THAT(messages, testing::Contains(NOT_AN_ALBUM));
  // With no mixer running, a Resume sent at startup would be logged as an error, so its absence
  // shows that none was sent after the failed load.
  EXPECT_THAT(messages, testing::Contains("Engine error sending Resume message to mixer: sending on a disconnected channel")
                            .Times(0));
}

TEST(ConsoleEndToEnd, AlbumOptionWithAnAlbumPlaysIt) {
  testing_support::TempDir dir;
  auto album = testing_support::write_album(
      dir.path(), "walk", {testing_support::AlbumTrack{"a.wav", "A", "", testing_support::ramp(480)}});
  auto result = run({"-a", album.string()}, "p\nr\nstop\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(lines(result.out), ElementsAre("Playing \"walk\"", "Good-bye"));
  // A clean run: the first load has no earlier mixer to end, and everything after it reaches the
  // new mixer.
  EXPECT_THAT(log_messages(result.err), ElementsAre());
}

TEST(DemoAlbum, LoadsWithoutWarningsOrErrors) {
  // The build writes the demo album beside the program's own directory.
  auto album = std::filesystem::path(SORVANE_CLI_PATH).parent_path().parent_path() / "examples" / "night_walk";
  ASSERT_TRUE(std::filesystem::exists(album / "night_walk.json")) << "build the demo_album target first";
  // The warn level covers every module, and info is added for the one that reports the load. An
  // exact match on that single message therefore rules out warnings as well.
  auto result = run({"--album", album.string()}, "vel 3\naccel 2\nstop\n",
                    environment({"SORVANE_LOG=warn,vorla::interface=info"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(lines(result.out), ElementsAre("Playing \"night_walk\"", "Setting Velocity to 3m/s",
                                             "Setting Acceleration to 2m/s", "Good-bye"));
  EXPECT_THAT(log_messages(result.err), ElementsAre("Album loaded successfully. Tracks: 9"));
}

TEST(CommandLine, UsageHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
  };
  // Help and version exit with 0 and write to standard output; a usage mistake exits with 2 and
  // explains itself on standard error. An empty expected text matches anything, so that stream is
  // not checked.
  const Case cases[] = {
      {{"--help"}, 0, "run a rest server for the player engine", ""},
      {{"-h"}, 0, "<path to album directory to play>", ""},
      {{"--version"}, 0, "0.1.0", ""},
      {{"-V"}, 0, "0.1.0", ""},
      {{"-a", "x", "-s"}, 2, "", "excludes"},
      {{"-s", "-i", "/tmp/sock"}, 2, "", "excludes"},
      {{"--album", "x", "--ipc", "y"}, 2, "", "excludes"},
      {{"--album"}, 2, "", "album"},
      {{"--bogus"}, 2, "", "--bogus"},
      {{"extra"}, 2, "", "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto result = run(c.args, "");
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.out, HasSubstr(c.out_has));
    EXPECT_THAT(result.err, HasSubstr(c.err_has));
    // A rejected command line must stop before the console starts, so no welcome may be printed.
    if (c.status == 2) {
      EXPECT_THAT(result.out, testing::Not(HasSubstr("Welcome")));
    }
  }
  auto help = run({"--help"}, "");
  EXPECT_THAT(help.out, HasSubstr("Sorvane Engine in a CLI"));
  EXPECT_THAT(help.out, HasSubstr("run using ipc sockets"));
  EXPECT_THAT(help.out, HasSubstr("<path of ipc socket>"));
}

// CPU time (user + system) of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string text = testing_support::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The process name in parentheses may itself contain spaces or parentheses, so counting starts
  // after the last ")". Skipping ") " lands on field 3, the state, which is why the loop starts at
  // 3 and finds user time at 14 and system time at 15.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

TEST(ConsoleEndToEnd, TheEngineRunsItsNamedThreads) {
  testing_support::TempDir dir;
  auto album = testing_support::write_album(
      dir.path(), "walk", {testing_support::AlbumTrack{"a.wav", "A", "", testing_support::ramp(480)}});
  ::unsetenv("SORVANE_LOG");
  ChildProcess child(SORVANE_CLI_PATH, {"--album", album.string()}, environment());
  // The threads are listed only after this line appears, so that the album has been started first.
  ASSERT_TRUE(child.wait_for_stdout("Playing \"walk\""));
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/task")) {
    names.push_back(testing_support::read_text(task.path() / "comm"));
  }
  // The kernel ends each comm file with a newline, and it keeps at most 15 characters of a thread
  // name; both names fit.
  EXPECT_THAT(names, testing::Contains("vorla_metering\n"));
  EXPECT_THAT(names, testing::Contains("vorla_mixer\n"));
  child.write_stdin("stop\n");
  EXPECT_EQ(child.wait(), 1);
}

TEST(ConsoleEndToEnd, EndOfInputKeepsTheProcessAliveWithoutSpinning) {
  ::unsetenv("SORVANE_LOG");
  ChildProcess child(SORVANE_CLI_PATH, {}, environment());
  // The command is written before the input closes and must still be carried out.
  child.write_stdin("vel 2\n");
  child.close_stdin();
  ASSERT_TRUE(child.wait_for_stdout("Setting Velocity to 2m/s"));
  // The baseline is taken after the command was confirmed, which leaves the startup cost out of
  // the measurement.
  long before = cpu_ticks(child.pid());
  EXPECT_FALSE(child.wait(std::chrono::milliseconds(600)).has_value());
  long used = cpu_ticks(child.pid()) - before;
  // At the usual 100 ticks a second, a loop spinning for 600 ms would use about 60 ticks, while an
  // idle console stays near 0.
  EXPECT_LT(used, 15) << "the console spins on the closed input";
  // No stop line can be sent through the closed input, so the process has to be ended by a signal.
  child.kill(15);
}

}  // namespace
