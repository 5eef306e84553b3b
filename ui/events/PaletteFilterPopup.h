#pragma once
// The palette filter button and its popup of library checkboxes, which edit a library filter text
// (PaletteFilterState.h) in the caller's buffer. The popup follows the toolkit's popup rules; what it
// shows is recomputed from the text every frame. UI thread only.

#include <cstddef>
#include <vector>

#include "library/LibraryRecords.h"

// Draws the button labelled with the filter glyph and `id` and, while open, its popup named `id`.
// `buttonSize` > 0 draws a square button of that size, else a small one. Checkbox ids are `itemIdBase`
// plus the library's index in `libraries`. A right-click on the button clears the filter. Returns true
// when the filter changed in this frame.
bool DrawPaletteFilterPopup(const char* id, char* filter, size_t filterSize, const std::vector<LibraryIndex>& libraries,
                            float buttonSize, int itemIdBase);
