// The block: sync routing, every active track's block, the mix, the clamp and the meter data,
// and the push into the ring.
//
// Real-time guarantee of everything here (it runs at SCHED_FIFO once promoted): "real-time:
// lock-free" or better (docs/realtime.md): no lock, no allocation, no exception, and no log line
// per track or per block. The channels' readiness and
// the meter hand-over are atomic operations; tracks reserved their walkers when their parameters
// were set, the sync-event list was reserved at creation and meter messages carry fixed-capacity
// position lists. Error lines are written once per run of failures, with their level checked
// before any formatting.
#include <algorithm>
#include <array>
#include <utility>

#include "mixer/kernels.hpp"
#include "mixer/mixer_internal.hpp"
#include "support/logging.hpp"
#include "vorla/mixer.hpp"

namespace vorla::mixer {

using detail::TARGET;
using kernels::clamp_unit;
using kernels::LEVEL_LANES;
using tracks::BLOCK_SAMPLES;
using tracks::Track;
using tracks::TrackState;

// Real-time: lock-free (sleeps at most CONSUMPTION_WAIT when the ring is full).
std::size_t Mixer::push_next_block() noexcept {
  // Lines written in the block go through the thread's log ring, without a lock.
  const support::log::RealtimeSection realtime_lines;
  promote_if_needed();
  Block block = poll();
  const std::size_t pushed = ring_->push(block.samples.data(), static_cast<std::size_t>(block.count));
  mix_read_ += pushed;
  if (pushed == 0) signal_->wait_for(CONSUMPTION_WAIT);
  return pushed;
}

// Real-time: lock-free.
Mixer::Block Mixer::next_block() noexcept {
  Block block = poll();
  mix_read_ += static_cast<std::size_t>(block.count);
  return block;
}

// Adds the tracks at `positions` into the mix (each over its first fills[k] samples, in list
// order) and sends their meters, their levels taken in the same pass over their blocks.
// Real-time: lock-free (the meter channel's senders share a compare-and-swap); lines as
// count_meter_drop says.
void Mixer::mix_and_send_meters(std::span<const std::uint64_t> positions, const std::size_t* fills) noexcept {
  std::array<const float*, LEVEL_LANES> blocks{};
  for (std::size_t k = 0; k < positions.size(); ++k) blocks[k] = tracks_list_[positions[k]]->samples_buf().data();
  std::array<float, LEVEL_LANES> sums{};
  kernels::mix_and_square_sums(mix_buf_.data(), blocks.data(), fills, positions.size(), sums.data());
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const Track& track = *tracks_list_[positions[k]];
    auto sent = channels_.meter.try_send_quietly(
        metering::MeterData{positions[k], track.positions(), tracks::db_from_square_sum(sums[k]), track.track_state()});
    if (sent) {
      end_meter_drops();
    } else {
      count_meter_drop(sent.error());
    }
  }
}

// Real-time: wait-free, no allocation. The first run of refusals after a quiet second writes its
// line (and its count when it ends); further runs within a second go into one summary a second.
void Mixer::count_meter_drop(support::channel::SendError error) noexcept {
  if (!meter_drops_.in_run() && meter_drops_.begin_run(platform_.now())) {
    support::log::error(TARGET, "Mixer error on metering channel, metering will be stopped: {}", error);
  }
  meter_drops_.count();
}

// Real-time: lock-free; a refusal counts as a dropped meter message, and the
// change is sent again before the next block.
void Mixer::send_state_change(std::uint64_t position, TrackState state) noexcept {
  auto sent = channels_.meter.try_send_quietly(metering::StateChange{position, state});
  if (sent) {
    end_meter_drops();
    return;
  }
  unreported_[position] |= UNREPORTED_STATE;
  any_unreported_ = true;
  count_meter_drop(sent.error());
}

// Real-time: lock-free.
void Mixer::resend_unreported() noexcept {
  any_unreported_ = false;
  for (std::size_t position = 0; position < unreported_.size(); ++position) {
    const std::uint8_t pending = std::exchange(unreported_[position], std::uint8_t{0});
    if (pending == 0) continue;
    // A track that plays again says so in its meter data; only a Dormant one still needs telling.
    if ((pending & UNREPORTED_STATE) != 0 && tracks_list_[position]->track_state() == TrackState::Dormant) {
      send_state_change(position, TrackState::Dormant);
    }
    if ((pending & UNREPORTED_PARAMETERS) != 0) report_parameters(position);
  }
}

// Real-time: wait-free; formats one line, only when a run of drops that was reported ends.
void Mixer::end_meter_drops() noexcept {
  if (!meter_drops_.in_run()) return;
  if (auto dropped = meter_drops_.end_run()) {
    support::log::error(TARGET, "Mixer dropped {} meter messages while the metering channel refused them", *dropped);
  }
}

