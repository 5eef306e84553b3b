#pragma once
// Room for samples mapped in before its first write. A fresh allocation of a long buffer faults in page by
// page as it is first written, and on a virtual machine each fault is a costly trip through the host;
// asking the kernel to populate the pages in one call costs a fraction of that. Only room of at least
// 64 KiB is populated (smaller blocks come from memory the allocator already holds); a kernel without
// MADV_POPULATE_WRITE ignores the request, and nothing else changes either way.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Populates the whole pages inside [begin, begin + bytes).
inline void PrefaultRoom(void* begin, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t kLeast = std::size_t{64} << 10;
    constexpr std::uintptr_t kPage = 4096;
    if (begin == nullptr || bytes < kLeast) {
        return;
    }
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(kPage - 1);
    if (end > first) {
        madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
    }
#else
    (void)begin;
    (void)bytes;
#endif
}

// Reserves room for `count` samples and populates it when the vector had to allocate it (room it already
// had has been written before). The samples held stay as they are.
inline void ReserveMapped(std::vector<float>& samples, std::size_t count) {
    if (samples.capacity() >= count) {
        return;
    }
    samples.reserve(count);
    PrefaultRoom(samples.data(), samples.capacity() * sizeof(float));
}
