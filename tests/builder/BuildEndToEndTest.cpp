// A Build heard end to end: the sox-written library scanned for real, six events of every kind, the build
// job's streaming path, and the render cache mixed offline and through the live mixer. The timeline
// sounds inside every event and is silent between them; a second build, and a single-pass one, give the
// same project file and the same blocks; a build of one or of listed events rebuilds only those.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "EventBuildFixtures.h"
#include "SoxLibrary.h"
#include "app/ShellTestState.h"
#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/MixStereo.h"
#include "audio/OfflineMix.h"
#include "audio/SoundMeasures.h"
#include "builder/BuildJob.h"
#include "builder/LazyBlocks.h"
#include "builder/RenderCache.h"
#include "builder/RenderPool.h"
#include "model/AudioCollection.h"
#include "model/ProjectFile.h"
#include "support/TempDir.h"

using namespace event_build_test;

namespace {

constexpr float kTimelineSeconds = 23.0f;

struct Span {
    float start;
    float end;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name, const char* value = "1") : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

class BuildEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sox_library::SoxAvailable()) GTEST_SKIP() << "sox (Debian package sox) is not installed";
        ResetShellState();
        ClearSegmentMeasureCache();
        saved = std::move(GetLibraryManager().libraries);
        GetLibraryManager().libraries.clear();
        ASSERT_NO_FATAL_FAILURE(sox_library::WriteAndScanOnce(GetLibraryManager()));
        GetAudioEngine().reverb.enabled = false;
        ReplaceEvents();
    }
    void TearDown() override {
        GetLibraryManager().libraries = std::move(saved);
        Project& project = GetProject();
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            project.events.clear();
            project.results.clear();
        }
        GetAudioEngine().reverb.enabled = true;
        TakeBuiltEvents();
        ResetShellState();
    }

    // The six events, from scratch, without layers.
    static void ReplaceEvents() {
        Project& project = GetProject();
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events = EndToEndEvents();
        project.results.clear();
        // Every group normalised to -24 LUFS: with the default -48 LUFS of the BG group, a bed whose one
        // matching layer carries a third of the Fill's gain plays near -70 dBFS, below the -60 dBFS that
        // tells sound from silence here.
        for (TrackGroup& group : project.trackGroups) group.targetLUFS = -24.0f;
    }

    static BuildJobParams Params(int32_t mode) {
        BuildJobParams params;
        params.mode = mode;
        params.fullRender = mode == 1;
        params.stateCopied = true;
        params.protectSilence = true;
        params.destructiveEQ = false;
        return params;
    }

    static void Build(const BuildJobParams& params) {
        GetAppState().busyJob.done.store(false);
        RunBuildJob(params);
        ASSERT_TRUE(GetAppState().busyJob.done.load());
    }

    // Every block with its audio (blocks released to save memory are rendered again from their layers).
    static void MaterializeAll() {
        AudioEngine& engine = GetAudioEngine();
        Project& project = GetProject();
        // No mixer runs in these tests; the blocks are changed in place.
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (RenderBlock& block : engine.blocks) {
            if (!block.dirty) continue;
            for (const LayerResult& layer : project.results) {
                if (static_cast<uint32_t>(layer.id) != block.resultKey) continue;
                RenderBlockAudio(engine, block, layer, engine.sampleRate.load(), false);
                block.dirty = false;
            }
        }
    }

    // The offline stereo mix of the whole timeline through the output limiter.
    static std::vector<float> OfflineMix(std::vector<float>& right) {
        MaterializeAll();
        AudioEngine& engine = GetAudioEngine();
        const int32_t rate = engine.sampleRate.load();
        const auto frames = static_cast<int64_t>(kTimelineSeconds * static_cast<float>(rate));
        std::vector<float> left(static_cast<size_t>(frames), 0.0f);
        right.assign(static_cast<size_t>(frames), 0.0f);
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (size_t b = 0; b < engine.blocks.size(); ++b) {
            const int32_t g = std::clamp(engine.blocks[b].group, 0, 2);
            MixBlockToStereo(engine.blocks[b], static_cast<int32_t>(b), engine, left.data(), right.data(), frames, rate,
                             engine.groupGain[static_cast<size_t>(g)].load(), 0.0f);
        }
        LimitStereo(engine, left.data(), right.data(), frames);
        return left;
    }

    // The event spans as the timeline has them.
    static std::vector<Span> EventSpans() {
        std::vector<Span> spans;
        for (const Event& e : GetProject().events) spans.push_back({e.time - e.syncOffset, e.time - e.syncOffset + e.duration});
        return spans;
    }

    static std::string ProjectText() {
        ProjectSaveContext context;
        context.project = &GetProject();
        std::lock_guard<std::recursive_mutex> lock(GetProject().mutex);
        return BuildProjectFileText("/tmp/end-to-end.qvproj", context, CollectedPathMap());
    }

    // The samples of every block, in block order.
    static std::vector<std::vector<float>> BlockSamples() {
        MaterializeAll();
        AudioEngine& engine = GetAudioEngine();
        std::lock_guard<std::mutex> lock(engine.mutex);
        std::vector<std::vector<float>> samples;
        for (const RenderBlock& block : engine.blocks) {
            samples.push_back(block.samplesL.ToVector());
            samples.push_back(block.samplesR.ToVector());
        }
        return samples;
    }

    // What the mixers read of every block besides its samples, in block order: its layer (the id as an
    // offset from the smallest, since every build numbers its layers on), placement, gains, fades,
    // overview and whether its audio is held.
    struct BlockPrint {
        uint32_t key;
        int32_t layer;
        int32_t event;
        float start;
        float duration;
        int32_t frames;
        float gain;
        float baseGain;
        float normGain;
        float greatestPeak;
        float fadeIn;
        float fadeOut;
        bool dirty;
        std::vector<float> overview;
        bool operator==(const BlockPrint&) const = default;
    };
    static std::vector<BlockPrint> BlockPrints() {
        AudioEngine& engine = GetAudioEngine();
        std::lock_guard<std::mutex> lock(engine.mutex);
        std::vector<BlockPrint> prints;
        uint32_t firstKey = UINT32_MAX;
        for (const RenderBlock& block : engine.blocks) firstKey = std::min(firstKey, block.resultKey);
        for (std::size_t b = 0; b < engine.blocks.size(); ++b) {
            const RenderBlock& block = engine.blocks[b];
            BlockPrint print{block.resultKey - firstKey, block.resultIndex, block.eventIndex, block.start, block.duration,
                             block.sampleCount, LoadBlockGain(block), block.baseGain, block.normGain,
                             block.greatestPeak, b < engine.blockFadeIns.size() ? engine.blockFadeIns[b] : -1.0f,
                             b < engine.blockFadeOuts.size() ? engine.blockFadeOuts[b] : -1.0f, block.dirty, {}};
            print.overview.assign(block.overview->peaks.begin(), block.overview->peaks.end());
            print.overview.insert(print.overview.end(), block.overview->rmsLevels.begin(), block.overview->rmsLevels.end());
            prints.push_back(std::move(print));
        }
        return prints;
    }

    static std::map<int32_t, std::set<uint32_t>> IdsByEvent() {
        std::map<int32_t, std::set<uint32_t>> ids;
        std::lock_guard<std::recursive_mutex> lock(GetProject().mutex);
        for (const LayerResult& layer : GetProject().results) ids[layer.eventIdx].insert(static_cast<uint32_t>(layer.id));
        return ids;
    }

    FixedBuildClock clock{5150};
    std::vector<LibraryIndex> saved;
};

