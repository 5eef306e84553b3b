/*
 * Drives the palette filter popup with simulated mouse input and checks the text it leaves in the
 * filter buffer. Each frame runs the fixture's draw callback, which counts the changes the popup
 * reports and records where its button landed, so a frame has to be drawn before the button
 * position can be used. Checkbox positions are worked out from the open popup's layout, not looked
 * up by id.
 */
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/ImGuiHarness.h"
#include "ui/events/PaletteFilterPopup.h"

namespace {

struct PopupFixture {
    ImGuiHarness ui;
    std::vector<LibraryIndex> libraries;
    char filter[512] = "";
    int changes = 0;
    ImVec2 button;
    // The lambda captures this, so a copied fixture would still draw into the original's filter
    // and counters.
    ImGuiHarness::DrawFn draw = [this] {
        ImGui::SetNextWindowPos(ImVec2(20, 20));
        ImGui::SetNextWindowSize(ImVec2(300, 200));
        ImGui::Begin("inspector");
        if (DrawPaletteFilterPopup("##libfilterpanel", filter, sizeof filter, libraries, 24.0f, 8000)) ++changes;
        button = ImVec2(ImGui::GetItemRectMin().x + 4, ImGui::GetItemRectMin().y + 4);
        ImGui::End();
    };

    PopupFixture() {
        for (const char* name : {"A", "B", "C"}) {
            LibraryIndex library;
            library.name = name;
            library.files.resize(name[0] == 'B' ? 1234 : 3);
            libraries.push_back(library);
        }
    }

    // The screen centre of the checkbox with this id, inside the open popup.
    ImVec2 Checkbox(int id) {
        ImGuiWindow* popup = nullptr;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && (w->Flags & ImGuiWindowFlags_Popup)) popup = w;
        EXPECT_NE(popup, nullptr);
        if (!popup) return ImVec2();
        // Rows follow the title line and the separator, one frame height plus spacing each, in list order.
        const float row = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y;
        const float first = popup->DC.CursorStartPos.y + row + 2.0f * ImGui::GetStyle().ItemSpacing.y + 6.0f;
        // Ids count up from the 8000 given to the popup: 8001 is row 1, library B, and the extra
        // half row aims at its middle.
        return ImVec2(popup->DC.CursorStartPos.x + 8.0f, first + static_cast<float>(id - 8000) * row + row * 0.5f);
    }
};

}  // namespace

TEST(PaletteFilterPopup, UncheckingAndCheckingWritesTheFilter) {
    PopupFixture f;
    f.ui.Frame(f.draw);
    f.ui.Click(f.button, f.draw);
    f.ui.Frames(2, f.draw);
    f.ui.Click(f.Checkbox(8001), f.draw);
    EXPECT_STREQ(f.filter, "A,C");
    EXPECT_EQ(f.changes, 1);
    // With "A,C" in the filter, ticking B brings all three libraries back in, which is written as
    // the empty filter.
    f.ui.Click(f.Checkbox(8001), f.draw);
    EXPECT_STREQ(f.filter, "");
    EXPECT_EQ(f.changes, 2);
}

TEST(PaletteFilterPopup, RightClickClearsWithoutOpening) {
    PopupFixture f;
    std::strcpy(f.filter, "A");
    f.ui.Frame(f.draw);
    f.ui.MoveMouse(f.button);
    f.ui.Frame(f.draw);
    f.ui.SetMouseButton(1, true);
    f.ui.Frame(f.draw);
    f.ui.SetMouseButton(1, false);
    f.ui.Frame(f.draw);
    EXPECT_STREQ(f.filter, "");
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 0);
}
