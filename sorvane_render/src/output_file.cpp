/*
 * Writes rendered stereo audio to a hidden temporary file beside the target and gives it the
 * target's name only once it is complete. The calls go create, start, any number of writes, then
 * commit; an object dropped before a successful commit removes its temporary file. WAV bytes are
 * placed directly through the descriptor, while FLAC and Ogg go through libsndfile, which takes
 * the descriptor over. Ogg files get one more pass after encoding so that equal renders give equal
 * bytes.
 */
#include "sorvane_render/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text_numbers.hpp"
#include "vorla/audio_engines/float_wav_header.hpp"

namespace sorvane_render {
namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

static_assert(std::endian::native == std::endian::little, "WAV samples are written as the machine holds them");

using vorla::audio_engines::float_wav_header;
constexpr std::size_t WAV_HEADER_BYTES = vorla::audio_engines::FLOAT_WAV_HEADER_BYTES;
constexpr std::size_t WAV_FRAME_BYTES = vorla::audio_engines::FLOAT_WAV_FRAME_BYTES;
constexpr std::uint64_t WAV_MAX_FRAMES = vorla::audio_engines::FLOAT_WAV_MAX_FRAMES;

// All of `bytes` at `offset`, or the system's reason.
std::expected<void, std::string> write_at(int fd, const void* bytes, std::size_t size, off_t offset) {
  // pwrite may take only part of the bytes, so the loop goes on from where it stopped, in the
  // buffer and in the file alike.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::pwrite(fd, static_cast<const char*>(bytes) + done, size - done, offset + static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would loop for ever, so it is reported as a full disk.
    if (wrote <= 0) return std::unexpected(errno_text(wrote < 0 ? errno : ENOSPC));
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

int sndfile_format(OutputKind kind) {
  switch (kind) {
    case OutputKind::Wav: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    case OutputKind::Flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    case OutputKind::Ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  }
  return 0;
}

// The permissions a newly created file gets under the process's umask.
mode_t created_file_mode() {
  // The mask can only be read by setting it, so the next call puts it back. A mask of 022 gives
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, no reflection, starting from 0.
std::uint32_t ogg_crc(const unsigned char* data, std::size_t size) {
  // Built on the first call and kept. Each entry is the remainder of one byte after its eight
  // shifts, so the loop below can take a byte at a time.
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
      entries[i] = r;
    }
    return entries;
  }();
  std::uint32_t crc = 0;
  for (std::size_t k = 0; k < size; ++k) crc = (crc << 8) ^ table[((crc >> 24) ^ data[k]) & 0xFF];
  return crc;
}

// The encoder numbers its one logical stream at random, so two renders of the same walk would
// differ in those four bytes of every page. Each page gets the same fixed serial number and its
// checksum again, one page in memory at a time.
std::expected<void, std::string> fix_ogg_serial(const std::filesystem::path& path) {
  constexpr std::uint32_t SERIAL = 0x536F7276;  // any fixed value does
  // Opened by path because the encoder has already closed its own descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::vector<unsigned char> page;
  off_t offset = 0;
  std::expected<void, std::string> result;
  while (true) {
    unsigned char header[27];
    const ssize_t got = ::pread(fd, header, sizeof header, offset);
    // Nothing left exactly where a page would start is the normal end; a part of a header is an
    // error.
    if (got == 0) break;
    if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "OggS", 4) != 0) {
      result = std::unexpected(std::string("the encoder wrote no Ogg page where one was due"));
      break;
    }
    // Byte 26 counts the entries of the table that follows the 27 fixed bytes. That table has to
    // be read before the size of the body is known, hence the reads in steps.
    const std::size_t segments = header[26];
    page.resize(sizeof header + segments);
    if (::pread(fd, page.data(), page.size(), offset) != static_cast<ssize_t>(page.size())) {
      result = std::unexpected(std::string("short Ogg page"));
      break;
    }
    std::size_t body = 0;
    // Each entry is the length of one segment: 255, 255 and 10 make a body of 520 bytes.
    for (std::size_t k = 0; k < segments; ++k) body += page[sizeof header + k];
    page.resize(sizeof header + segments + body);
    if (::pread(fd, page.data(), page.size(), offset) != static_cast<ssize_t>(page.size())) {
      result = std::unexpected(std::string("short Ogg page"));
      break;
    }
    // Bytes 14 to 17 hold the serial number, lowest byte first.
    for (int k = 0; k < 4; ++k) page[14 + k] = static_cast<unsigned char>(SERIAL >> (8 * k));
    // The checksum is defined over the page with its own field zeroed, so this comes after the new
    // serial number and before the sum.
    std::fill_n(page.begin() + 22, 4, 0);
    const std::uint32_t crc = ogg_crc(page.data(), page.size());
    for (int k = 0; k < 4; ++k) page[22 + k] = static_cast<unsigned char>(crc >> (8 * k));
    // The last changed byte is 25, so the segment table and body need not be written again.
    if (::pwrite(fd, page.data(), 26, offset) != 26) {
      result = std::unexpected(errno_text(errno));
      break;
    }
    offset += static_cast<off_t>(page.size());
  }
  // A failed close is reported only when nothing failed earlier, so that the first reason is kept.
  if (::close(fd) != 0 && result) result = std::unexpected(errno_text(errno));
  return result;
}

}  // namespace

