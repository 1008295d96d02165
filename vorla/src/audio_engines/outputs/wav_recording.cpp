// The WAV recording of the wav output: the file format, the header rewritten after every append,
// and the segments a rate change starts.
#include "wav_recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio_engines/log_target.hpp"
#include "vorla/audio_engines/float_wav_header.hpp"
#include "support/float_format.hpp"
#include "support/logging.hpp"

namespace vorla::audio_engines {

namespace {

constexpr std::string_view TARGET = OUTPUT_LOG_TARGET;

std::string errno_text(int error) { return std::system_category().message(error); }

// One 32-bit float stereo WAV file (vorla/audio_engines/float_wav_header.hpp). Frames are
// appended after the header; the header is
// rewritten after every append, so it never claims more frames than the file holds, whenever
// the process ends, even by SIGKILL.
class WavFile {
 public:
  static constexpr std::size_t HEADER_BYTES = FLOAT_WAV_HEADER_BYTES;
  static constexpr std::size_t FRAME_BYTES = FLOAT_WAV_FRAME_BYTES;
  static constexpr std::uint64_t MAX_FRAMES = FLOAT_WAV_MAX_FRAMES;

  // Creates (or replaces) a regular file at `path`. Anything else there (a FIFO, a device) is
  // refused: opening a FIFO for writing would block until a reader came. The header is written
  // to a file beside it that is then renamed over `path`, so whoever watches `path` never sees it
  // empty or without a header.
  static std::expected<WavFile, std::string> create(const std::string& path, int sample_rate) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
      return std::unexpected(std::string("not a regular file"));
    }
    const std::string partial = path + ".partial";
    if (auto file = open_regular(partial, sample_rate); file) {
      if (::rename(partial.c_str(), path.c_str()) == 0) return file;
      ::unlink(partial.c_str());
    }
    // A directory we may not create in can still hold a file we may write: write it in place.
    return open_regular(path, sample_rate);
  }

