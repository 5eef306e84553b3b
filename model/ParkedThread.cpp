#include "model/ParkedThread.h"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

struct ParkedWorker {
    explicit ParkedWorker(ThreadPark& owner) : park(owner), process(getpid()) {}

    ThreadPark& park;
    pid_t process;                 // the process whose thread this is: a forked child has none of them
    std::mutex mutex;
    std::condition_variable wake;  // work handed over
    std::condition_variable done;  // work returned
    std::function<void()> work;    // set with `running`, taken by the thread
    bool running = false;          // from the hand-over until the work has returned
    bool detached = false;         // the handle let go while the work ran: the thread parks itself
    std::thread::id id;
};

namespace {
void RunNoexcept(const std::function<void()>& work) noexcept { work(); }
}  // namespace

ParkedWorker* ThreadPark::Take() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A child forked from a process with parked threads inherits the park's list but none of its
        // threads: work handed to one of them would never run. The child forgets them (their records stay
        // allocated: they are the parent's) and makes threads of its own.
        const pid_t self = getpid();
        while (!idle_.empty() && idle_.back()->process != self) idle_.pop_back();
        if (!idle_.empty()) {
            ParkedWorker* worker = idle_.back();
            idle_.pop_back();
            return worker;
        }
    }
    // The record lives as long as its thread, to the end of the process. A thread that cannot be made
    // (no memory for its stack, the process's thread limit) throws std::system_error and leaves nothing.
    auto worker = std::make_unique<ParkedWorker>(*this);
    std::thread thread(ParkedThread::Loop, worker.get());
    worker->id = thread.get_id();
    thread.detach();
    return worker.release();
}

void ThreadPark::Put(ParkedWorker* worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(worker);
}

void ParkedThread::Loop(ParkedWorker* self) {
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
        self->wake.wait(lock, [self] { return self->running; });
        std::function<void()> work = std::move(self->work);
        self->work = nullptr;
        lock.unlock();
        RunNoexcept(work);
        work = nullptr;  // what the work captured goes before join returns, as with std::thread
        lock.lock();
        self->running = false;
        if (self->detached) {
            self->detached = false;
            self->park.Put(self);  // a hand-over to this thread waits for its lock; the wait above sees it
        } else {
            self->done.notify_all();
        }
    }
}

ParkedThread::ParkedThread(ThreadPark& park, std::function<void()> work) : worker_(park.Take()) {
    {
        std::lock_guard<std::mutex> lock(worker_->mutex);
        worker_->work = std::move(work);
        worker_->running = true;
    }
    worker_->wake.notify_one();
}

ParkedThread::~ParkedThread() {
    if (joinable()) std::terminate();
}

ParkedThread::ParkedThread(ParkedThread&& other) noexcept : worker_(std::exchange(other.worker_, nullptr)) {}

ParkedThread& ParkedThread::operator=(ParkedThread&& other) noexcept {
    if (joinable()) std::terminate();
    worker_ = std::exchange(other.worker_, nullptr);
    return *this;
}

void ParkedThread::join() {
    if (!worker_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    if (worker_->id == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    {
        std::unique_lock<std::mutex> lock(worker_->mutex);
        worker_->done.wait(lock, [this] { return !worker_->running; });
    }
    ParkedWorker* worker = std::exchange(worker_, nullptr);
    worker->park.Put(worker);
}

void ParkedThread::detach() {
    if (!worker_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    ParkedWorker* worker = std::exchange(worker_, nullptr);
    std::unique_lock<std::mutex> lock(worker->mutex);
    if (worker->running) {
        worker->detached = true;
    } else {
        lock.unlock();
        worker->park.Put(worker);
    }
}
