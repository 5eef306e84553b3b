// The track region's rules without a display: header and row layout, GroupRowOffset, the waveform columns
// and their envelope, peak summaries against the full scan, clip grabs, fade and trim drags, the spectral
// crowding energy, the weight and colour a clip shows, the layer-to-block map, the pending state of a
// build and the marquee of the track area.

#include <gtest/gtest.h>

#include <algorithm>

#include <array>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/PeakSummary.h"
#include "model/Project.h"
#include "ui/timeline/TrackRegionState.h"

namespace {

TrackLayoutInputs Inputs(std::array<int32_t, 3> used, std::array<bool, 3> visible, float height = 400.0f) {
    TrackLayoutInputs in;
    in.top = 100.0f;
    in.height = height;
    in.headerHeight = 12.0f;
    in.usedTracks = used;
    in.visible = visible;
    return in;
}

LayerResult Layer(int32_t event, float start, float duration, float weight = 0.5f) {
    LayerResult l;
    l.eventIdx = event;
    l.startTime = start;
    l.duration = duration;
    l.weight = weight;
    return l;
}

}  // namespace

TEST(TrackLayout, HidingFxAMovesFxBAndBgUpByAllItsRowsLessACollapsedStrip) {
    const TrackLayout all = ComputeTrackLayout(Inputs({2, 3, 1}, {true, true, true}));
    const TrackLayout hidden = ComputeTrackLayout(Inputs({2, 3, 1}, {true, false, true}));
    // Six visible tracks: (400 - 4 - 6) / 6 = 65, capped at 64.
    EXPECT_EQ(all.trackHeight, 64.0f);
    EXPECT_EQ(all.rowOffset[kGroupFxA], 0.0f);
    EXPECT_EQ(all.rowOffset[kGroupFxB], 3.0f * 65.0f);
    EXPECT_EQ(all.rowOffset[kGroupBG], 4.0f * 65.0f);
    EXPECT_FALSE(all.separator[kGroupFxA]);
    EXPECT_TRUE(all.separator[kGroupFxB]);

    EXPECT_EQ(hidden.header[kGroupFxA], TrackHeader::Collapsed);
    EXPECT_EQ(hidden.headerY[kGroupFxA], 102.0f);
    // The hidden group takes header height + 2; FX B follows it and is the first drawn (no separator).
    EXPECT_EQ(hidden.rowOffset[kGroupFxB], 14.0f);
    EXPECT_EQ(hidden.rowOffset[kGroupBG], 14.0f + 1.0f * (hidden.trackHeight + 1.0f));
    EXPECT_FALSE(hidden.separator[kGroupFxB]);
    EXPECT_LT(hidden.rowOffset[kGroupBG], all.rowOffset[kGroupBG]);
}

TEST(TrackLayout, ManyTracksKeepTwoPointsAndAGroupBelowTheAreaStillAdvancesTheOffsets) {
    const TrackLayout lay = ComputeTrackLayout(Inputs({200, 300, 100}, {true, true, true}, 300.0f));
    EXPECT_EQ(lay.trackHeight, 2.0f);
    EXPECT_EQ(lay.header[kGroupFxA], TrackHeader::Shown);
    // FX A's 300 rows of 3 points run past the area: FX B starts below it and is not drawn.
    EXPECT_EQ(lay.header[kGroupFxB], TrackHeader::Below);
    EXPECT_EQ(lay.header[kGroupBG], TrackHeader::Below);
    EXPECT_EQ(lay.rowOffset[kGroupFxB], 300.0f * 3.0f);
    EXPECT_EQ(lay.rowOffset[kGroupBG], 300.0f * 3.0f + 100.0f * 3.0f);
}

TEST(TrackLayout, NoUsedTracksLaysOutNothing) {
    const TrackLayout lay = ComputeTrackLayout(Inputs({0, 0, 0}, {true, true, true}));
    EXPECT_FALSE(lay.any);
    for (const TrackHeader h : lay.header) EXPECT_EQ(h, TrackHeader::None);
}

