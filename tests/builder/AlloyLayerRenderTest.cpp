// Alloy layers: the render cache (hits, uncached ids, the byte cap, dropping entries of gone layers),
// algorithm choice, source loading and failures.

#include "builder/AlloyLayerRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <memory>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/SoundFixtures.h"
#include "builder/RenderLayer.h"
#include "model/BackgroundRelease.h"
#include "model/LayerResult.h"
#include "support/FreedOn.h"
#include "support/TempDir.h"

using sound_fixtures::SoundSpec;
using sound_fixtures::WriteSound;

namespace {

// Both the render rate and the number of frames written to each source file.
constexpr int32_t kRate = 48000;

// Renders four small sine files through the process-wide decode and render caches. Both caches are
// cleared before and after each test, because the layers built here share one default id and a
// render kept by an earlier test could otherwise be found under it.
class AlloyLayerRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearDecodedAudioCache();
        ClearAlloyRenderCache();
        low = Write("low.wav", 90.0, 1);
        mid = Write("mid.wav", 700.0, 2);
        high = Write("high.wav", 5000.0, 1);
        env = Write("env.wav", 3.0, 1);
    }
    void TearDown() override {
        ClearDecodedAudioCache();
        ClearAlloyRenderCache();
        // Set back apart from the clearing, so that the next test starts from the default budget
        // whatever this one did to the shared cache.
        GetAlloyRenderCache().SetByteBudget(AlloyRenderCache::kDefaultByteBudget);
    }

    std::string Write(const std::string& name, double frequency, int channels) {
        const std::string path = dir.path() + "/" + name;
        SoundSpec spec;
        spec.channels = channels;
        spec.frames = kRate;
        WriteSound(path, spec, [frequency](int64_t f, int c) {
            // Channel c sounds at (1 + c) times the frequency, so the right channel of mid.wav is
            // 1400 Hz against 700 Hz on the left. Tests that tell a real right channel from a
            // copied one depend on this.
            return static_cast<float>(0.3 * std::sin(2.0 * M_PI * frequency * (1 + c) * static_cast<double>(f) / kRate));
        });
        return path;
    }

    // Builds a layer of 0.8 s, which is 38400 frames at kRate. The id keeps its default, under
    // which renders are cached; tests that need a new synthesis each time set it to 0.
    LayerResult Alloy(int32_t algorithm, bool stereo = false) const {
        LayerResult layer;
        layer.procMode = 3;
        layer.filepath = low;
        layer.sourceDuration = 1.0f;
        layer.duration = 0.8f;
        layer.stereo = stereo;
        layer.alloyAlgo = algorithm;
        layer.alloyMorph = 0.6f;
        layer.alloyMid = {mid, "", 0.0f, 1.0f, ""};
        layer.alloyHigh = {high, "", 0.0f, 1.0f, ""};
        layer.alloyEnv = {env, "", 0.0f, 1.0f, ""};
        return layer;
    }

    static RenderBlock Fresh() {
        RenderBlock block;
        ConstructRenderBlock(block);
        return block;
    }

    TempDir dir;
    std::string low, mid, high, env;
};

}  // namespace

TEST_F(AlloyLayerRenderTest, SecondRenderComesFromTheCache) {
    AlloyRenderCache& cache = GetAlloyRenderCache();
    LayerResult layer = Alloy(2, true);
    RenderBlock first = Fresh();
    RenderBlock second = Fresh();
    // The counters are compared as differences, so the test does not need them to start at zero.
    const uint64_t misses = cache.Misses();
    const uint64_t hits = cache.Hits();
    ASSERT_TRUE(RenderAlloyLayer(layer, kRate, true, first));
    ASSERT_TRUE(RenderAlloyLayer(layer, kRate, true, second));
    EXPECT_EQ(cache.Misses() - misses, 1u);
    EXPECT_EQ(cache.Hits() - hits, 1u);
    EXPECT_EQ(first.sampleCount, 38400);
    EXPECT_TRUE(first.stereo);
    // Exact equality is intended: the cached copy has to match the first render sample for sample.
    EXPECT_EQ(second.samplesL, first.samplesL);
    EXPECT_EQ(second.samplesR, first.samplesR);
    EXPECT_EQ(second.sampleCount, first.sampleCount);

    // Id 0 is never looked up nor kept: synthesised every time.
    LayerResult uncached = Alloy(2);
    uncached.id = 0;
    const std::size_t entries = cache.EntryCount();
    RenderBlock a = Fresh();
    ASSERT_TRUE(RenderAlloyLayer(uncached, kRate, false, a));
    ASSERT_TRUE(RenderAlloyLayer(uncached, kRate, false, a));
    EXPECT_EQ(cache.EntryCount(), entries);
    // Still the one hit from before, so neither of the two renders with id 0 was served from the
    // cache.
    EXPECT_EQ(cache.Hits() - hits, 1u);
}

