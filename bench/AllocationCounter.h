#pragma once
// Counts the program's heap allocations two ways. `gAllocations`: replacements of the global operator new
// and delete that add one for every allocation made through new. `gMallocCalls`: every allocation that
// reaches the C heap (malloc, calloc, realloc, the aligned allocators), whoever asked for it: operator
// new, C libraries, std::string's and std::vector's storage alike. The C heap is counted by definitions
// of malloc and its relatives in the program itself, which the dynamic linker prefers to the C library's
// and which hand on to glibc's own allocator (__libc_malloc and its relatives); under a sanitizer, whose
// runtime owns malloc, by the allocator hook the sanitizers offer instead. A benchmark reads the counters
// before and after the code it measures. The replacements are definitions of the whole program: include
// this header in one source file of a benchmark only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_BENCH_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QV_TSAN)
#define QV_BENCH_SANITIZED_HEAP 1
#endif

namespace {
std::atomic<uint64_t> gAllocations{0};
}

// Not in an unnamed namespace: the C heap's replacements below are defined outside it.
inline std::atomic<uint64_t> gMallocCalls{0};

#ifdef QV_BENCH_SANITIZED_HEAP
// The sanitizers' allocator hook (declared in <sanitizer/allocator_interface.h>, which g++ does not ship).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void CountSanitizedMalloc(const volatile void*, size_t) { gMallocCalls.fetch_add(1, std::memory_order_relaxed); }
void IgnoreSanitizedFree(const volatile void*) {}
[[maybe_unused]] const int kMallocHookInstalled = __sanitizer_install_malloc_and_free_hooks(CountSanitizedMalloc, IgnoreSanitizedFree);
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) noexcept
{
    gMallocCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept
{
    gMallocCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept
{
    if (size != 0) gMallocCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
void* memalign(size_t alignment, size_t size) noexcept
{
    gMallocCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    void* p = memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

void* operator new(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// g++ inlines these deletes into callers whose pointer came from the operator new above and then sees a
// malloc'ed pointer "freed by delete": the pairing is this file's own, so the warning does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
