/*
 * Draws the panel for a multiple selection and turns its clicks, typing and drags into the
 * operations of BatchEditState. In an editable frame it first applies the edits kept in gWaiting,
 * then fills gView, draws from it, and fills it again at the end. In other frames it draws from
 * the last gView, and the fields and popups store their results in gWaiting instead of changing
 * the project. Both live at file scope along with the text buffers, so there is one editor state
 * that carries over from frame to frame.
 */
#include "ui/events/BatchEditor.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/Project.h"
#include "presets/PresetRecords.h"
#include "ui/events/BatchEditState.h"
#include "ui/events/EventsListState.h"
#include "ui/events/InspectorState.h"
#include "ui/events/KeywordField.h"
#include "ui/events/PaletteFilterPopup.h"
#include "ui/timeline/TimelineColors.h"

namespace {

// These code points lie in Unicode's private use area, so they show as icons only with a font that
// defines them.
constexpr const char* kGlyphMuteAll = "\xEF\x89\x8D";  // U+F24D
constexpr const char* kGlyphLock = "\xEF\x80\xA3";     // U+F023
constexpr const char* kGlyphUnlock = "\xEF\x82\x9C";   // U+F09C
constexpr const char* kGlyphRebuild = "\xEF\x80\xA1";  // U+F021
constexpr const char* kGlyphRecipe = "\xEF\x9A\x82";   // U+F682
constexpr const char* kGlyphMusic = "\xEF\x80\x81";    // U+F001

// Holds the text while it is typed and is emptied after Enter, so an edit that has to wait needs
// its own copy.
char gKeywords[256] = {};
// Not emptied after use, so a waiting filter edit can read it later.
char gLibFilter[512] = {};
// The hover state of the previous frame: a field's text color is pushed before the field is drawn,
// when this frame's hover is not known yet.
bool gVolumeHovered = false;
bool gPitchHovered = false;

// What the editor shows of the selected events, read in frames holding the project mutex and kept for the
// frames without it (a build may be rewriting the events then).
struct BatchView {
    std::vector<int32_t> sel;
    bool allMuted = false;
    bool allLocked = false;
    bool canRebuild = false;
    bool mostlyOff = false;
    bool onB = false;
    float volumeDb = 0.0f;
    float semitones = 0.0f;
};
BatchView gView;

// The list comes first because every other value is computed from it. Call it only while the
// events may be read.
void TakeBatchView(const AppState& app, const Project& project, BatchView& view) {
    view.sel = BatchSelection(app, project);
    view.allMuted = BatchAllMuted(project, view.sel);
    view.allLocked = BatchAllLocked(project, view.sel);
    view.canRebuild = BatchCanRebuild(app, project, view.sel);
    view.mostlyOff = BatchScaleTuneMostlyOff(project, view.sel);
    view.onB = BatchAllOnFxB(project, view.sel);
    view.volumeDb = BatchVolumeDb(project, view.sel);
    view.semitones = BatchPitchSemitones(project, view.sel);
}

// Edits finished in frames without the project mutex (every control is disabled then, but a drag or a
// field already under way goes on): made by the next frame that holds it.
struct WaitingBatchEdits {
    // A flag of its own, because an empty text is a valid edit too.
    bool keywords = false;
    std::string keywordText;
    bool libFilter = false;
    // A sum of drag steps; 0 means that nothing waits.
    float volumeShiftDb = 0.0f;
    // A flag is needed because 0 semitones is a value the user can choose.
    bool pitch = false;
    float semitones = 0.0f;
    // -1 means none. Only the last pick is kept.
    int32_t recipe = -1;
};
WaitingBatchEdits gWaiting;

void RunWaitingBatchEdits(AppState& app, Project& project, AudioEngine& engine) {
    // The edits are moved out and the store reset before any of them runs, so each is applied
    // once.
    WaitingBatchEdits waiting = std::exchange(gWaiting, WaitingBatchEdits{});
    // The recipe goes first, so that the field edits below land on top of what it wrote and are
    // not overwritten by it.
    if (waiting.recipe >= 0) ApplyRecipeToSelection(app, project, engine, waiting.recipe);
    if (waiting.keywords) SetBatchKeywords(app, project, waiting.keywordText);
    if (waiting.libFilter) SetBatchLibFilter(app, project, gLibFilter);
    if (waiting.volumeShiftDb != 0.0f) ShiftBatchVolume(app, project, engine, waiting.volumeShiftDb);
    if (waiting.pitch) SetBatchPitch(app, project, waiting.semitones);
}

// Replaces the color's own alpha rather than multiplying it.
ImVec4 ColorWithAlpha(uint32_t color, float alpha) {
    ImVec4 c = ImGui::ColorConvertU32ToFloat4(color);
    c.w = alpha;
    return c;
}

// Call it in every frame at the same ID level as the OpenPopup call, since ImGui finds the popup
// by that ID. `count` only feeds the heading.
void DrawRecipePopup(AppState& app, Project& project, const InspectorMetrics& m, int32_t count, bool editable) {
    const ImVec2 window = ImGui::GetWindowPos();
    // Recovers the base unit from the padding, taken as 0.6 of it: a padding of 9 gives 15, so the
    // popup is 240 wide, while a padding of 6 gives 160 and the minimum of 200 applies.
    const float unit = m.pad / 0.6f;
    const float width = std::max(16.0f * unit, 200.0f);
    // Puts the right edge 12 pixels inside the panel's right edge. The top is the current cursor
    // height, just below the button row.
    ImGui::SetNextWindowPos(ImVec2(window.x + m.width - 12.0f - width, ImGui::GetCursorScreenPos().y));
    // Equal minimum and maximum fix the width; the height follows the content up to half the
    // display, and a longer list scrolls.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, 0.5f * ImGui::GetIO().DisplaySize.y));
    PopupMenuStyle style;
    // EndPopup may be called only when BeginPopup returned true, hence the return here.
    if (!ImGui::BeginPopup("##batchpresetpanel")) return;
    ImGui::PushStyleColor(ImGuiCol_Text, ColTextDim());
    ImGui::Text("Apply recipe to %d events", count);
    ImGui::PopStyleColor();
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    const std::vector<EventPreset>& recipes = RecipeList();
    if (recipes.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
        ImGui::TextUnformatted("No recipes saved");
        ImGui::PopStyleColor();
    }
    char label[128];
    for (int32_t r = 0; r < static_cast<int32_t>(recipes.size()); ++r) {
        const EventPreset& recipe = recipes[static_cast<size_t>(r)];
        // An out-of-range kind takes the glyph of the nearest end, so 9 shows that of 6. A long
        // name is cut to fit the buffer.
        std::snprintf(label, sizeof(label), "%s  %s", EventKindGlyph(std::clamp(recipe.shape, 0, 6)), recipe.name.c_str());
        // The number differs for each row, even when two recipes have the same name.
        if (MenuRowItem(label, nullptr, false, 6000 + r)) {
            if (editable)
                ApplyRecipeToSelection(app, project, GetAudioEngine(), r);
            else
                gWaiting.recipe = r;
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::EndPopup();
}

}  // namespace

// Call it inside the panel's ImGui window, with `editable` true only while the project mutex is
// held. Positions are built from the metrics, relative to that window.
void DrawBatchEditor(const InspectorMetrics& m, bool editable) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    // Waiting edits go in before the view is read, so the controls show their effect at once and
    // the waiting shift is not added twice.
    if (editable) {
        RunWaitingBatchEdits(app, project, engine);
        TakeBatchView(app, project, gView);
    }
    // Taken from the app's selection and not from the events, so it can be read in frames without
    // the mutex.
    const auto count = static_cast<int32_t>(app.selectedEvents.size());
    const bool allMuted = gView.allMuted;
    const bool allLocked = gView.allLocked;
    const bool canRebuild = gView.canRebuild;
    const float fh = m.fh;
    const float rightX = m.pad + m.contentWidth - fh;
    const ImVec2 square(fh, fh);
    const bool small = app.fontSmall != nullptr;
    if (small) ImGui::PushFont(app.fontSmall);
    // Without the project mutex every control is disabled, unless an item is active: no other can be
    // clicked then, and disabling the active one would end its drag or its typing under the pointer.
    ImGui::BeginDisabled(!editable && !ImGui::IsAnyItemActive());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    char label[48];

    // First row: mute, lock, rebuild, and the recipe button at the right end.
    ImGui::SetCursorPos(ImVec2(m.pad, m.pad));
    {
        // The same padding on both axes leaves the glyph equal room in a square button.
        const float padY = ImGui::GetStyle().FramePadding.y;
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(padY, padY));
        ImGui::PushStyleColor(ImGuiCol_Button, ColorWithAlpha(ColAccent(), allMuted ? 0.12f : 0.22f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ColorWithAlpha(ColAccent(), allMuted ? 0.18f : 0.32f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ColorWithAlpha(ColAccent(), allMuted ? 0.25f : 0.42f));
        ImGui::PushStyleColor(ImGuiCol_Text, allMuted ? WithAlpha(ColTextFaint(), 0x50) : WithAlpha(ColAccent(), 200));
        // ImGui does not draw what follows ##, but it counts toward the button's ID and keeps it
        // apart from other icon buttons.
        std::snprintf(label, sizeof(label), "%s##bmute", kGlyphMuteAll);
        if (ImGui::Button(label, square)) ToggleBatchMute(app, project, engine);
        ImGui::PopStyleColor(4);
        ImGui::PopStyleVar();
        if (ImGui::IsItemHovered()) ShowTooltip("%s", allMuted ? "Unmute all selected" : "Mute all selected");
    }
    ImGui::SameLine(0.0f, m.gap);
    {
        InspectorFieldStyle field;
        ImGui::PushStyleColor(ImGuiCol_Text, allLocked ? ColTextDim() : ColTextFaint());
        std::snprintf(label, sizeof(label), "%s##block", allLocked ? kGlyphLock : kGlyphUnlock);
        if (ImGui::Button(label, square)) ToggleBatchLock(app, project);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) ShowTooltip("%s", allLocked ? "Unlock all selected" : "Lock all selected");
        ImGui::SameLine(0.0f, m.gap);
        // Nested inside the outer disabled block, so the button works only if both conditions
        // allow it.
        ImGui::BeginDisabled(!canRebuild);
        std::snprintf(label, sizeof(label), "%s##brevise", kGlyphRebuild);
        if (ImGui::Button(label, square)) RequestBatchRebuild(app, project);
        ImGui::EndDisabled();
        // The flag lets the tooltip appear while the button is disabled, which an ordinary hover
        // test would not.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("Rebuild selected events");
        ImGui::SetCursorPos(ImVec2(rightX, m.pad));
        std::snprintf(label, sizeof(label), "%s##bpresetdrop", kGlyphRecipe);
        if (ImGui::Button(label, square)) ImGui::OpenPopup("##batchpresetpanel");
        if (ImGui::IsItemHovered()) ShowTooltip("Apply recipe to all selected");
    }
    // Drawn after the field style's scope has ended, so the popup does not inherit it, and while
    // the cursor is still below the first row.
    DrawRecipePopup(app, project, m, count, editable);

    // Second row: keywords and the palette filter; the pitch-to-scale button below the filter.
    const float row2 = m.pad + fh + m.gap;
    ImGui::SetCursorPos(ImVec2(m.pad, row2));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ColPanelBg());
    if (KeywordAutocompleteInput("##batchkw", "Set keywords for all\xE2\x80\xA6", gKeywords, sizeof(gKeywords),
                                 GetLibraryManager().keywordVocabulary, m.contentWidth - fh - m.gap,
                                 ImGuiInputTextFlags_EnterReturnsTrue)) {
        // True only in the frame Enter is pressed, so half-typed text never reaches the events.
        if (editable) {
            SetBatchKeywords(app, project, gKeywords);
        } else {
            gWaiting.keywords = true;
            // Copied, because the buffer is emptied just below.
            gWaiting.keywordText = gKeywords;
        }
        gKeywords[0] = '\0';
    }
    ImGui::PopStyleColor();
    ImGui::SetCursorPos(ImVec2(rightX, row2));
    if (DrawPaletteFilterPopup("##batchlibfilter", gLibFilter, sizeof(gLibFilter), GetLibraryManager().libraries, fh, 8500)) {
        if (editable)
            SetBatchLibFilter(app, project, gLibFilter);
        else
            gWaiting.libFilter = true;
    }
    const float row3 = row2 + fh + m.gap;
    ImGui::SetCursorPos(ImVec2(rightX, row3));
    {
        InspectorFieldStyle field;
        const bool mostlyOff = gView.mostlyOff;
        ImGui::PushStyleColor(ImGuiCol_Text, mostlyOff ? ColTextFaint() : ColText());
        if (mostlyOff) ImGui::PushStyleColor(ImGuiCol_Button, ColFrameBgAlt());
        std::snprintf(label, sizeof(label), "%s##batchscaletune", kGlyphMusic);
        if (ImGui::Button(label, square)) ToggleBatchScaleTune(app, project);
        // Must match the pushes above: the button color was pushed only when mostly off.
        ImGui::PopStyleColor(mostlyOff ? 2 : 1);
        if (ImGui::IsItemHovered()) {
            ShowTooltip("Pitch-tune to scale: %s \xE2\x80\x94 click to toggle", mostlyOff ? "Force Off" : "Follow Project");
        }
    }

