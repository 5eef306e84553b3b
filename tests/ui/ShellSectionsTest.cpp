/*
 * Checks the title bar's tab strip, the video area and the toolbar by drawing them through an
 * ImGui harness, moving a simulated pointer over them and then reading state, tooltips, draw data
 * and files back. Widgets are mostly found by sweeping the pointer along a row and recording what
 * it hovers, so the tests learn positions from what was drawn; the preset popup is found through
 * the rectangles the toolbar records. The app state, project, audio engine, video player and
 * library list are shared by the whole process, so the fixtures reset what they touch before and
 * after a test. State changes become visible to a check only after another frame is drawn, hence
 * the frame calls between an action and its expectation.
 */
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/DrawUI.h"
#include "app/MainSections.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "audio/AudioEngine.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "app/ToolbarHitRects.h"
#include "presets/PresetLists.h"
#include "presets/RecipePreview.h"
#include "support/ImGuiHarness.h"
#include "tests/app/CommandFixtures.h"
#include "tests/presets/PresetFixtures.h"

namespace fs = std::filesystem;

namespace {

// The toolkit keeps a tooltip's window after it was last shown, so finding it by name is not
// enough: Active tells whether the latest frame drew it. Before the first tooltip of a context the
// lookup gives null, which counts as not shown.
bool TooltipShown() {
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return tooltip && tooltip->Active;
}
// The shown tooltip is as wide as its text.
bool TooltipSays(const char* text) {
    // Only the width is compared, so two texts of equal width cannot be told apart. The toolkit
    // measures a window's content one frame late, which is why callers draw at least two frames
    // after moving the pointer.
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return tooltip && tooltip->Active && tooltip->ContentSize.x == ImGui::CalcTextSize(text).x;
}

// A stretch of a row where the pointer hovers one item.
struct Segment {
    // Both ends are pointer positions that hit the item, not its true edges, which lie up to one
    // sampling step further out. An item hit by a single sample has left equal to right.
    float left = 0.0f;
    float right = 0.0f;
    ImGuiID id = 0;
    float Centre() const { return 0.5f * (left + right); }
};

// Moves the pointer along the row at `y` in steps of `step` and records which item it hovers.
std::vector<Segment> HoverSegments(ImGuiHarness& ui, const ImGuiHarness::DrawFn& draw, float y, float x0, float x1,
                                   float step = 2.0f) {
    // Draws one frame per sample, so a sweep also runs whatever the draw function does on hover.
    // The result is in order of x, and a position that hovers nothing adds nothing.
    std::vector<Segment> out;
    for (float x = x0; x < x1; x += step) {
        ui.MoveMouse(ImVec2(x, y));
        ui.Frame(draw);
        const ImGuiID id = ImGui::GetCurrentContext()->HoveredId;
        if (id == 0 || ImGui::GetCurrentContext()->HoveredIdDisabled) continue;  // disabled items take no press
        // A sample extends the last stretch only if it follows directly on it; the 0.5 absorbs
        // rounding. With step 2, a hit at 12 after one at 10 extends it, as 10 >= 9.5, while a hit
        // at 14 after a miss at 12 starts a new stretch even for the same id, as 10 < 11.5.
        if (!out.empty() && out.back().id == id && out.back().right >= x - step - 0.5f) {
            out.back().right = x;
        } else {
            out.push_back({x, x, id});
        }
    }
    // Parks the pointer off the window so that no hover or tooltip leaks into the next check. No
    // frame is drawn here, so the toolkit takes this in with the caller's next one.
    ui.MoveMouse(ImVec2(-100.0f, -100.0f));
    return out;
}

// Returns the shared state that these tests change to a known start. It leaves launcherSuppressed
// set, which suits a test about to draw; each fixture's TearDown clears that flag after calling
// this, and the reverse order would leave it set for other tests.
void ResetSections() {
    command_test::ResetCommandState();
    AppState& app = GetAppState();
    app.sidePanelTab = kTabEvents;
    app.unsavedCardOpen = 0;
    app.updateAvailable.store(false);
    app.updateInfo.reset();
    app.dismissedUpdateVersion.clear();
    app.missingSources.clear();
    app.toolbarAnimating = false;
    app.showLauncher = false;
    app.launcherSuppressed = true;  // the launcher would cover the window on the first frame
    app.dragHasAudio = app.dragHasVideo = false;
    app.videoUnloadRequested = false;
    app.droppedVideoPath.clear();
    app.openFileHook = nullptr;
    GetVideoPlayer() = VideoPlayer{};
    GetPalette() = Palette{};
}

// Frames until the strip's labels have settled (the fraction snaps within a second).
void Settle(ImGuiHarness& ui, const ImGuiHarness::DrawFn& draw) { ui.Frames(90, draw); }

// Draws the whole window through DrawUI, since the strip's width depends on the rest of the title
// bar. A test makes its own harness, because the window size is part of what is tested.
class TabStripTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSections(); }
    void TearDown() override {
        ResetSections();
        GetAppState().launcherSuppressed = false;
    }

    // The six tab buttons, left to right: Events, Trace, Mixer, Library, Export, Settings.
    std::vector<Segment> Tabs(ImGuiHarness& ui) {
        // The sweep starts at titleDragEnd, a value written when the title bar is drawn, so the
        // strip must have been drawn and settled before this is called.
        const AppState& app = GetAppState();
        const float W = ImGui::GetIO().DisplaySize.x;
        std::vector<Segment> all = HoverSegments(ui, DrawUI, app.titleBarHeight * 0.5f, app.titleDragEnd - 4.0f, W, 2.0f);
        EXPECT_GE(all.size(), 6u);
        // The sweep begins 4 points left of the strip and may catch items that are not tabs. The
        // tabs come last on the row, so everything before the final six is dropped: of eight
        // stretches the first two go.
        if (all.size() > 6) all.erase(all.begin(), all.end() - 6);
        return all;
    }
};

}  // namespace

