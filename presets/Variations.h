#pragma once
// Numbered variation takes of the selected events.

// The body of the variations job on the busy-job worker: clears the variations result, renders and
// writes the requested takes, leaves the output folder and the number of takes written in the
// variations result, reports progress, stops early on cancel and raises the slot's done flag last.
void ExportVariationsJob();
