#pragma once
// Hints for large buffers that are filled or read once from start to end (a project file's text, a
// rendered block's samples): transparent huge pages, or pages backed in one request, spare a page fault
// every 4 KiB where the system offers them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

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

// Asks the system to back the whole pages inside the buffer with memory now, without writing to it, so the
// first writes do not fault page by page (and it may run beside the thread that fills the buffer). Buffers
// under four pages are left alone. Only a hint: a system without it changes nothing.
inline void PopulateForWriting(void* data, std::size_t bytes) {
#if defined(__linux__)
    constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE (Linux 5.14); older systems refuse it
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (data == nullptr || bytes < 4 * page) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite);
#else
    (void)data;
    (void)bytes;
#endif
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
