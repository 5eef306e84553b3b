#include "app/HeapArenas.h"

#include <malloc.h>

void LimitHeapArenas() {
    // The main arena and one more.
    mallopt(M_ARENA_MAX, 2);
}
