// The installed package: `cmake --install` of this build into a fresh prefix, then the installed
// program, its man page and its bash completion used from there, as a user would.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo_album_parts.hpp"
#include "testing/band_levels.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/recording.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;
namespace fs = std::filesystem;

constexpr int RATE = 48000;

// Output of a command that must succeed.
std::string run(const std::string& program, const std::vector<std::string>& args,
                std::vector<std::string> env = {}) {
  ChildProcess child(program, args, std::move(env));
  child.close_stdin();
  const auto status = child.wait(60s);
  // This is an EXPECT, so a failing command marks the test as failed but its output is still
  // returned and the caller carries on.
  EXPECT_EQ(status, 0) << program << " " << (args.empty() ? "" : args.front()) << "\n"
                       << child.stdout_text() << child.stderr_text();
  return child.stdout_text();
}

class Installed : public testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest builds a new fixture for every test, so each one installs into its own prefix and
    // cannot see files another test left behind. If the install fails, the ASSERT keeps the test
    // body from running.
    ChildProcess install(SORVANE_CMAKE_COMMAND, {"--install", SORVANE_BUILD_ROOT, "--prefix", prefix_.path().string()});
    install.close_stdin();
    ASSERT_EQ(install.wait(120s), 0) << install.stdout_text() << install.stderr_text();
  }
  fs::path path(const std::string& relative) const { return prefix_.path() / relative; }
  std::string program() const { return path("bin/sorvane_cli").string(); }

  // The option names the installed program's --help lists.
  std::vector<std::string> options() const {
    std::vector<std::string> names;
    for (const auto& line : testing_support::lines(run(program(), {"--help"}))) {
      if (!line.starts_with("  -")) continue;
      // Takes the names up to the first space after the indent: "  -a,--album <path>" gives
      // "-a,--album". A line without a further space is taken to its end, because substr clamps
      // the length.
      const std::string spelled = line.substr(2, line.find(' ', 2) - 2);
      // Splits at the commas. "-a,--album" has 10 characters: the first round takes 0 to 2, the
      // second 3 to 10, and begin then becomes 11, which ends the loop.
      for (std::size_t begin = 0; begin <= spelled.size();) {
        const std::size_t end = std::min(spelled.find(',', begin), spelled.size());
        names.push_back(spelled.substr(begin, end - begin));
        begin = end + 1;
      }
    }
    return names;
  }

  // What the installed completion of a program offers for the words typed so far (the last one
  // being completed).
  std::vector<std::string> complete(const std::vector<std::string>& words,
                                    const std::string& name = "sorvane_cli") const {
    // Calls the completion function directly, with the variables bash would set. After the shift
    // only the typed words are left, and since COMP_WORDS starts with the program name, $# is the
    // index of the last one: for "-a" and "x" COMP_CWORD is 2.
    const std::string script = R"(source "$1"; name=$2; shift 2; COMP_WORDS=("$name" "$@"); COMP_CWORD=$#
"_$name" 2>/dev/null; printf '%s\n' "${COMPREPLY[@]}")";
    // The word "bash" after the script becomes $0, so the completion file is $1 and the program
    // name $2.
    std::vector<std::string> args = {"-c", script, "bash", path("share/bash-completion/completions/" + name).string(), name};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<std::string> offered;
    for (const auto& line : testing_support::lines(run("/bin/bash", args))) {
      // printf writes one blank line when COMPREPLY is empty; dropping it makes "nothing offered"
      // an empty list.
      if (!line.empty()) offered.push_back(line);
    }
    return offered;
  }

  // How the completion is registered with bash (complete -p).
  std::string registration(const std::string& name) const {
    // The function's own offers do not show options such as "-o default", which bash applies
    // itself, so the registration is read separately.
    const std::string script = R"(source "$1"; complete -p "$2")";
    return run("/bin/bash", {"-c", script, "bash", path("share/bash-completion/completions/" + name).string(), name});
  }

  TempDir prefix_;
};