TEST_F(BuildEndToEndTest, EveryEventSoundsAndTheGapsAreSilent) {
    ASSERT_NO_FATAL_FAILURE(Build(Params(1)));
    AudioEngine& engine = GetAudioEngine();
    EXPECT_TRUE(CheckRenderCacheIntegrity());
    EXPECT_TRUE(engine.blocksReady.load());
    EXPECT_FALSE(GetAppState().busyJob.renderCacheStale.load());

    std::vector<float> right;
    const std::vector<float> left = OfflineMix(right);
    const int32_t rate = engine.sampleRate.load();
    const auto frameAt = [rate](float seconds) { return static_cast<size_t>(std::max(0.0f, seconds) * static_cast<float>(rate)); };
    const std::vector<Span> spans = EventSpans();
    const size_t window = static_cast<size_t>(rate) / 20;  // 50 ms
    for (size_t e = 0; e < spans.size(); ++e) {
        SCOPED_TRACE(testing::Message() << "event " << e);
        int windows = 0;
        int loud = 0;
        // The last 50 ms of an event hold the end of its layers' fade-outs, which reach silence there.
        for (size_t at = frameAt(spans[e].start); at + 2 * window <= frameAt(spans[e].end); at += window) {
            double sum = 0.0;
            for (size_t i = at; i < at + window; ++i) sum += 0.5 * (left[i] * left[i] + right[i] * right[i]);
            const double dbfs = 10.0 * std::log10(sum / static_cast<double>(window) + 1e-30);
            ++windows;
            loud += dbfs > -60.0 ? 1 : 0;
        }
        ASSERT_GT(windows, 0);
        const bool scatter = GetProject().events[e].shape == kKindScatter;
        if (scatter) {
            EXPECT_GE(loud, windows * 8 / 10) << loud << " of " << windows;
        } else {
            EXPECT_EQ(loud, windows);
        }
    }
    // Exactly silent from 0.1 s after each event (and after its layers' ring-out) to 0.2 s before the next.
    std::vector<float> soundEnds(spans.size());
    for (size_t e = 0; e < spans.size(); ++e) soundEnds[e] = spans[e].end;
    for (const LayerResult& layer : GetProject().results) {
        float& end = soundEnds[static_cast<size_t>(layer.eventIdx)];
        end = std::max(end, layer.startTime + layer.duration);
    }
    for (size_t e = 0; e + 1 < spans.size(); ++e) {
        size_t loudFrames = 0;
        for (size_t i = frameAt(soundEnds[e] + 0.1f); i < frameAt(spans[e + 1].start - 0.2f); ++i) {
            loudFrames += left[i] != 0.0f || right[i] != 0.0f ? 1 : 0;
        }
        EXPECT_EQ(loudFrames, 0u) << "after event " << e;
    }

    // The live mixer in 512-frame buffers plays the same timeline: the same level in every 50 ms window,
    // and silence where the offline mix is silent. The live mix places a block that starts between two
    // frames by linear interpolation, where the offline mix rounds its start to a frame: the sample values
    // differ, and the interpolation takes up to 3 dB off the white-noise clicks of the Scatter (half a
    // frame between: the mean of two independent samples); elsewhere the levels agree within 0.5 dB.
    engine.masterGain.store(1.0f);
    engine.playhead.store(0);
    engine.playing.store(true);
    engine.transportGain = 1.0f;  // already running: no start ramp
    std::vector<float> liveL(left.size(), 0.0f);
    std::vector<float> liveR(left.size(), 0.0f);
    for (size_t at = 0; at + 512 <= left.size(); at += 512) MixStereo(engine, liveL.data() + at, liveR.data() + at, 512);
    engine.playing.store(false);
    const auto level = [window](const std::vector<float>& l, const std::vector<float>& r, size_t at) {
        double sum = 0.0;
        for (size_t i = at; i < at + window; ++i) sum += 0.5 * (static_cast<double>(l[i]) * l[i] + static_cast<double>(r[i]) * r[i]);
        return 10.0 * std::log10(sum / static_cast<double>(window) + 1e-30);
    };
    int compared = 0;
    for (size_t at = 0; at + window <= left.size() / 512 * 512; at += window) {
        const double offline = level(left, right, at);
        const double live = level(liveL, liveR, at);
        if (offline < -200.0) {
            EXPECT_LT(live, -200.0) << "at " << static_cast<double>(at) / rate << " s";
        } else if (offline > -60.0) {
            const bool clicks = at >= frameAt(spans[4].start) && at < frameAt(spans[4].end + 0.2f);
            EXPECT_NEAR(live, offline, clicks ? 3.1 : 0.5) << "at " << static_cast<double>(at) / rate << " s";
            ++compared;
        }
    }
    EXPECT_GT(compared, 150);
}

