#pragma once
// A job on its own thread that takes the project mutex and works under it round after round, as a build
// splicing its events or taking its copy of the project does: the tests of what frames and commands do
// while it holds the mutex.

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "model/Project.h"

// Runs `work(0)` once it holds the mutex (the constructor returns only then), then `work(1)`, `work(2)`,
// ... until it is stopped (Stop or the destructor) or has run the rounds LetGoAfter allowed; then it lets
// go of the mutex.
class ProjectMutexJob {
public:
    using Work = std::function<void(int32_t round)>;
    ProjectMutexJob(Project& project, Work work) : project_(project), work_(std::move(work)) {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return locked_; });
    }
    ~ProjectMutexJob() { Stop(); }
    ProjectMutexJob(const ProjectMutexJob&) = delete;
    ProjectMutexJob& operator=(const ProjectMutexJob&) = delete;

    // Ends the rounds and waits until the job has let go of the mutex.
    void Stop() {
        stop_.store(true);
        Join();
    }
    // The job runs `rounds` more rounds, then lets go by itself (for a command that waits for the mutex).
    void LetGoAfter(int32_t rounds) { letGoAt_.store(round_.load() + rounds); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    int32_t Rounds() const { return round_.load(); }

private:
    void Run() {
        std::lock_guard<std::recursive_mutex> hold(project_.mutex);
        work_(0);
        {
            std::lock_guard<std::mutex> lk(m_);
            locked_ = true;
        }
        cv_.notify_all();
        for (int32_t round = 1; !stop_.load() && round <= letGoAt_.load(); ++round) {
            work_(round);
            round_.store(round);
        }
    }

    Project& project_;
    Work work_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool locked_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> round_{0};
    std::atomic<int32_t> letGoAt_{INT32_MAX};
};
