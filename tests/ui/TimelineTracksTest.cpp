// The track region through headless frames: Ctrl-click solo on a clip and its end, a plain click without
// ready blocks, the fade drag of a placed Clip with its reload and one undo snapshot, the right-click menu,
// the group header toggle, a real sox-made file's summary, the draw commands of a dense frame, the vertices
// of a frame against the plain draw's, and frames drawn while a thread appends render blocks.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/DroppedSounds.h"
#include "audio/AudioEngine.h"
#include "audio/PeakSummary.h"
#include "audio/WaveformPeaks.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "support/ImGuiHarness.h"
#include "support/TempDir.h"
#include "tests/app/CommandFixtures.h"
#include "tests/ui/TimelinePanelHarness.h"
#include "ui/timeline/Timeline.h"
#include "ui/timeline/TimelineTracks.h"
#include "ui/timeline/TimelineViewState.h"

namespace {

using timeline_panel_test::DrawPanel;
using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

// Fixture over the process-wide AppState, Project and AudioEngine, which it holds by reference, so
// whatever a test changes there outlives the test. A test adds layers, draws panel frames through
// `draw`, then reads what the last frame left behind to find where to click.
class TimelineTracksTest : public ::testing::Test {
protected:
    // The reset comes first, since the lines after it set values of their own on top. The view
    // spans 0 to 30 s of a 60 s project, so a clip starting before 30 s falls inside it without
    // scrolling. The closing frame gives each test a panel that has been drawn once.
    void SetUp() override {
        command_test::ResetCommandState();
        project.totalDuration = 60.0f;
        project.fps = 25.0f;
        app.viewStart = 0.0f;
        app.viewDuration = 30.0f;
        app.groupVisible = {true, true, true};
        app.auditionLayerIndex = -1;
        app.lastSoloLayer = -1;
        app.scrollListToLayer = -1;
        app.secondaryEventIndex = -1;
        engine.soloBlock.store(-1);
        engine.playing.store(false);
        ui.Frame(draw);
    }
    // Releases a Ctrl that a test left held and stops solo and playback before the shared state is
    // reset, so that the next test doesn't inherit them.
    void TearDown() override {
        ui.SetModifiers(false, false, false);
        engine.soloBlock.store(-1);
        engine.playing.store(false);
        command_test::ResetCommandState();
    }

    // A built event of `kind` with one layer on track 0 of its group and a block with peaks.
    int32_t AddClipLayer(float time, int32_t kind) {
        // The lines below reach the new block and layer through `back()`, so the helper relies on
        // the built event's block and layer being last in their lists. The return value is the
        // event's index, not the layer's.
        const int32_t e = command_test::AddBuiltEvent(time, kind, 1);
        RenderBlock& block = engine.blocks.back();
        block.overview.Write().peaks.fill(0.5f);
        block.greatestPeak = 0.5f;
        block.seamCount = 0;
        project.results.back().groupTrack = 0;
        project.results.back().duration = 3.0f;
        // Set back to 1 on each call, so a test that spreads layers over several tracks has to
        // raise `usedTracks` after its last call.
        project.trackGroups[static_cast<size_t>(kKindGroups[kind])].usedTracks = 1;
        engine.blocksReady.store(true);
        engine.cacheVersion.fetch_add(1);
        return e;
    }

    // Finds the layer's clip in the region the last frame recorded, or returns null if that frame
    // did not draw it. The pointer leads into that record, so copy the clip before drawing again
    // if it is still needed.
    const DrawnClip* ClipOf(int32_t layer) const {
        for (const DrawnClip& c : TrackRegionOfLastFrame().clips) {
            if (c.layer == layer) return &c;
        }
        return nullptr;
    }
    // Floored to whole pixels, as a mouse position would be: a clip from x 100 to 181 gives 140,
    // not 140.5.
    ImVec2 Middle(const DrawnClip& c) const { return ImVec2(std::floor((c.x0 + c.x1) * 0.5f), std::floor(c.y + c.h * 0.5f)); }

    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    ImGuiHarness ui{kDisplay};
    UILayout layout = LayoutFor(kDisplay);
    // The lambda reads `layout` through `this` at each call, so a test that changed the layout
    // would see it in its next frame.
    ImGuiHarness::DrawFn draw = [this] { DrawPanel(layout); };
};

}  // namespace

