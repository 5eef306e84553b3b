// The render pool: every index run once over the renderers, the renderer count and its override, and
// layers rendered on many threads coming out as one thread renders them (order, samples, gains, fades,
// what the render taught the layer), a cancel leaving a prefix of the order; work run beside the caller.

#include "builder/RenderPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/SoundFixtures.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "support/TempDir.h"

namespace {

constexpr int32_t kRate = 48000;

TEST(RenderPoolTest, EveryIndexRunsOnceAndTheWorkersShareTheWork) {
    struct Case {
        int32_t threads;
        std::size_t count;
    };
    for (const Case c : {Case{1, 0}, Case{1, 7}, Case{2, 1}, Case{3, 2}, Case{4, 100}, Case{6, 1000}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " tasks");
        RenderPool pool(c.threads);
        EXPECT_EQ(pool.Threads(), c.threads);
        for (int round = 0; round < 3; ++round) {  // the same workers serve run after run
            std::vector<std::atomic<int>> calls(c.count);
            std::mutex mutex;
            std::set<int32_t> renderers;
            std::set<std::thread::id> threadIds;
            pool.Run(c.count, [&](std::size_t i, int32_t renderer) {
                calls[i].fetch_add(1);
                // A little work, so that the workers wake while indices are left.
                volatile double x = 0.0;
                for (int k = 0; k < 20000; ++k) x = x + std::sqrt(static_cast<double>(k));
                std::lock_guard<std::mutex> lock(mutex);
                renderers.insert(renderer);
                threadIds.insert(std::this_thread::get_id());
            });
            for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
            for (const int32_t r : renderers) {
                EXPECT_GE(r, 0);
                EXPECT_LT(r, c.threads);
            }
            EXPECT_EQ(renderers.size(), threadIds.size());  // one thread per renderer
            if (c.count == 0) {
                EXPECT_TRUE(renderers.empty());
            }
            if (c.threads == 1 && c.count > 0) {
                EXPECT_EQ(threadIds, std::set<std::thread::id>{std::this_thread::get_id()});
            }
        }
    }
}

TEST(RenderPoolTest, AFailingTaskEndsTheRunAndReachesTheCaller) {
    // A render that throws (a file that cannot be read any more, memory running out) must reach the job
    // that asked for it, from whichever thread it ran on, and leave the pool usable. Indices are handed
    // out in rising order and none after the failure: what ran is 0 .. m - 1, each once, the failing one
    // among them, and every task that started has returned before the failure reaches the caller. How
    // many others the workers took before the failure was noted depends on timing, except on one thread,
    // where nothing runs after it.
    for (const int32_t threads : {1, 2, 4}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        RenderPool pool(threads);
        constexpr std::size_t kCount = 400;
        std::vector<std::atomic<int>> calls(kCount);
        std::atomic<int> inside{0};
        std::atomic<int> leftInside{-1};
        try {
            pool.Run(kCount, [&](std::size_t i, int32_t) {
                inside.fetch_add(1);
                calls[i].fetch_add(1);
                inside.fetch_sub(1);
                if (i == 3) throw std::runtime_error("render failed");
            });
            ADD_FAILURE() << "the failure did not reach the caller";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "render failed");
            leftInside = inside.load();
        }
        EXPECT_EQ(leftInside.load(), 0);
        std::size_t ran = 0;
        while (ran < kCount && calls[ran].load() == 1) ++ran;
        EXPECT_GE(ran, 4u);
        for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(calls[i].load(), i < ran ? 1 : 0) << i;
        if (threads == 1) {
            EXPECT_EQ(ran, 4u) << "nothing is handed out after the failure";
        }
        std::atomic<int> after{0};
        pool.Run(50, [&](std::size_t, int32_t) { after.fetch_add(1); });
        EXPECT_EQ(after.load(), 50);
    }
}

