#pragma once
// The audio test program's replacement of the global operator new: it allocates with malloc as usual,
// counts the allocations made on each thread, and throws std::bad_alloc for a request above the size a
// test sets on its own thread. Under AddressSanitizer no real allocation can be made to fail (its operator
// new reports and aborts rather than throwing, and its shadow memory rules out an address-space limit),
// so the readers' handling of a failed allocation is tested through this hook.

#include <cstddef>
#include <cstdint>

namespace allocation_hook {

// Whether the hook replaces operator new in this build. ThreadSanitizer brings its own operator new (its
// allocator tracks every block), which no program may replace: under it the hook is left out, and the
// tests that count or fail allocations skip.
bool Installed();

// Requests above this size fail on the calling thread (no limit by default).
void FailAllocationsAbove(std::size_t size);
void AllowAllAllocations();

// Allocations made so far by operator new on the calling thread.
uint64_t ThreadAllocations();

}  // namespace allocation_hook
