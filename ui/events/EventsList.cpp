// [SECTION] Glyphs and frame state
// [SECTION] Scene strip
// [SECTION] Folder headers and their menu
// [SECTION] Layer rows
// [SECTION] Event rows
// [SECTION] The list

#include "ui/events/EventsList.h"

#include <imgui_internal.h>

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/AppState.h"
#include "app/Fonts.h"
#include "app/LayerSoundJobs.h"
#include "app/MainWindowLayout.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "library/ChannelInfo.h"
#include "library/ChannelInterpretation.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/LayerHistory.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "model/TextHelpers.h"
#include "picture/VideoPlayer.h"
#include "ui/events/EventsListState.h"
#include "ui/events/InspectorState.h"
#include "ui/events/LayerRowsState.h"
#include "ui/events/SceneStripState.h"
#include "ui/timeline/EventContextMenu.h"
#include "ui/timeline/SceneState.h"
#include "ui/timeline/SelectionState.h"
#include "ui/timeline/TimelineColors.h"

// [SECTION] Glyphs and frame state

namespace {

constexpr const char* kGlyphLink = "\xEF\x83\x81";       // U+F0C1
constexpr const char* kGlyphUnlink = "\xEF\x84\xA7";     // U+F127
constexpr const char* kGlyphMenu = "\xEF\x85\x82";       // U+F142
constexpr const char* kGlyphSave = "\xEF\x83\x87";       // U+F0C7
constexpr const char* kGlyphPencil = "\xEF\x8C\x83";     // U+F303
constexpr const char* kGlyphCross = "\xEF\x80\x8D";      // U+F00D
constexpr const char* kGlyphTrash = "\xEF\x87\xB8";      // U+F1F8
constexpr const char* kGlyphLock = "\xEF\x80\xA3";       // U+F023
constexpr const char* kGlyphUnlock = "\xEF\x82\x9C";     // U+F09C
constexpr const char* kGlyphMuted = "\xEF\x9A\xA9";      // U+F6A9
constexpr const char* kGlyphSpeaker = "\xEF\x80\xA8";    // U+F028
constexpr const char* kGlyphPlus = "\xEF\x81\xA7";       // U+F067
constexpr const char* kGlyphBack = "\xEF\x81\x93";       // U+F053
constexpr const char* kGlyphForward = "\xEF\x81\x94";    // U+F054
constexpr const char* kGlyphThumbUp = "\xEF\x85\xA4";    // U+F164
constexpr const char* kGlyphThumbDown = "\xEF\x85\xA5";  // U+F165
// Drag source and drop targets find each other by this type name. Rows offer it; folder headers
// and the zone below the list accept it.
constexpr const char* kEventPayload = "EVENT_TO_FOLDER";

// Where the list's items lay when last drawn, filled in while drawing and handed out by
// EventsListLastFrame.
EventsListFrameInfo gInfo;
// When off, InBand accepts everything and each row of an unfolded folder is drawn, however far it
// is scrolled away.
bool gCulling = true;

// The strip's rename field and whether it has taken the keyboard focus.
char gSceneNameField[64] = {};
// Set once the focus was asked for and cleared when the rename button is pressed, so each opening
// of the field asks once.
bool gSceneFieldFocused = false;

// The Save as Chain popup: its name field and the folder it was opened for.
char gChainName[64] = {};
// Kept apart from the name field because the user may type another chain name while the popup is
// open; the edit still needs the folder's own name.
std::string gChainFolder;

// A plain press on a row of a multi-selection selects on release, so that dragging the row carries the
// whole selection; a drag that starts cancels it.
int32_t gDeferredRowClick = -1;

// A row click reads the events (their folders and times) to choose the selection. One made in a frame
// without the project mutex (a build may be rewriting the events) is made by the next frame that holds it;
// a row selected for its menu or a drag in such a frame is selected alone until then, and its linked
// folder joins then.
struct WaitingRowClick {
    int32_t event = -1;
    ClickMods mods;
    bool groupOnly = false;  // SelectEventWithGroup, not a full click
};
// There is one place only: a newer click made before the mutex is free replaces the older one.
WaitingRowClick gWaitingRowClick;

void ClickRow(AppState& app, Project& project, AudioEngine& engine, bool held, int32_t e, ClickMods mods) {
    if (held) {
        ClickEventRow(app, project, engine, e, mods);
    } else {
        gWaitingRowClick = WaitingRowClick{e, mods, false};
    }
}

void SelectRow(AppState& app, const Project& project, bool held, int32_t e, bool alt) {
    if (held) {
        SelectEventWithGroup(app, e, project.events, alt);
    } else {
        // Needs no event list and so can run without the mutex: the row lights up at once, and its
        // linked folder follows later.
        SelectSingleEvent(app, e);
        gWaitingRowClick = WaitingRowClick{e, ClickMods{false, false, alt}, true};
    }
}

void TakeWaitingRowClick(AppState& app, Project& project, AudioEngine& engine) {
    // The slot is emptied before the click runs, so it is carried out once at most, even when the
    // checks below reject it.
    const WaitingRowClick waiting = std::exchange(gWaitingRowClick, WaitingRowClick{});
    // The events may have been rewritten while the click waited, so its index is checked against
    // the present list.
    if (waiting.event < 0 || waiting.event >= static_cast<int32_t>(project.events.size())) return;
    if (waiting.groupOnly) {
        // Only while the row is still the one selected alone.
        if (app.primaryEventIndex == waiting.event && app.selectedEvents.size() == 1)
            SelectEventWithGroup(app, waiting.event, project.events, waiting.mods.alt);
    } else {
        ClickEventRow(app, project, engine, waiting.event, waiting.mods);
    }
}

// Last frame's groups (kept when the project mutex is held by a job).
std::vector<FolderGroup>& Groups() {
    static std::vector<FolderGroup> groups;
    return groups;
}

// What each event row showed when last drawn in a frame holding the project mutex, by event index, and
// the event count of that frame; the rows and the count are drawn from here while a job holds it.
std::vector<EventRowView>& RowViews() {
    static std::vector<EventRowView> views;
    return views;
}
int32_t gListedEvents = 0;

// State of a single frame, made anew by DrawEventsList and passed through the drawing functions.
// Rows leave their wishes in it (stop, the job requests), and DrawList acts on them.
struct ListFrame {
    AppState* app = nullptr;
    Project* project = nullptr;
    AudioEngine* engine = nullptr;
    ImDrawList* draw = nullptr;
    EventListMetrics m;
    float unit = 18.0f;
    float rowWidth = 0.0f;
    float bandTop = 0.0f;     // visible band, window-local y (scroll included), widened by 20
    float bandBottom = 0.0f;
    float pendingSkip = 0.0f;  // height of culled rows not yet reserved
    bool held = false;         // the project mutex is held this frame
    bool stop = false;         // events were removed or replaced: no more rows this frame
    // Layer job requested by a layer row's button this frame (-1 none).
    int32_t previousRequest = -1;
    int32_t historyNextRequest = -1;
    int32_t nextRequest = -1;
};

ImVec2 Add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

// Stands one empty item in for a whole run of culled rows, so the scroll range stays as if they
// had been drawn. It has to run before the next real item is placed and once more at the end of
// the list.
void ReserveSkipped(ListFrame& f) {
    if (f.pendingSkip <= 0.0f) return;
    ImGui::Dummy(ImVec2(f.rowWidth, f.pendingSkip));
    f.pendingSkip = 0.0f;
}

// The window-local y where the next item goes, culled rows included.
float NextLocalY(const ListFrame& f) { return ImGui::GetCursorPosY() + f.pendingSkip; }

// Touching the band is enough. With a band from 80 to 540, a row at 70 of height 20 reaches 90 and
// is drawn; one at 50 ends at 70 and is skipped.
bool InBand(const ListFrame& f, float top, float height) { return !gCulling || (top + height >= f.bandTop && top <= f.bandBottom); }

void Record(std::vector<EventsListItem>& list, int32_t index, ImVec2 min, ImVec2 max) {
    EventsListItem item;
    item.index = index;
    item.min = min;
    item.max = max;
    list.push_back(std::move(item));
}

// Takes the rectangle of the last submitted item, so it must follow its menu item directly, before
// the click is acted on.
void RecordMenuItem(const char* words) {
    EventsListItem item;
    item.name = words;
    item.min = ImGui::GetItemRectMin();
    item.max = ImGui::GetItemRectMax();
    gInfo.groupMenu.push_back(std::move(item));
}

// Like RecordMenuItem, this has to come right after the item it records.
void RecordLastItem(EventsListItem& item) {
    item.min = ImGui::GetItemRectMin();
    item.max = ImGui::GetItemRectMax();
}

ImVec4 Rgba(float r, float g, float b, float a) { return ImVec4(r, g, b, a); }

// [SECTION] Scene strip

// The strip's changes to the scenes (which a build copies under the project mutex) are made only in frames
// holding that mutex; one asked for in a frame without it waits here for the next frame that holds it, with
// the scene it was asked for (the strip may choose another scene meanwhile).
enum class StripEdit { None, Add, Rename, Delete };
StripEdit gStripPending = StripEdit::None;
int32_t gStripPendingScene = -1;

void RunStripEdit(AppState& app, Project& project, AudioEngine& engine, StripEdit edit, int32_t scene) {
    // The rename and the delete act on the selected scene: the one they were asked for, for the moment.
    const int32_t chosen = app.selectedScene;
    if ((edit == StripEdit::Rename || edit == StripEdit::Delete) && scene != chosen) {
        // The scene may have gone while the edit waited; the edit is then dropped and the
        // selection left alone.
        if (!SceneIndexValid(project, scene)) return;
        app.selectedScene = scene;
    }
    switch (edit) {
        case StripEdit::Add:
            // Tested again although the button was enabled, since the work area may have changed
            // between the press and this frame.
            if (CanSaveWorkAreaAsScene(app)) CreateSceneFromWorkArea(app, project);
            break;
        case StripEdit::Rename:
            EndStripRename(app, project, gSceneNameField, true);
            // Gives the strip back the scene it showed. After a delete nothing is put back here,
            // as the old index may no longer name the same scene.
            app.selectedScene = chosen;
            break;
        case StripEdit::Delete: DeleteSceneFromStrip(app, project, engine); break;
        case StripEdit::None: break;
    }
}

// Runs the edit at once with the mutex, or leaves it in the single waiting slot, where a later
// request replaces an earlier one.
void AskStripEdit(AppState& app, Project& project, AudioEngine& engine, bool held, StripEdit edit) {
    if (held) {
        RunStripEdit(app, project, engine, edit, app.selectedScene);
    } else {
        gStripPending = edit;
        gStripPendingScene = app.selectedScene;
    }
}

// Shows either the rename field or the scene menu, then a row of small buttons. Whether a scene is
// selected is asked again at several points, because the menu and the buttons can change that
// within the same frame.
void DrawSceneStrip(AppState& app, Project& project, AudioEngine& engine, float usable, bool held) {
    if (held && gStripPending != StripEdit::None) {
        // Runs before anything is drawn, so the strip already shows the result. The slot is
        // emptied as its value is handed over.
        RunStripEdit(app, project, engine, std::exchange(gStripPending, StripEdit::None), gStripPendingScene);
    }
    const bool selected = StripSceneSelected(app, project);
    // Three buttons of 22 pixels are always there, and a fourth appears with a selected scene: of
    // a usable width of 300, the menu gets 234 or 212.
    const float menuWidth = usable - (3.0f + (selected ? 1.0f : 0.0f)) * 22.0f;
    // A rename cannot outlive the selection it belongs to.
    if (app.sceneRenameActive && !selected) app.sceneRenameActive = false;

    if (app.sceneRenameActive) {
        if (!gSceneFieldFocused) {
            ImGui::SetKeyboardFocusHere();
            gSceneFieldFocused = true;
        }
        ImGui::PushStyleColor(ImGuiCol_FrameBg, WithAlpha(ColAccentDark(), 0x23));
        ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColAccentBright(), 0xF0));
        ImGui::SetNextItemWidth(menuWidth);
        const bool enter = ImGui::InputText("##scnren", gSceneNameField, sizeof(gSceneNameField),
                                            ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::PopStyleColor(2);
        RecordLastItem(gInfo.sceneMenu);
        // The name is applied when the field closes, never while it is being typed: an emptied field
        // must not empty the scene's name and its backgrounds' folders.
        if (enter || (!ImGui::IsItemActive() && ImGui::IsMouseClicked(0))) {
            // The field closes at once even when the rename has to wait for the mutex; its text
            // stays in gSceneNameField until then.
            app.sceneRenameActive = false;
            AskStripEdit(app, project, engine, held, StripEdit::Rename);
        }
    } else {
        PanelStyle panel;
        ImGui::PushStyleColor(ImGuiCol_FrameBg, ColListBg());
        ImGui::PushStyleColor(ImGuiCol_Text, selected ? WithAlpha(ColAccentBright(), 0xDC) : ColTextFaint());
        ImGui::SetNextItemWidth(menuWidth);
        // The scene list is indexed only when the selection was found valid above.
        const char* preview = selected ? project.scenes[static_cast<size_t>(app.selectedScene)].name.c_str() : "All";
        ImGui::BeginDisabled(project.scenes.empty());
        const bool open = ImGui::BeginCombo("##scenes", preview);
        RecordLastItem(gInfo.sceneMenu);
        // Popped before the entries are submitted, so the accent colour applies to the closed box
        // and not to the list, and popped whether or not the menu is open.
        ImGui::PopStyleColor(2);
        if (open) {
            if (ImGui::Selectable("All", !selected)) ChooseAllScenes(app, project);
            if (!project.scenes.empty()) ImGui::Separator();
            for (int32_t i = 0; i < static_cast<int32_t>(project.scenes.size()); ++i) {
                const Scene& s = project.scenes[static_cast<size_t>(i)];
                // Identifies entries by index, so scenes of the same name stay separate items.
                ImGui::PushID(8000 + i);
                if (ImGui::Selectable(s.name.c_str(), i == app.selectedScene)) {
                    ChooseStripScene(app, project, GetVideoPlayer(), i);
                }
                if (ImGui::IsItemHovered()) {
                    char span[64];
                    ShowTooltip("%s", SceneSpanText(s.inTime, s.outTime, span, sizeof(span)));
                }
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        ImGui::EndDisabled();
    }

    // Asked anew, since the menu above may just have chosen a scene or gone back to All; the
    // buttons must match that.
    const bool nowSelected = StripSceneSelected(app, project);
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.0f, 0.0f));
    const ImVec2 square(20.0f, 20.0f);
    char label[32];