TEST_F(BuildEndToEndTest, RebuildsAndASinglePassBuildGiveTheSameProjectAndBlocks) {
    // At every thread count, from caches as a fresh process has them: the renders of one build run in an
    // order that depends on which thread finishes first, and nothing a render reads may depend on it.
    std::string first;
    std::vector<std::vector<float>> firstBlocks;
    for (const char* threads : {"1", "2", "3", "4"}) {
        SCOPED_TRACE(testing::Message() << threads << " render threads");
        ScopedEnv renderers("QV_RENDER_THREADS", threads);
        ClearDecodedAudioCache();
        ClearSegmentMeasureCache();
        ReplaceEvents();
        ASSERT_NO_FATAL_FAILURE(Build(Params(1)));
        if (first.empty()) {
            first = ProjectText();
            firstBlocks = BlockSamples();
            ASSERT_FALSE(firstBlocks.empty());
        } else {
            EXPECT_TRUE(ProjectText() == first);  // (the texts are too long to print)
            EXPECT_TRUE(BlockSamples() == firstBlocks);
        }

        ReplaceEvents();
        ASSERT_NO_FATAL_FAILURE(Build(Params(1)));
        EXPECT_TRUE(ProjectText() == first);
        EXPECT_TRUE(BlockSamples() == firstBlocks);

        ReplaceEvents();
        ClearDecodedAudioCache();
        {
            ScopedEnv singlePass("QV_SINGLE_PASS");
            ASSERT_NO_FATAL_FAILURE(Build(Params(1)));
        }
        EXPECT_TRUE(ProjectText() == first);
        EXPECT_TRUE(BlockSamples() == firstBlocks);
    }
}

