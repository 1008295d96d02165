#pragma once
// The read positions of a track's running walkers, oldest first, in a fixed-capacity list: the
// mixer hands them to the meters every block, and a fixed list needs no allocation to do so.
#include <array>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <vector>

namespace vorla::tracks {

// A track runs at most max_triggers walkers (at most 255), and one more while a loop restart
// overlaps the ending pass.
inline constexpr std::size_t MAX_WALKERS = 256;

class WalkerPositions {
 public:
  using value_type = std::uint64_t;
  using const_iterator = const std::uint64_t*;
  using iterator = const_iterator;
  using size_type = std::size_t;

  WalkerPositions() noexcept {}
  WalkerPositions(std::initializer_list<std::uint64_t> positions) noexcept {
    for (std::uint64_t position : positions) push_back(position);
  }
  // Copies only the positions held, not the whole capacity.
  WalkerPositions(const WalkerPositions& other) noexcept : size_(other.size_) {
    std::copy_n(other.values_.data(), size_, values_.data());
  }
  WalkerPositions& operator=(const WalkerPositions& other) noexcept {
    size_ = other.size_;
    std::copy_n(other.values_.data(), size_, values_.data());
    return *this;
  }

  // Real-time: wait-free, no allocation. A position beyond the capacity is left out.
  void push_back(std::uint64_t position) noexcept {
    if (size_ < MAX_WALKERS) values_[size_++] = position;
  }
  void clear() noexcept { size_ = 0; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  static constexpr std::size_t capacity() noexcept { return MAX_WALKERS; }
  std::uint64_t operator[](std::size_t index) const noexcept { return values_[index]; }
  const_iterator begin() const noexcept { return values_.data(); }
  const_iterator end() const noexcept { return values_.data() + size_; }
  std::span<const std::uint64_t> view() const noexcept { return {values_.data(), size_}; }

  friend bool operator==(const WalkerPositions& a, const WalkerPositions& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const WalkerPositions& a, const std::vector<std::uint64_t>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::size_t size_ = 0;
  // Only the first size_ entries are ever read; the rest stays unwritten so that a copy is cheap.
  std::array<std::uint64_t, MAX_WALKERS> values_;
};

static_assert(std::is_nothrow_copy_constructible_v<WalkerPositions>);
static_assert(std::is_nothrow_move_constructible_v<WalkerPositions>);

}  // namespace vorla::tracks
