#pragma once
// The three busy jobs that change one layer's sound, as the layer rows of the Events tab start them:
// the previous sound and the next sound from its history ("Switching layer…") and another library sound
// ("Loading next sound…"). Each pushes one undo snapshot on the interface thread (which marks the project
// modified before the job starts, so the worker never writes the application state), then runs not
// modal on the worker: it re-renders the layer's event and re-seats playback.
//
// The jobs name their layer by id, not by index: the list may delete and renumber events and layers
// while a job waits for the worker. Each finds the layer again under the project mutex and holds the
// mutex while it changes the layer; a layer gone by then is left alone.

#include <cstdint>

struct Project;

// The labels.
inline constexpr const char* kNextSoundJobLabel = "Loading next sound\xE2\x80\xA6";
inline constexpr const char* kSwitchLayerJobLabel = "Switching layer\xE2\x80\xA6";

// The index of the layer with this id; -1 when there is none. Callers hold the project mutex.
int32_t LayerIndexOfId(const Project& project, int32_t layerId);

// Interface thread. Push an undo snapshot and start the job for layer `layerIndex` (not modal,
// indeterminate progress). False for an index out of range, or when the busy slot or the picture read
// refuses the job; the snapshot then stays, as for every refused job.
bool StartNextSoundJob(int32_t layerIndex);
bool StartPreviousSoundJob(int32_t layerIndex);
bool StartHistoryNextJob(int32_t layerIndex);

// The jobs' bodies, on the worker. Each sets the slot's done flag last, also when nothing changed.
// NextSoundJob: NextLayerSound with the library manager's libraries; re-render on a new sound.
void NextSoundJob(int32_t layerId);
// PreviousSoundJob: steps to the sound before the current one (a live sound is kept in the history
// first, so that the next step can return to it); re-render.
void PreviousSoundJob(int32_t layerId);
// HistoryNextJob: while browsing and not at the last entry, steps one entry forward; re-render.
void HistoryNextJob(int32_t layerId);
