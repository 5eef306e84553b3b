/*
 * Paints the status strip along the bottom of the window and the popup list that a toast can open
 * from it. DrawFooter lays down the background, puts the project summary at the right, then shows
 * at most one message at the left, bounded by the summary's left edge where it has to be fitted.
 * The toast's text, rectangles and list contents live in one file-wide record, which DrawFooter
 * resets and refills, DrawToastList reads and completes, and GetFooterToastList exposes. It must
 * run inside an ImGui frame with the cursor at the footer's top-left corner.
 */
#include "app/Footer.h"

#include "export/ExportRun.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "app/AppState.h"
#include "app/Commands.h"
#include "app/MainWindowLayout.h"
#include "app/StyleScopes.h"
#include "app/TextFit.h"
#include "app/Theme.h"
#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "library/LibraryManager.h"
#include "model/Project.h"

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kMargin = 14.0f;

// Returns 0 until the lock has been obtained once. Trying instead of waiting keeps the interface
// drawing while another thread works on the project; the mutex is recursive, so a lock this thread
// already holds is no obstacle.
int32_t EventCount(Project& project) {
    // The timeline only tries the project's lock; a frame in which a job holds it shows the last count.
    static int32_t lastCount = 0;
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
    if (lock.owns_lock()) lastCount = static_cast<int32_t>(project.events.size());
    return lastCount;
}

constexpr float kLinkGap = 12.0f;

// Passes both ends of the view, since a string_view need not be zero-terminated. The width is that
// of the current font, so call it after the font has been pushed.
float TextWidth(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }

// A toast too long for the footer goes to the log whole, once for each text.
void LogCutToastOnce(const std::string& text) {
    // Holds just the last text logged, which is enough to keep a toast redrawn on each frame from
    // flooding the log. Texts A, B, A in turn give three lines.
    static std::string logged;
    if (text == logged) return;
    logged = text;
    std::printf("[UI] %s\n", text.c_str());
    std::fflush(stdout);
}
constexpr const char* kToastListLink = "Show list";

FooterToastList gToastList;

// The list a toast opened, above the footer's left end: its heading, then one line per entry in a region
// that scrolls when the list is long, then "Close". It stays until closed, after the toast has gone.
void DrawToastList(ImVec2 footerTopLeft, float displayWidth, float displayHeight) {
    const Palette& pal = GetPalette();
    // Half the display, at least 320, but within the margins on a narrow one: 1000 gives 500, 500
    // gives 320, and 300 gives 272.
    const float width = std::min(std::max(displayWidth * 0.5f, 320.0f), displayWidth - 2.0f * kMargin);
    // The pivot (0, 1) pins the popup's bottom-left corner 4 pixels above the footer, so a longer
    // list grows upwards.
    ImGui::SetNextWindowPos(ImVec2(footerTopLeft.x, footerTopLeft.y - 4.0f), ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    // Equal minimum and maximum widths fix the width, while the height follows the contents up to
    // the limit.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, std::max(displayHeight * 0.6f, 120.0f)));
    // Cleared before the early return, so the flag tells whether the popup was really drawn in
    // this call.
    gToastList.open = false;
    PopupMenuStyle style;
    if (!ImGui::BeginPopup("##toastlist")) return;
    gToastList.open = true;
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.text));
    ImGui::TextWrapped("%s", gToastList.title.c_str());
    ImGui::PopStyleColor();
    ImGui::Separator();
    const float lineHeight = ImGui::GetTextLineHeightWithSpacing();
    // The region fits its lines until it reaches the cap, which leaves six lines of the popup's
    // height for what surrounds it. With a display height of 800 and lines of 20, ten entries take
    // 204 pixels and fifty are held at 360 and scroll.
    const float listHeight = std::min(lineHeight * static_cast<float>(gToastList.lines.size()) + 4.0f,
                                      std::max(displayHeight * 0.6f - 6.0f * lineHeight, 3.0f * lineHeight));
    ImGui::BeginChild("##toastlines", ImVec2(0.0f, listHeight), false);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.textDim));
    for (const std::string& line : gToastList.lines) ImGui::TextUnformatted(line.c_str());
    ImGui::PopStyleColor();
    ImGui::EndChild();
    ImGui::Separator();
    if (ImGui::Button("Close##toastlist")) ImGui::CloseCurrentPopup();
    // Written only while the popup is drawn, so it keeps its old value after closing; check the
    // open flag before using it.
    gToastList.closeRect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::EndPopup();
}

}  // namespace

