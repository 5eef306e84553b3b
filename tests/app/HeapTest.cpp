#include "app/Heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// What malloc_info reports: one <heap> element per arena, and how many blocks are mapped apart from them.
struct HeapReport {
    int heaps = 0;
    long mappedBlocks = -1;
};

HeapReport ReadHeapReport() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (stream == nullptr) return {};
    malloc_info(0, stream);
    std::fclose(stream);
    const std::string report(text, size);
    std::free(text);
    HeapReport result;
    for (std::size_t at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) {
        ++result.heaps;
    }
    const std::string mapped = "<total type=\"mmap\" count=\"";
    if (const std::size_t at = report.find(mapped); at != std::string::npos) {
        result.mappedBlocks = std::strtol(report.c_str() + at + mapped.size(), nullptr, 10);
    }
    return result;
}

}  // namespace

// In a freshly started copy of the test program, where no other thread has allocated yet: threads that
// allocate at the same time all take from the one heap, and a block of 20 MB comes from it too instead of
// being mapped apart.
TEST(Heap, EveryThreadAllocatesFromTheOneHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator replaces glibc's (scripts/test runs this in its g++ build)";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizers' allocator replaces glibc's (scripts/test runs this in its g++ build)";
#endif
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ConfigureHeap();
            // Blocks the program mapped before (static buffers of the libraries) stay mapped.
            const long mappedBefore = ReadHeapReport().mappedBlocks;
            constexpr int kThreads = 4;
            std::atomic<int> holding{0};
            std::atomic<bool> release{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    // Written to, so that the compiler keeps the allocation.
                    char* volatile block = static_cast<char*>(std::malloc(std::size_t{20} << 20));
                    if (block != nullptr) block[0] = 1;
                    holding.fetch_add(1);
                    while (!release.load()) std::this_thread::yield();
                    std::free(block);
                });
            }
            while (holding.load() < kThreads) std::this_thread::yield();
            const HeapReport report = ReadHeapReport();
            release.store(true);
            for (std::thread& thread : threads) thread.join();
            std::fprintf(stderr, "heaps %d, blocks mapped apart %ld before, %ld while held\n", report.heaps,
                         mappedBefore, report.mappedBlocks);
            std::_Exit(report.heaps == 1 && mappedBefore >= 0 && report.mappedBlocks == mappedBefore ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