// A thread that would wait for a Run joins it in a helper slot with the ticket it took before the Run
// was handed over: before the Run it is told to ask again, during it it takes the indices not yet handed
// out, and after it (or for a Run on the caller alone) there is nothing to do. What a helper's task
// throws reaches the Run's caller.
TEST(RenderPoolTest, AHelperJoinsTheRunOfItsTicket) {
    RenderPool pool(1, 1);
    ASSERT_EQ(pool.Threads(), 1);
    ASSERT_EQ(pool.Renderers(), 2);
    const int32_t helper = pool.Threads();
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "a helper's task throws" : "plain run");
        const uint64_t ticket = pool.RunsBegun();
        EXPECT_EQ(pool.Help(helper, ticket), RenderPool::HelpResult::NotYet);
        constexpr std::size_t kCount = 8;
        std::vector<std::atomic<int>> calls(kCount);
        std::vector<std::atomic<int32_t>> by(kCount);
        std::atomic<int> started{0};
        std::atomic<bool> threw{false};
        BackgroundWork work;
        work.Start([&] {
            try {
                pool.Run(kCount, [&](std::size_t i, int32_t renderer) {
                    started.fetch_add(1);
                    calls[i].fetch_add(1);
                    by[i].store(renderer);
                    // The caller holds its first index until the helper has taken one.
                    for (int wait = 0; i == 0 && started.load() < 2 && wait < 5000; ++wait) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    if (failing && renderer == 1) throw std::runtime_error("helper's render failed");
                });
            } catch (const std::runtime_error&) {
                threw.store(true);
            }
        });
        RenderPool::HelpResult result = RenderPool::HelpResult::NotYet;
        while ((result = pool.Help(helper, ticket)) == RenderPool::HelpResult::NotYet) std::this_thread::yield();
        work.Wait();
        EXPECT_EQ(threw.load(), failing);
        int helped = 0;
        for (std::size_t i = 0; i < kCount; ++i) {
            EXPECT_LE(calls[i].load(), 1) << i;
            if (calls[i].load() == 1 && by[i].load() == helper) ++helped;
            if (!failing) {
                EXPECT_EQ(calls[i].load(), 1) << i;
            }
        }
        EXPECT_GE(helped, 1) << "the helper took no index";
        EXPECT_EQ(pool.Help(helper, ticket), RenderPool::HelpResult::Done) << "the Run has ended";
    }
    // A Run of one index stays on its caller; a helper with its ticket finds nothing to take.
    const uint64_t ticket = pool.RunsBegun();
    int32_t ranOn = -1;
    pool.Run(1, [&](std::size_t, int32_t renderer) { ranOn = renderer; });
    EXPECT_EQ(ranOn, 0);
    EXPECT_EQ(pool.Help(helper, ticket), RenderPool::HelpResult::Done);
}

// Work handed to the background thread runs there; Wait passes on what it threw, once, and the thread
// takes more work after a failure.
TEST(BackgroundWorkTest, WorkRunsBesideTheCallerAndWaitPassesOnWhatItThrew) {
    BackgroundWork work;
    std::thread::id ranOn;
    int runs = 0;
    work.Start([&] {
        ranOn = std::this_thread::get_id();
        ++runs;
    });
    work.Wait();
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(runs, 1);
    work.Start([] { throw std::runtime_error("render failed"); });
    EXPECT_THROW(work.Wait(), std::runtime_error);
    EXPECT_NO_THROW(work.Wait());
    work.Start([&] { ++runs; });
    work.Wait();
    EXPECT_EQ(runs, 2);
}