// A total of 0 or less leaves out the event part: 3 of 12 with 40 clips reads "event 3 / 12" and
// "40 clips", without a total just "40 clips". A long label is cut by the buffer, never written
// past it.
std::string FormatLiveJobText(const char* label, int32_t done, int32_t total, int32_t clips) {
    char text[128];
    if (total > 0) {
        std::snprintf(text, sizeof(text), "%s  event %d / %d  \xC2\xB7  %d clips", label, done, total, clips);
    } else {
        std::snprintf(text, sizeof(text), "%s  %d clips", label, clips);
    }
    return text;
}

// Red-orange for failures, amber for warnings, green for the rest, whatever the theme.
uint32_t ToastColor(ToastKind kind) {
    switch (kind) {
        case ToastKind::Error: return IM_COL32(255, 120, 100, 255);
        case ToastKind::Warning: return IM_COL32(255, 200, 100, 255);
        case ToastKind::Done: break;
    }
    return IM_COL32(180, 220, 180, 255);
}

// The rate is divided as an integer, so 44100 shows as 44 kHz, while the frame rate is rounded, so
// 29.97 shows as 30 fps.
std::string FormatProjectSummary(int32_t events, int32_t sampleRate, float fps) {
    char text[96];
    std::snprintf(text, sizeof(text), "%d events   %d kHz   %.0f fps", events, sampleRate / 1000,
                  static_cast<double>(fps));
    return text;
}

// Here x is the left edge of the circle and cy its centre line. The angle grows by 4 radians per
// second, one turn in about 1.6 seconds, and the dots brighten from alpha 60 to 255 in the
// direction of travel, which gives the trailing look.
void DrawFooterSpinner(ImDrawList* draw, float x, float cy, float fontSize, uint32_t color, double clock) {
    const float r = 0.35f * fontSize;
    const float t = static_cast<float>(clock);
    for (int i = 0; i < 8; ++i) {
        const float angle = static_cast<float>(i) * kPi / 4.0f + 4.0f * t;
        const int alpha = 60 + static_cast<int>(195.0f * static_cast<float>(i) / 7.0f);
        draw->AddCircleFilled(ImVec2(x + r + r * std::cos(angle), cy + r * std::sin(angle)), 1.5f,
                              WithAlpha(color, alpha));
    }
}

