/*
 * Draws the overlay that covers the window while a job holds the busy slot, and keeps the mouse
 * and keyboard from leaking across the end of that job. The drawing reads the slot afresh on each
 * call: its start time gives the fade, its snapshot the backdrop, its label and progress the text
 * and bar. The one thing written back to the job is the cancel flag. ResetInputAfterJob notes the
 * buttons held at the end of a job, and SuppressHeldButtons hides them on later frames until they
 * come up.
 */
#include "app/BusyOverlay.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "app/Commands.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "platform/GraphicsDevice.h"

namespace {

constexpr float kPi = 3.14159265358979f;

// Mouse buttons held when a job ended; ignored until they are released.
unsigned gSuppressedButtons = 0;

}  // namespace

// The three rings share one motion, 30 degrees of phase apart. The phase wraps at a quarter turn,
// so the sine climbs from 0 to 1 and drops back: a ring grows to 100 points, then starts again at
// the centre. The clock is halved, so one growth takes about 3.14 s. Past half size the ring
// fades: with alpha 220 and v 0.75 it is drawn at 110.
void DrawBusyRings(ImDrawList* draw, ImVec2 centre, int alpha, double clock) {
    const float t = static_cast<float>(clock * 0.5);
    for (int k = 0; k < 3; ++k) {
        const float v = std::sin(std::fmod(static_cast<float>(k) * kPi / 6.0f + t, kPi / 2.0f));
        const float r = 100.0f * v;
        const int ringAlpha = static_cast<int>(static_cast<float>(alpha) * (v > 0.5f ? 2.0f - 2.0f * v : 1.0f));
        if (ringAlpha < 2 || r < 0.5f) continue;
        // 40 steps of 9 degrees need 41 points: the last repeats the first and closes the circle
        // without the closed flag.
        ImVec2 points[41];
        for (int i = 0; i <= 40; ++i) {
            const float angle = static_cast<float>(i) * kPi / 20.0f + t;
            points[i] = ImVec2(centre.x + r * std::cos(angle), centre.y + r * std::sin(angle));
        }
        draw->AddPolyline(points, 41, IM_COL32(255, 255, 255, ringAlpha), ImDrawFlags_None, 10.0f);
    }
}

