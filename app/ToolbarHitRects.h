#pragma once
// Where the toolbar drew its recipe-and-chain button and the preset popup its first recipe row in the last
// frame that showed them: what a pointer aims at to place a recipe, for automation of the real window.
// Written by the toolbar on the UI thread, read on the same thread between frames.

#include <array>

struct ToolbarHitRects {
    // x0, y0, x1, y1 in window points; all 0 until drawn.
    std::array<float, 4> presetButton = {};
    std::array<float, 4> firstRecipeRow = {};
};

ToolbarHitRects& GetToolbarHitRects();
