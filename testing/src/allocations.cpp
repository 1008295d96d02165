/*
 * Replaces the global operator new and delete for the whole program, so that a test can count the
 * heap allocations its own thread makes. The new operators go through allocate or
 * allocate_aligned, which add to two per-thread totals before taking memory from malloc or
 * aligned_alloc. AllocationCounter notes the totals when it is made or reset and reports the
 * growth since. Frees leave the totals alone, so the figures tell allocations made, not memory in
 * use.
 */
#include "testing/allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so reading it never runs a TLS initialiser from inside operator new.
thread_local std::size_t allocations_on_thread = 0;
thread_local std::size_t bytes_on_thread = 0;

void* allocate(std::size_t size) noexcept {
  ++allocations_on_thread;
  bytes_on_thread += size;
  // malloc(0) may return null, which or_throw would take for a failure, so an empty request asks
  // for one byte. The total still records the size as requested, here 0.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  ++allocations_on_thread;
  bytes_on_thread += size;
  const auto align = static_cast<std::size_t>(alignment);
  // With align 64, a size of 100 becomes (100 + 63) / 64 * 64 = 128 and a size of 0 becomes 64.
  const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;  // aligned_alloc needs a multiple
  return std::aligned_alloc(align, rounded);
}

void* or_throw(void* memory) {
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

namespace testing_support {

std::size_t thread_allocations() noexcept { return allocations_on_thread; }
std::size_t thread_allocated_bytes() noexcept { return bytes_on_thread; }

AllocationCounter::AllocationCounter() noexcept : start_(allocations_on_thread), start_bytes_(bytes_on_thread) {}
// Reads the calling thread's total, so the difference is meaningful on the thread that made or
// last reset the counter.
std::size_t AllocationCounter::count() const noexcept { return allocations_on_thread - start_; }
std::size_t AllocationCounter::bytes() const noexcept { return bytes_on_thread - start_bytes_; }
void AllocationCounter::reset() noexcept {
  start_ = allocations_on_thread;
  start_bytes_ = bytes_on_thread;
}

}  // namespace testing_support

void* operator new(std::size_t size) { return or_throw(allocate(size)); }
void* operator new[](std::size_t size) { return or_throw(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return or_throw(allocate_aligned(size, alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return or_throw(allocate_aligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}

// Blocks from malloc and aligned_alloc are both released with free, so the sized, aligned and
// nothrow forms can ignore their extra arguments. free accepts null, as delete must.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
