#include "vorla/wav_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/quote.hpp"

namespace vorla {
namespace {

// libsndfile keeps the reason for a failed open in one process-wide slot: opening and reading
// that slot happen together under this lock. Decoding itself runs unlocked.
std::mutex open_mutex;

struct Encoding {
  SampleFormat sample_format;
  std::uint16_t bits;
  std::size_t bytes;  // per sample in the file
};

std::optional<Encoding> encoding_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return Encoding{SampleFormat::Int, 8, 1};
    case SF_FORMAT_PCM_16: return Encoding{SampleFormat::Int, 16, 2};
    case SF_FORMAT_PCM_24: return Encoding{SampleFormat::Int, 24, 3};
    case SF_FORMAT_PCM_32: return Encoding{SampleFormat::Int, 32, 4};
    case SF_FORMAT_FLOAT: return Encoding{SampleFormat::Float, 32, 4};
    case SF_FORMAT_DOUBLE: return Encoding{SampleFormat::Float, 64, 8};
    default: return std::nullopt;
  }
}

bool is_wav_container(int format) {
  int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
}

// Chunks walked before the data chunk at most; real files have a handful.
constexpr int MAX_CHUNKS_BEFORE_DATA = 64;
constexpr std::uint64_t UNKNOWN_SIZE = 0xFFFFFFFFu;

bool read_at(int fd, unsigned char* out, std::size_t count, std::uint64_t offset) {
  return ::pread(fd, out, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
}

// The byte count the data chunk's header declares, read from the chunk list (RIFF and RIFX, and
// RF64 through its ds64 chunk). libsndfile reports only the frames present, so a file cut short
// is seen only here. Nothing when the header declares no usable size (writers that did not know
// it put 0 or 0xFFFFFFFF) or the chunk list cannot be followed.
std::optional<std::uint64_t> declared_data_bytes(int fd, std::uint64_t file_size) {
  std::array<unsigned char, 12> riff{};
  if (!read_at(fd, riff.data(), riff.size(), 0)) return std::nullopt;
  auto id_is = [](const unsigned char* id, std::string_view name) { return std::memcmp(id, name.data(), 4) == 0; };
  const bool big_endian = id_is(riff.data(), "RIFX");
  const bool rf64 = id_is(riff.data(), "RF64") || id_is(riff.data(), "BW64");
  if (!(id_is(riff.data(), "RIFF") || big_endian || rf64) || !id_is(riff.data() + 8, "WAVE")) return std::nullopt;
  auto number = [big_endian](const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      value |= static_cast<std::uint64_t>(bytes[big_endian ? count - 1 - i : i]) << (8 * i);
    }
    return value;
  };

  std::optional<std::uint64_t> ds64_data_bytes;
  std::uint64_t offset = riff.size();
  for (int chunk = 0; chunk < MAX_CHUNKS_BEFORE_DATA && offset + 8 <= file_size; ++chunk) {
    std::array<unsigned char, 8> header{};
    if (!read_at(fd, header.data(), header.size(), offset)) return std::nullopt;
    std::uint64_t size = number(header.data() + 4, 4);
    if (rf64 && id_is(header.data(), "ds64") && size >= 16) {
      std::array<unsigned char, 16> body{};
      if (!read_at(fd, body.data(), body.size(), offset + 8)) return std::nullopt;
      ds64_data_bytes = number(body.data() + 8, 8);
    } else if (id_is(header.data(), "data")) {
      if (rf64 && size == UNKNOWN_SIZE) return ds64_data_bytes;
      if (size == 0 || size == UNKNOWN_SIZE) return std::nullopt;
      return size;
    }
    offset += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Reads a file through one block kept in memory, so that walking many small chunks costs a
// system call per block rather than per chunk.
class BlockReader {
 public:
  BlockReader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}
  bool read(std::uint64_t offset, unsigned char* out, std::size_t count) {
    if (offset + count > file_size_) return false;
    if (offset < start_ || offset + count > start_ + length_) {
      const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), file_size_ - offset));
      const ssize_t got = ::pread(fd_, block_.data(), wanted, static_cast<off_t>(offset));
      if (got < static_cast<ssize_t>(count)) return false;
      start_ = offset;
      length_ = static_cast<std::size_t>(got);
    }
    std::memcpy(out, block_.data() + (offset - start_), count);
    return true;
  }

 private:
  int fd_;
  std::uint64_t file_size_;
  std::array<unsigned char, 64 * 1024> block_{};
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

