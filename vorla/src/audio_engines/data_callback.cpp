/*
 * Adapts a DataCallBack object to a plain function with a context pointer; the object must outlive
 * the RenderCallback's use.
 */
#include "vorla/audio_engines/data_callback.hpp"

namespace vorla::audio_engines {

void render_from_data_callback(void* context, float* buffer, std::uint32_t frames) noexcept {
  static_cast<DataCallBack*>(context)->data_callback(buffer, frames);
}

RenderCallback render_callback_for(DataCallBack& callback) noexcept {
  return RenderCallback{&render_from_data_callback, &callback};
}

}  // namespace vorla::audio_engines
