// Applying the engine's messages between blocks: transport, sample rate, tracks, track updates
// and sensor triggers; creation and reset of the mixer. All of it: mixer thread between blocks:
// may allocate (docs/realtime.md), except report_parameters, which a block may call too.
#include <algorithm>
#include <cmath>
#include <limits>

#include "mixer/mixer_internal.hpp"
#include "support/logging.hpp"
#include "vorla/error.hpp"
#include "vorla/mixer.hpp"

namespace vorla::mixer {

using detail::display;
using detail::error_text;
using detail::TARGET;
using tracks::Sensor;
using vorla_descriptions::truncate_to_i32;
using vorla_descriptions::UpdateFlags;

namespace {
bool is_group_id(float value) { return value >= 0.0f && value <= 255.0f; }
}  // namespace

Mixer::Mixer(StreamSpec output_format, MixerChannels channels, MixerPlatform platform)
    : output_(platform.make_output_unit),
      channels_(std::move(channels)),
      output_format_(output_format),
      platform_(std::move(platform)) {
  tracks_list_.reserve(24);
  sync_events_.reserve(SYNC_EVENTS_RESERVED);
}

Mixer::~Mixer() {
  // The unit goes first: no callback may run once the rest of the mixer is gone.
  output_.close();
  end_meter_drops();
}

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

std::unique_ptr<MixerOutputHandler> Mixer::replace_ring(std::size_t capacity) {
  ring_ = std::make_shared<SampleRing>(capacity);
  ring_capacity_ = capacity;
  signal_ = std::make_shared<ConsumptionSignal>();
  underrun_frames_seen_ = 0;
  return std::make_unique<MixerOutputHandler>(ring_, signal_);
}

std::unique_ptr<MixerOutputHandler> Mixer::get_output_handler() { return replace_ring(RECREATED_RING_SAMPLES); }

std::expected<void, MixerError> Mixer::create_playback_stream(std::unique_ptr<MixerOutputHandler> handler) {
  return output_.create_playback_stream(output_format_, std::move(handler));
}

std::expected<void, MixerError> Mixer::play() {
  if (!output_.has_unit()) {
    if (auto created = create_playback_stream(get_output_handler()); !created) return created;
  }
  output_.start();
  return {};
}

std::size_t Mixer::ring_read_available() const noexcept { return ring_->read_available(); }

std::optional<std::uint64_t> Mixer::track_position(const std::string& tag) const {
  auto found = track_index_.find(tag);
  if (found == track_index_.end()) return std::nullopt;
  return found->second;
}

void Mixer::start() {
  while (true) {
    if (any_message_waiting() || state_ != MixerState::Playing) {
      wake_metering();  // the last blocks' meters do not wait for the next block
      if (auto executed = execute_messages(); !executed) {
        if (!executed.error().logged) {
          support::log::error(TARGET, "Mixer error executing messages: {}", executed.error().text);
        }
        return;
      }
      continue;
    }
    push_next_block();
  }
}

bool Mixer::any_message_waiting() const {
  // ready() is also true for a channel without senders, so a vanished engine ends the loop.
  return channels_.control.ready() || channels_.update.ready() || channels_.trigger.ready();
}

std::expected<void, MixerError> Mixer::execute_messages() {
  const std::size_t ready = support::channel::select(channels_.control, channels_.update, channels_.trigger);
  switch (ready) {
    case 0: {
      auto message = channels_.control.try_recv();
      if (!message) return std::unexpected(error_text(support::channel::describe(message.error())));
      return apply(std::move(*message));
    }
    case 1: {
      auto message = channels_.update.try_recv();
      if (!message) return std::unexpected(error_text(support::channel::describe(message.error())));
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
    if (auto played = play(); !played) return played;
    state_ = MixerState::Playing;
    support::log::debug(TARGET, "Mixer set to Playing");
  } else if (std::holds_alternative<message::Pause>(message)) {
    output_.pause();
    state_ = MixerState::Paused;
    support::log::debug(TARGET, "Mixer set to Paused");
  } else if (std::holds_alternative<message::Stop>(message)) {
    output_.release();
    reset();
    state_ = MixerState::Stopped;
    support::log::debug(TARGET, "Mixer set to Stopped");
  } else if (auto* rate = std::get_if<message::SampleRate>(&message)) {
    set_sample_rate(rate->rate);
  } else if (auto* add = std::get_if<message::AddTrack>(&message)) {
    add_track(std::move(add->tag), std::move(add->track));
  } else {
    return std::unexpected(error_text(KillMessage::display));
  }
  return {};
}

void Mixer::set_sample_rate(float rate) {
  // Without a unit (after Stop) a rate the stream accepts is the one the next unit is created at.
  if (rate != static_cast<float>(output_format_.sample_rate) && output_.set_sample_rate(rate)) {
    output_format_.sample_rate = truncate_to_i32(rate);
  }
  engine_data_.sample_rate = rate;
  support::log::debug(TARGET, "Mixer set sample rate to {}", display(rate));
}

void Mixer::add_track(std::string tag, std::unique_ptr<tracks::Track> track) {
  if (!track) return;
  const std::uint64_t position = tracks_list_.size();
  for (std::uint8_t group : track->group_ids()) add_to_group(group_table_, group, position);
  tracks_list_.push_back(std::move(track));
  unreported_.push_back(0);
  track_index_.insert_or_assign(tag, position);
  if (auto sent = channels_.meter.send(metering::RegisterTrack{std::move(tag), position}); !sent) {
    support::log::error(TARGET, "Mixer error adding track to metering: {}", sent.error());
  }
  support::log::debug(TARGET, "Track added to mixer. Total now {}", tracks_list_.size());
}

void Mixer::apply(TrackUpdateMessage&& message) {
  support::log::trace(TARGET, "Mixer Received track update for {}", message.track_name);
  const tracks::UpdateValues values{message.value, message.value2};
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
    const float previous = engine_data_.acceleration;
    engine_data_.acceleration = acceleration->magnitude;
    trigger_tracks(Sensor::LinearAcceleration, previous);
  } else if (auto* velocity = std::get_if<message::TriggerVelocity>(&message)) {
    const float previous = engine_data_.velocity;
    engine_data_.velocity = velocity->velocity;
    trigger_tracks(Sensor::Velocity, previous);
  } else if (auto* geo = std::get_if<message::TriggerGeo>(&message)) {
    engine_data_.location_id = geo->location_id;
    trigger_tracks(Sensor::Geo, std::nullopt);
  }
}

void Mixer::update_track_settings(const std::string& tag, std::uint32_t word, tracks::UpdateValues values) {
  auto position = track_position(tag);
  if (!position || *position >= tracks_list_.size()) {
    support::log::error(TARGET, "Could not find idx for track {}. Will not update", tag);
    return;
  }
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
      return;
    }
    update_group_ids(group_table_, tracks_list_, *position, group_operation, static_cast<std::uint8_t>(values.second));
  }
  tracks_list_[*position]->update_track_settings(word, values);
  report_parameters(*position);
}

