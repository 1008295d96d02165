/*
 * Mixes one track's samples into a stereo block under three states: Dormant, Playing and Hold. A
 * trigger adds a SampleWalker to triggers_, a Playing block moves the walkers on through the
 * source, and those that reach the end are dropped. Samples come from memory, from a load still
 * being resampled (loading_), or from memory followed by a streamed tail (tail_), whose slots pass
 * between threads through an atomic state. A Leader with a hold time keeps self_pos_ running in
 * silence after its last walker, and upcoming_sync reads that position to choose events.
 */
#include "vorla/tracks/mem_track.hpp"

#include <algorithm>
#include <thread>

#include "log_text.hpp"
#include "support/logging.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace vorla::tracks {

namespace slog = support::log;
using vorla_descriptions::LeaderName;

// Members are initialised in declaration order, so source_data_ has to be declared before length_,
// which takes its size after the move.
MemTrack::MemTrack(TrackSamples samples) : source_data_(std::move(samples)), length_(source_data_.size()) {
  reserve_walkers();
}

MemTrack::~MemTrack() {
  // The tail is shared and can outlive the track. A slot not handed back would stay taken, because
  // take_stream_slot accepts only Free ones.
  for (SampleWalker& walker : triggers_) release_stream_slot(walker);
}

// From here length_ covers memory and tail together, so read positions run on from one into the
// other. The slot count follows the walker capacity at this moment; parameters set afterwards do
// not change it. A null tail leaves length_ as it is.
void MemTrack::set_stream_tail(std::shared_ptr<StreamedTail> tail) {
  tail_ = std::move(tail);
  if (!tail_) return;
  length_ = tail_->total_samples;
  start_streaming(tail_, std::clamp<std::size_t>(triggers_.capacity(), 1, MAX_STREAM_SLOTS));
}

// Claims the first Free slot by compare-exchange, so two claimants cannot get the same one. When
// none is free the walker still plays: fill_partial gives it the part in memory and silence after
// that.
void MemTrack::take_stream_slot(SampleWalker& walker) noexcept {
  if (!tail_) return;
  for (std::size_t k = 0; k < tail_->slots.size(); ++k) {
    StreamSlot& slot = *tail_->slots[k];
    std::uint8_t expected = StreamSlot::Free;
    if (slot.state.compare_exchange_strong(expected, StreamSlot::Requested, std::memory_order_acq_rel)) {
      walker.stream_slot = static_cast<std::uint8_t>(k);
      return;
    }
  }
}

// Marks the slot Releasing, not Free, so it cannot be claimed again until its state has been set
// back to Free. Clearing the walker's index makes a second call do nothing.
void MemTrack::release_stream_slot(SampleWalker& walker) noexcept {
  if (!tail_ || walker.stream_slot == SampleWalker::NO_SLOT) return;
  tail_->slots[walker.stream_slot]->state.store(StreamSlot::Releasing, std::memory_order_release);
  walker.stream_slot = SampleWalker::NO_SLOT;
}

// Gives one warning for a whole run of late blocks instead of one per block. It is called on the
// first block without a shortage, or once no walkers are left.
void MemTrack::end_dry_run() noexcept {
  if (dry_blocks_ == 0) return;
  if (tail_) {
    slog::warn(LOG_TARGET, "File {} streamed too slowly: {} blocks played silence for the frames not read in time",
               tail_->name, dry_blocks_);
  } else {
    slog::warn(LOG_TARGET, "File {} resampled too slowly: {} blocks played silence for the frames not resampled in time",
               loading_ ? loading_->name : std::string_view("?"), dry_blocks_);
  }
  dry_blocks_ = 0;
}

