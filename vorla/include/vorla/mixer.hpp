#pragma once
// The mixer: owns the album's tracks on its own thread, applies control, update and trigger
// messages between blocks, mixes the active tracks and feeds the audio output and the meters.
//
// What a function may do on the real-time threads is said with one of three phrases, defined in
// docs/realtime.md: "real-time: wait-free", "real-time: lock-free" and "mixer thread between
// blocks: may allocate".
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/channel.hpp"
#include "support/rate_limited_report.hpp"
#include "vorla/audio_engines/coreaudio_engine.hpp"
#include "vorla/metering.hpp"
#include "vorla/mixer/group_table.hpp"
#include "vorla/mixer/messages.hpp"
#include "vorla/mixer/output_handler.hpp"
#include "vorla/mixer/realtime.hpp"
#include "vorla/stream_spec.hpp"
#include "vorla/tracks/track.hpp"

namespace vorla::mixer {

enum class MixerState : std::uint8_t { Idle = 0, Playing = 1, Paused = 2, Stopped = 3 };

using MixerError = audio_engines::FatalError;

// What the mixer needs from the platform; tests replace both.
struct MixerPlatform {
  audio_engines::OutputUnitFactory make_output_unit = audio_engines::create_output_unit_from_env;
  RealtimePromoter promote = promote_thread_to_realtime;
  // The clock of the rate-limited reports (meter refusals, underruns).
  std::chrono::steady_clock::time_point (*now)() noexcept = &std::chrono::steady_clock::now;
};

class Mixer final {
 public:
  // Ring sizes fixed by the engine's protocol: 1024 samples when the mixer starts, 512 when a
  // resume re-creates the output unit.
  static constexpr std::size_t CREATION_RING_SAMPLES = 1024;
  static constexpr std::size_t RECREATED_RING_SAMPLES = 512;
  static constexpr std::chrono::milliseconds CONSUMPTION_WAIT{5};
  static constexpr std::size_t SYNC_EVENTS_RESERVED = 1024;
  // The most audio mixed after a meter before the metering thread is woken to take it.
  static constexpr std::chrono::milliseconds METER_WAKE_LATENCY{10};

  // The part of the mixed block that is still to be pushed.
  struct Block {
    std::span<const float> samples;
    std::int32_t count = 0;
  };

  // Logs "Creating mixer ...", sizes every buffer, and creates the (not yet started) unit.
  static std::expected<std::unique_ptr<Mixer>, MixerError> create(StreamSpec output_format, MixerChannels channels,
                                                                 MixerPlatform platform = {});
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;
  ~Mixer();

  // The thread loop; returns on Kill, closed channels or a fatal unit failure.
  void start();
  // Waits for one message on any channel (a random one when several are ready) and applies it.
  // Mixer thread between blocks: may allocate (a track added, an update's new lists).
  std::expected<void, MixerError> execute_messages();
  // One playing pass of the loop: promotion, poll, push. Returns the samples pushed.
  // Real-time: lock-free (sleeps at most CONSUMPTION_WAIT when the ring is full).
  std::size_t push_next_block() noexcept;
  // Real-time: lock-free.
  Block poll() noexcept;
  // The next block, handed over whole to a caller that plays no ring (an offline render on the
  // caller's thread): the same samples the ring would get, in the same lengths.
  // Real-time: lock-free.
  Block next_block() noexcept;
  // Whether a message waits on any channel (or a channel lost its senders), so that
  // execute_messages would not wait.
  bool any_message_waiting() const;
  // Mixer thread between blocks: may allocate.
  void trigger_tracks(tracks::Sensor sensor, std::optional<float> previous);
  void update_track_settings(const std::string& tag, std::uint32_t word, tracks::UpdateValues values);
  void update_track(const std::string& tag, tracks::ParameterUpdate kind, tracks::UpdateValues values);
  void update_walk_music(const std::string& tag, tracks::ParameterUpdate kind, tracks::UpdateValues values);
  static void update_group_ids(GroupTable& group_table, const TrackList& tracks_list, std::uint64_t position,
                               GroupOperation operation, std::uint8_t group_id);

  // The output side. A new ring of 512 samples and a new consumption signal: the mixer keeps the
  // producer and the signal receiver, the handler gets the consumer and the signal sender.
  std::unique_ptr<MixerOutputHandler> get_output_handler();
  // Creates a new unit of the output stream in the output format, rendering from `handler`.
  std::expected<void, MixerError> create_playback_stream(std::unique_ptr<MixerOutputHandler> handler);
  // Starts the unit, creating it first (with a fresh handler) when there is none. Only a failure to
  // create the unit is fatal; a failed start is logged.
  std::expected<void, MixerError> play();
  // Mixer thread between blocks: may allocate (and frees, on Stop).
  void reset();

  MixerState state() const noexcept { return state_; }
  const TrackList& tracks_list() const noexcept { return tracks_list_; }
  std::optional<std::uint64_t> track_position(const std::string& tag) const;
  const GroupTable& group_table() const noexcept { return group_table_; }
  const tracks::EngineData& engine_data() const noexcept { return engine_data_; }
  // Frames until each track's quantized start is due (none: nothing waits), in list order.
  std::span<const std::optional<std::uint64_t>> quantized_waits() const noexcept { return quantized_waits_; }
  // The events the leaders gave for the last block, in routing order.
  std::span<const tracks::SyncEvent> sync_events() const noexcept { return sync_events_; }
  const StreamSpec& output_format() const noexcept { return output_format_; }
  bool has_audio_unit() const noexcept { return output_.has_unit(); }
  std::size_t ring_capacity() const noexcept { return ring_capacity_; }
  // Samples waiting in the ring (for tests that consume exactly what was pushed).
  std::size_t ring_read_available() const noexcept;
  const std::optional<RtHandle>& rt_handle() const noexcept { return rt_handle_; }

