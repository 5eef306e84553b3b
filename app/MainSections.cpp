/*
 * Chooses the side panel to draw from the current tab number, and draws the start card with its
 * recent projects, two buttons and startup checkbox. The card is rebuilt every frame from AppState
 * and shows only while showLauncher is set and launcherSuppressed is not. A double-clicked row
 * closes the card at once from inside the list, while the buttons, Escape and a click outside set
 * a local flag that is applied after the window has ended. Each way of opening a project asks
 * AskAboutUnsavedChanges first; when that returns true, the request is stored in place of being
 * carried out.
 */
#include "app/MainSections.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "app/AppState.h"
#include "app/BusyOverlay.h"
#include "app/Commands.h"
#include "app/KeyLayer.h"
#include "app/TextFit.h"
#include "app/Widgets.h"
#include "model/AppFolders.h"
#include "model/Prefs.h"
#include "model/ProjectSession.h"
#include "model/RecentProjects.h"
#include "app/BuildIntake.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "ui/panels/ExportTab.h"
#include "ui/panels/LibraryTab.h"
#include "ui/panels/MixerTab.h"
#include "ui/panels/SettingsTab.h"
#include "ui/panels/TraceTab.h"
#include "ui/events/EventsTab.h"
#include "app/Fonts.h"

void DrawSidePanel(AppState& app, const UILayout& layout, ImDrawList* draw) {
    switch (app.sidePanelTab) {
        case kTabTrace: DrawTraceTab(draw, layout); break;
        case kTabLibrary: DrawLibraryTab(draw, layout); break;
        case kTabMixer: DrawMixerTab(draw, layout); break;
        case kTabExport: DrawExportTab(draw, layout); break;
        case kTabSettings: DrawSettingsTab(draw, layout); break;
        default: DrawEventsTab(draw, layout); break;
    }
}

namespace {

// Fixed sizes that do not follow the font: the padding leaves 460 - 2 * 36 = 388 points of inner
// width.
constexpr float kCardWidth = 460.0f;
constexpr float kCardHeight = 470.0f;
constexpr float kCardPadX = 36.0f;
constexpr float kCardPadY = 28.0f;

// The fonts of the active text-size preset's regular table: small and body (either may be null).
ImFont* RegularFont(const AppState& app, int32_t slot) {
    // The clamp keeps a preset outside the table from indexing past it. The slot is not checked,
    // so callers must pass a valid one.
    const int32_t preset = std::clamp(app.fontSizeAuto ? app.autoFontPreset : app.fontSizePreset, 0, kFontPresetCount - 1);
    return app.fontTable[static_cast<size_t>(preset)][static_cast<size_t>(slot)];
}

// Either flag alone hides the card; with launcherSuppressed set, setting showLauncher again does
// not bring it back.
void CloseLauncher(AppState& app) {
    app.showLauncher = false;
    app.launcherSuppressed = true;
}

// Passes both ends because a string_view need not end in a null. It measures in the font pushed at
// the time, so push the drawing font before handing this to FitWithEllipsis.
float TextWidth(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }

// The recent rows; returns false when the list changed and stopped drawing for this frame.
void DrawLauncherRows(AppState& app, float U, float B, float S, ImFont* smallRegular, ImFont* bodyRegular) {
    const Palette& pal = GetPalette();
    const float w = ImGui::GetContentRegionAvail().x;
    // One body line, one small line and 0.35 U of air. With B = 18, U = 25.2 and S = 15.3 a row is
    // 42.12 points high.
    const float H = B + S + 0.35f * U;
    if (app.recentProjects.empty()) {
        ImGui::Dummy(ImVec2(0.0f, 0.5f * U));
        const char* text = "No recent projects";
        ImGui::SetCursorPosX((w - ImGui::CalcTextSize(text).x) * 0.5f);
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.textFaint));
        ImGui::TextUnformatted(text);
        ImGui::PopStyleColor();
        return;
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (size_t i = 0; i < app.recentProjects.size(); ++i) {
        // A copy, so that it does not depend on the list element, which a double click may erase
        // below.
        const std::string path = app.recentProjects[i];
        const std::string name = ProjectDisplayName(path);
        const std::string& description = ReadProjectDescriptionCached(path);
        // Every row's button has the same label, so the pushed index is what keeps their ids
        // apart.
        ImGui::PushID(8000 + static_cast<int>(i));
        const ImVec2 top = ImGui::GetCursorScreenPos();
        // The button reserves the row's space and supplies the hover test; everything visible is
        // painted through the draw list, which does not move the layout cursor.
        ImGui::InvisibleButton("##r", ImVec2(w, H));
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        if (hovered) draw->AddRectFilled(top, ImVec2(top.x + w, top.y + H), pal.controlBg, 0.15f * U);
        if (i > 0) {
            draw->AddLine(ImVec2(top.x + 0.5f * U, top.y), ImVec2(top.x + w - 0.5f * U, top.y), WithAlpha(pal.border, 0x3C));
        }
        if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
            // A file that cannot be read loses its row and the card stays open. Otherwise the card
            // closes first, and the path either waits in pendingOpenPath or is opened directly.
            if (FileIsReadable(path)) {
                CloseLauncher(app);
                if (AskAboutUnsavedChanges(app)) {
                    app.pendingOpenPath = path;
                } else {
                    StartProjectOpen(path);
                }
            } else {
                app.recentProjects.erase(app.recentProjects.begin() + static_cast<std::ptrdiff_t>(i));
                app.ShowToast("File not found \xE2\x80\x94 removed from recent", 3.0f, ToastKind::Warning);
            }
            // After an erase, index i already means the following project, so the remaining rows
            // wait for the next frame.
            return;
        }
        // Centres name, 0.1 U gap and description in the row: 0.25 U is left over, so 0.125 U lies
        // above the name, 3.15 points at U = 25.2.
        const float y0 = top.y + (H - B - S - 0.1f * U) * 0.5f;
        float nameRoom = w - U;
        const std::string& date = FormatFileDate(path);
        if (!date.empty() && smallRegular) {
            ImGui::PushFont(smallRegular);
            const float dateWidth = ImGui::CalcTextSize(date.c_str()).x;
            draw->AddText(ImVec2(top.x + w - 0.5f * U - dateWidth, y0 + (B - S) * 0.5f), pal.textFaint, date.c_str());
            ImGui::PopFont();
            // The name gives up the date's width and a 12-point gap, so the two cannot overlap.
            // Without a date or a small font it keeps the full w - U.
            nameRoom -= dateWidth + 12.0f;
        }
        if (app.fontBody) ImGui::PushFont(app.fontBody);
        const std::string shownName = FitWithEllipsis(name, nameRoom, TextWidth);
        draw->AddText(ImVec2(top.x + 0.5f * U, y0), pal.text, shownName.c_str());
        if (app.fontBody) ImGui::PopFont();
        if (!description.empty()) {
            ImFont* font = smallRegular ? smallRegular : bodyRegular;
            if (font) ImGui::PushFont(font);
            const std::string shown = FitWithEllipsis(description, w - U, TextWidth);
            draw->AddText(ImVec2(top.x + 0.5f * U, y0 + B + 0.1f * U), pal.textFaint, shown.c_str());
            if (font) ImGui::PopFont();
        }
    }
}

}  // namespace