TEST(TrackLayout, AudioFocusRowsThreeToFiveFillTheAreaWithRowThreeOnTop) {
    TrackLayoutInputs in = Inputs({4, 4, 2}, {true, true, false}, 307.0f);
    in.focusRow0 = 3;
    in.focusRow1 = 5;
    const TrackLayout lay = ComputeTrackLayout(in);
    ASSERT_TRUE(lay.focusLayout);
    // (307 - 4 - 3) / 3 = 100.
    EXPECT_EQ(lay.trackHeight, 100.0f);
    // Row 3 is FX A's track 3 (FX B is hidden and gets no strip in this layout).
    EXPECT_EQ(GroupRowOffset(in.usedTracks, in.visible, kGroupFxA, 3), 3);
    EXPECT_EQ(TrackRowTop(lay, in.top, kGroupFxA, 3), in.top + 2.0f);
    EXPECT_EQ(TrackRowTop(lay, in.top, kGroupBG, 1), in.top + 2.0f + 2.0f * 101.0f);
    EXPECT_EQ(lay.header[kGroupFxB], TrackHeader::None);
    EXPECT_LE(TrackRowTop(lay, in.top, kGroupBG, 1) + lay.trackHeight, in.top + in.height);
}

TEST(GroupRowOffset, CountsVisibleGroupsInHeaderOrder) {
    struct Case {
        std::array<int32_t, 3> used;
        std::array<bool, 3> visible;
        int32_t group;
        int32_t track;
        int32_t row;
    };
    const Case cases[] = {
        {{2, 3, 4}, {true, true, true}, kGroupFxA, 1, 1},
        {{2, 3, 4}, {true, true, true}, kGroupFxB, 0, 3},
        {{2, 3, 4}, {true, true, true}, kGroupBG, 1, 8},
        {{2, 3, 4}, {true, false, true}, kGroupBG, 1, 5},
        {{2, 3, 4}, {true, false, true}, kGroupFxA, 0, -1},
        {{2, 0, 4}, {true, true, true}, kGroupFxB, 0, 0},
        {{0, 3, 4}, {true, true, true}, kGroupBG, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GroupRowOffset(c.used, c.visible, c.group, c.track), c.row) << "group " << c.group;
    }
}

TEST(WaveformColumns, CountFollowsTheWidth) {
    EXPECT_EQ(WaveformColumnCount(300.0f), 100);
    EXPECT_EQ(WaveformColumnCount(600.0f), 200);
    EXPECT_EQ(WaveformColumnCount(1900.0f), 200);
    EXPECT_EQ(WaveformColumnCount(5.0f), 2);
}

TEST(WaveformColumns, EnvelopeIsLinearInAndQuadraticOut) {
    EXPECT_FLOAT_EQ(WaveformEnvelope(0.05f, 0.1f, 0.0f), 0.5f);
    EXPECT_FLOAT_EQ(WaveformEnvelope(0.5f, 0.1f, 0.2f), 1.0f);
    EXPECT_FLOAT_EQ(WaveformEnvelope(0.9f, 0.0f, 0.2f), 0.25f);
    EXPECT_FLOAT_EQ(WaveformEnvelope(0.05f, 0.1f, 1.0f), 0.5f * 0.95f * 0.95f);
}

TEST(WaveformColumns, NoPeaksGivesFlatColumns) {
    WaveformColumn cols[100];
    WaveformColumns(300.0f, nullptr, 0, nullptr, nullptr, 0.1f, 0.1f, 0.0f, 1.0f, cols, 100);
    for (const WaveformColumn& c : cols) EXPECT_EQ(c.height, 0.0f);
}

TEST(WaveformColumns, TheSecondHalfShowsOnlyTheSecondHalfOfTheSummary) {
    // Peaks rise with the bin: the first half is 0.1, the second 0.9.
    std::vector<float> peaks(2048, 0.1f);
    for (size_t i = 1024; i < peaks.size(); ++i) peaks[i] = 0.9f;
    WaveformColumn cols[200];
    WaveformColumns(300.0f, peaks.data(), 2048, nullptr, nullptr, 0.0f, 0.0f, 0.5f, 1.0f, cols, 100);
    EXPECT_EQ(cols[0].firstBin, 1024);
    EXPECT_EQ(cols[99].endBin, 2048);
    for (int32_t k = 0; k < 100; ++k) EXPECT_FLOAT_EQ(cols[k].height, 0.9f) << k;
    // The same summary whole: the first column reads the quiet half.
    WaveformColumns(300.0f, peaks.data(), 2048, nullptr, nullptr, 0.0f, 0.0f, 0.0f, 1.0f, cols, 100);
    EXPECT_EQ(cols[0].firstBin, 0);
    EXPECT_FLOAT_EQ(cols[0].height, 0.1f);
}

