#pragma once
// How the C library's allocator serves the program's threads.

// Lets every thread but the first share one further malloc arena, instead of glibc's default of up to
// eight per processor. Call it first in main, before any other thread exists.
//
// With an arena per thread, the render threads of each build are handed whichever arenas the previous
// job's threads left, and their large scratch buffers are faulted in again: an eight-thread build made
// 70,000 to 280,000 page faults (a third of its CPU time in the kernel) and left 2.2 GB resident, against
// 4,000 faults and 1.6 GB with one shared arena, and it ran faster. The interface thread keeps the main
// arena to itself. Small blocks come from each thread's own cache either way, without the arena's lock.
void LimitHeapArenas();