// Writes one walker's share of the block while part of the source may still be missing. Samples
// below head come from memory and the rest from the stream ring, or are silence. The position
// moves on by count even when samples are late, so a shortage costs sound but not timing.
SampleWalker::Fill MemTrack::fill_partial(SampleWalker& walker, bool& block_written) noexcept {
  if (!walker.start_block()) return SampleWalker::Fill::Deferred;
  if (walker.read_pos >= length_) return SampleWalker::Fill::ReachedEnd;
  // The subtraction is unsigned: read_pos is below length_ after the check above, and buf_idx must
  // not exceed BLOCK_SAMPLES.
  const std::uint64_t count = std::min(length_ - walker.read_pos, BLOCK_SAMPLES - walker.buf_idx);
  float* block = samples_buf_.data();
  float* out = block + walker.buf_idx;
  const bool add = block_written;
  // The first writer clears only what lies before and after its own range, since the range itself
  // is filled below with samples or silence. Later walkers add to it.
  if (!add) {
    std::fill(block, out, 0.0f);
    std::fill(out + count, block + BLOCK_SAMPLES, 0.0f);
  }
  std::uint64_t head = source_data_.size();
  if (loading_) {
    head = loading_->ready.load(std::memory_order_acquire);
    // Offline there is time: the renderer waits, so that its output is the same as when loaded
    // whole. It sleeps until the workers publish more: spinning would take a core from them.
    if (loading_->wait_for_data) {
      // wait returns once ready differs from the value passed in, which may still be too little
      // for this block, so the amount is checked again each time.
      while (head < walker.read_pos + count) {
        loading_->ready.wait(head, std::memory_order_acquire);
        head = loading_->ready.load(std::memory_order_acquire);
      }
    }
  }
  std::uint64_t done = 0;
  if (walker.read_pos < head) {
    // With read_pos 900, count 200 and head 1000, done is 100; the other 100 samples are left to
    // the tail or to silence.
    done = std::min(count, head - walker.read_pos);
    if (source_data_.storage() == SampleStorage::Int16) {
      put_samples(out, source_data_.int16s().data() + walker.read_pos, done, add);
    } else {
      put_samples(out, source_data_.floats().data() + walker.read_pos, done, add);
    }
  }
  if (done < count && !tail_) {
    // Not resampled yet: silence (already there when this walker wrote the block first).
    if (!add) std::fill(out + done, out + count, 0.0f);
    // This counts walkers, not blocks; sample_playing brings it back to one per block.
    ++dry_blocks_;
  } else if (done < count) {
    const std::uint64_t need = count - done;
    std::uint64_t got = 0;
    // Starting as failed lets a walker without a slot play silence without counting as late or
    // owing samples to the ring.
    bool failed = true;
    if (walker.stream_slot != SampleWalker::NO_SLOT) {
      StreamSlot& slot = *tail_->slots[walker.stream_slot];
      auto ready = [&] {
        // The ring must hold the samples still to be skipped as well as those needed now. A failed
        // stream also ends the wait, as no more data would come.
        return slot.state.load(std::memory_order_acquire) == StreamSlot::Streaming &&
               (slot.ring.available() >= walker.stream_skip + need || slot.failed.load(std::memory_order_acquire));
      };
      // Offline there is time: the renderer waits, so that its output is the same as from memory.
      if (tail_->wait_for_data) {
        while (!ready()) std::this_thread::yield();
      }
      failed = slot.failed.load(std::memory_order_acquire);
      if (slot.state.load(std::memory_order_acquire) == StreamSlot::Streaming) {
        // stream_skip holds samples already replaced by silence, which must be thrown away when
        // they arrive. If 200 are needed and 120 are there, 80 are owed. If the next block finds
        // 50, they are discarded, 30 stay owed, nothing is played, and the debt becomes 230.
        const std::uint64_t skip = std::min<std::uint64_t>(walker.stream_skip, slot.ring.available());
        slot.ring.discard(skip);
        walker.stream_skip -= skip;
        if (walker.stream_skip == 0) {
          got = std::min<std::uint64_t>(need, slot.ring.available());
          slot.ring.take(out + done, got, add);
        }
      }
    }
    if (got < need) {
      // Silence for what is missing (already there when this walker wrote the block first).
      if (!add) std::fill(out + done + got, out + count, 0.0f);
      if (!failed) {
        walker.stream_skip += need - got;
        ++dry_blocks_;
      }
    }
  }
  block_written = true;
  walker.read_pos += count;
  walker.buf_idx += count;
  return walker.read_pos >= length_ ? SampleWalker::Fill::ReachedEnd : SampleWalker::Fill::Played;
}

