// The console's input: lines from a file descriptor, bounded in length.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "sorvane_cli/console.hpp"

namespace sorvane_cli::console {
namespace {

constexpr std::string_view LINE_TOO_LONG = "Console line longer than 1048576 bytes discarded";
constexpr std::size_t READ_CHUNK = 64 * 1024;
static_assert(MAX_LINE_BYTES == 1048576, "the discard text names the limit");

}  // namespace

std::expected<std::size_t, ReadError> FdLineSource::read_line(std::string& buffer) {
  const auto too_long = [] {
    return std::unexpected(ReadError{ReadError::Kind::LineTooLong, std::string(LINE_TOO_LONG)});
  };
  while (true) {
    if (std::size_t newline = pending_.find('\n', scanned_); newline != std::string::npos) {
      const std::size_t begin = head_;
      const std::size_t length = newline + 1 - begin;
      head_ = scanned_ = newline + 1;
      if (discarding_) {
        // The end of a line already reported as too long.
        discarding_ = false;
        continue;
      }
      if (length - 1 > MAX_LINE_BYTES) return too_long();
      buffer.append(pending_, begin, length);
      return length;
    }
    scanned_ = pending_.size();
    if (discarding_) {
      pending_.clear();
      head_ = scanned_ = 0;
    } else if (pending_.size() - head_ > MAX_LINE_BYTES) {
      // Reported at once, even if the newline never comes; the rest of the line is dropped as it arrives.
      discarding_ = true;
      pending_.clear();
      head_ = scanned_ = 0;
      return too_long();
    }
    if (ended_) {
      const std::size_t rest = pending_.size() - head_;
      buffer.append(pending_, head_, rest);
      pending_.clear();
      head_ = scanned_ = 0;
      discarding_ = false;
      return rest;
    }
    if (head_ > 0) {
      pending_.erase(0, head_);
      scanned_ -= head_;
      head_ = 0;
    }
    const std::size_t old_size = pending_.size();
    pending_.resize(old_size + READ_CHUNK);
    ssize_t got = ::read(fd_, pending_.data() + old_size, READ_CHUNK);
    const int error = errno;
    pending_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (error == EINTR) continue;
      return std::unexpected(ReadError{ReadError::Kind::Input, std::system_category().message(error)});
    }
    if (got == 0) ended_ = true;
  }
}

}  // namespace sorvane_cli::console