TEST(PeakSummary, SummaryMaximumEqualsTheFullScanForEveryColumn) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (const int32_t bins : {2048, 600, 16000, 67}) {
        std::vector<float> peaks(static_cast<size_t>(bins));
        for (float& p : peaks) p = value(random) * value(random);
        PeakPyramid pyramid;
        BuildPeakPyramid(peaks.data(), bins, pyramid);
        for (int trial = 0; trial < 40; ++trial) {
            const float width = 5.0f + value(random) * 1900.0f;
            float from = value(random);
            float to = value(random);
            if (from > to) std::swap(from, to);
            if (trial % 4 == 0) {
                from = 0.0f;
                to = 1.0f;
            }
            const int32_t n = WaveformColumnCount(width);
            WaveformColumn fast[200];
            WaveformColumn slow[200];
            WaveformColumns(width, peaks.data(), bins, pyramid.max8.data(), pyramid.max64.data(), 0.1f, 0.2f, from, to,
                            fast, n);
            WaveformColumns(width, peaks.data(), bins, nullptr, nullptr, 0.1f, 0.2f, from, to, slow, n);
            for (int32_t k = 0; k < n; ++k) {
                ASSERT_EQ(fast[k].height, slow[k].height) << bins << " bins, column " << k << " of " << n;
            }
        }
        for (int trial = 0; trial < 200; ++trial) {
            const auto a = static_cast<int32_t>(value(random) * static_cast<float>(bins));
            const auto b = static_cast<int32_t>(value(random) * static_cast<float>(bins + 1));
            ASSERT_EQ(RangeMax(peaks.data(), pyramid.max8.data(), pyramid.max64.data(), std::min(a, b), std::max(a, b), -1.0f),
                      RangeMaxScan(peaks.data(), std::min(a, b), std::max(a, b), -1.0f));
        }
    }
}

TEST(PeakSummary, ClipColumnOfAnEmptySummaryAsksForTheCentreBar) {
    const float peak = 0.5f;
    EXPECT_LT(ClipColumnPeak(&peak, 0, nullptr, nullptr, 2.0f, 0.0f, 0.1f), 0.0f);
    EXPECT_LT(ClipColumnPeak(&peak, 1, nullptr, nullptr, 0.0f, 0.0f, 0.1f), 0.0f);
    EXPECT_FLOAT_EQ(ClipColumnPeak(&peak, 1, nullptr, nullptr, 2.0f, -5.0f, 9.0f), 0.5f);
}

TEST(ClipGrab, HandlesByPlaceAndWidth) {
    // A row at y 0, 20 high; the clip from x 100 to x 300 lasts 2 s.
    struct Case {
        float px, py, x1, fadeIn, fadeOut;
        ClipGrab grab;
    };
    const Case cases[] = {
        {102.0f, 5.0f, 110.0f, 0.0f, 0.0f, ClipGrab::None},           // 10 px clip: none
        {105.0f, 5.0f, 300.0f, 0.0f, 0.0f, ClipGrab::FadeIn},         // 0 s fade-in: top-left 10 px
        {105.0f, 12.0f, 300.0f, 0.0f, 0.0f, ClipGrab::None},          // below the upper 45 %: not the fade, 5 px off the edge
        {103.0f, 12.0f, 300.0f, 0.0f, 0.0f, ClipGrab::LeftEdge},
        {111.0f, 5.0f, 300.0f, 0.0f, 0.0f, ClipGrab::None},           // past the 10 px
        {120.0f, 15.0f, 300.0f, 0.2f, 0.0f, ClipGrab::FadeIn},        // 20 px fade-in: its line ± 4
        {295.0f, 3.0f, 300.0f, 0.0f, 0.0f, ClipGrab::FadeOut},
        {298.0f, 15.0f, 300.0f, 0.0f, 0.0f, ClipGrab::RightEdge},
        {200.0f, 5.0f, 300.0f, 0.0f, 0.0f, ClipGrab::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClipGrabAt(c.px, c.py, 100.0f, c.x1, 0.0f, 20.0f, c.fadeIn, c.fadeOut, 2.0f), c.grab)
            << "at " << c.px << ", " << c.py;
    }
}

