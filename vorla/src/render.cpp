// The offline render session: the engine and the mixer of the player, with the mixer created on
// the caller's thread over an output unit that never renders, and its messages applied as soon as
// the engine has sent them, one at a time, so the order never depends on a thread.
#include "vorla/render.hpp"

#include <array>
#include <optional>

#include "support/channel.hpp"
#include "support/logging.hpp"
#include "vorla/audio_engines/output_unit.hpp"
#include "vorla/engine.hpp"
#include "vorla/metering.hpp"
#include "vorla/mixer.hpp"
#include "vorla/stream_data.hpp"

namespace vorla::render {
namespace {

constexpr std::string_view MIXER_TARGET = "vorla::mixer";

using audio_engines::OutputError;
using audio_engines::OutputUnit;
using audio_engines::RenderCallback;
using audio_engines::StreamDescription;

// A unit without a device or a thread: the session takes the blocks itself. It refuses the rates
// every real output refuses, so an album renders at the rate it would play at.
class OfflineUnit final : public OutputUnit {
 public:
  std::expected<void, OutputError> initialize() override { return {}; }
  std::expected<void, OutputError> set_stream_format(const StreamDescription& format) override {
    if (auto checked = audio_engines::check_sample_rate(format.sample_rate); !checked) return checked;
    format_ = format;
    return {};
  }
  std::expected<StreamDescription, OutputError> get_stream_format() const override { return format_; }
  std::expected<void, OutputError> set_render_callback(RenderCallback) override { return {}; }
  std::expected<void, OutputError> set_sample_rate(double rate) override {
    if (auto checked = audio_engines::check_sample_rate(rate); !checked) return checked;
    format_.sample_rate = rate;
    return {};
  }
  std::expected<void, OutputError> start() override { return {}; }
  std::expected<void, OutputError> stop() override { return {}; }
  std::expected<void, OutputError> uninitialize() override { return {}; }

 private:
  StreamDescription format_;
};

mixer::MixerPlatform offline_platform() {
  mixer::MixerPlatform platform;
  platform.make_output_unit = []() -> std::expected<std::unique_ptr<OutputUnit>, OutputError> {
    return std::make_unique<OfflineUnit>();
  };
  // The session never pushes into a ring, so nothing asks for promotion; it stays at normal
  // priority like any batch job.
  platform.promote = [](std::uint32_t, double) -> std::expected<mixer::RtHandle, mixer::RtError> {
    return std::unexpected(mixer::RtError{0, 0, "offline render"});
  };
  return platform;
}

}  // namespace

struct RenderSession::State {
  explicit State(support::channel::Sender<metering::MeterMessage> meter_sender,
                 support::channel::Receiver<metering::MeterMessage> meter_receiver)
      : meters(std::move(meter_receiver)),
        engine(std::move(meter_sender), [this](StreamSpec format, mixer::MixerChannels channels) {
          auto created = mixer::Mixer::create(format, std::move(channels), offline_platform());
          if (created) {
            mixer = std::move(*created);
          } else {
            creation_error = created.error().text;
          }
        }) {}

  support::channel::Receiver<metering::MeterMessage> meters;  // nobody reads the meters of a render
  engine::VorlaEngine engine;
  std::unique_ptr<mixer::Mixer> mixer;  // declared last: it goes before the channels' other ends
  std::optional<std::string> creation_error;
  std::array<float, tracks::BLOCK_SAMPLES> silence{};
};

RenderSession::RenderSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
RenderSession::~RenderSession() = default;

std::expected<std::unique_ptr<RenderSession>, VorlaError> RenderSession::open(std::string_view album_directory) {
  auto [meter_sender, meter_receiver] = support::channel::bounded<metering::MeterMessage>(metering::METERING_CAPACITY);
  std::unique_ptr<RenderSession> session(
      new RenderSession(std::make_unique<State>(std::move(meter_sender), std::move(meter_receiver))));
  RenderSession* self = session.get();
  // A streamed track's walkers wait for their data here: offline there is time, and the render is
  // then the same as from memory.
  const DecodeSettings settings = decode_settings();
  DecodeSettings waiting = settings;
  waiting.stream_waits = true;
  set_decode_settings(waiting);
  auto names = self->state_->engine.load_album(album_directory, [self] { self->execute_waiting_messages(); });
  set_decode_settings(settings);
  if (!names) return std::unexpected(names.error());
  if (!self->state_->mixer) {
    return std::unexpected(IoError{self->state_->creation_error.value_or("the mixer could not be created")});
  }
  self->execute_waiting_messages();
  self->track_names_ = std::move(*names);
  (void)self->state_->engine.resume();
  self->execute_waiting_messages();
  if (!self->mixing()) return std::unexpected(IoError{"the mixer failed on starting; see the log"});
  return session;
}

void RenderSession::set_place_margin(float km) { state_->engine.set_place_margin(km); }

std::optional<std::uint32_t> RenderSession::current_location() const noexcept {
  return state_->engine.geo_state().current_location_id;
}

bool RenderSession::mixing() const noexcept { return state_->mixer != nullptr; }
const mixer::Mixer* RenderSession::mixer() const noexcept { return state_->mixer.get(); }

int RenderSession::sample_rate() const noexcept {
  return state_->mixer ? state_->mixer->output_format().sample_rate : vorla_descriptions::DEFAULT_SAMPLE_RATE;
}

commands::Outcome RenderSession::apply(const commands::Command& command) {
  commands::Outcome outcome = commands::apply(state_->engine, command);
  execute_waiting_messages();
  return outcome;
}

std::span<const float> RenderSession::next_block() {
  mixer::Mixer* mixer = state_->mixer.get();
  if (mixer == nullptr || mixer->state() != mixer::MixerState::Playing) {
    // Paused, the player's output is silent for as long as the pause lasts.
    frames_ += BLOCK_FRAMES;
    return state_->silence;
  }
  const mixer::Mixer::Block block = mixer->next_block();
  drain_meters();
  frames_ += static_cast<std::uint64_t>(block.count) / CHANNELS;
  return block.samples;
}

// One message at a time, each as soon as it was sent: with a single message waiting, the mixer's
// choice among its channels has nothing to choose from.
void RenderSession::execute_waiting_messages() {
  mixer::Mixer* mixer = state_->mixer.get();
  if (mixer == nullptr) return;
  while (mixer->any_message_waiting()) {
    auto executed = mixer->execute_messages();
    drain_meters();
    if (!executed) {
      if (!executed.error().logged) {
        support::log::error(MIXER_TARGET, "Mixer error executing messages: {}", executed.error().text);
      }
      state_->mixer.reset();
      return;
    }
  }
}

void RenderSession::drain_meters() noexcept {
  while (state_->meters.try_recv()) {
  }
}

}  // namespace vorla::render
