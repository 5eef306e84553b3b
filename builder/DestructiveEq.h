#pragma once
// Destructive EQ: every layer gets five band gains (`eqGains`) that cut, by up to 6 dB, the bands in
// which the layers overlapping it in time carry much more energy than the layer itself. The renderer
// bakes them into the layer's audio when `hasEqGains` is set.
//
// Every run starts from flat gains for all layers. Layers muted by the designer or by silence
// protection are neither cut nor counted; the track budget's mute, decided later, plays no part.
// The overlapping pairs are found by a sweep over the layers in start order. No lock of its own: the
// caller holds the project.

struct Project;
struct PassLayers;

void ApplyDestructiveEQ(Project& project);
// The same on the gathered layers of the whole post-build sequence.
void ApplyDestructiveEQ(PassLayers& view);
