// The scene lane below the ruler: the "Scenes" label with the arm button, the scene blocks with their
// labels and menu glyphs, the drop-target outline, the creation preview, the previous and next buttons of
// a focused scene, the work area offered as a new scene, the hint, the lane's clicks and drags, the menu
// "##sceneCtx" and the inline rename "##sceneNameInline". The rules it applies are in SceneState.h.
//
// [SECTION] Private state: edge drag, creation drag, hint fade, popup placement
// [SECTION] Drawing: label, blocks, preview, buttons, candidate, arm button
// [SECTION] Input: lane clicks, menu, edge drag, creation drag, inline rename

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/AppState.h"
#include "app/Fonts.h"
#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "audio/AudioEngine.h"
#include "model/Project.h"
#include "model/TextHelpers.h"
#include "model/Undo.h"
#include "picture/VideoPlayer.h"
#include "ui/timeline/SceneState.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"

namespace {

constexpr const char* kGlyphSceneMenu = "\xEF\x85\x82";  // U+F142
constexpr const char* kGlyphPrev = "\xEF\x84\xB7";       // U+F137
constexpr const char* kGlyphNext = "\xEF\x84\xB8";       // U+F138
constexpr const char* kGlyphArm = "\xEE\x84\xB1";        // U+E131

// [SECTION] Private state: edge drag, creation drag, hint fade, popup placement

// Kept from frame to frame, never saved. Scene indices here follow every reorder and removal through
// the follower installed by DrawSceneLane.
struct SceneLanePrivate {
    int32_t edgeDragIndex = -1;
    int32_t edgeDragEdge = 0;  // 0 in, 1 out
    // The pointer's x in the last frame of the edge drag with the button down; `edgeDragPending` while a
    // frame without the project mutex saw it and the scene has not yet taken it; `edgeDragUndo` until the
    // drag's first change to the scene (which pushes the undo step).
    float edgeDragX = 0.0f;
    bool edgeDragPending = false;
    bool edgeDragUndo = false;
    bool createActive = false;
    float createAnchor = 0.0f;
    float createLower = 0.0f;
    float createUpper = 0.0f;
    float hint = 0.0f;
    int32_t placedFor = -1;  // the scene the background popup was last placed for
};

SceneLanePrivate gLane;

int32_t Follow(const std::vector<int32_t>& oldToNew, int32_t index) {
    if (index < 0 || index >= static_cast<int32_t>(oldToNew.size())) return index;
    return oldToNew[static_cast<size_t>(index)];
}

void FollowSceneIndices(const std::vector<int32_t>& oldToNew) {
    gLane.edgeDragIndex = Follow(oldToNew, gLane.edgeDragIndex);
    gLane.placedFor = Follow(oldToNew, gLane.placedFor);
}

bool Theme56() {
    const int32_t theme = GetColorThemeIndex();
    return theme == 5 || theme == 6;
}

struct Lane {
    float x0 = 0.0f;
    float x1 = 0.0f;
    float top = 0.0f;
    float height = 20.0f;
    float fontSize = 13.0f;
    ImFont* font = nullptr;
};

// [SECTION] Drawing: label, blocks, preview, buttons, candidate, arm button

// The x range of a scene on screen; false when it lies outside the track area.
bool SceneSpanX(const TimelineFrame& f, const Scene& s, float& xa, float& xb) {
    xa = TimelineTimeToX(*f.app, f.area, s.inTime);
    xb = TimelineTimeToX(*f.app, f.area, s.outTime);
    if (xb < f.lay.trackLeft || xa > f.lay.trackRight) return false;
    xa = std::max(xa, f.lay.trackLeft);
    xb = std::min(xb, f.lay.trackRight);
    return true;
}

// The menu glyph's left x in a block ending at xb.
float MenuGlyphX(const Lane& lane, float xb) {
    return xb - MeasureText(lane.font, lane.fontSize, kGlyphSceneMenu).x - 8.0f;
}

void DrawBlocks(TimelineFrame& f, const Lane& lane) {
    AppState& app = *f.app;
    const Project& project = *f.project;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool theme56 = Theme56();
    const bool theme0 = GetColorThemeIndex() == 0;
    const bool dragging = app.dragHasAudio || app.dragHasFolder || app.dragHasVideo;
    ImDrawList* d = f.draw;
    for (int32_t i = 0; i < static_cast<int32_t>(project.scenes.size()); ++i) {
        const Scene& s = project.scenes[static_cast<size_t>(i)];
        float xa = 0.0f;
        float xb = 0.0f;
        if (!SceneSpanX(f, s, xa, xb)) continue;
        const bool selected = i == app.selectedScene;
        const ImVec2 a(xa, lane.top);
        const ImVec2 b(xb, lane.top + lane.height);
        if (selected) {
            d->AddRectFilled(a, b, WithAlpha(ColAccentMuted(), theme56 ? 0x6E : 0x1E));
            d->AddRect(a, b, WithAlpha(ColAccentMuted(), theme56 ? 0xB4 : 0x64));
        } else {
            d->AddRectFilled(a, b, WithAlpha(ColFrameBg(), theme56 ? 0x5A : 0x28));
            d->AddRect(a, b, WithAlpha(ColTextFaint(), theme56 ? 0x46 : 0x28));
        }
        // The drop point stands for the pointer while files are dragged over the window.
        if (dragging && app.sceneDropTarget < 0 && app.dropPointX >= xa && app.dropPointX <= xb &&
            app.dropPointY >= lane.top && app.dropPointY <= lane.top + lane.height) {
            app.sceneDropTarget = i;
        }
        if (dragging && app.sceneDropTarget == i) {
            d->AddRect(ImVec2(xa - 1.0f, lane.top - 1.0f), ImVec2(xb + 1.0f, b.y + 1.0f), WithAlpha(ColAccent(), 0xC8),
                       0.0f, 0, 2.0f);
        }
        if (i == app.renamingScene) continue;
        const char* name = s.name.c_str();
        // Measured only as far as the block has room: a name that does not fit is not drawn, so the
        // measure may stop early (many narrow blocks in a zoomed-out view).
        const float room = xb - xa - 5.0f;
        const char* measured = name;
        const ImVec2 size = room > 0.0f ? lane.font->CalcTextSizeA(lane.fontSize, room, 0.0f, name, nullptr, &measured)
                                        : ImVec2(0.0f, lane.fontSize);
        const bool whole = room > 0.0f && *measured == '\0';
        const float x = std::max(xa + 3.0f, (xa + xb - size.x) * 0.5f);
        const float y = lane.top + (lane.height - size.y) * 0.5f;
        if (whole && x + size.x < xb - 2.0f) {
            uint32_t color = 0;
            if (selected) {
                color = theme0 ? WithAlpha(ColText(), 0xFF)
                               : (theme56 ? WithAlpha(ColTextOnAccent(), 0xF0) : WithAlpha(ColAccentBright(), 0xC8));
            } else {
                color = theme0 ? WithAlpha(ColText(), 0xB4)
                               : (theme56 ? WithAlpha(ColText(), 0xC8) : WithAlpha(ColTextFaint(), 0x78));
            }
            d->AddText(lane.font, lane.fontSize, ImVec2(x, y), color, name);
        }
        if (mouse.x >= xa && mouse.x <= xb && mouse.y >= lane.top && mouse.y <= b.y) {
            const float gx = MenuGlyphX(lane, xb);
            d->AddText(lane.font, lane.fontSize, ImVec2(gx, y),
                       mouse.x >= gx - 4.0f ? ColText() : WithAlpha(ColTextFaint(), 0xA0), kGlyphSceneMenu);
        }
    }
}

void DrawCreationPreview(TimelineFrame& f, const Lane& lane) {
    if (!gLane.createActive || !ImGui::IsMouseDown(ImGuiMouseButton_Left)) return;
    const SceneGap gap{gLane.createLower, gLane.createUpper};
    const float t = SceneCreateTimeAt(*f.app, f.area, ImGui::GetIO().MousePos.x, f.duration, f.fps, gap);
    const float a = std::min(gLane.createAnchor, t);
    const float b = std::max(gLane.createAnchor, t);
    if (b - a < 1.0f / f.fps) return;
    const ImVec2 p0(std::max(lane.x0, TimelineTimeToX(*f.app, f.area, a)), lane.top);
    const ImVec2 p1(std::min(lane.x1, TimelineTimeToX(*f.app, f.area, b)), lane.top + lane.height);
    f.draw->AddRectFilled(p0, p1, WithAlpha(ColAccent(), 0x28));
    f.draw->AddRect(p0, p1, WithAlpha(ColAccentBright(), 0xB4));
}

// "##scPrev" and "##scNext" of a focused scene.
void DrawStepButtons(TimelineFrame& f, const Lane& lane) {
    AppState& app = *f.app;
    Project& project = *f.project;
    const auto count = static_cast<int32_t>(project.scenes.size());
    if (app.sceneFocusSavedStart < 0.0f || app.selectedScene < 0 || count < 2) return;
    const int32_t neighbours[2] = {app.selectedScene - 1, app.selectedScene + 1 < count ? app.selectedScene + 1 : -1};
    for (int32_t side = 0; side < 2; ++side) {
        const int32_t n = neighbours[side];
        const char* glyph = side == 0 ? kGlyphPrev : kGlyphNext;
        const ImVec2 size = MeasureText(lane.font, lane.fontSize, glyph);
        const float gx = side == 0 ? lane.x0 + 12.0f : lane.x1 - 12.0f - size.x;
        const ImVec2 at(gx, lane.top + (lane.height - size.y) * 0.5f);
        if (n < 0) {
            f.draw->AddText(lane.font, lane.fontSize, at, WithAlpha(ColTextFaint(), 0x28), glyph);
            continue;
        }
        const ImVec2 buttonSize(lane.height + 24.0f, lane.height);
        ImGui::SetCursorScreenPos(ImVec2(side == 0 ? lane.x0 : lane.x1 - buttonSize.x, lane.top));
        const bool clicked = ImGui::InvisibleButton(side == 0 ? "##scPrev" : "##scNext", buttonSize);
        const bool hovered = ImGui::IsItemHovered();
        f.draw->AddText(lane.font, lane.fontSize, at, hovered ? ColText() : WithAlpha(ColText(), 0xA0), glyph);
        if (hovered) ShowTooltip("%s", project.scenes[static_cast<size_t>(n)].name.c_str());
        if (clicked) {
            GoToScene(app, project, *f.player, n);
            const Scene& s = project.scenes[static_cast<size_t>(n)];
            app.viewStart = s.inTime;
            app.viewDuration = s.outTime - s.inTime;
        }
    }
}

// The work area offered as a new scene: its x range when it is a candidate.
bool CandidateRange(const TimelineFrame& f, const Lane& lane, float& xa, float& xb) {
    if (!WorkAreaIsSceneCandidate(*f.app, *f.project)) return false;
    xa = std::clamp(TimelineTimeToX(*f.app, f.area, f.app->workAreaIn), lane.x0, lane.x1);
    xb = std::clamp(TimelineTimeToX(*f.app, f.area, f.app->workAreaOut), lane.x0, lane.x1);
    return true;
}

void DrawCandidate(TimelineFrame& f, const Lane& lane) {
    float xa = 0.0f;
    float xb = 0.0f;
    if (!CandidateRange(f, lane, xa, xb) || xb - xa <= 20.0f) return;
    const ImVec2 a(xa, lane.top);
    const ImVec2 b(xb, lane.top + lane.height);
    const ImVec2 m = ImGui::GetIO().MousePos;
    const bool over = m.x >= xa && m.x <= xb && m.y >= a.y && m.y <= b.y;
    if (over) f.draw->AddRectFilled(a, b, WithAlpha(ColAccent(), 0x0F));
    f.draw->AddRect(a, b, over ? WithAlpha(ColAccentBright(), 0x8C) : WithAlpha(ColAccent(), 0x3C));
    const ImVec2 plus = MeasureText(lane.font, lane.fontSize, "+");
    f.draw->AddText(lane.font, lane.fontSize, ImVec2((xa + xb - plus.x) * 0.5f, lane.top + (lane.height - plus.y) * 0.5f),
                    over ? WithAlpha(ColAccentBright(), 0xF0) : WithAlpha(ColAccent(), 0x8C), "+");
}

// "Scenes" and the arm button right of it.
void DrawLabelAndArm(TimelineFrame& f, const Lane& lane) {
    AppState& app = *f.app;
    const float labelSize = lane.fontSize * 0.9f;
    const ImVec2 label = MeasureText(lane.font, labelSize, "Scenes");
    const ImVec2 at(f.origin.x + 12.0f, lane.top + (lane.height - label.y) * 0.5f);
    f.draw->AddText(lane.font, labelSize, at, ColTextDim(), "Scenes");

    const ImVec2 glyph = ImGui::CalcTextSize(kGlyphArm);
    const float gx = at.x + label.x + 6.0f;
    const ImVec2 m = ImGui::GetIO().MousePos;
    const bool over = m.x >= gx - 2.0f && m.x <= gx + glyph.x + 4.0f && m.y >= lane.top && m.y <= lane.top + lane.height;
    uint32_t color = WithAlpha(ColTextFaint(), 0x64);
    if (app.sceneDrawArmed) {
        color = ColAccentBright();
    } else if (over) {
        color = WithAlpha(ColTextDim(), 0xC8);
    }
    f.draw->AddText(ImVec2(gx, lane.top + (lane.height - glyph.y) * 0.5f), color, kGlyphArm);
    ImGui::SetCursorScreenPos(ImVec2(gx - 2.0f, lane.top));
    if (ImGui::InvisibleButton("##scArm", ImVec2(glyph.x + 6.0f, lane.height))) app.sceneDrawArmed = !app.sceneDrawArmed;
    if (ImGui::IsItemHovered()) ShowTooltip("%s", app.sceneDrawArmed ? "Disarm scene drawing" : "Arm scene drawing");
    if (app.sceneDrawArmed) {
        f.draw->AddRect(ImVec2(lane.x0 - 1.0f, lane.top - 1.0f), ImVec2(lane.x1 + 1.0f, lane.top + lane.height + 1.0f),
                        WithAlpha(ColAccent(), 0x8C), 3.0f, 0, 2.0f);
    }
}

// [SECTION] Input: lane clicks, menu, edge drag, creation drag, inline rename

void StartCreationDrag(TimelineFrame& f, float x) {
    const float t = SceneCreateTimeAt(*f.app, f.area, x, f.duration, f.fps, SceneGap{0.0f, f.duration});
    const SceneGap gap = SceneGapAround(*f.project, t, f.duration);
    gLane.createLower = gap.lower;
    gLane.createUpper = gap.upper;
    gLane.createAnchor = std::clamp(t, gap.lower, std::max(gap.lower, gap.upper));
    gLane.createActive = true;
    f.app->renamingScene = -1;
    f.app->sceneNameEditing = false;
}

void LeftClick(TimelineFrame& f, const Lane& lane, float x) {
    AppState& app = *f.app;
    Project& project = *f.project;
    float ca = 0.0f;
    float cb = 0.0f;
    // A new scene relinks the events to the scenes' new order: only in a frame that holds the project.
    if (CandidateRange(f, lane, ca, cb) && x >= ca && x <= cb) {
        if (f.projectLocked) CreateSceneFromWorkArea(app, project);
        return;
    }
    if (SceneIndexValid(project, app.selectedScene)) {
        const Scene& s = project.scenes[static_cast<size_t>(app.selectedScene)];
        for (int32_t edge = 0; edge < 2; ++edge) {
            const float ex = TimelineTimeToX(app, f.area, edge == 0 ? s.inTime : s.outTime);
            if (std::fabs(x - ex) <= 5.0f) {
                StartSceneEdgeDrag(app.selectedScene, edge);
                return;
            }
        }
    }
    const int32_t hit = SceneAtX(app, project, f.area, x);
    if (hit >= 0) {
        float xa = 0.0f;
        float xb = 0.0f;
        SceneSpanX(f, project.scenes[static_cast<size_t>(hit)], xa, xb);
        if (x >= MenuGlyphX(lane, xb) - 4.0f && x <= xb) {
            const Scene& s = project.scenes[static_cast<size_t>(hit)];
            app.workAreaIn = s.inTime;
            app.workAreaOut = s.outTime;
            app.selectedScene = hit;
            ImGui::OpenPopup("##sceneCtx");
        } else if (hit == app.selectedScene) {
            ToggleSceneFocus(app, project);
        } else {
            GoToScene(app, project, *f.player, hit);
            app.sceneFocusSavedStart = -1.0f;
            app.sceneFocusSavedLength = -1.0f;
        }
        return;
    }
    if (!app.sceneDrawArmed) {
        ClearSceneSelection(app);
    } else {
        StartCreationDrag(f, x);
    }
}

void DrawSceneMenu(TimelineFrame& f) {
    AppState& app = *f.app;
    Project& project = *f.project;
    PopupMenuStyle style;
    if (!ImGui::BeginPopup("##sceneCtx")) return;
    const bool sceneValid = SceneIndexValid(project, app.selectedScene);
    // New, Split and Delete change the events' scene links (Delete removes the scene's backgrounds): they
    // need a frame that holds the project.
    const bool held = f.projectLocked;
    if (ImGui::MenuItem("New Scene from Work Area", nullptr, false, held && WorkAreaIsValid(app))) {
        CreateSceneFromWorkArea(app, project);
    }
    if (ImGui::MenuItem("Split Scene at Playhead", nullptr, false, held && CanSplitSelectedScene(app, project))) {
        SplitSceneAtPlayhead(app, project);
    }
    if (ImGui::MenuItem("Rename", nullptr, false, sceneValid)) StartSceneRename(app, project, app.selectedScene, false);
    if (ImGui::MenuItem("Set Background\xE2\x80\xA6", nullptr, false, sceneValid)) app.sceneRecipeTarget = app.selectedScene;
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, ColDanger());
    if (ImGui::MenuItem("Delete Scene", nullptr, false, held && sceneValid)) DeleteScene(app, project, GetAudioEngine());
    ImGui::PopStyleColor();
    ImGui::EndPopup();
}

