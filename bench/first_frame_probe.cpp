// Preloaded into the program by desktop_bench and large_open_bench (LD_PRELOAD): once the first
// SDL_GL_SwapWindow has returned, one record goes to the file descriptor that QV_BENCH_FRAME_FD names, so the
// benchmark sees the first presented frame of the program as it is built, without a line of its own in the
// program. The record is one byte 'F' and the process's CPU time (user and system, all threads, since the
// launcher started: the usage survives the exec into the window program) in microseconds, as eight bytes in
// host order. When QV_BENCH_SWAP_LOG names a file, every swap also appends the monotonic clock
// (CLOCK_MONOTONIC, nanoseconds, eight bytes in host order) as it returns: the times of all the frames.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct SDL_Window;

namespace {

uint64_t CpuMicroseconds() {
    rusage usage = {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto micros = [](const timeval& t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Appends the monotonic clock to the swap log, opened at the first swap; nothing without QV_BENCH_SWAP_LOG.
void LogSwap() {
    static const int fd = [] {
        const char* path = std::getenv("QV_BENCH_SWAP_LOG");
        return path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
    }();
    if (fd < 0) return;
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    if (write(fd, &ns, sizeof ns) != static_cast<ssize_t>(sizeof ns)) return;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void SDL_GL_SwapWindow(SDL_Window* window) {
    using Swap = void (*)(SDL_Window*);
    static const auto real = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "SDL_GL_SwapWindow"));
    if (real) real(window);
    LogSwap();
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    const char* named = std::getenv("QV_BENCH_FRAME_FD");
    if (!named) return;
    const int fd = std::atoi(named);
    char record[1 + sizeof(uint64_t)];
    record[0] = 'F';
    const uint64_t cpu = CpuMicroseconds();
    std::memcpy(record + 1, &cpu, sizeof(cpu));
    if (write(fd, record, sizeof(record)) != static_cast<ssize_t>(sizeof(record))) return;
    close(fd);
}