    // The count between the rows and the bottom row, a separator, then the bottom row.
    const float bottom = m.height - fh - m.pad;
    const float freeTop = row3 + fh + m.gap;
    const float freeBottom = bottom - m.gap;
    // The count is left out when it would crowd the rows. With a row height of 20, padding 6 and
    // gap 4, the rows end at 78 with the gap; a panel 300 high leaves 192 and shows it, one 120
    // high leaves 12 and does not.
    if (freeBottom - freeTop > fh) {
        char text[48];
        std::snprintf(text, sizeof(text), "%d events selected", count);
        const ImVec2 size = ImGui::CalcTextSize(text);
        ImGui::SetCursorPos(ImVec2((m.width - size.x) * 0.5f, freeTop + (freeBottom - freeTop - size.y) * 0.5f));
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
        ImGui::TextUnformatted(text);
        ImGui::PopStyleColor();
    }
    // Draw lists work in screen coordinates, unlike SetCursorPos, so the window position is added.
    const ImVec2 window = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(window.x + m.pad, window.y + bottom - m.gap),
                                       ImVec2(window.x + m.pad + m.contentWidth, window.y + bottom - m.gap),
                                       WithAlpha(ColSeparator(), 0x3C), 1.0f);

    // Two equal fields, two gaps and the square bus button fill the row: a content width of 228
    // with 20 and 4 gives 100 for each field.
    const float fieldWidth = 0.5f * (m.contentWidth - fh - 2.0f * m.gap);
    ImGui::SetCursorPos(ImVec2(m.pad, bottom));
    ImGui::SetNextItemWidth(fieldWidth);
    // Includes the shift still waiting, so a drag goes on smoothly without the mutex. From -6, a
    // drag to -7 stores -1; the next frame shows -7, and a move to -7.5 makes the sum -1.5.
    const float shownDb = gView.volumeDb + gWaiting.volumeShiftDb;
    float db = shownDb;
    ImGui::PushStyleColor(ImGuiCol_Text, gVolumeHovered ? ColText() : ColTextDim());
    // The clamp flag applies the limits to typed values as well as to drags.
    if (ImGui::DragFloat("##batchgain", &db, 0.1f, -24.0f, 0.0f, "%.1f dB", ImGuiSliderFlags_AlwaysClamp)) {
        if (editable)
            ShiftBatchVolume(app, project, engine, db - shownDb);
        else
            gWaiting.volumeShiftDb += db - shownDb;
    }
    ImGui::PopStyleColor();
    gVolumeHovered = ImGui::IsItemHovered();
    if (gVolumeHovered) ShowTooltip("Event volume (dB)");
    ImGui::SameLine(0.0f, m.gap);
    ImGui::SetNextItemWidth(fieldWidth);
    // Pitch is one absolute value for all events, so a waiting value replaces the shown one and a
    // later drag step overwrites it instead of adding up.
    float semitones = gWaiting.pitch ? gWaiting.semitones : gView.semitones;
    ImGui::PushStyleColor(ImGuiCol_Text, gPitchHovered ? ColText() : ColTextDim());
    if (ImGui::DragFloat("##batchpitch", &semitones, 0.5f, 0.0f, 24.0f, "\xC2\xB1%.0f semitones",
                         ImGuiSliderFlags_AlwaysClamp)) {
        if (editable) {
            SetBatchPitch(app, project, semitones);
        } else {
            gWaiting.pitch = true;
            gWaiting.semitones = semitones;
        }
    }
    ImGui::PopStyleColor();
    gPitchHovered = ImGui::IsItemHovered();
    if (gPitchHovered) ShowTooltip("Pitch variation (\xC2\xB1 semitones, 0=off)");

    ImGui::SetCursorPos(ImVec2(rightX, bottom));
    {
        const bool onB = gView.onB;
        const float padY = ImGui::GetStyle().FramePadding.y;
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(padY, padY));
        // The color shows FX B only when every event is on it; a mixed selection looks like FX A,
        // and the click then moves all to FX B.
        const uint32_t bus = BusColor(onB ? kGroupFxB : kGroupFxA);
        ImGui::PushStyleColor(ImGuiCol_Button, ColorWithAlpha(bus, 0.55f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ColorWithAlpha(bus, 0.75f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ColorWithAlpha(bus, 0.45f));
        if (ImGui::Button(onB ? "B##batchbus" : "A##batchbus", square)) ToggleBatchBus(app, project, engine);
        ImGui::PopStyleColor(3);
        ImGui::PopStyleVar();
        if (ImGui::IsItemHovered()) {
            ShowTooltip("%s", onB ? "All on FX B \xE2\x80\x94 click for FX A" : "Click to set all to FX B");
        }
    }
    ImGui::PopStyleVar();
    // Closes in the reverse order of opening: the frame rounding, the disabled block, then the
    // font, which is popped only if it was pushed.
    ImGui::EndDisabled();
    if (small) ImGui::PopFont();
    if (editable) TakeBatchView(app, project, gView);  // with this frame's edits, for frames without the mutex
}
