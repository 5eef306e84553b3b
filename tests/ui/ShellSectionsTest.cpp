#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstdint>
#include <cstdio>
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
#include "support/ImGuiHarness.h"
#include "tests/app/CommandFixtures.h"

namespace {

bool TooltipShown() {
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return tooltip && tooltip->Active;
}
// The shown tooltip is as wide as its text.
bool TooltipSays(const char* text) {
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return tooltip && tooltip->Active && tooltip->ContentSize.x == ImGui::CalcTextSize(text).x;
}

// A stretch of a row where the pointer hovers one item.
struct Segment {
    float left = 0.0f;
    float right = 0.0f;
    ImGuiID id = 0;
    float Centre() const { return 0.5f * (left + right); }
};

// Moves the pointer along the row at `y` in steps of `step` and records which item it hovers.
std::vector<Segment> HoverSegments(ImGuiHarness& ui, const ImGuiHarness::DrawFn& draw, float y, float x0, float x1,
                                   float step = 2.0f) {
    std::vector<Segment> out;
    for (float x = x0; x < x1; x += step) {
        ui.MoveMouse(ImVec2(x, y));
        ui.Frame(draw);
        const ImGuiID id = ImGui::GetCurrentContext()->HoveredId;
        if (id == 0) continue;
        if (!out.empty() && out.back().id == id && out.back().right >= x - step - 0.5f) {
            out.back().right = x;
        } else {
            out.push_back({x, x, id});
        }
    }
    ui.MoveMouse(ImVec2(-100.0f, -100.0f));
    return out;
}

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

class TabStripTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSections(); }
    void TearDown() override {
        ResetSections();
        GetAppState().launcherSuppressed = false;
    }

    // The six tab buttons, left to right: Events, Trace, Mixer, Library, Export, Settings.
    std::vector<Segment> Tabs(ImGuiHarness& ui) {
        const AppState& app = GetAppState();
        const float W = ImGui::GetIO().DisplaySize.x;
        std::vector<Segment> all = HoverSegments(ui, DrawUI, app.titleBarHeight * 0.5f, app.titleDragEnd - 4.0f, W, 2.0f);
        EXPECT_GE(all.size(), 6u);
        if (all.size() > 6) all.erase(all.begin(), all.end() - 6);
        return all;
    }
};

}  // namespace

TEST_F(TabStripTest, LabelsCollapseToIconsWhenTheyNoLongerFitAndWhenTheCardOpens) {
    AppState& app = GetAppState();
    float labelled = 0.0f;  // the strip's width with labels
    float left = 0.0f;      // the title bar's left group ends here
    {
        ImGuiHarness ui(ImVec2(1280.0f, 720.0f));
        Settle(ui, DrawUI);
        EXPECT_FALSE(app.toolbarAnimating);
        labelled = 1280.0f - 12.0f - app.titleDragEnd;
        left = app.titleDragStart;
        const std::vector<Segment> tabs = Tabs(ui);
        ASSERT_EQ(tabs.size(), 6u);
        EXPECT_GT(tabs[0].right - tabs[0].left, 1.5f * app.titleBarHeight) << "Events shows its label";
        ui.MoveMouse(ImVec2(tabs[0].Centre(), app.titleBarHeight * 0.5f));
        ui.Frames(2, DrawUI);
        EXPECT_FALSE(TooltipShown()) << "a labelled tab needs no tooltip";
    }
    const float iconsOnly = 6.0f * std::round(app.titleBarHeight);
    ASSERT_GT(labelled, iconsOnly);

    // A window with 100 points to spare beyond the labels: labels stay until the card takes 210.
    const float width = std::ceil(left + labelled + 12.0f + 16.0f + 100.0f);
    ImGuiHarness ui(ImVec2(width, 720.0f));
    Settle(ui, DrawUI);
    EXPECT_NEAR(app.titleDragEnd, width - 12.0f - labelled, 0.5f) << "labels fit";
    app.unsavedCardOpen = 1;
    ui.Frame(DrawUI);
    EXPECT_TRUE(app.toolbarAnimating) << "the collapse keeps the loop drawing";
    Settle(ui, DrawUI);
    EXPECT_FALSE(app.toolbarAnimating);
    EXPECT_NEAR(app.titleDragEnd, width - 12.0f - iconsOnly, 0.5f) << "icons only while the card is open";

    const std::vector<Segment> tabs = Tabs(ui);
    ASSERT_EQ(tabs.size(), 6u);
    const char* names[6] = {"Events", "Trace", "Mixer", "Library", "Export", "Settings"};
    for (int i = 0; i < 6; ++i) {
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
    for (int i = 0; i < 3; ++i) AddEvent(GetProject(), static_cast<float>(i), kKindSpot, 0.5f);
    ImGuiHarness ui;
    Settle(ui, DrawUI);
    const std::vector<Segment> tabs = Tabs(ui);
    ASSERT_EQ(tabs.size(), 6u);
    const float y = app.titleBarHeight * 0.5f;
    auto click = [&](int onScreen) { ui.Click(ImVec2(tabs[static_cast<size_t>(onScreen)].Centre(), y), DrawUI); };

    click(0);
    EXPECT_EQ(app.sidePanelTab, kTabEvents) << "Events clicked while active stays";
    click(2);
    EXPECT_EQ(app.sidePanelTab, kTabMixer);
    click(2);
    EXPECT_EQ(app.sidePanelTab, kTabEvents) << "the active Mixer tab clicked returns to Events";
    const int expected[6] = {kTabEvents, kTabTrace, kTabMixer, kTabLibrary, kTabExport, kTabSettings};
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
    int count = 0;
    ImVec2 min{1e9f, 1e9f};
    ImVec2 max{-1e9f, -1e9f};
};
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
    auto near = [&](int onScreen) {
        ui.Frame(DrawUI);
        return VerticesOfColour(relink, tabs[static_cast<size_t>(onScreen)].left - 2.0f,
                                tabs[static_cast<size_t>(onScreen)].right + 2.0f);
    };
    EXPECT_EQ(near(5).count, 0) << "no update offered";
    EXPECT_EQ(near(3).count, 0) << "nothing missing";

    UpdateInfo info;
    info.version = "2.4.0";
    app.updateInfo = info;
    app.updateAvailable.store(true);
    EXPECT_GT(near(5).count, 0) << "the bell on the Settings tab";
    app.dismissedUpdateVersion = "2.4.0";
    EXPECT_EQ(near(5).count, 0) << "a dismissed version rings no bell";

    app.missingSources.resize(3);
    const Extent badge = near(3);
    ASSERT_GT(badge.count, 0);
    ImFont* font = ImGui::GetFont();
    const ImVec2 three = font->CalcTextSizeA(font->FontSize * 0.7f, FLT_MAX, 0.0f, "3");
    EXPECT_NEAR(badge.max.x, tabs[3].right - 6.0f, 2.5f) << "right-aligned 6 points inside the Library button";
    EXPECT_LE(badge.max.x - badge.min.x, three.x + 1.0f) << "one digit: \"3\"";
    app.missingSources.resize(12);
    const Extent twelve = near(3);
    EXPECT_GT(twelve.max.x - twelve.min.x, badge.max.x - badge.min.x) << "two digits are wider";
}

