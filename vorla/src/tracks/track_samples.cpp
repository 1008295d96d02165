#include "vorla/tracks/track_samples.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vorla::tracks {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Faulting in fresh pages is most of a load's cost; 2 MiB pages cut the number of faults. A large
// buffer starts on a huge page so that its whole huge pages can be advised.
void* allocate(std::size_t bytes) {
  const std::size_t alignment = bytes >= 2 * HUGE_PAGE ? HUGE_PAGE : 64;
  const std::size_t rounded = std::max<std::size_t>((bytes + alignment - 1) / alignment * alignment, alignment);
  void* p = std::aligned_alloc(alignment, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // Only the huge pages the samples fill whole: a last one part-filled would fault in all of its
  // 2 MiB, up to 2 MiB per track of memory nothing uses.
  if (alignment == HUGE_PAGE) madvise(p, bytes & ~(HUGE_PAGE - 1), MADV_HUGEPAGE);
  return p;
}

}  // namespace

void TrackSamples::Free::operator()(void* p) const noexcept { std::free(p); }

TrackSamples::TrackSamples(const std::vector<float>& floats) {
  *this = uninitialised(SampleStorage::Float32, floats.size());
  std::copy(floats.begin(), floats.end(), float_room());
  size_ = floats.size();
}

TrackSamples TrackSamples::uninitialised(SampleStorage storage, std::size_t capacity) {
  TrackSamples samples;
  samples.storage_ = storage;
  samples.capacity_ = capacity;
  samples.data_ = std::shared_ptr<void>(allocate(capacity * samples.element_size()), Free{});
  return samples;
}

std::vector<float> TrackSamples::to_floats() const {
  std::vector<float> out(size_);
  for (std::size_t i = 0; i < size_; ++i) out[i] = at(i);
  return out;
}

bool operator==(const TrackSamples& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a.at(i) != b[i]) return false;
  }
  return true;
}

bool operator==(const TrackSamples& a, const TrackSamples& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.at(i) != b.at(i)) return false;
  }
  return true;
}

}  // namespace vorla::tracks
