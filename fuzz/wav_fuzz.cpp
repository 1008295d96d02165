// Fuzzes the WAV reader: the file's chunk list (walked by our own code for the size the data
// chunk declares) and libsndfile's decoding behind it. Any file opens with a consistent format or
// fails with a reason; an opened file decodes no more frames than its format says it holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "memory_file.hpp"
#include "vorla/wav_reader.hpp"

namespace {

using fuzzing::check;

template <typename Sample>
void decode_all(vorla::WavReader& reader) {
  const auto channels = static_cast<std::size_t>(reader.format().channels);
  std::vector<Sample> buffer(channels * 256);
  std::size_t frames = 0;
  for (;;) {
    auto got = reader.read_frames(std::span<Sample>(buffer));
    if (!got) {
      check(!got.error().empty());
      return;
    }
    if (*got == 0) break;
    check(*got <= 256);
    frames += *got;
    check(frames <= reader.format().frames);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::MemoryFile file;
  const std::string path = file.hold(data, size);
  auto reader = vorla::WavReader::open(path);
  if (!reader) {
    check(!reader.error().empty());
    return 0;
  }
  const vorla::WavFormat& format = reader->format();
  check(format.channels >= 1 && format.sample_rate >= 1);
  check(format.declared_frames >= format.frames);
  check(format.frames * static_cast<std::size_t>(format.channels) * (format.bits_per_sample / 8) <= size);
  // Each way of reading, from a fresh open, as the loader picks one by the sample format.
  decode_all<float>(*reader);
  if (auto again = vorla::WavReader::open(path)) decode_all<std::int16_t>(*again);
  if (auto again = vorla::WavReader::open(path)) decode_all<std::int32_t>(*again);
  return 0;
}
