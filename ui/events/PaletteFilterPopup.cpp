/*
 * Draws a filter button and, while it is open, a popup whose controls edit the filter text in the
 * caller's buffer. The text is copied on entry; button colour, tooltip and checkboxes read that
 * copy, while clicks write to the buffer and set the returned flag. Nothing is remembered here
 * between frames, so the checks show a click one frame later.
 */
#include "ui/events/PaletteFilterPopup.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "app/StyleScopes.h"
#include "app/Widgets.h"
#include "ui/events/PaletteFilterState.h"
#include "ui/timeline/TimelineColors.h"

namespace {

constexpr const char* kFilterGlyph = "\xee\x94\x9e";  // U+E51E

}  // namespace

bool DrawPaletteFilterPopup(const char* id, char* filter, size_t filterSize, const std::vector<LibraryIndex>& libraries,
                            float buttonSize, int itemIdBase) {
    bool changed = false;
    const bool wasActive = filter[0] != 0;
    const std::string before = filter;

    // Button.
    {
        const float pad = ImGui::GetStyle().FramePadding.y;
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(pad, pad));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
        ImGui::PushStyleColor(ImGuiCol_Button, ColField());
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ColFieldHover());
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ColFieldHover());
        ImGui::PushStyleColor(ImGuiCol_Text, wasActive ? ColFrameDark() : ColText());
        // `id` is both the end of the button's label and the popup's name; OpenPopup and
        // BeginPopup have to get the same string in the same ID scope to meet.
        const std::string label = std::string(kFilterGlyph) + id;
        const bool clicked = buttonSize > 0.0f ? ImGui::Button(label.c_str(), ImVec2(buttonSize, buttonSize))
                                               : ImGui::SmallButton(label.c_str());
        // Popped before the tooltip and the popup are drawn, which would otherwise take on the
        // button's colours and padding.
        ImGui::PopStyleColor(4);
        ImGui::PopStyleVar(2);
        if (clicked) ImGui::OpenPopup(id);
        if (ImGui::IsItemHovered()) {
            if (!wasActive)
                ShowTooltip("Assign palettes");
            else
                ShowTooltip("Palette filter: %s\nRight-click to clear", before.c_str());
            // Tests the live buffer, so a right-click on an empty filter reports no change.
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Right) && filter[0] != 0) {
                filter[0] = 0;
                changed = true;
            }
        }
    }

    const float width = std::max(16.0f * ImGui::GetFontSize(), 200.0f);
    // Equal minimum and maximum fix the width, while the height follows the content up to 45% of
    // the display. Font size 13 gives 208, and size 12 would give 192 and is raised to 200.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, 0.45f * ImGui::GetIO().DisplaySize.y));
    PopupMenuStyle popupStyle;
    // A closed popup still returns `changed`, as the right-click above may have cleared the
    // filter. EndPopup belongs to a successful BeginPopup alone.
    if (!ImGui::BeginPopup(id)) return changed;

    ImGui::PushStyleColor(ImGuiCol_Text, ColTextDim());
    ImGui::TextUnformatted("Palettes");
    ImGui::PopStyleColor();
    // Two small buttons (text and frame padding on both sides) 4 apart, flush with the right edge.
    const float buttonsWidth = std::ceil(ImGui::CalcTextSize("All").x + ImGui::CalcTextSize("None").x +
                                         4.0f * ImGui::GetStyle().FramePadding.x) + 4.0f;
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - buttonsWidth);
    ImGui::PushStyleColor(ImGuiCol_Button, 0u);
    ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
    if (ImGui::SmallButton("All")) {
        WriteLibraryFilter(filter, filterSize, "");
        changed = true;
    }
    ImGui::SameLine(0.0f, 4.0f);
    if (ImGui::SmallButton("None")) {
        // The marker is not empty, so it does not count as "every library", and it leaves all
        // boxes unchecked unless a library bears that very name.
        WriteLibraryFilter(filter, filterSize, kNoLibraryFilter);
        changed = true;
    }
    ImGui::PopStyleColor(2);
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();

    // The checks are read from the text as it was when this frame began.
    const std::string& entry = before;
    bool anyUsable = false;
    for (size_t i = 0; i < libraries.size(); ++i) {
        const LibraryIndex& library = libraries[i];
        // Skipped libraries still count in `i`, so the checkbox ids of the others stay the same
        // when one goes offline, and ToggleLibraryInFilter gets the full-list index it expects.
        if (!LibraryUsableInFilter(library)) continue;
        anyUsable = true;
        bool checked = LibraryFilterIncludes(entry, library.name);
        const std::string label = LibraryFileCountLabel(library.name, library.files.size());
        ImGui::PushID(itemIdBase + static_cast<int>(i));
        if (ImGui::Checkbox(label.c_str(), &checked)) {
            // The whole text is rebuilt from the list. Unchecking the last library that was in
            // yields an empty text, which includes every library again.
            WriteLibraryFilter(filter, filterSize, ToggleLibraryInFilter(entry, libraries, i, checked));
            changed = true;
        }
        ImGui::PopID();
    }
    if (!anyUsable) {
        ImGui::PushStyleColor(ImGuiCol_Text, ColTextFaint());
        ImGui::TextUnformatted("No palettes loaded");
        ImGui::PopStyleColor();
    }
    ImGui::EndPopup();
    return changed;
}
