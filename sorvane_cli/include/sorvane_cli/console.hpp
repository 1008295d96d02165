#pragma once
// The interactive console: one command per line from standard input, matched by the beginning of
// the line, turned into commands for the engine.
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorla/commands.hpp"

namespace sorvane_cli::console {

// The longest console line taken, not counting its terminator. A longer line is discarded whole,
// up to and including its newline, so a runaway input can neither exhaust memory nor turn into a
// command from its tail.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

// Why a read gave no line: the input failed (with the error's text), or a line longer than
// MAX_LINE_BYTES was discarded (with the text to show for it).
struct ReadError {
  enum class Kind { Input, LineTooLong };
  Kind kind = Kind::Input;
  std::string text;
};

// Where lines come from: each read appends one line with its terminator to `buffer` and says how
// many bytes it appended (0 at the end of input), or fails and leaves `buffer` as it was.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::expected<std::size_t, ReadError> read_line(std::string& buffer) = 0;
};

// Lines from a file descriptor (standard input), read without the C++ streams so that a read
// error keeps its text. Input is read in chunks and each byte is searched for the newline once,
// so a long line costs time in proportion to its length; at most MAX_LINE_BYTES and one chunk
// are held at a time.
class FdLineSource final : public LineSource {
 public:
  explicit FdLineSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, ReadError> read_line(std::string& buffer) override;

 private:
  int fd_;
  std::string pending_;      // bytes read and not yet handed out, from head_ on
  std::size_t head_ = 0;     // where the next line begins in pending_
  std::size_t scanned_ = 0;  // pending_[head_, scanned_) holds no newline
  bool discarding_ = false;  // inside an over-long line: dropping bytes up to its newline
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
  Console(vorla::commands::Sink& engine, std::ostream& out, std::ostream& err) : engine_(engine), out_(out), err_(err) {}

  // Handles one buffered line exactly as typed, terminator included.
  LineOutcome handle_line(std::string_view line);

  enum class End { Stopped, EndOfInput };
  // Reads and handles lines until "stop" or the end of input.
  End run(LineSource& input);

 private:
  template <typename Call>
  void with_number(std::string_view line, Call call);

  vorla::commands::Sink& engine_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace sorvane_cli::console