// The labels' width depends on the font, so it is measured first in a wide window; the later
// window sizes are then derived from it, one just too narrow and one with known room to spare.
TEST_F(TabStripTest, LabelsCollapseToIconsWhenTheyNoLongerFitAndWhenTheCardOpens) {
    AppState& app = GetAppState();
    float labelled = 0.0f;  // the strip's width with labels
    float left = 0.0f;      // the title bar's left group ends here
    {
        ImGuiHarness ui(ImVec2(1280.0f, 720.0f));
        Settle(ui, DrawUI);
        EXPECT_FALSE(app.toolbarAnimating);
        // The strip runs from the end of the drag area to a 12 point margin at the window's right
        // edge, so its width is what remains of 1280 after both are taken off.
        labelled = 1280.0f - 12.0f - app.titleDragEnd;
        left = app.titleDragStart;
        const std::vector<Segment> tabs = Tabs(ui);
        ASSERT_EQ(tabs.size(), 6u);
        // An icon-only tab is about as wide as the title bar is high, so anything beyond one and a
        // half times that must hold a label too.
        EXPECT_GT(tabs[0].right - tabs[0].left, 1.5f * app.titleBarHeight) << "Events shows its label";
        ui.MoveMouse(ImVec2(tabs[0].Centre(), app.titleBarHeight * 0.5f));
        ui.Frames(2, DrawUI);
        EXPECT_FALSE(TooltipShown()) << "a labelled tab needs no tooltip";
    }
    const float iconsOnly = 6.0f * std::round(app.titleBarHeight);
    // If labels took no more room than icons, the two states could not be told apart and the width
    // checks below would prove nothing.
    ASSERT_GT(labelled, iconsOnly);

    {
        // 40 points too narrow for the labels: icons only, from the labelled start.
        const float narrow = std::floor(left + labelled + 12.0f + 16.0f - 40.0f);
        ImGuiHarness small(ImVec2(narrow, 720.0f));
        Settle(small, DrawUI);
        EXPECT_NEAR(app.titleDragEnd, narrow - 12.0f - iconsOnly, 0.5f) << "labels no longer fit";
    }

    // A window with 100 points to spare beyond the labels: labels stay until the card takes 210.
    const float width = std::ceil(left + labelled + 12.0f + 16.0f + 100.0f);
    ImGuiHarness ui(ImVec2(width, 720.0f));
    Settle(ui, DrawUI);
    EXPECT_NEAR(app.titleDragEnd, width - 12.0f - labelled, 0.5f) << "labels fit";
    app.unsavedCardOpen = 1;
    ui.Frame(DrawUI);
    // A single frame is drawn first to catch the animation under way; after settling the flag must
    // be down again, or the app would go on redrawing while idle.
    EXPECT_TRUE(app.toolbarAnimating) << "the collapse keeps the loop drawing";
    Settle(ui, DrawUI);
    EXPECT_FALSE(app.toolbarAnimating);
    EXPECT_NEAR(app.titleDragEnd, width - 12.0f - iconsOnly, 0.5f) << "icons only while the card is open";

    const std::vector<Segment> tabs = Tabs(ui);
    ASSERT_EQ(tabs.size(), 6u);
    const char* names[6] = {"Events", "Trace", "Mixer", "Library", "Export", "Settings"};
    for (int i = 0; i < 6; ++i) {
        // Sampling every 2 points reads a whole-number width up to 3 points short: a tab 27 points
        // wide may be hit 13 times, which spans 24. That is the tolerance used here.
        EXPECT_NEAR(tabs[static_cast<size_t>(i)].right - tabs[static_cast<size_t>(i)].left, std::round(app.titleBarHeight), 3.0f);
        ui.MoveMouse(ImVec2(tabs[static_cast<size_t>(i)].Centre(), app.titleBarHeight * 0.5f));
        ui.Frames(2, DrawUI);
        EXPECT_TRUE(TooltipSays(names[i])) << names[i];
    }
    app.unsavedCardOpen = 0;
    ui.MoveMouse(ImVec2(-100.0f, -100.0f));
    Settle(ui, DrawUI);
    EXPECT_NEAR(app.titleDragEnd, width - 12.0f - labelled, 0.5f) << "labels return when the card closes";
}

TEST_F(TabStripTest, ClicksSwitchTabsAndTraceClearsTheSelection) {
    AppState& app = GetAppState();
    // Three events exist so that the indices 0 and 2 selected further down refer to real ones.
    for (int i = 0; i < 3; ++i) AddEvent(GetProject(), static_cast<float>(i), kKindSpot, 0.5f);
    ImGuiHarness ui;
    Settle(ui, DrawUI);
    const std::vector<Segment> tabs = Tabs(ui);
    ASSERT_EQ(tabs.size(), 6u);
    const float y = app.titleBarHeight * 0.5f;
    // The positions come from one sweep before the first click, so this relies on the strip
    // keeping its layout for the whole test.
    auto click = [&](int onScreen) { ui.Click(ImVec2(tabs[static_cast<size_t>(onScreen)].Centre(), y), DrawUI); };

    click(0);
    EXPECT_EQ(app.sidePanelTab, kTabEvents) << "Events clicked while active stays";
    click(2);
    EXPECT_EQ(app.sidePanelTab, kTabMixer);
    click(2);
    EXPECT_EQ(app.sidePanelTab, kTabEvents) << "the active Mixer tab clicked returns to Events";
    const int expected[6] = {kTabEvents, kTabTrace, kTabMixer, kTabLibrary, kTabExport, kTabSettings};
    // Going back to Events after each tab makes every click start from the same state. Without
    // that, a tab that was already active could toggle back instead of opening, as Mixer does
    // above.
    for (int i = 1; i < 6; ++i) {
        click(i);
        EXPECT_EQ(app.sidePanelTab, expected[i]) << "tab " << i << " on screen";
        click(0);
    }

    app.selectedEvents = {0, 2};
    app.primaryEventIndex = 2;
    click(1);
    EXPECT_EQ(app.sidePanelTab, kTabTrace);
    EXPECT_TRUE(app.selectedEvents.empty()) << "going to Trace clears the selection";
    click(0);
    EXPECT_EQ(app.sidePanelTab, kTabEvents);
    EXPECT_TRUE(app.selectedEvents.empty()) << "going back does not restore it";
}

namespace {

// Vertices drawn in `colour` this frame, over every draw list.
struct Extent {
    // The limits start inverted so that the first vertex replaces both of them. With a count of 0
    // they mean nothing, so callers check the count before using min or max.
    int count = 0;
    ImVec2 min{1e9f, 1e9f};
    ImVec2 max{-1e9f, -1e9f};
};
// Reads the draw data of the last finished frame and yields a count of 0 if there is none. The
// packed colour must match exactly, alpha included, so the transparent outer vertices of
// antialiased shapes are left out. Clipping is not looked at: a clipped vertex still counts.
Extent VerticesOfColour(uint32_t colour, float x0 = -1e9f, float x1 = 1e9f) {
    Extent e;
    ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.col != colour || v.pos.x < x0 || v.pos.x > x1) continue;
            ++e.count;
            e.min = ImVec2(std::min(e.min.x, v.pos.x), std::min(e.min.y, v.pos.y));
            e.max = ImVec2(std::max(e.max.x, v.pos.x), std::max(e.max.y, v.pos.y));
        }
    }
    return e;
}

}  // namespace

