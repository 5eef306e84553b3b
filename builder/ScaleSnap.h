#pragma once
// Tuning rendered layers into the project's musical scale: the degrees of each scale type and the
// smallest shift that lands a detected pitch on one of them. Plain functions without state.

#include <cstdint>

// Semitones above the root of scale type `scaleType` (1..16, kScaleNames[scaleType - 1]) into `degrees`,
// in the table's order; `count` gets their number, 0 for any other type.
void ScaleIntervals(int32_t scaleType, int32_t degrees[12], int32_t* count);

// The shift in semitones (within ±6) that moves `pitch` (a fractional MIDI note of the unshifted layer)
// plus `pitchVarShift` onto the nearest degree of the scale above `scaleRoot`; on a tie the degree that
// comes first in the scale's table wins. 0 for the Chromatic scale (type 10) and for types without
// degrees. The layer then plays at snap + pitchVarShift.
float ScaleSnapSemitones(float pitch, float pitchVarShift, int32_t scaleType, int32_t scaleRoot);