// Reserving here keeps trigger_sync from allocating up to this many walkers. A max_triggers of 4
// reserves 5, if MAX_WALKERS allows it; parameters without a limit count as 255.
void MemTrack::reserve_walkers() {
  // The maximum the parameters allow, and one more for a loop restart overlapping the ending pass.
  std::size_t maximum = 1;
  if (params_) maximum = params_->max_triggers ? *params_->max_triggers : 255;
  triggers_.reserve(std::min(maximum + 1, MAX_WALKERS));
}

void MemTrack::add_plug_in(PlugInFn plug_in) {
  if (!plug_ins_) {
    plug_ins_.emplace();
    // sample_playing runs plug-ins only when parameters exist too, so a track without any gets a
    // default record.
    if (!params_) {
      params_.emplace();
      reserve_walkers();
    }
  }
  plug_ins_->push_back(plug_in);
}

void MemTrack::set_params(PlugInParameters params) {
  params_ = std::move(params);
  reserve_walkers();
}
void MemTrack::set_num_channels(std::uint8_t channels) { num_channels_ = channels; }
void MemTrack::set_start(bool start) { state_ = start ? TrackState::Playing : TrackState::Dormant; }
std::span<const float, BLOCK_SAMPLES> MemTrack::samples_buf() const { return samples_buf_; }
std::uint64_t MemTrack::buf_fill() const { return buf_fill_; }
TrackState MemTrack::track_state() const { return state_; }
TrackType MemTrack::track_type() const { return track_type_; }
std::optional<Sensor> MemTrack::get_trigger_sensor() const { return trigger_sensor_; }
LoopPlayBack MemTrack::playback() const { return playback_; }
std::uint64_t MemTrack::num_triggers() const { return triggers_.size(); }
std::uint64_t MemTrack::num_loops() const { return num_loops_; }
const PlugInParameters* MemTrack::params() const { return params_ ? &*params_ : nullptr; }
std::span<const std::uint8_t> MemTrack::group_ids() const { return group_ids_; }
const std::vector<std::int64_t>* MemTrack::location_ids() const {
  return location_ids_ ? &*location_ids_ : nullptr;
}

void MemTrack::set_sync_triggers(std::optional<std::vector<SyncTrigger>> triggers) {
  sync_triggers_ = std::move(triggers);
  // Marks belong to triggers by index. Resizing alone would hand the old triggers' marks to the
  // new ones, so they are cleared first.
  wrap_marks_.clear();
  fit_wrap_marks();
}

void MemTrack::fit_wrap_marks() { wrap_marks_.resize(sync_triggers_ ? sync_triggers_->size() : 0); }

void MemTrack::forget_wrap_marks() noexcept {
  std::fill(wrap_marks_.begin(), wrap_marks_.end(), vorla_descriptions::WrapMark{});
}
void MemTrack::set_playback(LoopPlayBack playback) { playback_ = playback; }
void MemTrack::set_hold_time(float seconds) { hold_time_ = seconds; }
void MemTrack::set_location_ids(std::optional<std::vector<std::int64_t>> ids) { location_ids_ = std::move(ids); }
void MemTrack::set_group_ids(std::vector<std::uint8_t> ids) { group_ids_ = std::move(ids); }
void MemTrack::set_track_type(TrackType type) { track_type_ = type; }
void MemTrack::set_trigger_sensor(std::optional<Sensor> sensor) { trigger_sensor_ = sensor; }

void MemTrack::trigger(TriggerType type) { trigger_sync(0, type); }

