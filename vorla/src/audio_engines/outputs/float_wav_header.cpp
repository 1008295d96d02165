/*
 * Builds a complete WAV header in memory from a frame count and a sample rate. Small lambdas
 * append tags and little-endian integers at one shared cursor, so the order of the calls is the
 * file layout, and adding or dropping a call shifts every field after it.
 */
#include "vorla/audio_engines/float_wav_header.hpp"

#include <cstring>

namespace vorla::audio_engines {

std::array<unsigned char, FLOAT_WAV_HEADER_BYTES> float_wav_header(std::uint64_t frames, int sample_rate) {
  std::array<unsigned char, FLOAT_WAV_HEADER_BYTES> header{};
  std::size_t at = 0;
  auto text = [&](const char (&tag)[5]) {
    std::memcpy(header.data() + at, tag, 4);
    at += 4;
  };
  auto u16 = [&](std::uint32_t value) {
    for (int k = 0; k < 2; ++k) header[at++] = static_cast<unsigned char>(value >> (8 * k));
  };
  // Keeps only the low four bytes, so a larger value wraps without an error; callers bound the
  // frame count first, as WavFile::append does.
  auto u32 = [&](std::uint64_t value) {
    for (int k = 0; k < 4; ++k) header[at++] = static_cast<unsigned char>(value >> (8 * k));
  };
  // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 00000003-0000-0010-8000-00aa00389b71, as stored.
  static constexpr std::array<unsigned char, 16> IEEE_FLOAT_SUBFORMAT = {
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  const std::uint64_t data_bytes = frames * FLOAT_WAV_FRAME_BYTES;
  const auto rate = static_cast<std::uint32_t>(sample_rate);
  text("RIFF");
  u32(FLOAT_WAV_HEADER_BYTES - 8 + data_bytes);
  text("WAVE");
  text("fmt ");
  // Length of the format chunk after this field: 40 bytes up to and including the subformat, plus
  // the two zero bytes that end it.
  u32(42);
  u16(0xFFFE);  // WAVE_FORMAT_EXTENSIBLE
  u16(2);       // channels
  u32(rate);
  u32(rate * FLOAT_WAV_FRAME_BYTES);
  u16(FLOAT_WAV_FRAME_BYTES);
  u16(32);
  u16(22);  // size of the extension
  u16(32);  // valid bits per sample
  u32(3);   // channel mask: front left, front right
  std::memcpy(header.data() + at, IEEE_FLOAT_SUBFORMAT.data(), IEEE_FLOAT_SUBFORMAT.size());
  at += IEEE_FLOAT_SUBFORMAT.size();
  u16(0);  // for sox, see the header's comment
  text("fact");
  u32(4);
  u32(frames);
  text("data");
  u32(data_bytes);
  return header;
}

}  // namespace vorla::audio_engines