TEST(ClipDrags, FadesStopAtFortyFivePercent) {
    Event e;
    LayerResult l = Layer(0, 10.0f, 2.0f);
    ApplyFadeDrag(e, l, 1, 12.0f);
    EXPECT_FLOAT_EQ(l.fadeIn, 0.9f);
    EXPECT_FLOAT_EQ(e.clipFadeIn, 0.9f);
    ApplyFadeDrag(e, l, 2, 10.5f);
    EXPECT_FLOAT_EQ(l.fadeOut, 0.9f);
    ApplyFadeDrag(e, l, 1, 9.0f);
    EXPECT_FLOAT_EQ(l.fadeIn, 0.0f);
    ApplyFadeDrag(e, l, 2, 11.7f);
    EXPECT_NEAR(e.clipFadeOut, 0.3f, 1e-5f);
}

TEST(ClipDrags, TrimsKeepTheirBounds) {
    struct Case {
        const char* what;
        int32_t edge;
        float t;
        float source;  // known length, 0 unknown
        float start, duration, offset;
    };
    // The clip starts at 10 s, 2 s long, reading 1 s into a 4 s file.
    const Case cases[] = {
        {"never under 0.01 s (right)", 2, 5.0f, 4.0f, 10.0f, 0.01f, 1.0f},
        {"never under 0.01 s (left)", 1, 13.0f, 4.0f, 11.99f, 0.01f, 2.99f},
        {"not past the source after its offset", 2, 20.0f, 4.0f, 10.0f, 3.0f, 1.0f},
        {"not before the source start", 1, 2.0f, 4.0f, 9.0f, 3.0f, 0.0f},
        {"unknown source: 300 s, still the source start", 1, 2.0f, 0.0f, 9.0f, 3.0f, 0.0f},
        {"a plain left trim", 1, 10.5f, 4.0f, 10.5f, 1.5f, 1.5f},
    };
    for (const Case& c : cases) {
        Event e;
        e.shape = kKindClip;
        e.clipSourceOffset = 1.0f;
        e.clipSourceDuration = 2.0f;
        e.syncOffset = 0.5f;
        e.time = 10.5f;
        e.duration = 2.0f;
        LayerResult l = Layer(0, 10.0f, 2.0f);
        l.sourceOffset = 1.0f;
        l.sourceDuration = 2.0f;
        ApplyTrimDrag(e, l, c.edge, c.t, c.source, 60.0f);
        EXPECT_NEAR(l.startTime, c.start, 1e-4f) << c.what;
        EXPECT_NEAR(l.duration, c.duration, 1e-4f) << c.what;
        EXPECT_NEAR(e.clipSourceOffset, c.offset, 1e-4f) << c.what;
        EXPECT_FLOAT_EQ(e.duration, l.duration) << c.what;
        EXPECT_FLOAT_EQ(l.sourceOffset, e.clipSourceOffset) << c.what;
        // The start moved by what the offset moved: the audio stays where it was on the timeline.
        EXPECT_NEAR(l.startTime - e.clipSourceOffset, 9.0f, 1e-4f) << c.what;
    }
    // Before 0 on the timeline.
    Event e;
    e.clipSourceOffset = 30.0f;
    LayerResult l = Layer(0, 1.0f, 2.0f);
    ApplyTrimDrag(e, l, 1, -5.0f, 0.0f, 60.0f);
    EXPECT_FLOAT_EQ(l.startTime, 0.0f);
    EXPECT_FLOAT_EQ(e.clipSourceOffset, 29.0f);
}

TEST(ClipDrags, LeftTrimKeepsTheSyncPointOnTheSameMomentOfTheSource) {
    Event e;
    e.clipSourceOffset = 1.0f;
    e.syncOffset = 0.8f;
    e.time = 10.8f;
    e.clipFadeIn = -1.0f;
    e.clipFadeOut = 0.2f;
    LayerResult l = Layer(0, 10.0f, 2.0f);
    for (const float t : {10.3f, 10.6f, 10.2f, 9.5f}) {
        ApplyTrimDrag(e, l, 1, t, 4.0f, 60.0f);
        EXPECT_NEAR(e.clipSourceOffset + e.syncOffset, 1.8f, 1e-5f) << t;
        EXPECT_NEAR(e.time - e.syncOffset, l.startTime, 1e-5f) << t;
        EXPECT_FLOAT_EQ(l.fadeIn, std::min(0.02f * l.duration, 0.01f));
        EXPECT_FLOAT_EQ(l.fadeOut, 0.2f);
    }
    // Past the sync point the sync offset stops at 0.
    ApplyTrimDrag(e, l, 1, 11.5f, 4.0f, 60.0f);
    EXPECT_FLOAT_EQ(e.syncOffset, 0.0f);
    EXPECT_FLOAT_EQ(e.time, l.startTime);
}