// The generators that seed from their sources (algorithms 0, 1 and 3) render the same layer the same
// when its library sits in another folder: seeded by the sources' identities, else their file names.
TEST_F(AlloyLayerRenderTest, TheSameSourcesInAnotherFolderRenderTheSame) {
    // File names stay the same in the new folder, since without identities the names are what
    // seeds the generators.
    const std::string moved = dir.path() + "/moved/Audio";
    std::filesystem::create_directories(moved);
    for (const std::string* path : {&low, &mid, &high, &env}) {
        std::filesystem::copy_file(*path, moved + "/" + std::filesystem::path(*path).filename().string());
    }
    // Takes the layer by value, so setting the id to 0 does not reach the caller's copy.
    auto render = [](LayerResult layer) {
        layer.id = 0;  // rendered every time, never served from the render cache
        RenderBlock block = Fresh();
        EXPECT_TRUE(RenderAlloyLayer(layer, kRate, true, block));
        return block;
    };
    auto relocate = [&moved](LayerResult layer) {
        for (std::string* path : {&layer.filepath, &layer.alloyMid.filepath, &layer.alloyHigh.filepath,
                                  &layer.alloyEnv.filepath}) {
            *path = moved + "/" + std::filesystem::path(*path).filename().string();
        }
        return layer;
    };
    // Only the main sound's identity is a parameter. The other three stay fixed, so a changed
    // result can be put down to the main sound alone.
    auto identify = [](LayerResult layer, const char* first) {
        layer.fileId = first;
        layer.alloyMid.fileId = "00000000000000c2";
        layer.alloyHigh.fileId = "00000000000000c3";
        layer.alloyEnv.fileId = "00000000000000c4";
        return layer;
    };
    for (const int32_t algorithm : {0, 1, 3}) {
        // Names the algorithm in failures, including those raised inside the render lambda, which
        // does not know it.
        SCOPED_TRACE(algorithm);
        const LayerResult layer = Alloy(algorithm, true);
        const RenderBlock here = render(layer);
        const RenderBlock there = render(relocate(layer));
        EXPECT_EQ(there.samplesL, here.samplesL);
        EXPECT_EQ(there.samplesR, here.samplesR);

        // With identities, the identities seed: the same wherever the files are and whatever they are
        // called, and another identity of the main sound renders another layer.
        LayerResult renamed = relocate(identify(layer, "00000000000000c1"));
        const std::string other = moved + "/renamed.wav";
        // renamed.wav is still there from the previous algorithm's pass, and without
        // overwrite_existing the second copy would throw.
        std::filesystem::copy_file(renamed.filepath, other, std::filesystem::copy_options::overwrite_existing);
        renamed.filepath = other;
        const RenderBlock identified = render(identify(layer, "00000000000000c1"));
        // Folder and main file name both differ here while the identities match, so neither may
        // influence the seed.
        EXPECT_EQ(render(renamed).samplesL, identified.samplesL);
        EXPECT_NE(render(identify(layer, "00000000000000d1")).samplesL, identified.samplesL);
    }
}