void DrawFooter(AppState& app, const UILayout& layout, ImDrawList* draw) {
    const Palette& pal = GetPalette();
    const float W = layout.displayWidth;
    const float FH = layout.footerHeight;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float x0 = origin.x;
    const float y0 = origin.y;
    draw->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + W, y0 + FH), pal.panelBg);
    draw->AddLine(ImVec2(x0, y0), ImVec2(x0 + W, y0), pal.border);

    // Comes before the measurements below, which all depend on the current font. The pop at the
    // end tests the same pointer, so fontSmall must not change in between.
    if (app.fontSmall) ImGui::PushFont(app.fontSmall);
    const float fs = ImGui::GetFontSize();
    const float cy = y0 + FH * 0.5f;
    const float ty = cy - fs * 0.5f;
    const float tx = x0 + kMargin;
    // Repeats the spinner's diameter, twice 0.35 of the font size, plus a gap of 8; change it
    // together with the radius in DrawFooterSpinner.
    const float afterSpinner = tx + 2.0f * 0.35f * fs + 8.0f;
    const double clock = ImGui::GetTime();

    // Right: the project summary.
    const std::string summary =
        FormatProjectSummary(EventCount(GetProject()), app.projectSampleRate, GetProject().fps);
    const float summaryWidth = std::ceil(ImGui::CalcTextSize(summary.c_str()).x);
    const float summaryX = x0 + W - summaryWidth - kMargin;
    draw->AddText(ImVec2(summaryX, ty), pal.textFaint, summary.c_str());

    ImRect toastHit;  // the toast's text and link while it has a list to open
    // Reset on each call, so a toast displaced by another message leaves no text or rectangle
    // behind to raise the tooltip.
    gToastList.shownText.clear();
    gToastList.textRect = ImRect();
    gToastList.wholeTextTooltip = false;
    const BusyJob& job = app.busyJob;
    const LibraryManager& library = GetLibraryManager();
    // The order of this chain is the priority: export, live job, folder scan, toast, then the
    // missing audio output. A later branch shows only when the earlier ones do not apply.
    if (app.exportJob.running.load()) {
        DrawFooterSpinner(draw, tx, cy, fs, pal.textDim, clock);
        const std::string statusText = ExportStatusText(app.exportJob);
        const char* status = statusText.c_str();
        draw->AddText(ImVec2(afterSpinner, ty), pal.textDim, status);
        const float progress = app.exportJob.progress.load();
        // A negative progress means no bar at all; other values are clamped, so 0.25 fills 30 of
        // the 120 pixels.
        if (progress >= 0.0f) {
            const float bx = afterSpinner + ImGui::CalcTextSize(status).x + 12.0f;
            const float by = cy - 1.5f;
            draw->AddRectFilled(ImVec2(bx, by), ImVec2(bx + 120.0f, by + 3.0f), WithAlpha(pal.controlBg, 120), 2.0f);
            const float fill = std::clamp(progress, 0.0f, 1.0f) * 120.0f;
            if (fill > 0.0f) {
                draw->AddRectFilled(ImVec2(bx, by), ImVec2(bx + fill, by + 3.0f), WithAlpha(pal.textDim, 200), 2.0f);
            }
        }
    } else if (job.busy.load() && job.liveOnTimeline) {
        DrawFooterSpinner(draw, tx, cy, fs, pal.accent, clock);
        const std::string line = FormatLiveJobText(job.label.c_str(), job.eventsDone.load(), job.eventsTotal.load(),
                                                   GetAudioEngine().renderedCount.load());
        draw->AddText(ImVec2(afterSpinner, ty), pal.accent, line.c_str());
        // A save waiting for the build says so after the line (this line holds the toast back).
        if (const char* note = SaveAfterBuildNote(app); note[0] != '\0') {
            const float noteX = afterSpinner + ImGui::CalcTextSize(line.c_str()).x + 24.0f;
            // Keeps the width of the stop hint free even when the hint is not drawn, with 24
            // pixels on both sides of it. It has to agree with hintX below.
            const float room = summaryX - 24.0f - ImGui::CalcTextSize("Esc to stop").x - 24.0f - noteX;
            draw->AddText(ImVec2(noteX, ty), pal.textDim, FitWithEllipsis(note, room, TextWidth).c_str());
        }
        if (job.modal && !job.done.load()) {
            // Beside the summary, which keeps the right margin.
            const char* hint = "Esc to stop";
            const float hintX = summaryX - 24.0f - ImGui::CalcTextSize(hint).x;
            draw->AddText(ImVec2(hintX, ty), WithAlpha(pal.textFaint, 120), hint);
        }
    } else if (library.scanning.load()) {
        DrawFooterSpinner(draw, tx, cy, fs, pal.textDim, clock);
        char line[192];
        // The length is bounded by the array's size, so the label is read correctly even if it
        // fills the array without a terminator.
        const int labelLength = static_cast<int>(strnlen(library.folderLabel, sizeof(library.folderLabel)));
        std::snprintf(line, sizeof(line), "Scanning folder: %.*s", labelLength, library.folderLabel);
        draw->AddText(ImVec2(afterSpinner, ty), pal.textDim, line);
    } else if (app.toastTimer > 0.0f) {
        // Set only in this branch, so a toast held back by an export, a live job or a scan is not
        // marked as drawn.
        app.toastDrawn = true;
        // Stays at alpha 200 until the timer falls below 0.5, then fades in proportion: 0.25 left
        // gives 100.
        const int alpha = static_cast<int>(std::min(2.0f * app.toastTimer, 1.0f) * 200.0f);
        const uint32_t colour = WithAlpha(ToastColor(app.toastKind), alpha);
        // The line ends before the summary, less the link's room when the toast has a list.
        const float linkRoom = app.toastDetails.empty() ? 0.0f : kLinkGap + ImGui::CalcTextSize(kToastListLink).x;
        gToastList.shownText = FitWithEllipsis(app.toastText, summaryX - kLinkGap - linkRoom - tx, TextWidth);
        const ImVec2 textSize = ImGui::CalcTextSize(gToastList.shownText.c_str());
        gToastList.textRect = ImRect(ImVec2(tx, ty), ImVec2(tx + textSize.x, ty + textSize.y));
        if (gToastList.shownText.size() != app.toastText.size()) LogCutToastOnce(app.toastText);
        draw->AddText(ImVec2(tx, ty), colour, gToastList.shownText.c_str());
        if (!app.toastDetails.empty()) {
            // The link that opens the toast's list, underlined, after the text.
            const float linkX = tx + textSize.x + kLinkGap;
            const ImVec2 linkSize = ImGui::CalcTextSize(kToastListLink);
            draw->AddText(ImVec2(linkX, ty), colour, kToastListLink);
            draw->AddLine(ImVec2(linkX, ty + linkSize.y), ImVec2(linkX + linkSize.x, ty + linkSize.y), colour);
            toastHit = ImRect(ImVec2(tx, ty), ImVec2(linkX + linkSize.x, ty + linkSize.y + 1.0f));
        }
    } else if (!GetAudioOutput().streamOpen) {
        // Nothing is heard while no output stream runs: said until one runs again.
        draw->AddText(ImVec2(tx, ty), WithAlpha(ToastColor(ToastKind::Warning), 200), kNoAudioOutputNotice);
    }

    // The child window gives the link and the popup a window of their own over the strip painted
    // above.
    ImGui::BeginChild("##footer", ImVec2(W, FH), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    gToastList.linkRect = toastHit;
    // InvisibleButton must not be given an empty size, and the rectangle is empty unless a toast
    // with a list was drawn in this call.
    if (toastHit.GetWidth() > 0.0f) {
        ImGui::SetCursorScreenPos(toastHit.Min);
        if (ImGui::InvisibleButton("##toastlink", toastHit.GetSize())) {
            // Filled only at the click, so a newer toast does not take over a list already open.
            // Without a title of its own, the list is headed by the toast's text.
            gToastList.title = app.toastDetailsTitle.empty() ? app.toastText : app.toastDetailsTitle;
            gToastList.lines = app.toastDetails;
            ImGui::OpenPopup("##toastlist");
        }
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    // A cut toast shows its whole text, wrapped, while the pointer is over it.
    if (gToastList.shownText.size() != app.toastText.size() && !gToastList.shownText.empty() &&
        ImGui::IsMouseHoveringRect(gToastList.textRect.Min, gToastList.textRect.Max)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(0.6f * W);
        ImGui::TextUnformatted(app.toastText.c_str());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
        gToastList.wholeTextTooltip = true;
    }
    // Called even without a toast, because the popup outlives it. It must stay inside the
    // "##footer" child: ImGui derives popup identifiers from the window, and OpenPopup was called
    // in this one.
    DrawToastList(ImVec2(x0 + kMargin, y0), W, layout.displayHeight);
    ImGui::EndChild();
    if (app.fontSmall) ImGui::PopFont();
}

// Refers to the live record, which describes the latest DrawFooter call and changes with the next
// one.
const FooterToastList& GetFooterToastList() { return gToastList; }
