/*
 * Runs whole ImGui frames through the harness and checks that simulated input arrives in the draw
 * code. Each test's draw lambda captures locals by reference, so what a frame saw can be checked
 * after it. Click, PressKey, DoubleClick and Drag are handed the lambda, while TypeText,
 * SetModifiers and Wheel are not, so a Frame or Frames call must follow them.
 */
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
    // Fills centre, which is (0, 0) until the button has been laid out once.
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
        // Applies to the next widget, so it must come before InputText.
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
        if (ImGui::InputText("##name", buffer, sizeof(buffer), ImGuiInputTextFlags_EnterReturnsTrue)) submitted = true;
        ImGui::End();
    };
    // ImGui grants the requested focus on a later frame, so one frame before typing would not do.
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

TEST(ImGuiHarness, ModifiersWheelDragsAndDoubleClicksReachTheFrames) {
    ImGuiHarness ui;
    bool alt = false;
    bool ctrl = false;
    float wheel = 0.0f;
    int doubleClicks = 0;
    int middleDragFrames = 0;
    auto draw = [&] {
        const ImGuiIO& io = ImGui::GetIO();
        alt = io.KeyAlt;
        ctrl = io.KeyCtrl;
        // Summed, not assigned: a wheel still turning in all three frames would give -6, not -2.
        wheel += io.MouseWheel;
        doubleClicks += ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) ? 1 : 0;
        middleDragFrames += ImGui::IsMouseDragging(ImGuiMouseButton_Middle) ? 1 : 0;
    };
    ui.SetModifiers(false, false, true);
    ui.Frames(2, draw);
    EXPECT_TRUE(alt) << "held over several frames";
    EXPECT_FALSE(ctrl);
    ui.SetModifiers(true, false, false);
    ui.Frame(draw);
    EXPECT_FALSE(alt);
    EXPECT_TRUE(ctrl);
    ui.SetModifiers(false, false, false);
    ui.Wheel(-2.0f);
    ui.Frames(3, draw);
    EXPECT_EQ(wheel, -2.0f) << "the wheel turns for one frame";
    ui.DoubleClick(ImVec2(100.0f, 100.0f), draw);
    EXPECT_EQ(doubleClicks, 1);
    // 100 pixels over 4 steps averages 25 a step, above ImGui's default drag threshold of 6.
    ui.Drag(ImGuiMouseButton_Middle, ImVec2(100.0f, 100.0f), ImVec2(200.0f, 100.0f), 4, draw);
    EXPECT_EQ(middleDragFrames, 4) << "every frame past the drag threshold";
    EXPECT_EQ(ImGui::GetIO().MousePos.x, 200.0f);
}