// Lengths inside the card grow with the font size current at the call, but the card does not, so a
// larger font leaves less height for the list.
void DrawProjectLauncher(AppState& app) {
    if (!app.showLauncher || app.launcherSuppressed) return;
    const Palette& pal = GetPalette();
    const ImGuiIO& io = ImGui::GetIO();
    const float B = ImGui::GetFontSize();
    const float U = 1.4f * B;
    ImFont* smallRegular = RegularFont(app, 0);
    ImFont* bodyRegular = RegularFont(app, 1);
    // Without a small font its size is taken as 85 % of the body size, so that the row and list
    // heights still work out.
    const float S = smallRegular ? FontPointSize(smallRegular) : 0.85f * B;
    const float buttonHeight = 2.0f * 4.0f + B;

    // The host window starts at the display's origin without padding, so cardX and cardY serve
    // both as window positions here and as screen positions in the click test below.
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    const ImGuiWindowFlags hostFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav;
    ImGui::Begin("##card_modal", nullptr, hostFlags);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();

    const float cardX = (io.DisplaySize.x - kCardWidth) * 0.5f;
    const float cardY = (io.DisplaySize.y - kCardHeight) * 0.5f;
    ImGui::SetCursorPos(ImVec2(cardX, cardY));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(pal.panelBg));
    ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(pal.panelBg));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kCardPadX, kCardPadY));
    // ImGui applies WindowPadding to a child only when it has a border, hence the `true`; the zero
    // border size keeps that border from showing.
    ImGui::BeginChild("##card_inner", ImVec2(kCardWidth, kCardHeight), true, ImGuiWindowFlags_NoScrollbar);

    bool close = false;
    ImGui::Dummy(ImVec2(0.0f, 0.5f * U));
    {
        // Falling back to the current font keeps each PushFont matched by its PopFont.
        ImGui::PushFont(app.fontLarge ? app.fontLarge : ImGui::GetFont());
        // The logo glyph only when the font has it, never a substitute.
        const char* title = ImGui::GetFont()->FindGlyphNoFallback(0xE400) ? "\xEE\x90\x80  Quorvane" : "Quorvane";
        ImGui::SetCursorPosX((kCardWidth - ImGui::CalcTextSize(title).x) * 0.5f);
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.textDim));
        ImGui::TextUnformatted(title);
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }
    ImGui::Dummy(ImVec2(0.0f, 0.7f * U));
    ImGui::PushFont(app.fontSmall ? app.fontSmall : ImGui::GetFont());
    ImGui::SetCursorPosX(kCardPadX);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.textFaint));
    ImGui::TextUnformatted("RECENT");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0.0f, 0.15f * U));

    // Height kept for what follows the list: gap, buttons, gap, checkbox row and 0.5 U to spare.
    // With U = 25.2, B = 18 and S = 15.3 that is 73.54 points. Change it together with the spacers
    // and sizes further down, or the last rows get cut off, as the card does not scroll.
    const float below = 0.4f * U + buttonHeight + 0.3f * U + (S + 2.0f) + 0.5f * U;
    const float listHeight = kCardHeight - ImGui::GetCursorPosY() - below - kCardPadY;
    ImGui::SetCursorPosX(kCardPadX);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::ColorConvertU32ToFloat4(pal.windowBg));
    ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(pal.windowBg));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.25f * U);
    // No horizontal padding, so that rows and their hover fill reach the list's edges.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.15f * U));
    ImGui::BeginChild("##launcher_list", ImVec2(kCardWidth - 2.0f * kCardPadX, listHeight), true,
                      ImGuiWindowFlags_NoSavedSettings);
    // A row may close the launcher in here. The rest of the card is still drawn in this frame,
    // which keeps the Begin/End and Push/Pop pairs complete.
    DrawLauncherRows(app, U, B, S, smallRegular, bodyRegular);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);

    ImGui::Dummy(ImVec2(0.0f, 0.4f * U));
    ImGui::PushFont(app.fontSmall ? app.fontSmall : ImGui::GetFont());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.15f * U);
    ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(pal.controlBg));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(pal.frameBgHovered));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::ColorConvertU32ToFloat4(pal.frameBgActive));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.textDim));
    // Two equal buttons share the inner width less the gap: (388 - 7.56) / 2 = 190.22 points at U
    // = 25.2.
    const float buttonWidth = (kCardWidth - 2.0f * kCardPadX - 0.3f * U) * 0.5f;
    ImGui::SetCursorPosX(kCardPadX);
    if (ImGui::Button("New Project##lnch", ImVec2(buttonWidth, buttonHeight))) {
        close = true;
        if (!AskAboutUnsavedChanges(app)) StartNewProject();
    }
    ImGui::SameLine(0.0f, 0.3f * U);
    // The button comes first in the condition so that it is drawn even when no openFileHook is
    // set; a click then does nothing.
    if (ImGui::Button("Open File\xE2\x80\xA6##lnch", ImVec2(buttonWidth, buttonHeight)) && app.openFileHook) {
        if (AskAboutUnsavedChanges(app)) {
            OpenDialogPending() = true;
            close = true;
        } else {
            const std::string path = app.openFileHook("Open Quorvane Project", "qvproj");
            // Runs before the path is looked at, so also when the dialog gave none. In that case
            // the card stays open.
            ResetInputAfterJob();
            if (!path.empty()) {
                StartProjectOpen(path);
                close = true;
            }
        }
    }
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();

    ImGui::Dummy(ImVec2(0.0f, 0.3f * U));
    ImGui::SetCursorPosX(kCardPadX);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    // One point above and below the text makes the S + 2 row height counted in `below`.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1.0f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::ColorConvertU32ToFloat4(pal.frameBg));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImGui::ColorConvertU32ToFloat4(pal.frameBgHovered));
    ImGui::PushStyleColor(ImGuiCol_CheckMark, ImGui::ColorConvertU32ToFloat4(pal.checkMark));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(pal.textFaint));
    // The box shows the opposite of the stored setting, so the value is inverted on reading and
    // again on writing.
    bool dontShow = !app.showLauncherOnStartup;
    if (ImGui::Checkbox("Don't show on startup", &dontShow)) {
        app.showLauncherOnStartup = !dontShow;
        SavePrefs();
    }
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();

    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);

    // The key layer sees a press that began and ended between two frames; the toolkit does not.
    const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true) ||
                        CurrentKeyFrame().Pressed(QvKey::Escape, false, -1, true) ||
                        CurrentKeyFrame().Pressed(QvKey::Escape, true, -1, true);
    // Pressed compares Ctrl exactly, so Escape is looked up both without and with it; Shift is
    // ignored and repeats count.
    if (escape) close = true;
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        const ImVec2 m = io.MousePos;
        // The right and bottom edges count as outside. On a 1280 by 720 display the card covers x
        // from 410 up to 870 and y from 125 up to 595.
        const bool inside = m.x >= cardX && m.x < cardX + kCardWidth && m.y >= cardY && m.y < cardY + kCardHeight;
        if (!inside) close = true;
    }
    ImGui::End();
    if (close) CloseLauncher(app);
}
