#pragma once
// An engine for tests whose mixer threads are replaced by channels the test holds.
#include <cstddef>
#include <memory>
#include <vector>

#include "support/channel.hpp"
#include "vorla/engine.hpp"

namespace vorla::testing_rig {

struct EngineRig {
  EngineRig() {
    auto [sender, receiver] = support::channel::bounded<metering::MeterMessage>(metering::METERING_CAPACITY);
    meter_receiver = std::move(receiver);
    engine = std::make_unique<engine::VorlaEngine>(std::move(sender), [this](StreamSpec format, mixer::MixerChannels c) {
      formats.push_back(format);
      mixers.push_back(std::move(c));
    });
  }
  // Connects the engine to a mixer of the given capacities without an album load.
  mixer::MixerChannels connect(std::size_t control = mixer::CONTROL_CAPACITY,
                               std::size_t update = mixer::UPDATE_CAPACITY,
                               std::size_t trigger = mixer::TRIGGER_CAPACITY) {
    auto [cs, cr] = support::channel::bounded<mixer::MixerMessage>(control);
    auto [us, ur] = support::channel::bounded<mixer::TrackUpdateMessage>(update);
    auto [ts, tr] = support::channel::bounded<mixer::TriggerMessage>(trigger);
    engine->replace_mixer_senders({std::move(cs), std::move(us), std::move(ts)});
    return {std::move(cr), std::move(ur), std::move(tr), {}};
  }

  support::channel::Receiver<metering::MeterMessage> meter_receiver;
  std::vector<StreamSpec> formats;
  std::vector<mixer::MixerChannels> mixers;
  std::unique_ptr<engine::VorlaEngine> engine;
};

}  // namespace vorla::testing_rig
