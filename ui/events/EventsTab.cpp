// [SECTION] Frame: the inspector child regions, the Bed drop outline, no selection, the project mutex
// [SECTION] The kept copy for frames without the project mutex
// [SECTION] Header: mute, lock, rebuild
// [SECTION] Keywords, palette summary, pinned files
// [SECTION] Right column: palette filter, pitch-tune, draw mode
#include "ui/events/EventsTab.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/Fonts.h"
#include "app/MainWindowLayout.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "library/LibraryManager.h"
#include "model/EditStep.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "model/Undo.h"
#include "ui/events/BatchEditor.h"
#include "ui/events/EventsList.h"
#include "ui/events/EventPanelSections.h"
#include "ui/events/InspectorState.h"
#include "ui/events/KeywordField.h"
#include "ui/events/PaletteFilterPopup.h"
#include "ui/timeline/CurveDrawState.h"
#include "ui/timeline/TimelineColors.h"

namespace {

constexpr const char* kGlyphLock = "\xef\x80\xa3";       // U+F023
constexpr const char* kGlyphUnlock = "\xef\x82\x9c";     // U+F09C
constexpr const char* kGlyphRebuild = "\xef\x80\xa1";    // U+F021
constexpr const char* kGlyphPalette = "\xee\x94\x9e";    // U+E51E
constexpr const char* kGlyphPin = "\xef\x89\xb6";        // U+F276
constexpr const char* kGlyphScaleTune = "\xef\x80\x81";  // U+F001
constexpr const char* kGlyphDraw = "\xef\x8c\x83";       // U+F303

ImVec4 Rgba(uint32_t color, float alpha) {
    ImVec4 c = ImGui::ColorConvertU32ToFloat4(color);
    c.w = alpha;
    return c;
}

// Draws the text at the cursor, in `color`; true when it was clicked with the left button.
bool ClickableLine(const std::string& text, const ImVec4& color) {
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
    return ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

// [SECTION] Header: mute, lock, rebuild

void DrawMuteButton(InspectorFrame& f) {
    Event& e = f.event();
    const uint32_t kind = EventKindColor(e.shape, 200);
    const ImVec4 k = ImGui::ColorConvertU32ToFloat4(kind);
    const float a0 = e.muted ? 0.12f : 0.28f;
    const float a1 = e.muted ? 0.18f : 0.42f;
    const float a2 = e.muted ? 0.25f : 0.55f;
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(k.x, k.y, k.z, a0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(k.x, k.y, k.z, a1));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(k.x, k.y, k.z, a2));
    ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(kind, e.muted ? 80 : 220));
    char label[32];
    std::snprintf(label, sizeof label, "%s##shapemute", EventKindGlyph(e.shape));
    if (ImGui::Button(label, ImVec2(f.m.fh, f.m.fh))) SetEventMuted(f.project, GetAudioEngine(), f.index, !e.muted);
    ImGui::PopStyleColor(4);
    if (ImGui::IsItemHovered()) {
        if (e.muted)
            ShowTooltip("Unmute %s (M)", EventKindLabel(e.shape));
        else
            ShowTooltip("%s \xe2\x80\x94 click to mute (M)", EventKindLabel(e.shape));
    }
}

void DrawLockButton(InspectorFrame& f) {
    Event& e = f.event();
    InspectorFieldStyle field;
    const bool fixedLock = e.shape == kKindClip || e.shape == kKindBed;
    if (fixedLock) {
        ImGui::BeginDisabled();
        ImGui::Button((std::string(kGlyphLock) + "##lock").c_str(), ImVec2(f.m.fh, f.m.fh));
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ShowTooltip("%s", e.shape == kKindBed ? "Bed events are always locked" : "Clip events are always locked");
        return;
    }
    const bool linked = e.sceneLink >= 0;
    const uint32_t text = linked ? ColAccentMuted() : (e.locked ? ColTextDim() : ColTextFaint());
    ImGui::PushStyleColor(ImGuiCol_Text, text);
    if (ImGui::Button((std::string(e.locked ? kGlyphLock : kGlyphUnlock) + "##lock").c_str(), ImVec2(f.m.fh, f.m.fh)))
        e.locked = !e.locked;
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered() && !f.controlsDisabled()) {
        if (linked)
            ShowTooltip("Scene-linked \xe2\x80\x94 timing follows scene");
        else
            ShowTooltip("%s", e.locked ? "Locked \xe2\x80\x94 click to unlock" : "Click to lock (protect from rebuilding)");
    }
}

