#pragma once
// The header of a 32-bit float stereo WAV file, as the player's `wav:` recording and the
// renderer write it: RIFF, a "fmt " chunk in the extensible form (IEEE float subformat, front
// left and right), a "fact" chunk with the frame count, then the "data" chunk's head. Tools
// expect the extensible form for float data; the plain form makes some of them warn. Two zero
// bytes follow the extension inside the "fmt " chunk: sox reads a second extension size there for
// every non-PCM format and warns when the chunk ends without one, and readers that go by the
// chunk size skip them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vorla::audio_engines {

inline constexpr std::size_t FLOAT_WAV_HEADER_BYTES = 82;
inline constexpr std::size_t FLOAT_WAV_FRAME_BYTES = 8;  // two channels of 4 bytes
// The most frames whose file sizes the header's 32-bit fields can state.
inline constexpr std::uint64_t FLOAT_WAV_MAX_FRAMES =
    (std::numeric_limits<std::uint32_t>::max() - FLOAT_WAV_HEADER_BYTES) / FLOAT_WAV_FRAME_BYTES;

std::array<unsigned char, FLOAT_WAV_HEADER_BYTES> float_wav_header(std::uint64_t frames, int sample_rate);

}  // namespace vorla::audio_engines
