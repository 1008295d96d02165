// libFuzzer entry: any bytes must yield a description or one positioned message, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorla_descriptions/descriptions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto album = vorla_descriptions::read_album_description(text);
  if (album) {
    // A read description must dump without trouble.
    if (vorla_descriptions::dump(*album).empty()) std::abort();
  } else if (album.error().find(" at line ") == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
