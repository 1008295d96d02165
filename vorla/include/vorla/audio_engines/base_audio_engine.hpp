#pragma once
// What the mixer offers its audio output: fresh render handlers and a reset of its playback.
#include <memory>
#include <string>

#include "vorla/audio_engines/output_handler.hpp"

namespace vorla::audio_engines {

// An error that ends the mixer thread. `logged` is set when its own line was already written.
struct FatalError {
  std::string text;  // display text
  bool logged = false;
};

class BaseAudioEngine {
 public:
  virtual ~BaseAudioEngine() = default;
  // A new ring of 512 samples and a new consumption signal: the engine keeps the producer and the
  // signal receiver, the handler gets the consumer and the signal sender.
  virtual std::unique_ptr<mixer::MixerOutputHandler> get_output_handler() = 0;
  virtual void reset() = 0;
};

}  // namespace vorla::audio_engines
