// The Export tab drawn in headless frames: the button's label and tooltip as the project, the engine and
// the preferences change, the channel line of each layout, the handle field under "Full source", and which
// controls write the preferences file at once.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "model/AppFolders.h"
#include "model/Project.h"
#include "support/ImGuiHarness.h"
#include "support/TempDir.h"
#include "ui/panels/ExportTab.h"

namespace {

std::string AnswerNothing() { return {}; }

std::string PrefsText()
{
    std::ifstream in(PrefsPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ExportTab : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        AppState& app = GetAppState();
        saved_ = app;
        app.saveExportHook = AnswerNothing;
        UILayoutInputs in;
        // Tall enough for every row without scrolling the content.
        in.displayWidth = 1920;
        in.displayHeight = 1080;
        layout_ = ComputeUILayout(in);
    }
    void TearDown() override
    {
        AppState& app = GetAppState();
        app.exportFormatAAF = saved_.exportFormatAAF;
        app.exportFormatWAV = saved_.exportFormatWAV;
        app.exportWavMixdown = saved_.exportWavMixdown;
        app.exportWavLayout = saved_.exportWavLayout;
        app.exportWavLUFSIndex = saved_.exportWavLUFSIndex;
        app.handleFullSource = saved_.handleFullSource;
        app.exportAAFMarkers = saved_.exportAAFMarkers;
        app.exportWavStems = saved_.exportWavStems;
        app.projectDirty = saved_.projectDirty;
        app.saveExportHook = nullptr;
        GetProject().results.clear();
        unsetenv("XDG_CONFIG_HOME");
    }

    struct Saved {
        bool exportFormatAAF, exportFormatWAV, exportWavMixdown, handleFullSource, exportAAFMarkers, exportWavStems,
            projectDirty;
        int32_t exportWavLayout, exportWavLUFSIndex;
        Saved& operator=(const AppState& a)
        {
            exportFormatAAF = a.exportFormatAAF;
            exportFormatWAV = a.exportFormatWAV;
            exportWavMixdown = a.exportWavMixdown;
            handleFullSource = a.handleFullSource;
            exportAAFMarkers = a.exportAAFMarkers;
            exportWavStems = a.exportWavStems;
            projectDirty = a.projectDirty;
            exportWavLayout = a.exportWavLayout;
            exportWavLUFSIndex = a.exportWavLUFSIndex;
            return *this;
        }
    };

    void Draw()
    {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(layout_.displayWidth, layout_.displayHeight));
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        ImGui::LogToBuffer();
        DrawExportTab(ImGui::GetWindowDrawList(), layout_);
        text_ = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
    }
    void Frame() { harness_.Frame([this] { Draw(); }); }
    bool Shows(const std::string& text) const { return text_.find(text) != std::string::npos; }

    // The item `id` in the window `window` (by its last drawn rectangle), hovered by sweeping the pointer
    // over the side panel.
    bool Hover(const char* window, const char* label, ImVec2* at = nullptr)
    {
        for (float y = layout_.titleBarHeight + 2.0f; y < layout_.titleBarHeight + layout_.videoHeight; y += 4.0f) {
            for (float x = layout_.videoWidth + 4.0f; x < layout_.displayWidth; x += 12.0f) {
                harness_.MoveMouse(ImVec2(x, y));
                Frame();
                ImGuiWindow* w = GImGui->HoveredWindow;
                if (w && std::string(w->Name).find(window) != std::string::npos &&
                    GImGui->HoveredId == w->GetID(label)) {
                    if (at) *at = ImVec2(x, y);
                    return true;
                }
            }
        }
        return false;
    }

    TempDir config_;
    Saved saved_{};
    UILayout layout_;
    ImGuiHarness harness_{ImVec2(1920, 1080)};
    std::string text_;
};

}  // namespace

TEST_F(ExportTab, ButtonLabelsFollowTheFormats)
{
    AppState& app = GetAppState();
    GetAudioEngine().blocksReady = false;
    struct Case {
        bool layers, aaf, wav;
        const char* label;
    };
    const Case cases[] = {
        {false, true, true, " Export AAF + WAV"},
        {true, true, false, " Export AAF"},
        {true, false, true, " Export WAV"},
        {true, false, false, " Export"},
    };
    for (const Case& tc : cases) {
        GetProject().results.resize(tc.layers ? 1 : 0);
        app.exportFormatAAF = tc.aaf;
        app.exportFormatWAV = tc.wav;
        Frame();
        Frame();
        EXPECT_TRUE(Shows(std::string("\xEE\x82\x9A") + tc.label)) << tc.label << "\n" << text_;
        EXPECT_TRUE(Shows("EXPORT"));
    }
}

