#pragma once
// The interactive console: one command per line from standard input, matched by the beginning of
// the line, turned into engine calls. Also the command line's mode selection.
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorla/error.hpp"

namespace sorvane_cli::console {

// What the console asks of the engine; the program wires it to the global engine.
class EngineCommands {
 public:
  virtual ~EngineCommands() = default;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void set_sample_rate(float rate) = 0;
  virtual void update_velocity(float velocity) = 0;
  virtual void update_accel_magnitude(float magnitude) = 0;
  virtual std::expected<std::vector<std::string>, vorla::VorlaError> add_album(std::string_view path) = 0;
};

// Each call takes the global engine's lock for that one call.
class GlobalEngine final : public EngineCommands {
 public:
  void pause() override;
  void resume() override;
  void set_sample_rate(float rate) override;
  void update_velocity(float velocity) override;
  void update_accel_magnitude(float magnitude) override;
  std::expected<std::vector<std::string>, vorla::VorlaError> add_album(std::string_view path) override;
};

// Where lines come from: each read appends one line with its terminator to `buffer` and says how
// many bytes it appended (0 at the end of input), or fails with the error's text.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::expected<std::size_t, std::string> read_line(std::string& buffer) = 0;
};

// Lines from a file descriptor (standard input), read without the C++ streams so that a read
// error keeps its text.
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read_line(std::string& buffer) override;

 private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

// A 32-bit float in decimal text: sign, decimal point and exponent accepted, nothing else around.
std::optional<float> parse_number(std::string_view text);

// The second blank-separated field of the line, trimmed of white space; nothing without one.
std::optional<std::string> argument_of(std::string_view line);

// The album directory's name for "Playing {}": the quoted last component, or the quoted path.
std::string playing_name(std::string_view path);

enum class LineOutcome { Continue, Stop };

class Console {
 public:
  Console(EngineCommands& engine, std::ostream& out, std::ostream& err) : engine_(engine), out_(out), err_(err) {}

  // Handles one buffered line exactly as typed, terminator included.
  LineOutcome handle_line(std::string_view line);

  enum class End { Stopped, EndOfInput };
  // Reads and handles lines until "stop" or the end of input.
  End run(LineSource& input);

 private:
  template <typename Call>
  void with_number(std::string_view line, Call call);

  EngineCommands& engine_;
  std::ostream& out_;
  std::ostream& err_;
};

// The whole program: parses the command line, runs the chosen mode, returns the exit status.
int run_program(int argc, char** argv);

}  // namespace sorvane_cli::console
