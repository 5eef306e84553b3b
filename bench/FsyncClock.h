#pragma once
// The seconds the process has spent waiting for the disk inside fsync, for a benchmark whose ratio sets a
// write that waits for the disk against another: including this header defines the program's own fsync,
// which comes before the C library's for every caller linked into the program (the atomic writer of the
// static core library among them), times the call and hands it on. Include it in one source file of a
// program only.

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace fsync_clock {
inline std::atomic<int64_t> nanoseconds{0};

inline int64_t ThreadCpuNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
}  // namespace fsync_clock

// Seconds the calling threads spent inside fsync off their CPU so far (each call's wall time less the CPU
// time its thread ran meanwhile, which the process's CPU clock counts already), every thread of the
// process counted.
inline double FsyncSeconds()
{
    return 1e-9 * static_cast<double>(fsync_clock::nanoseconds.load());
}

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    const int64_t cpu0 = fsync_clock::ThreadCpuNanoseconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int result = real(fd);
    const auto t1 = std::chrono::steady_clock::now();
    const int64_t cpu = fsync_clock::ThreadCpuNanoseconds() - cpu0;
    const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    fsync_clock::nanoseconds.fetch_add(wall > cpu ? wall - cpu : 0);
    return result;
}