std::expected<OutputKind, std::string> output_kind_for(const std::filesystem::path& path) {
  const std::string extension = detail::lower_extension(path);
  if (extension == ".wav") return OutputKind::Wav;
  if (extension == ".flac") return OutputKind::Flac;
  if (extension == ".ogg") return OutputKind::Ogg;
  return std::unexpected(fmt::format("{}: unsupported output extension \"{}\" (.wav, .flac or .ogg)", path.string(),
                                     extension));
}

OutputFile::OutputFile(std::filesystem::path path, std::filesystem::path temporary, int fd, OutputKind kind)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd), kind_(kind) {}

// The source is left without handles and marked as committed, so its destructor does not delete
// the temporary file that now belongs to this object.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      sound_(std::exchange(other.sound_, nullptr)),
      committed_(std::exchange(other.committed_, true)) {}

OutputFile::~OutputFile() { discard(); }

// `committed_` means that nothing is left to clean up, so a second call does nothing. Once
// libsndfile owns the descriptor `fd_` is -1, and it is closed only through `sound_`. The file at
// the target path is not touched.
void OutputFile::discard() noexcept {
  if (committed_) return;
  if (sound_ != nullptr) sf_close(sound_);
  if (fd_ >= 0) ::close(fd_);
  sound_ = nullptr;
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  committed_ = true;
}

std::expected<OutputFile, std::string> OutputFile::create(const std::filesystem::path& path, OutputKind kind) {
  std::error_code error;
  // Found now rather than by the rename after a whole render. An error from the test itself is
  // passed over, and creating the file below reports what is wrong.
  if (std::filesystem::is_directory(path, error)) return std::unexpected(fmt::format("{}: is a directory", path.string()));
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // "out/walk.flac" gives "out/.walk.flac.XXXXXX". Being in the same directory keeps the later
  // rename within one file system.
  std::string pattern = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp writes the chosen name over the X's, so it needs a buffer that can be changed and ends
  // in a null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(fmt::format("{}: cannot write: {}", path.string(), errno_text(errno)));
  std::filesystem::path temporary(name.data());
  // mkstemp makes the file readable by its owner only; the finished file should have ordinary
  // permissions.
  if (::fchmod(fd, created_file_mode()) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("{}: cannot write: {}", path.string(), errno_text(saved)));
  }
  return OutputFile(path, std::move(temporary), fd, kind);
}

