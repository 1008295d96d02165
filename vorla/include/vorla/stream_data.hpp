#pragma once
// One decoded track: its description, its samples as 32-bit floats and its format.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorla/stream_spec.hpp"
#include "vorla_descriptions/descriptions.hpp"

namespace vorla::tracks {
class MemTrack;
}

namespace vorla {

struct StreamData {
  std::optional<vorla_descriptions::TrackDescription> description;
  std::optional<std::vector<float>> samples;  // interleaved; moved out by to_mem_track
  StreamSpec spec;

  // Moves the samples into a new memory track configured from the description.
  std::unique_ptr<tracks::MemTrack> to_mem_track();
};

}  // namespace vorla