TEST_F(AlloyLayerRenderTest, AlgorithmAndBandCountChoices) {
    // Pairs a requested algorithm and band count with the valid settings that must give the same
    // samples; 40 bands, for instance, must render as 24.
    struct Case {
        int32_t algorithm;
        int32_t bands;
        int32_t sameAsAlgorithm;
        int32_t sameAsBands;
    };
    // Any unknown algorithm is algorithm 0; band counts are held to 4..24.
    for (const Case& c : {Case{7, 10, 0, 10}, Case{-1, 10, 0, 10}, Case{2, 40, 2, 24}, Case{2, 2, 2, 4}}) {
        LayerResult layer = Alloy(c.algorithm);
        layer.alloyFilterBands = c.bands;
        // Id 0 on both layers forces two syntheses. With the shared default id, the reference
        // could be answered from the cache and match without proving anything.
        layer.id = 0;
        RenderBlock rendered = Fresh();
        ASSERT_TRUE(RenderAlloyLayer(layer, kRate, false, rendered));
        LayerResult reference = Alloy(c.sameAsAlgorithm);
        reference.alloyFilterBands = c.sameAsBands;
        reference.id = 0;
        RenderBlock expected = Fresh();
        ASSERT_TRUE(RenderAlloyLayer(reference, kRate, false, expected));
        EXPECT_EQ(rendered.samplesL, expected.samplesL) << c.algorithm << " " << c.bands;
    }
    // Four and five bands are both within the limits and must differ. This shows that the matches
    // above come from clamping and not from a band count that has no effect.
    LayerResult five = Alloy(2);
    five.alloyFilterBands = 5;
    five.id = 0;
    LayerResult four = Alloy(2);
    four.alloyFilterBands = 4;
    four.id = 0;
    RenderBlock a = Fresh();
    RenderBlock b = Fresh();
    ASSERT_TRUE(RenderAlloyLayer(five, kRate, false, a));
    ASSERT_TRUE(RenderAlloyLayer(four, kRate, false, b));
    EXPECT_NE(a.samplesL, b.samplesL);
    // Every algorithm gives sound from these sources.
    for (int32_t algorithm = 0; algorithm < 4; ++algorithm) {
        LayerResult layer = Alloy(algorithm, true);
        RenderBlock block = Fresh();
        ASSERT_TRUE(RenderAlloyLayer(layer, kRate, true, block)) << algorithm;
        float peak = 0.0f;
        // The right channel is measured, so a stereo render that fills only the left one fails.
        for (float v : block.samplesR) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.01f) << algorithm;
        EXPECT_EQ(block.samplesL[0], 0.0f) << algorithm;  // edge fades
    }
}

TEST_F(AlloyLayerRenderTest, SourcesAreFittedAndMonoIsCopiedRight) {
    LayerResult layer = Alloy(2, true);
    // 2.5 s at 48000 Hz gives the 120000 frames expected below, against 48000 written to each
    // source file.
    layer.duration = 2.5f;  // longer than every source: looped
    AlloySourceBuffers sources;
    ASSERT_TRUE(LoadLayerSources(layer, kRate, true, sources));
    EXPECT_EQ(sources.frames, 120000);
    EXPECT_EQ(sources.stereo, 1);
    // Slot 0 is the main sound, 1 the mid and 2 the high source; all slots are brought to the same
    // length.
    for (size_t s = 0; s < 4; ++s) {
        EXPECT_EQ(sources.valid[s], 1) << s;
        EXPECT_EQ(sources.left[s].size(), 120000u);
        EXPECT_EQ(sources.right[s].size(), 120000u);
    }
    EXPECT_EQ(sources.right[0], sources.left[0]);  // mono source
    EXPECT_NE(sources.right[1], sources.left[1]);  // stereo source keeps its right channel

    layer.alloyHigh.filepath = dir.path() + "/absent.wav";
    // The same buffers are loaded again, so the valid flag and samples left from the first load
    // must not survive for the absent file. One missing source does not fail the load: its slot
    // becomes full-length silence.
    ASSERT_TRUE(LoadLayerSources(layer, kRate, false, sources));
    EXPECT_EQ(sources.valid[2], 0);
    EXPECT_EQ(sources.left[2], std::vector<float>(120000, 0.0f));
}

TEST_F(AlloyLayerRenderTest, OnlyTheEnvelopeReadableMakesAPlaceholder) {
    LayerResult layer = Alloy(1);
    layer.filepath = dir.path() + "/gone.wav";
    // An empty path counts as unreadable, like the two absent files around it. Only the envelope
    // remains, and it does not make a sound by itself.
    layer.alloyMid.filepath.clear();
    layer.alloyHigh.filepath = dir.path() + "/gone too.wav";
    RenderBlock block = Fresh();
    EXPECT_FALSE(RenderAlloyLayer(layer, kRate, false, block));
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    // Where RenderAlloyLayer just returns false, this call still appends a block of the layer's
    // full length and marks the layer, so the engine has something in the layer's place.
    RenderLayerBlock(*engine, layer, 0, kRate, nullptr, 0, nullptr, 0, 0, false);
    ASSERT_EQ(engine->blocks.size(), 1u);
    EXPECT_TRUE(layer.placeholder);
    EXPECT_EQ(engine->blocks[0].sampleCount, 38400);
    // A failed render is not kept, so a later render of the same layer does not find the failure
    // in the cache.
    EXPECT_FALSE(GetAlloyRenderCache().Contains(static_cast<uint32_t>(layer.id)));
}

