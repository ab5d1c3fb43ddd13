// Counts the heap bytes the program holds while a measurement runs, so that a
// benchmark can report the peak memory of one pass of a path.
//
//   bench::heap::start();
//   run_the_path();
//   const std::int64_t peak = bench::heap::stop();   // highest growth since start()
//
// Every allocation through operator new is counted with the usable size the
// C library gave it (malloc_usable_size), so the figure is what the heap
// really holds, rounding included. Memory taken with malloc directly (by C
// libraries such as ICU) is not seen. Counting is off outside start()/stop();
// the replaced operators then cost one relaxed load more than the default.
// Meant for one thread at a time.
#pragma once

#include <cstdint>

namespace bench::heap {

void start() noexcept;
// The peak of held bytes above the level at start(); ends counting.
[[nodiscard]] std::int64_t stop() noexcept;

}  // namespace bench::heap