void MemTrack::trigger_sync(std::uint64_t offset, TriggerType type) {
  const bool leader = track_type_ == TrackType::Leader;
  const LeaderName name{group_ids_};
  switch (state_) {
    case TrackState::Dormant:
      state_ = TrackState::Playing;
      if (leader) {
        slog::debug(LOG_TARGET, "Leader {} triggered with type {}. Setting state to Playing from Dormant",
                    name, vorla_descriptions::name(type));
      }
      break;
    case TrackState::Hold:
      // A HoldTrigger leaves the Hold running, and sample_hold plays no walkers; other types
      // return the track to Playing.
      if (type == TriggerType::HoldTrigger) {
        slog::debug(LOG_TARGET, "Leader {} triggered with type {}. Will not change state", name,
                    vorla_descriptions::name(type));
      } else {
        state_ = TrackState::Playing;
        slog::debug(LOG_TARGET, "Leader {} triggered with type {}. Setting state to Playing from Hold",
                    name, vorla_descriptions::name(type));
      }
      break;
    case TrackState::Playing:
      if (leader) {
        slog::debug(LOG_TARGET, "Leader {} triggered with type {}. While in Playing State", name,
                    vorla_descriptions::name(type));
      }
      break;
  }
  // The offset counts frames; the walker writes interleaved stereo samples. An offset of a whole
  // block (a wrapped event one frame past the block) starts the walker in the next block.
  const std::uint64_t frames = std::min<std::uint64_t>(offset, BLOCK_FRAMES);
  if (triggers_.size() >= MAX_WALKERS) return;  // beyond any limit the parameters can set
  // An offset of 10 frames starts the walker at sample 20 of the block.
  triggers_.emplace_back(frames * 2);
  take_stream_slot(triggers_.back());
}

WalkerPositions MemTrack::positions() const noexcept {
  WalkerPositions result;
  for (const SampleWalker& walker : triggers_) result.push_back(walker.read_pos);
  return result;
}

std::optional<Track::LeaderClock> MemTrack::leader_clock() const noexcept {
  if (track_type_ != TrackType::Leader) return std::nullopt;
  return LeaderClock{self_pos_ / 2, length_ / 2};
}

TrackRules MemTrack::rules() const {
  TrackRules rules = Track::rules();
  if (plug_ins_) {
    // The plug-ins are held as their functions; their ids are read back from the one table.
    for (PlugInFn plug_in : *plug_ins_) {
      // The search goes by function, so ids that share one function read back as the first in the
      // table, and a function not in it is left out.
      for (const auto& entry : vorla_descriptions::PLUG_IN_IDS.entries) {
        if (vorla_descriptions::to_plugin(entry.value) == plug_in) {
          rules.plug_ins.push_back(entry.value);
          break;
        }
      }
    }
  }
  if (sync_triggers_) rules.sync_triggers = *sync_triggers_;
  rules.quantize = quantize_;
  return rules;
}

// end_counted_ tells the selection whether num_loops_ already includes the end at which self_pos_
// stands. wrap_marks_ must have one entry per trigger, which fit_wrap_marks sees to.
void MemTrack::upcoming_sync(const EngineData& data, std::vector<SyncEvent>& out) {
  if (!sync_triggers_) return;
  const vorla_descriptions::LeaderView leader{self_pos_, length_, num_loops_, group_ids_,
                                              static_cast<std::uint8_t>(state_), end_counted_};
  vorla_descriptions::select_sync_events(*sync_triggers_, leader, data, out, wrap_marks_);
}

void MemTrack::sample(const EngineData& data) noexcept {
  switch (state_) {
    // The buffer is left untouched here, so it still holds the previous block.
    case TrackState::Dormant: slog::warn(LOG_TARGET, "Dormant track was polled!"); return;
    case TrackState::Hold: sample_hold(data); return;
    case TrackState::Playing: sample_playing(data); return;
  }
}

void MemTrack::sample_hold(const EngineData& data) noexcept {
  samples_buf_.fill(0.0f);
  hold_count_ += BLOCK_FRAMES;
  self_pos_ += BLOCK_SAMPLES;
  end_counted_ = false;  // a running Hold position passes the end without counting it
  if (self_pos_ > length_) self_pos_ -= length_;
  // hold_count_ is in frames while self_pos_ is in samples. Half a second at 48000 Hz is 24000
  // frames, and the block that reaches this count is the last of the Hold.
  if (hold_count_ < vorla_descriptions::truncate_to_u64(hold_time_ * data.sample_rate)) return;

  slog::debug(LOG_TARGET, "Leader {} entering Dormant after {} Loops and {}s Hold", LeaderName{group_ids_},
              num_loops_, DisplayFloat{hold_time_});
  num_loops_ = 0;
  self_pos_ = 0;
  // Slots go back before the list is cleared, because the walkers hold the only indices to them
  // here.
  for (SampleWalker& walker : triggers_) release_stream_slot(walker);
  triggers_.clear();
  forget_wrap_marks();
  state_ = TrackState::Dormant;
}

