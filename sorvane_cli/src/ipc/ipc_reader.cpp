/*
 * Cuts a byte stream into frames, each a four-byte big-endian length followed by the payload.
 * Received bytes collect in read_ahead_ between ahead_begin_ and ahead_end_; next_buffered takes
 * one frame from there into buffer_, and fill waits for more when it cannot. The payload accessors
 * show the frame taken last, so they must be used before the next one is taken.
 */
#include "sorvane_cli/ipc/ipc_reader.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utf8cpp/utf8.h>

#include "support/logging.hpp"

namespace sorvane_cli::ipc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "sorvane_cli";

// A reset by the peer counts as the end of the stream, just like an orderly close; other errors
// are transport failures.
IpcError transport_error(const boost::system::error_code& error) {
  const bool end = error == asio::error::eof || error == asio::error::connection_reset;
  return IpcError{end ? IpcErrorKind::EndOfStream : IpcErrorKind::Transport, error.message()};
}

}  // namespace

// No value means more bytes are needed, so fill comes next. An error inside means a frame was
// refused, and the caller may go on to the following one.
std::optional<std::expected<std::size_t, IpcError>> IpcReader::next_buffered() {
  // The payload of a refused frame may arrive over several reads. The count carries over between
  // calls, and no header is parsed until it reaches zero.
  if (bytes_to_discard_ > 0) {
    const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(bytes_to_discard_, available()));
    ahead_begin_ += dropped;
    bytes_to_discard_ -= dropped;
    if (bytes_to_discard_ > 0) return std::nullopt;
  }
  if (available() < FRAME_HEADER_SIZE) return std::nullopt;
  const std::uint8_t* header = read_ahead_.get() + ahead_begin_;
  // Header bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258 payload bytes.
  const std::uint64_t length = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) |
                               (std::uint64_t{header[2]} << 8) | std::uint64_t{header[3]};
  if (length > MAX_PAYLOAD_SIZE) {
    // The header is consumed and the payload length set to zero, so payload() is empty after a
    // refusal instead of showing the previous frame.
    ahead_begin_ += FRAME_HEADER_SIZE;
    bytes_read_ = FRAME_HEADER_SIZE;
    message_length_ = 0;
    payload_bytes_read_ = 0;
    if (length <= MAX_SKIPPED_PAYLOAD) {
      bytes_to_discard_ = length;
      support::log::warn(LOG_TARGET, "IPC frame of {} payload bytes refused, over the {}-byte limit: {} bytes skipped",
                         length, MAX_PAYLOAD_SIZE, length);
    } else {
      support::log::warn(LOG_TARGET,
                         "IPC frame header announces {} payload bytes, more than any frame holds: nothing "
                         "skipped, the bytes after the header are read as the next frame",
                         length);
    }
    return std::expected<std::size_t, IpcError>(
        std::unexpected(IpcError{IpcErrorKind::InvalidData, std::string(TOO_BIG_TEXT)}));
  }
  const std::size_t total = FRAME_HEADER_SIZE + static_cast<std::size_t>(length);
  // Nothing has been consumed yet, so the next call parses the same header again with more bytes
  // behind it.
  if (available() < total) return std::nullopt;
  // The copy keeps the payload in place while fill moves or overwrites the read-ahead bytes.
  std::memcpy(buffer_.data(), header, total);
  ahead_begin_ += total;
  message_length_ = length;
  payload_bytes_read_ = length;
  bytes_read_ = total;
  return std::expected<std::size_t, IpcError>(total);
}

// Call this only after next_buffered has returned no value. The bytes held are then less than one
// full frame, so the moves below leave room for the read; with a full buffer it would ask for zero
// bytes.
asio::awaitable<std::expected<void, IpcError>> IpcReader::fill() {
  if (ahead_begin_ == ahead_end_) {
    ahead_begin_ = 0;
    ahead_end_ = 0;
  } else if (READ_AHEAD_SIZE - ahead_begin_ < FRAME_HEADER_SIZE + MAX_PAYLOAD_SIZE) {
    // Too little room left for the frame that has begun: move its start to the front.
    std::memmove(read_ahead_.get(), read_ahead_.get() + ahead_begin_, available());
    ahead_end_ -= ahead_begin_;
    ahead_begin_ = 0;
  }
  auto [error, received] = co_await reader_->async_read_some(
      asio::buffer(read_ahead_.get() + ahead_end_, READ_AHEAD_SIZE - ahead_end_),
      asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(transport_error(error));
  ahead_end_ += received;
  co_return std::expected<void, IpcError>{};
}

// Frames already buffered are returned without touching the socket. A refused frame comes back as
// an error too, and the reader can still be used after it.
asio::awaitable<std::expected<std::size_t, IpcError>> IpcReader::read_message() {
  for (;;) {
    if (auto frame = next_buffered()) co_return std::move(*frame);
    if (auto filled = co_await fill(); !filled) co_return std::unexpected(std::move(filled.error()));
  }
}

std::string_view IpcReader::payload() const {
  return std::string_view(reinterpret_cast<const char*>(buffer_.data() + FRAME_HEADER_SIZE),
                          static_cast<std::size_t>(payload_bytes_read_));
}

// The check is made on each call and copies nothing; the view lasts as long as the one from
// payload().
std::expected<std::string_view, IpcError> IpcReader::payload_text() const {
  std::string_view text = payload();
  if (!utf8::is_valid(text.begin(), text.end())) {
    return std::unexpected(IpcError{IpcErrorKind::InvalidData, std::string(NOT_UTF8_TEXT)});
  }
  return text;
}

}  // namespace sorvane_cli::ipc
