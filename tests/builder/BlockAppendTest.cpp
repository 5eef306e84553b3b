// Appending blocks to a live list while the audio thread mixes, and relinking blocks to their layers: the
// list stays whole and in order whatever room it has, and a thread that only tries the engine mutex (as
// the audio thread does) always finds the blocks and both fade lists in step between holds. A thread at
// normal priority holds the mutex at the audio thread's priority, and only for the hold.

#include "builder/RenderCache.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/AudioOutputRealtime.h"
#include "model/Project.h"

namespace {

RenderBlock MakeBlock(int32_t key) {
    RenderBlock block;
    block.resultKey = static_cast<uint32_t>(key);
    block.eventIndex = key;
    block.samplesL = SampleBuffer(std::vector<float>(8, static_cast<float>(key)));
    return block;
}

// `live` blocks keyed 0.. in a list with room for `room` more, and `added` fresh blocks keyed on from there.
struct AppendCase {
    int32_t live;
    std::size_t room;
    int32_t added;
};

class BlockAppendTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(BlockAppendTest, KeepsOrderFadesAndSharedSamples) {
    const AppendCase c = GetParam();
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->blocks.reserve(static_cast<std::size_t>(c.live) + c.room);
    engine->blockFadeIns.reserve(static_cast<std::size_t>(c.live) + c.room);
    engine->blockFadeOuts.reserve(static_cast<std::size_t>(c.live) + c.room);
    for (int32_t k = 0; k < c.live; ++k) {
        engine->blocks.push_back(MakeBlock(k));
        engine->blockFadeIns.push_back(0.01f * static_cast<float>(k));
        engine->blockFadeOuts.push_back(0.02f * static_cast<float>(k));
    }
    engine->blockCount.store(c.live);
    const SampleBuffer firstSamples = c.live > 0 ? engine->blocks[0].samplesL : SampleBuffer();

    std::unique_ptr<AudioEngine> scratch = MakeAudioEngine();
    for (int32_t k = c.live; k < c.live + c.added; ++k) {
        scratch->blocks.push_back(MakeBlock(k));
        scratch->blockFadeIns.push_back(0.01f * static_cast<float>(k));
        // The fresh fade-out list runs short by one: the default stands in.
        if (k + 1 < c.live + c.added) scratch->blockFadeOuts.push_back(0.02f * static_cast<float>(k));
    }

    // A thread trying the mutex the whole time, as the mixer does, checks the lists between holds.
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    std::thread trier([&] {
        while (!stop.load()) {
            std::unique_lock<std::mutex> lock(engine->mutex, std::try_to_lock);
            if (!lock.owns_lock()) continue;
            const std::size_t n = engine->blocks.size();
            if (engine->blockFadeIns.size() != n || engine->blockFadeOuts.size() != n) broken.fetch_add(1);
            for (std::size_t k = 0; k < n; ++k) {
                if (engine->blocks[k].resultKey != k) broken.fetch_add(1);
            }
        }
    });
    AppendBlocksInShortHolds(*engine, *scratch);
    stop.store(true);
    trier.join();

    EXPECT_EQ(broken.load(), 0);
    const auto total = static_cast<std::size_t>(c.live + c.added);
    ASSERT_EQ(engine->blocks.size(), total);
    ASSERT_EQ(engine->blockFadeIns.size(), total);
    ASSERT_EQ(engine->blockFadeOuts.size(), total);
    EXPECT_EQ(engine->blockCount.load(), static_cast<int32_t>(total));
    for (std::size_t k = 0; k < total; ++k) {
        EXPECT_EQ(engine->blocks[k].resultKey, k);
        ASSERT_EQ(engine->blocks[k].samplesL.size(), 8u);
        EXPECT_EQ(engine->blocks[k].samplesL[0], static_cast<float>(k));
        EXPECT_FLOAT_EQ(engine->blockFadeIns[k], 0.01f * static_cast<float>(k));
        const bool lastFresh = c.added > 0 && k + 1 == total;
        EXPECT_FLOAT_EQ(engine->blockFadeOuts[k], lastFresh ? 0.05f : 0.02f * static_cast<float>(k));
    }
    // A grown list holds the same samples as before, not copies.
    if (c.live > 0) {
        EXPECT_TRUE(engine->blocks[0].samplesL.SharesWith(firstSamples));
    }
}

INSTANTIATE_TEST_SUITE_P(Room, BlockAppendTest,
                         ::testing::Values(AppendCase{0, 0, 1},      // an empty list without room
                                           AppendCase{5, 40, 30},    // room enough: the room kept
                                           AppendCase{20, 3, 30},    // room short: grown
                                           AppendCase{3, 100, 0}));  // nothing to add

TEST(BlockRelinkTest, EveryBlockFindsItsLayer) {
    // Some hundreds of blocks, with their layers in another order and one layer gone.
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    auto project = std::make_unique<Project>();
    constexpr int32_t kBlocks = 300;
    for (int32_t k = 0; k < kBlocks; ++k) {
        engine->blocks.push_back(MakeBlock(k + 1));
        engine->blocks.back().resultIndex = k;
    }
    for (int32_t k = kBlocks; k >= 1; --k) {
        if (k == 7) continue;
        LayerResult layer;
        layer.id = k;
        project->results.push_back(layer);
    }
    RelinkRenderBlocks(*engine, *project);
    for (int32_t k = 0; k < kBlocks; ++k) {
        const int32_t index = engine->blocks[static_cast<std::size_t>(k)].resultIndex;
        if (k + 1 == 7) {
            EXPECT_EQ(index, -1);
            continue;
        }
        ASSERT_GE(index, 0);
        EXPECT_EQ(project->results[static_cast<std::size_t>(index)].id, k + 1);
    }
}

// The policy of the calling thread (without the reset-on-fork flag) and its priority.
std::pair<int, int> ThreadPolicy() {
    int policy = 0;
    sched_param param = {};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return {policy & ~SCHED_RESET_ON_FORK, param.sched_priority};
}

std::pair<int, int> gPolicyInHold;
void NotePolicyInHold(const AudioEngine&, bool ending) {
    if (!ending) gPolicyInHold = ThreadPolicy();
}

TEST(EngineHoldTest, AThreadAtNormalPriorityHoldsTheLiveEngineAtTheAudioThreadsPriorityAndGoesBackAfter) {
    int refused = 0;
    std::thread probe([&refused] { refused = MakeThisThreadRealtime(kAudioThreadPriority); });
    probe.join();
    if (refused != 0) GTEST_SKIP() << "real-time scheduling refused here";
    std::pair<int, int> before, after, liveHold, privateHold;
    gPolicyInHold = {};
    SetEngineHoldObserver(NotePolicyInHold);
    std::thread holder([&] {
        before = ThreadPolicy();
        { EngineHold hold(GetAudioEngine()); }
        after = ThreadPolicy();
        liveHold = gPolicyInHold;
        // A private engine is never mixed live: its holds keep the thread's own scheduling.
        std::unique_ptr<AudioEngine> scratch = MakeAudioEngine();
        { EngineHold hold(*scratch); }
        privateHold = gPolicyInHold;
    });
    holder.join();
    SetEngineHoldObserver(nullptr);
    EXPECT_EQ(before.first, SCHED_OTHER);
    EXPECT_EQ(liveHold.first, SCHED_RR);
    EXPECT_EQ(liveHold.second, kAudioThreadPriority);
    EXPECT_EQ(after, before);
    EXPECT_EQ(privateHold, before);
}

}  // namespace
