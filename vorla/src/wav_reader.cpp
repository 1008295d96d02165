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
//
// The LIST chunks to check are the ones libsndfile parses, and it does not go chunk by chunk: a
// LIST can leave it short of or past the LIST's declared end (a 'data' marker inside backs out 4
// bytes, a sub-chunk header that runs past the end is read whole, a LIST of 8 bytes or fewer moves
// by its size less 4), and an unprintable chunk id at an unaligned place moves it back 3 bytes. So
// this walk moves as libsndfile's header parser does (wav.c for RIFF and RIFX, rf64.c for RF64),
// keeping its two positions: where the next header byte is read, and how far the file was read
// (what libsndfile's alignment and end checks look at).
class HeaderWalk {
 public:
  HeaderWalk(BlockReader& file, std::uint64_t file_size, RiffKind kind)
      : file_(file), size_(static_cast<std::int64_t>(file_size)), kind_(kind) {}

  std::optional<std::string> run() { return kind_.rf64 ? run_rf64() : run_riff(); }

 private:
  static constexpr std::uint32_t LARGEST_SUB_CHUNK = 0x7FFFFFFF;
  // Far more chunks than any header has; every step moves forward, this only bounds the cost.
  static constexpr int MAX_STEPS = 1 << 20;

  struct Chunk {
    std::array<unsigned char, 4> id{};
    std::uint32_t size = 0;
  };

