#pragma once
// A value handed to a cache or a history, held through a shared pointer whose deleter notes the thread
// that freed it: a test tells by it whether emptying the holder freed the value on the caller's thread or
// beside it (WaitForBackgroundReleases then waits for the release thread).

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

struct FreedOn {
    std::mutex mutex;
    bool freed = false;
    std::thread::id thread;

    bool Freed() {
        std::lock_guard<std::mutex> lock(mutex);
        return freed;
    }
    bool FreedOnThisThread() {
        std::lock_guard<std::mutex> lock(mutex);
        return freed && thread == std::this_thread::get_id();
    }
};

// `value` in a shared pointer whose deleter notes in `record` where it ran.
template <typename T>
std::shared_ptr<const T> NotedWhereFreed(T value, const std::shared_ptr<FreedOn>& record) {
    return std::shared_ptr<const T>(new T(std::move(value)), [record](const T* held) {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->freed = true;
            record->thread = std::this_thread::get_id();
        }
        delete held;
    });
}