TEST_F(ExportTab, ChannelLineOfEachLayout)
{
    AppState& app = GetAppState();
    const std::pair<int32_t, const char*> cases[] = {
        {0, nullptr}, {1, "Channels: L R C LFE Ls Rs"}, {3, "Channels: W Y Z X (ACN / SN3D)"}};
    for (const auto& [layout, line] : cases) {
        app.exportFormatWAV = true;
        app.exportWavLayout = layout;
        Frame();
        if (line) {
            EXPECT_TRUE(Shows(line)) << text_;
        } else {
            EXPECT_FALSE(Shows("Channels:")) << text_;
        }
    }
}

TEST_F(ExportTab, TooltipOfADisabledButton)
{
    GetProject().results.clear();
    Frame();
    ASSERT_TRUE(Hover("##export_panel", "\xEE\x82\x9A Export AAF + WAV"));
    Frame();
    // The tooltip window is up, sized to its one line (ending a tooltip ends the frame's text log, so the
    // line is recognised by its width).
    ImGuiWindow* tooltip = nullptr;
    for (ImGuiWindow* w : GImGui->Windows)
        if (w->Active && (w->Flags & ImGuiWindowFlags_Tooltip)) tooltip = w;
    ASSERT_NE(tooltip, nullptr);
    EXPECT_NEAR(tooltip->ContentSize.x, ImGui::CalcTextSize("Build the timeline first").x, 1.0f);
}

TEST_F(ExportTab, LoudnessSavesAtOnceACheckboxDoesNot)
{
    AppState& app = GetAppState();
    app.exportFormatWAV = true;
    app.exportAAFMarkers = false;
    Frame();
    const std::string before = PrefsText();
    ImVec2 markers;
    ASSERT_TRUE(Hover("##exp_content", "Markers", &markers));
    harness_.Click(markers, [this] { Draw(); });
    EXPECT_TRUE(app.exportAAFMarkers);
    EXPECT_EQ(PrefsText(), before) << "a checkbox waits for the next save";

    ImVec2 combo;
    ASSERT_TRUE(Hover("##exp_content", "##wavlufs", &combo));
    harness_.Click(combo, [this] { Draw(); });
    Frame();  // the list of choices takes its size
    Frame();
    // The choices open below the combo: the last one, "-23 LUFS (EBU R128)".
    ImGuiWindow* popup = nullptr;
    for (ImGuiWindow* w : GImGui->Windows)
        if (w->Active && (w->Flags & ImGuiWindowFlags_Popup)) popup = w;
    ASSERT_NE(popup, nullptr);
    const ImRect r = popup->Rect();
    const float lastRow = r.Max.y - popup->WindowPadding.y - ImGui::GetTextLineHeight() * 0.5f;
    harness_.Click(ImVec2(r.Min.x + 20.0f, lastRow), [this] { Draw(); });
    EXPECT_EQ(app.exportWavLUFSIndex, 4);
    EXPECT_NE(PrefsText().find("exportWavLUFSIndex=4"), std::string::npos) << PrefsText();
}

// The export options are stored in the project: ticking one marks the project as changed, so that quitting
// asks to save it (the loudness choice, a preference alone, does not).
TEST_F(ExportTab, AnOptionTheProjectStoresMarksItChanged)
{
    AppState& app = GetAppState();
    app.exportFormatWAV = true;
    app.exportFormatAAF = true;
    for (const char* label : {"Stems", "Markers"}) {
        SCOPED_TRACE(label);
        app.exportWavStems = false;
        app.exportAAFMarkers = false;
        app.projectDirty = false;
        Frame();
        ImVec2 at;
        ASSERT_TRUE(Hover("##exp_content", label, &at));
        Frame();
        EXPECT_FALSE(app.projectDirty) << "hovering changes nothing";
        harness_.Click(at, [this] { Draw(); });
        EXPECT_TRUE(std::string(label) == "Stems" ? app.exportWavStems : app.exportAAFMarkers);
        EXPECT_TRUE(app.projectDirty);
    }
}

TEST_F(ExportTab, FullSourceDisablesTheHandleField)
{
    AppState& app = GetAppState();
    app.exportFormatAAF = true;
    const float saved = app.handleDuration;
    for (const bool fullSource : {false, true}) {
        SCOPED_TRACE(fullSource ? "full source" : "handles");
        app.handleFullSource = fullSource;
        app.handleDuration = 1.0f;
        Frame();
        ImVec2 at;
        ASSERT_TRUE(Hover("##exp_content", "##hdl", &at));
        // A drag of 30 points to the right: 3 seconds more at 0.1 s per point, unless the field is disabled.
        harness_.SetMouseButton(0, true);
        Frame();
        for (int step = 1; step <= 6; ++step) {
            harness_.MoveMouse(ImVec2(at.x + 5.0f * step, at.y));
            Frame();
        }
        harness_.SetMouseButton(0, false);
        Frame();
        if (fullSource) {
            EXPECT_FLOAT_EQ(app.handleDuration, 1.0f);
        } else {
            EXPECT_GT(app.handleDuration, 1.5f);
        }
    }
    app.handleDuration = saved;
}