// One frame of a running edge drag; it ends when the left button is up. The scene's edge moves only in
// frames that hold the project mutex (a build copies the scenes under it): a frame without it keeps the
// pointer's place, and a release in such a frame leaves the drag running until a frame holding the mutex
// has put the edge where the pointer last was.
void RunEdgeDrag(TimelineFrame& f) {
    if (gLane.edgeDragIndex < 0) return;
    AppState& app = *f.app;
    const bool down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
    if (down) {
        gLane.edgeDragX = ImGui::GetIO().MousePos.x;
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    }
    if (!f.projectLocked) {
        gLane.edgeDragPending = gLane.edgeDragPending || down;
        return;
    }
    if (!SceneIndexValid(*f.project, gLane.edgeDragIndex)) {
        gLane.edgeDragIndex = -1;
        gLane.edgeDragPending = false;
        return;
    }
    if (down || gLane.edgeDragPending) {
        if (gLane.edgeDragUndo) {
            PushUndo();
            gLane.edgeDragUndo = false;
        }
        const float t = DragSceneEdge(app, *f.project, f.area, gLane.edgeDragIndex, gLane.edgeDragEdge,
                                      gLane.edgeDragX, f.fps);
        if (!app.isPlaying) {
            app.playheadTime = t;
            if (f.player->loaded) SeekVideo(*f.player, t);
        }
    }
    gLane.edgeDragPending = false;
    if (!down) gLane.edgeDragIndex = -1;
}