TEST_F(TimelineTracksTest, CtrlClickSolosTheClipAndASecondEndsTheSoloWhilePlaybackGoesOn) {
    AddClipLayer(2.0f, kKindSpot);
    const int32_t e = AddClipLayer(8.0f, kKindSpot);
    // The second clip is the one soloed, so the expected block 1 differs from both the idle value
    // -1 and a default of 0.
    const int32_t layer = 1;
    ui.Frame(draw);
    const DrawnClip* c = ClipOf(layer);
    ASSERT_NE(c, nullptr) << "the layer is drawn in its row";
    const ImVec2 at = Middle(*c);

    ui.SetModifiers(true, false, false);
    ui.Click(at, draw);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{e});
    EXPECT_EQ(engine.soloBlock.load(), 1);
    EXPECT_EQ(app.auditionLayerIndex, layer);
    EXPECT_EQ(app.lastSoloLayer, layer);
    // Solo starts from the layer's beginning, not from the place clicked, although the click lands
    // in the middle of the clip.
    EXPECT_FLOAT_EQ(app.playheadTime, project.results[1].startTime);
    EXPECT_TRUE(app.isPlaying);
    EXPECT_TRUE(engine.playing.load());
    EXPECT_EQ(app.secondaryEventIndex, e);
    EXPECT_EQ(app.scrollListToLayer, layer);

    // Ctrl is still held from the first click. The saved point is used again rather than `c`,
    // because frames have been drawn since that pointer was taken.
    ui.Click(at, draw);
    EXPECT_EQ(engine.soloBlock.load(), -1);
    EXPECT_EQ(app.auditionLayerIndex, -1);
    // Ending the solo clears the audition index but keeps `lastSoloLayer`, which still names the
    // layer soloed last.
    EXPECT_EQ(app.lastSoloLayer, layer);
    EXPECT_TRUE(app.isPlaying) << "playback goes on";
}

TEST_F(TimelineTracksTest, CtrlClickWithBlocksNotReadyOnlySelects) {
    const int32_t e = AddClipLayer(8.0f, kKindSpot);
    ui.Frame(draw);
    // Has to follow AddClipLayer, which sets the flag to true. The frame above was drawn with
    // blocks ready, so the clip's place is known, and only the click meets the unready state.
    engine.blocksReady.store(false);
    const DrawnClip* c = ClipOf(0);
    ASSERT_NE(c, nullptr);
    ui.SetModifiers(true, false, false);
    ui.Click(Middle(*c), draw);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{e});
    EXPECT_EQ(engine.soloBlock.load(), -1);
    EXPECT_FALSE(app.isPlaying);
}

TEST_F(TimelineTracksTest, ClickingEmptyTrackAreaClearsAndAMarqueeSelectsCoveredClips) {
    const int32_t a = AddClipLayer(4.0f, kKindSpot);
    const int32_t b = AddClipLayer(10.0f, kKindSpot);
    ui.Frame(draw);
    // Copies, because the drag and the click below draw frames of their own and still need these
    // positions afterwards.
    const DrawnClip ca = *ClipOf(0);
    const DrawnClip cb = *ClipOf(1);
    // The drag starts on bare track 30 px before the first clip and stops 5 px inside the second,
    // so a clip that is only partly covered must be selected too.
    ui.Drag(0, ImVec2(ca.x0 - 30.0f, ca.y + 2.0f), ImVec2(cb.x0 + 5.0f, cb.y + 10.0f), 4, draw);
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{a, b}));
    EXPECT_FALSE(app.marqueeActive);
    // The second clip ends at 13 s of a 30 s view and nothing follows it, so this point is empty
    // track.
    ui.Click(ImVec2(cb.x1 + 60.0f, cb.y + 5.0f), draw);
    EXPECT_TRUE(app.selectedEvents.empty());
}

TEST_F(TimelineTracksTest, RightClickOpensTheClipMenu) {
    const int32_t e = AddClipLayer(8.0f, kKindSpot);
    ui.Frame(draw);
    const DrawnClip* c = ClipOf(0);
    ASSERT_NE(c, nullptr);
    ui.Click(Middle(*c), draw, 1);
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{e});
    // The two flags make ImGui look for any open popup at any level. Without them the name would
    // be hashed against the current window, and no panel window is current between frames.
    EXPECT_TRUE(ImGui::IsPopupOpen("##wfEventCtx", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel));
}

