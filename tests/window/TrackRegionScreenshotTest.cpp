// Screenshots of the real window's track region: a dense project with FX B hidden, Clip waveforms from a
// sox-made file (tone, silence, tone) with fade handles, Fill ribbons, splice marks, a selected and a solo
// clip; and a live render's pending colour with the drop marker of sound files dragged over the
// window (an incremental build's busy view covers the window, so the live render shows it). The PNG files land in the test output folder for a look; the checks find the silent middle of
// the Clip and the pending colour where they belong.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/AppState.h"
#include "app/DroppedSounds.h"
#include "app/Theme.h"
#include "audio/AudioEngine.h"
#include "audio/WaveformPeaks.h"
#include "builder/Tracks.h"
#include "model/EventCurves.h"
#include "model/EditingFixtures.h"
#include "model/Project.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelineTracks.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

std::string SoxFile(const std::string& folder) {
    const std::string path = folder + "/tone-gap-tone.wav";
    const std::string command = "sox -D -n -r 48000 -c 1 -b 16 '" + path +
                                "' synth 1 sine 330 vol 0.8 : synth 1 sine 0 vol 0 : synth 1 sine 330 vol 0.8 2>/dev/null";
    return std::system(command.c_str()) == 0 ? path : std::string();
}

// Layers of every kind over four tracks of each group, each with a block: peaks shaped like a decaying
// hit, two seams, and a fill envelope for Fill layers.
void AddDenseLayers(Project& project, AudioEngine& engine) {
    for (int32_t i = 0; i < 84; ++i) {
        const int32_t kind = i % 7;
        if (kind == kKindClip || kind == kKindBed) continue;  // a Bed would follow its (empty) file list
        const int32_t e = AddEvent(project, 4.0f + 0.33f * static_cast<float>(i), kind, 0.1f + 0.01f * static_cast<float>(i));
        project.events[static_cast<size_t>(e)].duration = 2.5f;
        LayerResult l = editing_test::MakeLayer(e, project.events[static_cast<size_t>(e)].time);
        l.duration = 1.5f + 0.4f * static_cast<float>(i % 4);
        l.group = EventGroupIndex(project.events[static_cast<size_t>(e)]);
        l.weight = static_cast<float>(i % 10) / 10.0f;
        l.fadeIn = 0.2f;
        l.fadeOut = 0.4f;
        RenderBlock block;
        block.resultIndex = static_cast<int32_t>(project.results.size());
        block.resultKey = static_cast<uint32_t>(l.id);
        block.eventIndex = e;
        for (size_t k = 0; k < block.overview->peaks.size(); ++k) {
            const float x = static_cast<float>(k) / 2048.0f;
            block.overview.Write().peaks[k] = std::exp(-3.0f * x) * (0.6f + 0.4f * std::sin(60.0f * x) * std::sin(7.0f * x));
        }
        block.greatestPeak = 1.0f;
        block.seamCount = 2;
        BlockSeams& seams = block.seams.Write();
        seams.seamTimes[0] = 0.35f;
        seams.seamTimes[1] = 0.7f;
        seams.seamLengths[0] = seams.seamLengths[1] = 0.08f;
        block.hasFillGain = kind == kKindFill;
        for (size_t k = 0; k < block.shapes->fillGain.size(); ++k) {
            block.shapes.Write().fillGain[k] = 0.6f + 0.5f * std::sin(0.2f * static_cast<float>(k));
        }
        engine.blocks.push_back(std::move(block));
        project.results.push_back(std::move(l));
    }
    AssignTracks(project);
    engine.blockFadeIns.resize(engine.blocks.size(), 0.04f);
    engine.blockFadeOuts.resize(engine.blocks.size(), 0.05f);
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
    engine.cacheVersion.fetch_add(1);
    engine.blocksReady.store(true);
    project.hasResults = true;
    // The injected blocks are the cache: no re-render of it.
    GetAppState().busyJob.renderCacheStale.store(false);
}

bool Near(const FramePixels& f, int x, int y, uint32_t packed, int tolerance) {
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) return false;
    const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
    const int want[3] = {static_cast<int>(packed & 0xFF), static_cast<int>((packed >> 8) & 0xFF),
                         static_cast<int>((packed >> 16) & 0xFF)};
    for (int c = 0; c < 3; ++c) {
        if (std::abs(p[c] - want[c]) > tolerance) return false;
    }
    return true;
}

// Brightest red+green+blue over a column of a clip's row: the waveform's white shows as bright pixels.
int Brightest(const FramePixels& f, int x, int y0, int y1) {
    int best = 0;
    for (int y = y0; y < y1; ++y) {
        if (x < 0 || y < 0 || x >= f.width || y >= f.height) continue;
        const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
        best = std::max(best, p[0] + p[1] + p[2]);
    }
    return best;
}

