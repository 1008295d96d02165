/*
 * Gives front ends a sink that applies commands to the engine obtained from
 * vorla::engine::ENGINE(). Single commands are applied as they come, while a batch is first
 * checked against the loaded tracks. The sink itself is one object, created on first use.
 */
#include "sorvane_cli/engine_sink.hpp"

namespace sorvane_cli {

namespace commands = vorla::commands;

commands::Outcome EngineSink::send(const commands::Command& command) {
  return commands::apply(*vorla::engine::ENGINE(), command);
}

std::vector<commands::Outcome> EngineSink::send_with_album(std::span<const commands::Command> batch) {
  std::vector<commands::Outcome> outcomes;
  outcomes.reserve(batch.size());
  auto engine = vorla::engine::ENGINE();
  // Decided once for the batch: without tracks, each command gets a NoAlbum outcome, so outcomes
  // still match commands by position.
  const bool album = !engine->tracks().empty();
  for (const commands::Command& command : batch) {
    outcomes.push_back(album ? commands::apply(*engine, command)
                             : commands::Outcome(std::unexpected(commands::NotSent{commands::NotSentReason::NoAlbum, {}})));
  }
  return outcomes;
}

std::optional<vorla::metering::RMSData> EngineSink::track_meter(const std::string& name) {
  return vorla::metering::lookup(name);
}

EngineSink& engine_sink() {
  // Never destroyed, like the engine: front-end threads may outlive any exit sequence.
  static EngineSink* sink = new EngineSink;
  return *sink;
}

void create_engine() { (void)vorla::engine::ENGINE(); }

EngineView::EngineView() : locked_(vorla::engine::ENGINE()) {}

}  // namespace sorvane_cli