TEST_F(TimelineTracksTest, AHeaderClickHidesItsGroupAndTheCollapsedStripShowsItAgain) {
    AddClipLayer(8.0f, kKindSpot);
    ui.Frame(draw);
    const TrackRegionFrame& region = TrackRegionOfLastFrame();
    ASSERT_EQ(region.lay.header[kGroupFxA], TrackHeader::Shown);
    const TimelineLayout& lay = TimelineLayoutOfLastFrame();
    const ImVec2 header(lay.labelLeft + lay.labelWidth * 0.5f, region.lay.headerY[kGroupFxA] + 4.0f);
    ui.Click(header, draw);
    EXPECT_FALSE(app.groupVisible[kGroupFxA]);
    // One more frame lays the region out with the group already hidden, before its header state
    // and clip list are read.
    ui.Frame(draw);
    EXPECT_EQ(TrackRegionOfLastFrame().lay.header[kGroupFxA], TrackHeader::Collapsed);
    EXPECT_TRUE(TrackRegionOfLastFrame().clips.empty()) << "its layers are not drawn";
    // The height is read again because hiding the group changes the layout, while the label column
    // keeps its x.
    ui.Click(ImVec2(header.x, TrackRegionOfLastFrame().lay.headerY[kGroupFxA] + 4.0f), draw);
    EXPECT_TRUE(app.groupVisible[kGroupFxA]);
}

namespace {

// A 3 s WAV: 1 s tone, 1 s silence, 1 s tone, made by sox.
std::string SoxToneSilenceTone(const std::string& folder) {
    const std::string path = folder + "/tone-gap-tone.wav";
    // `-D` turns off sox's dither, whose noise would keep the silent second from being exact zeros
    // at 16 bits. Each `:` starts a new effects chain, and the three outputs follow one another in
    // the one file.
    const std::string command = "sox -D -n -r 48000 -c 1 -b 16 '" + path +
                                "' synth 1 sine 440 vol 0.8 : synth 1 sine 0 vol 0 : synth 1 sine 440 vol 0.8 2>/dev/null";
    // An empty path reports failure, for instance where sox is not installed, and the caller
    // asserts on it.
    return std::system(command.c_str()) == 0 ? path : std::string();
}

}  // namespace

TEST_F(TimelineTracksTest, ASoxFilePlacedAsAClipHasASilentMiddleThirdAndAFadeDragReloadsIt) {
    TempDir dir;
    const std::string path = SoxToneSilenceTone(dir.path());
    ASSERT_FALSE(path.empty()) << "sox made the file";
    app.playheadTime = 2.0f;
    ASSERT_EQ(PlaceDroppedClips(app, project, engine, {path}), 1);
    LoadWaveformPeaks(path.c_str());
    const std::shared_ptr<const WaveformPeaks> wave = FindWaveformPeaks(path);
    ASSERT_TRUE(wave);
    ASSERT_EQ(wave->peaks.size(), 600u);
    // 600 bins over 3 s make 200 bins a second, so bins 200 to 399 are the silent second, and bins
    // 100 and 500 below lie in the middle of the two tones. The comparison is exact on purpose.
    for (size_t i = 200; i < 400; ++i) ASSERT_EQ(wave->peaks[i], 0.0f) << "bin " << i;
    EXPECT_GT(wave->peaks[100], 0.5f) << "the tone";
    EXPECT_GT(wave->peaks[500], 0.5f);
    ASSERT_EQ(project.results.size(), 1u);
    EXPECT_GT(project.trackGroups[kGroupFxA].usedTracks, 0);

    ui.Frame(draw);
    const DrawnClip* c = ClipOf(0);
    ASSERT_NE(c, nullptr);
    const DrawnClip clip = *c;
    // The fade-out grab of a 0.05 s fade: the top-right 10 px of the clip's upper part.
    const size_t undo = GetUndoHistory().undoStack.size();
    const int32_t version = engine.cacheVersion.load();
    // Taken before the drag, as the expected fade is measured back from this end.
    const float layerEnd = project.results[0].startTime + project.results[0].duration;
    ui.Drag(0, ImVec2(clip.x1 - 4.0f, clip.y + 3.0f), ImVec2(clip.x1 - 40.0f, clip.y + 3.0f), 4, draw);
    ui.Frame(draw);
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 1) << "one snapshot for the gesture";
    const Event& e = project.events[0];
    const TimelineLayout& lay = TimelineLayoutOfLastFrame();
    const TimelineTrackArea area{lay.trackLeft, lay.trackWidth};
    // The fade runs from where the pointer was released to the layer's end: with an end at 5.0 s
    // and a release at 4.2 s it would be 0.8 s. The tolerance of 0.05 s below allows for pixel
    // rounding.
    const float expected = layerEnd - TimelineXToTime(app, area, clip.x1 - 40.0f);
    EXPECT_NEAR(e.clipFadeOut, expected, 0.05f);
    EXPECT_NEAR(project.results[0].fadeOut, e.clipFadeOut, 1e-4f) << "the reloaded layer takes the event's fade";
    EXPECT_NE(engine.cacheVersion.load(), version) << "the Clip was rendered again";
    EXPECT_EQ(app.layerDragIndex, -1);
}

