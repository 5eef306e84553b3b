#include "app/Heap.h"

#include <malloc.h>

void ConfigureHeap() {
    mallopt(M_ARENA_MAX, 1);
    // Fixed thresholds also stop glibc from moving them as blocks come and go.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
}