TEST_F(TabStripTest, BadgesForAnOfferedUpdateAndMissingSources) {
    AppState& app = GetAppState();
    ImGuiHarness ui;
    Settle(ui, DrawUI);
    const std::vector<Segment> tabs = Tabs(ui);
    ASSERT_EQ(tabs.size(), 6u);
    const uint32_t relink = GetPalette().relink;
    // Draws a frame first so that a state change made just before the call is on screen. The 2
    // points on either side make up for stretch ends that lie inside the real button by up to one
    // sampling step.
    auto near = [&](int onScreen) {
        ui.Frame(DrawUI);
        return VerticesOfColour(relink, tabs[static_cast<size_t>(onScreen)].left - 2.0f,
                                tabs[static_cast<size_t>(onScreen)].right + 2.0f);
    };
    EXPECT_EQ(near(5).count, 0) << "no update offered";
    EXPECT_EQ(near(3).count, 0) << "nothing missing";

    UpdateInfo info;
    info.version = "2.4.0";
    // The bell takes three things together: the flag, the version details and a version other than
    // the dismissed one. Setting the same version as dismissed silences it while the other two
    // still hold.
    app.updateInfo = info;
    app.updateAvailable.store(true);
    EXPECT_GT(near(5).count, 0) << "the bell on the Settings tab";
    app.dismissedUpdateVersion = "2.4.0";
    EXPECT_EQ(near(5).count, 0) << "a dismissed version rings no bell";

    app.missingSources.resize(3);
    const Extent badge = near(3);
    ASSERT_GT(badge.count, 0);
    ImFont* font = ImGui::GetFont();
    // The count is expected at 0.7 of the font size. Its glyph can be no wider than the text
    // measured at that size, with 1 point allowed for rounding, so a second digit would fail the
    // check.
    const ImVec2 three = font->CalcTextSizeA(font->FontSize * 0.7f, FLT_MAX, 0.0f, "3");
    // The stretch's right end is a sample up to 2 points inside the real edge, so the tolerance
    // has to be wider than that step.
    EXPECT_NEAR(badge.max.x, tabs[3].right - 6.0f, 2.5f) << "right-aligned 6 points inside the Library button";
    EXPECT_LE(badge.max.x - badge.min.x, three.x + 1.0f) << "one digit: \"3\"";
    app.missingSources.resize(12);
    const Extent twelve = near(3);
    EXPECT_GT(twelve.max.x - twelve.min.x, badge.max.x - badge.min.x) << "two digits are wider";
}

namespace {

// A marker value, not a real texture. It is compared with the texture id of the draw commands to
// pick out the video frame and is not read through here.
constexpr uintptr_t kFakeTexture = 0x5EED;

// Draws just the video area into a bare host window. The layout starts out without a video;
// LoadFakeVideo replaces it, so tests that skip that call see the empty state with the load icon.
class VideoAreaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSections();
        UILayoutInputs in;
        in.displayWidth = 1280.0f;
        in.displayHeight = 720.0f;
        in.fontSize = 18.0f;
        layout = ComputeUILayout(in);
    }
    void TearDown() override {
        GetVideoPlayer() = VideoPlayer{};
        ResetSections();
        GetAppState().launcherSuppressed = false;
    }

    // Fills the player's fields directly, so no file is opened or decoded. The layout is worked
    // out again because the width of the video box depends on the aspect ratio.
    void LoadFakeVideo(int width, int height, float offset, float duration) {
        VideoPlayer& player = GetVideoPlayer();
        player.loaded = 1;
        player.width = width;
        player.height = height;
        player.fps = 25.0f;
        player.durationSec = duration;
        player.startOffset = offset;
        player.frameTexture = reinterpret_cast<void*>(kFakeTexture);
        UILayoutInputs in;
        in.displayWidth = 1280.0f;
        in.displayHeight = 720.0f;
        in.fontSize = 18.0f;
        in.hasVideo = true;
        // The casts matter: 640 / 480 in whole numbers is 1, not 1.333, and would give a square
        // picture.
        in.videoAspect = static_cast<float>(width) / static_cast<float>(height);
        layout = ComputeUILayout(in);
    }

    ImGuiHarness::DrawFn Draw() {
        // Captures the fixture, not a copy of the layout, so a function made earlier also draws
        // with the layout in force when the frame runs. It must not outlive the fixture.
        return [this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            // Zero padding makes window coordinates equal display coordinates, which the expected
            // positions rely on. The padding is read in Begin, so it can be popped right after and
            // does not affect windows opened inside.
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
            ImGui::PopStyleVar();
            DrawVideoArea(GetAppState(), layout, ImGui::GetWindowDrawList());
            ImGui::End();
        };
    }

    // The extent of what was drawn with the fake frame texture.
    static Extent TexturedExtent() {
        // Needs a finished frame. The vertices are reached through the indices because a draw list
        // can hold other commands as well; the count is therefore of indices, and one textured
        // rectangle gives 6 where VerticesOfColour would give 4.
        Extent e;
        ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList* list = data->CmdLists[l];
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                if (cmd.TextureId != reinterpret_cast<ImTextureID>(kFakeTexture)) continue;
                for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                    // An index is relative to its command's vertex offset, so both offsets have to
                    // be added; leaving out the second would read another command's vertices in a
                    // list that uses them.
                    const ImDrawVert& v = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)])];
                    ++e.count;
                    e.min = ImVec2(std::min(e.min.x, v.pos.x), std::min(e.min.y, v.pos.y));
                    e.max = ImVec2(std::max(e.max.x, v.pos.x), std::max(e.max.y, v.pos.y));
                }
            }
        }
        return e;
    }

    UILayout layout;
    ImGuiHarness ui;
};

}  // namespace

