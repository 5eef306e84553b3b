/*
 * Draws a curve as a row of filled quads with a line along their tops, then lays an invisible
 * button over the same rectangle to read the pointer. A press with Alt held feeds points to the
 * shared stroke state and writes them to the curve; without Alt the vertical movement goes back to
 * the caller. Drawing comes before input, so a point written in this call shows in the next frame.
 * The button stays the last submitted item, which lets a caller ask about hover right after the
 * call.
 */
#include "ui/events/CurveEditor.h"

#include <algorithm>
#include <cmath>

#include "app/Theme.h"
#include "ui/events/InspectorControlsState.h"
#include "ui/timeline/TimelineColors.h"

namespace {

// The cast truncates instead of rounding: alpha 0.25 with 65 gives 16.25, hence 16.
int32_t ScaledAlpha(float alpha, float byte) { return static_cast<int32_t>(alpha * byte); }

void DrawSpectralGuides(ImDrawList* draw, ImVec2 p, ImVec2 s) {
    draw->PushClipRect(p, ImVec2(p.x + s.x, p.y + s.y), true);
    // Fractions run from the top edge down, so these four lines part the box into five equal
    // bands, whose centres below are 0.1, 0.3 and so on.
    for (float f : {0.8f, 0.6f, 0.4f, 0.2f})
        draw->AddLine(ImVec2(p.x + 1.0f, p.y + f * s.y), ImVec2(p.x + s.x - 1.0f, p.y + f * s.y), WithAlpha(ColTextFaint(), 0x24), 1.2f);
    struct Band {
        float centre;
        const char* name;
        const char* frequency;
    };
    const Band bands[] = {{0.1f, "Air", "6k"}, {0.3f, "High", "2k"}, {0.5f, "Mid", "750"}, {0.7f, "Low", "150"}, {0.9f, "Sub", "20"}};
    const float textHeight = ImGui::GetFontSize();
    for (const Band& b : bands) {
        const float y = p.y + b.centre * s.y - textHeight * 0.5f;
        draw->AddText(ImVec2(p.x + 3.0f, y), WithAlpha(ColTextFaint(), 0x48), b.name);
        const float w = std::ceil(ImGui::CalcTextSize(b.frequency).x);
        draw->AddText(ImVec2(p.x + s.x - 3.0f - w, y), WithAlpha(ColTextFaint(), 0x37), b.frequency);
    }
    draw->PopClipRect();
}

}  // namespace

bool DrawCurveEditor(const char* id, Curve256& curve, ImVec2 pos, ImVec2 size, uint32_t color, ImDrawList* draw,
                     float offset, float scale, bool readOnly, bool spectral, float* dragOut, float alpha) {
    const float x = pos.x;
    const float y = pos.y;
    const float w = std::max(size.x, 1.0f);
    const float h = std::max(size.y, 1.0f);
    const ImVec2 end(x + w, y + h);

    draw->AddRectFilled(pos, end, ColCurveLaneBg(), 2.0f);
    if (spectral) DrawSpectralGuides(draw, pos, ImVec2(w, h));

    const CurveEditorSampling sampling = CurveEditorSegments(w);
    float prevX = x;
    float prevV = CurveEditorShownValue(curve, 0.0f, scale, offset);
    for (int32_t k = 1; k <= sampling.count; ++k) {
        // The last step can pass the right edge; the limit ends the curve exactly there and keeps
        // the sampled position at 1 or below.
        const float xk = std::min(x + static_cast<float>(k) * sampling.step, x + w);
        const float vk = CurveEditorShownValue(curve, (xk - x) / w, scale, offset);
        // Screen y grows downwards, so value 1 lies on the top edge: 0.75 in a box 80 high is
        // drawn 20 below the top.
        const ImVec2 a(prevX, y + (1.0f - prevV) * h);
        const ImVec2 b(xk, y + (1.0f - vk) * h);
        uint32_t fill = 0;
        uint32_t line = 0;
        if (spectral) {
            const uint32_t c = WeightColor(0.5f * (prevV + vk));
            fill = WithAlpha(c, ScaledAlpha(alpha, 65.0f));
            line = WithAlpha(c, ScaledAlpha(alpha, 220.0f));
        } else {
            fill = WithAlpha(color, ScaledAlpha(alpha, 25.0f));
            line = WithAlpha(color, ScaledAlpha(alpha, 140.0f));
        }
        draw->AddQuadFilled(a, b, ImVec2(xk, end.y), ImVec2(prevX, end.y), fill);
        draw->AddLine(a, b, line, 1.2f);
        prevX = xk;
        prevV = vk;
    }
    draw->AddRect(pos, end, IM_COL32(0, 0, 0, 0x64), 2.0f, 0, 1.0f);
    draw->AddLine(ImVec2(x + 1.0f, y + h * 0.5f), ImVec2(x + w - 1.0f, y + h * 0.5f), WithAlpha(ColTextFaint(), 0x12), 1.0f);

    const ImVec2 saved = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(pos);
    ImGui::InvisibleButton(id, ImVec2(w, h));
    // Putting the cursor back keeps the editor from moving the caller's layout.
    ImGui::SetCursorScreenPos(saved);
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    const ImGuiIO& io = ImGui::GetIO();

    bool sampled = false;
    if (!readOnly) {
        InspectorCurveStroke& stroke = GetInspectorCurveStroke();
        if (active && io.KeyAlt) {
            const float px = (io.MousePos.x - x) / w;
            // The inverse of the mapping used for drawing, so the curve goes where the pointer is.
            const float pv = 1.0f - (io.MousePos.y - y) / h;
            CurveEditorStrokeSample(stroke, curve, px, pv, scale, offset);
            sampled = true;
        } else if (hovered && io.KeyAlt) {
            draw->AddText(ImVec2(x + w - 70.0f, y + h - 14.0f), WithAlpha(ColTextFaint(), 0x32), "Alt+draw");
        }
        // Reached in a writable frame without a sample, so letting go of either the button or Alt
        // ends the stroke.
        if (!sampled) CurveEditorEndStroke(stroke, curve);
    }
    if (dragOut) {
        if (hovered && !io.KeyAlt) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        // Left untouched when there is no drag: the caller must set it to 0 beforehand.
        if (active && !io.KeyAlt) *dragOut = io.MouseDelta.y;
    }
    return sampled;
}
