/*
 * Measures the peak heap growth of a stretch of code by replacing the program's global operator
 * new and delete. Each replaced allocation and release goes through allocate and release. While
 * counting is on, these add or subtract the block's usable size from a running level and raise the
 * peak whenever the level passes it. start() zeroes both figures and turns counting on; stop()
 * turns it off and returns the peak, so the two must bracket the code measured.
 */
#include "heap_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench::heap {
namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void* allocate(std::size_t size) {
  // A zero-byte request asks for one byte, so a null that malloc may return for size 0 is not
  // taken as a failure.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    // Counts the block's usable size, which can exceed the request. fetch_add returns the level
    // before the addition, so adding the size again gives the new level: 100 held plus a 24-byte
    // block gives 124.
    const auto now = held.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)),
                                    std::memory_order_relaxed) +
                     static_cast<std::int64_t>(malloc_usable_size(block));
    if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
  }
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    // A block taken before start() and given back during the measurement
    // lowers the level below zero; the peak is unaffected.
    held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  }
  std::free(block);
}

}  // namespace

void start() noexcept {
  // Both figures are zeroed before counting starts, so the level reflects only allocations made
  // after start().
  held.store(0, std::memory_order_relaxed);
  peak.store(0, std::memory_order_relaxed);
  counting.store(true, std::memory_order_relaxed);
}

std::int64_t stop() noexcept {
  counting.store(false, std::memory_order_relaxed);
  return peak.load(std::memory_order_relaxed);
}

}  // namespace bench::heap

// The replaceable allocation functions of the program. The aligned forms keep
// their default definitions, which pair with each other.
void* operator new(std::size_t size) { return bench::heap::allocate(size); }
void* operator new[](std::size_t size) { return bench::heap::allocate(size); }
// The nothrow forms turn the bad_alloc thrown by allocate into a null return.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench::heap::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench::heap::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { bench::heap::release(block); }
void operator delete[](void* block) noexcept { bench::heap::release(block); }
// The sized forms ignore the size, because release reads the block's own usable size.
void operator delete(void* block, std::size_t) noexcept { bench::heap::release(block); }
void operator delete[](void* block, std::size_t) noexcept { bench::heap::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { bench::heap::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { bench::heap::release(block); }
