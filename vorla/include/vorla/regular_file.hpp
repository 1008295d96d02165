#pragma once
// Reading files that must be regular files. A FIFO or a device named where a track or a
// description is expected would block open() or read() for ever, and loading holds the engine
// lock: such paths are opened without blocking and refused before anything is read.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vorla {

// An open file descriptor, closed when this goes.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

struct RegularFile {
  FileDescriptor descriptor;  // blocking reads, close-on-exec
  std::uint64_t size = 0;     // as reported when opened; 0 for files that do not report one
};

// Opens `path` for reading. A directory is refused with "Is a directory", anything else that is
// not a regular file with "not a regular file", a path holding a NUL byte (which the system
// would cut short) with "the path holds a NUL byte"; other failures carry the system's text.
std::expected<RegularFile, std::string> open_regular_file(const std::filesystem::path& path);

struct ReadFileError {
  bool too_large = false;  // the file holds more than the limit
  std::string message;     // the system's text, or empty when too large
};

// The whole of a regular file, read in chunks of `chunk_bytes`. More than `max_bytes` is refused
// before reading when the file reports its size, and as soon as reading goes past the limit for a
// file that grows or reports no size.
std::expected<std::string, ReadFileError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes, std::size_t chunk_bytes);

}  // namespace vorla
