#pragma once
// Room for samples mapped in before its first write. A fresh allocation of a long buffer faults in page by
// page as it is first written, and on a virtual machine each fault is a costly trip through the host;
// asking the kernel to populate the pages in one call costs a fraction of that. Only room of at least
// 64 KiB is populated (smaller blocks come from memory the allocator already holds); a kernel without
// MADV_POPULATE_WRITE refuses the request, and nothing else changes either way.

#include <cstddef>
#include <vector>

#include "model/HugePages.h"

// Populates the whole pages inside [begin, begin + bytes) when that is at least 64 KiB.
inline void PrefaultRoom(void* begin, std::size_t bytes) {
    if (bytes >= (std::size_t{64} << 10)) PopulateForWriting(begin, bytes);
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
