#pragma once
// A track decoded completely into memory: walkers started by triggers add its samples into each
// block, a leader counts its loops, emits sync events and waits in Hold after running out, and
// gain plug-ins shape every block. Built on the loading thread, then used only by the mixer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorla/tracks/loading_rest.hpp"
#include "vorla/tracks/sample_walker.hpp"
#include "vorla/tracks/track.hpp"
#include "vorla/tracks/stream_tail.hpp"
#include "vorla/tracks/track_samples.hpp"

namespace vorla::tracks {

using vorla_descriptions::SyncTrigger;

class MemTrack final : public Track {
 public:
  // `samples` are the whole file, channels interleaved. The track starts Dormant.
  explicit MemTrack(TrackSamples samples);
  ~MemTrack() override;
  MemTrack(const MemTrack&) = delete;
  MemTrack& operator=(const MemTrack&) = delete;

  // Track operations.
  // Appends; the first plug-in gives a track without parameters the default ones.
  void add_plug_in(PlugInFn plug_in) override;
  void set_params(PlugInParameters params) override;
  void set_num_channels(std::uint8_t channels) override;
  void set_start(bool start) override;  // true: Playing, false: Dormant
  std::span<const float, BLOCK_SAMPLES> samples_buf() const override;
  std::uint64_t buf_fill() const override;
  TrackState track_state() const override;
  TrackType track_type() const override;
  std::optional<Sensor> get_trigger_sensor() const override;
  LoopPlayBack playback() const override;
  void trigger(TriggerType type) override;
  // `offset` counts frames of the coming block; an offset past the block is clamped to it (256,
  // which starts the walker at the beginning of the block after).
  void trigger_sync(std::uint64_t offset, TriggerType type) override;
  std::uint64_t num_triggers() const override;
  std::uint64_t num_loops() const override;
  const PlugInParameters* params() const override;
  void update_track(ParameterUpdate kind, UpdateValues values) override;
  void update_track_settings(std::uint32_t word, UpdateValues values) override;
  void update_walk_music(ParameterUpdate kind, UpdateValues values) override;
  void upcoming_sync(const EngineData& data, std::vector<SyncEvent>& out) override;
  std::span<const std::uint8_t> group_ids() const override;
  const std::vector<std::int64_t>* location_ids() const override;
  TrackRules rules() const override;
  WalkerPositions positions() const noexcept override;
  std::optional<vorla_descriptions::Quantize> quantize() const override { return quantize_; }
  // Its position and length in frames of two samples, as the sync selection counts them.
  std::optional<LeaderClock> leader_clock() const noexcept override;
  // Real-time: wait-free in Playing and Hold (debug lines only when enabled, through the mixer
  // thread's log ring); the walker list is compacted in place.
  void sample(const EngineData& data) noexcept override;

  // Set from the track description by the album loader.
  void set_sync_triggers(std::optional<std::vector<SyncTrigger>> triggers);
  void set_playback(LoopPlayBack playback);
  void set_hold_time(float seconds);
  void set_location_ids(std::optional<std::vector<std::int64_t>> ids);
  void set_group_ids(std::vector<std::uint8_t> ids);
  void set_track_type(TrackType type);
  void set_trigger_sensor(std::optional<Sensor> sensor);
  void set_quantize(std::optional<vorla_descriptions::Quantize> quantize) { quantize_ = quantize; }
  // The resident samples are the head of a longer file whose rest streams (set last, with the
  // parameters known: they bound how many walkers stream at once).
  void set_stream_tail(std::shared_ptr<StreamedTail> tail);
  // The samples from `rest->ready` on are still being written behind the load.
  void set_loading_rest(std::shared_ptr<LoadingRest> rest) { loading_ = std::move(rest); }
  // Interleaved samples of one pass, the streamed rest included.
  std::uint64_t length() const noexcept { return length_; }

  // Read access for the engine's tools and for tests.
  std::uint64_t self_pos() const { return self_pos_; }
  std::uint64_t hold_count() const { return hold_count_; }
  float hold_time() const override { return hold_time_; }
  std::uint8_t num_channels() const { return num_channels_; }
  const TrackSamples& source_data() const { return source_data_; }
  std::span<const SampleWalker> walkers() const { return triggers_; }
  const std::optional<std::vector<SyncTrigger>>& sync_triggers() const { return sync_triggers_; }
  const std::optional<std::vector<PlugInFn>>& plug_ins() const { return plug_ins_; }

 private:
  void sample_hold(const EngineData& data) noexcept;
  void sample_playing(const EngineData& data) noexcept;
  // Room for every walker the parameters allow, so that triggers inside a block never allocate.
  void reserve_walkers();
  void update_plug_ins(UpdateValues values);
  void update_location(UpdateValues values);
  void update_group(UpdateValues values);
  void update_condition(std::uint32_t word, UpdateValues values);
  void update_sync_trigger(std::uint32_t word, UpdateValues values);
  // One wrap mark per sync trigger; sized whenever the trigger list is set or changed, between
  // blocks, so that the selection never allocates.
  void fit_wrap_marks();
  // A Dormant leader emits nothing, so what it remembered of its last block no longer applies.
  void forget_wrap_marks() noexcept;
  // A walker of a track not wholly in memory yet: the samples there are (a streamed track's
  // resident head, or what is written so far of one resampling behind the load), then a streamed
  // track's ring, or silence where the samples are not written yet. Real-time: wait-free but in
  // the renderer, which waits for the streaming or resampling thread.
  SampleWalker::Fill fill_partial(SampleWalker& walker, bool& block_written) noexcept;
  void take_stream_slot(SampleWalker& walker) noexcept;
  void release_stream_slot(SampleWalker& walker) noexcept;
  // One line when a run of blocks with a dry ring or missing samples ends.
  void end_dry_run() noexcept;

  std::uint64_t num_loops_ = 0;
  std::uint64_t buf_fill_ = 0;
  std::uint64_t self_pos_ = 0;
  std::uint64_t hold_count_ = 0;
  // `self_pos_` stands at the end of the audio because the newest walker's pass ended there in
  // the last block, and `num_loops_` already counts that end.
  bool end_counted_ = false;
  // The running walkers, oldest first; empty stands for none. Capacity is kept between blocks
  // so that the per-block rebuild never allocates.
  std::vector<SampleWalker> triggers_;
  LoopPlayBack playback_{};
  std::vector<std::uint8_t> group_ids_;
  std::optional<std::vector<SyncTrigger>> sync_triggers_;
  // Which triggers fired one frame past the last block, so that each fires once per pass.
  std::vector<vorla_descriptions::WrapMark> wrap_marks_;
  TrackSamples source_data_;
  std::uint64_t length_ = 0;
  std::shared_ptr<StreamedTail> tail_;
  std::shared_ptr<LoadingRest> loading_;
  std::uint64_t dry_blocks_ = 0;  // blocks of the current run in which a ring ran dry or samples lacked
  std::optional<std::vector<PlugInFn>> plug_ins_;
  std::optional<std::vector<std::int64_t>> location_ids_;
  alignas(64) std::array<float, BLOCK_SAMPLES> samples_buf_{};
  float hold_time_ = 0.0f;
  std::optional<Sensor> trigger_sensor_;
  std::optional<vorla_descriptions::Quantize> quantize_;
  std::optional<PlugInParameters> params_;
  std::uint8_t num_channels_ = 2;
  TrackType track_type_ = TrackType::Group;
  TrackState state_ = TrackState::Dormant;
};

}  // namespace vorla::tracks
