// The recipe button of the inspector's header and its panel: apply a saved recipe, save the event as one,
// delete recipes in edit mode.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/StyleScopes.h"
#include "app/Theme.h"
#include "app/Widgets.h"
#include "model/NameSuggestions.h"
#include "presets/PresetLists.h"
#include "presets/PresetRecords.h"
#include "ui/events/EventPanelSections.h"
#include "ui/events/RecipePanelState.h"
#include "ui/timeline/TimelineColors.h"

namespace {

constexpr const char* kGlyphRecipe = "\xef\x9a\x82";  // U+F682
constexpr const char* kGlyphDelete = "\xef\x80\x8d";  // U+F00D
constexpr const char* kGlyphPlus = "\xef\x81\xa7";    // U+F067

// The text field edits this buffer across frames; DrawRecipeButton fills it with a suggestion when
// the panel is opened.
char gRecipeName[64] = {};
bool gRecipeEditMode = false;
std::string gRecipeForGoodPath;  // the recipe file that has no trash: its row asks to delete it for good
// The button's lower right corner and the left edge of the content, stored by DrawRecipeButton and
// read by DrawRecipePanel, so the button has to be drawn first.
float gButtonRight = 0.0f;
float gButtonBottom = 0.0f;
float gContentLeft = 0.0f;

// A recipe chosen, or a save asked for, in a frame without the project mutex, for this event: done by the
// next frame that holds it.
struct WaitingRecipeEdit {
    int32_t event = -1;
    std::optional<EventPreset> apply;
    std::string saveAs;
};
WaitingRecipeEdit gWaiting;

void RunWaitingRecipeEdit(InspectorFrame& f) {
    if (gWaiting.event < 0) return;
    // The slot is emptied before anything runs, so a waiting edit is carried out at most once.
    const WaitingRecipeEdit waiting = std::exchange(gWaiting, WaitingRecipeEdit{});
    // If the inspector has moved on to another event, the edit is dropped instead of landing on
    // the wrong one.
    if (waiting.event != f.index) return;
    if (waiting.apply) ApplyRecipeToEvent(f.app, f.project, f.index, *waiting.apply);
    if (!waiting.saveAs.empty()) SaveEventAsRecipe(f.project, f.index, waiting.saveAs.c_str());
}

}  // namespace

void DrawRecipeButton(InspectorFrame& f) {
    InspectorFieldStyle field;
    if (ImGui::Button((std::string(kGlyphRecipe) + "##presetdrop").c_str(), ImVec2(f.m.fh, f.m.fh))) {
        // Done on the click alone; a suggestion made in each frame would overwrite what the user
        // types in the panel.
        std::vector<std::string> names;
        for (const EventPreset& r : RecipeList()) names.emplace_back(r.name.view());
        SuggestEventName(f.project, f.event(), gRecipeName, sizeof gRecipeName, f.index, names);
        ImGui::OpenPopup("##presetpanel");
    }
    if (ImGui::IsItemHovered()) ShowTooltip("Select or save recipe");
    gButtonRight = ImGui::GetItemRectMax().x;
    gButtonBottom = ImGui::GetItemRectMax().y;
    gContentLeft = ImGui::GetWindowPos().x + f.m.pad;
}

