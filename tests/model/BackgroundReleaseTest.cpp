/*
 * Hands values to ReleaseInBackground and, after waiting, reads Noted's static counters to see
 * that each was destroyed once, off the calling thread.
 */
#include "model/BackgroundRelease.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Notes where and how often it is destroyed.
struct Noted {
    static inline std::atomic<int> destroyed{0};
    // Not atomic, so the test reads it only once WaitForBackgroundReleases has returned.
    static inline std::thread::id lastThread;
    std::vector<int> payload = std::vector<int>(1000, 7);
    bool live = true;
    Noted() = default;
    // Marking the source dead keeps moved-from shells out of the count, however often a value
    // moves.
    Noted(Noted&& other) noexcept : payload(std::move(other.payload)) { other.live = false; }
    ~Noted() {
        if (!live) return;
        ++destroyed;
        lastThread = std::this_thread::get_id();
    }
};

TEST(BackgroundReleaseTest, WhatIsHandedOverIsFreedOnceOnAnotherThread) {
    Noted::destroyed = 0;
    for (int i = 0; i < 3; ++i) {
        Noted value;
        ReleaseInBackground(std::move(value));
    }
    std::vector<Noted> many(5);
    ReleaseInBackground(std::move(many));
    WaitForBackgroundReleases();
    EXPECT_EQ(Noted::destroyed.load(), 3 + 5);
    EXPECT_NE(Noted::lastThread, std::this_thread::get_id());
    WaitForBackgroundReleases();  // nothing left: returns at once
    EXPECT_EQ(Noted::destroyed.load(), 8);
}

}  // namespace
