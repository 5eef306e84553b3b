#include "model/ParkedThread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "support/ProcessLimits.h"

namespace {

// A park of the test's own: a test's threads are not taken by another's work.
ThreadPark& NewPark() { return *new ThreadPark; }  // parks live to the end of the process

// The work runs beside the caller, join waits for it, and the next work runs on the same thread: the
// thread went back to the park instead of ending.
TEST(ParkedThreadTest, JoinWaitsForTheWorkAndTheThreadServesTheNextWork) {
    ThreadPark& park = NewPark();
    std::thread::id first;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    ParkedThread thread(park, [&] {
        first = std::this_thread::get_id();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished.store(true);
    });
    EXPECT_TRUE(thread.joinable());
    release.store(true);
    thread.join();
    EXPECT_TRUE(finished.load()) << "join returned before the work did";
    EXPECT_FALSE(thread.joinable());
    EXPECT_NE(first, std::this_thread::get_id());

    std::thread::id second;
    ParkedThread next(park, [&] { second = std::this_thread::get_id(); });
    next.join();
    EXPECT_EQ(second, first);
}

// Two pieces of work at once run on two threads; a moved handle joins the work it was given.
TEST(ParkedThreadTest, WorkRunningAtOnceHasThreadsOfItsOwn) {
    ThreadPark& park = NewPark();
    std::atomic<int> inside{0};
    std::atomic<bool> both{false};
    auto work = [&] {
        if (++inside == 2) both.store(true);
        for (int i = 0; i < 5000 && !both.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ParkedThread a(park, work);
    ParkedThread b(park, work);
    ParkedThread moved(std::move(b));
    EXPECT_FALSE(b.joinable());  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
    a.join();
    moved.join();
    EXPECT_TRUE(both.load()) << "the second work waited for the first";
}

// join from the work itself reports a deadlock instead of waiting for ever; join and detach of an empty
// handle report an invalid argument, as std::thread's do.
TEST(ParkedThreadTest, JoinFromTheWorkAndOnAnEmptyHandleThrow) {
    ThreadPark& park = NewPark();
    ParkedThread thread;
    std::atomic<bool> threw{false};
    std::atomic<bool> go{false};
    thread = ParkedThread(park, [&] {
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            thread.join();
        } catch (const std::system_error& error) {
            threw.store(error.code() == std::errc::resource_deadlock_would_occur);
        }
    });
    go.store(true);
    thread.join();
    EXPECT_TRUE(threw.load());

    ParkedThread empty;
    EXPECT_THROW(empty.join(), std::system_error);
    EXPECT_THROW(empty.detach(), std::system_error);
}

// A detached handle's thread parks itself once its work returns, and serves the next work.
TEST(ParkedThreadTest, ADetachedThreadParksItselfWhenItsWorkEnds) {
    ThreadPark& park = NewPark();
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::thread::id first;
    ParkedThread thread(park, [&] {
        first = std::this_thread::get_id();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished.store(true);
    });
    thread.detach();
    EXPECT_FALSE(thread.joinable());
    release.store(true);
    while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The detached thread may still be on its way back to the park: new work either finds it there or
    // gets a thread of its own. Each piece of work is held running until the end, so that no thread it
    // took goes back to the park above the old one; the old thread must be taken in the end.
    std::atomic<bool> letGo{false};
    std::atomic<int> ran{0};
    std::atomic<bool> reusedFlag{false};
    std::vector<ParkedThread> held;
    for (int attempt = 0; attempt < 200 && !reusedFlag.load(); ++attempt) {
        held.emplace_back(park, [&] {
            if (std::this_thread::get_id() == first) reusedFlag.store(true);
            ran.fetch_add(1);
            while (!letGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (ran.load() <= attempt) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!reusedFlag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    letGo.store(true);
    for (ParkedThread& handle : held) handle.join();
    const bool reused = reusedFlag.load();
    EXPECT_TRUE(reused);
}

// A child forked while threads are parked has none of them: its work runs on threads of its own, and so
// does more work than the parent had threads. (With the parent's parked threads taken as its own, the
// child's work waited for ever: a picture read in a child under an address-space limit never ended.)
TEST(ParkedThreadTest, AForkedChildRunsItsWorkOnThreadsOfItsOwn) {
    SKIP_THREADED_CHILD_UNDER_THREAD_SANITIZER();
    ThreadPark& park = NewPark();
    for (int round = 0; round < 2; ++round) {
        ParkedThread a(park, [] {});
        ParkedThread b(park, [] {});
        a.join();
        b.join();
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::atomic<int> ran{0};
        for (int round = 0; round < 2; ++round) {
            ParkedThread a(park, [&ran] { ran.fetch_add(1); });
            ParkedThread b(park, [&ran] { ran.fetch_add(1); });
            ParkedThread c(park, [&ran] { ran.fetch_add(1); });
            a.join();
            b.join();
            c.join();
        }
        _exit(ran.load() == 6 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // The child hangs (for ever) where it takes the parent's threads: it is given a minute.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 6000 && ended == 0; ++i) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child's work never ran";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's threads are still its own.
    std::thread::id id;
    ParkedThread again(park, [&id] { id = std::this_thread::get_id(); });
    again.join();
    EXPECT_NE(id, std::thread::id());
}

}  // namespace