TEST_F(Installed, EverythingLandsWhereItBelongs) {
  std::vector<std::string> files = {"share/sorvane/cli.proto", "share/doc/sorvane/LICENSE",
                                    "share/doc/sorvane/README.md",
                                    "share/sorvane/examples/night_walk/night_walk.json",
                                    "share/sorvane/examples/night_walk.trace"};
  for (const auto& part : demo::parts()) files.push_back("share/sorvane/examples/night_walk/" + part.file);
  for (const std::string program : {"sorvane_cli", "sorvane_check", "sorvane_render"}) {
    files.push_back("bin/" + program);
    files.push_back("share/bash-completion/completions/" + program);
    if (SORVANE_MAN_PAGES) files.push_back("share/man/man1/" + program + ".1");
  }
  for (const auto& file : files) {
    EXPECT_TRUE(fs::is_regular_file(path(file))) << file;
    EXPECT_GT(fs::file_size(path(file)), 0u) << file;
  }
  EXPECT_EQ(testing_support::read_text(path("share/sorvane/cli.proto")),
            testing_support::read_text(fs::path(SORVANE_SOURCE_ROOT) / "sorvane_cli/protos/cli.proto"));
  // The reference, laid out as in the tree so that the README's links hold: every page of docs/,
  // the schema and the example OSC map, as they are in the source.
  const fs::path source = SORVANE_SOURCE_ROOT;
  std::vector<fs::path> documents = {"docs/album.schema.json", "examples/phone_sensors.oscmap"};
  for (const auto& entry : fs::directory_iterator(source / "docs")) {
    // Paths are kept relative to the source tree so that the same path can be looked up in both
    // the source and the installed documentation.
    if (entry.path().extension() == ".md") documents.push_back(fs::relative(entry.path(), source));
  }
  // Two documents are listed by hand, so at least ten pages must have been found in docs/. Without
  // this, a nearly empty directory would pass the loop below.
  ASSERT_GE(documents.size(), 12u);
  for (const auto& document : documents) {
    const fs::path installed = path("share/doc/sorvane") / document;
    ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
    EXPECT_EQ(testing_support::read_text(installed), testing_support::read_text(source / document)) << document;
  }
  struct stat info {};
  ASSERT_EQ(::stat(program().c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);
  EXPECT_EQ(run(program(), {"--version"}), "0.1.0\n");
}

TEST_F(Installed, ProgramPlaysTheInstalledDemoAndSaysWhatItWasBuiltFrom) {
  const fs::path album = path("share/sorvane/examples/night_walk");
  const fs::path recording = prefix_.path() / "demo.wav";
  ChildProcess player(program(), {"--album", album.string()},
                      {"SORVANE_AUDIO_OUTPUT=wav:" + recording.string(), "SORVANE_LOG=info", "SORVANE_LOG_STYLE=never"});
  ASSERT_TRUE(player.wait_for_stdout("Playing \"night_walk\"", 20s)) << player.stderr_text();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits for 72000 frames, 1.5 seconds: one second to measure plus half a second for silence
  // before the first sound. If the deadline passes first, the checks on the recording below
  // decide.
  while (testing_support::wav_frames(recording) < RATE * 3 / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  player.write_stdin("stop\n");
  // Stopping from the console ends the program with status 1, so that is the expected result here
  // and not 0.
  ASSERT_EQ(player.wait(20s), 1) << player.stderr_text();

  // The drums open the demo: their band carries sound well above what the rest of the album could
  // put there, from the first frame that sounds.
  const auto wav = testing_support::read_wav(recording);
  ASSERT_EQ(wav.sample_rate, RATE);
  std::size_t onset = 0;
  while (onset < wav.samples.size() && wav.samples[onset] == 0.0f) ++onset;
  ASSERT_LT(onset, wav.samples.size()) << "the installed demo played silence";
  // The samples are interleaved in stereo, so the index is halved to get a frame: a first sound at
  // sample 9601, in the second channel, is frame 4800.
  const std::size_t first = onset / 2;
  ASSERT_GE(wav.samples.size() / 2, first + RATE) << "less than a second was played";
  // The windows are one second long, like the stretch measured below, so the two levels are
  // comparable.
  const auto silent = testing_support::silent_levels_db(album, demo::parts(), RATE);
  const double drums =
      testing_support::band_level_db(wav.samples, 2, RATE, first, first + RATE, demo::parts()[demo::DRUMS].band);
  // Ten decibels is ten times the power the other parts could bring into this band.
  EXPECT_GT(drums, silent[demo::DRUMS] + 10.0);

  // The first log line names the version and the checkout the build was made from.
  const auto lines = testing_support::lines(player.stderr_text());
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), testing::HasSubstr(" INFO  sorvane_cli] sorvane_cli 0.1.0 ("));
  ChildProcess git("/usr/bin/env", {"git", "-C", SORVANE_SOURCE_ROOT, "describe", "--always"});
  git.close_stdin();
  // The comparison is made only where git can describe the source tree; a build from an unpacked
  // archive skips it.
  if (git.wait(20s) == 0 && !git.stdout_text().empty()) {
    const std::string described = testing_support::lines(git.stdout_text()).front();
    // The closing parenthesis is left out of the expected text because a suffix such as -dirty may
    // follow.
    EXPECT_THAT(lines.front(), testing::HasSubstr("(git " + described)) << "built from another commit?";
  }
}

