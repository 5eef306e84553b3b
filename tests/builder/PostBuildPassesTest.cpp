// The post-build sequence over a generated project: running it twice changes nothing, the three mutes
// stay apart, and render blocks take the effective mute.

#include "builder/PostBuildPasses.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/AudioEngine.h"
#include "bench/LargeProject.h"
#include "builder/Deconfliction.h"
#include "builder/DestructiveEq.h"
#include "builder/Ducking.h"
#include "builder/RenderCache.h"
#include "builder/SilenceProtection.h"
#include "builder/Tracks.h"
#include "model/EventCurves.h"
#include "model/Project.h"

namespace {

// Twelve events in three clusters with silent gaps between them, several layers per event spread over
// the groups, some ringing past their event's end; FX A on a budget of 3 tracks.
std::unique_ptr<Project> Generated() {
    auto p = std::make_unique<Project>();
    p->budgetMode = true;
    p->trackGroups[kGroupFxA].trackCount = 3;
    uint32_t x = 12345;
    auto draw = [&x] {
        x = x * 1103515245u + 12345u;
        return static_cast<float>((x >> 16) & 0x7FFF) / 32767.0f;
    };
    for (int e = 0; e < 12; ++e) {
        const float time = static_cast<float>(e / 4) * 10.0f + static_cast<float>(e % 4) * 0.7f;
        const int32_t index = AddEvent(*p, time, kKindSpot, 0.5f);
        p->events[static_cast<size_t>(index)].duration = 2.0f;
        p->events[static_cast<size_t>(index)].hero = e == 5;
        for (int k = 0; k < 4; ++k) {
            LayerResult layer;
            layer.eventIdx = index;
            layer.startTime = time + (k == 1 ? 0.004f : 0.3f * draw());
            layer.duration = 0.5f + 3.0f * draw();
            layer.group = k % 3;
            layer.weight = draw();
            layer.layerGain = 0.2f + 0.8f * draw();
            p->results.push_back(layer);
        }
    }
    p->results[3].muted = true;
    LayerResult late;  // 20 ms before the gap after the first cluster (which ends at 4.1 s)
    late.eventIdx = 3;
    late.startTime = 4.08f;
    late.duration = 0.5f;
    p->results.push_back(late);
    return p;
}

void ExpectSameLayers(const std::vector<LayerResult>& a, const std::vector<LayerResult>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].duration, b[i].duration);
        EXPECT_EQ(a[i].fadeIn, b[i].fadeIn);
        EXPECT_EQ(a[i].fadeOut, b[i].fadeOut);
        EXPECT_EQ(a[i].deconOffset, b[i].deconOffset);
        EXPECT_EQ(a[i].hasDeconGain, b[i].hasDeconGain);
        if (a[i].hasDeconGain) {
            EXPECT_EQ(a[i].deconGain, b[i].deconGain);
        }
        EXPECT_EQ(a[i].hasEqGains, b[i].hasEqGains);
        EXPECT_EQ(a[i].eqGains, b[i].eqGains);
        EXPECT_EQ(a[i].track, b[i].track);
        EXPECT_EQ(a[i].groupTrack, b[i].groupTrack);
        EXPECT_EQ(a[i].muted, b[i].muted);
        EXPECT_EQ(a[i].silenceMuted, b[i].silenceMuted);
        EXPECT_EQ(a[i].budgetMuted, b[i].budgetMuted);
    }
}

}  // namespace

TEST(PostBuildPassesTest, RunningTwiceEqualsRunningOnce) {
    auto p = Generated();
    RunPostBuildPasses(*p, true, true);
    const std::vector<LayerResult> once = p->results;
    RunPostBuildPasses(*p, true, true);
    ExpectSameLayers(p->results, once);

    // The fixture exercises every pass: cuts, silence and budget mutes, curves and EQ cuts.
    int silenced = 0, budgeted = 0, curves = 0, eq = 0;
    for (const LayerResult& l : once) {
        silenced += l.silenceMuted;
        budgeted += l.budgetMuted;
        curves += l.hasDeconGain;
        eq += l.hasEqGains;
    }
    EXPECT_GT(budgeted, 0);
    EXPECT_GT(curves, 0);
    EXPECT_GT(eq, 0);
    EXPECT_GT(silenced, 0);
    EXPECT_TRUE(once[3].muted) << "the designer's mute survives the sequence";
}

TEST(PostBuildPassesTest, SilencedLayerStaysSilentThroughTheSequenceAndTheSwitchesCount) {
    auto p = std::make_unique<Project>();
    AddEvent(*p, 0.0f, kKindSpot, 0.5f);
    AddEvent(*p, 3.0f, kKindSpot, 0.5f);
    p->events[0].duration = 2.0f;
    p->events[1].duration = 1.0f;
    LayerResult rings;  // from 1.97 s for 0.5 s: 30 ms before the gap, silenced
    rings.eventIdx = 0;
    rings.startTime = 1.97f;
    rings.duration = 0.5f;
    rings.group = kGroupFxA;
    rings.placeholder = true;  // renders a silent block without a source file
    LayerResult other = rings;
    other.startTime = 0.0f;
    other.duration = 1.0f;
    p->results = {rings, other};
    RunPostBuildPasses(*p, true, false);
    EXPECT_TRUE(p->results[0].silenceMuted);
    EXPECT_FALSE(p->results[0].muted);
    EXPECT_FALSE(p->results[0].budgetMuted);
    EXPECT_TRUE(LayerSilent(p->results[0]));
    EXPECT_FALSE(p->results[0].hasEqGains);

    auto owned = std::make_unique<AudioEngine>();
    AudioEngine& engine = ConstructAudioEngine(*owned);
    RenderLayerBlock(engine, p->results[0], 0, 48000, nullptr, 2, p->events.data(), 0, 0, false);
    RenderLayerBlock(engine, p->results[1], 1, 48000, nullptr, 2, p->events.data(), 0, 0, false);
    ASSERT_EQ(engine.blocks.size(), 2u);
    EXPECT_TRUE(engine.blocks[0].muted) << "the block takes the effective mute";
    EXPECT_FALSE(engine.blocks[1].muted);

    RunPostBuildPasses(*p, false, false);
    EXPECT_FALSE(p->results[0].silenceMuted) << "with protection off no silence mute remains";
}