void DrawRebuildButton(InspectorFrame& f) {
    AppState& app = f.app;
    InspectorFieldStyle field;
    const bool enabled = f.hasResults && !app.busyJob.busy.load();
    ImGui::BeginDisabled(!enabled);
    if (ImGui::Button((std::string(kGlyphRebuild) + "##revise").c_str(), ImVec2(f.m.fh, f.m.fh))) {
        PushUndo();
        f.event().locked = false;
        app.buildRequest.mode = 3;
        app.buildRequest.eventIndex = f.index;
    }
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && !f.controlsDisabled())
        ShowTooltip("Rebuild this event");
}

// [SECTION] Keywords, palette summary, pinned files

void DrawKeywordsAndSummaries(InspectorFrame& f) {
    Event& e = f.event();
    ImGui::SetCursorPos(ImVec2(f.m.pad, f.secondRowY));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ColPanelBg());
    KeywordAutocompleteInput("##evkeywords", "keywords\xe2\x80\xa6", e.keywords.data(), e.keywords.capacity(),
                             GetLibraryManager().keywordVocabulary, f.m.leftWidth, 0);
    ImGui::PopStyleColor();

    if (!e.libFilter.empty()) {
        ImGui::SetCursorPosX(f.m.pad);
        const bool none = e.libFilter == std::string_view("~none~");
        const std::string text = std::string(kGlyphPalette) + "  " + (none ? "No libraries assigned" : e.libFilter.c_str());
        const ImVec4 color = none ? ImVec4(0.8f, 0.5f, 0.5f, 0.6f) : Rgba(ColLibraryTag(), 0x99 / 255.0f);
        if (ClickableLine(text, color)) ClearSelectedLibFilters(f.project, f.app.selectedEvents);
        if (ImGui::IsItemHovered()) ShowTooltip("Click to clear palette filter");
    }
    if (!e.pinnedFiles.empty()) {
        ImGui::SetCursorPosX(f.m.pad);
        char count[32];
        std::snprintf(count, sizeof count, " %d pinned", static_cast<int>(e.pinnedFiles.size()));
        const std::string tooltip = PinnedFilesTooltip(e);
        if (ClickableLine(std::string(kGlyphPin) + count, ImVec4(0.4f, 0.7f, 1.0f, 0.7f))) UnpinAllFiles(f.project, f.index);
        if (ImGui::IsItemHovered()) ShowTooltip("%s", tooltip.c_str());
    }
    f.afterHeaderY = ImGui::GetCursorPosY();
}

// [SECTION] Right column: palette filter, pitch-tune, draw mode

void DrawPaletteFilterButton(InspectorFrame& f) {
    Event& e = f.event();
    ImGui::SetCursorPos(ImVec2(f.m.rightX, f.secondRowY));
    // Without the project mutex the change stays in the copy (the inspector shows one event: there is no
    // other selected event to copy it to).
    if (DrawPaletteFilterPopup("##libfilterpanel", e.libFilter.data(), e.libFilter.capacity(), GetLibraryManager().libraries,
                               f.m.fh, 8000) &&
        f.editable)
        CopyLibFilterToSelection(f.project, f.index, f.app.selectedEvents);
}

