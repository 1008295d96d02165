#pragma once
// The mixer's view of a track. Tracks are built on the loading thread, moved to the mixer, and
// from then on used only on the mixer thread between and during blocks.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorla/tracks/walker_positions.hpp"
#include "vorla_descriptions/audio_format.hpp"
#include "vorla_descriptions/descriptions.hpp"
#include "vorla_descriptions/engine_data.hpp"
#include "vorla_descriptions/plug_ins/gain.hpp"
#include "vorla_descriptions/sync_triggers.hpp"
#include "vorla_descriptions/update_flags.hpp"

namespace vorla::tracks {

using vorla_descriptions::EngineData;
using vorla_descriptions::LoopPlayBack;
using vorla_descriptions::ParameterUpdate;
using vorla_descriptions::PlugInFn;
using vorla_descriptions::PlugInParameters;
using vorla_descriptions::Sensor;
using vorla_descriptions::SyncEvent;
using vorla_descriptions::TrackType;
using vorla_descriptions::TriggerType;

using vorla_descriptions::BLOCK_FRAMES;
using vorla_descriptions::BLOCK_SAMPLES;  // interleaved stereo samples per block

// The level in dB of a block whose squares sum to `square_sum`; negative infinity for silence.
float db_from_square_sum(float square_sum) noexcept;

enum class TrackState : std::uint8_t { Playing = 0, Hold = 1, Dormant = 2 };

using UpdateValues = std::pair<float, float>;

// A track's rules beyond its parameters, as updates leave them: what the front ends show of it.
struct TrackRules {
  std::vector<vorla_descriptions::PlugInId> plug_ins;
  std::vector<std::uint8_t> group_ids;
  std::vector<std::int64_t> location_ids;
  std::optional<Sensor> trigger;
  std::vector<vorla_descriptions::SyncTrigger> sync_triggers;
  std::optional<vorla_descriptions::Quantize> quantize{};
  bool operator==(const TrackRules&) const = default;
};

// Every operation runs on the mixer thread (or the loader's, before the track is handed over).
// Unless marked real-time, an operation is "mixer thread between blocks: may allocate"; the
// phrases are defined in docs/realtime.md.
class Track {
 public:
  virtual ~Track() = default;

  virtual void add_plug_in(PlugInFn plug_in) = 0;
  virtual void set_params(PlugInParameters params) = 0;
  virtual void set_num_channels(std::uint8_t channels) = 0;
  virtual void set_start(bool start) = 0;
  // Real-time: wait-free, no allocation (these four are read for every block).
  virtual std::span<const float, BLOCK_SAMPLES> samples_buf() const = 0;
  virtual std::uint64_t buf_fill() const = 0;
  virtual TrackState track_state() const = 0;
  virtual TrackType track_type() const = 0;
  virtual std::optional<Sensor> get_trigger_sensor() const = 0;
  virtual LoopPlayBack playback() const = 0;
  // Mixer thread, between blocks: no allocation while the walkers fit what was reserved.
  virtual void trigger(TriggerType type) = 0;
  // `offset` counts frames of the coming block. Real-time: wait-free while the walkers fit what
  // was reserved with the parameters (the mixer checks the limit first).
  virtual void trigger_sync(std::uint64_t offset, TriggerType type) = 0;
  virtual std::uint64_t num_triggers() const = 0;
  virtual std::uint64_t num_loops() const = 0;
  virtual const PlugInParameters* params() const = 0;  // null when the track has none
  // Seconds a leader waits in Hold after its last pass; 0 for tracks that do not hold.
  virtual float hold_time() const { return 0.0f; }
  virtual void update_track(ParameterUpdate kind, UpdateValues values) = 0;
  virtual void update_track_settings(std::uint32_t word, UpdateValues values) = 0;
  // The walk-music forms of three kinds (update words whose plug-in type field holds
  // FadeOnDistance's code): Fade sets the distance radii, Location the distance place, Trigger
  // the quantize grid. Tracks without those rules ignore them.
  virtual void update_walk_music(ParameterUpdate, UpdateValues) {}
  // Appends the sync events this leader emits for the coming block. Real-time: wait-free while
  // `out` has room, so the mixer can reuse one list for every block.
  virtual void upcoming_sync(const EngineData& data, std::vector<SyncEvent>& out) = 0;
  virtual std::span<const std::uint8_t> group_ids() const = 0;
  virtual const std::vector<std::int64_t>* location_ids() const = 0;  // null when none
  // The rules as they are now; allocates (mixer thread, between blocks).
  virtual TrackRules rules() const;
  // Real-time: wait-free, no allocation.
  virtual WalkerPositions positions() const noexcept = 0;
  // The grid a sensor start waits for, when the track has one.
  virtual std::optional<vorla_descriptions::Quantize> quantize() const { return std::nullopt; }
  // A leader's clock: the frame of its audio at which the coming block starts, and the length of
  // its audio in frames. None for tracks that keep none. Real-time: wait-free.
  struct LeaderClock {
    std::uint64_t frame = 0;
    std::uint64_t length = 0;
  };
  virtual std::optional<LeaderClock> leader_clock() const noexcept { return std::nullopt; }
  // Produces the next block. Real-time: wait-free (debug lines only when enabled, through the
  // mixer thread's log ring).
  virtual void sample(const EngineData& data) noexcept = 0;

  // Whether another walker may be added: max_triggers of the parameters, 255 when they have
  // none, the default parameters' limit (1) when the track has no parameters.
  bool less_than_max_triggers() const;
  // Level of the whole last block in dB; negative infinity for silence: the squares summed in
  // index order in 32-bit floats. Real-time: wait-free, no allocation.
  float rms_db() const noexcept;
};

}  // namespace vorla::tracks
