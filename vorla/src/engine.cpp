#include "vorla/engine.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>

#include "support/logging.hpp"
#include "vorla/tracks/mem_track.hpp"

namespace vorla::engine {
namespace {

constexpr std::string_view TARGET = "vorla::engine";

namespace message = mixer::message;

std::string_view text(support::channel::SendError error) { return support::channel::describe(error); }

void start_metering_thread(support::channel::Receiver<metering::MeterMessage> receiver) {
  try {
    std::thread thread([receiver = std::move(receiver)]() mutable {
      pthread_setname_np(pthread_self(), "vorla_metering");
      metering::MeterHandler(std::move(receiver)).run();
    });
    // Named from here too, so that the name is there once the engine exists.
    pthread_setname_np(thread.native_handle(), "vorla_metering");
    thread.detach();
  } catch (const std::system_error& error) {
    support::log::error(TARGET, "Could not start the metering thread: {}", error.what());
  }
}

}  // namespace

// ---- the global engine ----

LockedEngine ENGINE() {
  struct Holder {
    std::shared_mutex mutex;
    VorlaEngine engine;
  };
  // Never destroyed: the mixer and metering threads may outlive any exit sequence.
  static Holder* holder = new Holder;
  return LockedEngine(std::unique_lock(holder->mutex), holder->engine);
}

VorlaEngine::VorlaEngine()
    : VorlaEngine(
          [] {
            support::log::install_from_env();
            return support::channel::Sender<metering::MeterMessage>();
          }(),
          launch_mixer_thread) {
  auto [sender, receiver] = support::channel::bounded<metering::MeterMessage>(metering::METERING_CAPACITY);
  meter_sender_ = std::move(sender);
  start_metering_thread(std::move(receiver));
}

VorlaEngine::VorlaEngine(support::channel::Sender<metering::MeterMessage> meter_sender, MixerLauncher launch_mixer)
    : control_sender_(support::channel::disconnected_sender<mixer::MixerMessage>()),
      update_sender_(support::channel::disconnected_sender<mixer::TrackUpdateMessage>()),
      trigger_sender_(support::channel::disconnected_sender<mixer::TriggerMessage>()),
      meter_sender_(std::move(meter_sender)),
      launch_mixer_(std::move(launch_mixer)) {}

// ---- mixer lifecycle ----

void launch_mixer_thread(StreamSpec output_format, mixer::MixerChannels channels) {
  try {
    std::thread thread([output_format, channels = std::move(channels)]() mutable {
      pthread_setname_np(pthread_self(), "vorla_mixer");
      mixer::run_mixer_thread(output_format, std::move(channels));
    });
    pthread_setname_np(thread.native_handle(), "vorla_mixer");
    thread.detach();
  } catch (const std::system_error& error) {
    support::log::error(TARGET, "Could not start the mixer thread: {}", error.what());
  }
}

void VorlaEngine::replace_mixer_senders(MixerSenders senders) {
  control_sender_ = std::move(senders.control);
  update_sender_ = std::move(senders.update);
  trigger_sender_ = std::move(senders.trigger);
  had_mixer_ = true;
}

void VorlaEngine::delete_() {
  support::log::trace(TARGET, "Engine sending Delete message");
  // Before the first load there is no mixer to end: the placeholder channels have no receiver,
  // and telling the user that a mixer that never ran could not be stopped would only alarm.
  // A mixer that did start and has since gone still gets its failure lines.
  if (had_mixer_) {
    if (auto sent = control_sender_.try_send(message::Stop{}); !sent) {
      support::log::error(TARGET, "Engine error sending Stop message to mixer: {}", text(sent.error()));
    }
    if (auto sent = control_sender_.try_send(message::Kill{}); !sent) {
      support::log::error(TARGET, "Engine error sending Kill message to mixer: {}", text(sent.error()));
    }
  }
  if (auto sent = meter_sender_.try_send(metering::Clear{}); !sent) {
    support::log::error(TARGET, "Engine error sending Clear message to metering: {}", text(sent.error()));
  }
  tracks_.clear();
}

void VorlaEngine::start_new_mixer_thread() {
  delete_();
  auto [control_sender, control_receiver] = support::channel::bounded<mixer::MixerMessage>(mixer::CONTROL_CAPACITY);
  auto [update_sender, update_receiver] =
      support::channel::bounded<mixer::TrackUpdateMessage>(mixer::UPDATE_CAPACITY);
  auto [trigger_sender, trigger_receiver] =
      support::channel::bounded<mixer::TriggerMessage>(mixer::TRIGGER_CAPACITY);
  StreamSpec output_format{SampleFormat::Float, vorla_descriptions::DEFAULT_SAMPLE_RATE, 32, 2};
  if (launch_mixer_) {
    launch_mixer_(output_format, mixer::MixerChannels{std::move(control_receiver), std::move(update_receiver),
                                                      std::move(trigger_receiver), meter_sender_, true});
  }
  replace_mixer_senders({std::move(control_sender), std::move(update_sender), std::move(trigger_sender)});
  // A new mixer starts idle, with no readings and no places.
  positions_wanted_ = false;
  mirror_.playing = false;
  mirror_.velocity = 0.0f;
  mirror_.acceleration = 0.0f;
  mirror_.album.reset();
  ++mirror_.album_changes;
}

void VorlaEngine::ready_mixer(const std::function<void()>& after_each_track) {
  for (auto& [tag, data] : tracks_) {
    support::log::info(TARGET, "Adding track {} to mixer", tag);
    std::unique_ptr<tracks::Track> track = data.to_mem_track();
    if (mirror_.album) {
      for (TrackMirror& mirrored : mirror_.album->tracks) {
        if (mirrored.tag != tag) continue;
        if (const auto* parameters = track->params()) mirrored.parameters = *parameters;
        mirrored.hold_time = track->hold_time();
      }
    }
    // A mixer that is gone simply does not get the track.
    (void)control_sender_.send(message::AddTrack{tag, std::move(track)});
    if (after_each_track) after_each_track();
  }
}

}  // namespace vorla::engine
