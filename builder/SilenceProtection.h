#pragma once
// Silence protection, the first pass after a build: where the events of the timeline leave a gap, no
// layer rings on into it. A layer that runs past the end of its own event into a gap is cut at the
// gap's start, or silenced when less than 50 ms would remain.
//
// The silencing is the layer's derived `silenceMuted` flag, recomputed from scratch by every run; the
// designer's own `muted` is never written, and layers the designer muted are left alone. The cut of a
// layer's length and fades is permanent. No lock of its own: the caller holds the project.

struct Project;
struct PassLayers;

void ProtectSilence(Project& project);
// The same on the gathered layers of the whole post-build sequence.
void ProtectSilence(PassLayers& view);
// The gap test alone, cutting nothing: recomputes `silenceMuted` of an opened project (where an earlier
// run cut a layer, the cut layer ends at the gap and is left alone; the layers it silenced are found
// again).
void MarkSilencedLayers(Project& project);
// Clears every layer's silence mute (silence protection switched off).
void ClearSilenceMutes(Project& project);
void ClearSilenceMutes(PassLayers& view);