    ImGui::SameLine();
    const bool canAdd = CanSaveWorkAreaAsScene(app);
    ImGui::BeginDisabled(!canAdd);
    ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColAccent(), 0xC8));
    std::snprintf(label, sizeof(label), "%s##scadd", kGlyphPlus);
    if (ImGui::Button(label, square)) AskStripEdit(app, project, engine, held, StripEdit::Add);
    ImGui::PopStyleColor();
    ImGui::EndDisabled();
    RecordLastItem(gInfo.sceneAdd);
    // The tooltip shows on the disabled button as well, where the reason is needed most.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ShowTooltip("%s", SaveWorkAreaTooltip(app));

    ImGui::SameLine();
    ImGui::BeginDisabled(!nowSelected);
    ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColTextDim(), 0x8C));
    if (ImGui::Button("...##scren", square)) {
        ToggleStripRename(app, project, gSceneNameField, sizeof(gSceneNameField));
        // Makes the field that may open in the next frame ask for the keyboard focus.
        gSceneFieldFocused = false;
    }
    ImGui::PopStyleColor();
    ImGui::EndDisabled();
    RecordLastItem(gInfo.sceneRename);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ShowTooltip("%s", nowSelected ? "Rename" : "Select a scene first");
    }

    ImGui::SameLine();
    ImGui::BeginDisabled(!nowSelected);
    ImGui::PushStyleColor(ImGuiCol_Text, Rgba(0.5f, 0.5f, 0.5f, 0.6f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Rgba(0.4f, 0.1f, 0.1f, 0.6f));
    std::snprintf(label, sizeof(label), "%s##scdel", kGlyphCross);
    if (ImGui::Button(label, square)) AskStripEdit(app, project, engine, held, StripEdit::Delete);
    ImGui::PopStyleColor(2);
    ImGui::EndDisabled();
    RecordLastItem(gInfo.sceneDelete);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ShowTooltip("%s", nowSelected ? "Delete scene" : "Select a scene first");
    }

    // Asked once more because the delete button may have run just above; the background button
    // stores app.selectedScene and needs it to be valid.
    if (StripSceneSelected(app, project)) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColAccent(), 0x8C));
        std::snprintf(label, sizeof(label), "%s##addbg", kGlyphPlus);
        // Only notes the target scene in the app state and changes nothing in the project, so this
        // needs no mutex and no waiting slot.
        if (ImGui::Button(label, square)) app.sceneRecipeTarget = app.selectedScene;
        ImGui::PopStyleColor();
        RecordLastItem(gInfo.sceneBackground);
        if (ImGui::IsItemHovered()) ShowTooltip("Add a background (Fill or Bed) to this scene");
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

