/*
 * Keeps one queue of callables and one thread that runs and destroys them in the order they
 * arrive. Callers push under the mutex and signal; the thread takes one holder at a time and works
 * on it with the mutex free, so a slow free does not block a push. The same condition variable
 * wakes the thread and those who wait for the queue to drain.
 */
#include "model/BackgroundRelease.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

struct ReleaseThread {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> waiting;
    int freeing = 0;  // holders taken off the queue and not yet run and destroyed
    bool stop = false;
    std::thread thread;

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stop || !waiting.empty(); });
            if (waiting.empty()) return;  // stop, with nothing left
            std::function<void()> holder = std::move(waiting.front());
            waiting.pop_front();
            ++freeing;
            lock.unlock();
            holder();  // a release holder does nothing when run: destroying it frees what it holds
            // Destroyed before `freeing` drops, so a waiter that sees 0 knows the memory is gone
            // too.
            holder = nullptr;
            lock.lock();
            --freeing;
            changed.notify_all();
        }
    }

    ~ReleaseThread() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
    }
};

ReleaseThread& TheReleaseThread() {
    static ReleaseThread release;
    return release;
}

}  // namespace

void RunInBackground(std::function<void()> work) {
    ReleaseThread& release = TheReleaseThread();
    std::unique_lock<std::mutex> lock(release.mutex);
    // Checked under the mutex, so two first callers cannot both start a thread.
    if (!release.thread.joinable()) {
        try {
            release.thread = std::thread([&release] { release.Run(); });
        } catch (const std::system_error& error) {
            // Unlocked first: `work` may hand something over itself, which locks this mutex again.
            lock.unlock();
            std::printf("[Memory] no background thread (%s): freed or run here\n", error.what());
            std::fflush(stdout);
            work();
            work = nullptr;
            return;
        }
    }
    release.waiting.push_back(std::move(work));
    lock.unlock();
    release.changed.notify_all();
}

void ReleaseHolderInBackground(std::function<void()> holder) { RunInBackground(std::move(holder)); }

void WaitForBackgroundReleases() {
    ReleaseThread& release = TheReleaseThread();
    std::unique_lock<std::mutex> lock(release.mutex);
    release.changed.wait(lock, [&] { return release.waiting.empty() && release.freeing == 0; });
}
