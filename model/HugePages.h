#pragma once
// A hint for large buffers that are filled or read once from start to end (a project file's text):
// transparent huge pages spare a page fault every 4 KiB where the system offers them on request.

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Copies a long list into the storage `to` has, or fresh storage when it has too little. A large block
// comes straight from the system, and faulting it in 4 KiB at a time is what a copy of tens of megabytes
// mostly costs; asking for huge pages first spares nearly all of those faults where the system offers them.
template <typename T>
void CopyLargeList(const std::vector<T>& from, std::vector<T>& to) {
    to.clear();
    to.reserve(from.size());
    AdviseHugePages(to.data(), to.capacity() * sizeof(T));
    to.assign(from.begin(), from.end());
}
