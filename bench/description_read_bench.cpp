// Peak heap while reading an album description, against the description's size.
//
// Every allocation is counted through the global operator new; the figure is the highest number
// of live bytes during `read_album_description`, above what was live before it (the text itself,
// which the caller holds). It includes the decoded description, which the engine keeps.
//
//   description_read_bench [--only=NAME] [megabytes...]     (default: 1 10 100; NAME: unknown,
//                                                             tracks or locations)
//
// Cases: a big array of zeros under a key no record knows (skipped), many small tracks (kept),
// and one track with a big "locationIds" array (kept).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "vorla_descriptions/descriptions.hpp"

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

// Each block carries its size in front of it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = live.fetch_add(size) + size;
  std::size_t high = peak.load();
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void counted_free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  live.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void operator delete(void* pointer) noexcept { counted_free(pointer); }
void operator delete[](void* pointer) noexcept { counted_free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_free(pointer); }

namespace {

const std::string kHead = R"({"version": 1, "albumName": "Bench", "numTracks": 1, "sampleRate": 48000, "format": 1,
 "type": "wav", "bitDepth": 16, )";

std::string unknown_array(std::size_t bytes) {
  std::string text = kHead + R"("tracks": [{"fileName": "a.wav", "displayName": "A", "groupIds": [1]}], "notes": [0)";
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += ",0";
  return text + "]}";
}

std::string many_tracks(std::size_t bytes) {
  std::string text = kHead + R"("tracks": [)";
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ",\n";
    text += R"({"fileName": "t)" + std::to_string(i) + R"(.wav", "displayName": "Track )" + std::to_string(i) +
            R"(", "groupIds": [1, 2], "trackType": "Group", "start": false})";
  }
  return text + "]}";
}

std::string big_location_ids(std::size_t bytes) {
  std::string text = kHead + R"("tracks": [{"fileName": "a.wav", "displayName": "A", "groupIds": [1], "locationIds": [0)";
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += ",0";
  return text + "]}]}";
}

void measure(const char* name, const std::string& text) {
  const std::size_t before_live = live.load();
  peak.store(before_live);
  const auto start = std::chrono::steady_clock::now();
  std::size_t tracks = 0;
  bool ok = false;
  {
    auto album = vorla_descriptions::read_album_description(text);
    ok = album.has_value();
    if (ok) tracks = album->tracks.size();
  }
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double above = static_cast<double>(peak.load() - before_live);
  const double size = static_cast<double>(text.size());
  std::printf("%-18s %8.1f MB  peak above text %9.1f MB  (%5.2fx the text)  %6.2f s  %s, %zu tracks\n", name,
              size / 1e6, above / 1e6, above / size, elapsed, ok ? "read" : "refused", tracks);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.starts_with("--only=")) {
      only = argument.substr(7);
    } else {
      sizes.push_back(static_cast<std::size_t>(std::atof(argv[i]) * 1e6));
    }
  }
  if (sizes.empty()) sizes = {1'000'000, 10'000'000, 100'000'000};
  for (std::size_t bytes : sizes) {
    if (only.empty() || only == "unknown") measure("unknown array", unknown_array(bytes));
    if (only.empty() || only == "tracks") measure("many tracks", many_tracks(bytes));
    if (only.empty() || only == "locations") measure("locationIds", big_location_ids(bytes));
  }
  return 0;
}