// The end of a BackgroundWork waits for work still running (it reads what its caller owns) and runs work
// handed over, and drops what work never waited for threw.
TEST(BackgroundWorkTest, ItsEndWaitsForTheWorkStillRunning) {
    std::atomic<bool> started{false};
    std::vector<int> owned(4096, 1);
    long sum = 0;
    {
        BackgroundWork work;
        work.Start([&] {
            started = true;
            for (int round = 0; round < 200; ++round) {
                for (const int v : owned) sum += v;
            }
        });
        while (!started) std::this_thread::yield();
    }
    EXPECT_EQ(sum, 200L * 4096L);
    // Work handed over just before the end runs all the same, and work started without waiting for the
    // one before runs after it.
    std::vector<int> order;
    {
        BackgroundWork work;
        work.Start([&] { order.push_back(1); });
        work.Start([&] { order.push_back(2); });
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    {
        BackgroundWork work;
        work.Start([] { throw std::runtime_error("never waited for"); });
    }
}

TEST(RenderPoolTest, TheRendererCountLeavesRoomForTheAudioAndFollowsTheOverride) {
    const char* saved = std::getenv("QV_RENDER_THREADS");
    const std::string kept = saved != nullptr ? saved : "";
    unsetenv("QV_RENDER_THREADS");
    const unsigned processors = std::thread::hardware_concurrency();
    const int32_t automatic = RenderThreadCount();
    EXPECT_GE(automatic, 1);
    if (processors > 2) {
        EXPECT_LE(automatic, std::max(1, (static_cast<int32_t>(processors) - 2) / 2));
    }
    struct Case {
        const char* value;
        int32_t expected;  // 0: the automatic count
    };
    for (const Case c : {Case{"1", 1}, Case{"3", 3}, Case{"64", 64}, Case{"0", 0}, Case{"65", 0}, Case{"-2", 0},
                         Case{"4x", 0}, Case{"", 0}}) {
        setenv("QV_RENDER_THREADS", c.value, 1);
        EXPECT_EQ(RenderThreadCount(), c.expected == 0 ? automatic : c.expected) << '"' << c.value << '"';
    }
    if (saved != nullptr) {
        setenv("QV_RENDER_THREADS", kept.c_str(), 1);
    } else {
        unsetenv("QV_RENDER_THREADS");
    }
}

class RenderLayersInOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearDecodedAudioCache();
        // Two tones of different lengths and rates (one resampled), read in overlapping stretches.
        for (int f = 0; f < 2; ++f) {
            const int rate = f == 0 ? kRate : 44100;
            const double frequency = 220.0 * (f + 1);
            paths[f] = dir.path() + "/tone" + std::to_string(f) + ".wav";
            const auto frames = static_cast<int64_t>((2.0 + f) * rate);
            ASSERT_TRUE(sound_fixtures::WriteSound(paths[f], {.rate = rate, .channels = f + 1, .frames = frames, .channelMap = {}},
                                                   [=](int64_t frame, int channel) {
                const double t = static_cast<double>(frame) / rate;
                return static_cast<float>((0.2 + 0.1 * channel) * std::sin(2.0 * M_PI * frequency * t) * (1.0 - 0.2 * t));
            }));
        }
    }
    void TearDown() override { ClearDecodedAudioCache(); }

    // Segments of the two files (one pitch-shifted, one with EQ), placeholders and a layer without a file.
    std::vector<LayerResult> Layers() const {
        std::vector<LayerResult> layers;
        for (int i = 0; i < 24; ++i) {
            LayerResult layer;
            layer.id = 1000 + i;
            layer.eventIdx = i % 5;
            layer.startTime = 0.25f * static_cast<float>(i);
            layer.weight = 0.3f + 0.025f * static_cast<float>(i);
            layer.fadeIn = 0.01f + 0.001f * static_cast<float>(i);
            layer.fadeOut = 0.02f + 0.001f * static_cast<float>(i);
            if (i % 7 == 6) {
                layer.placeholder = true;
                layer.duration = 0.3f + 0.01f * static_cast<float>(i);
            } else if (i % 11 == 10) {
                layer.name = "(no match)";  // renders no block
            } else {
                layer.filepath = paths[i % 2];
                layer.stereo = i % 2 == 1;
                layer.sourceOffset = 0.05f * static_cast<float>(i % 9);
                layer.sourceDuration = 0.4f + 0.03f * static_cast<float>(i);
                layer.duration = layer.sourceDuration;
                layer.pitchShift = i % 3 == 0 ? 2.0f : 0.0f;
                if (i % 4 == 1) {
                    layer.hasEqGains = true;
                    layer.eqGains = {1.0f, 0.5f, 1.0f, 1.5f, 0.8f};
                }
            }
            layers.push_back(layer);
        }
        return layers;
    }

    TempDir dir;
    std::string paths[2];
};