TEST(BandEnergy, CrowdingOfTheLayersSounding) {
    Project project;
    project.events.resize(1);
    EXPECT_EQ(BandEnergyAt(project, 1.0f, 2, false), 0.0f) << "no layers";
    project.results.push_back(Layer(0, 0.0f, 4.0f, 0.5f));
    EXPECT_EQ(BandEnergyAt(project, 1.0f, 2, false), 0.0f) << "one layer";
    project.results.push_back(Layer(0, 0.5f, 4.0f, 0.5f));
    EXPECT_NEAR(BandEnergyAt(project, 1.0f, 2, false), 1.0f, 1e-5f) << "two equal layers";
    EXPECT_EQ(BandEnergyAt(project, 0.2f, 2, false), 0.0f) << "the second has not started";
    project.results[1].layerGain = 1e-4f;
    EXPECT_NEAR(BandEnergyAt(project, 1.0f, 2, false), 0.0f, 1e-3f) << "one dominant layer";
    project.results[1].layerGain = 1.0f;
    project.results[1].muted = true;
    EXPECT_EQ(BandEnergyAt(project, 1.0f, 2, false), 0.0f) << "muted layers do not count";
    EXPECT_EQ(BandEnergyAt(project, 1.0f, 5, false), 0.0f);
    // The decon offset moves a layer's sounding span unless ignored.
    project.results[1].muted = false;
    project.results[1].deconOffset = 2.0f;
    EXPECT_EQ(BandEnergyAt(project, 1.0f, 2, false), 0.0f);
    EXPECT_NEAR(BandEnergyAt(project, 1.0f, 2, true), 1.0f, 1e-5f);
}

TEST(BandEnergy, TheSweepGivesWhatEachTimeGives) {
    Project project;
    project.events.resize(1);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 60; ++i) {
        LayerResult l = Layer(0, u(random) * 20.0f, 0.5f + u(random) * 5.0f, u(random));
        l.layerGain = 0.5f + u(random);
        l.muted = i % 9 == 0;
        l.deconOffset = i % 5 == 0 ? u(random) : 0.0f;
        if (i % 4 == 0) {
            l.hasDeconGain = true;
            for (float& g : l.deconGain.Write()) g = u(random);
        }
        project.results.push_back(l);
    }
    BandSweepScratch scratch;
    std::vector<float> out(100 * 5);
    auto check = [&](const char* what) {
        BandEnergySweep(project, 60, -1.0f, 0.27f, 100, scratch, out.data());
        for (int c = 0; c < 100; ++c) {
            for (int b = 0; b < 5; ++b) {
                const float t = -1.0f + 0.27f * static_cast<float>(c);
                ASSERT_NEAR(out[static_cast<size_t>(c * 5 + b)], BandEnergyAt(project, t, b, false), 1e-4f)
                    << what << " " << c << " " << b;
            }
        }
    };
    check("layers in no order");
    // The band energies kept by layer follow a weight that changes between sweeps.
    for (int i = 0; i < 60; i += 2) project.results[static_cast<size_t>(i)].weight = u(random);
    check("weights changed");
    // The offset envelopes are read afresh each sweep: changed, given to other layers, taken away.
    for (int i = 0; i < 60; ++i) {
        LayerResult& l = project.results[static_cast<size_t>(i)];
        if (i % 4 == 0) {
            for (float& g : l.deconGain.Write()) g = u(random);
        }
        if (i % 6 == 1) {
            l.hasDeconGain = !l.hasDeconGain;
            for (float& g : l.deconGain.Write()) g = u(random);
        }
    }
    check("envelopes changed");
    std::sort(project.results.begin(), project.results.end(),
              [](const LayerResult& a, const LayerResult& b) { return a.startTime + a.deconOffset < b.startTime + b.deconOffset; });
    check("layers by start");
}

