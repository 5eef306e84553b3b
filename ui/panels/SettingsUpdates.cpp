/*
 * Immediate-mode drawing of the update state kept in AppState, run anew on each frame. The section
 * picks one status message, then adds the last check's time, the check control and the automatic
 * switch. Clicks act at once: they open a page, start a check or write the preferences. The bell
 * is drawn separately and depends on the same UpdateOffered test as the offer text.
 */
#include "ui/panels/SettingsUpdates.h"

#include <string>

#include "app/AppState.h"
#include "app/Theme.h"
#include "app/UpdateCheck.h"
#include "app/Widgets.h"
#include "model/Prefs.h"
#include "app/Fonts.h"

namespace {

constexpr const char* kBellIcon = "\xEF\x83\xB3";  // U+F0F3
constexpr const char* kNoReleaseServerTip = "This build has no release server to ask for updates.";

void DimText(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(GetPalette().textDim));
    // Unformatted, so a percent sign in a release note is not read as a format specifier.
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// Tests the last submitted item, so call it straight after the widget it is meant for.
void HandOnHover() {
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

}  // namespace

void DrawUpdatesSection(AppState& app, int64_t now) {
    ImGui::Separator();
    DimText("UPDATES");
    // Read once, so the BeginDisabled and EndDisabled calls below test the same value and stay
    // paired.
    const bool available = UpdateChecksAvailable();

    if (UpdateOffered(app)) {
        const UpdateInfo& info = *app.updateInfo;
        ImGui::Text("Version %s is available.", info.version.c_str());
        DimText(("You're on " + std::string(kProgramVersion) + ".").c_str());
        for (const std::string& note : info.notes) DimText(("  \xE2\x80\xA2 " + note).c_str());
        // The button is evaluated first, so it is drawn even without a hook; a click then does
        // nothing.
        if (ImGui::Button("View update") && app.openUrlHook) {
            // Only a plain https address goes to the desktop's opener (the stored one may come from the
            // preferences file).
            const std::string url = info.url.empty() ? ReleaseChangelogUrl() : info.url;
            if (IsSafeUpdateUrl(url)) app.openUrlHook(url);
        }
        HandOnHover();
        ImGui::SameLine();
        if (ImGui::Button("Dismiss")) {
            app.dismissedUpdateVersion = info.version;
            SavePrefs();
        }
        HandOnHover();
    } else if (!available) {
        DimText("Update checks are off in this build.");
        DimText("It names no release server, so it never connects.");
    } else if (!app.updateCheckEnabled) {
        DimText("Automatic update checks are off.");
        DimText("This app never connects on its own.");
    } else {
        DimText(("You're on " + std::string(kProgramVersion) + " \xE2\x80\x94 the latest version.").c_str());
    }

    // Loaded once, so the test and the text use the same time; zero gives no line.
    const int64_t last = app.lastUpdateCheck.load();
    if (last > 0) DimText(LastCheckedText(now, last).c_str());

    if (app.updateCheckRunning.load()) {
        DimText("Checking\xE2\x80\xA6");
    } else if (!available) {
        ImGui::BeginDisabled();
        ImGui::Button("Check now");
        ImGui::EndDisabled();
        // A disabled item reports no hover without this flag, and the tooltip would never show.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("%s", kNoReleaseServerTip);
    } else {
        if (ImGui::Button("Check now")) StartUpdateCheck();
        HandOnHover();
    }

    // A build without a release server never checks, so its switch is shown but cannot be turned.
    if (!available) ImGui::BeginDisabled();
    if (ImGui::Checkbox("Check for updates automatically", &app.updateCheckEnabled)) SavePrefs();
    if (!available) {
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("%s", kNoReleaseServerTip);
    }
}

void DrawUpdateBell(ImDrawList* draw, const AppState& app) {
    if (!UpdateOffered(app)) return;
    ImFont* font = app.fontSmall ? app.fontSmall : ImGui::GetFont();
    const float size = FontPointSize(font) * 0.7f;
    const ImVec2 icon = font->CalcTextSizeA(size, FLT_MAX, 0.0f, kBellIcon);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // With an item from (100, 40) to (180, 64) and an icon 10 high, the text's top left lands at
    // (168, 44).
    draw->AddText(font, size, ImVec2(max.x - 12.0f, min.y + icon.y - 6.0f), GetPalette().relink, kBellIcon);
}
