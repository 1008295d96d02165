#pragma once
// The one thing the output layer knows about whoever produces the samples: a render callback.
#include <cstdint>

#include "vorla/audio_engines/output_unit.hpp"

namespace vorla::audio_engines {

// What an output unit calls to get the next frames.
//
// Preconditions the unit guarantees, and the only ones an implementation may rely on:
// - `buffer` holds `frames` × 2 interleaved 32-bit floats (stereo) and belongs to the callback
//   until it returns. Its contents on entry are whatever the platform left there (not silence):
//   a sample the callback does not write goes out as it was handed over.
// - `frames` may be 0; the call still counts as a render pass.
// - Calls come from the unit's one render thread, only between the unit's start and stop, and
//   never overlap: the next call begins after the previous one returned. So an implementation
//   may keep plain (non-atomic) per-call state, and is the single consumer of whatever it drains.
// - The callback object outlives the unit's use of it: its owner stops and uninitialises the
//   unit before freeing it.
// In return the callback must not lock, allocate, log or throw, and returns 0.
class DataCallBack {
 public:
  virtual ~DataCallBack() = default;
  virtual std::int32_t data_callback(float* buffer, std::uint32_t frames) noexcept = 0;
};

// The render function registered with a unit; `context` is a DataCallBack.
void render_from_data_callback(void* context, float* buffer, std::uint32_t frames) noexcept;
RenderCallback render_callback_for(DataCallBack& callback) noexcept;

}  // namespace vorla::audio_engines
