// The inspector's curve editor through headless frames: Alt-drawing, read-only editors and the reported
// vertical drag.

#include <gtest/gtest.h>

#include "support/ImGuiHarness.h"
#include "ui/events/CurveEditor.h"
#include "ui/events/InspectorControlsState.h"

namespace {

// Each call of draw adds one frame and zeroes drag first, so drag holds that frame's report alone
// and dragSum adds up a whole gesture. samples counts the frames where the editor returned true.
// The lambda captures this, so a copied fixture would still draw into the original.
struct EditorFixture {
    ImGuiHarness ui;
    Curve256 curve;
    bool readOnly = false;
    float offset = 0.0f;
    float scale = 1.0f;
    float drag = 0.0f;
    float dragSum = 0.0f;
    int samples = 0;
    const ImVec2 pos{40.0f, 40.0f};
    const ImVec2 size{200.0f, 100.0f};
    ImGuiHarness::DrawFn draw = [this] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("inspector");
        drag = 0.0f;
        if (DrawCurveEditor("##cW", curve, pos, size, 0xFFFFFFFFu, ImGui::GetWindowDrawList(), offset, scale, readOnly, true,
                            &drag, 1.0f))
            ++samples;
        dragSum += drag;
        ImGui::End();
    };
    EditorFixture() { curve.fill(0.2f); }
    // Maps curve coordinates to the screen, turning the vertical axis over because screen y grows
    // downward: At(0.3, 0.8) is (100, 60).
    ImVec2 At(float x, float v) const { return ImVec2(pos.x + x * size.x, pos.y + (1.0f - v) * size.y); }
};

}  // namespace

TEST(CurveEditor, AltDrawingWritesWhereThePenIsAndAReadOnlyEditorNeverChanges) {
    for (bool readOnly : {false, true}) {
        EditorFixture f;
        f.readOnly = readOnly;
        f.offset = 0.25f;  // the shown curve is lifted: the stroke must land under the pen all the same
        // One frame without input puts the window in place before the pointer is pressed on it.
        f.ui.Frame(f.draw);
        f.ui.SetModifiers(false, false, true);
        f.ui.Drag(0, f.At(0.3f, 0.8f), f.At(0.6f, 0.8f), 6, f.draw);
        f.ui.SetModifiers(false, false, false);
        f.ui.Frame(f.draw);
        if (readOnly) {
            EXPECT_EQ(f.samples, 0);
            for (float v : f.curve) EXPECT_FLOAT_EQ(v, 0.2f);
        } else {
            EXPECT_GT(f.samples, 0);
            // Read at the middle of the stroke, with the scale and offset the editor was drawn
            // with, so 0.8 is compared in shown units and not with the stored value.
            EXPECT_NEAR(CurveEditorShownValue(f.curve, 0.45f, 1.0f, 0.25f), 0.8f, 0.03f);
            EXPECT_FALSE(GetInspectorCurveStroke().active);  // ended and smoothed on release
        }
    }
}

TEST(CurveEditor, ADragWithoutAltIsReportedAndChangesNothing) {
    for (bool readOnly : {false, true}) {
        EditorFixture f;
        f.readOnly = readOnly;
        f.ui.Frame(f.draw);
        f.ui.Drag(0, f.At(0.5f, 0.3f), f.At(0.5f, 0.7f), 4, f.draw);
        // The pointer goes from y 110 to y 70, 40 units up in 4 steps; the bound leaves room for
        // one step of 10 to go unreported.
        EXPECT_LT(f.dragSum, -30.0f) << "upward is negative";
        for (float v : f.curve) EXPECT_FLOAT_EQ(v, 0.2f);
    }
}
