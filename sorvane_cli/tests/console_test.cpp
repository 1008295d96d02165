/*
 * Checks the interactive console from the outside: a typed line goes in, and the commands sent to
 * the engine, the standard output and the error text are compared with what is expected.
 * ConsoleRecorder takes the engine's place and turns the recorded commands into short text. Single
 * lines go straight to handle_line, while the loop tests let run pull lines from a ScriptedSource
 * or from an FdLineSource on a pipe. The tests of FdLineSource use real descriptors, where a
 * pipe's end of input arrives once its writing end is closed.
 */
#include "sorvane_cli/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <string>
#include <thread>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/float_format.hpp"
#include "recording_sink.hpp"
#include "support/overloaded.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace sorvane_cli::console;
using testing::ElementsAre;

// The shared recording sink, with each command written down the way the console shows numbers,
// and a load that succeeds for the albums under /music/ only.
class ConsoleRecorder {
 public:
  ConsoleRecorder() {
    // Decides by the directory's prefix, which lets the tests show that resume follows a
    // successful load only: "album my night_walk" records "album my" and nothing more.
    sink.on_load = [](const vorla::commands::LoadAlbum& load) -> vorla::commands::Outcome {
      if (load.directory.starts_with("/music/")) return vorla::commands::Sent{{"Drums"}};
      return std::unexpected(vorla::commands::NotSent{vorla::commands::NotSentReason::LoadFailed, vorla::NotAnAlbum{}});
    };
  }
  operator vorla::commands::Sink&() { return sink; }
  std::vector<std::string> calls() const {
    namespace c = vorla::commands;
    using support::float_format::display;
    std::vector<std::string> lines;
    for (const c::Command& command : sink.commands) {
      // The lambdas that name a type win over the const auto& one by overload resolution, so those
      // commands get their text here and the rest use the shared description. A velocity typed as
      // "+4e1" is recorded as "vel 40".
      lines.push_back(std::visit(
          support::Overloaded{
              [](const c::Pause&) { return std::string("pause"); },
              [](const c::Resume&) { return std::string("resume"); },
              [](const c::SampleRate& r) { return "rate " + display(r.rate); },
              [](const c::Velocity& v) { return "vel " + display(v.value); },
              [](const c::Acceleration& a) { return "accel " + display(a.magnitude); },
              [](const c::LoadAlbum& l) { return "album " + l.directory; },
              [](const auto& other) { return testing_support::RecordingSink::describe(other); },
          },
          command));
    }
    return lines;
  }
  testing_support::RecordingSink sink;
};