TEST_F(RenderLayersInOrderTest, ManyThreadsRenderWhatOneThreadRenders) {
    std::unique_ptr<AudioEngine> settings = MakeAudioEngine();
    settings->normalizeLUFS = true;
    std::vector<Event> events(5);
    std::vector<float> gains = {1.0f, 0.5f, 0.8f, 1.2f, 0.9f};
    LayerRenderArgs args;
    args.sampleRate = kRate;
    args.eventGains = gains.data();
    args.eventCount = 5;
    args.events = events.data();
    args.scaleType = 1;  // pitch analysis and the scale snap on

    // One thread, the layers one after another, as the renderer has always been called.
    std::vector<LayerResult> expectedLayers = Layers();
    std::unique_ptr<AudioEngine> expected = MakeRenderScratch(*settings, kRate);
    for (std::size_t k = 0; k < expectedLayers.size(); ++k) {
        RenderLayerBlock(*expected, expectedLayers[k], static_cast<int32_t>(k), kRate, gains.data(), 5, events.data(),
                         1, 0, false);
    }
    ASSERT_GT(expected->blocks.size(), 15u);

    for (const int32_t threads : {1, 2, 5}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        ClearDecodedAudioCache();  // every run decodes from the files, on its own threads
        RenderPool pool(threads);
        std::vector<LayerResult> layers = Layers();
        std::unique_ptr<AudioEngine> into = MakeRenderScratch(*settings, kRate);
        EXPECT_EQ(RenderLayersInOrder(pool, *into, layers, nullptr, nullptr, args), layers.size());
        ASSERT_EQ(into->blocks.size(), expected->blocks.size());
        EXPECT_EQ(into->blockFadeIns, expected->blockFadeIns);
        EXPECT_EQ(into->blockFadeOuts, expected->blockFadeOuts);
        EXPECT_EQ(into->blockCount.load(), static_cast<int32_t>(expected->blocks.size()));
        for (std::size_t b = 0; b < expected->blocks.size(); ++b) {
            const RenderBlock& got = into->blocks[b];
            const RenderBlock& want = expected->blocks[b];
            EXPECT_EQ(got.resultKey, want.resultKey) << b;
            EXPECT_EQ(got.resultIndex, want.resultIndex) << b;
            EXPECT_EQ(got.sampleCount, want.sampleCount) << b;
            EXPECT_TRUE(got.samplesL.ToVector() == want.samplesL.ToVector()) << b;
            EXPECT_TRUE(got.samplesR.ToVector() == want.samplesR.ToVector()) << b;
            EXPECT_EQ(got.gain, want.gain) << b;
            EXPECT_EQ(got.normGain, want.normGain) << b;
            EXPECT_EQ(got.eventGain, want.eventGain) << b;
            EXPECT_EQ(got.duration, want.duration) << b;
            EXPECT_TRUE(got.overview->peaks == want.overview->peaks) << b;
        }
        for (std::size_t k = 0; k < layers.size(); ++k) {
            EXPECT_EQ(layers[k].normGain, expectedLayers[k].normGain) << k;
            EXPECT_EQ(layers[k].pitchShift, expectedLayers[k].pitchShift) << k;
            EXPECT_EQ(layers[k].detectedF0, expectedLayers[k].detectedF0) << k;
            EXPECT_EQ(layers[k].placeholder, expectedLayers[k].placeholder) << k;
        }
    }
}

TEST_F(RenderLayersInOrderTest, AnOrderAndIndicesPickTheLayersAndACancelKeepsAPrefix) {
    std::unique_ptr<AudioEngine> settings = MakeAudioEngine();
    LayerRenderArgs args;
    args.sampleRate = kRate;
    const std::vector<std::size_t> order = {5, 0, 3, 2, 8, 1, 4, 7, 9, 12, 11};
    std::vector<int32_t> indices(Layers().size());
    for (std::size_t k = 0; k < indices.size(); ++k) indices[k] = 100 + static_cast<int32_t>(k);
    struct Case {
        int32_t threads;
        int32_t cancelAfter;  // renders allowed before the cancel; -1: none
    };
    for (const Case c : {Case{1, -1}, Case{4, -1}, Case{1, 4}, Case{4, 4}, Case{3, 0}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, cancel after " << c.cancelAfter);
        RenderPool pool(c.threads);
        std::vector<LayerResult> layers = Layers();
        std::unique_ptr<AudioEngine> into = MakeRenderScratch(*settings, kRate);
        std::atomic<int32_t> asked{0};
        std::atomic<int32_t> finished{0};
        const std::size_t done = RenderLayersInOrder(
            pool, *into, layers, &order, &indices, args,
            [&] { return c.cancelAfter >= 0 && asked.fetch_add(1) >= c.cancelAfter; },
            [&] { finished.fetch_add(1); });
        const std::size_t prefix = c.cancelAfter < 0 ? order.size() : static_cast<std::size_t>(c.cancelAfter);
        if (c.threads == 1) {
            EXPECT_EQ(done, prefix);
        } else {
            EXPECT_LE(done, prefix);  // a later index may have seen the cancel before an earlier one
        }
        EXPECT_GE(finished.load(), static_cast<int32_t>(done));
        // The blocks are those of the order's first `done` layers that render one, in the order's order.
        std::vector<uint32_t> expectedKeys;
        std::vector<int32_t> expectedIndices;
        for (std::size_t i = 0; i < done; ++i) {
            const LayerResult& layer = layers[order[i]];
            if (!LayerRendersBlock(layer)) continue;
            expectedKeys.push_back(static_cast<uint32_t>(layer.id));
            expectedIndices.push_back(indices[order[i]]);
        }
        std::vector<uint32_t> keys;
        std::vector<int32_t> blockIndices;
        for (const RenderBlock& block : into->blocks) {
            keys.push_back(block.resultKey);
            blockIndices.push_back(block.resultIndex);
        }
        EXPECT_EQ(keys, expectedKeys);
        EXPECT_EQ(blockIndices, expectedIndices);
        EXPECT_EQ(into->blockFadeIns.size(), into->blocks.size());
    }
}

}  // namespace
