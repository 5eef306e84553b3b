// The background popup "##sceneRecipe" of a scene: placed once per scene under the scene's left edge,
// listing the scene's backgrounds with their remove buttons, then "Empty Fill", "Empty Bed" and the saved
// Fill and Bed recipes. A removal is left in `pendingBackgroundRemoval` for the main window's next frame.

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/AppState.h"
#include "app/StyleScopes.h"
#include "app/Widgets.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "presets/PresetLists.h"
#include "ui/timeline/EventLaneState.h"
#include "ui/timeline/SceneBackgroundState.h"
#include "ui/timeline/SceneState.h"
#include "ui/timeline/TimelineColors.h"
#include "ui/timeline/TimelinePanel.h"

namespace {

constexpr const char* kGlyphClose = "\xEF\x80\x8D";  // U+F00D

// One background of the scene as the popup lists it.
struct BackgroundRow {
    int32_t event = -1;
    int32_t shape = 0;
    char name[72] = {};
};
struct BackgroundRows {
    int32_t scene = -1;  // the scene listed
    std::vector<BackgroundRow> rows;
};
BackgroundRows& ListedBackgrounds() {
    static BackgroundRows listed;
    return listed;
}

// A selectable as wide as the close glyph, right-aligned on the current line.
bool CloseGlyphButton(const char* id, uint32_t text, uint32_t hovered) {
    const float width = ImGui::CalcTextSize(kGlyphClose).x;
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - width);
    ImGui::PushStyleColor(ImGuiCol_Text, text);
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, hovered);
    char label[32];
    std::snprintf(label, sizeof(label), "%s%s", kGlyphClose, id);
    const bool clicked = ImGui::Selectable(label, false, 0, ImVec2(width, 0.0f));
    ImGui::PopStyleColor(2);
    return clicked;
}

void RecipeRows(AppState& app, Project& project, int32_t scene, int32_t kind, const char* heading, int32_t idBase,
                bool projectHeld) {
    const std::vector<EventPreset>& recipes = RecipeList();
    const std::vector<int32_t> ofKind = RecipesOfKind(recipes, kind);
    if (ofKind.empty()) return;
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColTextFaint(), 0x78));
    ImGui::TextUnformatted(heading);
    ImGui::PopStyleColor();
    for (const int32_t i : ofKind) {
        const EventPreset& recipe = recipes[static_cast<size_t>(i)];
        char label[96];
        std::snprintf(label, sizeof(label), "%s  %s", EventKindIcon(kind), recipe.name.c_str());
        if (MenuRowItemUnselected(label, "", idBase + i) && projectHeld) ApplySceneBackgroundRecipe(app, project, scene, recipe);
    }
}

}  // namespace

void DrawSceneBackgroundPopup(TimelineFrame& f) {
    AppState& app = *f.app;
    Project& project = *f.project;
    int32_t& placedFor = SceneRecipePlacedFor();
    const int32_t scene = app.sceneRecipeTarget;
    if (!SceneIndexValid(project, scene)) {
        app.sceneRecipeTarget = -1;
        placedFor = -1;
        return;
    }
    const ImGuiIO& io = ImGui::GetIO();
    PopupMenuStyle style;
    if (placedFor != scene) {
        const Scene& s = project.scenes[static_cast<size_t>(scene)];
        const float x = std::max(f.lay.trackLeft, TimelineTimeToX(app, f.area, s.inTime));
        ImGui::SetNextWindowPos(ImVec2(x, f.lay.sceneTop + f.lay.sceneHeight + 2.0f), ImGuiCond_Appearing);
        const float width = std::min(0.28f * io.DisplaySize.x, std::max(17.0f * ImGui::GetFontSize(), 220.0f));
        ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, 0.5f * io.DisplaySize.y));
        ImGui::OpenPopup("##sceneRecipe");
        placedFor = scene;
    }
    if (!ImGui::BeginPopup("##sceneRecipe")) {
        app.sceneRecipeTarget = -1;
        placedFor = -1;
        return;
    }
    const Scene& s = project.scenes[static_cast<size_t>(scene)];
    ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
    ImGui::Text("Background \xE2\x80\x94 %s", s.name.c_str());
    ImGui::PopStyleColor();
    bool close = CloseGlyphButton("##closescenerec", WithAlpha(ColTextFaint(), 120), WithAlpha(ColTextFaint(), 40));
    if (ImGui::IsItemHovered()) ShowTooltip("%s", "Done");

    // The scene's backgrounds as the last frame holding the project listed them (a build may be rewriting
    // the events in the others).
    BackgroundRows& listed = ListedBackgrounds();
    std::vector<BackgroundRow>& backgrounds = listed.rows;
    if (f.projectLocked) {
        listed.scene = scene;
        const std::vector<int32_t> events = SceneBackgroundEvents(project, scene);
        backgrounds.resize(events.size());
        for (size_t k = 0; k < events.size(); ++k) {
            const Event& event = project.events[static_cast<size_t>(events[k])];
            BackgroundRow& row = backgrounds[k];
            row.event = events[k];
            row.shape = event.shape;
            std::snprintf(row.name, sizeof(row.name), "%s",
                          event.presetName.empty() ? EventDisplayName(project, event) : event.presetName.c_str());
        }
    }
    if (listed.scene != scene) backgrounds.clear();
    int32_t remove = -1;
    for (const BackgroundRow& row : backgrounds) {
        ImGui::PushID(row.event);
        ImGui::PushStyleColor(ImGuiCol_Text, WithAlpha(ColText(), 0xDC));
        ImGui::Text("%s  %s", EventKindIcon(row.shape), row.name);
        ImGui::PopStyleColor();
        // A removal names the event by its index, which a job holding the project may have changed since the
        // rows were listed: it is taken only in a frame that holds the project, whose rows are its own.
        if (CloseGlyphButton("##rmbg", WithAlpha(ColTextFaint(), 0x8C), WithAlpha(ColTextFaint(), 40)) &&
            f.projectLocked) {
            remove = row.event;
        }
        if (ImGui::IsItemHovered()) ShowTooltip("%s", "Remove this background");
        ImGui::PopID();
    }
    if (!backgrounds.empty()) {
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
    }

    char label[64];
    std::snprintf(label, sizeof(label), "%s  Empty Fill", EventKindIcon(kKindFill));
    // Adding a background adds an event: only in a frame that holds the project.
    const bool held = f.projectLocked;
    if (MenuRowItemUnselected(label, "", 100) && held) AddBlankSceneBackground(app, project, scene, kKindFill);
    if (ImGui::IsItemHovered()) ShowTooltip("%s", "Blank Fill \xE2\x80\x94 specify from your library");
    std::snprintf(label, sizeof(label), "%s  Empty Bed", EventKindIcon(kKindBed));
    if (MenuRowItemUnselected(label, "", 101) && held) AddBlankSceneBackground(app, project, scene, kKindBed);
    if (ImGui::IsItemHovered()) ShowTooltip("%s", "Blank Bed \xE2\x80\x94 drop your own files onto the scene");
    RecipeRows(app, project, scene, kKindFill, "FILL RECIPES", 1000, held);
    RecipeRows(app, project, scene, kKindBed, "BED RECIPES", 2000, held);

    if (remove >= 0) app.pendingBackgroundRemoval = remove;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) close = true;
    if (close) {
        app.sceneRecipeTarget = -1;
        placedFor = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