  // A short read yields zeros and moves nothing, as libsndfile's does.
  bool read(unsigned char* out, std::size_t count) {
    std::memset(out, 0, count);
    if (at_ < 0 || at_ + static_cast<std::int64_t>(count) > size_ ||
        !file_.read(static_cast<std::uint64_t>(at_), out, count)) {
      return false;
    }
    at_ += static_cast<std::int64_t>(count);
    read_to_ = std::max(read_to_, at_);
    return true;
  }
  std::array<unsigned char, 4> id() {
    std::array<unsigned char, 4> bytes{};
    read(bytes.data(), bytes.size());
    return bytes;
  }
  std::uint32_t number() {
    std::array<unsigned char, 4> bytes{};
    return read(bytes.data(), bytes.size()) ? static_cast<std::uint32_t>(kind_.number(bytes.data())) : 0;
  }
  Chunk chunk() {
    Chunk c;
    c.id = id();
    c.size = number();
    return c;
  }
  // libsndfile's relative skips take a 32-bit count, so a size of 2 GiB or more moves back; a
  // skip to before the start of the file is ignored.
  void skip(std::uint32_t count) {
    const std::int64_t to = at_ + static_cast<std::int32_t>(count);
    if (to < 0) return;
    at_ = to;
    read_to_ = std::max(read_to_, at_);
  }
  static bool zero(const std::array<unsigned char, 4>& bytes) { return bytes == std::array<unsigned char, 4>{}; }
  static bool printable(const std::array<unsigned char, 4>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b >= 0x20 && b < 0x7F; });
  }
  bool at_end() const { return read_to_ >= size_ - 4; }

  static std::string too_big(const std::array<unsigned char, 4>& sub_id, std::uint32_t claimed) {
    return fmt::format("its LIST chunk holds a sub-chunk {} of {} bytes, more than a header can hold",
                       support::quoted_value(std::string_view(reinterpret_cast<const char*>(sub_id.data()), 4),
                                             support::InvalidUtf8::hex_escape),
                       claimed);
  }

  // An unknown chunk: libsndfile skips a printable one, steps back 3 bytes at an unaligned place,
  // and otherwise stops. False when it stops.
  bool unknown(const Chunk& c) {
    if (c.size >= 0xFFFF0000u) return false;
    if (printable(c.id)) {
      skip(c.size);
      return true;
    }
    if ((read_to_ & 3) != 0) {
      skip(static_cast<std::uint32_t>(-3));
      return true;
    }
    return false;
  }

  // A LIST (or INFO) chunk's sub-chunks, as libsndfile reads them, from just after its header.
  std::optional<std::string> list(std::uint32_t length) {
    if (length <= 8) {  // libsndfile reads an id and moves by the rest, back when under 4
      id();
      skip(length - 4);
      return std::nullopt;
    }
    if (read_to_ + length > size_) length = static_cast<std::uint32_t>(size_ - read_to_);
    std::uint32_t done = 0;  // wraps as libsndfile's count does
    while (done < length) {
      const std::int64_t before = at_;
      const auto sub = id();
      if (at_ == before) break;
      done += 4;
      if (id_is(sub.data(), "adtl") || id_is(sub.data(), "INFO")) continue;
      if (id_is(sub.data(), "exif")) {
        if (length > done) done += exif(length - done);
        continue;
      }
      if (id_is(sub.data(), "data")) {
        skip(static_cast<std::uint32_t>(-4));
        return std::nullopt;
      }
      if (zero(sub)) break;
      const std::uint32_t claimed = number();
      done += 4;
      if (claimed > LARGEST_SUB_CHUNK) return too_big(sub, claimed);
      std::uint32_t size = claimed + (claimed & 1);
      if (text_sub_chunk(sub)) {
        if (size >= 2048 || done + size > length) break;
        skip(size);
        done += size;
      } else if (id_is(sub.data(), "labl")) {
        number();  // the cue point's id
        done += 4;
        size = claimed - 4;
        size += size & 1;
        if (size < 1 || size >= 2048 || done + size > length) break;
        skip(size);
        done += size;
      } else if (id_is(sub.data(), "DISP") || id_is(sub.data(), "ltxt") || id_is(sub.data(), "note")) {
        break;
      } else {
        if (done + size > length) break;
        skip(size);
        done += size;
      }
    }
    if (length > done) skip(length - done);
    return std::nullopt;
  }

  static bool text_sub_chunk(const std::array<unsigned char, 4>& sub) {
    constexpr std::array<std::string_view, 14> names{"ISFT", "ICOP", "IARL", "IART", "ICMT", "ICRD", "IENG",
                                                     "IGNR", "INAM", "IPRD", "ISBJ", "ISRC", "IAUT", "ITRK"};
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return id_is(sub.data(), name); });
  }

  // An exif block inside a LIST; returns the count libsndfile adds (one of its cases counts 4
  // bytes it does not read). Every case moves forward.
  std::uint32_t exif(std::uint32_t length) {
    std::uint32_t done = 0;
    while (done < length) {
      const std::int64_t before = at_;
      const auto marker = id();
      if (at_ == before) break;
      done += 4;
      if (id_is(marker.data(), "ever")) {
        skip(4);
        number();
        done += 8;
      } else if (id_is(marker.data(), "olym")) {
        std::uint32_t size = number();
        done += 4;
        if (size > length || done + size > length) continue;
        size += size & 1;
        skip(size);
        done += size;
      } else if (id_is(marker.data(), "emnt") || id_is(marker.data(), "emdl") || id_is(marker.data(), "ecor") ||
                 id_is(marker.data(), "etim") || id_is(marker.data(), "erel") || id_is(marker.data(), "eucm")) {
        std::uint32_t size = number();
        done += 8;
        size += size & 1;
        if (size >= 4096) return done;
        std::array<char, 4096> text{};
        const std::uint32_t kept = std::min<std::uint32_t>(size, 4095);
        const std::int64_t start = at_;
        read(reinterpret_cast<unsigned char*>(text.data()), kept);
        std::uint32_t got = static_cast<std::uint32_t>(at_ - start);
        if (got == kept && size > kept) {
          skip(size - kept);
          got = size;
        }
        done += got;
        if (id_is(marker.data(), "emdl") && size == std::strlen(text.data())) {
          skip(2);
          done += 2;
        }
        if (size > length) return done;
      }
    }
    return done;
  }

  // wav.c's walk.
  std::optional<std::string> run_riff() {
    at_ = 0;
    read_to_ = 4;
    bool have_riff = false, have_fmt = false;
    std::uint32_t riff_size = 0;
    Chunk c;
    for (int step = 0; step < MAX_STEPS; ++step) {
      skip(c.size & 1);
      c = chunk();
      if (zero(c.id)) return std::nullopt;
      if (id_is(c.id.data(), "RIFF") || id_is(c.id.data(), "RIFX")) {
        if (have_riff) return std::nullopt;
        have_riff = true;
        riff_size = c.size;
        if (size_ < static_cast<std::int64_t>(riff_size) + 8) riff_size = static_cast<std::uint32_t>(size_ - 8);
        if (!id_is(id().data(), "WAVE")) return std::nullopt;
        c.size = 0;
      } else if (id_is(c.id.data(), "fmt ")) {
        if (!have_riff) return std::nullopt;
        if (!have_fmt) {  // a second one is not skipped: its body is read as chunks
          have_fmt = true;
          if (static_cast<std::int32_t>(c.size) < 16) return std::nullopt;
          skip(c.size);
        }
      } else if (id_is(c.id.data(), "data")) {
        if (!have_fmt) return std::nullopt;
        std::int64_t length = c.size;
        const std::int64_t offset = read_to_;
        if (c.size == 0 && riff_size == 8 && size_ > 44) length = size_ - offset;
        length = std::min(length, size_ - offset) + (c.size & 1);
        c.size = 0;
        at_ = read_to_ = offset + length;
      } else if (id_is(c.id.data(), "fact")) {
        number();
        if (c.size > 4) skip(c.size - 4);
      } else if (id_is(c.id.data(), "cue ")) {
        cues(c.size);
      } else if (id_is(c.id.data(), "LIST") || id_is(c.id.data(), "INFO")) {
        if (auto refused = list(c.size)) return refused;
      } else if (!unknown(c)) {  // the known chunks that remain are printable and skipped whole
        return std::nullopt;
      }
      if (c.size >= size_ || at_end()) return std::nullopt;
    }
    return std::nullopt;
  }

  // A cue chunk: its count, its points, then a move to its declared end.
  void cues(std::uint32_t size) {
    std::uint32_t done = 4;
    std::uint32_t count = number();
    if (count > 2500) {
      skip(size - 4);
      return;
    }
    std::array<unsigned char, 24> point{};
    for (; count > 0 && read(point.data(), point.size()); --count) done += 24;
    if (done != size) skip(size - done);
  }

  // rf64.c's walk.
  std::optional<std::string> run_rf64() {
    at_ = read_to_ = RIFF_HEADER_BYTES;
    bool have_ds64 = false, have_fmt = false;
    std::int64_t riff_size = 0, ds64_data = 0;
    for (int step = 0; step < MAX_STEPS; ++step) {
      const Chunk c = chunk();
      if (zero(c.id)) return std::nullopt;
      if (id_is(c.id.data(), "ds64")) {
        if (!have_ds64) {
          have_ds64 = true;
          std::array<unsigned char, 8> wide{};
          read(wide.data(), wide.size());
          riff_size = static_cast<std::int64_t>(little_64(wide));
          read(wide.data(), wide.size());
          ds64_data = static_cast<std::int64_t>(little_64(wide));
          read(wide.data(), wide.size());
          const std::uint32_t table = number();
          skip(table);
          const std::uint32_t done = 28 + table;
          if (c.size != done && c.size >= done + 4) {
            if (id_is(id().data(), "fmt ")) {
              skip(static_cast<std::uint32_t>(-4));
            } else {
              skip(c.size - done - 4);
            }
          }
        }
      } else if (id_is(c.id.data(), "fmt ")) {
        if (static_cast<std::int32_t>(c.size) < 16) return std::nullopt;
        have_fmt = true;
        skip(c.size);
      } else if (id_is(c.id.data(), "LIST") || id_is(c.id.data(), "INFO")) {
        if (auto refused = list(c.size)) return refused;
      } else if (id_is(c.id.data(), "PEAK") && !(have_ds64 && have_fmt)) {
        return std::nullopt;
      } else if (id_is(c.id.data(), "data")) {
        std::int64_t length = 0;
        if (have_ds64) {
          length = ds64_data;
        } else if (c.size != 0xFFFFFFFFu) {
          length = c.size;
        }
        const std::int64_t offset = read_to_;
        if (c.size == 0 && riff_size == 8 && size_ > 44) length = size_ - offset;
        // A length past the file's end ends the walk there, as libsndfile's end check does (ds64
        // sizes reach 2^63, past what the sum could hold).
        length = std::min(length, size_ - offset);
        if (offset + length >= 0) at_ = read_to_ = offset + length;
      } else if (id_is(c.id.data(), "JUNK") || id_is(c.id.data(), "PAD ") || id_is(c.id.data(), "bext") ||
                 id_is(c.id.data(), "cart") || id_is(c.id.data(), "PEAK")) {
        skip(c.size);
      } else if (!unknown(c)) {
        return std::nullopt;
      }
      if ((!id_is(c.id.data(), "data") && c.size >= size_) || at_end()) return std::nullopt;
    }
    return std::nullopt;
  }

  static std::uint64_t little_64(const std::array<unsigned char, 8>& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
  }

  BlockReader& file_;
  std::int64_t size_;
  RiffKind kind_;
  std::int64_t at_ = 0;       // where the next header byte is read
  std::int64_t read_to_ = 0;  // how far the file has been read
};

std::optional<std::string> endless_list_chunk(int fd, std::uint64_t file_size) {
  BlockReader file(fd, file_size);
  const auto riff = riff_of(file);
  if (!riff) return std::nullopt;
  return HeaderWalk(file, file_size, *riff).run();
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