// Called by start with no frames yet, to fill the space, and by commit with the final count. It
// writes at offset 0 and does not disturb the samples.
std::expected<void, std::string> OutputFile::write_wav_header() {
  const auto header = float_wav_header(wav_frames_, sample_rate_);
  if (auto wrote = write_at(fd_, header.data(), header.size(), 0); !wrote) {
    return std::unexpected(fmt::format("{}: write failed: {}", temporary_.string(), wrote.error()));
  }
  return {};
}

std::expected<void, std::string> OutputFile::start(int sample_rate) {
  // Kept because commit writes the WAV header again.
  sample_rate_ = sample_rate;
  if (kind_ == OutputKind::Wav) return write_wav_header();
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 2;
  info.format = sndfile_format(kind_);
  sound_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_TRUE);
  if (sound_ == nullptr) return std::unexpected(fmt::format("{}: {}", path_.string(), sf_strerror(nullptr)));
  fd_ = -1;  // the sound file closes it
  // No PEAK chunk: it carries the time of writing, and the same render must give the same bytes.
  sf_command(sound_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  // Full scale saturates instead of wrapping round in the 24-bit encoding.
  sf_command(sound_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return {};
}

std::expected<void, std::string> OutputFile::write(std::span<const float> interleaved) {
  if (kind_ == OutputKind::Wav) {
    const std::uint64_t frames = interleaved.size() / 2;
    // Checked before writing, so a block that would not fit leaves the file and the count as they
    // were.
    if (wav_frames_ + frames > WAV_MAX_FRAMES) {
      return std::unexpected(fmt::format("{}: write failed: a WAV file holds at most {} frames", temporary_.string(),
                                         WAV_MAX_FRAMES));
    }
    const auto offset = static_cast<off_t>(WAV_HEADER_BYTES + wav_frames_ * WAV_FRAME_BYTES);
    if (auto wrote = write_at(fd_, interleaved.data(), frames * WAV_FRAME_BYTES, offset); !wrote) {
      return std::unexpected(fmt::format("{}: write failed: {}", temporary_.string(), wrote.error()));
    }
    // Counted only after the whole block is written, so the header and the next offset cover
    // complete blocks alone.
    wav_frames_ += frames;
    return {};
  }
  const auto frames = static_cast<sf_count_t>(interleaved.size() / 2);
  if (sf_writef_float(sound_, interleaved.data(), frames) != frames) {
    return std::unexpected(fmt::format("{}: write failed: {}", temporary_.string(), sf_strerror(sound_)));
  }
  return {};
}

// A failure at any step leaves `committed_` false, so the temporary file is still removed later
// and the target keeps its old content.
std::expected<void, std::string> OutputFile::commit() {
  if (kind_ == OutputKind::Wav && fd_ >= 0) {
    if (auto written = write_wav_header(); !written) return written;
    const int closed = ::close(fd_);
    // Cleared before the result is looked at, so that discard does not close the same descriptor
    // again after a failure.
    fd_ = -1;
    if (closed != 0) return std::unexpected(fmt::format("{}: {}", temporary_.string(), errno_text(errno)));
  }
  if (sound_ != nullptr) {
    sf_write_sync(sound_);
    const int closed = sf_close(sound_);
    sound_ = nullptr;
    // The handle is gone by now, so the message is looked up from the returned number.
    if (closed != 0) return std::unexpected(fmt::format("{}: {}", temporary_.string(), sf_error_number(closed)));
  }
  // The pages are all in the file only after the close above, and the rename must wait until they
  // are rewritten.
  if (kind_ == OutputKind::Ogg) {
    if (auto fixed = fix_ogg_serial(temporary_); !fixed) {
      return std::unexpected(fmt::format("{}: {}", temporary_.string(), fixed.error()));
    }
  }
  // Replaces an existing target in one step, so a reader finds either the old file or the finished
  // one.
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return std::unexpected(fmt::format("{}: cannot rename the finished file: {}", path_.string(), errno_text(errno)));
  }
  committed_ = true;
  return {};
}

}  // namespace sorvane_render