 private:
  Mixer(StreamSpec output_format, MixerChannels channels, MixerPlatform platform);
  std::unique_ptr<MixerOutputHandler> replace_ring(std::size_t capacity);
  void promote_if_needed() noexcept;
  std::expected<void, MixerError> apply(MixerMessage&& message);
  void apply(TrackUpdateMessage&& message);
  void apply(TriggerMessage&& message);
  void set_sample_rate(float rate);
  void add_track(std::string tag, std::unique_ptr<tracks::Track> track);
  void route_sync_events() noexcept;
  // Places and the listener's distance to them (albums that ask for positions only).
  void set_places(std::vector<vorla_descriptions::GeoLocation> places);
  void measure_places() noexcept;
  // Frames from the coming block until the leader's next grid frame for a quantized track; none
  // when it starts at once (no grid, or its leader is not playing).
  std::optional<std::uint64_t> quantized_wait(const tracks::Track& track) const;
  // Starts the quantized tracks whose grid frame falls into the coming block. Real-time.
  void start_quantized() noexcept;
  void end_unrouted_events() noexcept;
  void mix_and_send_meters(std::span<const std::uint64_t> positions, const std::size_t* fills) noexcept;
  void send_state_change(std::uint64_t position, tracks::TrackState state) noexcept;
  // Tells the meters a track's rules after an update. Between blocks, or before a block when
  // the meter channel refused it earlier.
  void report_parameters(std::uint64_t position) noexcept;
  // Tells the meters a track's other rules (plug-ins, groups, places, sensor, sync triggers)
  // after an update; allocates, so only between blocks: one the channel refused is sent again
  // before the next block starts, outside it (resend_rules).
  void report_rules(std::uint64_t position);
  void resend_rules();
  // Sends again what the meter channel refused of the one-off reports, which no later message
  // repeats: that a track went Dormant, and its rules after an update. Real-time.
  void resend_unreported() noexcept;
  void end_meter_drops() noexcept;
  void count_meter_drop(support::channel::SendError error) noexcept;
  void report_runs() noexcept;
  void wake_metering_if_due(std::size_t frames) noexcept;
  void wake_metering() noexcept;

  audio_engines::CoreAudioEngine output_;  // its unit renders from this mixer's ring; closed first by ~Mixer
  std::unordered_map<std::string, std::uint64_t> track_index_;
  GroupTable group_table_;
  TrackList tracks_list_;
  std::size_t mix_len_ = 0;
  std::size_t mix_read_ = 0;
  MixerChannels channels_;
  std::shared_ptr<SampleRing> ring_;
  std::size_t ring_capacity_ = 0;
  std::shared_ptr<ConsumptionSignal> signal_;
  StreamSpec output_format_;
  std::array<float, tracks::BLOCK_SAMPLES> mix_buf_{};
  tracks::EngineData engine_data_;
  std::optional<RtHandle> rt_handle_;
  MixerState state_ = MixerState::Idle;
  MixerPlatform platform_;
  std::vector<tracks::SyncEvent> sync_events_;  // reused by every block
  bool rt_failure_logged_ = false;              // one error line per run of failed promotions
  support::RateLimitedReport meter_drops_;      // runs of meter messages the channel refused
  support::RateLimitedReport underruns_;        // runs of callbacks the ring could not fill
  std::uint64_t underrun_frames_seen_ = 0;      // of the current consumption signal
  std::uint64_t unrouted_events_ = 0;           // in the current run of sync events for empty groups
  // Per track, the one-off reports still to be sent (UNREPORTED_* bits); sized with the list.
  static constexpr std::uint8_t UNREPORTED_STATE = 1;
  static constexpr std::uint8_t UNREPORTED_PARAMETERS = 2;
  std::vector<std::uint8_t> unreported_;
  bool any_unreported_ = false;
  // Per track, frames until a quantized sensor start is due; sized with the list.
  std::vector<std::optional<std::uint64_t>> quantized_waits_;
  bool any_quantized_ = false;
  std::vector<vorla_descriptions::GeoLocation> places_;
  std::vector<vorla_descriptions::PlaceDistance> place_distances_;  // lent to plug-ins via engine_data_
  std::optional<message::ListenerPosition> last_position_;
  bool awaiting_tracks_ = false;  // until TracksIn: see MixerChannels::tracks_follow
  std::uint64_t blocks_since_meter_wake_ = 0;  // blocks whose meters wait for the metering thread's wake
  std::uint64_t meter_frames_waiting_ = 0;     // audio frames mixed since the oldest of them
  std::vector<std::uint64_t> rules_unreported_;  // positions; reserved with the track list
};

// The body of the "vorla_mixer" thread: builds the mixer over the channels and runs it until
// Kill or until its channels are disconnected.
void run_mixer_thread(StreamSpec output_format, MixerChannels channels);

}  // namespace vorla::mixer