// [SECTION] Folder headers and their menu

void AcceptEventDrop(ListFrame& f, std::string_view folder) {
    // Refers to the last submitted item, so callers must come here directly after the item that is
    // to take the drop.
    if (!ImGui::BeginDragDropTarget()) return;
    // The payload's event index is not read. The drag source has already made its row part of the
    // selection, and the selection is what moves; an empty folder name takes the events out of
    // their folders.
    if (ImGui::AcceptDragDropPayload(kEventPayload) != nullptr)
        AskFolderEdit(*f.app, *f.project, *f.engine, f.held, {FolderEditKind::MoveSelection, std::string(folder), {}});
    ImGui::EndDragDropTarget();
}

void DrawGroupMenu(ListFrame& f, const FolderGroup& group) {
    // Carries the choice out of the first popup. OpenPopup has to be called outside it, at the ID
    // level at which BeginPopup looks for the second one.
    bool openChain = false;
    {
        PopupMenuStyle style;
        if (ImGui::BeginPopup("##groupCtxMenu")) {
            char label[64];
            std::snprintf(label, sizeof(label), "%s  Save as Chain", kGlyphSave);
            const bool chain = ImGui::MenuItem(label);
            RecordMenuItem("Save as Chain");
            if (chain) {
                // The folder's name is offered as the chain's name, cut to the 63 bytes the field
                // can hold.
                std::snprintf(gChainName, sizeof(gChainName), "%s", group.name.c_str());
                gChainFolder = group.name;
                openChain = true;
            }
            std::snprintf(label, sizeof(label), "%s  Rename", kGlyphPencil);
            const bool rename = ImGui::MenuItem(label);
            RecordMenuItem("Rename");
            if (rename) StartGroupRename(*f.app, group.name);
            std::snprintf(label, sizeof(label), "%s  Ungroup", kGlyphCross);
            const bool ungroup = ImGui::MenuItem(label);
            RecordMenuItem("Ungroup");
            if (ungroup) AskFolderEdit(*f.app, *f.project, *f.engine, f.held, {FolderEditKind::Ungroup, group.name, {}});
            ImGui::Separator();
            ImGui::PushStyleColor(ImGuiCol_Text, ColDanger());
            std::snprintf(label, sizeof(label), "%s  Delete Group", kGlyphTrash);
            const bool remove = ImGui::MenuItem(label);
            RecordMenuItem("Delete Group");
            // A true result ends the drawing of rows for this frame, because the groups still hold
            // event indices from before the delete.
            if (remove && AskFolderEdit(*f.app, *f.project, *f.engine, f.held, {FolderEditKind::Delete, group.name, {}}))
                f.stop = true;
            ImGui::PopStyleColor();
            ImGui::EndPopup();
        }
    }
    if (openChain) ImGui::OpenPopup("##saveGroupPreset");
    PopupMenuStyle style;
    if (ImGui::BeginPopup("##saveGroupPreset")) {
        const float saveWidth = ImGui::CalcTextSize("Save").x + 0.8f * f.unit;
        // Field, gap of 6 and button together come to 150 pixels, whatever width the button's text
        // needs.
        ImGui::SetNextItemWidth(150.0f - saveWidth - 6.0f);
        bool save = ImGui::InputText("##gpname", gChainName, sizeof(gChainName), ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::SameLine();
        {
            RoundedFrameStyle rounded;
            // The button stands first in the expression so that it is submitted in the frame of an
            // Enter as well; the other way round, Enter would skip it.
            save = ImGui::Button("Save##gps", ImVec2(saveWidth, 0.0f)) || save;
            RecordMenuItem("Save");
        }
        if (save) {
            AskFolderEdit(*f.app, *f.project, *f.engine, f.held, {FolderEditKind::SaveAsChain, gChainFolder, gChainName});
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

// One header is a single invisible button with hand-drawn contents; which part was hit is worked
// out from the pointer's position. While its folder is being renamed, a text field takes the place
// of all that, in the same height.
void DrawGroupHeader(ListFrame& f, const FolderGroup& group) {
    AppState& app = *f.app;
    const float H = f.m.headerH;
    const float W = f.rowWidth;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* d = f.draw;
    const bool all = GroupAllSelected(app, group);
    const bool folded = app.collapsedGroups.count(group.name) != 0;
    const bool linked = app.linkedGroups.count(group.name) != 0;
    d->AddRectFilled(p, ImVec2(p.x + W, p.y + H), all ? WithAlpha(ColAccent(), 25) : WithAlpha(ColFrameBg(), 60), 3.0f);
    d->AddRectFilled(p, ImVec2(p.x + 3.0f, p.y + H), WithAlpha(ColAccent(), 120), 3.0f);
    const float cy = p.y + H * 0.5f;
    const uint32_t triangle = WithAlpha(ColTextFaint(), 140);
    if (folded) {
        d->AddTriangleFilled(ImVec2(p.x + 15.0f, cy), ImVec2(p.x + 10.0f, cy - 4.0f), ImVec2(p.x + 10.0f, cy + 4.0f), triangle);
    } else {
        d->AddTriangleFilled(ImVec2(p.x + 8.0f, cy - 2.0f), ImVec2(p.x + 16.0f, cy - 2.0f), ImVec2(p.x + 12.0f, cy + 3.0f), triangle);
    }

    const bool renaming = !app.groupRenameSource.empty() && app.groupRenameSource == group.name;
    if (renaming) {
        const float fh = ImGui::GetFrameHeight();
        ImGui::SetCursorScreenPos(ImVec2(p.x + 22.0f, cy - fh * 0.5f));
        ImGui::SetNextItemWidth(W - 44.0f);
        if (app.groupRenameActive) {
            ImGui::SetKeyboardFocusHere();
            // The flag serves for one frame only: it brings the focus to the new field and must
            // not hold it there.
            app.groupRenameActive = false;
        }
        const bool enter = ImGui::InputText("##fedit", app.groupRenameBuffer.data(), app.groupRenameBuffer.capacity(),
                                            ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
        // Escape has to be tested first, since it also deactivates the field and the branch below
        // would then commit the name.
        if (ImGui::IsKeyPressed(ImGuiKey_Escape)) {
            CancelGroupRename(app);
        } else if (enter || ImGui::IsItemDeactivated()) {
            CommitGroupRename(app, *f.project, *f.engine, f.held, group);
        }
        // The field was centred by hand. Going back to the corner and reserving the full size
        // makes the header as tall as an ordinary one, on which the culling relies.
        ImGui::SetCursorScreenPos(p);
        ImGui::Dummy(ImVec2(W, H));
        return;
    }

    const float textH = ImGui::GetTextLineHeight();
    d->AddText(ImVec2(p.x + 22.0f, cy - textH * 0.5f), ColText(), group.name.c_str());
    const float nameW = ImGui::CalcTextSize(group.name.c_str()).x;
    char count[24];
    std::snprintf(count, sizeof(count), "(%d)", static_cast<int32_t>(group.events.size()));
    // Name, count and link glyph follow one another, each placed by the measured width of the text
    // before it, so the link's hit area moves with the name's length.
    const float countX = p.x + 22.0f + nameW + 6.0f;
    d->AddText(ImVec2(countX, cy - textH * 0.5f), ColTextFaint(), count);
    const float linkX = countX + ImGui::CalcTextSize(count).x + 6.0f;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool overRow = mouse.y >= p.y && mouse.y < p.y + H;
    // The link reacts over 16 pixels, from 2 before its glyph's start to 14 after it; the menu
    // reacts over the last 20 pixels of the row.
    const bool overLink = overRow && mouse.x >= linkX - 2.0f && mouse.x < linkX + 14.0f;
    const bool overMenu = overRow && mouse.x >= p.x + W - 20.0f && mouse.x < p.x + W;

    ImGui::InvisibleButton("##fhdr", ImVec2(W, H));
    // Read before the drop target and the glyphs, which depend on it or could get in the way of
    // the question about the last item.
    const bool hovered = ImGui::IsItemHovered();
    Record(gInfo.headers, -1, p, ImVec2(p.x + W, p.y + H));
    gInfo.headers.back().name = group.name;
    AcceptEventDrop(f, group.name);

    const uint32_t linkColor = linked ? WithAlpha(ColAccent(), hovered && overLink ? 255 : 180)
                                      : WithAlpha(ColTextFaint(), hovered && overLink ? 140 : 60);
    d->AddText(ImVec2(linkX, cy - textH * 0.5f), linkColor, linked ? kGlyphLink : kGlyphUnlink);
    d->AddText(ImVec2(p.x + W - 14.0f, cy - textH * 0.5f), hovered && overMenu ? ColText() : WithAlpha(ColTextFaint(), 80),
               kGlyphMenu);

    // The order decides what a press means: link and menu first, then rename on a double-click,
    // and selection last. The first press of a double-click has already passed through
    // ClickGroupHeader by the time the second starts the rename.
    if (hovered && ImGui::IsMouseClicked(0)) {
        if (overLink) {
            AskFolderEdit(app, *f.project, *f.engine, f.held, {FolderEditKind::Link, group.name, {}});
        } else if (overMenu) {
            ImGui::OpenPopup("##groupCtxMenu");
        } else if (ImGui::IsMouseDoubleClicked(0)) {
            StartGroupRename(app, group.name);
        } else {
            ClickGroupHeader(app, group, ImGui::GetIO().KeyCtrl);
        }
    }
    if (hovered) {
        if (overLink) {
            ShowTooltip("%s", linked ? "Linked \xE2\x80\x94 select/move as unit\nClick to unlink"
                                     : "Unlinked \xE2\x80\x94 independent events\nClick to link");
        } else if (overMenu) {
            ShowTooltip("Group options");
        } else if (all) {
            ShowTooltip("Click to %s  |  Double-click to rename", folded ? "expand" : "collapse");
        } else {
            ShowTooltip("Click to select  |  Double-click to rename");
        }
    }
}

// [SECTION] Layer rows

void DrawLayerMenu(ListFrame& f, int32_t L, const LayerResult& layer) {
    char id[32];
    // Must be built like the popup name in DrawLayerRow, which opens it under the same ID level.
    std::snprintf(id, sizeof(id), "##laymenu%d", L);
    PopupMenuStyle style;
    if (!ImGui::BeginPopup(id)) return;
    LibraryManager& manager = GetLibraryManager();
    // Brought up to date before the lookup below reads it.
    RebuildChannelInfoCache(manager);
    const auto info = manager.channelInfo.find(layer.filepath);
    // The submenu appears only for a file whose channel count is known and above one.
    if (info != manager.channelInfo.end() && info->second.channels > 1 && ImGui::BeginMenu("Channel layout")) {
        const int32_t current = GetFileChannelInterpretation(layer.filepath);
        for (int32_t mode = 0; mode < 4; ++mode) {
            // Choosing the mode already in force does nothing, so no change is made to the project
            // for it.
            if (ImGui::MenuItem(ChannelInterpretationLabel(mode), nullptr, mode == current) && mode != current) {
                SetLayerChannelLayout(*f.app, *f.project, manager, layer.filepath, mode);
            }
        }
        ImGui::EndMenu();
    }
    // Without a hook set, the entry is not submitted at all.
    if (f.app->showInExplorerHook && ImGui::MenuItem("Show in Folder")) f.app->showInExplorerHook(layer.filepath);
    ImGui::EndPopup();
}

// Draws one layer from both ends inwards: x moves right past the history and mute buttons, R moves
// left past menu, dislike, like and volume, and the name gets the room between them. Called only
// with the mutex held, since its buttons change the project directly.
void DrawLayerRow(ListFrame& f, int32_t L) {
    AppState& app = *f.app;
    Project& project = *f.project;
    AudioEngine& engine = *f.engine;
    EnforceLayerBan(app, project, engine, L);
    // Taken after EnforceLayerBan, which is given the project to change; the row then shows the
    // layer as it stands after the ban.
    const LayerResult& layer = project.results[static_cast<size_t>(L)];
    const float u = f.unit;
    const float rowH = f.m.layerRowH;
    const float b = std::max(1.1f * u, 16.0f);
    const float h = rowH - 2.0f;
    const float v = std::max(3.0f * u, 40.0f);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float W = f.rowWidth;
    const bool soloed = app.auditionLayerIndex == L;
    const bool lastSoloed = app.lastSoloLayer == L && !soloed;
    const bool banned = ProjectIsBanned(project, layer.filepath);
    ImDrawList* d = f.draw;

    ImGui::PushID(L + 1000);
    const ImVec2 boxMin(p.x + 10.0f, p.y + 1.0f);
    const ImVec2 boxMax(p.x + W - 2.0f, p.y + rowH + 11.0f);
    d->AddRectFilled(boxMin, boxMax, layer.muted ? WithAlpha(ColListBg(), 160) : WithAlpha(ColFrameBg(), 100), 4.0f);
    const uint32_t outline = soloed       ? WithAlpha(ColAccent(), 100)
                             : lastSoloed ? WithAlpha(ColText(), 50)
                                          : WithAlpha(ColSeparator(), layer.muted ? 40 : 70);
    d->AddRect(boxMin, boxMax, outline, 4.0f, 0, 1.0f);

    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 2.0f);
    // Chosen so that the text sits in the middle of a button of height h: with h 24 and a font of
    // 18, the padding is 3.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2.0f, std::max(0.0f, (h - ImGui::GetFontSize()) * 0.5f)));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Rgba(1.0f, 1.0f, 1.0f, 0.06f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Rgba(1.0f, 1.0f, 1.0f, 0.03f));
    float x = p.x + 15.0f;
    const float y = p.y + 6.0f;
    char label[48];
    // The same answer governs both groups, the history buttons on the left and the two thumbs on
    // the right, so a row has either all of them or none.
    const bool soundButtons = LayerHasSoundButtons(project, L);

    if (soundButtons) {
        const bool hasPrevious = LayerHistoryHasPrevious(layer);
        const bool hasNext = LayerHistoryHasNext(layer);
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        ImGui::PushStyleColor(ImGuiCol_Text, hasPrevious ? WithAlpha(ColTextDim(), 180) : WithAlpha(ColTextFaint(), 60));
        std::snprintf(label, sizeof(label), "%s##bk%d", kGlyphBack, L);
        // The button is drawn without history too, but then does nothing. A press only notes the
        // layer; the job starts after all rows are drawn.
        if (ImGui::Button(label, ImVec2(b, h)) && hasPrevious) f.previousRequest = L;
        ImGui::PopStyleColor();
        Record(gInfo.layerPrev, L, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        if (ImGui::IsItemHovered()) ShowTooltip("%s", hasPrevious ? "Previous sound" : "No history");
        x += b + 1.0f;
        ImGui::SetCursorScreenPos(ImVec2(x, y));
        ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColTextDim(), 180));
        std::snprintf(label, sizeof(label), "%s##fw%d", kGlyphForward, L);
        if (ImGui::Button(label, ImVec2(b, h))) {
            // Forward steps through the history first and asks for a new sound only once its end
            // is reached.
            if (hasNext) {
                f.historyNextRequest = L;
            } else {
                f.nextRequest = L;
            }
        }
        ImGui::PopStyleColor();
        Record(gInfo.layerNext, L, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        if (ImGui::IsItemHovered()) ShowTooltip("%s", hasNext ? "Next sound (history)" : "Next sound");
        x += b + 2.0f;
    }

    // Mute.
    const float muteW = ImGui::CalcTextSize(kGlyphSpeaker).x + 4.0f;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    const uint32_t muteColor = layer.muted ? WithAlpha(ColTextFaint(), 80)
                               : soloed    ? WithAlpha(ColAccent(), 220)
                                           : WithAlpha(ColText(), 200);
    ImGui::PushStyleColor(ImGuiCol_Text, muteColor);
    std::snprintf(label, sizeof(label), "%s##mute", layer.muted ? kGlyphMuted : kGlyphSpeaker);
    if (ImGui::Button(label, ImVec2(muteW, h))) ToggleLayerMute(project, engine, L);
    ImGui::PopStyleColor();
    Record(gInfo.layerMute, L, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    if (ImGui::IsItemHovered()) {
        ShowTooltip("%s", banned ? "Banned \xE2\x80\x94 click thumbs-down to restore"
                                 : (layer.muted ? "Unmute layer" : "Mute layer"));
    }
    const float nameX = x + muteW + 2.0f;

    // Right-hand controls.
    float R = p.x + W - 7.0f;
    // A layer without a file has neither channels nor a folder to show, so the menu is left out
    // and R stays where it is for the next control.
    if (!layer.filepath.empty()) {
        ImGui::SetCursorScreenPos(ImVec2(R - b, y));
        // An accent colour marks a file whose channel interpretation differs from 0.
        const bool interpreted = GetFileChannelInterpretation(layer.filepath) != 0;
        ImGui::PushStyleColor(ImGuiCol_Text, interpreted ? WithAlpha(ColAccent(), 220) : WithAlpha(ColTextFaint(), 150));
        std::snprintf(label, sizeof(label), "%s##lm%d", kGlyphMenu, L);
        char popup[32];
        std::snprintf(popup, sizeof(popup), "##laymenu%d", L);
        if (ImGui::Button(label, ImVec2(b, h))) ImGui::OpenPopup(popup);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) ShowTooltip("More\xE2\x80\xA6");
        DrawLayerMenu(f, L, layer);
        R -= b + 2.0f;
    }
    if (soundButtons) {
        const Event& event = project.events[static_cast<size_t>(layer.eventIdx)];
        const bool pinned = EventHasPin(event, layer.filepath);
        ImGui::SetCursorScreenPos(ImVec2(R - b, y));
        ImGui::PushStyleColor(ImGuiCol_Text, banned ? ImVec4(220 / 255.0f, 60 / 255.0f, 60 / 255.0f, 1.0f)
                                                    : ImGui::ColorConvertU32ToFloat4(WithAlpha(ColTextFaint(), 100)));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Rgba(0.35f, 0.10f, 0.10f, 1.0f));
        std::snprintf(label, sizeof(label), "%s##dn%d", kGlyphThumbDown, L);
        // A copy, because the press below may change the layer while the tooltip still has to name
        // the sound that was disliked.
        const std::string name = layer.name;
        if (ImGui::Button(label, ImVec2(b, h))) DislikeLayer(app, project, engine, L);
        ImGui::PopStyleColor(2);
        Record(gInfo.layerDislike, L, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        if (ImGui::IsItemHovered()) {
            if (banned) {
                ShowTooltip("Unban this sound");
            } else {
                ShowTooltip("Dislike \xE2\x80\x94 ban '%s' from project", name.c_str());
            }
        }
        // Sits left of the thumbs-down: with b at 20 that one starts at R - 20 and this one at R -
        // 42, leaving 2 pixels between them.
        ImGui::SetCursorScreenPos(ImVec2(R - 2.0f * b - 2.0f, y));
        ImGui::PushStyleColor(ImGuiCol_Text, pinned ? ColAccent() : WithAlpha(ColTextFaint(), 100));
        std::snprintf(label, sizeof(label), "%s##up%d", kGlyphThumbUp, L);
        if (ImGui::Button(label, ImVec2(b, h))) LikeLayer(app, project, engine, L);
        ImGui::PopStyleColor();
        Record(gInfo.layerLike, L, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        if (ImGui::IsItemHovered()) ShowTooltip("%s", pinned ? "Unpin this sound" : "Like \xE2\x80\x94 always use this sound");
        // Both buttons and their gaps are taken off together, 44 pixels with b at 20.
        R -= 2.0f * b + 4.0f;
    }
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);

    // The layer may have changed above (a dislike, a mute): read it again.
    const LayerResult& now = project.results[static_cast<size_t>(L)];
    ImGui::SetCursorScreenPos(ImVec2(R - v, y));
    ImGui::SetNextItemWidth(v);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ColFrameBgAlt());
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, Rgba(0.10f, 0.12f, 0.16f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, Rgba(0.12f, 0.14f, 0.20f, 1.0f));
    // Read from the fresh reference, so a change made by the buttons above shows in the same
    // frame.
    float db = LayerVolumeDb(now);
    std::snprintf(label, sizeof(label), "##vol%d", L);
    if (ImGui::DragFloat(label, &db, 0.1f, -24.0f, 6.0f, "%.1f dB", ImGuiSliderFlags_AlwaysClamp)) {
        SetLayerVolumeDb(project, engine, L, db);
    }
    ImGui::PopStyleColor(3);
    if (ImGui::IsItemHovered()) ShowTooltip("Layer volume");

    // Name (audition).
    const float room = (R - v - 3.0f) - nameX - 2.0f;
    // With 20 pixels or less, no name is drawn, and the layer cannot then be auditioned from this
    // row.
    if (room > 20.0f) {
        // The text measure is passed in as a function, so the shortening itself does not depend on
        // ImGui.
        const std::string shown = FitLayerName(now.name, room, [](const std::string& s) { return ImGui::CalcTextSize(s.c_str()).x; });
        const float fh = ImGui::GetTextLineHeight();
        ImGui::SetCursorScreenPos(ImVec2(nameX, p.y + 6.0f + (h - fh) * 0.5f));
        const uint32_t nameColor = soloed ? ColAccent() : (now.muted ? WithAlpha(ColTextFaint(), 60) : WithAlpha(ColText(), 200));
        ImGui::PushStyleColor(ImGuiCol_Text, nameColor);
        char text[96];
        std::snprintf(text, sizeof(text), "%s##name", shown.c_str());
        if (ImGui::Selectable(text, soloed, 0, ImVec2(room, fh))) AuditionLayer(app, project, engine, GetVideoPlayer(), L);
        ImGui::PopStyleColor();
        Record(gInfo.layerNames, L, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        if (ImGui::IsItemHovered()) {
            // Looked up once more, as the click on the name has just run AuditionLayer with the
            // writable project.
            const LayerResult& l = project.results[static_cast<size_t>(L)];
            const std::string description = DescribeFileChannels(GetLibraryManager(), l.filepath);
            const char* sep = description.empty() ? "" : " \xC2\xB7 ";
            // A shift of a hundredth of a semitone or less, up or down, is not mentioned.
            if (std::fabs(l.pitchShift) > 0.01f) {
                ShowTooltip("%s (%+.1f semi)%s%s", l.name.c_str(), static_cast<double>(l.pitchShift), sep, description.c_str());
            } else {
                ShowTooltip("%s%s%s", l.name.c_str(), sep, description.c_str());
            }
        }
    }

    ImGui::PopID();
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y));
    // The controls were placed by hand, so one item from the row's corner reserves its height.
    // DrawList has set the vertical spacing to 0, which gives rowH + 14: the box ends at rowH +
    // 11, leaving 3 pixels before the next row.
    ImGui::Dummy(ImVec2(W, rowH + 14.0f - ImGui::GetStyle().ItemSpacing.y));
    // Asked after the row's own item, which the scroll then centres on. Clearing the request keeps
    // the list from being held at this place.
    if (app.scrollListToLayer == L) {
        ImGui::SetScrollHereY(0.5f);
        app.scrollListToLayer = -1;
    }
}

void DrawLayerRows(ListFrame& f, int32_t event) {
    // Without the mutex a build may be appending layers, so the list is not touched and an open
    // event shows no layer rows in that frame.
    if (!f.held) return;
    const auto n = static_cast<int32_t>(f.project->results.size());
    for (int32_t L = 0; L < n; ++L) {
        // Walks all the layers and draws those of this event in list order, so they need not lie
        // next to each other.
        if (std::as_const(f.project->results)[static_cast<size_t>(L)].eventIdx == event) DrawLayerRow(f, L);
    }
}

// [SECTION] Event rows

void DrawRowContent(ListFrame& f, int32_t e, ImVec2 p, bool selected, bool hovered, bool nearRight) {
    const AppState& app = *f.app;
    std::vector<EventRowView>& views = RowViews();
    if (e < 0 || static_cast<size_t>(e) >= views.size()) return;
    EventRowView& ev = views[static_cast<size_t>(e)];
    const Project& project = *f.project;  // read only: a writable list would mark the event changed
    // With the mutex the view is taken afresh from the event; without it the row shows what it
    // held when last drawn.
    if (f.held) TakeEventRowView(project, project.events[static_cast<size_t>(e)], ev);
    // A view still invalid has not been taken since the event count last changed; the row then
    // shows its background alone until a frame holds the mutex.
    if (!ev.valid) return;
    ImDrawList* d = f.draw;
    const float u = f.unit;
    const float rowH = f.m.rowH;
    const float W = f.rowWidth;
    // Sizes follow the font, each with a lower limit: a unit of 18 gives z 19.8, sp 4.5, a 10.8, k
    // 16.2 and l 1.44, all above their limits.
    const float z = std::max(1.1f * u, 18.0f);
    const float sp = std::max(0.25f * u, 4.0f);
    const float a = std::max(0.6f * u, 10.0f);
    const float k = std::max(0.9f * u, 14.0f);
    const float l = std::max(0.08f * u, 1.0f);
    ImFont* font = ImGui::GetFont();
    const float F = ImGui::GetFontSize();
    const float cy = p.y + rowH * 0.5f;
    // The counts may be fewer than the events; an event beyond their end is treated as one without
    // layers.
    const int32_t layers = e < static_cast<int32_t>(app.layerCounts.size()) ? app.layerCounts[static_cast<size_t>(e)] : 0;
    const float cx = p.x + 10.0f;
    if (layers > 0) {
        // The triangle points down for the event whose layers are shown below it and to the right
        // for the others; an event without layers has none.
        if (e == app.secondaryEventIndex) {
            d->AddTriangleFilled(ImVec2(cx, cy + 3.0f), ImVec2(cx - 3.0f, cy - 2.0f), ImVec2(cx + 3.0f, cy - 2.0f),
                                 WithAlpha(ColTextFaint(), 120));
        } else {
            d->AddTriangleFilled(ImVec2(cx + 3.0f, cy), ImVec2(cx - 2.0f, cy - 3.0f), ImVec2(cx - 2.0f, cy + 3.0f),
                                 WithAlpha(ColTextFaint(), 80));
        }
    }
    float x = p.x + 16.0f + sp;
    const float lockSize = 0.7f * F;
    // A scene link outranks the lock in the colour, while the glyph follows the lock alone. A
    // linked but unlocked event therefore shows an open lock in the link's colour.
    const uint32_t lockColor = ev.sceneLink >= 0 ? WithAlpha(ColAccentMuted(), 160)
                               : ev.locked       ? WithAlpha(ColAccent(), 140)
                                                 : WithAlpha(ColTextFaint(), 50);
    d->AddText(font, lockSize, ImVec2(x, cy - lockSize * 0.5f), lockColor, ev.locked ? kGlyphLock : kGlyphUnlock);
    x += a + sp;
    const float kindSize = 0.85f * F;
    // The kind is held to 0 to 6 for the colour lookup only; the glyph gets it as it is.
    d->AddText(font, kindSize, ImVec2(x, cy - kindSize * 0.5f), EventKindColor(std::clamp(ev.shape, 0, 6), ev.muted ? 50 : 200),
               EventKindGlyph(ev.shape));
    x += k + sp;
    // Centres two lines of text and the gap l as one block: with rowH 40, F 18 and l 1.44, the
    // first line starts 1.28 below the row's top.
    const float line1 = p.y + (rowH - (2.0f * F + l)) * 0.5f;
    const char* title = ev.title.c_str();
    const uint32_t titleColor = ev.muted ? WithAlpha(ColTextFaint(), 80) : (selected ? ColText() : WithAlpha(ColText(), 170));
    d->AddText(font, F, ImVec2(x, line1), titleColor, title);
    // The huge width means no limit. The result is where the next mark on the line goes, and it
    // moves on again when the no-sound note is drawn.
    float after = x + font->CalcTextSizeA(F, 3.0e38f, 0.0f, title).x + 4.0f;
    if (ev.noSound) {
        d->AddText(font, F, ImVec2(after, line1), WithAlpha(ColTextFaint(), 100), "(no sound)");
        after += font->CalcTextSizeA(F, 3.0e38f, 0.0f, "(no sound)").x + 4.0f;
    }
    if (ev.muted) d->AddText(font, F, ImVec2(after, line1), WithAlpha(ColTextFaint(), 80), kGlyphMuted);

    const float line2 = line1 + F + l;
    const char* tc = ev.timecode;
    d->AddText(font, F, ImVec2(x, line2), ColTextFaint(), tc);
    const int32_t marks = e < static_cast<int32_t>(app.layerWeightMarkCounts.size()) ? app.layerWeightMarkCounts[static_cast<size_t>(e)] : 0;
    float mx = x + font->CalcTextSizeA(F, 3.0e38f, 0.0f, tc).x + 6.0f;
    const float side = 0.55f * F;
    const float my = line2 + (F - side) * 0.5f;
    for (int32_t i = 0; i < marks; ++i) {
        // Marks stop short of the last 18 pixels, where the menu glyph stands; those that do not
        // fit are left out.
        if (mx + side > p.x + W - 18.0f) break;
        d->AddRectFilled(ImVec2(mx, my), ImVec2(mx + side, my + side),
                         WeightMarkColor(app.layerWeightMarks[static_cast<size_t>(e)][static_cast<size_t>(i)], 200), 1.5f);
        mx += side + 1.0f;
    }
    const uint32_t menuColor = nearRight ? WithAlpha(ColText(), 200) : WithAlpha(ColTextFaint(), hovered ? 100 : 40);
    const ImVec2 glyph = ImGui::CalcTextSize(kGlyphMenu);
    d->AddText(ImVec2(p.x + W - z * 0.5f - glyph.x * 0.5f, cy - glyph.y * 0.5f), menuColor, kGlyphMenu);
}

// Decides first whether the row is near enough to the visible part, then submits it as one button,
// works through press, release, drag and right-click, and draws the contents last so that they
// show the selection those inputs led to.
void DrawEventRow(ListFrame& f, int32_t e) {
    AppState& app = *f.app;
    Project& project = *f.project;
    // Culling needs a height before anything is drawn, and for the event with open layers the row
    // is more than one line tall; hence the estimate from app state and metrics.
    const float est = EstimatedRowHeight(app, f.m, e);
    const bool selected = app.selectedEvents.count(e) != 0;
    const bool scrollHere = selected && e == app.primaryEventIndex && app.scrollToSelection;
    const float top = NextLocalY(f);
    // The row to scroll to is drawn even outside the band, because SetScrollHereY needs its
    // position.
    if (!scrollHere && !InBand(f, top, est)) {
        f.pendingSkip += est + f.m.rowGap;
        return;
    }
    // Must come before the cursor is read below, or the row would land where the first culled one
    // belongs.
    ReserveSkipped(f);
    ImGui::PushID(e);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float W = f.rowWidth;
    const float rowH = f.m.rowH;
    ImDrawList* d = f.draw;
    if (selected) {
        d->AddRectFilled(p, ImVec2(p.x + W, p.y + rowH), WithAlpha(ColAccent(), 45), 2.0f);
        d->AddRect(p, ImVec2(p.x + W, p.y + rowH), WithAlpha(ColAccent(), 120), 2.0f, 0, 1.0f);
        d->AddRectFilled(p, ImVec2(p.x + 3.0f, p.y + rowH), WithAlpha(ColAccent(), 200), 2.0f);
    } else {
        d->AddRectFilled(p, ImVec2(p.x + W, p.y + rowH), WithAlpha(ColFrameBg(), app.selectedEvents.empty() ? 100 : 50), 2.0f);
    }
    // One button covers the whole row, so the menu area at its right is told apart by the
    // pointer's position.
    ImGui::InvisibleButton("##row", ImVec2(W, rowH));
    Record(gInfo.rows, e, p, ImVec2(p.x + W, p.y + rowH));
    const bool hovered = ImGui::IsItemHovered();
    const float z = std::max(1.1f * f.unit, 18.0f);
    const bool nearRight = hovered && ImGui::GetIO().MousePos.x >= p.x + W - z;
    const ImGuiIO& io = ImGui::GetIO();
    const ClickMods mods{io.KeyShift, io.KeyCtrl, io.KeyAlt};

    if (hovered && ImGui::IsMouseClicked(0)) {
        if (nearRight) {
            // Pressing the menu of an unselected row selects it first. A row already selected
            // keeps the whole selection, and the menu opens for that.
            if (!selected) SelectRow(app, project, f.held, e, mods.alt);
            ImGui::OpenPopup("##eventCtx");
        } else if (!mods.shift && !mods.ctrl && selected && app.selectedEvents.size() > 1) {
            gDeferredRowClick = e;
        } else {
            ClickRow(app, project, *f.engine, f.held, e, mods);
        }
    }
    // The release has to happen over the same row for the click to count; either way the wait is
    // over.
    if (gDeferredRowClick == e && ImGui::IsMouseReleased(0)) {
        gDeferredRowClick = -1;
        if (hovered) ClickRow(app, project, *f.engine, f.held, e, mods);
    }
    if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceAllowNullID)) {
        if (gDeferredRowClick == e) gDeferredRowClick = -1;
        // A drop moves the selection, so a row dragged from outside the selection has to join it
        // before the drag goes on.
        if (app.selectedEvents.count(e) == 0) SelectRow(app, project, f.held, e, io.KeyAlt);
        // The payload carries this row's index, though the label below counts the whole selection.
        ImGui::SetDragDropPayload(kEventPayload, &e, sizeof(e));
        ImGui::TextUnformatted(MoveEventsLabel(static_cast<int32_t>(app.selectedEvents.size())).c_str());
        ImGui::EndDragDropSource();
    }
    if (hovered && ImGui::IsMouseClicked(1)) {
        // As with the menu glyph, a right-click inside a multi-selection leaves the selection
        // whole.
        if (app.selectedEvents.count(e) == 0) SelectRow(app, project, f.held, e, mods.alt);
        ImGui::OpenPopup("##eventCtx");
    }
    // A true result may mean that the events have changed, so neither this row's contents nor any
    // later row is drawn from the old indices.
    if (ImGui::IsPopupOpen("##eventCtx") && DrawEventContextMenu("##eventCtx", f.held)) f.stop = true;
    if (f.stop) {
        // The early return has to balance the PushID above, since DrawList goes on using the ID
        // stack.
        ImGui::PopID();
        return;
    }

    // Asks for the selection again and does not use the earlier value, as the clicks above may
    // have changed it.
    DrawRowContent(f, e, p, app.selectedEvents.count(e) != 0, hovered, nearRight);
    if (scrollHere) {
        ImGui::SetScrollHereY(0.5f);
        // The request is fulfilled once; left set, it would pull the list back here in each frame.
        app.scrollToSelection = false;
    }
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + rowH + f.m.rowGap));
    // Only one event at a time has its layers open, the one in secondaryEventIndex.
    if (e == app.secondaryEventIndex) {
        DrawLayerRows(f, e);
        ImGui::Dummy(ImVec2(0.0f, 2.0f));
    } else {
        // An item is submitted after the cursor was moved by hand, so that ImGui counts the row
        // towards the height of the contents.
        ImGui::Dummy(ImVec2(0.0f, 1.0f));
    }
    ImGui::PopID();
}

