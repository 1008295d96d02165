#pragma once
// The player's wiring of the front ends to the one global engine: commands go to `EngineSink`,
// which takes the engine lock for each command (or each batch) only, so front ends on several
// threads interleave per operation and never hold the lock between two. The panel's reads go
// through `read_engine`, the one other way to the engine.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorla/commands.hpp"
#include "vorla/engine.hpp"

namespace sorvane_cli {

class EngineSink final : public vorla::commands::Sink {
 public:
  vorla::commands::Outcome send(const vorla::commands::Command& command) override;
  std::vector<vorla::commands::Outcome> send_with_album(std::span<const vorla::commands::Command> commands) override;
  // From the meter table, which has its own lock: the engine's is not taken.
  std::optional<vorla::metering::RMSData> track_meter(const std::string& name) override;
};

// The sink every front end of the program shares. The engine itself is made on first use.
EngineSink& engine_sink();

// Makes the engine now (its logger, its metering thread), for a front end whose first lines would
// otherwise come before the logger.
void create_engine();

// The engine, locked for as long as the view lives, for read-only queries (the panel's status
// and album).
class EngineView {
 public:
  EngineView();
  const vorla::engine::VorlaEngine* operator->() const { return &*locked_; }
  const vorla::engine::VorlaEngine& operator*() const { return *locked_; }

 private:
  vorla::engine::LockedEngine locked_;
};

}  // namespace sorvane_cli
