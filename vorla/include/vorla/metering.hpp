#pragma once
// Per-track meters: the metering thread turns the mixer's meter data into the global table METERS,
// which front ends read one entry at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/channel.hpp"
#include "vorla/tracks/track.hpp"
#include "vorla/tracks/walker_positions.hpp"
#include "vorla_descriptions/plug_ins/parameters.hpp"

namespace vorla::metering {

struct RegisterTrack {
  std::string tag;
  std::uint64_t position = 0;
};
struct MeterData {
  std::uint64_t position = 0;
  tracks::WalkerPositions positions;  // fixed capacity: the mixer sends these without allocating
  float level = 0.0f;
  tracks::TrackState state = tracks::TrackState::Playing;
};
struct Clear {};
// A track that stopped sending meter data: it went Dormant in the last block.
struct StateChange {
  std::uint64_t position = 0;
  tracks::TrackState state = tracks::TrackState::Dormant;
};
// A track's rules after an update was applied to them.
struct ParameterReport {
  std::uint64_t position = 0;
  std::optional<vorla_descriptions::PlugInParameters> parameters;
  float hold_time = 0.0f;
};

// One of a leader's sync triggers fired: its conditions held and its event went to its group.
struct SyncFired {
  std::uint64_t position = 0;  // the leader's
  std::uint16_t trigger = 0;   // its place in the leader's list
  std::uint64_t loop = 0;      // the leader loop the event belongs to
};

// A track's other rules after an update changed them (held apart: messages stay small).
struct RulesReport {
  std::uint64_t position = 0;
  std::shared_ptr<const tracks::TrackRules> rules;
};

using MeterMessage =
    std::variant<RegisterTrack, MeterData, Clear, StateChange, ParameterReport, SyncFired, RulesReport>;
// The mixer moves meter messages into the channel on its real-time path.
static_assert(std::is_nothrow_move_constructible_v<MeterMessage>);

inline constexpr std::size_t METERING_CAPACITY = 2056;  // fixed by the engine's protocol, like the mixer's channels

struct RMSData {
  std::vector<std::uint64_t> positions;  // walker positions in samples, oldest first
  float level = 0.0f;                    // dB; negative infinity for a silent block
  bool operator==(const RMSData&) const = default;
};

// {"level":-12.5,"positions":[120,512]}; a level that is not finite is written as null.
std::string to_json(const RMSData& data);

// What the panel shows of a track beside its meter: its state as of the last block, and its rules
// once an update has changed them (until then the description's rules hold).
// When a leader's trigger last fired, as the metering thread received the report (within a block
// of the mixer's event), and on which loop.
struct FiredTrigger {
  bool fired = false;
  std::uint64_t loop = 0;
  std::int64_t unix_ms = 0;
  std::uint64_t count = 0;  // how often it fired since the album was loaded
};

struct TrackStatus {
  tracks::TrackState state = tracks::TrackState::Dormant;
  std::vector<FiredTrigger> fired;  // by trigger place; empty until one fires
  std::optional<tracks::TrackRules> rules;  // once an update has changed them
  bool parameters_reported = false;
  std::optional<vorla_descriptions::PlugInParameters> parameters;
  float hold_time = 0.0f;
};

struct Meters {
  std::mutex mutex;
  std::unordered_map<std::string, RMSData> table;
  std::unordered_map<std::string, TrackStatus> status;
};
// The process-wide meter table, created on first use.
Meters& METERS();

// Copies one track's meter; nothing when the name has no entry.
std::optional<RMSData> lookup(const std::string& track_name);
std::optional<TrackStatus> lookup_status(const std::string& track_name);

class MeterHandler {
 public:
  explicit MeterHandler(support::channel::Receiver<MeterMessage> receiver);
  // Handles messages until every sender is gone.
  void run();

 private:
  void handle(MeterMessage&& message);
  // Runs `change(meters, name)` under the lock for a registered position; nothing otherwise.
  template <typename Change>
  void change_entry(std::uint64_t position, Change change);

  support::channel::Receiver<MeterMessage> receiver_;
  std::unordered_map<std::uint64_t, std::string> track_names_;
};

}  // namespace vorla::metering
