// Preloaded into the program by desktop_bench (LD_PRELOAD): once the first SDL_GL_SwapWindow has returned,
// one byte goes to the file descriptor that QV_BENCH_FRAME_FD names, so the benchmark sees the first
// presented frame of the program as it is built, without a line of its own in the program.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

struct SDL_Window;

extern "C" __attribute__((visibility("default"))) void SDL_GL_SwapWindow(SDL_Window* window) {
    using Swap = void (*)(SDL_Window*);
    static const auto real = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "SDL_GL_SwapWindow"));
    if (real) real(window);
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    const char* named = std::getenv("QV_BENCH_FRAME_FD");
    if (!named) return;
    const int fd = std::atoi(named);
    const char byte = 1;
    if (write(fd, &byte, 1) != 1) return;
    close(fd);
}
