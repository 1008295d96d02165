/*
 * Keeps the latest readings of the tracks by name, for readers on other threads. The handler's
 * thread takes messages from its channel; a registration ties a mixer position to a tag, and later
 * messages, which carry only the position, are resolved through that map before the shared tables
 * are written under their mutex. A track must therefore be registered before its readings arrive,
 * or they are dropped. Clearing empties the tables and the map, after which tracks have to
 * register again.
 */
#include "vorla/metering.hpp"

#include <chrono>

#include "support/json_writer.hpp"
#include "support/logging.hpp"

namespace vorla::metering {
namespace {
constexpr std::string_view TARGET = "vorla::metering";
}

std::string to_json(const RMSData& data) {
  support::json::Writer json;
  json.begin_object().key("level").number(data.level).key("positions").begin_array();
  for (const std::uint64_t position : data.positions) json.number(position);
  json.end_array().end_object();
  return std::move(json).take();
}

Meters& METERS() {
  // Never destroyed: the metering thread may still write while the process exits.
  static Meters* meters = new Meters;
  // A local static is initialised once even if several threads make the first call together.
  return *meters;
}

namespace {
// A copy of one entry of one of the tables, under the lock.
template <typename Table>
std::optional<typename Table::mapped_type> copy_entry(Table Meters::*table, const std::string& track_name) {
  Meters& meters = METERS();
  std::lock_guard lock(meters.mutex);
  // Uses find() so that asking for an unknown track does not create an entry. The copy lets the
  // caller read on after the lock is gone.
  auto found = (meters.*table).find(track_name);
  if (found == (meters.*table).end()) return std::nullopt;
  return found->second;
}
}  // namespace

std::optional<RMSData> lookup(const std::string& track_name) { return copy_entry(&Meters::table, track_name); }

std::optional<TrackStatus> lookup_status(const std::string& track_name) {
  return copy_entry(&Meters::status, track_name);
}

MeterHandler::MeterHandler(support::channel::Receiver<MeterMessage> receiver)
    : receiver_(std::move(receiver)) {}

void MeterHandler::run() {
  while (true) {
    auto message = receiver_.recv();
    // The only way out of the loop, and with it the end of the thread that runs it.
    if (!message) {
      support::log::error(TARGET, "Meter feed channel broke, exiting");
      return;
    }
    handle(std::move(*message));
  }
}

// The callback runs with the tables' mutex held, so it must be short and must not call lookup(),
// which takes the same mutex. track_names_ is read before locking because it belongs to the
// handler, not to the shared tables.
template <typename Change>
void MeterHandler::change_entry(std::uint64_t position, Change change) {
  auto name = track_names_.find(position);
  if (name == track_names_.end()) return;
  Meters& meters = METERS();
  std::lock_guard lock(meters.mutex);
  change(meters, name->second);
}

void MeterHandler::handle(MeterMessage&& message) {
  if (auto* registration = std::get_if<RegisterTrack>(&message)) {
    // Registering a position again replaces its name, as happens when a new mixer counts from 0
    // once more.
    track_names_[registration->position] = std::move(registration->tag);
  } else if (auto* data = std::get_if<MeterData>(&message)) {
    change_entry(data->position, [data](Meters& meters, const std::string& name) {
      RMSData& entry = meters.table[name];
      entry.positions.assign(data->positions.begin(), data->positions.end());
      entry.level = data->level;
      meters.status[name].state = data->state;
    });
  } else if (auto* change = std::get_if<StateChange>(&message)) {
    change_entry(change->position,
                 [change](Meters& meters, const std::string& name) { meters.status[name].state = change->state; });
  } else if (auto* report = std::get_if<ParameterReport>(&message)) {
    change_entry(report->position, [report](Meters& meters, const std::string& name) {
      TrackStatus& status = meters.status[name];
      // Lets a reader tell reported parameters from the defaults of an entry that some other
      // message created.
      status.parameters_reported = true;
      status.parameters = report->parameters;
      status.hold_time = report->hold_time;
    });
  } else if (auto* rules = std::get_if<RulesReport>(&message)) {
    // A report without rules leaves those already stored in place.
    if (!rules->rules) return;
    change_entry(rules->position, [rules](Meters& meters, const std::string& name) {
      meters.status[name].rules = *rules->rules;
    });
  } else if (auto* fired = std::get_if<SyncFired>(&message)) {
    // Wall-clock milliseconds, taken when the message is handled rather than when the trigger
    // fired.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    change_entry(fired->position, [fired, now](Meters& meters, const std::string& name) {
      std::vector<FiredTrigger>& list = meters.status[name].fired;
      // The list is indexed by trigger number: trigger 3 on an empty list makes four entries, of
      // which 0 to 2 stay at their defaults.
      if (list.size() <= fired->trigger) list.resize(std::size_t{fired->trigger} + 1);
      FiredTrigger& entry = list[fired->trigger];
      // The old count is read before the assignment replaces the entry, so it goes up by one per
      // firing.
      entry = FiredTrigger{true, fired->loop, now.count(), entry.count + 1};
    });
  } else {
    // Serves Clear. A new message type without a branch of its own would also land here and wipe
    // the tables.
    Meters& meters = METERS();
    std::lock_guard lock(meters.mutex);
    meters.table.clear();
    meters.status.clear();
    track_names_.clear();
  }
}

}  // namespace vorla::metering
