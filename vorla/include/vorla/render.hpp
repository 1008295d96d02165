#pragma once
// An offline render session: the album's tracks, the engine's sensor and update operations and the
// mixer, all on the caller's thread, stepped block by block on a virtual clock. There is no mixer
// thread, no ring, no device and no waiting; commands go in between blocks, so the same album and
// the same events always give the same samples.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorla/commands.hpp"
#include "vorla/error.hpp"
#include "vorla/tracks/track.hpp"

namespace vorla::mixer {
class Mixer;
}

namespace vorla::render {

class RenderSession {
 public:
  static constexpr std::size_t CHANNELS = 2;
  static constexpr std::size_t BLOCK_FRAMES = tracks::BLOCK_SAMPLES / CHANNELS;

  // Loads the album the way the player does (its log lines included) and starts it playing.
  static std::expected<std::unique_ptr<RenderSession>, VorlaError> open(std::string_view album_directory);
  ~RenderSession();
  RenderSession(const RenderSession&) = delete;
  RenderSession& operator=(const RenderSession&) = delete;

  // The rate of the output: the album's, unless the output refused it.
  int sample_rate() const noexcept;
  // The album's track names, in description order.
  const std::vector<std::string>& track_names() const noexcept { return track_names_; }

  // Location readings stay in an entered location until they lie this far beyond its radius (km;
  // 0, the default, is the plain location test), as with the player's --place-margin.
  void set_place_margin(float km);
  // The location the last location reading lay in, if any.
  std::optional<std::uint32_t> current_location() const noexcept;
  // Applies one command before the next block, as the player's engine would (vorla/commands.hpp).
  commands::Outcome apply(const commands::Command& command);
  // The next block of interleaved stereo samples: the mixer's block while playing (shorter than
  // BLOCK_FRAMES when every playing track ends inside it), a block of silence while paused. The
  // span stays valid until the next call.
  std::span<const float> next_block();
  // Frames handed out so far: the virtual clock.
  std::uint64_t frames() const noexcept { return frames_; }
  // False once the mixer failed on a message (its error logged): the blocks after it are silence
  // no listener would hear.
  bool mixing() const noexcept;
  // The mixer as the last block left it (its tracks, their blocks, the sync events and the engine
  // data it mixed with), for reports on a render; null once it failed.
  const mixer::Mixer* mixer() const noexcept;

 private:
  struct State;
  explicit RenderSession(std::unique_ptr<State> state);
  void execute_waiting_messages();
  void drain_meters() noexcept;

  std::unique_ptr<State> state_;
  std::vector<std::string> track_names_;
  std::uint64_t frames_ = 0;
};

}  // namespace vorla::render