void DrawRecipePanel(InspectorFrame& f) {
    // Stands before BeginPopup because the click that left the edit also closed the panel: after
    // the early return below it would not run until the panel was opened again.
    if (f.editable) RunWaitingRecipeEdit(f);
    const ImGuiIO& io = ImGui::GetIO();
    // Spans from the content's left edge to the button's right edge: 20 to 300 gives 280, while 20
    // to 150 gives 130 and is raised to 160.
    const float width = std::max(gButtonRight - gContentLeft, 160.0f);
    ImGui::SetNextWindowPos(ImVec2(gContentLeft, gButtonBottom + 4.0f), ImGuiCond_Appearing);
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, io.DisplaySize.y * 0.5f));
    PopupMenuStyle popupStyle;
    if (!ImGui::BeginPopup("##presetpanel", ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        // Runs in each frame the panel is closed, so edit mode and a pending delete question do
        // not survive closing it.
        gRecipeEditMode = false;
        gRecipeForGoodPath.clear();
        return;
    }
    Event& e = f.event();
    const ImGuiStyle& style = ImGui::GetStyle();
    std::vector<EventPreset>& recipes = RecipeList();
    // Room for all rows, at least one for the "No recipes" text, but capped so that the name row
    // below still fits into half the display height. Font size 13, spacing 4, window padding 8 and
    // 5 recipes give 5 × 17 + 16 + 2 = 103.
    const float listHeight =
        std::min((ImGui::GetFontSize() + style.ItemSpacing.y) * static_cast<float>(std::max<size_t>(1, recipes.size())) +
                     2.0f * style.WindowPadding.y + 2.0f,
                 io.DisplaySize.y * 0.5f - (f.m.fh + 2.0f * style.ItemSpacing.y + 2.0f * style.WindowPadding.y + 5.0f));
    ImGui::BeginChild("##reciplist", ImVec2(0.0f, listHeight), false, 0);
    if (recipes.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
        ImGui::TextUnformatted("No recipes saved yet");
        ImGui::PopStyleColor();
    }
    for (size_t i = 0; i < recipes.size(); ++i) {
        const EventPreset& r = recipes[i];
        const int32_t id = static_cast<int32_t>(i) + 5000;
        ImGui::PushID(id);
        if (!gRecipeEditMode) {
            char label[160];
            std::snprintf(label, sizeof label, "%s  %s##r%d", EventKindGlyph(r.shape), r.name.c_str(), r.shape);
            if (MenuRowItem(label, nullptr, r.name == e.presetName, id)) {
                // A copy, so that neither applying it now nor keeping it for a later frame depends
                // on the element in the list.
                const EventPreset chosen = r;
                if (f.editable) {
                    ApplyRecipeToEvent(f.app, f.project, f.index, chosen);
                } else {
                    gWaiting.event = f.index;
                    gWaiting.apply = chosen;
                }
                ImGui::CloseCurrentPopup();
                // The break skips the PopID at the end of the loop, so the ID stack is balanced
                // here; the delete branch does the same.
                ImGui::PopID();
                break;
            }
        } else {
            // A recipe that has no trash to go to asks first: its row turns into the question, and a
            // second click deletes it for good.
            const bool forGood = !gRecipeForGoodPath.empty() && r.path == gRecipeForGoodPath;
            char label[160];
            if (forGood) {
                // The name is cut to 95 bytes so that the closing question always fits: glyph,
                // words, name and terminator take at most 120 of the 160 bytes.
                std::snprintf(label, sizeof label, "%s  Delete \"%.95s\" for good?", kGlyphDelete, r.name.c_str());
            } else {
                std::snprintf(label, sizeof label, "%s  %.95s", kGlyphDelete, r.name.c_str());
            }
            RowHighlightStyle highlight;
            if (forGood) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(GetPalette().dangerText));
            // A Selectable in a popup closes it on a click by default; the flag keeps the panel
            // open for the question and for further deletions.
            const bool clicked = ImGui::Selectable(label, false, ImGuiSelectableFlags_DontClosePopups);
            if (forGood) ImGui::PopStyleColor();
            if (forGood && ImGui::IsItemHovered()) ShowTooltip("%s", "There is no trash here: this deletes it for good");
            if (clicked) {
                // Copied before the deletion, after which `r` may no longer refer to this recipe.
                std::string path = r.path;
                const PresetDeletion done = DeleteRecipeAt(static_cast<int32_t>(i), forGood);
                // NeedsConsent keeps the path, so the row turns into the question in the next
                // frame; any other result ends a pending question.
                gRecipeForGoodPath = done == PresetDeletion::NeedsConsent ? std::move(path) : std::string();
                // The Edit button below is disabled for an empty list, so edit mode could not be
                // switched off there.
                if (RecipeList().empty()) gRecipeEditMode = false;
                ImGui::PopID();
                // Leaves the loop because the deletion may have changed the list; the remaining
                // rows are drawn again in the next frame.
                break;
            }
        }
        ImGui::PopID();
    }
    ImGui::EndChild();

    ImGui::Separator();
    const std::string saveLabel = std::string(kGlyphPlus) + " Save";
    const float saveWidth = ImGui::CalcTextSize(saveLabel.c_str()).x + 2.0f * style.FramePadding.x;
    // Sized for the wider of the two captions, so the row does not shift when the button changes
    // from one to the other.
    const float editWidth = std::max(ImGui::CalcTextSize("Done").x, ImGui::CalcTextSize("Edit").x) + 2.0f * style.FramePadding.x;
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - saveWidth - editWidth - 8.0f);
    // Returns true on Enter and not on each keystroke; the typed text is in gRecipeName for the
    // Save button either way.
    const bool enter = ImGui::InputText("##pname", gRecipeName, sizeof gRecipeName, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine();
    bool save = false;
    {
        RoundedFrameStyle rounded;
        save = ImGui::Button((saveLabel + "##ps").c_str(), ImVec2(saveWidth, 0.0f));
        ImGui::SameLine();
        ImGui::BeginDisabled(recipes.empty());
        ImGui::PushStyleColor(ImGuiCol_Text, gRecipeEditMode ? ColAccent() : ColTextFaint());
        if (ImGui::Button(gRecipeEditMode ? "Done##pe" : "Edit##pe", ImVec2(editWidth, 0.0f))) {
            gRecipeEditMode = !gRecipeEditMode;
            // Switching the mode in either direction withdraws a delete question that was not
            // answered.
            gRecipeForGoodPath.clear();
        }
        ImGui::PopStyleColor();
        ImGui::EndDisabled();
    }
    if (save || enter) {
        // An empty name saves nothing, yet the panel still closes.
        if (gRecipeName[0] != 0) {
            if (f.editable) {
                SaveEventAsRecipe(f.project, f.index, gRecipeName);
            } else {
                gWaiting.event = f.index;
                // The string takes its own copy of the name, since opening the panel again refills
                // gRecipeName.
                gWaiting.saveAs = gRecipeName;
            }
        }
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