TEST(ClipWeight, ShownWeightAndColour) {
    Event clip;
    clip.shape = kKindClip;
    clip.clipWeight = 0.7f;
    LayerResult l = Layer(0, 0.0f, 1.0f, 0.2f);
    EXPECT_FLOAT_EQ(ShownWeight(&clip, l), 0.7f);

    Event bed;
    bed.shape = kKindBed;
    bed.pinnedFiles = {"/a.wav", "/b.wav", "/c.wav"};
    bed.pinnedFileIds = {"id-a", "id-b"};
    bed.bedLayerWeight = {0.1f, 0.4f};
    l.filepath = "/moved/b.wav";
    l.fileId = "id-b";
    EXPECT_FLOAT_EQ(ShownWeight(&bed, l), 0.4f) << "matched by identity";
    l.fileId.clear();
    l.filepath = "/a.wav";
    EXPECT_FLOAT_EQ(ShownWeight(&bed, l), 0.1f) << "matched by path";
    l.filepath = "/c.wav";
    EXPECT_FLOAT_EQ(ShownWeight(&bed, l), -1.0f) << "its entry has no weight";
    l.filepath = "/elsewhere.wav";
    EXPECT_FLOAT_EQ(ShownWeight(&bed, l), -1.0f) << "unmatched";

    // With the files' keys made once for the event, every layer finds the same weight; texts whose keys
    // agree (same length and ending) are still told apart.
    bed.pinnedFiles = {"/one/a/take.wav", "/two/b/take.wav", "/c.wav", "/d.wav"};
    bed.pinnedFileIds = {"00000000deadbeef", "11111111deadbeef", "", "id-d"};
    bed.bedLayerWeight = {0.1f, 0.4f, 0.6f, 0.8f};
    std::vector<BedFileKey> keys;
    MakeBedFileKeys(bed, keys);
    ASSERT_EQ(keys.size(), 4u);
    const struct {
        const char* path;
        const char* id;
        float weight;
    } cases[] = {
        {"/two/b/take.wav", "", 0.4f},                  // same key as the first file's path
        {"/elsewhere.wav", "11111111deadbeef", 0.4f},   // same key as the first file's identity
        {"/one/a/take.wav", "11111111deadbeef", 0.1f},  // the first match wins
        {"/c.wav", "", 0.6f},
        {"/x.wav", "id-d", 0.8f},
        {"/x.wav", "", -1.0f},
        {"", "", -1.0f},
        {"/three/c/take.wav", "22222222deadbeef", -1.0f},
    };
    for (const auto& c : cases) {
        l.filepath = c.path;
        l.fileId = c.id;
        EXPECT_FLOAT_EQ(ShownWeight(&bed, l, keys.data()), c.weight) << c.path << " " << c.id;
        EXPECT_FLOAT_EQ(ShownWeight(&bed, l), c.weight) << c.path << " " << c.id;
    }
    l.filepath = "/elsewhere.wav";
    l.fileId.clear();
    const uint32_t weightColor = 0xC8123456u;
    const uint32_t busColor = 0xC8654321u;
    EXPECT_EQ(ClipColor(-1.0f, true, kKindBed, false, weightColor, busColor, 0x11u), kClipGrey);
    EXPECT_EQ(ClipColor(0.4f, true, kKindBed, false, weightColor, busColor, 0x11u), weightColor);
    EXPECT_EQ(ClipColor(0.4f, false, kKindClip, false, weightColor, busColor, 0x11u), kClipGrey);
    EXPECT_EQ(ClipColor(0.4f, false, kKindSpot, false, weightColor, busColor, 0x11u), busColor);
    EXPECT_EQ(ClipColor(0.4f, false, kKindSpot, true, weightColor, busColor, 0x11u), 0x11u);
    Event spot;
    EXPECT_FLOAT_EQ(ShownWeight(&spot, l), 0.2f);
    EXPECT_FLOAT_EQ(ShownWeight(nullptr, l), 0.2f);
}

