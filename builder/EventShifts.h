#pragma once
// Moving events' sound along the timeline in place: the layers' starts and their render blocks' starts,
// so that playback follows an edit at once without rendering again. Every edit of the editor that moves
// an event's audio (the lane's move drag, the nudge, a typed offset) goes through ShiftEventAudio.
//
// A block carries two starts: `start` (with the layer's deconfliction offset) and `originalStart`
// (without it), and the mixers play the second while deconfliction is off; both move by the same
// amount. Which blocks move is worked out without the engine mutex; the mutex is held only for the pass
// that writes the starts, since the audio thread only tries it and plays silence while it fails.
// UI thread only (the only writer of the block list while no job runs).

#include <cstdint>
#include <vector>

struct AudioEngine;
struct Project;

// One event's move, seconds.
struct EventShift {
    int32_t event = -1;
    float delta = 0.0f;
};

// Adds each shift's delta to the `startTime` of every layer of that event and, under the engine mutex,
// to `start` and `originalStart` of every render block of that event. Shifts of 0, repeated events
// (the last one counts) and indices naming no event are ignored. The events' own `time` is the caller's.
void ShiftEventAudio(Project& project, AudioEngine& engine, const std::vector<EventShift>& shifts);