TEST_F(BuildEndToEndTest, OneOrListedEventsRebuildOnlyThose) {
    ASSERT_NO_FATAL_FAILURE(Build(Params(1)));
    BuildJobParams one = Params(3);
    one.eventIndex = 2;
    BuildJobParams listed = Params(4);
    listed.eventIndices = {0, 4};
    struct Case {
        BuildJobParams params;
        std::set<int32_t> rebuilt;
    };
    uint32_t seconds = 6000;
    for (const Case& c : {Case{one, {2}}, Case{listed, {0, 4}}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.params.mode);
        const auto before = IdsByEvent();
        clock.Set(++seconds);
        testing::internal::CaptureStderr();
        ASSERT_NO_FATAL_FAILURE(Build(c.params));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[Cache]"), std::string::npos) << err;
        EXPECT_FALSE(GetAppState().busyJob.renderCacheStale.load());  // no "Updating audio…" job follows
        EXPECT_TRUE(CheckRenderCacheIntegrity());
        const auto after = IdsByEvent();
        for (int32_t e = 0; e < 6; ++e) {
            if (c.rebuilt.count(e) != 0) {
                ASSERT_FALSE(after.at(e).empty()) << e;
                EXPECT_LT(*before.at(e).rbegin(), *after.at(e).begin()) << e;
            } else {
                EXPECT_EQ(after.at(e), before.at(e)) << e;
            }
        }
    }
}

