// The inspector's two popups in the program's real window under Xvfb, each opened by a real pointer click
// (xdotool) on its header button: the recipe panel with three saved recipes, the inspected event's own
// marked, and the palette popup over four libraries, of which the offline and the disabled one are left
// out. Both are kept as PNG files in the test output folder for a look; the checks read the popup's own
// rows from the frame the screenshot comes from.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL.h>
#include <stb_image_write.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "platform/MainWindow.h"
#include "presets/PresetLists.h"
#include "presets/PresetRecords.h"
#include "support/WindowScreenshot.h"
#include "ui/events/InspectorState.h"
#include "window/FrameWaits.h"
#include "window/InProcessProgram.h"
#include "window/ProgramRunner.h"

namespace {

// The active window whose name holds `part` (child windows are named "<parent>/<name>_<id>").
ImGuiWindow* ActiveWindow(const char* part) {
    for (ImGuiWindow* w : GImGui->Windows)
        if (w->Active && std::strstr(w->Name, part)) return w;
    return nullptr;
}

class EventPanelPopupsWindow : public ProgramInProcess {
protected:
    void TearDown() override {
        AppState& app = GetAppState();
        app.selectedEvents.clear();
        app.primaryEventIndex = -1;
        GetProject().events.clear();
        RecipeList().clear();
        GetLibraryManager().libraries.clear();
        ProgramInProcess::TearDown();
    }

    // One event of `kind` selected, the Events tab showing it; the frames until the inspector draws it.
    Event& Inspect(int32_t kind) {
        Project& project = GetProject();
        project.events.clear();
        const int32_t i = AddEvent(project, 4.0f, kind, 0.5f);
        project.events[static_cast<size_t>(i)].keywords.Set("door +creak -metal");
        AppState& app = GetAppState();
        app.sidePanelTab = kTabEvents;
        app.selectedEvents = {i};
        app.primaryEventIndex = i;
        EXPECT_TRUE(TurnFramesUntil([] { return ActiveWindow("##inspscroll") != nullptr; }));
        return project.events[static_cast<size_t>(i)];
    }

    // The centre of the header's right-column square button in row `row` (0 the recipe button, 1 the
    // palette button), placed as the inspector places it: the body font's size and frame height, the
    // main window's layout for the current display.
    ImVec2 RightColumnButton(int row) const {
        const ImGuiIO& io = ImGui::GetIO();
        const ImFont* body = io.FontDefault ? io.FontDefault : io.Fonts->Fonts[0];
        UILayoutInputs in;
        in.displayWidth = io.DisplaySize.x;
        in.displayHeight = io.DisplaySize.y;
        in.fontSize = body->FontSize;
        in.captionButtons = static_cast<bool>(GetAppState().captionButtonsHook);
        const InspectorMetrics m =
            ComputeInspectorMetrics(ComputeUILayout(in), body->FontSize + 2.0f * ImGui::GetStyle().FramePadding.y);
        const ImGuiWindow* scroll = ActiveWindow("##inspscroll");
        if (!scroll) return ImVec2();
        const float y = m.pad + static_cast<float>(row) * (m.fh + m.gap);
        return ImVec2(scroll->Pos.x + m.rightX + m.fh * 0.5f, scroll->Pos.y + y + m.fh * 0.5f);
    }

    // The pointer hovers `label` of the inspector's scroll region at `at` (it stands where it was computed).
    static bool Hovers(ImVec2 at, const char* label) {
        SDL_WarpMouseInWindow(GetMainWindow(), static_cast<int>(at.x), static_cast<int>(at.y));
        const ImGuiWindow* scroll = ActiveWindow("##inspscroll");
        if (!scroll) return false;
        const ImGuiID id = ImHashStr(label, 0, scroll->ID);
        return TurnFramesUntil([id] { return GImGui->HoveredId == id; });
    }