void RunCreationDrag(TimelineFrame& f) {
    if (!gLane.createActive) return;
    if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        return;
    }
    if (!f.projectLocked) return;  // the new scene waits for a frame that holds the project
    gLane.createActive = false;
    const SceneGap gap{gLane.createLower, gLane.createUpper};
    const float t = SceneCreateTimeAt(*f.app, f.area, ImGui::GetIO().MousePos.x, f.duration, f.fps, gap);
    const float a = std::min(gLane.createAnchor, t);
    const float b = std::max(gLane.createAnchor, t);
    EndSceneCreationDrag(*f.app, *f.project, a, b, f.fps);
}

void RunInlineRename(TimelineFrame& f, const Lane& lane) {
    AppState& app = *f.app;
    Project& project = *f.project;
    if (!SceneIndexValid(project, app.renamingScene)) {
        if (app.renamingScene >= 0) EndSceneRename(app, project, false);
        return;
    }
    const Scene& s = project.scenes[static_cast<size_t>(app.renamingScene)];
    const float xa = std::max(lane.x0, TimelineTimeToX(app, f.area, s.inTime));
    const float xb = std::min(lane.x1, TimelineTimeToX(app, f.area, s.outTime));
    const float available = xb - xa - 4.0f;
    if (available <= 20.0f) {
        EndSceneRename(app, project, false);
        return;
    }
    ImGui::SetCursorScreenPos(ImVec2(xa + 2.0f, lane.top + 1.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2.0f, (lane.height - lane.fontSize) * 0.5f - 1.0f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0.0f, 0.0f, 0.0f, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, ColText());
    ImGui::SetNextItemWidth(available);
    if (app.sceneNameEditFocus && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
        ImGui::SetKeyboardFocusHere();
    }
    const bool enter = ImGui::InputText("##sceneNameInline", app.sceneNameInline.data(), app.sceneNameInline.capacity(),
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    const bool active = ImGui::IsItemActive();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();
    if (active) app.sceneNameEditFocus = false;
    // The new name goes in only in a frame holding the project mutex; otherwise the field, no longer
    // active, ends the rename in the next frame that holds it.
    if (!f.projectLocked) return;
    if (enter) {
        EndSceneRename(app, project, true);
    } else if (!active && !app.sceneNameEditFocus) {
        // Focus went elsewhere; Escape has already put the old text back in the field.
        EndSceneRename(app, project, true);
    }
}

}  // namespace

void StartSceneEdgeDrag(int32_t scene, int32_t edge) {
    gLane.edgeDragIndex = scene;
    gLane.edgeDragEdge = edge == 0 ? 0 : 1;
    gLane.edgeDragX = ImGui::GetIO().MousePos.x;
    gLane.edgeDragPending = false;
    gLane.edgeDragUndo = true;  // pushed with the first change, in a frame holding the project mutex
}

bool SceneEdgeDragRunning() { return gLane.edgeDragIndex >= 0; }

float SceneLaneHintValue() { return gLane.hint; }

int32_t& SceneRecipePlacedFor() { return gLane.placedFor; }

void DrawSceneLane(TimelineFrame& f) {
    SetSceneIndexFollower(&FollowSceneIndices);
    AppState& app = *f.app;
    Project& project = *f.project;
    // Found again in every frame of a drag (the scene under the drop point), none without one.
    app.sceneDropTarget = -1;
    if (f.traceView) return;

    Lane lane;
    lane.x0 = f.lay.trackLeft;
    lane.x1 = f.lay.trackRight;
    lane.top = f.lay.sceneTop;
    lane.height = f.lay.sceneHeight;
    lane.font = f.smallFont;
    lane.fontSize = f.smallSize;

    DrawLabelAndArm(f, lane);
    if (!f.lay.trackUsable) return;
    DrawBlocks(f, lane);
    DrawCreationPreview(f, lane);
    DrawStepButtons(f, lane);
    DrawCandidate(f, lane);
    // The rename field and the step buttons lie on the lane: they come before the lane's own control,
    // which would otherwise take their presses.
    RunInlineRename(f, lane);

    ImGui::SetCursorScreenPos(ImVec2(lane.x0, lane.top));
    ImGui::SetCursorScreenPos(ImVec2(lane.x0, lane.top));
    ImGui::InvisibleButton("##scenelane", ImVec2(f.lay.trackWidth, lane.height));
    const bool hovered = ImGui::IsItemHovered();
    const ImGuiIO& io = ImGui::GetIO();
    gLane.hint = StepSceneHint(gLane.hint, io.DeltaTime, project.scenes.empty() && hovered && app.sceneDrawArmed);
    if (gLane.hint > 0.01f) {
        const char* hint = "Drag to create a scene";
        const ImVec2 size = MeasureText(lane.font, lane.fontSize, hint);
        f.draw->AddText(lane.font, lane.fontSize,
                        ImVec2((lane.x0 + lane.x1 - size.x) * 0.5f, lane.top + (lane.height - size.y) * 0.5f),
                        WithAlpha(ColTextFaint(), static_cast<int32_t>(gLane.hint * 120.0f)), hint);
    }

    const bool renaming = SceneIndexValid(project, app.renamingScene);
    if (!renaming) {
        const float x = io.MousePos.x;
        if (hovered && gLane.edgeDragIndex < 0 && !gLane.createActive) {
            bool nearEdge = false;
            if (SceneIndexValid(project, app.selectedScene)) {
                const Scene& s = project.scenes[static_cast<size_t>(app.selectedScene)];
                nearEdge = std::fabs(x - TimelineTimeToX(app, f.area, s.inTime)) <= 5.0f ||
                           std::fabs(x - TimelineTimeToX(app, f.area, s.outTime)) <= 5.0f;
            }
            if (nearEdge) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            } else if (app.sceneDrawArmed) {
                ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
            }
        }
        if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) LeftClick(f, lane, x);
        if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
            const int32_t hit = SceneAtX(app, project, f.area, x);
            if (hit >= 0) {
                const Scene& s = project.scenes[static_cast<size_t>(hit)];
                app.workAreaIn = s.inTime;
                app.workAreaOut = s.outTime;
                app.selectedScene = hit;
            }
            ImGui::OpenPopup("##sceneCtx");
        }
    }
    DrawSceneMenu(f);
    RunEdgeDrag(f);
    RunCreationDrag(f);
    DrawSceneBackgroundPopup(f);
}