// A line belongs to the first command in the table whose name it begins with. "stopped now"
// therefore stops, "play" is taken by p and pauses, and "sto" misses stop and ends up at s with no
// number.
TEST(ConsoleLine, CommandsMatchByPrefixInTableOrder) {
  struct Case {
    std::string line;
    std::vector<std::string> calls;
    std::string out;
    std::string err;
    LineOutcome outcome = LineOutcome::Continue;
  };
  // One text serves for a missing or unreadable argument of vel, accel and s, and for a missing
  // one of album; it goes to the error stream.
  const std::string bad = "Could not parse velocity input\n";
  const std::string not_album = "Error: Not an album. Must be a directory with a matching json album description.\n";
  // Exactly one blank separates command and argument: "vel  3" has an empty argument, and a tab is
  // no separator. Matching is case-sensitive and starts at the first character, and a line that
  // matches no command, such as "Album night_walk" or " vel 3", is passed over in silence.
  const Case cases[] = {
      {"stop\n", {}, "Good-bye\n", "", LineOutcome::Stop},
      {"stopped now\n", {}, "Good-bye\n", "", LineOutcome::Stop},
      {"sto\n", {}, "", bad},  // too short for stop: a sample rate without a number
      {"vel 2.5\n", {"vel 2.5"}, "Setting Velocity to 2.5m/s\n", ""},
      {"vel 3\n", {"vel 3"}, "Setting Velocity to 3m/s\n", ""},
      {"velocity -0.0000001 ignored\n", {"vel -0.0000001"}, "Setting Velocity to -0.0000001m/s\n", ""},
      {"vel +4e1\n", {"vel 40"}, "Setting Velocity to 40m/s\n", ""},
      {"vel  3\n", {}, "", bad},  // two blanks: an empty argument
      {"vel\n", {}, "", bad},
      {"vel\t3\n", {}, "", bad},
      {"vel fast\n", {}, "", bad},
      {"accel 9.81\n", {"accel 9.81"}, "Setting Acceleration to 9.81m/s\n", ""},
      {"accel\n", {}, "", bad},
      {"p\n", {"pause"}, "", ""},
      {"pause\n", {"pause"}, "", ""},
      {"play\n", {"pause"}, "", ""},
      {"p", {"pause"}, "", ""},  // the last line of input without its terminator
      {"r\n", {"resume"}, "", ""},
      {"resume\n", {"resume"}, "", ""},
      {"s 44100\n", {"rate 44100"}, "", ""},
      {"samplerate 48000\n", {"rate 48000"}, "", ""},
      {"s x\n", {}, "", bad},
      {"album /music/night_walk\n", {"album /music/night_walk", "resume"}, "Playing \"night_walk\"\n", ""},
      {"album /music/night_walk/\n", {"album /music/night_walk/", "resume"}, "Playing \"night_walk\"\n", ""},
      {"album my night_walk\n", {"album my"}, not_album, ""},  // cut at the blank
      {"album \n", {"album "}, not_album, ""},
      {"album\n", {}, "", bad},
      {"Album night_walk\n", {}, "", ""},
      {"P\n", {}, "", ""},
      {"\n", {}, "", ""},
      {"", {}, "", ""},
      {" vel 3\n", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ConsoleRecorder engine;
    std::ostringstream out, err;
    Console console(engine, out, err);
    EXPECT_EQ(console.handle_line(c.line), c.outcome);
    EXPECT_EQ(engine.calls(), c.calls);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

// "help" (no other command begins with h) lists every command in the order lines are matched, on
// standard output, and calls nothing; each usage it shows, typed with a value, does something.
TEST(ConsoleLine, HelpListsEveryCommandInMatchingOrder) {
  // stop has to come before s: both match a line that begins with "stop", and with s first it
  // would be read as a sample rate.
  const std::vector<std::string> commands = {"stop", "vel", "accel", "p", "r", "s", "album", "help"};
  const std::vector<std::pair<std::string, std::string>> values = {
      {"<number>", "2"}, {"<rate>", "44100"}, {"<directory>", "/music/night_walk"}};
  for (std::string_view line : {"help\n", "help me\n", "help"}) {
    SCOPED_TRACE(line);
    ConsoleRecorder engine;
    std::ostringstream out, err;
    Console console(engine, out, err);
    EXPECT_EQ(console.handle_line(line), LineOutcome::Continue);
    EXPECT_THAT(engine.calls(), testing::IsEmpty());
    EXPECT_EQ(err.str(), "");
    std::vector<std::string> listed;
    std::istringstream text(out.str());
    std::string entry;
    std::getline(text, entry);  // the heading
    while (std::getline(text, entry)) {
      ASSERT_TRUE(entry.starts_with("  ")) << entry;
      // For an entry laid out as "  vel <number>  text" this gives "vel", and the next line gives
      // "vel <number>", cut at the first double blank. The placeholder then becomes a value, and
      // "vel 2" is typed into a console of its own.
      listed.push_back(entry.substr(2, entry.find(' ', 2) - 2));
      std::string usage = entry.substr(2, entry.find("  ", 2) - 2);
      for (const auto& [name, value] : values) {
        if (auto at = usage.find(name); at != std::string::npos) usage.replace(at, name.size(), value);
      }
      ConsoleRecorder used;
      std::ostringstream used_out, used_err;
      Console fresh(used, used_out, used_err);
      const LineOutcome outcome = fresh.handle_line(usage + "\n");
      EXPECT_TRUE(outcome == LineOutcome::Stop || !used.calls().empty() || !used_out.str().empty()) << usage;
      EXPECT_EQ(used_err.str(), "") << usage;
    }
    EXPECT_EQ(listed, commands);
  }
  for (std::string_view line : {"h\n", "hel\n", "Help\n", " help\n"}) {
    ConsoleRecorder engine;
    std::ostringstream out, err;
    Console console(engine, out, err);
    console.handle_line(line);
    EXPECT_EQ(out.str(), "") << line;
  }
}

TEST(ConsoleNumbers, ParseLikeDecimalFloats) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view text;
    std::optional<float> value;
  };
  // The whole text must be a number, so "1e" and "1,5" are refused, and hexadecimal is not read. A
  // value out of float's range is accepted all the same: 1e50 becomes infinity and 1e-60 becomes
  // 0.
  const Case cases[] = {
      {"2.5", 2.5f}, {"-3", -3.0f}, {"+4", 4.0f}, {"1e3", 1000.0f}, {"1E-2", 0.01f}, {".5", 0.5f},
      {"5.", 5.0f},  {"inf", inf},  {"-infinity", -inf}, {"1e50", inf}, {"-1e50", -inf}, {"1e-60", 0.0f},
      {"0.1", 0.1f}, {"", std::nullopt}, {"abc", std::nullopt}, {"1e", std::nullopt}, {"--1", std::nullopt},
      {"+-1", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"nan(1)", std::nullopt},
      {"+", std::nullopt}, {".", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_number(c.text), c.value) << c.text;
  // Kept out of the table because NaN compares unequal to itself, so EXPECT_EQ could never pass.
  auto nan = parse_number("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ConsoleText, ArgumentsAndAlbumNames) {
  EXPECT_EQ(argument_of("vel 2.5\n"), "2.5");
  EXPECT_EQ(argument_of("vel 2.5\r\n"), "2.5");
  EXPECT_EQ(argument_of("vel 2.5 and more"), "2.5");
  // An empty argument is not the same as none: "album " sends a load with an empty directory name,
  // while "album" gives the parse error.
  EXPECT_EQ(argument_of("vel  2.5"), "");
  EXPECT_EQ(argument_of("vel"), std::nullopt);

  EXPECT_EQ(playing_name("albums/night_walk"), "\"night_walk\"");
  EXPECT_EQ(playing_name("/"), "\"/\"");
  EXPECT_EQ(playing_name("albums/.."), "\"albums/..\"");
  EXPECT_EQ(playing_name("we\"ird\\name"), R"("we\"ird\\name")");
}

// Lines, or read errors, in a fixed order; then the end of input.
class ScriptedSource final : public LineSource {
 public:
  explicit ScriptedSource(std::deque<std::expected<std::string, std::string>> steps) : steps_(std::move(steps)) {}
  // Returns the number of bytes added. 0 means the end of input, so an empty string as a step
  // would end the input as well. An error leaves the buffer as it was.
  std::expected<std::size_t, ReadError> read_line(std::string& buffer) override {
    // Counts every call, so StopEndsReadingAtOnce can tell that nothing was asked for after
    // "stop".
    ++reads;
    if (steps_.empty()) return 0;
    auto step = std::move(steps_.front());
    steps_.pop_front();
    if (!step) return std::unexpected(ReadError{ReadError::Kind::Input, step.error()});
    buffer += *step;
    return step->size();
  }
  int reads = 0;

 private:
  std::deque<std::expected<std::string, std::string>> steps_;
};

TEST(ConsoleLoop, ReadErrorsAreLoggedAndTheLoopGoesOn) {
  testing_support::LogCapture log("error");
  ConsoleRecorder engine;
  std::ostringstream out, err;
  Console console(engine, out, err);
  ScriptedSource input({std::string("p\n"), std::unexpected(std::string("Input/output error")), std::string("r\n")});
  EXPECT_EQ(console.run(input), Console::End::EndOfInput);
  EXPECT_THAT(engine.calls(), ElementsAre("pause", "resume"));
  EXPECT_THAT(log.lines(), ElementsAre(testing::EndsWith("ERROR sorvane_cli] Input/output error")));
}

TEST(ConsoleLoop, StopEndsReadingAtOnce) {
  ConsoleRecorder engine;
  std::ostringstream out, err;
  Console console(engine, out, err);
  ScriptedSource input({std::string("vel 1\n"), std::string("stop\n"), std::string("p\n")});
  EXPECT_EQ(console.run(input), Console::End::Stopped);
  EXPECT_EQ(input.reads, 2);
  EXPECT_THAT(engine.calls(), ElementsAre("vel 1"));
  EXPECT_EQ(out.str(), "Setting Velocity to 1m/s\nGood-bye\n");
}

TEST(FdLines, KeepTerminatorsAndTheUnterminatedLastLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text = "first\n\nsecond line\nlast";
  // Small enough for the pipe's buffer, so the write returns before anyone reads. Closing the
  // writing end afterwards is what lets the last read give 0.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  FdLineSource source(fds[0]);
  std::vector<std::string> lines;
  while (true) {
    std::string buffer;
    auto got = source.read_line(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, buffer.size());
    // A blank line counts 1 for its terminator, so 0 is left to mean the end.
    if (*got == 0) break;
    lines.push_back(buffer);
  }
  ::close(fds[0]);
  EXPECT_THAT(lines, ElementsAre("first\n", "\n", "second line\n", "last"));
}

TEST(FdLines, AReadErrorCarriesItsText) {
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a real
  // read error on demand.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  FdLineSource source(fd);
  std::string buffer;
  auto got = source.read_line(buffer);
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ReadError::Kind::Input);
  EXPECT_EQ(got.error().text, "Is a directory");
  EXPECT_TRUE(buffer.empty());
}

// Writes `text` into a pipe from a thread (a pipe holds far less than a long line) and gives
// the reading end.
class PipeInput {
 public:
  explicit PipeInput(std::string text) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    writer_ = std::thread([fd = fds[1], text = std::move(text)] {
      std::size_t done = 0;
      // write may take less than it was given, so the loop goes on from `done` until the rest is
      // written or a write fails. The close after it gives the reader its end of input.
      while (done < text.size()) {
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
      }
      ::close(fd);
    });
  }
  // The reading end is closed before the join: a writer still waiting on a full pipe would
  // otherwise keep join waiting for good.
  ~PipeInput() {
    ::close(read_fd_);
    writer_.join();
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

// Every read of `source` until the end of input: each line, or "<too long>".
std::vector<std::string> read_all(FdLineSource& source) {
  std::vector<std::string> reads;
  while (true) {
    std::string buffer;
    auto got = source.read_line(buffer);
    if (!got) {
      EXPECT_EQ(got.error().kind, ReadError::Kind::LineTooLong);
      EXPECT_TRUE(buffer.empty());
      reads.push_back("<too long>");
      continue;
    }
    if (*got == 0) break;
    // Long lines are shown by their size, so that a failed comparison does not print a mebibyte of
    // x.
    reads.push_back(buffer.size() > 16 ? fmt::format("<{} bytes>", buffer.size()) : buffer);
  }
  return reads;
}

struct LimitCase {
  const char* name;
  std::string input;
  std::vector<std::string> reads;
};
// Found by GoogleTest when it prints a parameter; the name stands for inputs of a mebibyte and
// more.
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }
class FdLineLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FdLineLimit, LinesOverOneMebibyteAreDiscardedWholeAndReadingGoesOn) {
  PipeInput pipe(GetParam().input);
  FdLineSource source(pipe.fd());
  EXPECT_EQ(read_all(source), GetParam().reads);
}

const std::string LIMIT(MAX_LINE_BYTES, 'x');
// The terminator does not count towards the limit: 1048576 bytes and a line feed are returned as
// 1048577 bytes, while one more x makes the line too long. Each long line gives one error however
// far over it is, and a last line without a terminator follows the same limit.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FdLineLimit,
    ::testing::Values(
        LimitCase{"AtTheLimit", LIMIT + "\np\n", {fmt::format("<{} bytes>", MAX_LINE_BYTES + 1), "p\n"}},
        LimitCase{"OneByteOver", LIMIT + "x\np\n", {"<too long>", "p\n"}},
        LimitCase{"TwoMebibytes", LIMIT + LIMIT + "\nr\n", {"<too long>", "r\n"}},
        LimitCase{"TwoInARow", LIMIT + "x\n" + LIMIT + LIMIT + "\n\n", {"<too long>", "<too long>", "\n"}},
        LimitCase{"UnterminatedAtTheEnd", "p\n" + LIMIT + "x", {"p\n", "<too long>"}},
        LimitCase{"UnterminatedAtTheLimit", LIMIT, {fmt::format("<{} bytes>", MAX_LINE_BYTES)}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ConsoleLoop, ATwoMebibyteLineIsDiscardedWithOneErrorLineAndTheNextCommandRuns) {
  // The long line begins with "s" and ends with "album": no part of it may be taken as a command.
  PipeInput pipe("s " + std::string(2 * MAX_LINE_BYTES, '5') + " album /music/x\np\n");
  FdLineSource source(pipe.fd());
  ConsoleRecorder engine;
  std::ostringstream out, err;
  Console console(engine, out, err);
  EXPECT_EQ(console.run(source), Console::End::EndOfInput);
  EXPECT_THAT(engine.calls(), ElementsAre("pause"));
  // One message for a line of twice the limit, so the rest of it is not reported again as a second
  // long line. It goes to the console's error stream, whereas the failed read in
  // ReadErrorsAreLoggedAndTheLoopGoesOn is looked for in the log.
  EXPECT_EQ(err.str(), "Console line longer than 1048576 bytes discarded\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
