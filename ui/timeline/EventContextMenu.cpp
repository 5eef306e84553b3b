// [SECTION] Items: Lock, Hero, Rebuild, Bounce, Revert, Export Variations, Group, Ungroup, Delete
// [SECTION] Export Variations sub-menu: name, count, rate, bits, channels, reverb

#include "ui/timeline/EventContextMenu.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/AppState.h"
#include "app/EditCommands.h"
#include "app/StyleScopes.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "builder/BounceToClip.h"
#include "model/EventOps.h"
#include "model/Prefs.h"
#include "model/Project.h"
#include "presets/Variations.h"
#include "ui/timeline/EventContextMenuState.h"
#include "ui/timeline/TimelineColors.h"

namespace {

constexpr const char* kGlyphLock = "\xEF\x80\xA3";      // U+F023
constexpr const char* kGlyphUnlock = "\xEF\x82\x9C";    // U+F09C
constexpr const char* kGlyphHero = "\xEF\x98\xA1";      // U+F621
// Also leads the Revert to Source label; the two items stay apart for ImGui because the rest of
// their text differs.
constexpr const char* kGlyphRebuild = "\xEF\x80\xA1";   // U+F021
constexpr const char* kGlyphBounce = "\xEF\x81\xA6";    // U+F066
constexpr const char* kGlyphExport = "\xEE\x93\x80";    // U+E4C0

// Popups whose Export Variations sub-menu was open last frame (its name is derived as it opens).
bool gVariationsOpen = false;

// Refers to the item submitted last, so it must follow that item directly. The flag lets a
// greyed-out item show its tooltip too, which is how the menu tells why an item is off.
void TooltipOverItem(const char* text) {
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("%s", text);
}

// A selectable of the option rows that keeps the menu open.
bool OptionButton(const char* label, float width, float height) {
    // Without this flag ImGui closes the popup on a click, and stepping the count from 5 to 8
    // would mean opening the menu three times.
    return ImGui::Selectable(label, false, ImGuiSelectableFlags_DontClosePopups, ImVec2(width, height));
}

// Edits the export options straight in AppState; each change of an option is followed by
// SavePrefs, while the name is not saved here. No events are read, so this also works in frames
// without the project mutex.
void DrawVariationsOptions(AppState& app) {
    ImGui::Separator();
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    // Halving the item spacing sets the row height: GetFrameHeight below reads this padding, so h
    // must be taken after the push. The three pushes are matched by PopStyleVar(3) at the end, a
    // count to change along with them.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, style.ItemSpacing.y * 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
    const char* rates[] = {"44.1 kHz", "48 kHz", "96 kHz"};
    const char* mono[] = {"Mono", "Stereo"};
    const char* reverb[] = {"Dry", "Reverb"};
    // The four widths and three gaps of 6 make up row 2, and row 1's name field takes what remains
    // of that after the count field (40), two square buttons and 14 points. With widths 70, 60,
    // 60, 60 and h 20: 268 - 40 - 40 - 14 = 174. The floor of 40 keeps the field usable in a small
    // font.
    const float wR = MaxLabelWidth(rates, 3);
    const float wB = std::floor(ImGui::CalcTextSize("24-bit").x + 0.99999f) + 16.0f;
    const float wC = MaxLabelWidth(mono, 2);
    const float wV = MaxLabelWidth(reverb, 2);
    const float h = ImGui::GetFrameHeight();

    // Row 1: the name, the count and its steps.
    ImGui::SetNextItemWidth(std::max(wR + 6.0f + wB + 6.0f + wC + 6.0f + wV - 40.0f - 2.0f * h - 14.0f, 40.0f));
    // With EnterReturnsTrue the call is true only on Enter, not at each keystroke, so typing edits
    // the name and Enter exports. Enter on an empty name does nothing, the same rule as the Export
    // item's.
    if (ImGui::InputText("##varName", app.variationName.chars, sizeof(app.variationName.chars),
                         ImGuiInputTextFlags_EnterReturnsTrue) &&
        !app.variationName.empty()) {
        RequestExportVariations();
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(40.0f);
    int32_t count = app.varCount;
    // Steps of 0 hide InputInt's own buttons; the two selectables after it take their place. The
    // value goes through a local copy, so an out-of-range entry such as 0 or 1200 is stored as 1
    // or 999.
    if (ImGui::InputInt("##varCount", &count, 0, 0)) {
        app.varCount = ClampVariationCount(count);
        SavePrefs();
    }
    ImGui::SameLine();
    if (OptionButton("-##varDec", h, h)) {
        app.varCount = ClampVariationCount(app.varCount - 1);
        SavePrefs();
    }
    ImGui::SameLine();
    if (OptionButton("+##varInc", h, h)) {
        app.varCount = ClampVariationCount(app.varCount + 1);
        SavePrefs();
    }

    // Row 2: rate, bits, channels, reverb.
    app.varSampleRate = ShownVariationRate(app.varSampleRate);
    // The rate has just been brought to one of the three listed, so the last branch can only mean
    // 96000.
    const char* rate = app.varSampleRate == 44100 ? rates[0] : app.varSampleRate == 48000 ? rates[1] : rates[2];
    // The label shows the present value and a click moves on to the next, here and in the three
    // buttons that follow. The text is also the ImGui identifier, so it must stay distinct within
    // the menu.
    if (OptionButton(rate, wR, h)) {
        app.varSampleRate = NextVariationRate(app.varSampleRate);
        SavePrefs();
    }
    ImGui::SameLine(0.0f, 6.0f);
    if (OptionButton(app.varBitDepth == 16 ? "16-bit" : "24-bit", wB, h)) {
        app.varBitDepth = NextVariationBits(app.varBitDepth);
        SavePrefs();
    }
    ImGui::SameLine(0.0f, 6.0f);
    if (OptionButton(app.varChannels == 1 ? "Mono" : "Stereo", wC, h)) {
        app.varChannels = NextVariationChannels(app.varChannels);
        SavePrefs();
    }
    ImGui::SameLine(0.0f, 6.0f);
    if (OptionButton(app.varReverb ? "Reverb" : "Dry", wV, h)) {
        app.varReverb = !app.varReverb;
        SavePrefs();
    }
    ImGui::PopStyleVar(3);
}

// Draws the sub-menu and fills in the default name once per opening. The flag falls back to false
// in a frame where the sub-menu is closed, which makes the next opening derive the name afresh
// from the selection of that time.
void DrawVariationsMenu(AppState& app, const Project& project, bool enabled, bool projectHeld) {
    const bool open = ImGui::BeginMenu("Export Variations", enabled);
    // Has to come before the early return: a disabled sub-menu never opens, so this is the only
    // place its tooltip can be shown.
    if (!enabled) TooltipOverItem("Build the selection first");
    if (!open) {
        gVariationsOpen = false;
        return;
    }
    // The default name comes from the events: it waits for a frame that holds the project.
    if (!gVariationsOpen && projectHeld) {
        // Done on one frame only; repeating it would overwrite what the user types into the name
        // field.
        app.variationName.Set(DefaultVariationName(app, project));
        gVariationsOpen = true;
    }
    char label[64];
    std::snprintf(label, sizeof(label), "%s  Export %d", kGlyphExport, app.varCount);
    // Drawn ahead of the options, so a count changed below appears in this label from the next
    // frame on.
    if (ImGui::MenuItem(label, nullptr, false, !app.variationName.empty())) RequestExportVariations();
    DrawVariationsOptions(app);
    ImGui::EndMenu();
}

}  // namespace

// Adding 0.99999 before the floor rounds a fraction up but leaves a whole width alone: 41.2 gives
// 42, 41.0 stays 41. A widest label of 41.2 thus returns 42 + 16 = 58. A null array skips the loop
// and returns 16.
float MaxLabelWidth(const char* const* labels, int32_t count) {
    float widest = 0.0f;
    for (int32_t i = 0; labels != nullptr && i < count; ++i) {
        if (labels[i] == nullptr) continue;
        widest = std::max(widest, std::floor(ImGui::CalcTextSize(labels[i]).x + 0.99999f));
    }
    return widest + 16.0f;
}

// [SECTION] Items: Lock, Hero, Rebuild, Bounce, Revert, Export Variations, Group, Ungroup, Delete

bool DrawEventContextMenu(const char* popupId, bool projectHeld) {
    PopupMenuStyle style;
    if (!ImGui::BeginPopup(popupId)) return false;
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    // The selection's summary and the results flag come from the events and the build's state: read in
    // frames that hold the project, else as last read (the items that edit are off in those frames).
    static EventMenuSummary summary;
    // Both statics are shared by all popup identifiers and keep their values between frames, so
    // they may describe an earlier selection while the project is not held.
    static bool hasResults = false;
    if (projectHeld) {
        summary = SummariseMenuSelection(app, project);
        hasResults = project.hasResults;
    }
    // Labels and enabled flags for the whole popup come from this one reading, so an item that
    // changes the events does not alter the items drawn after it in the same frame.
    const EventMenuSummary s = summary;
    const EventMenuEnabled on = EventMenuItemsEnabled(app, s, hasResults, app.busyJob.busy.load(), projectHeld);
    bool changedLists = false;
    char label[64];

    // The label names what a click will do, not the present state: with one locked and one
    // unlocked event it reads Lock, and the click locks both.
    std::snprintf(label, sizeof(label), "%s  %s", s.allLocked ? kGlyphUnlock : kGlyphLock, s.allLocked ? "Unlock" : "Lock");
    if (ImGui::MenuItem(label, nullptr, false, on.edit)) ToggleLockSelected(app, project);
    std::snprintf(label, sizeof(label), "%s  %s", kGlyphHero, s.allHero ? "Remove Hero" : "Hero");
    if (ImGui::MenuItem(label, nullptr, false, on.edit)) ToggleHeroSelected(app, project);
    std::snprintf(label, sizeof(label), "%s  Rebuild", kGlyphRebuild);
    if (ImGui::MenuItem(label, nullptr, false, on.rebuild)) RebuildSelected(app, project, engine);
    std::snprintf(label, sizeof(label), "%s  Bounce to Clip", kGlyphBounce);
    if (ImGui::MenuItem(label, nullptr, false, on.bounce)) {
        BounceToClip();
        // Set because the item was chosen, without asking whether the call succeeded. A caller
        // that gets true should treat the event and layer indices it holds as stale.
        changedLists = true;
    }
    TooltipOverItem(on.bounce ? "Build the selection to one dry stereo clip, in place. Reversible." : "Nothing to bounce yet");
    if (s.revertIndex >= 0) {
        std::snprintf(label, sizeof(label), "%s  Revert to Source", kGlyphRebuild);
        // The index may date from an earlier frame when the project is not held, but on.edit is
        // false then, so a click acts only on an index read in this same frame.
        if (ImGui::MenuItem(label, nullptr, false, on.edit)) {
            RevertClipToSource(s.revertIndex);
            changedLists = true;
        }
        TooltipOverItem("Replace this bounced clip with the original events it was made from");
    }
    // Passes projectHeld on because this sub-menu can be enabled without it; only its default name
    // needs the events.
    DrawVariationsMenu(app, project, on.exportVariations, projectHeld);
    ImGui::Separator();
    if (ImGui::MenuItem("Group", nullptr, false, on.edit)) GroupSelected(app, project);
    if (ImGui::MenuItem("Ungroup", nullptr, false, on.ungroup)) UngroupSelected(app, project);
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, ColDanger());
    if (ImGui::MenuItem("Delete", nullptr, false, on.edit)) {
        DeleteSelection(app, project, engine);
        changedLists = true;
    }
    ImGui::PopStyleColor();
    ImGui::EndPopup();
    return changedLists;
}
