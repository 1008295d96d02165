#include "vorla/metering.hpp"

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
  return *meters;
}

std::optional<RMSData> lookup(const std::string& track_name) {
  Meters& meters = METERS();
  std::lock_guard lock(meters.mutex);
  auto found = meters.table.find(track_name);
  if (found == meters.table.end()) return std::nullopt;
  return found->second;
}

std::optional<TrackStatus> lookup_status(const std::string& track_name) {
  Meters& meters = METERS();
  std::lock_guard lock(meters.mutex);
  auto found = meters.status.find(track_name);
  if (found == meters.status.end()) return std::nullopt;
  return found->second;
}

MeterHandler::MeterHandler(support::channel::Receiver<MeterMessage> receiver)
    : receiver_(std::move(receiver)) {}

void MeterHandler::run() {
  while (true) {
    auto message = receiver_.recv();
    if (!message) {
      support::log::error(TARGET, "Meter feed channel broke, exiting");
      return;
    }
    handle(std::move(*message));
  }
}

void MeterHandler::handle(MeterMessage&& message) {
  if (auto* registration = std::get_if<RegisterTrack>(&message)) {
    track_names_[registration->position] = std::move(registration->tag);
  } else if (auto* data = std::get_if<MeterData>(&message)) {
    auto name = track_names_.find(data->position);
    if (name == track_names_.end()) return;
    Meters& meters = METERS();
    std::lock_guard lock(meters.mutex);
    RMSData& entry = meters.table[name->second];
    entry.positions.assign(data->positions.begin(), data->positions.end());
    entry.level = data->level;
    meters.status[name->second].state = data->state;
  } else if (auto* change = std::get_if<StateChange>(&message)) {
    auto name = track_names_.find(change->position);
    if (name == track_names_.end()) return;
    Meters& meters = METERS();
    std::lock_guard lock(meters.mutex);
    meters.status[name->second].state = change->state;
  } else if (auto* report = std::get_if<ParameterReport>(&message)) {
    auto name = track_names_.find(report->position);
    if (name == track_names_.end()) return;
    Meters& meters = METERS();
    std::lock_guard lock(meters.mutex);
    TrackStatus& status = meters.status[name->second];
    status.parameters_reported = true;
    status.parameters = report->parameters;
    status.hold_time = report->hold_time;
  } else {
    Meters& meters = METERS();
    std::lock_guard lock(meters.mutex);
    meters.table.clear();
    meters.status.clear();
    track_names_.clear();
  }
}

}  // namespace vorla::metering
