#include "vorla/mixer.hpp"

namespace vorla::mixer {

// Placeholder until the real mixer lands: drains the channels so senders never block.
void run_mixer_thread(StreamSpec, MixerChannels channels) {
  while (true) {
    std::size_t ready = support::channel::select(channels.control, channels.update, channels.trigger);
    bool alive = ready == 0   ? channels.control.try_recv().has_value()
                 : ready == 1 ? channels.update.try_recv().has_value()
                              : channels.trigger.try_recv().has_value();
    if (!alive) return;
  }
}

}  // namespace vorla::mixer
