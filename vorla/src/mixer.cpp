/*
 * Runs the mixer on one thread: it takes messages from the engine, samples the tracks, sums and
 * clamps them, and pushes the result into a ring shared with the output handler. start() puts
 * waiting messages before audio and, unless the state is Playing, only waits for the next one.
 * Tracks are known by their position in tracks_list_; track_index_ and group_table_ store those
 * positions, so reset() empties all three together. For a new block, leaders first trigger the
 * members of their groups, and only then are tracks sampled. A Kill message, a failed start of
 * playback or a broken channel ends the loop.
 */
#include "vorla/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/float_format.hpp"
#include "support/logging.hpp"
#include "vorla/error.hpp"

namespace vorla::mixer {

namespace {

constexpr std::string_view TARGET = "vorla::mixer";
constexpr std::string_view UNIT_TARGET = "vorla::audio_engines::coreaudio_engine";

using tracks::BLOCK_SAMPLES;
using tracks::PlugInParameters;
using tracks::Sensor;
using tracks::SyncEvent;
using tracks::Track;
using tracks::TrackState;
using tracks::TrackType;
using tracks::TriggerType;
using vorla_descriptions::UpdateFlags;

std::string display(float value) { return support::float_format::display(value); }

// Float to integer the way the wire values are meant: toward zero, saturating, NaN as 0.
std::int32_t truncate_to_i32(float value) {
  if (std::isnan(value)) return 0;
  // The bound is 2^31, which a float holds exactly; 2147483647 would be rounded up to it. Testing
  // with >= therefore catches each value whose cast would be undefined.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}
std::int64_t truncate_to_i64(float value) {
  if (std::isnan(value)) return 0;
  // The same reasoning with 2^63.
  if (value >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Makes the later cast to std::uint8_t well defined. NaN fails both comparisons; a fraction passes
// and is cut by the cast, so 3.7 names group 3.
bool is_group_id(float value) { return value >= 0.0f && value <= 255.0f; }

// Zero counts as even, so a num_loops of 0 passes Even and fails Odd. FromLoop includes its bound:
// with from_loop 3, loop 3 plays and loop 2 does not.
bool playback_allows(const tracks::LoopPlayBack& playback, std::uint64_t num_loops) {
  using Kind = tracks::LoopPlayBack::Kind;
  switch (playback.kind) {
    case Kind::All: return true;
    case Kind::Odd: return num_loops % 2 == 1;
    case Kind::Even: return num_loops % 2 == 0;
    case Kind::FromLoop: return num_loops >= playback.from_loop;
  }
  return false;
}

void add_to_group(GroupTable& table, std::uint8_t group, std::uint64_t position) {
  auto& entry = table[group];
  if (!entry) {
    // Builds a vector of one element that holds position. Later additions skip duplicates, so one
    // sync event does not trigger the same track twice.
    entry.emplace(1, position);
  } else if (std::find(entry->begin(), entry->end(), position) == entry->end()) {
    entry->push_back(position);
  }
}

// The last removal leaves an empty list rather than an unset entry. route_sync_events() passes
// over an empty group quietly but logs an error for an unset one.
void remove_from_group(GroupTable& table, std::uint8_t group, std::uint64_t position) {
  auto& entry = table[group];
  if (!entry) return;
  if (auto found = std::find(entry->begin(), entry->end(), position); found != entry->end()) entry->erase(found);
}

// Eight lanes at a time with the compiler's vector types, so the per-track add and the clamp
// stay vectorised whatever the optimisation level; the same arithmetic as the scalar loop.
using Lanes = float __attribute__((vector_size(32)));
constexpr std::size_t LANES = sizeof(Lanes) / sizeof(float);

// The memcpy loads and stores put no alignment demand on either buffer. With a count of 20, two
// vector rounds cover 16 samples and the scalar loop the last 4.
void add_into(float* mix, const float* samples, std::size_t count) noexcept {
  std::size_t j = 0;
  for (; j + LANES <= count; j += LANES) {
    Lanes sum;
    Lanes add;
    std::memcpy(&sum, mix + j, sizeof(Lanes));
    std::memcpy(&add, samples + j, sizeof(Lanes));
    sum += add;
    std::memcpy(mix + j, &sum, sizeof(Lanes));
  }
  for (; j < count; ++j) mix[j] += samples[j];
}

// Values above 1 become 1, below -1 become -1, and NaN becomes silence: whatever got into the
// mix, the output never carries a NaN.
void clamp_unit(float* mix, std::size_t count) noexcept {
  // Adding a scalar to a zero vector spreads it over all the lanes.
  const Lanes high = Lanes{} + 1.0f;
  const Lanes low = Lanes{} - 1.0f;
  const Lanes zero = Lanes{};
  std::size_t j = 0;
  for (; j + LANES <= count; j += LANES) {
    Lanes value;
    std::memcpy(&value, mix + j, sizeof(Lanes));
    // NaN compares false, so it passes through both selections and is caught by the
    // self-comparison two lines down. Compiler options that assume there are no NaNs would remove
    // that test.
    value = value > high ? high : value;
    value = value < low ? low : value;
    value = value == value ? value : zero;
    std::memcpy(mix + j, &value, sizeof(Lanes));
  }
  // NaN is tested first because std::clamp would not turn it into a number.
  for (; j < count; ++j) mix[j] = std::isnan(mix[j]) ? 0.0f : std::clamp(mix[j], -1.0f, 1.0f);
}

// Marked as not logged, so start() writes the text when the error reaches it.
MixerError error_text(std::string_view text) { return MixerError{std::string(text), false}; }

}  // namespace

Mixer::Mixer(StreamSpec output_format, MixerChannels channels, MixerPlatform platform)
    : channels_(std::move(channels)), output_format_(output_format), platform_(std::move(platform)) {
  // Both reservations keep allocation off the running mixer: up to 24 tracks join without the list
  // being moved, and sync_events_ keeps its capacity when it is cleared for each new block.
  tracks_list_.reserve(24);
  sync_events_.reserve(SYNC_EVENTS_RESERVED);
}

Mixer::~Mixer() {
  // The unit goes first: no callback may run once the rest of the mixer is gone.
  audio_unit_.reset();
}

// The ring has to exist before the stream, because the handler given to the stream shares it. On
// failure the half-built mixer is destroyed on return, together with its channels.
std::expected<std::unique_ptr<Mixer>, MixerError> Mixer::create(StreamSpec output_format, MixerChannels channels,
                                                               MixerPlatform platform) {
  support::log::info(TARGET, "Creating mixer with sample rate {}", output_format.sample_rate);
  std::unique_ptr<Mixer> mixer(new Mixer(output_format, std::move(channels), std::move(platform)));
  auto handler = mixer->replace_ring(CREATION_RING_SAMPLES);
  if (auto created = mixer->create_playback_stream(std::move(handler)); !created) {
    return std::unexpected(created.error());
  }
  return mixer;
}

// Ring and signal are replaced as a pair, and the handler shares ownership of both. A handler from
// an earlier call keeps its own pair alive, and samples left in the old ring do not reach the new
// handler.
std::unique_ptr<MixerOutputHandler> Mixer::replace_ring(std::size_t capacity) {
  ring_ = std::make_shared<audio_engines::SampleRing>(capacity);
  ring_capacity_ = capacity;
  signal_ = std::make_shared<audio_engines::ConsumptionSignal>();
  return std::make_unique<MixerOutputHandler>(ring_, signal_);
}

std::unique_ptr<MixerOutputHandler> Mixer::get_output_handler() { return replace_ring(RECREATED_RING_SAMPLES); }

std::expected<std::unique_ptr<audio_engines::OutputUnit>, audio_engines::OutputError> Mixer::make_output_unit() {
  // Calling an empty factory would throw; this turns it into an ordinary error.
  if (!platform_.make_output_unit) return std::unexpected(audio_engines::OutputError{"no output unit factory"});
  return platform_.make_output_unit();
}

std::size_t Mixer::ring_read_available() const noexcept { return ring_->read_available(); }

// The position is not checked against tracks_list_; callers that index with it do that themselves.
std::optional<std::uint64_t> Mixer::track_position(const std::string& tag) const {
  auto found = track_index_.find(tag);
  if (found == track_index_.end()) return std::nullopt;
  return found->second;
}

void Mixer::start() {
  while (true) {
    // Outside Playing this branch is taken even with nothing waiting, so that execute_messages()
    // waits in select() instead of mixing. While Playing, it is entered only when a message is
    // ready, so audio is not held up by an empty channel.
    if (any_message_waiting() || state_ != MixerState::Playing) {
      if (auto executed = execute_messages(); !executed) {
        // An error marked as logged has its line already. Either way the return ends the mixer's
        // loop.
        if (!executed.error().logged) {
          support::log::error(TARGET, "Mixer error executing messages: {}", executed.error().text);
        }
        return;
      }
      // One message is handled per pass, so all waiting messages are worked off before the next
      // block is mixed.
      continue;
    }
    push_next_block();
  }
}

bool Mixer::any_message_waiting() const {
  // ready() is also true for a channel without senders, so a vanished engine ends the loop.
  return channels_.control.ready() || channels_.update.ready() || channels_.trigger.ready();
}

std::size_t Mixer::push_next_block() {
  promote_if_needed();
  Block block = poll();
  const std::size_t pushed = ring_->push(block.samples.data(), static_cast<std::size_t>(block.count));
  // The ring may take only part of a block. If 600 of 1000 mixed samples fit, the next poll()
  // hands out the other 400 before anything new is mixed.
  mix_read_ += pushed;
  // Nothing fitted, so wait for the consumer instead of spinning. The wait is bounded, so messages
  // are still looked at when no consumer makes room.
  if (pushed == 0) signal_->wait_for(CONSUMPTION_WAIT);
  return pushed;
}

void Mixer::promote_if_needed() {
  // Nothing to do while a handle is held or when the platform offers no promotion.
  if (rt_handle_ || !platform_.promote) return;
  auto promoted = platform_.promote(static_cast<std::uint32_t>(tracks::BLOCK_FRAMES),
                                    static_cast<double>(output_format_.sample_rate));
  if (promoted) {
    support::log::info(TARGET, "Mixer thread priority raised");
    rt_handle_ = *promoted;
    // Cleared on success, so that a later run of failures gets its own line.
    rt_failure_logged_ = false;
  } else if (!rt_failure_logged_) {
    // Retried before every block; one line per run of failures, not one per block.
    support::log::error(TARGET, "Mixer error promoting thread to realtime: {}", promoted.error().message());
    rt_failure_logged_ = true;
  }
}

std::expected<void, MixerError> Mixer::execute_messages() {
  // The result is the index of the channel in argument order, so the cases below must keep the
  // order control, update, trigger.
  const std::size_t ready = support::channel::select(channels_.control, channels_.update, channels_.trigger);
  switch (ready) {
    case 0: {
      auto message = channels_.control.try_recv();
      // A failed receive is returned as an error and so ends start().
      if (!message) return std::unexpected(error_text(support::channel::describe(message.error())));
      return apply(std::move(*message));
    }
    case 1: {
      auto message = channels_.update.try_recv();
      if (!message) return std::unexpected(error_text(support::channel::describe(message.error())));
      // Unlike control messages, updates and triggers cannot end the loop: their handlers return
      // nothing and log what they reject.
      apply(std::move(*message));
      return {};
    }
    default: {
      auto message = channels_.trigger.try_recv();
      if (!message) return std::unexpected(error_text(support::channel::describe(message.error())));
      apply(std::move(*message));
      return {};
    }
  }
}

std::expected<void, MixerError> Mixer::apply(MixerMessage&& message) {
  if (std::holds_alternative<message::Resume>(message)) {
    // The state changes only after play() succeeded. Its error is returned to start(), which then
    // ends the loop.
    if (auto played = play(); !played) return played;
    state_ = MixerState::Playing;
    support::log::debug(TARGET, "Mixer set to Playing");
  } else if (std::holds_alternative<message::Pause>(message)) {
    // A failed stop is only logged; the state still becomes Paused, so no further blocks are
    // pushed. The unit is kept, whereas Stop below discards it.
    if (audio_unit_) {
      if (auto stopped = audio_unit_->unit().stop(); stopped) {
        support::log::debug(UNIT_TARGET, "Pause Successful");
      } else {
        support::log::error(UNIT_TARGET, "Error stopping AudioUnit {}", stopped.error().message);
      }
    }
    state_ = MixerState::Paused;
    support::log::debug(TARGET, "Mixer set to Paused");
  } else if (std::holds_alternative<message::Stop>(message)) {
    if (audio_unit_) {
      if (auto stopped = audio_unit_->unit().stop(); !stopped) {
        support::log::error(UNIT_TARGET, "Error stopping AudioUnit {}", stopped.error().message);
      }
      // The unit is dropped before reset() clears the tracks and the mix.
      audio_unit_.reset();
    }
    reset();
    state_ = MixerState::Stopped;
    support::log::debug(TARGET, "Mixer set to Stopped");
  } else if (auto* rate = std::get_if<message::SampleRate>(&message)) {
    set_sample_rate(rate->rate);
  } else if (auto* add = std::get_if<message::AddTrack>(&message)) {
    add_track(std::move(add->tag), std::move(add->track));
  } else {
    // Kill has no branch of its own: it uses the error return to leave the loop in start().
    return std::unexpected(error_text(KillMessage::display));
  }
  return {};
}

void Mixer::set_sample_rate(float rate) {
  if (rate != static_cast<float>(output_format_.sample_rate)) {
    if (audio_unit_) {
      if (auto set = audio_unit_->unit().set_sample_rate(static_cast<double>(rate)); set) {
        support::log::info(UNIT_TARGET, "Set AudioUnit SampleRate to {}", display(rate));
        // The output format follows only once the unit has accepted the rate; promote_if_needed()
        // works from this value.
        output_format_.sample_rate = truncate_to_i32(rate);
      } else {
        support::log::error(UNIT_TARGET, "Error setting AudioUnit SampleRate {}", set.error().message);
      }
    } else if (auto checked = audio_engines::check_sample_rate(static_cast<double>(rate)); checked) {
      // No unit after Stop: the next one is created at this rate.
      output_format_.sample_rate = truncate_to_i32(rate);
    } else {
      support::log::error(UNIT_TARGET, "Error setting AudioUnit SampleRate {}", checked.error().message);
    }
  }
  engine_data_.sample_rate = rate;
  support::log::debug(TARGET, "Mixer set sample rate to {}", display(rate));
}

void Mixer::add_track(std::string tag, std::unique_ptr<tracks::Track> track) {
  if (!track) return;
  // Taken before the push, so it is the index that the new track is about to get.
  const std::uint64_t position = tracks_list_.size();
  // The group ids must be read before the track is moved into the list on the next line.
  for (std::uint8_t group : track->group_ids()) add_to_group(group_table_, group, position);
  tracks_list_.push_back(std::move(track));
  // Copies the tag, which the next statement moves away. For a tag already in use the index now
  // names the newer track; the older one stays in the list but can no longer be reached by name.
  track_index_.insert_or_assign(tag, position);
  // Without this registration the meter handler drops the readings for the position.
  if (auto sent = channels_.meter.send(metering::RegisterTrack{std::move(tag), position}); !sent) {
    support::log::error(TARGET, "Mixer error adding track to metering: {}", sent.error());
  }
  support::log::debug(TARGET, "Track added to mixer. Total now {}", tracks_list_.size());
}

void Mixer::apply(TrackUpdateMessage&& message) {
  support::log::trace(TARGET, "Mixer Received track update for {}", message.track_name);
  const tracks::UpdateValues values{message.value, message.value2};
  // The marker bit separates the two kinds of update that share this channel: with it, the masked
  // bits are a parameter code; without it, the whole word is a settings word.
  if ((message.word & UpdateFlags::PARAMETER_MARKER) != 0) {
    const std::uint32_t code = message.word & UpdateFlags::UPDATE_MASK;
    auto kind = vorla_descriptions::parameter_update_from_i64(code);
    if (!kind) {
      support::log::error(TARGET, "Unknown ParameterUpdate code {} in update word {:#010x} for track {}. Will not update",
                          code, message.word, message.track_name);
      return;
    }
    update_track(message.track_name, *kind, values);
  } else {
    update_track_settings(message.track_name, message.word, values);
  }
}

void Mixer::apply(TriggerMessage&& message) {
  if (auto* acceleration = std::get_if<message::TriggerAcceleration>(&message)) {
    // Saved before it is overwritten, because trigger_tracks() needs both values to tell a rising
    // reading from a falling one.
    const float previous = engine_data_.acceleration;
    engine_data_.acceleration = acceleration->magnitude;
    trigger_tracks(Sensor::LinearAcceleration, previous);
  } else if (auto* velocity = std::get_if<message::TriggerVelocity>(&message)) {
    const float previous = engine_data_.velocity;
    engine_data_.velocity = velocity->velocity;
    trigger_tracks(Sensor::Velocity, previous);
  } else if (auto* geo = std::get_if<message::TriggerGeo>(&message)) {
    engine_data_.location_id = geo->location_id;
    // A location has no rising or falling, so there is no previous value to pass.
    trigger_tracks(Sensor::Geo, std::nullopt);
  }
}

void Mixer::update_track_settings(const std::string& tag, std::uint32_t word, tracks::UpdateValues values) {
  auto position = track_position(tag);
  if (!position || *position >= tracks_list_.size()) {
    support::log::error(TARGET, "Could not find idx for track {}. Will not update", tag);
    return;
  }
  // The group table is changed before the track itself, since a swap looks up the old group id in
  // the track. A value that is no group id skips the table but still goes on to the track.
  if ((word & UpdateFlags::UPDATE_MASK) == UpdateFlags::TRACK_GROUP && is_group_id(values.second)) {
    const std::uint32_t operation = word & UpdateFlags::OP_MASK;
    GroupOperation group_operation;
    if (operation == UpdateFlags::OP_ADD) {
      group_operation.kind = GroupOperation::Kind::Add;
    } else if (operation == UpdateFlags::OP_REMOVE) {
      group_operation.kind = GroupOperation::Kind::Remove;
    } else if (operation == UpdateFlags::OP_SWAP) {
      group_operation.kind = GroupOperation::Kind::Swap;
      const std::int32_t index = vorla_descriptions::get_index(word);
      // A negative index names no group id, so nothing in the table can change.
      group_operation.index = index >= 0 ? static_cast<std::size_t>(index) : std::numeric_limits<std::size_t>::max();
    } else {
      support::log::error(TARGET, "Unknown OP FLAG {}", vorla_descriptions::dump(UpdateFlags{operation}));
      // Returns before the track is touched, so that the table and the track's own ids do not
      // drift apart.
      return;
    }
    update_group_ids(group_table_, tracks_list_, *position, group_operation, static_cast<std::uint8_t>(values.second));
  }
  tracks_list_[*position]->update_track_settings(word, values);
}

void Mixer::update_track(const std::string& tag, tracks::ParameterUpdate kind, tracks::UpdateValues values) {
  auto position = track_position(tag);
  if (!position || *position >= tracks_list_.size()) {
    support::log::error(TARGET, "Could not find idx for track {}. Will not update", tag);
    return;
  }
  if (kind == tracks::ParameterUpdate::Group && is_group_id(values.second)) {
    // The low byte of the first value, read as signed, selects the operation: 0 removes, 1 adds,
    // and -1 to -127 swap index 0 to 126. For -3.0 the masked byte is 253, which reads as -3 and
    // swaps index 2. Other selectors leave the table alone.
    const auto selector = static_cast<std::int8_t>(static_cast<std::uint8_t>(truncate_to_i32(values.first) & 0xFF));
    std::optional<GroupOperation> group_operation;
    if (selector == 0) {
      group_operation = GroupOperation{GroupOperation::Kind::Remove, 0};
    } else if (selector == 1) {
      group_operation = GroupOperation{GroupOperation::Kind::Add, 0};
    } else if (selector <= -1 && selector >= -127) {
      group_operation = GroupOperation{GroupOperation::Kind::Swap, static_cast<std::size_t>(-selector - 1)};
    }
    if (group_operation) {
      // Must come before the track's own update below, which may replace the id that a swap needs
      // to find.
      update_group_ids(group_table_, tracks_list_, *position, *group_operation, static_cast<std::uint8_t>(values.second));
    }
  }
  tracks_list_[*position]->update_track(kind, values);
}

void Mixer::update_group_ids(GroupTable& group_table, const TrackList& tracks_list, std::uint64_t position,
                             GroupOperation operation, std::uint8_t group_id) {
  switch (operation.kind) {
    case GroupOperation::Kind::Add: add_to_group(group_table, group_id, position); return;
    case GroupOperation::Kind::Remove: remove_from_group(group_table, group_id, position); return;
    case GroupOperation::Kind::Swap: {
      if (position >= tracks_list.size()) return;
      auto ids = tracks_list[position]->group_ids();
      // An index beyond the track's ids changes nothing; in particular the new group is not joined
      // either.
      if (operation.index >= ids.size()) return;
      // For ids 4 and 9, index 1 and group_id 7, the position leaves group 9 and joins group 7.
      remove_from_group(group_table, ids[operation.index], position);
      add_to_group(group_table, group_id, position);
      return;
    }
  }
}

void Mixer::trigger_tracks(Sensor sensor, std::optional<float> previous) {
  float current = 0.0f;
  switch (sensor) {
    case Sensor::LinearAcceleration: current = engine_data_.acceleration; break;
    case Sensor::Velocity: current = engine_data_.velocity; break;
    case Sensor::Geo: current = static_cast<float>(engine_data_.location_id.value_or(0)); break;
    default: return;
  }
  // NaN makes both direction tests below false, so a missing previous value cannot count as a rise
  // or a fall.
  const float before = previous.value_or(std::numeric_limits<float>::quiet_NaN());
  const PlugInParameters defaults{};
  for (auto& track : tracks_list_) {
    if (track->get_trigger_sensor() != sensor || !track->less_than_max_triggers()) continue;
    // A track without parameters is tested against the default ones.
    const PlugInParameters& params = track->params() ? *track->params() : defaults;
    bool passes = false;
    if (sensor == Sensor::LinearAcceleration) {
      // A rising reading must have reached the minimum, a falling one must be at or below the
      // maximum, and an unchanged one does nothing. With a minimum of 2, going from 1 to 3 passes,
      // and so does going on from 3 to 4; repeats are limited by the maximum tested above.
      passes = (current > before && current >= params.acceleration.min_accel[0]) ||
               (before > current && current <= params.acceleration.max_accel[0]);
    } else if (sensor == Sensor::Velocity) {
      // Without velocity parameters there are no thresholds, so the track is passed over.
      if (!params.velocity) continue;
      passes = (current > before && current >= params.velocity->min_velocity) ||
               (before > current && current <= params.velocity->max_velocity);
    } else {
      support::log::debug(TARGET, "Geo Sensor Triggered!");
      const std::vector<std::int64_t>* ids = track->location_ids();
      // A null list is reported and skipped; an empty list just matches no location.
      if (ids == nullptr) {
        support::log::warn(TARGET, "Track did not have any location ids to trigger with sensor!!");
        continue;
      }
      passes = std::find(ids->begin(), ids->end(), truncate_to_i64(current)) != ids->end();
    }
    if (passes) track->trigger(TriggerType::SensorTrigger);
  }
}

bool Mixer::may_trigger(const Track& track, const SyncEvent& event) const {
  if (track.less_than_max_triggers()) return true;
  if (event.trigger_type != TriggerType::LoopTrigger || event.offset == 0) return false;
  // A loop restart may add one walker beyond the maximum while the ending pass still plays.
  std::uint64_t maximum = 1;
  const PlugInParameters defaults{};
  const PlugInParameters& params = track.params() ? *track.params() : defaults;
  if (params.max_triggers) maximum = *params.max_triggers;
  // With a maximum of 1, a track with one running trigger may get a second, but one with two may
  // not. A track that sets no maximum is treated as having 1.
  return track.num_triggers() <= maximum;
}

void Mixer::route_sync_events() {
  sync_events_.clear();
  for (auto& track : tracks_list_) {
    if (track->track_type() == TrackType::Leader && track->track_state() != TrackState::Dormant) {
      track->upcoming_sync(engine_data_, sync_events_);
    }
  }
  // Events are carried out only after each active leader has been asked, so a trigger given here
  // cannot change what another leader announces for the same block.
  for (const SyncEvent& event : sync_events_) {
    const auto& group = group_table_[event.group_id];
    if (!group) {
      // Only a group that was never filled since the last reset gets here; the remaining events
      // are still handled.
      support::log::error(TARGET, "No tracks found for trigger with group_id {}. Cannot trigger!", event.group_id);
      continue;
    }
    for (std::uint64_t position : *group) {
      if (position >= tracks_list_.size()) continue;
      Track& track = *tracks_list_[position];
      if (!may_trigger(track, event) || !playback_allows(track.playback(), event.num_loops)) continue;
      track.trigger_sync(event.offset, event.trigger_type);
    }
  }
}

Mixer::Block Mixer::poll() {
  // Samples that the ring had no room for go out first; mixing anew here would lose them.
  if (mix_read_ < mix_len_) {
    const std::size_t left = mix_len_ - mix_read_;
    return Block{std::span<const float>(mix_buf_.data() + mix_read_, left), static_cast<std::int32_t>(left)};
  }
  // Only the part used last time needs clearing: nothing is added beyond mix_len_, so the rest of
  // the buffer is still zero. The fill must happen before mix_len_ is set to 0.
  std::fill_n(mix_buf_.begin(), mix_len_, 0.0f);
  mix_len_ = 0;
  mix_read_ = 0;

  // Comes before sampling, so that followers triggered now can already sound in this block.
  route_sync_events();
  // Each track is mixed right after it produced its block, while the block is still in cache.
  // Sampling a track never depends on another track's mix, so this is the same as sampling all
  // tracks first and mixing them afterwards.
  std::size_t longest = 0;
  for (std::size_t position = 0; position < tracks_list_.size(); ++position) {
    Track& track = *tracks_list_[position];
    const TrackState before = track.track_state();
    if (before == TrackState::Playing || before == TrackState::Hold) track.sample(engine_data_);
    // The state is read again because sample() may have changed it; a track that is dormant by now
    // adds nothing and sends no reading.
    if (track.track_state() == TrackState::Dormant) continue;
    // The cap keeps the addition within the mix buffer.
    const std::size_t fill = std::min<std::size_t>(track.buf_fill(), BLOCK_SAMPLES);
    add_into(mix_buf_.data(), track.samples_buf().data(), fill);
    longest = std::max(longest, fill);
    auto sent = channels_.meter.try_send(metering::MeterData{position, track.positions(), track.rms_db()});
    if (!sent) {
      support::log::error(TARGET, "Mixer error on metering channel, metering will be stopped: {}", sent.error());
    }
  }

  mix_len_ = longest;
  // With nothing to mix, a full block of zeros keeps the ring fed. mix_len_ stays 0, so whatever
  // part of the silence did not fit is forgotten and the next poll() looks at the tracks again.
  if (mix_len_ == 0) {
    return Block{std::span<const float>(mix_buf_.data(), BLOCK_SAMPLES), static_cast<std::int32_t>(BLOCK_SAMPLES)};
  }
  // Clamped once, after all the additions, so that tracks can still cancel each other: 0.8 + 0.7 -
  // 0.6 gives 0.9, whereas clamping after each track would give 0.4.
  clamp_unit(mix_buf_.data(), mix_len_);
  return Block{std::span<const float>(mix_buf_.data(), mix_len_), static_cast<std::int32_t>(mix_len_)};
}

void Mixer::reset() {
  support::log::debug(TARGET, "Mixer is resetting");
  tracks_list_.clear();
  // Positions would point past the emptied list; an update before Kill must not reach them.
  track_index_.clear();
  // Unsets each group instead of emptying it, which is the state of a group that no track has
  // joined.
  for (auto& group : group_table_) group.reset();
  mix_buf_.fill(0.0f);
  mix_len_ = 0;
  mix_read_ = 0;
  // The lengths are taken once, so the loops end even if the engine goes on sending. The control
  // channel is left alone, because the engine queues Kill right behind Stop and that message must
  // survive.
  const std::size_t trigger_len = channels_.trigger.len();
  const std::size_t update_len = channels_.update.len();
  support::log::debug(TARGET, "Mixer clearing channels. Trigger len: {} Update len: {}", trigger_len, update_len);
  for (std::size_t i = 0; i < trigger_len; ++i) {
    if (!channels_.trigger.try_recv()) support::log::debug(TARGET, "Mixer error clearing trigger channel");
  }
  for (std::size_t i = 0; i < update_len; ++i) {
    if (!channels_.update.try_recv()) support::log::debug(TARGET, "Mixer error clearing update channel");
  }
}

// Returns only when the mixer has ended, so it can serve as the whole body of a thread. The mixer
// and its channel ends are then destroyed on that same thread, and later sends from the engine
// find no receiver.
void run_mixer_thread(StreamSpec output_format, MixerChannels channels) {
  auto mixer = Mixer::create(output_format, std::move(channels));
  if (!mixer) return;  // its error line is written
  (*mixer)->start();
}

}  // namespace vorla::mixer
