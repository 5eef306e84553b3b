#pragma once
// The context menu of the selected events, opened by the event lane ("##tlEventCtx"), the track area
// and the events list under their own popup identifiers. UI thread only.

#include <cstdint>

// Draws the popup `popupId` when it is open and performs the chosen item. `projectHeld`: the caller's
// frame holds the project mutex; without it the items that change event or layer lists show disabled.
// Returns true when the chosen item removed or replaced events or layers (Bounce to Clip, Revert to
// Source, Delete).
bool DrawEventContextMenu(const char* popupId, bool projectHeld = true);

// The widest label in the current font (each width rounded up to a whole point) plus 16; an absent label
// counts 0; 16 without labels.
float MaxLabelWidth(const char* const* labels, int32_t count);
