#pragma once
// The indices of events and layers that the application state keeps between frames (the auditioned
// layer, the layer being dragged or resized on a track, the audio-focus selection, the event whose end
// the lane drags, the event being dragged, the hovered event) follow a removal of events: indices of
// removed records are cleared, later ones are lowered. Every path that removes events calls it, with the
// project as it stands before the removal (its layers name the events they belong to).
//
// The selection itself (selected, primary and open event) is kept by the selection's own functions.
// UI thread only.

#include <cstdint>
#include <vector>

struct AppState;
struct Project;

// To be called before the events `removed` (any order, repeats and indices out of range ignored) and
// their layers leave `project`.
void FollowEventRemoval(AppState& app, const Project& project, const std::vector<int32_t>& removed);

// Where `index` goes when the sorted, unique `removed` indices leave a list: -1 for a removed or negative
// index, else lowered by the number of removed indices below it.
int32_t IndexAfterRemoval(int32_t index, const std::vector<int32_t>& removed);
