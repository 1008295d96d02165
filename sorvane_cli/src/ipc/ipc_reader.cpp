#include "sorvane_cli/ipc/ipc_reader.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utf8cpp/utf8.h>

namespace sorvane_cli::ipc {

namespace asio = boost::asio;

namespace {

IpcError transport_error(const boost::system::error_code& error) {
  const bool end = error == asio::error::eof || error == asio::error::connection_reset;
  return IpcError{end ? IpcErrorKind::EndOfStream : IpcErrorKind::Transport, error.message()};
}

}  // namespace

asio::awaitable<std::expected<void, IpcError>> IpcReader::read_exactly(std::size_t offset, std::uint64_t count,
                                                                      bool keep) {
  while (count > 0) {
    if (ahead_begin_ == ahead_end_) {
      auto [error, received] =
          co_await reader_->async_read_some(asio::buffer(read_ahead_), asio::as_tuple(asio::use_awaitable));
      if (error) co_return std::unexpected(transport_error(error));
      ahead_begin_ = 0;
      ahead_end_ = received;
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, ahead_end_ - ahead_begin_));
    if (keep) {
      std::memcpy(buffer_.data() + offset, read_ahead_.data() + ahead_begin_, take);
      offset += take;
    }
    ahead_begin_ += take;
    count -= take;
    if (!keep) bytes_to_discard_ = count;
  }
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<std::expected<std::size_t, IpcError>> IpcReader::read_message() {
  if (auto discarded = co_await read_exactly(0, bytes_to_discard_, false); !discarded) {
    co_return std::unexpected(std::move(discarded.error()));
  }
  bytes_read_ = 0;
  payload_bytes_read_ = 0;
  message_length_ = 0;

  if (auto header = co_await read_exactly(0, FRAME_HEADER_SIZE); !header) {
    co_return std::unexpected(std::move(header.error()));
  }
  bytes_read_ += FRAME_HEADER_SIZE;
  const std::uint64_t length = (std::uint64_t{buffer_[0]} << 24) | (std::uint64_t{buffer_[1]} << 16) |
                               (std::uint64_t{buffer_[2]} << 8) | std::uint64_t{buffer_[3]};
  if (length > MAX_PAYLOAD_SIZE) {
    bytes_to_discard_ = length;
    co_return std::unexpected(IpcError{IpcErrorKind::InvalidData, std::string(TOO_BIG_TEXT)});
  }
  message_length_ = length;

  if (auto body = co_await read_exactly(FRAME_HEADER_SIZE, length); !body) {
    co_return std::unexpected(std::move(body.error()));
  }
  payload_bytes_read_ += length;
  bytes_read_ += length;
  co_return static_cast<std::size_t>(length + FRAME_HEADER_SIZE);
}

std::string_view IpcReader::payload() const {
  return std::string_view(reinterpret_cast<const char*>(buffer_.data() + FRAME_HEADER_SIZE),
                          static_cast<std::size_t>(payload_bytes_read_));
}

std::expected<std::string_view, IpcError> IpcReader::payload_text() const {
  std::string_view text = payload();
  if (!utf8::is_valid(text.begin(), text.end())) {
    return std::unexpected(IpcError{IpcErrorKind::InvalidData, std::string(NOT_UTF8_TEXT)});
  }
  return text;
}

}  // namespace sorvane_cli::ipc
