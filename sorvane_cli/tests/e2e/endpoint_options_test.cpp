// The options beyond the three modes (--port, --meter-socket, --list-devices) and the output
// settings from the environment: a mistake in any of them is a usage error (status 2) that names
// it, before any mode starts.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using ::testing::HasSubstr;
using testing_support::ChildProcess;

// One run of the program. `out` comes last and has a default, so a row may leave it out; only the
// last row of the table gives it.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // 2 for a usage error; the last row expects 1, the status of a run that was ended by the stop
  // command.
  int status;
  std::string err_has;  // standard error holds this
  std::string out = "";   // standard output is exactly this
};

TEST(EndpointOptions, MistakesAreUsageErrorsThatNameThem) {
  testing_support::TempDir dir;
  // A valid output for the rows whose mistake lies elsewhere, so that the error they get cannot
  // come from this setting.
  const std::string wav = "SORVANE_AUDIO_OUTPUT=wav:" + (dir / "out.wav").string();
  // The numbers lie just outside or well outside the limits: 65536 is one more than the largest
  // port, and "/tmp/" with 110 letters makes a path of 115 bytes where 107 fit.
  const std::vector<Case> cases = {
      {"port without serve", {"--port", "5000"}, {wav}, 2, "--port requires --serve"},
      {"port out of range", {"--serve", "--port", "65536"}, {wav}, 2, "--port"},
      {"port not a number", {"--serve", "--port", "http"}, {wav}, 2, "--port"},
      {"meter socket without ipc", {"--meter-socket", "/tmp/m"}, {wav}, 2, "--meter-socket requires --ipc"},
      {"meter socket too long", {"--ipc", "/tmp/c", "--meter-socket", "/tmp/" + std::string(110, 'm')}, {wav}, 2,
       "a socket path of 1 to 107 bytes"},
      {"list devices with a mode", {"--list-devices", "--serve"}, {wav}, 2, "--list-devices excludes"},
      {"list devices with a front end", {"--list-devices", "--gpsd"}, {wav}, 2, "--list-devices excludes"},
      {"unknown output", {"--album", "/nowhere"}, {"SORVANE_AUDIO_OUTPUT=speakers"}, 2,
       "unknown SORVANE_AUDIO_OUTPUT value \"speakers\" (expected auto, portaudio, portaudio:NAME, null or wav:PATH)\n"},
      {"unknown output, serving", {"--serve", "--port", "0"}, {"SORVANE_AUDIO_OUTPUT=wav"}, 2,
       "unknown SORVANE_AUDIO_OUTPUT value \"wav\""},
      {"device name missing", {}, {"SORVANE_AUDIO_OUTPUT=portaudio:"}, 2, "portaudio: needs a device name"},
      {"unknown device", {}, {"SORVANE_AUDIO_OUTPUT=portaudio:no such device here"}, 2,
       "SORVANE_AUDIO_OUTPUT: no output device is named \"no such device here\"; the output devices are:\n"},
      {"latency not a number", {}, {wav, "SORVANE_AUDIO_LATENCY=low"}, 2,
       "SORVANE_AUDIO_LATENCY: \"low\" is not a latency in seconds from 0 to 10\n"},
      {"latency too long", {}, {wav, "SORVANE_AUDIO_LATENCY=60"}, 2, "SORVANE_AUDIO_LATENCY: \"60\""},
      // A valid latency is accepted with any output.
      {"latency with wav", {}, {wav, "SORVANE_AUDIO_LATENCY=0.05"}, 1, "",
       "Welcome to Sorvane CLI. Pass an album directory by typing \"album [path to directory]\"\nGood-bye\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess program(SORVANE_CLI_PATH, c.args, c.env);
    // Needed by the last row alone: it gets as far as reading commands and would otherwise wait
    // for input until the time below runs out.
    program.write_stdin("stop\n");
    const auto status = program.wait(std::chrono::seconds(20));
    // No status means the program was still running after 20 s. The assertion ends the whole test
    // before the status is read, while the expectations below let the remaining rows run.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << program.stderr_text();
    // A part is enough, as some messages go on with text that depends on the machine, such as the
    // list of output devices.
    EXPECT_THAT(program.stderr_text(), HasSubstr(c.err_has));
    // Nothing started: no welcome, no "Playing", no server line.
    EXPECT_EQ(program.stdout_text(), c.out);
  }
}

TEST(EndpointOptions, ListDevicesNamesEveryHostApiAndExits) {
  ChildProcess listing(SORVANE_CLI_PATH, {"--list-devices"}, {"SORVANE_AUDIO_OUTPUT=null"});
  // An empty optional is not equal to 0, so a run that does not end in time fails here too.
  ASSERT_EQ(listing.wait(std::chrono::seconds(20)), 0) << listing.stderr_text();
  const std::string out = listing.stdout_text();
  EXPECT_THAT(out, ::testing::StartsWith("PortAudio V"));
  EXPECT_THAT(out, HasSubstr("ALSA"));
  // Compared whole, because audio libraries may print diagnostics of their own to standard error
  // while devices are probed.
  EXPECT_EQ(listing.stderr_text(), "") << "no library noise";
}

}  // namespace