namespace {

constexpr uintptr_t kFakeTexture = 0x5EED;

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
        in.videoAspect = static_cast<float>(width) / static_cast<float>(height);
        layout = ComputeUILayout(in);
    }

    ImGuiHarness::DrawFn Draw() {
        return [this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize);
            ImGui::PopStyleVar();
            DrawVideoArea(GetAppState(), layout, ImGui::GetWindowDrawList());
            ImGui::End();
        };
    }

    // The extent of what was drawn with the fake frame texture.
    static Extent TexturedExtent() {
        Extent e;
        ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList* list = data->CmdLists[l];
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                if (cmd.TextureId != reinterpret_cast<ImTextureID>(kFakeTexture)) continue;
                for (unsigned i = 0; i < cmd.ElemCount; ++i) {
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
        EXPECT_NEAR(GetVideoPlayer().frameTime, std::clamp(c.playhead - 2.0f, 0.0f, 4.0f), 0.041f)
            << "stopped: the frame follows the playhead";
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
    EXPECT_NEAR(picture.max.y - picture.min.y, layout.videoWidth * 800.0f / 1912.0f, 0.01f);
}

TEST_F(VideoAreaTest, UnloadStopsPlaybackAndRaisesTheRequest) {
    LoadFakeVideo(640, 480, 0.0f, 4.0f);
    AppState& app = GetAppState();
    app.isPlaying = true;
    GetAudioEngine().playing.store(true);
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
    EXPECT_EQ(app.droppedVideoPath, "/films/reel 1.mov");
    app.openFileHook = nullptr;
}

TEST_F(VideoAreaTest, DragsLightTheOutlineAndTheDropZones) {
    AppState& app = GetAppState();
    const uint32_t outline = WithAlpha(GetPalette().accent, 180);
    ui.Frame(Draw());
    EXPECT_EQ(VerticesOfColour(outline).count, 0);
    app.dragHasVideo = true;
    ui.Frame(Draw());
    const Extent e = VerticesOfColour(outline);
    ASSERT_GT(e.count, 0);
    EXPECT_NEAR(e.min.x, 2.0f, 1.5f);
    EXPECT_NEAR(e.max.x, layout.videoWidth - 2.0f, 1.5f);

    app.dragHasAudio = true;
    app.sidePanelTab = kTabLibrary;
    app.dropPointX = layout.videoWidth + 20.0f;
    app.dropPointY = layout.titleBarHeight + 20.0f;
    ui.Frame(Draw());
    EXPECT_TRUE(app.paletteDropZoneHovered);
    app.dragHasAudio = false;
    ui.Frame(Draw());
    EXPECT_FALSE(app.paletteDropZoneHovered);
}
