#include <gtest/gtest.h>

#include <cstring>

#include "support/ImGuiHarness.h"

TEST(ImGuiHarness, ClickOnAButtonReachesTheDrawCode) {
    ImGuiHarness ui;
    int clicks = 0;
    ImVec2 centre;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::Begin("harness");
        if (ImGui::Button("Press me")) ++clicks;
        centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) * 0.5f,
                        (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) * 0.5f);
        ImGui::End();
    };
    ui.Frame(draw);
    ui.Click(centre, draw);
    EXPECT_EQ(clicks, 1);
    // A click outside the button does nothing.
    ui.Click(ImVec2(5, 5), draw);
    EXPECT_EQ(clicks, 1);
}

TEST(ImGuiHarness, TypedTextAndKeysReachAFocusedField) {
    ImGuiHarness ui;
    char buffer[32] = "";
    bool submitted = false;
    auto draw = [&] {
        ImGui::Begin("harness");
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
        if (ImGui::InputText("##name", buffer, sizeof(buffer), ImGuiInputTextFlags_EnterReturnsTrue)) submitted = true;
        ImGui::End();
    };
    ui.Frames(2, draw);
    ui.TypeText("door slam");
    ui.Frames(2, draw);
    EXPECT_STREQ(buffer, "door slam");
    EXPECT_FALSE(submitted);
    ui.PressKey(ImGuiKey_Backspace, draw);
    EXPECT_STREQ(buffer, "door sla");
    ui.PressKey(ImGuiKey_Enter, draw);
    EXPECT_TRUE(submitted);
}
