/*
 * Packs the four format values of a WAV stream into a StreamSpec as given, writes rate, depth and
 * channels to the debug log, and returns the result.
 */
#include "vorla/stream_spec.hpp"

#include "support/logging.hpp"

namespace vorla {

StreamSpec StreamSpec::from_wav_format(SampleFormat sample_format, std::int32_t sample_rate, std::uint16_t bit_depth,
                                       std::int16_t channels) {
  StreamSpec result{sample_format, sample_rate, bit_depth, channels};
  support::log::debug("vorla::stream_spec", "StreamSpec generated. SampleRate: {}, BitDepth: {}, Channels: {}",
                      sample_rate, bit_depth, channels);
  return result;
}

}  // namespace vorla