// Starts one job at most. Should several requests be noted in a frame, going back comes before
// history forward, and that before a new sound.
void StartRequestedLayerJob(ListFrame& f) {
    if (f.previousRequest >= 0) {
        StartPreviousSoundJob(f.previousRequest);
    } else if (f.historyNextRequest >= 0) {
        StartHistoryNextJob(f.historyNextRequest);
    } else if (f.nextRequest >= 0) {
        StartNextSoundJob(f.nextRequest);
    }
}

// [SECTION] The list

// The project the list was last drawn for: another one starts at the top of its list.
uint32_t gListGeneration = 0;

void DrawList(ListFrame& f, float height) {
    AppState& app = *f.app;
    std::vector<FolderGroup>& groups = Groups();
    if (gListGeneration != ProjectGeneration()) {
        gListGeneration = ProjectGeneration();
        // Applies to the window begun next, so it has to stand directly before BeginChild.
        ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
    }
    ImGui::BeginChild("##evscroll", ImVec2(f.rowWidth, height));
    f.draw = ImGui::GetWindowDrawList();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The scrollbar takes its width from the rows, or their menu glyphs would lie under it.
    if (window->ScrollbarY) f.rowWidth -= ImGui::GetStyle().ScrollbarSize;
    // With no vertical spacing added by ImGui, the heights summed up for culled rows match those
    // of drawn ones. Otherwise the list would shift as rows enter and leave the band.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
    const float scroll = ImGui::GetScrollY();
    f.bandTop = scroll - 20.0f;
    f.bandBottom = scroll + ImGui::GetWindowHeight() + 20.0f;

    for (size_t gi = 0; gi < groups.size() && !f.stop; ++gi) {
        const FolderGroup& group = groups[gi];
        ImGui::PushID(static_cast<int32_t>(gi));
        if (!group.name.empty()) {
            const bool holdsPrimary = std::find(group.events.begin(), group.events.end(), app.primaryEventIndex) != group.events.end();
            // A folded folder draws no rows, so it is opened when the row to scroll to lies inside
            // it.
            if (app.scrollToSelection && holdsPrimary) app.collapsedGroups.erase(group.name);
            const float top = NextLocalY(f);
            const bool renaming = app.groupRenameSource == group.name;
            // A header that is being renamed or has a popup open is drawn even out of view; its
            // text field or popup would vanish once it was scrolled away.
            if (renaming || ImGui::IsPopupOpen("##groupCtxMenu") || ImGui::IsPopupOpen("##saveGroupPreset") ||
                InBand(f, top, f.m.headerH)) {
                ReserveSkipped(f);
                DrawGroupHeader(f, group);
                DrawGroupMenu(f, group);
                ImGui::Dummy(ImVec2(0.0f, 2.0f));
            } else {
                // The same height as the drawn header with the 2 pixels below it.
                f.pendingSkip += f.m.headerH + 2.0f;
            }
        }
        // Events in the nameless group have no header and so cannot be folded. A group whose menu
        // has just stopped the list draws no rows either.
        if (!f.stop && (group.name.empty() || app.collapsedGroups.count(group.name) == 0)) {
            for (const int32_t e : group.events) {
                if (f.stop) break;
                // Groups may date from an earlier frame, so their indices are checked against the
                // event count of that same frame.
                if (e < 0 || e >= gListedEvents) continue;
                DrawEventRow(f, e);
            }
        }
        ImGui::PopID();
    }
    // Culled rows at the end have no drawn row after them to reserve their space; without this the
    // scroll range would end too early.
    ReserveSkipped(f);
    // Started only after the loop, so a job does not change the layers while their rows are being
    // drawn.
    if (f.held) StartRequestedLayerJob(f);
    // Clears a press whose row was not there to see the release, for example because it was
    // culled. The frame of the release itself is left to the row.
    if (!ImGui::IsMouseDown(0) && !ImGui::IsMouseReleased(0)) gDeferredRowClick = -1;

    // The drop zone takes events out of their folders.
    const float rest = std::max(ImGui::GetWindowHeight() - (ImGui::GetCursorPosY() - scroll), 30.0f);
    const ImVec2 zone = ImGui::GetCursorScreenPos();
    // Fills what is left of the window, and at least 30 pixels when the list is longer: a window
    // 400 high whose unscrolled rows end at 150 gives a zone of 250.
    ImGui::InvisibleButton("##dropzone", ImVec2(f.rowWidth, rest));
    gInfo.dropZone.min = zone;
    gInfo.dropZone.max = ImVec2(zone.x + f.rowWidth, zone.y + rest);
    // The empty name stands for no folder.
    AcceptEventDrop(f, "");
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

}  // namespace