// Real-time: wait-free; before a block, at most one line a second of each kind. The underruns are
// counted by the audio callback, which never logs: the mixer writes their lines.
void Mixer::report_runs() noexcept {
  if (meter_drops_.holds_back()) {
    if (auto summary = meter_drops_.take_due(platform_.now())) {
      support::log::error(TARGET,
                          "Mixer error on metering channel: {} more runs of refused meter messages within a second, "
                          "{} meter messages dropped",
                          summary->runs, summary->dropped);
    }
  }
  const std::uint64_t missing = signal_->underrun_frames();
  if (missing != underrun_frames_seen_) {
    if (!underruns_.in_run() && underruns_.begin_run(platform_.now())) {
      support::log::warn(TARGET, "Audio output underrun: the mixer did not fill the output in time");
    }
    underruns_.count(missing - underrun_frames_seen_);
    underrun_frames_seen_ = missing;
  } else if (underruns_.in_run() && !signal_->last_callback_underran()) {
    if (auto frames = underruns_.end_run()) {
      support::log::warn(TARGET, "Audio output underrun ended: {} frames were left unfilled", *frames);
    }
  }
  if (underruns_.holds_back()) {
    if (auto summary = underruns_.take_due(platform_.now())) {
      support::log::warn(TARGET, "Audio output underruns: {} more runs within a second, {} frames left unfilled",
                         summary->runs, summary->dropped);
    }
  }
}

// The metering thread is woken once for several blocks, not once per block or per track: when
// the meter channel is half full, or when one more block would make the oldest meter waiting
// older than METER_WAKE_LATENCY of audio. `frames` is the length of the block just mixed.
// Real-time: wait-free (one futex wake at most).
void Mixer::wake_metering_if_due(std::size_t frames) noexcept {
  if (blocks_since_meter_wake_++ > 0) meter_frames_waiting_ += frames;
  const auto rate = static_cast<std::uint64_t>(std::max(output_format_.sample_rate, 1));
  const std::uint64_t limit = rate * static_cast<std::uint64_t>(METER_WAKE_LATENCY.count()) / 1000;
  if (meter_frames_waiting_ + frames <= limit && channels_.meter.len() < channels_.meter.capacity() / 2) return;
  wake_metering();
}

// Real-time: wait-free; before the mixer waits for messages, so no meter waits for the next block.
void Mixer::wake_metering() noexcept {
  if (blocks_since_meter_wake_ == 0) return;
  blocks_since_meter_wake_ = 0;
  meter_frames_waiting_ = 0;
  channels_.meter.wake();
}

// Real-time: lock-free.
Mixer::Block Mixer::poll() noexcept {
  if (mix_read_ < mix_len_) {
    const std::size_t left = mix_len_ - mix_read_;
    return Block{std::span<const float>(mix_buf_.data() + mix_read_, left), static_cast<std::int32_t>(left)};
  }
  std::fill_n(mix_buf_.begin(), mix_len_, 0.0f);
  mix_len_ = 0;
  mix_read_ = 0;

  report_runs();
  if (any_unreported_) resend_unreported();
  if (any_quantized_) start_quantized();
  route_sync_events();
  // Tracks are mixed and metered in groups, right after the group produced its blocks, while they
  // are still in cache: one pass reads each sample once for the mix and the level. Sampling a
  // track never depends on another track's mix, so this is the same as sampling all tracks first
  // and mixing them afterwards, in list order. The levels of a group are taken together (each
  // still its own ordered sum), so their additions overlap instead of forming one long dependency
  // chain per track; the messages keep list order.
  std::size_t longest = 0;
  std::array<std::uint64_t, LEVEL_LANES> metered{};
  std::array<std::size_t, LEVEL_LANES> fills{};
  std::size_t pending = 0;
  for (std::size_t position = 0; position < tracks_list_.size(); ++position) {
    Track& track = *tracks_list_[position];
    const TrackState before = track.track_state();
    if (before == TrackState::Playing || before == TrackState::Hold) track.sample(engine_data_);
    if (track.track_state() == TrackState::Dormant) {
      // Its meter data stops here; the meters learn why once, not every block.
      if (before != TrackState::Dormant) send_state_change(position, TrackState::Dormant);
      continue;
    }
    const std::size_t fill = std::min<std::size_t>(track.buf_fill(), BLOCK_SAMPLES);
    longest = std::max(longest, fill);
    fills[pending] = fill;
    metered[pending++] = position;
    if (pending == LEVEL_LANES) {
      mix_and_send_meters(metered, fills.data());
      pending = 0;
    }
  }
  if (pending > 0) mix_and_send_meters(std::span<const std::uint64_t>(metered.data(), pending), fills.data());
  wake_metering_if_due(longest > 0 ? longest / 2 : tracks::BLOCK_FRAMES);

  if (longest == 0) {
    // Nothing sounded: a full block of silence (mix_buf_ is all zeros beyond the last block's
    // length, which was cleared above). It is kept as the pending block like any other, so that a
    // ring without room for it gets it on a later pass instead of the mixer making a new one, and
    // a block of silence only partly pushed is finished before the next block starts.
    mix_len_ = BLOCK_SAMPLES;
    return Block{std::span<const float>(mix_buf_.data(), BLOCK_SAMPLES), static_cast<std::int32_t>(BLOCK_SAMPLES)};
  }
  mix_len_ = longest;
  clamp_unit(mix_buf_.data(), mix_len_);
  return Block{std::span<const float>(mix_buf_.data(), mix_len_), static_cast<std::int32_t>(mix_len_)};
}

}  // namespace vorla::mixer