bool id_is(const unsigned char* id, std::string_view name) { return std::memcmp(id, name.data(), 4) == 0; }

constexpr std::uint64_t RIFF_HEADER_BYTES = 12;

// What the first 12 bytes say of a WAV file's chunk list: the byte order of its sizes, and
// whether it is RF64 (whose sizes may live in its ds64 chunk).
struct RiffKind {
  bool big_endian = false;
  bool rf64 = false;
  std::uint64_t number(const unsigned char* bytes) const {
    std::uint64_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint64_t>(bytes[big_endian ? 3 - i : i]) << (8 * i);
    return value;
  }
};

std::optional<RiffKind> riff_of(BlockReader& file) {
  std::array<unsigned char, RIFF_HEADER_BYTES> riff{};
  if (!file.read(0, riff.data(), riff.size())) return std::nullopt;
  const RiffKind kind{id_is(riff.data(), "RIFX"), id_is(riff.data(), "RF64") || id_is(riff.data(), "BW64")};
  if (!(id_is(riff.data(), "RIFF") || kind.big_endian || kind.rf64) || !id_is(riff.data() + 8, "WAVE")) {
    return std::nullopt;
  }
  return kind;
}

// libsndfile (1.2.0) never finishes reading a LIST chunk one of whose sub-chunks claims 2 GiB or
// more: its count of the bytes read wraps around and it reads the same sub-chunk again, for ever,
// holding the album load (and the engine) with it. No real header holds a sub-chunk that large,
// so such a file is refused before libsndfile sees it; the reason says which sub-chunk.
std::optional<std::string> endless_list_chunk(int fd, std::uint64_t file_size) {
  BlockReader file(fd, file_size);
  const auto riff = riff_of(file);
  if (!riff) return std::nullopt;
  constexpr std::uint64_t LARGEST_SUB_CHUNK = 0x7FFFFFFF;
  std::array<unsigned char, 8> header{};
  for (std::uint64_t offset = RIFF_HEADER_BYTES; file.read(offset, header.data(), header.size());) {
    const std::uint64_t size = riff->number(header.data() + 4);
    if (id_is(header.data(), "data") && riff->rf64 && size == UNKNOWN_SIZE) return std::nullopt;  // its size is in ds64
    if (id_is(header.data(), "LIST")) {
      // Sub-chunks: a 4-byte id and, but for the markers INFO and adtl, a 4-byte size. libsndfile
      // reads a sub-chunk that starts before the end of the LIST whole, its id and size running
      // on past that end if they do, so they are read here too.
      const std::uint64_t end = std::min(offset + 8 + size, file_size);
      std::array<unsigned char, 4> word{};
      for (std::uint64_t at = offset + 8; at < end && file.read(at, word.data(), word.size());) {
        at += 4;
        if (id_is(word.data(), "INFO") || id_is(word.data(), "adtl")) continue;
        std::array<unsigned char, 4> sub_size{};
        if (!file.read(at, sub_size.data(), sub_size.size())) break;
        const std::uint64_t claimed = riff->number(sub_size.data());
        if (claimed > LARGEST_SUB_CHUNK) {
          return fmt::format("its LIST chunk holds a sub-chunk {} of {} bytes, more than a header can hold",
                             support::quoted_value(std::string_view(reinterpret_cast<const char*>(word.data()), 4),
                                                   support::InvalidUtf8::hex_escape),
                             claimed);
        }
        at += 4 + claimed + (claimed & 1);
      }
    }
    offset += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Chunks counted at most when explaining a file the decoder refused.
constexpr std::uint64_t MAX_CHUNKS_COUNTED = std::uint64_t{1} << 20;
// More chunks than this before the data chunk is far beyond any real file; libsndfile stops
// looking after a few thousand and reports the data chunk missing.
constexpr std::uint64_t MANY_CHUNKS = 1000;

// Why the decoder refused a RIFF file whose data chunk lies behind a crowd of chunks (JUNK
// padding repeated, say), or nothing when that is not the reason.
std::optional<std::string> crowded_chunks(int fd, std::uint64_t file_size) {
  BlockReader file(fd, file_size);
  const auto riff = riff_of(file);
  if (!riff) return std::nullopt;
  std::array<unsigned char, 8> header{};
  std::uint64_t chunks = 0;
  for (std::uint64_t offset = RIFF_HEADER_BYTES; file.read(offset, header.data(), header.size()); ++chunks) {
    if (chunks == MAX_CHUNKS_COUNTED) {
      return "Error in WAV file. More than " + std::to_string(MAX_CHUNKS_COUNTED) +
             " chunks come before any 'data' chunk: too many to look through (a WAV file has a handful)";
    }
    if (id_is(header.data(), "data")) {
      if (chunks <= MANY_CHUNKS) return std::nullopt;
      return "Error in WAV file. " + std::to_string(chunks) +
             " chunks come before the 'data' chunk: too many to look through (a WAV file has a handful)";
    }
    const std::uint64_t size = riff->number(header.data() + 4);
    offset += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto endless = endless_list_chunk(opened->descriptor.get(), opened->size)) {
    return std::unexpected(std::move(*endless));
  }
  SF_INFO info{};
  std::unique_ptr<SNDFILE, Closer> file;
  // libsndfile gets a descriptor of its own: it closes the one it is given when an open fails,
  // whatever it was told, and ours stays open for reading the chunk list.
  const int for_decoder = ::fcntl(opened->descriptor.get(), F_DUPFD_CLOEXEC, 0);
  if (for_decoder < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string refused;
  {
    std::lock_guard lock(open_mutex);
    file.reset(sf_open_fd(for_decoder, SFM_READ, &info, SF_TRUE));
    if (!file) refused = sf_strerror(nullptr);
  }
  if (!file) {
    if (auto crowded = crowded_chunks(opened->descriptor.get(), opened->size)) refused = std::move(*crowded);
    return std::unexpected(std::move(refused));
  }
  if (!is_wav_container(info.format)) return std::unexpected(std::string("the file is not a WAV file"));
  auto encoding = encoding_of(info.format);
  if (!encoding) return std::unexpected(std::string("the WAV sample encoding is neither PCM nor float"));
  if (info.channels < 1 || info.channels > INT16_MAX || info.samplerate < 1) {
    return std::unexpected(std::string("the WAV format has no channels or no sample rate"));
  }

  WavFormat format;
  format.sample_format = encoding->sample_format;
  format.sample_rate = info.samplerate;
  format.bits_per_sample = encoding->bits;
  format.channels = static_cast<std::int16_t>(info.channels);
  // A header may promise more than the file holds; never size buffers from a lie.
  const std::uint64_t file_size = opened->size;
  const std::uint64_t frame_bytes = encoding->bytes * static_cast<std::uint64_t>(info.channels);
  const auto by_size = static_cast<std::size_t>(file_size / frame_bytes);
  format.frames = info.frames < 0 ? 0 : std::min(static_cast<std::size_t>(info.frames), by_size);
  format.declared_frames = format.frames;
  if (auto declared = declared_data_bytes(opened->descriptor.get(), file_size)) {
    std::uint64_t frames = *declared / frame_bytes + (*declared % frame_bytes != 0 ? 1 : 0);
    format.declared_frames = std::max(format.frames, static_cast<std::size_t>(frames));
  }
  return WavReader(std::move(opened->descriptor), std::move(file), format);
}

std::expected<std::size_t, std::string> WavReader::finish_read(sf_count_t got) {
  if (got <= 0 && sf_error(file_.get()) != SF_ERR_NO_ERROR) {
    return std::unexpected(std::string(sf_strerror(file_.get())));
  }
  return got < 0 ? 0 : static_cast<std::size_t>(got);
}

std::expected<std::size_t, std::string> WavReader::read_frames(std::span<std::int16_t> out) {
  auto frames = static_cast<sf_count_t>(out.size() / static_cast<std::size_t>(format_.channels));
  return finish_read(sf_readf_short(file_.get(), out.data(), frames));
}

std::expected<std::size_t, std::string> WavReader::read_frames(std::span<std::int32_t> out) {
  auto frames = static_cast<sf_count_t>(out.size() / static_cast<std::size_t>(format_.channels));
  return finish_read(sf_readf_int(file_.get(), out.data(), frames));
}

std::expected<std::size_t, std::string> WavReader::read_frames(std::span<float> out) {
  auto frames = static_cast<sf_count_t>(out.size() / static_cast<std::size_t>(format_.channels));
  return finish_read(sf_readf_float(file_.get(), out.data(), frames));
}

std::expected<void, std::string> WavReader::seek(std::size_t frame) {
  if (sf_seek(file_.get(), static_cast<sf_count_t>(frame), SEEK_SET) != static_cast<sf_count_t>(frame)) {
    return std::unexpected(std::string(sf_strerror(file_.get())));
  }
  return {};
}

}  // namespace vorla