TEST_F(BuildEndToEndTest, KeptLayersWhoseEqThePassesChangeAreRenderedAgain) {
    // Built without the destructive EQ, then one event rebuilt with it: the passes cut bands of layers
    // the rebuild keeps, and their blocks must carry the cut.
    const auto samplesById = [] {
        MaterializeAll();
        AudioEngine& engine = GetAudioEngine();
        std::lock_guard<std::mutex> lock(engine.mutex);
        std::map<uint32_t, std::vector<float>> samples;
        for (const RenderBlock& block : engine.blocks) samples[block.resultKey] = block.samplesL.ToVector();
        return samples;
    };
    for (const int32_t mode : {4, 3}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        ReplaceEvents();
        ASSERT_NO_FATAL_FAILURE(Build(Params(1)));
        const auto flat = samplesById();
        BuildJobParams params = Params(mode);
        params.eventIndex = 1;
        params.eventIndices = {1};
        params.destructiveEQ = true;
        ASSERT_NO_FATAL_FAILURE(Build(params));
        const auto after = samplesById();
        int cut = 0;
        std::lock_guard<std::recursive_mutex> lock(GetProject().mutex);
        for (const LayerResult& layer : GetProject().results) {
            if (layer.eventIdx == 1 || !layer.hasEqGains || layer.eqGains == std::array<float, 5>{1, 1, 1, 1, 1}) continue;
            const auto was = flat.find(static_cast<uint32_t>(layer.id));
            if (was == flat.end()) continue;
            ++cut;
            EXPECT_NE(after.at(static_cast<uint32_t>(layer.id)), was->second) << layer.name << " of event " << layer.eventIdx;
        }
        EXPECT_GT(cut, 0) << "the events must overlap enough for a cut";
    }
}

TEST_F(BuildEndToEndTest, RendersOnManyThreadsGiveTheOneThreadProjectAndBlocks) {
    // The same build streamed and single-pass, its layers rendered on one thread and on four: the same
    // project file and, block for block in the same order, the same samples, gains, fades and overview.
    for (const bool singlePass : {false, true}) {
        SCOPED_TRACE(singlePass ? "single-pass" : "double-pass");
        std::unique_ptr<ScopedEnv> single = singlePass ? std::make_unique<ScopedEnv>("QV_SINGLE_PASS") : nullptr;
        std::string text[2];
        std::vector<BlockPrint> prints[2];
        std::vector<std::vector<float>> samples[2];
        const char* threads[2] = {"1", "4"};
        for (int run = 0; run < 2; ++run) {
            ScopedEnv renderers("QV_RENDER_THREADS", threads[run]);
            ASSERT_EQ(RenderThreadCount(), run == 0 ? 1 : 4);
            ReplaceEvents();
            ASSERT_NO_FATAL_FAILURE(Build(Params(1)));
            text[run] = ProjectText();
            prints[run] = BlockPrints();
            samples[run] = BlockSamples();
        }
        ASSERT_GT(prints[0].size(), 8u);
        EXPECT_TRUE(text[1] == text[0]);  // (the texts are too long to print)
        ASSERT_EQ(prints[1].size(), prints[0].size());
        for (std::size_t b = 0; b < prints[0].size(); ++b) EXPECT_TRUE(prints[1][b] == prints[0][b]) << "block " << b;
        EXPECT_TRUE(samples[1] == samples[0]);
    }
}

TEST_F(BuildEndToEndTest, ARebuildOnAPoolGivesTheOneThreadCache) {
    ASSERT_NO_FATAL_FAILURE(Build(Params(1)));
    std::vector<BlockPrint> prints[3];
    std::vector<std::vector<float>> samples[3];
    const int32_t threads[3] = {1, 3, 6};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(testing::Message() << threads[run] << " threads");
        RenderPool pool(threads[run]);
        ASSERT_EQ(pool.Threads(), threads[run]);
        const auto layers = static_cast<int32_t>(GetProject().results.size());
        EXPECT_EQ(RebuildRenderCache(false, pool), layers);
        EXPECT_EQ(GetAudioEngine().renderedCount.load(), layers);
        EXPECT_TRUE(CheckRenderCacheIntegrity());
        prints[run] = BlockPrints();
        samples[run] = BlockSamples();
    }
    ASSERT_FALSE(prints[0].empty());
    for (int run = 1; run < 3; ++run) {
        EXPECT_TRUE(prints[run] == prints[0]) << threads[run] << " threads";
        EXPECT_TRUE(samples[run] == samples[0]) << threads[run] << " threads";
    }
}

}  // namespace
