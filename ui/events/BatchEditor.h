#pragma once
// The batch editor: the inspector's view of two or more selected events, one set of controls applied to
// all of them (mute, lock, rebuild, recipe, keywords, palette filter, pitch-to-scale, volume, pitch
// variation, bus). Drawn inside the inspector's scrolling region on the UI thread; the rules are in
// BatchEditState.h. It keeps the keyword text (emptied after each commit), the palette filter last
// applied, and which of the two value fields was hovered last frame.

struct InspectorMetrics;

// `editable`: the frame holds the project mutex. Otherwise every control shows disabled, the values shown
// are those the last frame holding it read, and an edit under way (a drag, Enter in the keyword field) is
// made by the next frame that holds it.
void DrawBatchEditor(const InspectorMetrics& m, bool editable);