// Emptying the cache (the project replaced) leaves it empty at once and taking entries again; the rendered
// layers it alone held are freed beside the caller, one a render still holds when the render lets it go.
TEST_F(AlloyLayerRenderTest, ClearEmptiesAtOnceAndFreesWhatItAloneHeldBesideTheCaller) {
    // A cache of its own with 1 GiB of room, so no entry is evicted and Clear is the one thing
    // that removes them.
    AlloyRenderCache cache(std::size_t{1} << 30);
    // Indexed by key: only the entry of key 2 is also held outside the cache. Key 0 is an ordinary
    // key here; passing over id 0 is done by RenderAlloyLayer.
    const bool renderHolds[] = {false, false, true};
    std::vector<std::shared_ptr<FreedOn>> records;
    std::vector<std::shared_ptr<const AlloyRenderEntry>> renders;
    for (uint32_t key = 0; key < std::size(renderHolds); ++key) {
        records.push_back(std::make_shared<FreedOn>());
        AlloyRenderEntry entry;
        entry.samplesL.assign(1000, 0.5f);
        entry.frames = 1000;
        // The record is owned by the test as well, so it can still be asked after its entry is
        // gone.
        cache.Insert(key, NotedWhereFreed(std::move(entry), records.back()));
        if (renderHolds[key]) renders.push_back(cache.Find(key));
    }
    cache.Clear();
    EXPECT_EQ(cache.EntryCount(), 0u);
    EXPECT_EQ(cache.BytesHeld(), 0u);
    // Entries are released on another thread, so their records may be read as final only after
    // this wait.
    WaitForBackgroundReleases();
    for (uint32_t key = 0; key < std::size(renderHolds); ++key) {
        EXPECT_FALSE(cache.Contains(key)) << key;
        EXPECT_EQ(records[key]->Freed(), !renderHolds[key]) << key;
        EXPECT_FALSE(records[key]->FreedOnThisThread()) << key;
    }
    EXPECT_EQ(renders[0]->samplesL[999], 0.5f);
    // Drops the last reference to entry 2, which frees it right here; no wait is needed before the
    // check.
    renders.clear();
    EXPECT_TRUE(records[2]->Freed());

    auto again = std::make_shared<AlloyRenderEntry>();
    again->samplesL.assign(10, 0.25f);
    again->frames = 10;
    cache.Insert(1, again);
    EXPECT_EQ(cache.EntryCount(), 1u);
    ASSERT_NE(cache.Find(1), nullptr);
    EXPECT_EQ(cache.Find(1)->samplesL[0], 0.25f);
}

TEST_F(AlloyLayerRenderTest, CacheKeepsItsByteBudgetAndDropsGoneLayers) {
    // Room for exactly three entries, each counted as its 1000 samples plus the size of the entry
    // itself.
    AlloyRenderCache cache(3 * (1000 * sizeof(float) + sizeof(AlloyRenderEntry)));
    auto entry = [] {
        auto e = std::make_shared<AlloyRenderEntry>();
        e->samplesL.assign(1000, 0.5f);
        e->frames = 1000;
        return e;
    };
    cache.Insert(1, entry());
    cache.Insert(2, entry());
    cache.Insert(3, entry());
    EXPECT_TRUE(cache.Find(1) != nullptr);  // 1 becomes the most recently used
    // A fourth entry exceeds the budget. After the lookup of 1 the order from oldest is 2, 3, 1,
    // so 2 has to go.
    cache.Insert(4, entry());
    EXPECT_EQ(cache.EntryCount(), 3u);
    EXPECT_FALSE(cache.Contains(2));
    EXPECT_TRUE(cache.Contains(1));
    EXPECT_LE(cache.BytesHeld(), 3 * (1000 * sizeof(float) + sizeof(AlloyRenderEntry)));
    // Keeps the entries whose keys are listed and drops the rest, here 3. Key 99 is not in the
    // cache and adds nothing.
    cache.Retain({1, 4, 99});
    EXPECT_EQ(cache.EntryCount(), 2u);
    EXPECT_FALSE(cache.Contains(3));
    // 100000 floats take 400000 bytes, far more than the whole budget, so this entry cannot be
    // kept even in an empty cache.
    auto huge = std::make_shared<AlloyRenderEntry>();
    huge->samplesL.assign(100000, 0.0f);
    cache.Insert(5, huge);
    EXPECT_FALSE(cache.Contains(5));
    cache.Clear();
    EXPECT_EQ(cache.BytesHeld(), 0u);
}
