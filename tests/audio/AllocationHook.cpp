/*
 * The limit and the counter are thread-local, so a limit set in one test leaves other threads'
 * requests alone. The array and nothrow forms of new all end in the plain one, so each request is
 * counted and checked once. Blocks come from malloc, which is why the delete forms simply call
 * free.
 */
#include "tests/audio/AllocationHook.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace {
thread_local std::size_t tFailAllocationsAbove = std::numeric_limits<std::size_t>::max();
thread_local uint64_t tAllocations = 0;
}  // namespace

namespace allocation_hook {
#ifdef QV_TSAN
bool Installed() { return false; }
#else
bool Installed() { return true; }
#endif
void FailAllocationsAbove(std::size_t size) { tFailAllocationsAbove = size; }
void AllowAllAllocations() { tFailAllocationsAbove = std::numeric_limits<std::size_t>::max(); }
uint64_t ThreadAllocations() { return tAllocations; }
}  // namespace allocation_hook

#ifndef QV_TSAN
void* operator new(std::size_t size) {
    // Counted before the limit check, so a refused request counts too.
    ++tAllocations;
    if (size > tFailAllocationsAbove) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory, so a zero-size request
    // asks for one byte.
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