class TrackRegionScreenshotTest : public ::testing::Test {
protected:
    void TearDown() override {
        AppState& app = GetAppState();
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        app.auditionLayerIndex = -1;
        app.groupVisible = {true, true, true};
        app.dragHasAudio = false;
        app.busyJob.busy.store(false);
        app.busyJob.liveOnTimeline = false;
        GetAudioEngine().renderedCount.store(0);
    }
};

}  // namespace

TEST_F(TrackRegionScreenshotTest, DenseTracksWithClipWaveformRibbonsSplicesSelectionAndSolo) {
    TempDir dir;
    const std::string wav = SoxFile(dir.path());
    ASSERT_FALSE(wav.empty()) << "sox made the file";
    const std::string png = TestOutputDir() + "/timeline-tracks.png";
    int32_t clipLayer = -1;
    WindowScreenshot shot = CaptureProgramWindow(png, 4, [&] {
        Project& project = GetProject();
        AppState& app = GetAppState();
        AudioEngine& engine = GetAudioEngine();
        project.totalDuration = 40.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 36.0f;
        app.playheadTime = 1.0f;
        PlaceDroppedClips(app, project, engine, {wav});
        clipLayer = 0;
        LoadWaveformPeaks(wav.c_str());
        AddDenseLayers(project, engine);
        app.groupVisible[kGroupFxB] = false;
        app.selectedEvents = {3, 10};
        app.primaryEventIndex = 3;
        app.auditionLayerIndex = 5;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    const TrackRegionFrame& region = TrackRegionOfLastFrame();
    EXPECT_EQ(region.lay.header[kGroupFxB], TrackHeader::Collapsed);
    const DrawnClip* clip = nullptr;
    for (const DrawnClip& c : region.clips) {
        if (c.layer == clipLayer) clip = &c;
    }
    ASSERT_NE(clip, nullptr) << "the Clip is drawn";
    // Thirds of the 3 s Clip: tone, silence, tone. The middle third shows only the thin centre line.
    const float third = (clip->x1 - clip->x0) / 3.0f;
    const int y0 = static_cast<int>(clip->y) + 2;
    const int y1 = static_cast<int>(clip->y + clip->h) - 2;
    const int toneRows = static_cast<int>(clip->h * 0.25f);
    // The body's own brightness, at the top of the silent third; the waveform's band is brighter.
    const int body = Brightest(shot.frame, static_cast<int>(clip->x0 + third * 1.5f), y0, y0 + 1);
    int toneTall = 0;
    int silentTall = 0;
    for (int x = static_cast<int>(clip->x0 + third * 0.3f); x < static_cast<int>(clip->x0 + third * 0.7f); ++x) {
        int bright = 0;
        for (int y = y0; y < y1; ++y) bright += Brightest(shot.frame, x, y, y + 1) > body + 30 ? 1 : 0;
        toneTall += bright > toneRows ? 1 : 0;
    }
    for (int x = static_cast<int>(clip->x0 + third * 1.3f); x < static_cast<int>(clip->x0 + third * 1.7f); ++x) {
        int bright = 0;
        for (int y = y0; y < y1; ++y) bright += Brightest(shot.frame, x, y, y + 1) > body + 30 ? 1 : 0;
        silentTall += bright > toneRows ? 1 : 0;
    }
    EXPECT_GT(toneTall, 3) << "the first third is loud; clip " << clip->x0 << ".." << clip->x1 << " at " << clip->y
                           << " h " << clip->h << ", brightest " << Brightest(shot.frame, static_cast<int>(clip->x0 + third * 0.5f), y0, y1);
    EXPECT_EQ(silentTall, 0) << "the middle third is silent";
}

TEST_F(TrackRegionScreenshotTest, PendingColourOfALiveRenderAndTheDropMarker) {
    const std::string png = TestOutputDir() + "/timeline-tracks-pending.png";
    WindowScreenshot shot = CaptureProgramWindow(png, 4, [&] {
        Project& project = GetProject();
        AppState& app = GetAppState();
        AudioEngine& engine = GetAudioEngine();
        project.totalDuration = 40.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 36.0f;
        app.playheadTime = 12.0f;
        AddDenseLayers(project, engine);
        // A render that shows layers on the timeline as they come: 40 rendered, blocks not ready yet.
        engine.blocksReady.store(false);
        engine.renderedCount.store(40);
        engine.blockCount.store(40);
        app.busyJob.busy.store(true);
        app.busyJob.liveOnTimeline = true;
        app.dragHasAudio = true;
    });
    ASSERT_TRUE(shot.ok) << shot.error;
    const TrackRegionFrame& region = TrackRegionOfLastFrame();
    ASSERT_FALSE(region.clips.empty());
    int pending = 0;
    for (const DrawnClip& c : region.clips) {
        const int x = static_cast<int>((c.x0 + c.x1) * 0.5f);
        const int y = static_cast<int>(c.y) + 1;
        pending += Near(shot.frame, x, y, ColTextFaint(), 40) ? 1 : 0;
    }
    EXPECT_GT(pending, 0) << "layers without a block show in the pending colour";
}