TEST(PostBuildPassesTest, OpenedProjectFindsItsSilenceMutesAgainWithoutCutting) {
    auto p = std::make_unique<Project>();
    AddEvent(*p, 0.0f, kKindSpot, 0.5f);
    AddEvent(*p, 3.0f, kKindSpot, 0.5f);
    p->events[0].duration = 2.0f;
    p->events[1].duration = 1.0f;
    LayerResult silenced;
    silenced.eventIdx = 0;
    silenced.startTime = 1.97f;
    silenced.duration = 0.5f;
    LayerResult cut = silenced;
    cut.startTime = 1.0f;
    cut.duration = 2.0f;
    p->results = {silenced, cut};
    RunPostBuildPasses(*p, true, false);
    ASSERT_TRUE(p->results[0].silenceMuted);
    ASSERT_FLOAT_EQ(p->results[1].duration, 1.0f);
    // As read from a file: no derived mutes.
    for (LayerResult& l : p->results) l.silenceMuted = l.budgetMuted = false;
    SettleOpenedProjectLayers(*p, true);
    EXPECT_TRUE(p->results[0].silenceMuted);
    EXPECT_FALSE(p->results[1].silenceMuted);
    EXPECT_FLOAT_EQ(p->results[0].duration, 0.5f);
    SettleOpenedProjectLayers(*p, false);
    EXPECT_FALSE(p->results[0].silenceMuted);
}

// The sequence runs its passes on one gathered copy of the layers and writes it back once; each pass on
// its own gathers and writes back by itself. On the benchmark's generated project (stale curves and EQ
// gains from an earlier run, hero events, designer mutes, stacked onsets, silent gaps) both give the
// same layers, with and without the switches.
TEST(PostBuildPassesTest, SequenceOnOneGatheredCopyEqualsThePassesOneByOne) {
    for (const bool switches : {true, false}) {
        SCOPED_TRACE(switches);
        auto p = std::make_unique<Project>();
        large_project::Sources sources;
        const double scale = 0.05;
        for (int i = 0; i < large_project::SourceCount(scale); ++i) {
            sources.paths.push_back("/sounds/source" + std::to_string(i) + ".wav");
            sources.ids.push_back(std::to_string(1000000 + i));
        }
        large_project::Random random;
        large_project::FillProject(*p, sources, scale, random);
        for (std::size_t e = 0; e < p->events.size(); e += 7) p->events[e].hero = true;
        for (Event& event : p->events) {  // one second each, 3.6 s apart: gaps for silence protection
            event.duration = 1.0f;
            event.syncOffset = 0.0f;
        }
        for (std::size_t i = 0; i < p->results.size(); ++i) {
            LayerResult& layer = p->results[i];
            layer.muted = i % 13 == 0;
            layer.userVolume = 0.5f + 0.1f * static_cast<float>(i % 6);
            if (i % 11 == 1) {  // a second onset of the same event within the stacking window
                const LayerResult& previous = p->results[i - 1];
                layer.eventIdx = previous.eventIdx;
                layer.startTime = previous.startTime + 0.004f;
            } else if (i % 17 == 3) {  // 20 ms before its event ends in a gap: silenced
                layer.startTime = p->events[static_cast<std::size_t>(layer.eventIdx)].time + 0.98f;
            }
        }
        Project one;
        one.results = p->results;
        one.events = p->events;
        one.trackGroups = p->trackGroups;

        RunPostBuildPasses(*p, switches, switches);
        if (switches) {
            ProtectSilence(one);
        } else {
            ClearSilenceMutes(one);
        }
        DeconflictLayers(one);
        DuckDenseRegions(one);
        if (switches) ApplyDestructiveEQ(one);
        AssignTracks(one);
        ExpectSameLayers(p->results, one.results);
        for (std::size_t i = 0; i < p->results.size(); ++i) {
            EXPECT_EQ(p->results[i].deconGain, one.results[i].deconGain) << i;  // stale curves included
        }

        int silenced = 0, curves = 0, eq = 0, staggered = 0;
        for (const LayerResult& l : p->results) {
            silenced += l.silenceMuted;
            curves += l.hasDeconGain;
            eq += l.hasEqGains;
            staggered += l.deconOffset != 0.0f;
        }
        EXPECT_GT(curves, 0);
        EXPECT_GT(staggered, 0);
        if (switches) {
            EXPECT_GT(silenced, 0);
            EXPECT_GT(eq, 0);
        }
    }
}
