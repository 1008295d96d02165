/*
 * Answers questions about a track from its parameters and current block: trigger limit, level in
 * dB, and a copied set of rules.
 */
#include "vorla/tracks/track.hpp"

#include <cmath>

namespace vorla::tracks {

// An unset max_triggers counts as 255; without parameters, the default-constructed maximum
// applies.
bool Track::less_than_max_triggers() const {
  std::uint64_t maximum = 0;
  if (const PlugInParameters* p = params()) {
    maximum = p->max_triggers ? *p->max_triggers : 255;
  } else {
    maximum = *PlugInParameters{}.max_triggers;
  }
  return num_triggers() < maximum;
}

// A sum equal to BLOCK_SAMPLES gives 0 dB; silence gives minus infinity.
float db_from_square_sum(float square_sum) noexcept {
  return 20.0f * std::log10(std::sqrt(square_sum * (1.0f / static_cast<float>(BLOCK_SAMPLES))));
}

float Track::rms_db() const noexcept {
  float sum = 0.0f;
  for (float sample : samples_buf()) sum += sample * sample;
  return db_from_square_sum(sum);
}

TrackRules Track::rules() const {
  TrackRules rules;
  const auto groups = group_ids();
  rules.group_ids.assign(groups.begin(), groups.end());
  if (const auto* ids = location_ids()) rules.location_ids = *ids;
  rules.trigger = get_trigger_sensor();
  return rules;
}

}  // namespace vorla::tracks