void Mixer::update_track(const std::string& tag, tracks::ParameterUpdate kind, tracks::UpdateValues values) {
  auto position = track_position(tag);
  if (!position || *position >= tracks_list_.size()) {
    support::log::error(TARGET, "Could not find idx for track {}. Will not update", tag);
    return;
  }
  if (kind == tracks::ParameterUpdate::Group && is_group_id(values.second)) {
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
      update_group_ids(group_table_, tracks_list_, *position, *group_operation, static_cast<std::uint8_t>(values.second));
    }
  }
  tracks_list_[*position]->update_track(kind, values);
  report_parameters(*position);
}

void Mixer::report_parameters(std::uint64_t position) noexcept {
  const tracks::Track& track = *tracks_list_[position];
  std::optional<vorla_descriptions::PlugInParameters> parameters;
  if (const auto* held = track.params()) parameters = *held;
  if (auto sent = channels_.meter.try_send(metering::ParameterReport{position, parameters, track.hold_time()}); !sent) {
    // Sent again, with the rules as they are then, before the next block.
    unreported_[position] |= UNREPORTED_PARAMETERS;
    any_unreported_ = true;
    support::log::debug(TARGET, "Mixer could not report the parameters of track {}: {}", position, sent.error());
  }
}

void Mixer::reset() {
  support::log::debug(TARGET, "Mixer is resetting");
  end_meter_drops();
  tracks_list_.clear();
  unreported_.clear();
  any_unreported_ = false;
  // Positions would point past the emptied list; an update before Kill must not reach them.
  track_index_.clear();
  for (auto& group : group_table_) group.reset();
  mix_buf_.fill(0.0f);
  mix_len_ = 0;
  mix_read_ = 0;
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

void run_mixer_thread(StreamSpec output_format, MixerChannels channels) {
  const support::log::RealtimeThread realtime_lines;  // a log ring for the lines of its blocks
  auto mixer = Mixer::create(output_format, std::move(channels));
  if (!mixer) return;  // its error line is written
  (*mixer)->start();
}

}  // namespace vorla::mixer
