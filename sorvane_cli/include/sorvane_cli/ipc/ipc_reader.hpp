#pragma once
// Reading length-prefixed frames from an IPC connection: a 4-byte big-endian payload length N
// (at most 1024) followed by N payload bytes, frames back to back.
//
//   IpcReader reader(socket);
//   auto length = co_await reader.read_message();   // N + 4, or an IpcError
//   if (length) use(reader.payload());
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace sorvane_cli::ipc {

inline constexpr std::size_t FRAME_HEADER_SIZE = 4;
inline constexpr std::size_t MAX_PAYLOAD_SIZE = 1024;
// Bytes taken from the connection per read: a burst of small frames costs one system call per
// this many bytes instead of two per frame.
inline constexpr std::size_t READ_AHEAD_SIZE = 8192;

enum class IpcErrorKind : std::uint8_t {
  EndOfStream,  // the peer closed the connection
  Transport,    // any other failure of the connection itself
  InvalidData,  // the connection is fine, the frame is not
};

struct IpcError {
  IpcErrorKind kind = IpcErrorKind::Transport;
  std::string text;
  const std::string& to_string() const { return text; }
  // After these the connection delivers nothing more.
  bool connection_lost() const { return kind != IpcErrorKind::InvalidData; }
};

inline constexpr std::string_view TOO_BIG_TEXT = "too big, 1kb limit";
inline constexpr std::string_view NOT_UTF8_TEXT = "could not parse utf8";

class IpcReader {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  // Reads from `reader`, which must outlive this reader.
  explicit IpcReader(Socket& reader) : reader_(&reader) {}

  // Reads one frame into the buffer and yields its total length N + 4. A header with N over 1024
  // fails with TOO_BIG_TEXT at once; its N payload bytes are discarded at the start of the next
  // call, so the frames after it are still read in step.
  boost::asio::awaitable<std::expected<std::size_t, IpcError>> read_message();

  // The payload of the frame last read.
  std::string_view payload() const;
  // The payload as UTF-8 text; InvalidData with NOT_UTF8_TEXT when it is not.
  std::expected<std::string_view, IpcError> payload_text() const;

  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t message_length() const { return message_length_; }
  std::uint64_t payload_bytes_read() const { return payload_bytes_read_; }
  std::uint64_t bytes_to_discard() const { return bytes_to_discard_; }

 private:
  // Copies `count` bytes into the frame buffer from `offset` on (or drops them when `keep` is false).
  boost::asio::awaitable<std::expected<void, IpcError>> read_exactly(std::size_t offset, std::uint64_t count,
                                                                     bool keep = true);

  Socket* reader_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t message_length_ = 0;
  std::uint64_t payload_bytes_read_ = 0;
  std::uint64_t bytes_to_discard_ = 0;  // payload of a refused frame still in the stream
  std::array<std::uint8_t, FRAME_HEADER_SIZE + MAX_PAYLOAD_SIZE> buffer_{};
  std::array<std::uint8_t, READ_AHEAD_SIZE> read_ahead_{};
  std::size_t ahead_begin_ = 0;  // unread bytes of read_ahead_ are [ahead_begin_, ahead_end_)
  std::size_t ahead_end_ = 0;
};

}  // namespace sorvane_cli::ipc
