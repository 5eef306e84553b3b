#pragma once
// Where the toolbar drew its recipe-and-chain button and the preset popup its first recipe row, first chain
// row and its Edit/Done button, and what the popup said, in the last frame that showed them (the popup's
// are 0 and empty while it is closed):
// what a pointer aims at to place or delete a recipe or a chain, for automation of the real window and for
// tests. Written by the toolbar on the UI thread, read on the same thread between frames.

#include <array>
#include <string>
#include <vector>

struct ToolbarHitRects {
    // x0, y0, x1, y1 in window points; all 0 until drawn.
    std::array<float, 4> presetButton = {};
    std::array<float, 4> firstRecipeRow = {};
    std::array<float, 4> firstChainRow = {};
    std::array<float, 4> presetEditButton = {};
    std::vector<std::string> presetPopupLines;  // the popup's headings, texts and row labels, top to bottom
};

ToolbarHitRects& GetToolbarHitRects();

// The toolbar's preset popup "##toolbarPresets" (drawn by the toolbar; the popup must have been opened in
// the current ID scope). Lists the recipes under "Recipes" and the chains under "Chains" ("No recipes or
// chains saved" when both are empty); a row places its recipe or chain at the playhead. "Edit" switches to
// delete mode, where a row deletes its recipe (its preview file first) or chain and the popup stays open;
// "Done" switches back, and so does a deletion that empties both lists or closing the popup. The switch is
// disabled while both lists are empty.
void DrawPresetsPopup(float width, float maxHeight);
// Whether the popup is in delete mode.
bool PresetsPopupDeleteMode();