  WavFile(WavFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), sample_rate_(other.sample_rate_), frames_(other.frames_) {}
  WavFile& operator=(WavFile&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      sample_rate_ = other.sample_rate_;
      frames_ = other.frames_;
    }
    return *this;
  }
  ~WavFile() { close(); }

  int sample_rate() const { return sample_rate_; }
  std::uint64_t frames() const { return frames_; }

  // Appends `count` frames. On a failure the file keeps the whole frames that reached it, the
  // header says exactly that many, and the reason is returned.
  std::expected<void, std::string> append(const float* frames, std::uint32_t count) {
    if (frames_ + count > MAX_FRAMES) return std::unexpected(std::string("the file reached the WAV size limit of 4 GiB"));
    const auto* bytes = reinterpret_cast<const char*>(frames);
    const std::size_t size = static_cast<std::size_t>(count) * FRAME_BYTES;
    const off_t start = static_cast<off_t>(HEADER_BYTES + frames_ * FRAME_BYTES);
    std::size_t done = 0;
    int failure = 0;
    while (done < size) {
      ssize_t wrote = ::pwrite(fd_, bytes + done, size - done, start + static_cast<off_t>(done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      if (wrote == 0) {
        failure = ENOSPC;
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
    const std::uint64_t whole = done / FRAME_BYTES;
    if (auto written = write_header(frames_ + whole); !written) {
      // The header on disk still counts the frames before this append: cut the file back to them.
      (void)::ftruncate(fd_, static_cast<off_t>(HEADER_BYTES + frames_ * FRAME_BYTES));
      return std::unexpected(written.error());
    }
    frames_ += whole;
    if (failure != 0) {
      // Drop the bytes of a partly written frame, so the data ends where the header says.
      (void)::ftruncate(fd_, static_cast<off_t>(HEADER_BYTES + frames_ * FRAME_BYTES));
      return std::unexpected(errno_text(failure));
    }
    return {};
  }

 private:
  WavFile(int fd, int sample_rate) : fd_(fd), sample_rate_(sample_rate) {}

  // Opens `path` for writing without blocking on a FIFO, refuses anything but a regular file,
  // empties it and writes a header for no frames.
  static std::expected<WavFile, std::string> open_regular(const std::string& path, int sample_rate) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      // A FIFO without a reader refuses a non-blocking writer with ENXIO.
      return std::unexpected(errno == ENXIO ? std::string("not a regular file") : errno_text(errno));
    }
    WavFile file(fd, sample_rate);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(errno_text(errno));
    }
    if (::ftruncate(fd, 0) != 0) return std::unexpected(errno_text(errno));
    if (auto written = file.write_header(0); !written) return std::unexpected(written.error());
    return file;
  }

  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::expected<void, std::string> write_header(std::uint64_t frames) {
    const auto header = float_wav_header(frames, sample_rate_);
    std::size_t done = 0;
    while (done < header.size()) {
      ssize_t wrote = ::pwrite(fd_, header.data() + done, header.size() - done, static_cast<off_t>(done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return std::unexpected(errno_text(wrote < 0 ? errno : ENOSPC));
      done += static_cast<std::size_t>(wrote);
    }
    return {};
  }

  int fd_ = -1;
  int sample_rate_ = 0;
  std::uint64_t frames_ = 0;
};

}  // namespace

class WavRecording {
 public:
  static std::expected<std::shared_ptr<WavRecording>, OutputError> open(const std::string& path, int sample_rate) {
    // Never destroyed: a clock thread may still be writing while the process exits.
    static auto* registry = new Registry();
    std::shared_ptr<WavRecording> recording;
    {
      std::lock_guard lock(registry->mutex);
      if (auto found = registry->open.find(path); found != registry->open.end()) {
        recording = found->second;
      } else {
        auto file = WavFile::create(path, sample_rate);
        if (!file) return std::unexpected(open_error(path, file.error()));
        recording = std::shared_ptr<WavRecording>(new WavRecording(path, std::move(*file)));
        registry->open.emplace(path, recording);
        return recording;
      }
    }
    if (auto used = recording->use_rate(sample_rate); !used) return std::unexpected(used.error());
    return recording;
  }

  // Makes the frames written from now on go to a file at `sample_rate`. On failure the
  // recording goes on in its current file, at its current rate.
  std::expected<void, OutputError> use_rate(int sample_rate) {
    std::lock_guard lock(mutex_);
    if (!file_ || file_->sample_rate() == sample_rate) return {};
    const std::string next = segment_path(segment_ + 1);
    auto file = WavFile::create(next, sample_rate);
    if (!file) return std::unexpected(open_error(next, file.error()));
    file_ = std::move(*file);
    ++segment_;
    support::log::info(TARGET, "WAV output: recording goes on at {} Hz in {}", sample_rate, next);
    return {};
  }

  void write(const float* frames, std::uint32_t count) {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    if (auto appended = file_->append(frames, count); !appended) {
      support::log::error(TARGET, "WAV output: {}; recording stopped", appended.error());
      file_.reset();
    }
  }

 private:
  struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<WavRecording>> open;
  };
  WavRecording(std::string path, WavFile file) : path_(std::move(path)), file_(std::move(file)) {}

  static OutputError open_error(const std::string& path, const std::string& reason) {
    return OutputError{fmt::format("cannot open WAV output {}: {}", path, reason)};
  }

  std::string segment_path(unsigned segment) const {
    std::filesystem::path path(path_);
    std::filesystem::path name = path.stem();
    name += fmt::format(".{}", segment);
    name += path.extension();
    return path.parent_path().empty() ? name.string() : (path.parent_path() / name).string();
  }

  const std::string path_;
  std::mutex mutex_;  // the clock thread writes, the owning thread changes the rate
  std::optional<WavFile> file_;  // empty once recording stopped
  unsigned segment_ = 0;
};

std::expected<std::shared_ptr<WavRecording>, OutputError> open_wav_recording(const std::string& path, int sample_rate) {
  return WavRecording::open(path, sample_rate);
}

std::expected<void, OutputError> use_wav_rate(WavRecording& recording, int sample_rate) {
  return recording.use_rate(sample_rate);
}

void write_wav_frames(WavRecording& recording, const float* frames, std::uint32_t count) {
  recording.write(frames, count);
}

}  // namespace vorla::audio_engines
