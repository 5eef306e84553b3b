#pragma once
// A layer's render stamp: the fields that decide the sound of its render block folded into one number,
// so that a block can be told to stand (or not) for a layer without rendering either again. The undo
// snapshot keeps each layer copy's stamp beside it (model/Undo.h); the render cache stamps each block.

#include <cstdint>

struct LayerResult;

// What a layer's block was rendered from, as a number: the fields of the layer that decide its samples
// and the shapes the block keeps (source, length, mode, pitch, EQ, fill plan, Alloy settings, intensity and
// fill gains), never 0. Placement, gains, mutes, group and track are left out: the render cache sets those
// on a block without rendering it again. A block whose stamp differs from its layer's plays another
// sound than the layer names (RenderBlock::renderStamp).
uint64_t LayerRenderStamp(const LayerResult& layer);
// Whether two layers agree in every field that LayerRenderStamp reads (floats by their bits): a block
// rendered for one stands for the other.
bool SameRenderInputs(const LayerResult& a, const LayerResult& b);