    // A real click at a window point, with frames drawn while xdotool runs, then until `opened` holds.
    static void ClickUntil(ImVec2 at, const std::function<bool()>& opened) {
        int wx = 0;
        int wy = 0;
        SDL_GetWindowPosition(GetMainWindow(), &wx, &wy);
        ChildProcess tool = StartChild({"xdotool", "mousemove", std::to_string(wx + static_cast<int>(at.x)),
                                        std::to_string(wy + static_cast<int>(at.y)), "click", "1"},
                                       {}, {}, false);
        ASSERT_GT(tool.pid, 0);
        int status = 0;
        ASSERT_TRUE(TurnFramesUntil([&] { return waitpid(tool.pid, &status, WNOHANG) == tool.pid; })) << "xdotool";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool";
        EXPECT_TRUE(TurnFramesUntil(opened)) << "no popup after the click";
    }
};

// The colour at `at`, a point where nothing but the background is drawn.
const uint8_t* Background(const FramePixels& f, ImVec2 at) {
    const int x = std::clamp(static_cast<int>(at.x), 0, f.width - 1);
    const int y = std::clamp(static_cast<int>(at.y), 0, f.height - 1);
    return f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
}

// The number of pixels inside `r` that stand out from `bg` by more than 60 levels: text and frames.
int MarkedPixels(const FramePixels& f, const ImRect& r, const uint8_t* bg) {
    const int x0 = std::max(0, static_cast<int>(r.Min.x));
    const int y0 = std::max(0, static_cast<int>(r.Min.y));
    const int x1 = std::min(f.width, static_cast<int>(r.Max.x));
    const int y1 = std::min(f.height, static_cast<int>(r.Max.y));
    int marked = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint8_t* p = f.rgba.data() + (static_cast<size_t>(y) * f.width + x) * 4;
            marked += std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 60 ? 1 : 0;
        }
    return marked;
}
// The separate runs of at least three pixel rows inside `r` that hold text (more than two pixels of each
// row stand out from `bg`); a separator line is no band.
int TextBands(const FramePixels& f, const ImRect& r, const uint8_t* bg) {
    int bands = 0;
    int run = 0;
    for (float y = r.Min.y; y <= r.Max.y; y += 1.0f) {
        const bool marked =
            y < r.Max.y && MarkedPixels(f, ImRect(ImVec2(r.Min.x, y), ImVec2(r.Max.x, y + 1.0f)), bg) > 2;
        if (marked) {
            ++run;
            continue;
        }
        bands += run >= 3 ? 1 : 0;
        run = 0;
    }
    return bands;
}

}  // namespace