void MemTrack::sample_playing(const EngineData& data) noexcept {
  buf_fill_ = 0;
  end_counted_ = false;
  const bool holding_leader = track_type_ == TrackType::Leader && hold_time_ > 0.0f;
  const LeaderName name{group_ids_};

  if (triggers_.empty()) {
    end_dry_run();
    samples_buf_.fill(0.0f);
    if (holding_leader) {
      slog::debug(LOG_TARGET, "Leader {} set to Hold for {}s at beginning of poll", name,
                  DisplayFloat{hold_time_});
      // This silent block is already the first of the Hold, so it is counted. The entry at the end
      // of a poll starts from 0, since its block still had sound.
      hold_count_ = BLOCK_FRAMES;
      self_pos_ = BLOCK_SAMPLES;
      state_ = TrackState::Hold;
    } else {
      self_pos_ = 0;
      forget_wrap_marks();
      state_ = TrackState::Dormant;
    }
    return;
  }

  const bool verbose = track_type_ == TrackType::Leader && triggers_.size() >= 2;
  if (verbose) {
    slog::debug(LOG_TARGET, "Leader {} has {} triggers and self pos {} and len {}:", name, triggers_.size(),
                self_pos_, length_);
  }
  const std::uint64_t dry_before = dry_blocks_;
  // Fill oldest first and compact the survivors in place: no allocation per block.
  std::size_t kept = 0;
  bool block_written = false;  // the first walker that writes replaces the last block's samples
  // Once the resampling behind the load is done, the track plays as any other.
  const bool partial = tail_ || (loading_ && loading_->ready.load(std::memory_order_acquire) < length_);
  for (std::size_t i = 0; i < triggers_.size(); ++i) {
    // The walker is copied before it is advanced, and kept is never above i, so storing a survivor
    // cannot overwrite one not yet visited.
    SampleWalker walker = triggers_[i];
    if (verbose) slog::debug(LOG_TARGET, "---> Leader {} Trigger {} at Pos {}", name, i, walker.read_pos);
    const SampleWalker::Fill fill =
        partial ? fill_partial(walker, block_written) : walker.fill(samples_buf_, source_data_, block_written);
    self_pos_ = walker.read_pos;
    if (fill != SampleWalker::Fill::Deferred) buf_fill_ = std::max(buf_fill_, walker.buf_idx);
    if (fill == SampleWalker::Fill::ReachedEnd) {
      ++num_loops_;
      release_stream_slot(walker);
    } else {
      triggers_[kept++] = walker;
    }
  }
  if (!block_written) samples_buf_.fill(0.0f);  // every walker starts in a later block
  if (dry_blocks_ > dry_before) {
    // If the count was 3 and two walkers ran dry, it is now 5 and is set to 4.
    dry_blocks_ = dry_before + 1;  // one block, however many of its walkers ran dry
  } else if (dry_blocks_ > 0) {
    end_dry_run();
  }
  // The newest walker sets the position; standing at the end, it has counted that end.
  end_counted_ = self_pos_ >= length_;
  if (verbose) slog::debug(LOG_TARGET, "---> Leader {} Self Pos After Fill: {}", name, self_pos_);
  triggers_.resize(kept);

  if (triggers_.empty() && holding_leader) {
    slog::debug(LOG_TARGET, "Leader {} set to Hold for {}s at end of poll", name, DisplayFloat{hold_time_});
    // self_pos_ stays at the end; the first Hold block adds a block and subtracts length_, which
    // gives BLOCK_SAMPLES, as in the other entry.
    hold_count_ = 0;
    state_ = TrackState::Hold;
  }
  if (plug_ins_ && params_) {
    // Plug-ins run in list order on the finished mix, each receiving what the one before left in
    // the buffer.
    for (PlugInFn plug_in : *plug_ins_) plug_in(samples_buf_, *params_, data, num_channels_);
  }
}

}  // namespace vorla::tracks