// A 4:3 picture 273.6 high is 273.6 * 4 / 3 = 364.8 wide. Centred in a box of 672.64 it leaves
// (672.64 - 364.8) / 2 = 153.92 on each side, the left edge expected below.
TEST_F(VideoAreaTest, AFourThreeFrameIsCentredWithBarsAndBlackOffTheVideo) {
    LoadFakeVideo(640, 480, 2.0f, 4.0f);
    ASSERT_NEAR(layout.videoWidth, 672.64f, 0.01f);
    ASSERT_NEAR(layout.videoHeight, 273.6f, 0.01f);
    AppState& app = GetAppState();
    const float top = std::floor(layout.titleBarHeight);  // the toolkit places regions on whole points
    const struct {
        float playhead;
        bool frame;
    } cases[] = {{1.9f, false}, {2.0f, true}, {6.0f, true}, {6.1f, false}};
    for (const auto& c : cases) {
        app.playheadTime = c.playhead;
        ui.Frame(Draw());
        const Extent picture = TexturedExtent();
        const Extent black = VerticesOfColour(IM_COL32(0, 0, 0, 255));
        const Extent& shown = c.frame ? picture : black;
        ASSERT_GT(shown.count, 0) << c.playhead;
        EXPECT_EQ(c.frame ? black.count : picture.count, 0) << "one or the other at " << c.playhead;
        EXPECT_NEAR(shown.min.x, 153.92f, 0.01f) << c.playhead;
        EXPECT_NEAR(shown.max.x - shown.min.x, 364.8f, 0.01f) << c.playhead;
        EXPECT_NEAR(shown.min.y, top, 0.01f) << c.playhead;
        EXPECT_NEAR(shown.max.y - shown.min.y, 273.6f, 0.01f) << c.playhead;
    }
}

TEST_F(VideoAreaTest, AWideFrameFillsTheNarrowedBoxWidth) {
    LoadFakeVideo(1912, 800, 0.0f, 4.0f);  // 2.39:1
    GetAppState().playheadTime = 1.0f;
    ui.Frame(Draw());
    const Extent picture = TexturedExtent();
    ASSERT_GT(picture.count, 0);
    EXPECT_NEAR(picture.min.x, 0.0f, 0.01f);
    EXPECT_NEAR(picture.max.x, layout.videoWidth, 0.01f);
    // The picture is wider than the box's shape allows, so the width sets the scale and the height
    // follows from it, 800 / 1912 of the box width.
    EXPECT_NEAR(picture.max.y - picture.min.y, layout.videoWidth * 800.0f / 1912.0f, 0.01f);
}

TEST_F(VideoAreaTest, UnloadStopsPlaybackAndRaisesTheRequest) {
    LoadFakeVideo(640, 480, 0.0f, 4.0f);
    AppState& app = GetAppState();
    // Playback is recorded twice, in the app state and in the audio engine. Both are set so that
    // the test notices if unloading stops only one of them.
    app.isPlaying = true;
    GetAudioEngine().playing.store(true);
    // The row runs through the middle of a small button that sits 4 points below the title bar.
    // The sweep covers the last 30 points of the box in steps of 1, so a second item in that
    // corner would fail the count.
    const float y = layout.titleBarHeight + 4.0f + ImGui::GetFontSize() * 0.5f + 1.0f;
    const std::vector<Segment> items = HoverSegments(ui, Draw(), y, layout.videoWidth - 30.0f, layout.videoWidth, 1.0f);
    ASSERT_EQ(items.size(), 1u) << "the unload button";
    ui.MoveMouse(ImVec2(items[0].Centre(), y));
    ui.Frames(2, Draw());
    EXPECT_TRUE(TooltipSays("Unload video from project"));
    ui.Click(ImVec2(items[0].Centre(), y), Draw());
    EXPECT_FALSE(app.isPlaying);
    EXPECT_FALSE(GetAudioEngine().playing.load());
    EXPECT_TRUE(app.videoUnloadRequested);
}

TEST_F(VideoAreaTest, TheLoadIconPutsTheChosenPathInTheDropSlot) {
    AppState& app = GetAppState();
    static int asked = 0;
    // A static starts at 0 only once per process, so it is cleared here for repeated runs. Being
    // static, it can be counted up by the hook without a capture.
    asked = 0;
    app.openFileHook = [](const std::string&, const std::string&) {
        ++asked;
        return std::string("/films/reel 1.mov");
    };
    const float y = layout.titleBarHeight + layout.videoHeight * 0.5f;
    const std::vector<Segment> items = HoverSegments(ui, Draw(), y, 0.0f, layout.videoWidth, 2.0f);
    ASSERT_EQ(items.size(), 1u) << "the film icon";
    EXPECT_NEAR(items[0].Centre(), layout.videoWidth * 0.5f, 3.0f) << "centred";
    ui.MoveMouse(ImVec2(items[0].Centre(), y));
    ui.Frames(2, Draw());
    EXPECT_TRUE(TooltipSays("Load video (or drag and drop)"));
    ui.Click(ImVec2(items[0].Centre(), y), Draw());
    EXPECT_EQ(asked, 1);
    // The chosen path lands in the same slot that a dropped file uses, with its space intact, so
    // both ways of loading go on from there alike.
    EXPECT_EQ(app.droppedVideoPath, "/films/reel 1.mov");
    app.openFileHook = nullptr;
}

TEST_F(VideoAreaTest, DragsLightTheOutlineAndTheDropZones) {
    AppState& app = GetAppState();
    // Must equal the drawn colour bit for bit, alpha 180 included, as VerticesOfColour matches
    // exactly. The frame before the drag shows that nothing else uses this colour.
    const uint32_t outline = WithAlpha(GetPalette().accent, 180);
    ui.Frame(Draw());
    EXPECT_EQ(VerticesOfColour(outline).count, 0);
    app.dragHasVideo = true;
    ui.Frame(Draw());
    const Extent e = VerticesOfColour(outline);
    ASSERT_GT(e.count, 0);
    // The outline is expected 2 points inside the box. Its thickness puts vertices on either side
    // of that line, which the 1.5 allows for.
    EXPECT_NEAR(e.min.x, 2.0f, 1.5f);
    EXPECT_NEAR(e.max.x, layout.videoWidth - 2.0f, 1.5f);

    app.dragHasAudio = true;
    app.sidePanelTab = kTabLibrary;
    // The point lies 20 points right of the video box and 20 below the title bar, in the side
    // panel, where the Library tab takes audio. Ending the audio drag must clear the hover flag on
    // the next frame although the point has not moved.
    app.dropPointX = layout.videoWidth + 20.0f;
    app.dropPointY = layout.titleBarHeight + 20.0f;
    ui.Frame(Draw());
    EXPECT_TRUE(app.paletteDropZoneHovered);
    app.dragHasAudio = false;
    ui.Frame(Draw());
    EXPECT_FALSE(app.paletteDropZoneHovered);
}