TEST(ClipWeight, SelectedOutlineBrightensAndDesaturates) {
    // Red 120, green 60, blue 0: scaled to 240, 120, 0; mean 120; 15 % toward it: 222, 120, 18.
    const uint32_t c = SelectedOutlineColor(0xFF00'3C78u);
    EXPECT_EQ(c & 0xFF, 222u);
    EXPECT_EQ((c >> 8) & 0xFF, 120u);
    EXPECT_EQ((c >> 16) & 0xFF, 18u);
    EXPECT_EQ(c >> 24, 0xDCu);
    EXPECT_EQ(SelectedOutlineColor(0xFF000000u), 0xDC000000u);
}

TEST(LayerBlockMap, RebuiltOnlyWhenTheVersionOrTheCounterMoves) {
    std::vector<RenderBlock> blocks(3);
    for (int32_t b = 0; b < 3; ++b) {
        blocks[static_cast<size_t>(b)].resultIndex = 2 - b;
        blocks[static_cast<size_t>(b)].overview.Write().peaks.fill(0.1f * static_cast<float>(b));
        blocks[static_cast<size_t>(b)].greatestPeak = 0.1f * static_cast<float>(b);
    }
    LayerBlockMap map;
    EXPECT_TRUE(RefreshLayerBlockMap(map, true, true, 5, 3, blocks));
    EXPECT_EQ(map.blockOf, (std::vector<int32_t>{2, 1, 0}));
    EXPECT_FALSE(RefreshLayerBlockMap(map, true, true, 5, 3, blocks));
    EXPECT_FALSE(RefreshLayerBlockMap(map, false, true, 6, 4, blocks)) << "layers not editable";
    EXPECT_TRUE(RefreshLayerBlockMap(map, true, true, 6, 3, blocks)) << "version moved";
    // A build publishing blocks: the counter alone moves; not ready, so only the published ones count.
    EXPECT_TRUE(RefreshLayerBlockMap(map, true, false, 6, 2, blocks));
    EXPECT_EQ(map.blockOf, (std::vector<int32_t>{-1, 1, 0}));
    EXPECT_EQ(map.rebuilds, 3);
    EXPECT_EQ(BlockOfLayer(map, 1, false, 2, true, 3), 1);
    EXPECT_EQ(BlockOfLayer(map, 1, false, 0, true, 3), -1) << "nothing published";
    EXPECT_EQ(BlockOfLayer(map, 1, false, 2, false, 3), -1) << "not editable";
    EXPECT_EQ(BlockOfLayer(map, 7, true, 2, true, 3), -1) << "outside the map";
    EXPECT_EQ(BlockOfLayer(map, 1, true, 2, true, 1), -1) << "outside the block list";
    EXPECT_FLOAT_EQ(BlockSummary(map, 1, blocks[1]).max8[0], 0.1f);
    ASSERT_TRUE(map.summaries.size() > 1 && map.summaries[1]);
    EXPECT_TRUE(SummaryMatches(*map.summaries[1], blocks[1]));
    blocks[1].greatestPeak = 0.5f;
    EXPECT_FALSE(SummaryMatches(*map.summaries[1], blocks[1]));
}

// Summaries are made when a block is drawn: a rebuild makes none, a moved counter keeps the ones that
// still match their block, and a moved version makes every one again, also where the block's key, peak
// and length are unchanged (a new render of the same layer with other peaks).
TEST(LayerBlockMap, SummariesAreMadeWhenDrawnAndFollowTheVersion) {
    std::vector<RenderBlock> blocks(2);
    for (int32_t b = 0; b < 2; ++b) {
        blocks[static_cast<size_t>(b)].resultIndex = b;
        blocks[static_cast<size_t>(b)].resultKey = static_cast<uint32_t>(10 + b);
        blocks[static_cast<size_t>(b)].overview.Write().peaks.fill(0.25f);
        blocks[static_cast<size_t>(b)].greatestPeak = 0.25f;
    }
    LayerBlockMap map;
    ASSERT_TRUE(RefreshLayerBlockMap(map, true, true, 1, 2, blocks));
    for (const auto& summary : map.summaries) EXPECT_FALSE(summary && summary->valid) << "made by the rebuild";
    EXPECT_FLOAT_EQ(BlockSummary(map, 0, blocks[0]).max64[0], 0.25f);
    EXPECT_TRUE(map.summaries.size() < 2 || !map.summaries[1]) << "a block not drawn has none";

    struct Step {
        int32_t version;
        int32_t counter;
        float peak;      // block 0's peaks after the step, its key, greatest peak and length unchanged
        float expected;  // what block 0's summary holds after the step
    };
    const Step steps[] = {
        {1, 3, 0.5f, 0.25f},  // the counter alone moved: the summary still matches the block and stands
        {2, 3, 0.5f, 0.5f},   // the version moved: made again from the block's peaks
        {2, 4, 0.75f, 0.5f},  // the counter alone again
        {3, 4, 0.75f, 0.75f},
    };
    for (const Step& step : steps) {
        blocks[0].overview.Write().peaks.fill(step.peak);
        ASSERT_TRUE(RefreshLayerBlockMap(map, true, true, step.version, step.counter, blocks));
        EXPECT_FLOAT_EQ(BlockSummary(map, 0, blocks[0]).max8[3], step.expected)
            << "version " << step.version << ", counter " << step.counter;
    }
    // A block beyond the summaries made so far gets one.
    blocks.push_back(blocks[1]);
    EXPECT_TRUE(BlockSummary(map, 2, blocks[2]).valid);
    EXPECT_GE(map.summaries.size(), 3u);
}

// A new render empties the cache and publishes its own blocks: when its count reaches that of the list
// the map was built from, the map follows the new list, not the old one.
TEST(LayerBlockMap, ANewRenderIsMappedAtTheOldCount) {
    std::vector<RenderBlock> first(2), second(2);
    first[0].resultIndex = 0;
    first[1].resultIndex = 1;
    second[0].resultIndex = 1;
    second[1].resultIndex = 0;
    LayerBlockMap map;
    EXPECT_TRUE(RefreshLayerBlockMap(map, true, false, 0, 2, first));
    EXPECT_EQ(map.blockOf, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(RefreshLayerBlockMap(map, true, false, 0, 0, {})) << "the cache emptied";
    EXPECT_FALSE(RefreshLayerBlockMap(map, true, false, 0, 0, {})) << "nothing more to forget";
    EXPECT_TRUE(RefreshLayerBlockMap(map, true, false, 0, 2, second));
    EXPECT_EQ(map.blockOf, (std::vector<int32_t>{1, 0}));
}

TEST(ClipPending, IncrementalAndLiveBuilds) {
    EXPECT_EQ(PendingStateOf(false, false, false, false), ClipPending::Normal);
    EXPECT_EQ(PendingStateOf(true, false, false, false), ClipPending::Pending);
    EXPECT_EQ(PendingStateOf(true, false, true, false), ClipPending::Normal);
    EXPECT_EQ(PendingStateOf(false, true, false, false), ClipPending::Hidden);
    EXPECT_EQ(PendingStateOf(false, true, true, false), ClipPending::Pending);
    EXPECT_EQ(PendingStateOf(false, true, true, true), ClipPending::Normal);
}

TEST(TrackMarquee, SelectsCoveredClipsOrClears) {
    AppState& app = GetAppState();
    Project project;
    project.events.resize(4);
    project.events[0].folder.Set("doors");
    project.events[3].folder.Set("doors");
    for (int32_t e = 0; e < 4; ++e) project.results.push_back(Layer(e, static_cast<float>(e), 1.0f));
    project.results.push_back(Layer(9, 0.0f, 1.0f));  // an event that does not exist
    const std::vector<DrawnClip> clips = {
        {0, 100.0f, 150.0f, 10.0f, 20.0f}, {1, 160.0f, 200.0f, 10.0f, 20.0f}, {2, 300.0f, 350.0f, 40.0f, 20.0f},
        {3, 400.0f, 450.0f, 40.0f, 20.0f}, {4, 100.0f, 450.0f, 70.0f, 20.0f}};
    app.linkedGroups = {"doors"};
    app.selectedEvents = {2};
    FinishTrackMarquee(app, project, clips, 90.0f, 5.0f, 170.0f, 25.0f, false);
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{0, 1, 3})) << "covered clips and the linked group";
    EXPECT_EQ(app.primaryEventIndex, 0);
    FinishTrackMarquee(app, project, clips, 90.0f, 5.0f, 170.0f, 25.0f, true);
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{0, 1})) << "Alt: without linked groups";
    FinishTrackMarquee(app, project, clips, 200.0f, 50.0f, 204.0f, 53.0f, false);
    EXPECT_TRUE(app.selectedEvents.empty()) << "5 px or less is a click on empty space";
    EXPECT_EQ(app.primaryEventIndex, -1);
    FinishTrackMarquee(app, project, clips, 90.0f, 65.0f, 500.0f, 95.0f, false);
    EXPECT_TRUE(app.selectedEvents.empty()) << "a layer without its event selects nothing";
    EXPECT_FALSE(app.marqueeActive);
    app.linkedGroups.clear();
}
