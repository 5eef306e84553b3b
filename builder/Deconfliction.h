#pragma once
// Deconfliction, the pass after silence protection: layers of one event that start together are pulled
// apart by a few milliseconds (`deconOffset`, the loudest staying put), and every layer of a non-hero
// event gets a 32-point gain curve (`deconGain`) that lowers it where, in one of five bands, it shares a
// 50 ms slot with material that outweighs the slot's dominant layer (by at most 9 dB).
//
// Offsets and curves are recomputed from scratch for every layer that sounds; layers muted by the
// designer or by silence protection keep theirs untouched (the budget mute, decided later, plays no
// part). No lock of its own: the caller holds the project.

struct Project;
struct PassLayers;

void DeconflictLayers(Project& project);
// The same on the gathered layers of the whole post-build sequence.
void DeconflictLayers(PassLayers& view);
