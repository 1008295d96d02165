// The mixer's life and the engine's messages between blocks: creation, transport, sample rate,
// added tracks, sensor triggers, reset and the thread. Track updates are in track_updates.cpp.
// All of it: mixer thread between blocks: may allocate (docs/realtime.md).
#include <cmath>
#include <memory>
#include <optional>
#include <string>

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

// Initialisers run in the order the members are declared, not the order written here. output_
// takes its factory from `platform` before platform_ moves from it, so output_ has to stay
// declared ahead of platform_.
Mixer::Mixer(StreamSpec output_format, MixerChannels channels, MixerPlatform platform)
    : output_(platform.make_output_unit),
      channels_(std::move(channels)),
      output_format_(output_format),
      platform_(std::move(platform)) {
  tracks_list_.reserve(24);
  sync_events_.reserve(SYNC_EVENTS_RESERVED);
  // When set, only the control channel is read until TracksIn arrives; updates and triggers wait
  // in their queues meanwhile.
  awaiting_tracks_ = channels_.tracks_follow;
}

Mixer::~Mixer() {
  // The unit goes first: no callback may run once the rest of the mixer is gone.
  output_.close();
  // Writes the count of a run of drops that is still open, which would otherwise go unreported.
  end_meter_drops();
}

// The ring must exist before the stream, because the stream's handler shares it. On failure the
// half-built mixer is destroyed on return, and its destructor closes the output.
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

// Ring and signal are replaced as a pair and shared with the handler, so an older handler keeps
// its own pair alive. Samples still in the old ring are not carried over.
std::unique_ptr<MixerOutputHandler> Mixer::replace_ring(std::size_t capacity) {
  ring_ = std::make_shared<SampleRing>(capacity);
  ring_capacity_ = capacity;
  signal_ = std::make_shared<ConsumptionSignal>();
  // Must restart with the new signal: report_runs subtracts it from the signal's unsigned count,
  // so a stale 500 against a fresh 0 would wrap to a huge number of frames.
  underrun_frames_seen_ = 0;
  return std::make_unique<MixerOutputHandler>(ring_, signal_);
}

// Not a plain getter: each call swaps the ring. The handler has to go to a new output unit, or the
// mixer would push into a ring that nothing reads.
std::unique_ptr<MixerOutputHandler> Mixer::get_output_handler() { return replace_ring(RECREATED_RING_SAMPLES); }

std::expected<void, MixerError> Mixer::create_playback_stream(std::unique_ptr<MixerOutputHandler> handler) {
  return output_.create_playback_stream(output_format_, std::move(handler));
}

// After Pause the unit and its ring are kept and simply start again; after Stop a new stream is
// created on a fresh ring.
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

// Handles one message per pass and mixes a block only when none is waiting, so a change applies
// before the next block. When not Playing, the loop waits inside execute_messages. It ends on the
// first error, and Kill arrives as one.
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
    // Rules reports the meter channel refused: allocating, so here, outside any block.
    if (!rules_unreported_.empty()) resend_rules();
    push_next_block();
  }
}

bool Mixer::any_message_waiting() const {
  // ready() is also true for a channel without senders, so a vanished engine ends the loop.
  if (awaiting_tracks_) return channels_.control.ready();
  return channels_.control.ready() || channels_.update.ready() || channels_.trigger.ready();
}

std::expected<void, MixerError> Mixer::execute_messages() {
  // While a load's tracks arrive only the control channel counts: select returns its index, 0.
  const std::size_t ready = awaiting_tracks_
                                ? support::channel::select(channels_.control)
                                : support::channel::select(channels_.control, channels_.update, channels_.trigger);
  // The case numbers follow the argument order of select: control, update, then trigger.
  // Reordering the arguments means reordering the cases.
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
    // The state changes only once the output has started; a failure goes back to start() and ends
    // the mixer thread.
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
  } else if (auto* places = std::get_if<message::Places>(&message)) {
    set_places(std::move(places->locations));
  } else if (std::holds_alternative<message::TracksIn>(message)) {
    awaiting_tracks_ = false;
    support::log::debug(TARGET, "Mixer has the load's {} tracks", tracks_list_.size());
  } else {
    // Kill has no branch of its own: it leaves as an error, which is how start() returns. A new
    // message type without a branch here would end the thread too.
    return std::unexpected(error_text(KillMessage::display));
  }
  return {};
}

void Mixer::set_sample_rate(float rate) {
  // Without a unit (after Stop) a rate the stream accepts is the one the next unit is created at.
  if (rate != static_cast<float>(output_format_.sample_rate) && output_.set_sample_rate(rate)) {
    output_format_.sample_rate = truncate_to_i32(rate);
  }
  // Set in every case, even when the stream refuses the rate and output_format_ keeps the old one.
  engine_data_.sample_rate = rate;
  support::log::debug(TARGET, "Mixer set sample rate to {}", display(rate));
}

