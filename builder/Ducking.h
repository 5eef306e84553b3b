#pragma once
// Ducking of dense regions, the pass after deconfliction: wherever the timeline is crowded (layers
// sounding in 0.25 s slots, smoothed over nine slots), the quieter layers of non-hero events are
// lowered by up to 4 dB. The cut is multiplied into the layer's deconfliction curve, or becomes its
// curve when it has none, so it never builds up: the next deconfliction run replaces or clears it.
//
// Layers muted by the designer or by silence protection are neither counted nor touched. No lock of
// its own: the caller holds the project.

struct Project;
struct PassLayers;

void DuckDenseRegions(Project& project);
// The same on the gathered layers of the whole post-build sequence.
void DuckDenseRegions(PassLayers& view);