void DrawBusyOverlay(AppState& app, double now) {
    BusyJob& job = app.busyJob;
    const Palette& pal = GetPalette();
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 display = io.DisplaySize;
    // PollBusyJob sets doneTime when the job ends, so 0 means still running.
    const bool finished = job.doneTime != 0.0;

    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                             ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus |
                             ImGuiWindowFlags_NoSavedSettings;
    if (!job.modal || finished) {
        flags |= ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    }
    // The frozen frame covers the whole window with opaque pixels: the window's own background and
    // border under it would never be seen.
    if (job.snapshot) flags |= ImGuiWindowFlags_NoBackground;
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(display, ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, job.snapshot ? 0.0f : ImGui::GetStyle().WindowBorderSize);
    ImGui::Begin("##busy", nullptr, flags);
    ImGui::PopStyleVar();
    ImDrawList* draw = ImGui::GetWindowDrawList();

    const float a = BusyOverlayFade(job, now);
    // At 0.35 s after the start the fade is 0.5, so dim is 70 and the frozen frame is drawn at
    // alpha 185.
    const int32_t dim = static_cast<int32_t>(a * 140.0f);
    if (job.snapshot) {
        // The frozen frame dimmed by the overlay colour at `dim`, in one pass over the window: drawn at
        // 255 - dim over a frame cleared to that colour, which gives what the colour drawn at `dim` over
        // the opaque frame gives. Each pass over the whole window costs a software renderer milliseconds
        // a frame.
        SetFrameClearColour(pal.overlayBg);
        const TextureUVs uv = FrozenFrameUVs();
        draw->AddImage(job.snapshot, ImVec2(0.0f, 0.0f), display, uv.uv0, uv.uv1, IM_COL32(255, 255, 255, 255 - dim));
    } else {
        draw->AddRectFilled(ImVec2(0.0f, 0.0f), display, WithAlpha(pal.overlayBg, dim));
    }

    // Nothing but the backdrop shows during the fade delay, so a very short job flashes no rings.
    if (a > 0.01f) {
        const ImVec2 c(display.x * 0.5f, display.y * 0.5f - 24.0f);
        const int A = static_cast<int>(a * 220.0f);
        DrawBusyRings(draw, c, A, now);

        if (!job.label.empty()) {
            const char* label = job.label.c_str();
            const ImVec2 size = ImGui::CalcTextSize(label);
            draw->AddText(ImVec2(c.x - size.x * 0.5f, c.y + 100.0f + 16.0f), WithAlpha(pal.textDim, A), label);
        }
        const float progress = job.progress.load();
        // A negative progress means the job reports none: no bar is drawn and the items below move
        // up by 16 points.
        const bool bar = progress >= 0.0f;
        if (bar) {
            const ImVec2 p0(c.x - 100.0f, c.y + 140.0f);
            draw->AddRectFilled(p0, ImVec2(p0.x + 200.0f, p0.y + 3.0f),
                                WithAlpha(pal.controlBg, static_cast<int32_t>(a * 120.0f)), 2.0f);
            const float fill = std::clamp(progress, 0.0f, 1.0f) * 200.0f;
            if (fill > 0.0f) {
                draw->AddRectFilled(p0, ImVec2(p0.x + fill, p0.y + 3.0f),
                                    WithAlpha(pal.textDim, static_cast<int32_t>(a * 200.0f)), 2.0f);
            }
        }
        const bool cancel = job.modal && !finished && a > 0.5f;
        const float buttonY = c.y + 100.0f + (bar ? 56.0f : 40.0f);
        // A save waiting for this build says so under the bar (the footer with its toast is covered).
        if (const char* note = SaveAfterBuildNote(app); note[0] != '\0') {
            const ImVec2 size = ImGui::CalcTextSize(note);
            // The note goes below the 24 point high Cancel button with a gap of 12, or takes its
            // place when there is no button.
            const float y = cancel ? buttonY + 24.0f + 12.0f : buttonY;
            draw->AddText(ImVec2(c.x - size.x * 0.5f, y), WithAlpha(pal.textDim, A), note);
        }
        if (cancel) {
            ImGui::SetCursorScreenPos(ImVec2(c.x - 40.0f, buttonY));
            SingleColorStyle button(ImGuiCol_Button, pal.buttonBg);
            SingleColorStyle hovered(ImGuiCol_ButtonHovered, pal.buttonBgHovered);
            SingleColorStyle text(ImGuiCol_Text, pal.textDim);
            // This merely asks: the slot stays busy until the job body has returned.
            if (ImGui::Button("Cancel", ImVec2(80.0f, 24.0f))) job.cancel.store(true);
        }
    }
    ImGui::End();
}

void ResetInputAfterJob() {
    ImGui::ClearActiveID();
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < IM_ARRAYSIZE(io.MouseDown); ++i) {
        // Bits are added to those already set, so a button suppressed by an earlier job stays
        // suppressed.
        if (io.MouseDown[i]) gSuppressedButtons |= 1u << i;
        io.MouseDown[i] = false;
        io.MouseClicked[i] = false;
        // A duration of -1 is how ImGui marks a button that is not down.
        io.MouseDownDuration[i] = -1.0f;
    }
    io.ClearInputKeys();
}

void SuppressHeldButtons() {
    if (gSuppressedButtons == 0) return;
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < IM_ARRAYSIZE(io.MouseDown); ++i) {
        const unsigned bit = 1u << i;
        if ((gSuppressedButtons & bit) == 0) continue;
        if (!io.MouseDown[i]) {
            // The button has really come up, so its next press counts again.
            gSuppressedButtons &= ~bit;
            continue;
        }
        io.MouseDown[i] = false;
        io.MouseClicked[i] = false;
        io.MouseDoubleClicked[i] = false;
        io.MouseDownDuration[i] = -1.0f;
    }
}
