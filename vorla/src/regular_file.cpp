/*
 * Opens a path only if it leads to a regular file, and reads such a file whole up to a byte limit.
 * FileDescriptor owns the descriptor throughout, so each early return closes it.
 */
#include "vorla/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace vorla {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test, a self-move would close the descriptor and lose it. Elsewhere -1 marks the
  // source as empty, so only one owner closes.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path) {
  // c_str() ends at the first NUL for open, which would then open a different, shorter path.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL byte"));
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (descriptor.get() < 0) return std::unexpected(system_text(errno));
  struct stat status {};
  // Asks about the open descriptor, not the path, so the answer holds for the file being read even
  // if the path is replaced meanwhile.
  if (::fstat(descriptor.get(), &status) != 0) return std::unexpected(system_text(errno));
  if (S_ISDIR(status.st_mode)) return std::unexpected(system_text(EISDIR));
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
  // Our own descriptor, not shared with anyone: plain blocking reads from here on.
  int flags = ::fcntl(descriptor.get(), F_GETFL);
  if (flags < 0 || ::fcntl(descriptor.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(system_text(errno));
  }
  return RegularFile{std::move(descriptor), static_cast<std::uint64_t>(status.st_size < 0 ? 0 : status.st_size)};
}

std::expected<std::string, ReadFileError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes, std::size_t chunk_bytes) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(ReadFileError{false, std::move(file.error())});
  if (file->size > max_bytes) return std::unexpected(ReadFileError{true, {}});
  // A read of 0 bytes returns 0, which the loop would take for the end of the file.
  if (chunk_bytes == 0) chunk_bytes = 1;
  std::string text;
  text.reserve(static_cast<std::size_t>(file->size));
  auto buffer = std::make_unique_for_overwrite<char[]>(chunk_bytes);
  while (true) {
    ssize_t got = ::read(file->descriptor.get(), buffer.get(), chunk_bytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFileError{false, system_text(errno)});
    }
    if (got == 0) return text;
    // The file may grow after its size was taken, so the limit is checked again for each chunk.
    // With a limit of 10 and 8 bytes held, a read of 3 is refused. The text never exceeds the
    // limit, so the subtraction cannot wrap.
    if (static_cast<std::size_t>(got) > max_bytes - text.size()) return std::unexpected(ReadFileError{true, {}});
    text.append(buffer.get(), static_cast<std::size_t>(got));
  }
}

}  // namespace vorla
