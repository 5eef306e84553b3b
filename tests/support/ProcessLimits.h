#pragma once
// What the tests that run a call under a process limit (an address-space cap in a child process) need to
// know: whether a sanitizer runs the process (AddressSanitizer and ThreadSanitizer map terabytes of shadow
// memory up front, so no address-space cap can be set under them) and the process's own figures from
// /proc/self/status.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// ThreadSanitizer ends a child forked from a process with threads once the child starts a thread of its
// own, and a test process holds the parked job and render threads of its earlier tests' jobs: the tests
// whose forked child starts threads (a save builds its text on several, a picture read decodes on its own)
// are skipped under it. The build without sanitizers and the AddressSanitizer build run them.
#define SKIP_THREADED_CHILD_UNDER_THREAD_SANITIZER()                                                    \
    do {                                                                                                \
        if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer cannot follow threads in a forked child"; \
    } while (false)

// A "<field>: <n> kB" line of /proc/self/status (VmSize, VmHWM, ...) in kilobytes; -1 when it is not there.
inline long StatusKilobytes(const char* field) {
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) return -1;
    char line[256];
    long value = -1;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') value = std::atol(line + length + 1);
    }
    std::fclose(file);
    return value;
}