TEST_F(Installed, ManPageDescribesEveryOption) {
  if (!SORVANE_MAN_PAGES) GTEST_SKIP() << "built without help2man: no man page";
  const std::string page = testing_support::read_text(path("share/man/man1/sorvane_cli.1"));
  EXPECT_THAT(page, testing::HasSubstr(".TH SORVANE_CLI \"1\""));
  const auto names = options();
  // Makes sure the help text was really parsed; with an empty list the loop below would check
  // nothing.
  ASSERT_THAT(names, testing::IsSupersetOf({"-h", "--help", "-V", "--version", "-a", "--album"}));
  for (std::string name : names) {
    // roff spells the minus signs of options with a backslash.
    std::string roff;
    // "--album" becomes "\-\-album", the form in which the page holds it.
    for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_THAT(page, testing::HasSubstr(roff)) << name;
  }
}

TEST_F(Installed, BashCompletionOffersOptionsAndTheirValues) {
  const auto names = options();
  // An empty word matches every option, in whatever order they are offered.
  EXPECT_THAT(complete({""}), testing::UnorderedElementsAreArray(names));
  EXPECT_THAT(complete({"--al"}), testing::ElementsAre("--album"));
  EXPECT_THAT(complete({"-x"}), testing::IsEmpty());
  // An album is a directory; the IPC socket a path of any kind.
  const std::string examples = path("share/sorvane/examples/").string();
  // Only the directory is offered, although night_walk.trace beside it starts with the same
  // letters.
  EXPECT_THAT(complete({"-a", examples + "ni"}), testing::ElementsAre(examples + "night_walk"));
  const std::string album = examples + "night_walk/";
  // The album directory holds files but no directories, so there is nothing to offer.
  EXPECT_THAT(complete({"--album", album}), testing::IsEmpty());
  EXPECT_THAT(complete({"--ipc", album + "ni"}), testing::ElementsAre(album + "night_walk.json"));
  EXPECT_THAT(complete({"--serve", "--i"}), testing::ElementsAre("--ipc"));
}

TEST_F(Installed, BashCompletionOfEveryProgramCompletesAlbumsFilesAndFallsBackToBash) {
  const std::string examples = path("share/sorvane/examples/").string();
  const std::string album = examples + "night_walk";
  for (const std::string name : {"sorvane_cli", "sorvane_check", "sorvane_render"}) {
    // With "-o default" bash falls back to its own file name completion when the function offers
    // nothing.
    EXPECT_THAT(registration(name), testing::HasSubstr("-o default")) << name;
  }
  // The album argument is a directory (night_walk.trace beside it is not offered).
  EXPECT_THAT(complete({examples + "ni"}, "sorvane_render"), testing::ElementsAre(album));
  EXPECT_THAT(complete({examples + "ni"}, "sorvane_check"), testing::ElementsAre(album));
  EXPECT_THAT(complete({"--trace", examples + "night_walk.t"}, "sorvane_render"),
              testing::ElementsAre(examples + "night_walk.trace"));
  // The dot in the typed prefix rules out the night_walk directory and leaves the trace file.
  EXPECT_THAT(complete({album, "-o", examples + "night_walk."}, "sorvane_render"),
              testing::ElementsAre(examples + "night_walk.trace"));
  EXPECT_THAT(complete({album, "--output", album + "/night_walk.j"}, "sorvane_render"),
              testing::ElementsAre(album + "/night_walk.json"));
  // The value of this option gets no offers, not even file names or options.
  EXPECT_THAT(complete({album, "--to", ""}, "sorvane_render"), testing::IsEmpty());
  EXPECT_THAT(complete({album, "--q"}, "sorvane_render"), testing::ElementsAre("--quiet"));
  EXPECT_THAT(complete({"--j"}, "sorvane_check"), testing::ElementsAre("--json"));
  EXPECT_THAT(complete({"--osc-map", examples + "night_walk.t"}), testing::ElementsAre(examples + "night_walk.trace"));
}