void Mixer::add_track(std::string tag, std::unique_ptr<tracks::Track> track) {
  if (!track) return;
  // The index the track is about to get: with two tracks present, the new one is 2. tracks_list_,
  // unreported_ and quantized_waits_ share this index, so they must grow together.
  const std::uint64_t position = tracks_list_.size();
  for (std::uint8_t group : track->group_ids()) add_to_group(group_table_, group, position);
  tracks_list_.push_back(std::move(track));
  unreported_.push_back(0);
  quantized_waits_.push_back(std::nullopt);
  rules_unreported_.reserve(tracks_list_.size());
  // A repeated tag now names the new track; the earlier one stays in the list and is still mixed.
  // This copies the tag, so it must come before the send below, which moves it.
  track_index_.insert_or_assign(tag, position);
  if (auto sent = channels_.meter.send(metering::RegisterTrack{std::move(tag), position}); !sent) {
    support::log::error(TARGET, "Mixer error adding track to metering: {}", sent.error());
  }
  support::log::debug(TARGET, "Track added to mixer. Total now {}", tracks_list_.size());
}

void Mixer::apply(TriggerMessage&& message) {
  if (auto* acceleration = std::get_if<message::TriggerAcceleration>(&message)) {
    // Read before it is overwritten, so that trigger_tracks gets both the old and the new value.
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
  } else if (auto* position = std::get_if<message::ListenerPosition>(&message)) {
    last_position_ = *position;
    measure_places();
  } else if (auto* exit = std::get_if<message::TriggerGeoExit>(&message)) {
    // The place left travels in the argument that otherwise holds the previous reading;
    // engine_data_.location_id is unchanged.
    trigger_tracks(Sensor::GeoExit, static_cast<float>(exit->location_id));
  }
}

void Mixer::set_places(std::vector<vorla_descriptions::GeoLocation> places) {
  places_ = std::move(places);
  place_distances_.clear();
  for (const auto& place : places_) place_distances_.push_back({place.id, 0.0f});
  // Left empty until a position is known, so the 0 m placeholders above do not read as a listener
  // standing at every place.
  engine_data_.place_distances = {};
  // A reading may have come first on its own channel.
  if (last_position_) measure_places();
}

// Between blocks: the table keeps its size, so nothing is allocated.
void Mixer::measure_places() noexcept {
  if (!last_position_ || place_distances_.size() != places_.size()) return;
  const message::ListenerPosition& at = *last_position_;
  for (std::size_t i = 0; i < places_.size(); ++i) {
    // Flat projection around the reference point, in km. A place 0.01 degrees east at 70 km per
    // degree has x = 0.7; with y = 1.11 and the listener at (0.1, 0.31), dx = 0.6 and dy = 0.8,
    // giving 1 km, stored as 1000 m.
    const float x = (places_[i].longitude - at.reference_longitude) * at.km_per_degree_longitude;
    const float y = (places_[i].latitude - at.reference_latitude) * at.km_per_degree_latitude;
    const float dx = x - at.x_km;
    const float dy = y - at.y_km;
    place_distances_[i].metres = std::sqrt(dx * dx + dy * dy) * 1000.0f;
  }
  engine_data_.place_distances = place_distances_;
}

void Mixer::reset() {
  support::log::debug(TARGET, "Mixer is resetting");
  end_meter_drops();
  tracks_list_.clear();
  unreported_.clear();
  any_unreported_ = false;
  quantized_waits_.clear();
  any_quantized_ = false;
  rules_unreported_.clear();
  // Positions would point past the emptied list; an update before Kill must not reach them.
  track_index_.clear();
  for (auto& group : group_table_) group.reset();
  // The whole buffer is cleared because poll() zeroes only the first mix_len_ samples, and that
  // becomes 0 here; leftovers would be added into the next mix.
  mix_buf_.fill(0.0f);
  mix_len_ = 0;
  mix_read_ = 0;
  // Lengths are taken once, so a busy sender cannot keep the drain going. The control channel is
  // not drained, so a Resume or Kill queued behind the Stop still counts.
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
  // Declared before the mixer and so destroyed after it, which keeps the log ring in place for
  // lines the mixer's destructor writes.
  const support::log::RealtimeThread realtime_lines;  // a log ring for the lines of its blocks
  auto mixer = Mixer::create(output_format, std::move(channels));
  if (!mixer) return;  // its error line is written
  (*mixer)->start();
}

}  // namespace vorla::mixer