TEST_F(TimelineTracksTest, TheDenseFrameStaysUnderTwoThousandDrawCommands) {
    // 400 clips of every kind over 12 tracks, Fill envelopes, seams, fades, a selection and a solo.
    for (int32_t i = 0; i < 400; ++i) {
        // 7 kinds and 4 tracks share no factor, so each pairing of kind and track comes up within
        // 28 clips. The last clip starts at 0.2 + 0.07 * 399 = 28.13 s, still inside the view.
        const int32_t kind = i % 7;
        AddClipLayer(0.2f + 0.07f * static_cast<float>(i), kind);
        LayerResult& l = project.results.back();
        l.groupTrack = i % 4;
        l.fadeIn = 0.3f;
        RenderBlock& block = engine.blocks.back();
        block.seamCount = 2;
        BlockSeams& seams = block.seams.Write();
        seams.seamTimes[0] = 0.3f;
        seams.seamTimes[1] = 0.6f;
        seams.seamLengths[0] = seams.seamLengths[1] = 0.05f;
        block.hasFillGain = kind == kKindFill;
        std::array<float, 128>& fillGain = block.shapes.Write().fillGain;
        for (size_t k = 0; k < fillGain.size(); ++k) fillGain[k] = 0.5f + 0.4f * std::sin(0.1f * static_cast<float>(k));
    }
    // After the loop, since AddClipLayer puts `usedTracks` back to 1 each time.
    for (TrackGroup& g : project.trackGroups) g.usedTracks = 4;
    app.selectedEvents = {3, 40};
    app.auditionLayerIndex = 7;
    app.showSpectralHeatmap = true;
    ui.Frame(draw);
    ui.Frame(draw);
    // Guards the limit below: a frame that drew few clips would pass it without showing anything.
    EXPECT_GT(TrackRegionOfLastFrame().clips.size(), 300u);
    int commands = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    // Sums over each draw list of the frame, so the limit covers the whole panel and not the
    // tracks alone.
    for (int l = 0; l < data->CmdListsCount; ++l) commands += data->CmdLists[l]->CmdBuffer.Size;
    EXPECT_LT(commands, 2000);
    app.showSpectralHeatmap = false;
}

