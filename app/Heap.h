#pragma once
// How the C library's allocator serves the program's threads.

// One heap for every thread, whose free memory stays with the process up to 256 MB, and blocks under
// 32 MB taken from it rather than mapped apart. Call it first in main, before any other thread exists.
//
// A build job runs on threads of its own (the job thread, the stream's render thread, the render pool's
// workers), and glibc's default gives threads arenas of their own, up to eight per processor, handing a
// new thread whichever arena an exited one left. A job's large scratch buffers then landed in an arena
// that had not held them before and were faulted in again, and glibc gave freed heap tops and mapped
// blocks back to the kernel, to be faulted in once more by the next build. Measured with build_bench
// (each build on a job thread of its own, as here): a build on one render thread made 7,000 to 16,000
// page faults, and 120,000 to 230,000 (up to 1.5 s more) after a build on eight; an eight-thread build
// made 25,000 to 290,000; the process held 3 GB. With one heap and these thresholds, builds made at most
// 60,000 faults, and none to 2,000 once the heap had grown; the process held 1.45 GB. Two to eight
// arenas with the same thresholds still made 180,000 to 260,000 faults when the threads changed hands.
//
// The cost is one lock for the larger requests (small ones come from each thread's own cache without
// it). Builds on several render threads took about as long; the library's rescan, which allocates on six
// workers at once, ran about a quarter slower (some 29,000 files a second against 39,000), its first
// scan about as fast.
void ConfigureHeap();