#include <fstream>
#include <sstream>

#include "app/TransportRules.h"
#include "library/LibraryManager.h"
#include "model/AppFolders.h"

namespace {

// A missing file gives an empty string, so a search in it simply finds nothing and the caller's
// expectation fails with that as its result.
std::string ReadPrefsFile() {
    std::ifstream in(PrefsPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Draws just the toolbar into a bare host window, with one row height shared by all sweeps and
// clicks. Items are addressed by their place from left to right, so a test checks the number found
// before it uses an index.
class ToolbarTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSections();
        UILayoutInputs in;
        in.displayWidth = 1280.0f;
        in.displayHeight = 720.0f;
        in.fontSize = 13.0f;  // the harness's built-in font
        layout = ComputeUILayout(in);
        const LayoutRows rows = MainWindowRows(layout);
        // The row's top is rounded down as the toolkit does when it places a region; half the
        // toolbar's height below that is the line the pointer moves along.
        cy = std::floor(rows.toolbarTop) + layout.toolbarHeight * 0.5f;
        GetAudioEngine().monitorGain.store(1.0f);
        GetAudioEngine().outputMuted.store(false);
        // TearDown cuts the shared library list back to this length, which removes libraries a
        // test has appended. It would not bring back any that a test took out.
        savedLibraries = GetLibraryManager().libraries.size();
    }
    void TearDown() override {
        GetLibraryManager().libraries.resize(savedLibraries);
        GetAudioEngine().monitorGain.store(1.0f);
        GetAppState().pictureReadRunning.store(false);
        ResetSections();
        GetAppState().launcherSuppressed = false;
    }

    ImGuiHarness::DrawFn Draw() {
        return [this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
            ImGui::PopStyleVar();
            DrawToolbar(GetAppState(), layout, ImGui::GetWindowDrawList());
            ImGui::End();
        };
    }

    // Left to right: Spot, Bloom, Contour, Fill, Clip/Bed, presets.
    std::vector<Segment> LeftGroup() { return HoverSegments(ui, Draw(), cy, 0.0f, 500.0f, 2.0f); }
    // Left to right: play, stop, frame back, frame forward.
    std::vector<Segment> Transport() { return HoverSegments(ui, Draw(), cy, 440.0f, 840.0f, 1.0f); }
    // Left to right: mute, fader, lock (and Build while it is enabled).
    std::vector<Segment> Monitor() { return HoverSegments(ui, Draw(), cy, 900.0f, 1280.0f, 1.0f); }

    // A library with a name and no sounds is enough here: its presence in the list is what the
    // Build button looks for.
    void AddLibrary() {
        LibraryIndex library;
        library.name = "Foley";
        GetLibraryManager().libraries.push_back(library);
    }
    // Worked out and not swept for, because HoverSegments skips disabled items and Build is often
    // disabled. At font size 13 the button is 7.5 * 13 = 97.5 wide, above the minimum of 80, so
    // its centre is at 1280 - 12 - 48.75 = 1219.25.
    ImVec2 BuildCentre() const {
        const float buildW = std::max(7.5f * layout.fontSize, 80.0f);
        return ImVec2(1280.0f - 12.0f - buildW * 0.5f, cy);
    }

    UILayout layout;
    float cy = 0.0f;
    size_t savedLibraries = 0;
    ImGuiHarness ui;
};

}  // namespace

TEST_F(ToolbarTest, AShapeButtonAddsItsKindAtThePlayheadAsOneUndoStep) {
    AppState& app = GetAppState();
    app.playheadTime = 4.5f;
    // The scene name is expected to become the new event's keywords, so it is given a value that
    // could not be there by default.
    app.sceneNameBuffer.Set("glass shatter");
    const std::vector<Segment> left = LeftGroup();
    ASSERT_EQ(left.size(), 6u);
    ui.MoveMouse(ImVec2(left[2].Centre(), cy));
    ui.Frames(2, Draw());
    EXPECT_TRUE(TooltipSays("Add Contour event at playhead"));
    ui.Click(ImVec2(left[2].Centre(), cy), Draw());
    const Project& project = GetProject();
    ASSERT_EQ(project.events.size(), 1u);
    const Event& added = project.events[0];
    EXPECT_EQ(added.shape, kKindContour);
    EXPECT_FLOAT_EQ(added.time, 4.5f);
    EXPECT_FLOAT_EQ(added.weightCenter, 0.3f);
    EXPECT_EQ(added.keywords.view(), "glass shatter");
    EXPECT_EQ(app.selectedEvents, (std::set<int32_t>{0}));
    EXPECT_EQ(app.primaryEventIndex, 0);
    EXPECT_TRUE(app.projectDirty) << "quitting asks before the new event is lost";
    Undo();
    // The project is fetched afresh and not through the reference above, so the check does not
    // depend on how Undo puts the old state back.
    EXPECT_TRUE(GetProject().events.empty()) << "Undo removes exactly the new event";
}

TEST_F(ToolbarTest, OnTheTraceTabWithSuggestionsTheLeftGroupCannotBePressed) {
    AppState& app = GetAppState();
    // The positions are taken while the buttons are enabled. Once disabled they no longer appear
    // in a sweep, and the clicks below have to go where they used to be found.
    const std::vector<Segment> left = LeftGroup();
    ASSERT_EQ(left.size(), 6u);
    app.sidePanelTab = kTabTrace;
    app.traceResult.valid = 1;
    EXPECT_TRUE(LeftGroup().empty());
    for (const Segment& s : left) ui.Click(ImVec2(s.Centre(), cy), Draw());
    EXPECT_TRUE(GetProject().events.empty());
    // With this flag the toolkit ignores the name and asks whether any popup is open, so the check
    // is wider than it reads. It also works outside a window, where a name could not be turned
    // into an id.
    EXPECT_FALSE(ImGui::IsPopupOpen("##toolbarMaterial", ImGuiPopupFlags_AnyPopupId));
    app.traceResult.valid = 0;
    EXPECT_EQ(LeftGroup().size(), 6u) << "without suggestions the Trace tab leaves them enabled";
}

