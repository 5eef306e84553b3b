#pragma once
// The picture-read state as the measurement and the detection see it: references to the fields the
// application state keeps for the read (frames analysed, result, model, previous picture), the mutex that
// guards installing a finished detection into the result, and the cancel flag the detection tests between
// its stages.
//
// Threads: while a read runs, only the picture-read worker writes the result. The per-frame measurement
// writes frame i before it publishes framesAnalysed = i + 1 (release); readers of the live trace load it
// with acquire order and read frames below it. The worker grows the frames (a video longer than the start
// made room for) only under `resultMutex`. The detection works on a private copy of the frames and
// installs frames, events and counts under `resultMutex`, `valid` last; a reader of the live trace takes
// the same mutex (CopyLiveTraceFrames), so it never sees the vector change under it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "picture/TraceModel.h"
#include "picture/TraceRecords.h"

struct PictureReader {
    std::atomic<int32_t>& framesAnalysed;
    TraceResult& result;
    const TraceModel& model;
    TracePreviousFrame& previous;
    std::mutex& resultMutex;
    const std::atomic<bool>* cancel = nullptr;  // null: the detection runs to its end

    bool Cancelled() const { return cancel != nullptr && cancel->load(std::memory_order_acquire); }
};

// Copies the frames measured so far (0 .. framesAnalysed - 1, or all frames of a finished result) under the
// result mutex: what the timeline draws as the live trace while a read runs.
void CopyLiveTraceFrames(const PictureReader& reader, std::vector<TraceFrame>& out);