// The entries of a man page's OPTIONS section: each .TP's first line (the names) and the rest.
std::vector<std::pair<std::string, std::string>> option_entries(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> entries;
  const auto lines = testing_support::lines(page);
  bool in_options = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Every section heading sets the flag anew, so the section after OPTIONS switches it off
    // again.
    if (lines[i].starts_with(".SH")) in_options = lines[i] == ".SH OPTIONS";
    if (!in_options) continue;
    // An entry under .HP is recorded with an empty description, which makes it fail the check that
    // every option is described.
    if (lines[i] == ".HP" && i + 1 < lines.size()) entries.emplace_back(lines[i + 1], "");
    if (lines[i] == ".TP" && i + 1 < lines.size()) {
      // Only the first line of the description is kept. A line starting with a dot is a roff
      // request and not text, so it counts as no description.
      entries.emplace_back(lines[i + 1], i + 2 < lines.size() && !lines[i + 2].starts_with(".") ? lines[i + 2] : "");
    }
  }
  return entries;
}

TEST_F(Installed, ManPagesDescribeEveryOptionAndCarryEnvironmentExitStatusAndExamples) {
  if (!SORVANE_MAN_PAGES) GTEST_SKIP() << "built without help2man: no man page";
  for (const std::string name : {"sorvane_cli", "sorvane_check", "sorvane_render"}) {
    const std::string page = testing_support::read_text(path("share/man/man1/" + name + ".1"));
    for (const std::string section : {".SH OPTIONS", ".SH \"EXIT STATUS\"", ".SH ENVIRONMENT", ".SH EXAMPLES",
                                      ".SH \"SEE ALSO\""}) {
      // The newlines on both sides make the heading match as a whole line.
      EXPECT_THAT(page, testing::HasSubstr("\n" + section + "\n")) << name;
    }
    const auto entries = option_entries(page);
    // Guards against a page whose options were not recognised, for which the loop would pass
    // without checking anything.
    EXPECT_GE(entries.size(), 3u) << name;
    for (const auto& [names, description] : entries) {
      EXPECT_FALSE(description.empty()) << name << ": " << names;
      // These are the parser's raw notes; in the page they must be reworded and moved out of the
      // line of names.
      EXPECT_THAT(names, testing::Not(testing::AnyOf(testing::HasSubstr("Excludes"), testing::HasSubstr("Needs"))))
          << name;
    }
  }
  const std::string page = testing_support::read_text(path("share/man/man1/sorvane_cli.1"));
  for (const std::string variable : {"SORVANE_AUDIO_OUTPUT", "SORVANE_AUDIO_LATENCY", "SORVANE_LOG", "SORVANE_LOG_STYLE"}) {
    EXPECT_THAT(page, testing::HasSubstr(".B " + variable + "\n")) << variable;
  }
  // The parser's notes go into the description, as words.
  EXPECT_THAT(page, testing::HasSubstr("(not with \\fB\\-\\-serve\\fR, \\fB\\-\\-ipc\\fR)"));
  EXPECT_THAT(page, testing::HasSubstr("(only with \\fB\\-\\-serve\\fR)"));

  // Every command the console's own help lists is in the page's CONSOLE COMMANDS.
  ASSERT_THAT(page, testing::HasSubstr("\n.SH \"CONSOLE COMMANDS\"\n"));
  const std::string commands = page.substr(page.find(".SH \"CONSOLE COMMANDS\""));
  ChildProcess console(program(), {}, {"SORVANE_AUDIO_OUTPUT=null"});
  // Both commands are written before the input is closed, so the console prints its help and then
  // stops by command.
  console.write_stdin("help\nstop\n");
  console.close_stdin();
  ASSERT_EQ(console.wait(20s), 1) << console.stderr_text();
  std::size_t listed = 0;
  for (const auto& line : testing_support::lines(console.stdout_text())) {
    if (!line.starts_with("  ")) continue;
    // Takes the first word after the two-space indent as the command's name.
    const std::string command = line.substr(2, line.find(' ', 2) - 2);
    ++listed;
    // The search is cut off at the next section heading, so a command mentioned only later in the
    // page does not count. If this is the last section, find returns npos and the whole rest is
    // searched.
    EXPECT_THAT(commands.substr(0, commands.find("\n.SH ", 1)),
                testing::AnyOf(testing::HasSubstr(".B " + command + "\n"), testing::HasSubstr("\\fB" + command + "\\fR")))
        << command;
  }
  // Confirms that the console printed a list at all, so the comparison above did not run over
  // nothing.
  EXPECT_GE(listed, 8u);
}

TEST_F(Installed, HelpStaysAsTheParserWritesIt) {
  // The man page's rewording is the page's alone.
  const std::string help = run(program(), {"--help"});
  EXPECT_THAT(help, testing::HasSubstr("  -a,--album <path to album directory to play> Excludes: --serve --ipc\n"));
}

}  // namespace
