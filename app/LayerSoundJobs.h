#pragma once
// The busy job that gives one layer another library sound ("Loading next sound…"), as the layer rows of
// the Events tab start it: one undo snapshot on the interface thread, then the job on the worker, which
// draws the sound, re-renders the layer's event and re-seats playback. The snapshot marks the project
// modified before the job starts, so the worker never writes the application state.

#include <cstdint>

// The job's label.
inline constexpr const char* kNextSoundJobLabel = "Loading next sound\xE2\x80\xA6";

// Interface thread. Pushes an undo snapshot and starts the next-sound job for layer `layerIndex` (not
// modal, indeterminate progress). False when the busy slot or the picture read refuses it; the snapshot
// then stays, as for every refused job.
bool StartNextSoundJob(int32_t layerIndex);

// The job's body, on the worker: NextLayerSound with the library manager's libraries; when it gives the
// layer a new sound, RerenderEventForPlayback of the layer. Sets the slot's done flag last, also when no
// new sound was found.
void RunNextSoundJob(int32_t layerIndex);