void DrawScaleTuneButton(InspectorFrame& f, float y) {
    Event& e = f.event();
    ImGui::SetCursorPos(ImVec2(f.m.rightX, y));
    InspectorFieldStyle field;
    const bool off = e.scaleTuneOverride == 2;
    ImGui::PushStyleColor(ImGuiCol_Text, off ? ColTextFaint() : ColText());
    if (off) ImGui::PushStyleColor(ImGuiCol_Button, ColFrameBgAlt());
    if (ImGui::Button((std::string(kGlyphScaleTune) + "##scaletune").c_str(), ImVec2(f.m.fh, f.m.fh))) {
        ToggleScaleTune(f.project, f.index, f.app.selectedEvents);
        if (f.hasResults) {
            if (!f.app.busyJob.busy.load())
                RebuildCacheAsync("Retuning\xe2\x80\xa6", false);
            else
                f.app.busyJob.renderCacheStale = true;
        }
    }
    ImGui::PopStyleColor(off ? 2 : 1);
    if (ImGui::IsItemHovered())
        ShowTooltip("Pitch-tune to scale: %s \xe2\x80\x94 click to toggle", off ? "Force Off" : "Follow Project");
}

void DrawDrawModeButton(InspectorFrame& f, float y) {
    Event& e = f.event();
    AppState& app = f.app;
    ImGui::SetCursorPos(ImVec2(f.m.rightX, y));
    InspectorFieldStyle field;
    const bool spot = e.shape == kKindSpot;
    ImGui::PushStyleColor(ImGuiCol_Text, ColText());
    int pushed = 1;
    if (app.drawMode) {
        ImGui::PushStyleColor(ImGuiCol_Button, WithAlpha(ColAccent(), 130));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, WithAlpha(ColAccent(), 175));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, WithAlpha(ColAccent(), 175));
        pushed += 3;
    }
    ImGui::BeginDisabled(spot);
    if (ImGui::Button((std::string(kGlyphDraw) + "##drawmode").c_str(), ImVec2(f.m.fh, f.m.fh))) ToggleDrawMode(app, f.project);
    ImGui::EndDisabled();
    ImGui::PopStyleColor(pushed);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ShowTooltip("%s", spot ? "Draw mode not available" : (app.drawMode ? "Exit draw mode (D)" : "Draw mode (D)"));
}

void DrawSingleEvent(InspectorFrame& f) {
    Event& e = f.event();
    const bool clipOrBed = e.shape == kKindClip || e.shape == kKindBed;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(f.m.gap, f.m.gap));

    // Header row, with square frame padding and rounding 3 for its buttons.
    ImGui::SetCursorPos(ImVec2(f.m.pad, f.m.pad));
    const float framePad = ImGui::GetStyle().FramePadding.y;
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(framePad, framePad));
    f.BeginMute();
    DrawMuteButton(f);
    f.BeginControls();
    ImGui::SameLine(0.0f, f.m.gap);
    DrawLockButton(f);
    if (!clipOrBed) {
        ImGui::SameLine(0.0f, f.m.gap);
        DrawRebuildButton(f);
    }
    ImGui::SetCursorPos(ImVec2(f.m.rightX, f.m.pad));
    DrawRecipeButton(f);
    ImGui::PopStyleVar(2);

    f.secondRowY = f.m.pad + f.m.fh + f.m.gap;
    f.afterHeaderY = f.secondRowY;
    if (!clipOrBed) {
        DrawKeywordsAndSummaries(f);
        DrawPaletteFilterButton(f);
    } else {
        DrawClipOrBedHeader(f);
    }

    const bool linked = (e.shape == kKindFill || e.shape == kKindBed) && e.sceneLink >= 0 &&
                        e.sceneLink < static_cast<int32_t>(f.project.scenes.size());
    f.section = LayOutCurveSection(f.m, f.secondRowY, f.afterHeaderY, linked);
    DrawScaleTuneButton(f, f.section.top);
    if (e.shape != kKindClip) DrawDrawModeButton(f, f.section.top + f.m.fh + f.m.gap);
    DrawEventBody(f);
    DrawRecipePanel(f);
    f.EndControls();
    ImGui::PopStyleVar();
}