TEST_F(ToolbarTest, TransportButtonsPlayStopAndStepFrames) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    project.fps = 25.0f;
    project.totalDuration = 10.0f;
    const std::vector<Segment> transport = Transport();
    ASSERT_EQ(transport.size(), 4u);
    auto press = [&](int which) { ui.Click(ImVec2(transport[static_cast<size_t>(which)].Centre(), cy), Draw()); };
    press(2);
    EXPECT_EQ(app.playheadTime, 0.0f) << "frame back at 0 stays at 0";
    press(3);
    press(3);
    // At 25 frames a second one step is 0.04 s, so two steps from 0 give 0.08. The step at 0
    // before them must have added nothing.
    EXPECT_NEAR(app.playheadTime, 0.08f, 1e-5f);
    app.playheadTime = 10.0f;
    press(3);
    EXPECT_EQ(app.playheadTime, 10.0f) << "frame forward at the end stays";
    app.playheadTime = 2.0f;
    press(0);
    EXPECT_TRUE(app.isPlaying);
    press(0);
    EXPECT_FALSE(app.isPlaying);
    // Play is pressed again first so that Stop is tested on running playback. Unlike a second
    // press on play, Stop also moves the playhead back to 0.
    press(0);
    press(1);
    EXPECT_FALSE(app.isPlaying);
    EXPECT_EQ(app.playheadTime, 0.0f) << "Stop returns to the start";
}

TEST_F(ToolbarTest, TheFaderSnapsSilencesAndSavesTheGain) {
    AudioEngine& engine = GetAudioEngine();
    const std::vector<Segment> monitor = Monitor();
    ASSERT_GE(monitor.size(), 3u);
    const Segment fader = monitor[1];
    // Presses at one point and moves by steps relative to the last position. The frame before the
    // press lets the toolkit see the pointer on the fader; once held, the fader keeps following
    // even when the pointer leaves it.
    auto drag = [&](float from, std::initializer_list<float> moves) {
        ui.MoveMouse(ImVec2(from, cy));
        ui.Frame(Draw());
        ui.SetMouseButton(0, true);
        ui.Frame(Draw());
        float x = from;
        for (const float dx : moves) {
            x += dx;
            ui.MoveMouse(ImVec2(x, cy));
            ui.Frame(Draw());
        }
        ui.SetMouseButton(0, false);
        ui.Frame(Draw());
        ui.Frames(20, Draw());  // past the double-click time
    };
    const float faderW = fader.right - fader.left;

    // Three full widths from the centre go far past the end, so the result shows the limit and not
    // a value close to it.
    drag(fader.Centre(), {-faderW, -faderW, -faderW});
    EXPECT_EQ(engine.monitorGain.load(), 0.0f) << "the far left is silence, not −30 dB";
    EXPECT_NE(ReadPrefsFile().find("monitorGain"), std::string::npos) << "saved after the drag";

    engine.monitorGain.store(0.5f);
    // The fader spans 50 dB over its width and a gain of 0.5 is -6.0206 dB. Stopping 0.4 points
    // short of unity leaves a small rest: at a width of 100 points, 0.4 * 50 / 100 = 0.2 dB,
    // inside the 0.7 dB that snaps to exactly 1.
    const float toUnity = 6.0206f * faderW / 50.0f;
    drag(fader.Centre(), {toUnity - 0.4f});
    EXPECT_EQ(engine.monitorGain.load(), 1.0f) << "within 0.7 dB of unity it snaps";

    drag(fader.Centre(), {faderW, faderW, faderW});
    // The right end is +20 dB, a gain of 10.
    EXPECT_FLOAT_EQ(engine.monitorGain.load(), 10.0f);

    engine.monitorGain.store(0.25f);
    ui.MoveMouse(ImVec2(fader.Centre(), cy));
    // Two presses in successive frames at one spot make a double click. The idle frames at the end
    // of the drag before it keep its press from being counted as the first of the pair.
    for (int i = 0; i < 2; ++i) {
        ui.SetMouseButton(0, true);
        ui.Frame(Draw());
        ui.SetMouseButton(0, false);
        ui.Frame(Draw());
    }
    EXPECT_EQ(engine.monitorGain.load(), 1.0f) << "a double click returns to 0 dB";
    EXPECT_NE(ReadPrefsFile().find("monitorGain=1.0000"), std::string::npos) << ReadPrefsFile();
}

TEST_F(ToolbarTest, MuteAndItsTooltip) {
    AudioEngine& engine = GetAudioEngine();
    const std::vector<Segment> monitor = Monitor();
    ASSERT_GE(monitor.size(), 3u);
    ui.MoveMouse(ImVec2(monitor[0].Centre(), cy));
    ui.Frames(2, Draw());
    // SetUp left the gain at 1, which is 0 dB; the tooltip shows it with its sign and one decimal.
    EXPECT_TRUE(TooltipSays("Monitor: +0.0 dB"));
    ui.Click(ImVec2(monitor[0].Centre(), cy), Draw());
    EXPECT_TRUE(engine.outputMuted.load());
    ui.Frames(2, Draw());
    EXPECT_TRUE(TooltipSays("Monitor muted"));
    ui.Click(ImVec2(monitor[0].Centre(), cy), Draw());
    EXPECT_FALSE(engine.outputMuted.load());
}

