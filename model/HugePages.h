#pragma once
// A hint for large buffers that are filled or read once from start to end (a project file's text):
// transparent huge pages spare a page fault every 4 KiB where the system offers them on request.

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

// Asks for huge pages on the 2 MiB-aligned part of the buffer, before it is first touched. Buffers
// under 8 MiB and systems without the feature are left alone; the call never fails.
inline void AdviseHugePages(void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (data == nullptr || bytes < 4 * kHugePage) {
        return;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}