// [SECTION] The kept copy for frames without the project mutex

// A build writes the events back under the project mutex (every write-back frees the event's old lists),
// so a frame that cannot take the mutex must not read the project's events at all. The inspector keeps
// what the last frame holding the mutex drew: a copy of the primary event, taken after that frame's
// edits, and the project's built flag. Frames without the mutex draw the copy, with every control
// disabled; an edit already under way (typing, a drag) changes the copy, and the next frame holding the
// mutex carries those changes into the event before it draws.
struct KeptInspector {
    uint32_t generation = 0;     // the project the copy was taken from (ProjectGeneration)
    int32_t index = -1;          // the event the copy is of; -1 none
    std::size_t eventCount = 0;  // the event list's length when it was taken
    bool hasResults = false;
    bool edited = false;         // frames without the mutex changed the copy since `base` was taken
    Event event;                 // as last drawn
    Event base;                  // the copy as taken, while `edited`
};

KeptInspector& Kept() {
    static KeptInspector kept;
    return kept;
}

// Copies `from` into `to` member by member, so that a steady frame reuses the copy's lists.
void CopyEventInto(const Event& from, Event& to) { static_cast<EventFields&>(to) = from; }

// In a frame holding the mutex: the copy's edits go into the event they were made on.
void CarryKeptEdits(Project& project, KeptInspector& kept) {
    if (!kept.edited) return;
    kept.edited = false;
    CarryInspectorEdits(project, GetAudioEngine(), kept.index, kept.eventCount, kept.base, kept.event);
}

// In a frame holding the mutex, after the inspector drew: what it showed, kept for the frames without it.
void KeepShownEvent(const Project& project, int32_t primary, bool single, KeptInspector& kept) {
    kept.hasResults = project.hasResults;
    kept.eventCount = project.events.size();
    if (!single) {
        kept.index = -1;
        return;
    }
    if (primary >= static_cast<int32_t>(project.events.size())) {
        kept.index = -1;
        return;
    }
    kept.index = primary;
    CopyEventInto(project.events[static_cast<size_t>(primary)], kept.event);
}

// [SECTION] Frame: the inspector child regions, the Bed drop outline, no selection, the project mutex