TEST_F(ToolbarTest, UnlockAllAndBuild) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    for (int i = 0; i < 4; ++i) AddEvent(project, static_cast<float>(i), kKindSpot, 0.5f);
    for (int i = 0; i < 3; ++i) project.events[static_cast<size_t>(i)].locked = true;

    // Without a library: "Add Sounds", disabled, with the reason.
    ASSERT_TRUE(GetLibraryManager().libraries.empty());
    ui.MoveMouse(BuildCentre());
    ui.Frames(3, Draw());
    EXPECT_TRUE(TooltipSays("No sounds loaded \xE2\x80\x94 scan a folder in Library"));
    ui.Click(BuildCentre(), Draw());
    EXPECT_EQ(app.buildRequest.mode, 0);

    const std::vector<Segment> monitor = Monitor();
    ASSERT_EQ(monitor.size(), 3u) << "mute, fader and lock; Build is disabled";
    const ImVec2 lock(monitor[2].Centre(), cy);
    ui.MoveMouse(lock);
    ui.Frames(2, Draw());
    EXPECT_TRUE(TooltipSays("Unlock all (3 locked)"));
    ui.Click(lock, Draw());
    EXPECT_EQ(CountLockedEvents(project), 0);
    ui.Frames(2, Draw());
    EXPECT_TRUE(TooltipSays("All events unlocked"));
    Undo();
    // A single Undo must lock all three again, so unlocking them may not be recorded event by
    // event.
    EXPECT_EQ(CountLockedEvents(GetProject()), 3) << "one undo step";

    AddLibrary();
    for (Event& e : GetProject().events) e.locked = true;
    ui.MoveMouse(BuildCentre());
    ui.Frames(2, Draw());
    EXPECT_TRUE(TooltipSays("All events are locked \xE2\x80\x94 unlock to build"));
    ui.Click(BuildCentre(), Draw());
    EXPECT_EQ(app.buildRequest.mode, 0) << "disabled";

    // Leaves one locked and one unlocked event, so that Build has something to do and the running
    // picture read is the one thing left to hold it back.
    GetProject().events.resize(2);
    GetProject().events[0].locked = true;
    GetProject().events[1].locked = false;
    app.pictureReadRunning.store(true);
    ui.MoveMouse(BuildCentre());
    ui.Frames(2, Draw());
    EXPECT_TRUE(TooltipSays("Reading the picture\xE2\x80\xA6 \xE2\x80\x94 Build is available once the picture is read"));
    app.pictureReadRunning.store(false);
    ui.Frames(2, Draw());
    EXPECT_TRUE(TooltipSays("Build all unlocked events"));
    ui.Click(BuildCentre(), Draw());
    EXPECT_EQ(app.buildRequest.mode, 4);
    // With some events locked the request is of mode 4 and lists the unlocked ones, here index 1.
    // With none locked, as below, the mode is 1.
    EXPECT_EQ(app.buildRequest.eventIndices, std::vector<int32_t>({1}));

    // Cleared so that the mode seen after the next click comes from that click and not from the
    // one before.
    app.buildRequest = BuildRequest{};
    GetProject().events[0].locked = false;
    ui.Click(BuildCentre(), Draw());
    EXPECT_EQ(app.buildRequest.mode, 1);
}

// The preset popup's delete mode: "Edit" turns the rows into deletions; a chain and then a recipe (with its
// preview file) are deleted without the popup closing, and the deletion that empties both lists ends the
// mode, leaving "No recipes or chains saved" and a disabled switch. Nothing is placed meanwhile.
TEST_F(ToolbarTest, ThePresetPopupDeletesAChainAndARecipeAndLeavesDeleteModeWhenBothListsAreEmpty) {
    PresetHome home;
    fs::create_directories(home.Recipes());
    fs::create_directories(home.Chains());
    std::ofstream(home.Recipes() + "/door.qvrecipe") << R"({"name": "Door Slam", "shape": 0})";
    std::ofstream(home.Chains() + "/hits.qvchain") << R"({"name": "Hits", "events": [{}, {}]})";
    // The lists are read from the folders, so files written after the last refresh would not
    // appear in the popup.
    RefreshRecipeList();
    RefreshChainList();
    ASSERT_EQ(RecipeList().size(), 1u);
    ASSERT_EQ(ChainList().size(), 1u);
    // The path is taken now because it is derived from the recipe's entry, which is gone from the
    // list once the recipe is deleted. The file needs only to exist, so a few bytes stand in for
    // the sound.
    const std::string preview = RecipePreviewPath(RecipeList()[0]);
    ASSERT_FALSE(preview.empty());
    std::ofstream(preview) << "RIFF";
    ASSERT_TRUE(fs::exists(preview));

    const ImGuiHarness::DrawFn draw = Draw();
    // A reference, so it shows what the latest drawn frame recorded. A row that was not drawn has
    // a right edge of 0, which the checks on index 2 use to tell present from absent.
    const ToolbarHitRects& rects = GetToolbarHitRects();
    const auto lines = [&rects] { return rects.presetPopupLines; };
    const std::string cross = "\xEF\x80\x8D  ";
    // The four values are left, top, right and bottom: {10, 20, 110, 40} has its centre at (60,
    // 30).
    const auto centre = [](const std::array<float, 4>& r) { return ImVec2(0.5f * (r[0] + r[2]), 0.5f * (r[1] + r[3])); };
    const std::vector<Segment> left = LeftGroup();
    ASSERT_EQ(left.size(), 6u);
    ui.Click(ImVec2(left[5].Centre(), cy), draw);
    ui.Frames(2, draw);
    ASSERT_GT(rects.firstRecipeRow[2], 0.0f) << "the popup is open";
    ASSERT_GT(rects.firstChainRow[2], 0.0f);
    // The part from ## on is the toolkit's id for the button and does not appear on screen. The
    // chain row shows its number of events here and drops it in delete mode.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Recipes", "\xEF\x94\xA5  Door Slam", "Chains",
                                                 "Hits  \xC2\xB7 2 events", "Edit##tpe"}));
    EXPECT_FALSE(PresetsPopupDeleteMode());

    ui.Click(centre(rects.presetEditButton), draw);
    ui.Frames(2, draw);
    ASSERT_TRUE(PresetsPopupDeleteMode());
    EXPECT_EQ(lines(), (std::vector<std::string>{"Recipes", cross + "Door Slam", "Chains", cross + "Hits", "Done##tpe"}))
        << "each row is its deletion";

    ui.Click(centre(rects.firstChainRow), draw);
    ui.Frames(2, draw);
    EXPECT_TRUE(ChainList().empty());
    EXPECT_FALSE(fs::exists(home.Chains() + "/hits.qvchain"));
    EXPECT_TRUE(fs::exists(home.Trash() + "/files/hits.qvchain")) << "deleted to the trash";
    // On a freedesktop trash a file goes into files and a matching .trashinfo record into info;
    // both are needed for a file manager to restore it.
    EXPECT_TRUE(fs::exists(home.Trash() + "/info/hits.qvchain.trashinfo"));
    EXPECT_EQ(GetAppState().toastText, "Moved \"Hits\" to the trash");
    EXPECT_EQ(RecipeList().size(), 1u);
    EXPECT_TRUE(PresetsPopupDeleteMode()) << "a recipe is left";
    ASSERT_GT(rects.firstRecipeRow[2], 0.0f) << "the popup stays open";
    EXPECT_EQ(rects.firstChainRow[2], 0.0f);

    ui.Click(centre(rects.firstRecipeRow), draw);
    ui.Frames(2, draw);
    EXPECT_TRUE(RecipeList().empty());
    EXPECT_FALSE(fs::exists(home.Recipes() + "/door.qvrecipe"));
    EXPECT_FALSE(fs::exists(preview)) << "the preview goes with its recipe";
    EXPECT_TRUE(fs::exists(home.Trash() + "/files/door.qvrecipe"));
    EXPECT_TRUE(fs::exists(home.Trash() + "/files/" + fs::path(preview).filename().string()));
    EXPECT_EQ(GetAppState().toastText, "Moved \"Door Slam\" to the trash");
    EXPECT_FALSE(PresetsPopupDeleteMode()) << "both lists empty: delete mode ends";
    EXPECT_EQ(lines(), (std::vector<std::string>{"No recipes or chains saved", "Edit##tpe"}));

    // The switch cannot be pressed with nothing to delete.
    ASSERT_GT(rects.presetEditButton[2], 0.0f);
    ui.Click(centre(rects.presetEditButton), draw);
    ui.Frames(1, draw);
    EXPECT_FALSE(PresetsPopupDeleteMode());
    EXPECT_TRUE(GetProject().events.empty()) << "nothing was placed";
    // Replaces the last message with an empty one that has no time to run, so that it does not
    // linger in the shared app state.
    GetAppState().ShowToast("", 0.0f, ToastKind::Done);
}