// Every vertex of the last frame's draw lists, in order.
std::vector<ImDrawVert> FrameVertices() {
    // A copy, because ImGui reuses its draw lists for the next frame. At least one frame must have
    // been drawn, as the draw data is not checked for null.
    std::vector<ImDrawVert> out;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

TEST_F(TimelineTracksTest, TheFrameWritesTheSameVerticesAsThePlainDraw) {
    // Clips of every kind from under a pixel to a few hundred wide, with fades, seams, Fill envelopes and
    // Clip summaries: the first frame works columns and ribbons out, the second takes them from what it
    // kept, and the plain draw (ImGui's polylines, every bin scanned) writes the very same vertices.
    std::srand(7);
    auto unit = [] { return static_cast<float>(std::rand()) / static_cast<float>(RAND_MAX); };
    auto summary = std::make_shared<WaveformPeaks>();
    summary->duration = 6.0f;
    summary->peaks.resize(1200);
    for (float& p : summary->peaks) p = unit();
    // The pyramid is built from the peaks, so they have to be filled first, and both are complete
    // before the cache receives the summary.
    BuildPeakPyramid(summary->peaks.data(), static_cast<int32_t>(summary->peaks.size()), summary->summary);
    GetWaveformPeakCache().Insert("/sounds/vertices-clip.wav", summary);
    for (int32_t i = 0; i < 120; ++i) {
        const int32_t kind = i % 7;
        const int32_t e = AddClipLayer(0.3f + 0.23f * static_cast<float>(i), kind);
        if (kind == kKindClip) SetEventPinnedFile(project.events[static_cast<size_t>(e)], "/sounds/vertices-clip.wav", nullptr);
        LayerResult& l = project.results.back();
        l.groupTrack = i % 4;
        // Every fifth layer lasts 0.02 to 0.07 s, the others 0.2 to 6.2 s. Each fade below takes
        // at most 40% of the duration, so the two together never exceed 80% and cannot cross.
        l.duration = i % 5 == 0 ? 0.02f + 0.05f * unit() : 0.2f + 6.0f * unit();
        l.sourceOffset = unit();
        l.fadeIn = unit() * 0.4f * l.duration;
        l.fadeOut = unit() * 0.4f * l.duration;
        RenderBlock& block = engine.blocks.back();
        for (float& p : block.overview.Write().peaks) p = unit();
        block.seamCount = 2;
        BlockSeams& seams = block.seams.Write();
        seams.seamTimes[0] = 0.3f;
        seams.seamTimes[1] = 0.6f;
        seams.seamLengths[0] = seams.seamLengths[1] = 0.05f;
        // Fill blocks whose index divides by 3 keep the flag off although their gains are written
        // below, so Fill clips are drawn both with and without an envelope.
        block.hasFillGain = kind == kKindFill && i % 3 != 0;
        for (float& g : block.shapes.Write().fillGain) g = unit();
    }
    for (TrackGroup& g : project.trackGroups) g.usedTracks = 4;
    app.selectedEvents = {3, 40};
    app.showSpectralHeatmap = true;
    ui.Frame(draw);
    const std::vector<ImDrawVert> first = FrameVertices();
    ui.Frame(draw);
    const std::vector<ImDrawVert> kept = FrameVertices();
    // A process-wide switch, on for this one frame only. It goes off, and the heatmap flag and
    // peak cache are put back, before the first ASSERT, which would leave the test early and skip
    // them.
    SetTrackDrawLiteral(true);
    ui.Frame(draw);
    SetTrackDrawLiteral(false);
    const std::vector<ImDrawVert> plain = FrameVertices();
    app.showSpectralHeatmap = false;
    ClearWaveformPeakCache();
    EXPECT_GT(TrackRegionOfLastFrame().clips.size(), 60u);
    ASSERT_EQ(first.size(), plain.size());
    ASSERT_EQ(kept.size(), plain.size());
    for (size_t k = 0; k < plain.size(); ++k) {
        // Compares bytes rather than floats, so even 0.0 against -0.0 counts as a difference. The
        // size checks above keep the indices in range.
        ASSERT_EQ(std::memcmp(&first[k], &plain[k], sizeof(ImDrawVert)), 0) << "vertex " << k;
        ASSERT_EQ(std::memcmp(&kept[k], &plain[k], sizeof(ImDrawVert)), 0) << "vertex " << k;
    }
}

TEST_F(TimelineTracksTest, FramesDrawWhileABuildAppendsBlocks) {
    // A build job publishing layers one by one; the list is not reserved, so appends reallocate it.
    for (int32_t i = 0; i < 40; ++i) AddClipLayer(0.5f * static_cast<float>(i), kKindSpot);
    // AddClipLayer left the flag true. With it off and the job marked busy and live, the frames
    // have to rely on the blocks published so far.
    engine.blocksReady.store(false);
    app.busyJob.busy.store(true);
    app.busyJob.liveOnTimeline = true;
    app.busyJob.incremental = false;
    engine.renderedCount.store(40);
    std::atomic<bool> stop{false};
    std::thread builder([&] {
        // Each layer takes a moment to render, then its block is appended under the engine mutex.
        for (int32_t n = 0; n < 400 && !stop.load(); ++n) {
            RenderBlock block;
            block.resultIndex = n % 40;
            block.overview.Write().peaks.fill(0.25f);
            {
                std::lock_guard<std::mutex> lock(engine.mutex);
                // The block is appended before the count is stored, both under the lock, so the
                // count never runs ahead of the list.
                engine.blocks.push_back(std::move(block));
                engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
            }
            // Sleeps with the mutex released, so the drawing thread can take it between appends.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    int drawn = 0;
    // No ASSERT belongs between the thread's start and its join: an early return would destroy a
    // joinable `std::thread`, which ends the process.
    for (int f = 0; f < 40; ++f) {
        ui.Frame(draw);
        drawn += static_cast<int>(TrackRegionOfLastFrame().clips.size());
    }
    stop.store(true);
    builder.join();
    app.busyJob.busy.store(false);
    app.busyJob.liveOnTimeline = false;
    engine.renderedCount.store(0);
    EXPECT_GT(drawn, 0) << "layers with published blocks were drawn while the list grew";
    ui.Frame(draw);
    // Clips follow layers, not blocks: the list may have grown from 40 to 440 entries, yet each of
    // the 40 layers is drawn once.
    EXPECT_EQ(TrackRegionOfLastFrame().clips.size(), 40u);
}