void DrawInspector(AppState& app, Project& project, const InspectorMetrics& m, bool editable) {
    KeptInspector& kept = Kept();
    if (kept.generation != ProjectGeneration()) {
        // Another project: nothing of the copy belongs to it.
        kept.generation = ProjectGeneration();
        kept.index = -1;
        kept.edited = false;
    }
    // The panel's controls write the selected events in place: each edit becomes an undo step of its own
    // (EditStep.h), edits carried from frames without the mutex included. A selection of several events is
    // copied only in frames where one of its controls can be at work.
    static EditStep step;
    const int32_t primary = app.primaryEventIndex;
    const bool single = app.selectedEvents.size() == 1;
    // A Fill or Bed shown here always keeps its intensity as drawn (mode 2). A scene's Fill is made with
    // another mode, and a file may hold one: it is set before the edit step begins, so that the panel's
    // correction is not an undo step of its own (an Undo would take it back, and the panel would set it
    // again at once, emptying the redo history).
    if (editable && single && primary >= 0 && primary < static_cast<int32_t>(project.events.size())) {
        const Event& shownEvent = std::as_const(project.events)[static_cast<size_t>(primary)];
        if ((shownEvent.shape == kKindFill || shownEvent.shape == kKindBed) && shownEvent.intensityMode != 2) {
            project.events[static_cast<size_t>(primary)].intensityMode = 2;
        }
    }
    const bool stepped = editable && (single || ImGui::GetActiveID() != 0 || ImGui::IsMouseReleased(ImGuiMouseButton_Left));
    if (stepped) {
        BeginEventEdit(step, project,
                       single ? std::vector<int32_t>{primary}
                              : std::vector<int32_t>(app.selectedEvents.begin(), app.selectedEvents.end()));
    }
    if (editable) CarryKeptEdits(project, kept);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::BeginChild("##inspector", ImVec2(m.width, m.height), false, flags);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p0 = ImGui::GetWindowPos();
    const ImVec2 p1(p0.x + m.width, p0.y + m.height);
    dl->AddRectFilled(p0, p1, ColInspectorBg());
    dl->AddRect(p0, p1, ColPanelBorder(), 0.0f, 0, 1.0f);

    // The event shown: the project's own in a frame holding the mutex, else the kept copy of the same
    // primary event (none when the selection moved to an event the copy is not of).
    // Only the single-event panel writes to it: anything else reads it through const access, which marks
    // nothing for the undo tracking.
    Event* shown = nullptr;
    const Event* viewed = nullptr;
    if (editable) {
        if (primary >= 0 && primary < static_cast<int32_t>(project.events.size())) {
            viewed = &std::as_const(project.events)[static_cast<size_t>(primary)];
            if (single) shown = &project.events[static_cast<size_t>(primary)];
        }
    } else if (primary >= 0 && primary == kept.index) {
        shown = &kept.event;
        viewed = shown;
    }
    const bool knownPrimary = editable || primary == kept.index;
    if (app.dragHasAudio && viewed && viewed->shape == kKindBed) {
        dl->AddRect(ImVec2(p0.x + 3.0f, p0.y + 3.0f), ImVec2(p1.x - 3.0f, p1.y - 3.0f),
                    WithAlpha(ColAccent(), app.eventDropZoneHovered ? 180 : 70), 6.0f, 0, 2.0f);
    }

    ImGui::BeginChild("##inspscroll", ImVec2(m.width, m.height), false, 0);
    ImFont* small = app.fontSmall;
    if (single && shown) {
        if (small) ImGui::PushFont(small);
        if (!editable && !kept.edited) {
            CopyEventInto(kept.event, kept.base);
        }
        InspectorFrame f{app, project, m, primary, editable, *shown, editable ? project.hasResults : kept.hasResults,
                         0.0f, 0.0f, {}, 0};
        DrawSingleEvent(f);
        if (!editable && !kept.edited) kept.edited = !SameEventBits(kept.event, kept.base);
        if (small) ImGui::PopFont();
    } else if (app.selectedEvents.size() >= 2) {
        DrawBatchEditor(m, editable);
    } else if (single && !knownPrimary) {
        // Selected in a frame without the mutex an event the copy is not of: drawn from the next frame
        // that holds it.
    } else {
        if (small) ImGui::PushFont(small);
        const char* text = "No event selected";
        const ImVec2 size = ImGui::CalcTextSize(text);
        ImGui::SetCursorPos(ImVec2((m.width - size.x) * 0.5f, (m.height - size.y) * 0.5f));
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
        ImGui::TextUnformatted(text);
        ImGui::PopStyleColor();
        if (small) ImGui::PopFont();
    }
    ImGui::EndChild();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    if (stepped) EndEventEdit(step, project, ImGui::GetActiveID());
    if (editable) KeepShownEvent(project, primary, single && shown != nullptr, kept);
}

}  // namespace

void DrawEventsTab(ImDrawList* draw, const UILayout& layout) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    const InspectorMetrics m = ComputeInspectorMetrics(layout, ImGui::GetFrameHeight());
    const ImVec2 o = ImGui::GetWindowPos();
    const float top = o.y + layout.titleBarHeight;
    const float left = o.x + layout.videoWidth;
    // The events list's column.
    draw->AddRectFilled(ImVec2(left + m.width, top), ImVec2(o.x + layout.displayWidth, top + layout.videoHeight), ColListBg());

    // Non-modal jobs (builds, render-cache rebuilds, layer-sound jobs) read and write the events under the
    // project mutex: the inspector reads and edits them only in frames where it holds it.
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
    ImGui::SetCursorScreenPos(ImVec2(left, top));
    DrawInspector(app, project, m, lock.owns_lock());
    DrawEventsList(draw, layout);
}
