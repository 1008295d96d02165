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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace sorvane_cli::ipc {

inline constexpr std::size_t FRAME_HEADER_SIZE = 4;
inline constexpr std::size_t MAX_PAYLOAD_SIZE = 1024;
// A refused frame announcing at most this many payload bytes is taken for a real, oversized
// frame, and its payload is skipped so that the frames after it are read in step. A longer length
// is taken for a corrupt header: skipping it could swallow every later command, so nothing is
// skipped and the bytes after the header are read as the next frame.
inline constexpr std::size_t MAX_SKIPPED_PAYLOAD = 64 * 1024;
// Bytes taken from the connection per read: a burst of small frames costs one system call per
// this many bytes instead of two per frame.
inline constexpr std::size_t READ_AHEAD_SIZE = 64 * 1024;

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
  // fails with TOO_BIG_TEXT at once; up to MAX_SKIPPED_PAYLOAD of its payload bytes are skipped
  // (at the start of the next call), a longer N skips nothing.
  boost::asio::awaitable<std::expected<std::size_t, IpcError>> read_message();

  // The next frame from what has already been received, without waiting: nothing when more bytes
  // are needed (then `fill`), else what read_message would yield. A flood of small frames is
  // parsed out of one large read this way without a suspension per frame.
  std::optional<std::expected<std::size_t, IpcError>> next_buffered();
  // Waits for more bytes from the connection; fails when the connection is lost.
  boost::asio::awaitable<std::expected<void, IpcError>> fill();

  // The payload of the frame last read.
  std::string_view payload() const;
  // The payload as UTF-8 text; InvalidData with NOT_UTF8_TEXT when it is not.
  std::expected<std::string_view, IpcError> payload_text() const;

  std::uint64_t bytes_read() const { return bytes_read_; }
  std::uint64_t message_length() const { return message_length_; }
  std::uint64_t payload_bytes_read() const { return payload_bytes_read_; }
  std::uint64_t bytes_to_discard() const { return bytes_to_discard_; }

 private:
  std::size_t available() const { return ahead_end_ - ahead_begin_; }

  Socket* reader_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t message_length_ = 0;
  std::uint64_t payload_bytes_read_ = 0;
  std::uint64_t bytes_to_discard_ = 0;  // payload of a refused frame still in the stream
  std::array<std::uint8_t, FRAME_HEADER_SIZE + MAX_PAYLOAD_SIZE> buffer_{};
  // Received bytes not yet taken are [ahead_begin_, ahead_end_); heap-held, being large.
  std::unique_ptr<std::uint8_t[]> read_ahead_ = std::make_unique<std::uint8_t[]>(READ_AHEAD_SIZE);
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
};

}  // namespace sorvane_cli::ipc
