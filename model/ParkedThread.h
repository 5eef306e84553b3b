#pragma once
// A thread handle used as std::thread is, whose thread outlives the work: the work runs on a thread taken
// from a park (a new thread only when none is parked there), and join() waits for the work to return,
// after which the thread goes back to its park to wait for the next work.
//
// The build job, the stream's render thread and the render pool's workers run on these. glibc gives each
// thread a heap arena of its own and hands the arena of a thread that has ended to whichever thread it
// makes next, so with threads made per job, a build's scratch kept landing in an arena that had not
// held it and faulted its pages in afresh (up to 230,000 faults, 1.5 s, in a build on one thread after
// one on eight). A parked thread keeps its arena, and its thread_local scratch, from job to job.
//
// Threads park by kind of work (a ThreadPark each), so that a thread keeps doing the work its arena has
// held: a stream's render thread after a build on eight threads is the render thread of that build, not
// one of its workers. Parked threads are never ended; a park holds at most as many as were ever running
// its work at once.

#include <functional>
#include <mutex>
#include <vector>

struct ParkedWorker;

// Where threads of one kind of work wait for the next. Make one per kind, for the life of the process
// (a function-local static made with new): its threads wait on it until the process ends.
class ThreadPark {
public:
    ThreadPark() = default;
    ThreadPark(const ThreadPark&) = delete;
    ThreadPark& operator=(const ThreadPark&) = delete;

private:
    friend class ParkedThread;
    ParkedWorker* Take();
    void Put(ParkedWorker* worker);

    std::mutex mutex_;
    std::vector<ParkedWorker*> idle_;  // last parked first
};

class ParkedThread {
public:
    ParkedThread() noexcept = default;
    // Runs `work` on a thread from `park`. An exception escaping `work` ends the process, as on a
    // std::thread. When no thread is parked and none can be made, throws std::system_error as the
    // std::thread constructor does (std::bad_alloc without memory for its record); `work` is not run.
    // A process forked from one with parked threads makes its own (the parent's are not in it).
    ParkedThread(ThreadPark& park, std::function<void()> work);
    // Ends the process when still joinable, as std::thread does.
    ~ParkedThread();
    ParkedThread(ParkedThread&& other) noexcept;
    ParkedThread& operator=(ParkedThread&& other) noexcept;
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;

    bool joinable() const noexcept { return worker_ != nullptr; }
    // Waits for the work to return and leaves the handle empty. Throws std::system_error as
    // std::thread::join does: invalid_argument when not joinable, resource_deadlock_would_occur when
    // called from the work itself.
    void join();
    // Leaves the handle empty; the thread goes back to the park once the work returns. Throws
    // std::system_error (invalid_argument) when not joinable.
    void detach();

private:
    friend class ThreadPark;
    static void Loop(ParkedWorker* self);

    ParkedWorker* worker_ = nullptr;
};