// The reference stays valid, but its contents are rewritten by the next DrawEventsList. Culled
// rows and headers are absent from it.
const EventsListFrameInfo& EventsListLastFrame() { return gInfo; }

void SetEventsListCulling(bool on) { gCulling = on; }

// Takes the project mutex if it is free, brings the cached groups and counts up to date in that
// case, and then draws the strip and the list. Without the mutex it draws from the caches of an
// earlier frame, and edits that need the project wait.
void DrawEventsList(ImDrawList* /*draw*/, const UILayout& layout) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    // The lists are appended to while drawing, so they are emptied first; otherwise rows of
    // earlier frames would stay in them.
    gInfo.rows.clear();
    gInfo.headers.clear();
    gInfo.layerNames.clear();
    gInfo.layerPrev.clear();
    gInfo.layerNext.clear();
    gInfo.layerMute.clear();
    gInfo.layerLike.clear();
    gInfo.layerDislike.clear();
    gInfo.sceneBackground = EventsListItem();
    gInfo.groupMenu.clear();

    ListFrame f;
    f.app = &app;
    f.project = &project;
    f.engine = &engine;
    f.unit = layout.fontSize > 0.0f ? layout.fontSize : ImGui::GetFontSize();
    f.m = ListMetricsFor(f.unit);

    // Builds append layers under the project mutex: read the layer list only while holding it, else keep
    // last frame's cache. The lock is kept to the end of the frame's list.
    std::unique_lock<std::recursive_mutex> lock(project.mutex, std::try_to_lock);
    // The attempt does not wait: when a job has the mutex, the frame goes on without it and the
    // interface does not stall.
    f.held = lock.owns_lock();
    gInfo.projectHeld = f.held;
    if (f.held) {
        // Waiting edits and clicks run first, since the index, the groups and the count below are
        // built from their results. In the other order the list would show the old state for one
        // more frame.
        TakeWaitingFolderEdits(app, project, engine);
        TakeWaitingRowClick(app, project, engine);
        BuildEventLayerIndex(app, project.events, project.results, project.listRevision);
        BuildFolderGroups(app, project, Groups());
        gListedEvents = static_cast<int32_t>(project.events.size());
        std::vector<EventRowView>& views = RowViews();
        if (views.size() != project.events.size()) {
            // A row's index may name another event now: take every row again as it is drawn.
            views.resize(project.events.size());
            for (EventRowView& view : views) view.valid = false;
        }
    }

    const ImVec2 windowPos = ImGui::GetWindowPos();
    const ImVec2 origin(windowPos.x + layout.videoWidth + layout.sidePanelLeftWidth, windowPos.y + layout.titleBarHeight);
    const ImVec2 size(layout.sidePanelRightWidth, layout.videoHeight);
    ImGui::SetCursorScreenPos(origin);
    // Needed only while the child window begins, and so popped right after it; the popups and
    // children inside keep the normal padding.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::BeginChild("##eventlist", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddRectFilled(origin, Add(origin, size), ColListBg());
    const float usable = size.x - 16.0f;
    // The same answer decides on push and pop, so the font stack stays balanced when there is no
    // small font.
    const bool small = app.fontSmall != nullptr;
    if (small) ImGui::PushFont(app.fontSmall);

    char header[32];
    // The count is the one kept from the last frame with the mutex, so the event list itself need
    // not be read here.
    std::snprintf(header, sizeof(header), "EVENTS (%d)", gListedEvents);
    d->AddText(ImVec2(origin.x + 8.0f, origin.y + 8.0f), ColTextDim(), header);
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 8.0f, origin.y + 8.0f + ImGui::GetTextLineHeight() + 2.0f));
    DrawSceneStrip(app, project, engine, usable, f.held);

    // The cursor after the strip already includes ImGui's item spacing; taking that off makes the
    // gap exactly 4 pixels under any style.
    const float listTop = ImGui::GetCursorScreenPos().y + 4.0f - ImGui::GetStyle().ItemSpacing.y;
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 8.0f, listTop));
    f.rowWidth = usable;
    // Kept at 1 or more, because ImGui reads a child height of 0 as all the remaining space and a
    // negative one as a distance from the bottom.
    DrawList(f, std::max(size.y - (listTop - origin.y) - 8.0f, 1.0f));

    if (small) ImGui::PopFont();
    ImGui::EndChild();
}
