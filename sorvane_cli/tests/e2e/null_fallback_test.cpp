// With no sound device, a player whose output was not chosen plays into the null output and says
// so on standard error as a plain line, whatever the log filter: the default filter (errors only)
// would otherwise hide why "Playing" is heard nowhere.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/files.hpp"
#include "testing/process.hpp"

namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr const char* NOTICE = "No audio output device found; playing into the null output";

struct FallbackCase {
  const char* name;
  const char* output;  // SORVANE_AUDIO_OUTPUT; empty is read as unset
  std::size_t notices;
};

void PrintTo(const FallbackCase& c, std::ostream* out) { *out << c.name; }

class NullFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(NullFallback, ANoticeIsPrintedOnlyWhenTheOutputWasNotChosen) {
  TempDir dir;
  const auto album = dir / "quiet";
  std::filesystem::create_directories(album);
  testing_support::write_wav(album / "one.wav", std::vector<float>(1024, 0.25f), 2, 48000,
                             testing_support::WavEncoding::Float32);
  testing_support::write_text(album / "quiet.json",
                              R"({"version":1,"albumName":"quiet","numTracks":1,"sampleRate":48000,"format":1,)"
                              R"("type":"wav","bitDepth":32,"tracks":[{"fileName":"one.wav","displayName":"one",)"
                              R"("groupIds":[]}]})");
  // The JACK server asked for does not exist (the player never starts one). The output layer's
  // info line after a unit is made shows the choice was made; the old notice, a WARN line of that
  // layer, would pass this filter but is not a plain line. A machine with a sound device cannot
  // show the fallback; the explicit choice is checked there all the same.
  const std::vector<std::string> env{fmt::format("SORVANE_AUDIO_OUTPUT={}", GetParam().output),
                                     "SORVANE_LOG=error,vorla::audio_engines::coreaudio_engine=info",
                                     fmt::format("JACK_DEFAULT_SERVER=sorvane-absent-{}", ::getpid())};
  if (GetParam().notices > 0) {
    ChildProcess listing(SORVANE_CLI_PATH, {"--list-devices"}, env);
    ASSERT_TRUE(listing.wait(20s)) << listing.stderr_text();
    if (listing.stdout_text().find("(default output)") != std::string::npos) {
      GTEST_SKIP() << "this machine has a default audio output device:\n" << listing.stdout_text();
    }
  }
  ChildProcess process(SORVANE_CLI_PATH, {}, env);
  process.write_stdin("album " + album.string() + "\n");
  ASSERT_TRUE(process.wait_for_stdout("Playing \"quiet\"", 20s)) << process.stderr_text();
  ASSERT_TRUE(process.wait_for_stderr("Stream Format set successfully!", 20s)) << process.stderr_text();
  process.write_stdin("stop\n");
  ASSERT_TRUE(process.wait(20s));
  std::size_t notices = 0;
  for (const auto& line : testing_support::lines(process.stderr_text())) {
    if (line.find("No audio output device found") == std::string::npos) continue;
    EXPECT_EQ(line, NOTICE) << "a plain line, not a log line";
    ++notices;
  }
  EXPECT_EQ(notices, GetParam().notices) << process.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Outputs, NullFallback,
                         ::testing::Values(FallbackCase{"auto", "auto", 1}, FallbackCase{"unset", "", 1},
                                           FallbackCase{"null", "null", 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
