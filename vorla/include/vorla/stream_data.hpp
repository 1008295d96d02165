#pragma once
// One decoded track: its description, its samples as 32-bit floats and its format.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorla/stream_spec.hpp"
#include "vorla/wav_reader.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace vorla::tracks {
class MemTrack;
}

namespace vorla {

// The warnings decoding writes about a file, `name` already quoted: its data ends before the frames
// its header declares; it is mono, or has more than two channels (nothing for stereo).
std::string ends_early_note(std::string_view name, std::size_t frames_read, std::size_t frames_expected);
std::optional<std::string> channels_note(std::string_view name, int channels);

struct StreamData {
  std::optional<vorla_descriptions::TrackDescription> description;
  std::optional<std::vector<float>> samples;  // interleaved stereo; moved out by to_mem_track
  StreamSpec stream_spec;

  // Decodes every frame of `reader` into float samples: integers scaled by 2^(1 - bit depth),
  // floats unchanged but for NaN, which becomes 0 (the NaNs of the kept channels are counted in
  // one warning line). The mixer plays interleaved stereo, so a mono file is duplicated into both
  // channels and a file with more channels keeps its first two (the stream format then says 2,
  // with a warning line). Data that ends before the frames its header declares keeps what was
  // read, with a warning line naming `name`. A read failure is libsndfile's reason.
  static std::expected<StreamData, std::string> from_reader(WavReader& reader, std::string_view name);

  // Moves the samples into a new memory track configured from the description.
  std::unique_ptr<tracks::MemTrack> to_mem_track();
};

}  // namespace vorla
