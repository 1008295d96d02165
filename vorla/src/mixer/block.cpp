// The block: sync routing, every active track's block, the mix, the clamp and the meter data,
// and the push into the ring.
#include <algorithm>

#include "mixer/kernels.hpp"
#include "mixer/mixer_internal.hpp"
#include "support/logging.hpp"
#include "vorla/mixer.hpp"

namespace vorla::mixer {

using detail::TARGET;
using kernels::add_into;
using kernels::clamp_unit;
using tracks::BLOCK_SAMPLES;
using tracks::Track;
using tracks::TrackState;

std::size_t Mixer::push_next_block() {
  promote_if_needed();
  Block block = poll();
  const std::size_t pushed = ring_->push(block.samples.data(), static_cast<std::size_t>(block.count));
  mix_read_ += pushed;
  if (pushed == 0) signal_->wait_for(CONSUMPTION_WAIT);
  return pushed;
}

Mixer::Block Mixer::poll() {
  if (mix_read_ < mix_len_) {
    const std::size_t left = mix_len_ - mix_read_;
    return Block{std::span<const float>(mix_buf_.data() + mix_read_, left), static_cast<std::int32_t>(left)};
  }
  std::fill_n(mix_buf_.begin(), mix_len_, 0.0f);
  mix_len_ = 0;
  mix_read_ = 0;

  route_sync_events();
  // Each track is mixed right after it produced its block, while the block is still in cache.
  // Sampling a track never depends on another track's mix, so this is the same as sampling all
  // tracks first and mixing them afterwards.
  std::size_t longest = 0;
  for (std::size_t position = 0; position < tracks_list_.size(); ++position) {
    Track& track = *tracks_list_[position];
    const TrackState before = track.track_state();
    if (before == TrackState::Playing || before == TrackState::Hold) track.sample(engine_data_);
    if (track.track_state() == TrackState::Dormant) continue;
    const std::size_t fill = std::min<std::size_t>(track.buf_fill(), BLOCK_SAMPLES);
    add_into(mix_buf_.data(), track.samples_buf().data(), fill);
    longest = std::max(longest, fill);
    auto sent = channels_.meter.try_send(metering::MeterData{position, track.positions(), track.rms_db()});
    if (!sent) {
      support::log::error(TARGET, "Mixer error on metering channel, metering will be stopped: {}", sent.error());
    }
  }

  mix_len_ = longest;
  if (mix_len_ == 0) {
    return Block{std::span<const float>(mix_buf_.data(), BLOCK_SAMPLES), static_cast<std::int32_t>(BLOCK_SAMPLES)};
  }
  clamp_unit(mix_buf_.data(), mix_len_);
  return Block{std::span<const float>(mix_buf_.data(), mix_len_), static_cast<std::int32_t>(mix_len_)};
}

}  // namespace vorla::mixer
