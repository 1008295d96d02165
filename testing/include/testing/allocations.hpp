#pragma once
// Counting heap allocations in tests. Linking this in replaces the global operator new/delete
// with versions over malloc/free that count every allocation made on the calling thread, so a
// test can check that a real-time path allocates nothing:
//
//   testing_support::AllocationCounter counter;
//   track.sample(data);
//   EXPECT_EQ(counter.count(), 0u);
#include <cstddef>

namespace testing_support {

class AllocationCounter {
 public:
  AllocationCounter() noexcept;  // starts counting from zero
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations on this thread since construction or the last reset.
  std::size_t count() const noexcept;
  // Bytes those allocations asked for (what was freed meanwhile is not subtracted).
  std::size_t bytes() const noexcept;
  void reset() noexcept;

 private:
  std::size_t start_;
  std::size_t start_bytes_;
};

// Every allocation this thread has made through operator new since it started.
std::size_t thread_allocations() noexcept;
// The bytes those allocations asked for.
std::size_t thread_allocated_bytes() noexcept;

}  // namespace testing_support