// Where there is no trash a deletion asks first: the first click keeps the file and turns the row into
// the question, the second deletes it for good and the toast says so.
TEST_F(ToolbarTest, ThePresetPopupAsksBeforeDeletingForGoodWhereThereIsNoTrash) {
    PresetHome home;
    std::ofstream(home.dir() / "blocker") << "a file where the data folder would be";
    // The path leads through a regular file, so no folder can be created there whatever rights the
    // user has; taking away write permission would not stop a test run as root.
    setenv("XDG_DATA_HOME", (home.dir() / "blocker/share").c_str(), 1);  // no trash can be made
    fs::create_directories(home.Chains());
    std::ofstream(home.Chains() + "/hits.qvchain") << R"({"name": "Hits", "events": [{}]})";
    std::ofstream(home.Chains() + "/rain.qvchain") << R"({"name": "Rain", "events": [{}]})";
    RefreshChainList();
    ASSERT_EQ(ChainList().size(), 2u);
    const ImGuiHarness::DrawFn draw = Draw();
    const ToolbarHitRects& rects = GetToolbarHitRects();
    const std::string cross = "\xEF\x80\x8D  ";
    const auto centre = [](const std::array<float, 4>& r) { return ImVec2(0.5f * (r[0] + r[2]), 0.5f * (r[1] + r[3])); };
    const std::vector<Segment> left = LeftGroup();
    ASSERT_EQ(left.size(), 6u);
    ui.Click(ImVec2(left[5].Centre(), cy), draw);
    ui.Frames(2, draw);
    ui.Click(centre(rects.presetEditButton), draw);
    ui.Frames(2, draw);
    ASSERT_TRUE(PresetsPopupDeleteMode());
    // Clears any earlier message so that the empty text checked after the first click shows that
    // the question raised no toast.
    GetAppState().ShowToast("", 0.0f, ToastKind::Done);

    ui.Click(centre(rects.firstChainRow), draw);
    ui.Frames(2, draw);
    EXPECT_TRUE(fs::exists(home.Chains() + "/hits.qvchain")) << "nothing goes for good unasked";
    EXPECT_EQ(ChainList().size(), 2u);
    EXPECT_EQ(rects.presetPopupLines,
              (std::vector<std::string>{"Chains", cross + "Delete \"Hits\" for good?", cross + "Rain", "Done##tpe"}));
    EXPECT_EQ(GetAppState().toastText, "");

    // The centre is worked out again from the latest frame, in which the same row now holds the
    // question. The second click on it is the answer.
    ui.Click(centre(rects.firstChainRow), draw);
    ui.Frames(2, draw);
    EXPECT_FALSE(fs::exists(home.Chains() + "/hits.qvchain"));
    EXPECT_TRUE(fs::exists(home.Chains() + "/rain.qvchain"));
    EXPECT_EQ(GetAppState().toastText, "Deleted \"Hits\" (no trash here)");
    // Rain moves up into the place where the question stood. It must not inherit it, or one more
    // click there would delete a file without asking.
    EXPECT_EQ(rects.presetPopupLines, (std::vector<std::string>{"Chains", cross + "Rain", "Done##tpe"}))
        << "the next row asks only when it is clicked";
    // Closes the popup, which also ends delete mode, so that the next test does not start in it.
    ui.PressKey(ImGuiKey_Escape, draw);
    ui.Frames(2, draw);
    GetAppState().ShowToast("", 0.0f, ToastKind::Done);
}

// Closing the popup leaves delete mode: the next opening places again.
TEST_F(ToolbarTest, ThePresetPopupOpensInPlacingMode) {
    PresetHome home;
    fs::create_directories(home.Chains());
    std::ofstream(home.Chains() + "/hits.qvchain") << R"({"name": "Hits", "events": [{}]})";
    RefreshChainList();
    const auto centre = [](const std::array<float, 4>& r) { return ImVec2(0.5f * (r[0] + r[2]), 0.5f * (r[1] + r[3])); };
    const std::vector<Segment> left = LeftGroup();
    ASSERT_EQ(left.size(), 6u);
    ui.Click(ImVec2(left[5].Centre(), cy), Draw());
    ui.Frames(2, Draw());
    ui.Click(centre(GetToolbarHitRects().presetEditButton), Draw());
    ASSERT_TRUE(PresetsPopupDeleteMode());
    ui.PressKey(ImGuiKey_Escape, Draw());
    ui.Frames(2, Draw());
    // A closed popup records no rows, so the right edge is back to 0.
    EXPECT_EQ(GetToolbarHitRects().firstChainRow[2], 0.0f) << "closed";
    EXPECT_FALSE(PresetsPopupDeleteMode());
    // Opened a second time because the mode is kept outside the popup's window: being off while
    // closed does not prove that opening leaves it off.
    ui.Click(ImVec2(left[5].Centre(), cy), Draw());
    ui.Frames(2, Draw());
    EXPECT_FALSE(PresetsPopupDeleteMode());
    EXPECT_TRUE(fs::exists(home.Chains() + "/hits.qvchain"));
}