TEST_F(EventPanelPopupsWindow, RecipePanelAndPaletteFilterPopupOpenedByTheirButtons) {
    for (const auto& [name, kind] :
         {std::pair{"Heavy door", kKindSpot}, std::pair{"Long rumble", kKindFill}, std::pair{"Rain bed", kKindBed}}) {
        EventPreset recipe;
        recipe.name.Set(name);
        recipe.shape = kind;
        RecipeList().push_back(recipe);
    }
    LibraryManager& manager = GetLibraryManager();
    manager.libraries.clear();
    for (const auto& [name, files] :
         {std::pair{"Foley", 48}, std::pair{"Ambiences", 1234}, std::pair{"Vehicles", 20}, std::pair{"Weapons", 7}}) {
        LibraryIndex library;
        library.name = name;
        library.files.resize(static_cast<size_t>(files));
        if (library.name == "Vehicles") {
            library.folder = "/nowhere/Vehicles";
            library.folderOffline = 1;
        }
        if (library.name == "Weapons") library.enabled = 0;
        manager.libraries.push_back(library);
    }
    Event& e = Inspect(kKindFill);
    e.presetName.Set("Long rumble");
    const ImGuiID scrollId = ActiveWindow("##inspscroll")->ID;
    // The popup opened under `id` in the inspector's scroll region, when it is open and drawn.
    const auto openPopup = [scrollId](const char* id) -> ImGuiWindow* {
        const ImGuiID popupId = ImHashStr(id, 0, scrollId);
        for (const ImGuiPopupData& open : GImGui->OpenPopupStack)
            if (open.PopupId == popupId && open.Window && open.Window->Active) return open.Window;
        return nullptr;
    };

    // The recipe panel: its three recipes in the list, one above the other, below the button.
    const ImVec2 recipeButton = RightColumnButton(0);
    ASSERT_TRUE(Hovers(recipeButton, "\xef\x9a\x82##presetdrop"))
        << "the recipe button is not where the inspector puts it";
    ASSERT_NO_FATAL_FAILURE(
        ClickUntil(recipeButton, [&] { return openPopup("##presetpanel") && ActiveWindow("##reciplist"); }));
    FramePixels frame = ScreenshotNextFrame("events-recipe-panel.png");
    const ImGuiWindow* list = ActiveWindow("##reciplist");
    ASSERT_NE(list, nullptr);
    EXPECT_GT(list->Pos.y, recipeButton.y) << "the panel opens below its button";
    // The list's background shows at the right end of its first row.
    const ImRect listRect(list->Pos, ImVec2(list->Pos.x + list->Size.x, list->Pos.y + list->Size.y));
    EXPECT_EQ(TextBands(frame, listRect, Background(frame, ImVec2(listRect.Max.x - 3.0f, listRect.Min.y + 2.0f))), 3);
    EXPECT_STREQ(e.presetName.c_str(), "Long rumble") << "opening the panel changes nothing";

    // A click on the timeline's empty space below its lanes closes the panel (and may clear the selection,
    // which the next step sets again).
    ASSERT_NO_FATAL_FAILURE(
        ClickUntil(ImVec2(ImGui::GetIO().DisplaySize.x * 0.7f, ImGui::GetIO().DisplaySize.y * 0.85f),
                   [] { return GImGui->OpenPopupStack.Size == 0; }));
    Event& fill = Inspect(kKindFill);
    ASSERT_TRUE(SetEventLibFilter(fill, "Foley", nullptr));

    // The palette popup: its title line with "All" and "None", then the two usable libraries (the offline
    // and the disabled one are not listed).
    const ImVec2 paletteButton = RightColumnButton(1);
    ASSERT_TRUE(Hovers(paletteButton, "\xee\x94\x9e##libfilterpanel"))
        << "the palette button is not where the inspector puts it";
    ASSERT_NO_FATAL_FAILURE(ClickUntil(paletteButton, [&] { return openPopup("##libfilterpanel") != nullptr; }));
    frame = ScreenshotNextFrame("events-palette-popup.png");
    const ImGuiWindow* popup = openPopup("##libfilterpanel");
    ASSERT_NE(popup, nullptr);
    // Inside the popup's border and padding; the left padding shows the popup's background.
    const ImVec2 pad = popup->WindowPadding;
    const ImRect inner(ImVec2(popup->Pos.x + pad.x, popup->Pos.y + pad.y),
                       ImVec2(popup->Pos.x + popup->Size.x - pad.x, popup->Pos.y + popup->Size.y - pad.y));
    const uint8_t* bg = Background(frame, ImVec2(popup->Pos.x + pad.x * 0.5f, popup->Pos.y + popup->Size.y * 0.5f));
    EXPECT_EQ(TextBands(frame, inner, bg), 3);
    // "None" ends where the content ends: the title line is background from there to where the popup clips
    // its text, half the padding further.
    const ImRect clipped(ImVec2(inner.Max.x + 1.0f, inner.Min.y),
                         ImVec2(inner.Max.x + pad.x * 0.5f, inner.Min.y + ImGui::GetFrameHeight()));
    EXPECT_EQ(MarkedPixels(frame, clipped, bg), 0) << "\"None\" is cut at the popup's edge";
    EXPECT_STREQ(fill.libFilter.c_str(), "Foley") << "opening the popup changes nothing";
}
