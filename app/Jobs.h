#pragma once
// The one busy-job slot, the build request that editing code leaves for the frame, and the export
// thread's state. Long work runs on the slot's worker; the user-interface thread polls and applies.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "model/FixedText.h"
#include "model/ParkedThread.h"
#include "model/TextHelpers.h"

struct BusyJob {
    std::atomic<bool> busy{false};        // the slot is occupied, from StartBusyJob until the poll releases it
    bool liveOnTimeline = false;          // live job: no overlay; released in the frame it is seen done
    bool incremental = false;             // live build of a list of events
    bool modal = false;                   // the overlay takes input and offers Cancel and Escape
    FixedText<64> label;
    std::atomic<bool> done{false};        // set by the job body as its last act
    std::atomic<bool> cancel{false};      // set by Cancel, Escape and shutdown; bodies test it
    std::atomic<float> progress{-1.0f};   // 0..1; negative: indeterminate
    std::atomic<int32_t> eventsDone{0};
    std::atomic<int32_t> eventsTotal{0};
    ParkedThread worker;                  // shared with the picture read
    double startTime = 0.0;               // user-interface clock
    double doneTime = 0.0;                // when the poll first saw done; 0 not yet
    std::atomic<bool> renderCacheStale{false};  // request: re-render the whole render cache
    int32_t pendingRerenderEvent = -1;          // request: event to re-render, -1 none
    std::function<void()> job;
    bool started = false;                 // the worker was launched for this job
    bool snapshotPending = false;         // a frozen frame of the window is requested
    void* snapshot = nullptr;             // the frozen frame's texture, owned by the frame renderer
};

struct BuildRequest {
    int32_t mode = 0;  // 0 none, 1 build unlocked, 2 unlock all and rebuild, 3 one event, 4 listed events
    bool lockWhenDone = false;
    int32_t eventIndex = -1;
    std::vector<int32_t> eventIndices;
};

struct BuildJobParams {
    int32_t mode = 0;
    int32_t eventIndex = -1;
    std::vector<int32_t> eventIndices;
    float rangeStart = -1.0f;  // seconds; -1 the whole timeline
    float rangeEnd = -1.0f;
    bool fullRender = false;   // modes 1 and 2: the whole timeline streams into the render cache
    // The preference switches of the post-build passes and the playhead, as the shell saw them when it
    // started the job, so that the worker never reads the application state the frame writes. While
    // `stateCopied` is false the job copies them itself when it starts.
    bool stateCopied = false;
    bool protectSilence = true;
    bool destructiveEQ = false;
    float playheadTime = 0.0f;  // seconds: where playback resumes after the build
};

struct ExportJob {
    std::atomic<bool> running{false};
    std::atomic<float> progress{-1.0f};
    std::string status;                   // written by the export thread, read by the frame: under statusMutex
    mutable std::mutex statusMutex;
    ThreadHandleSlot thread;
    pthread_t nativeThread{};             // the export thread, started with its own stack size
    bool nativeValid = false;
    std::atomic<bool> done{false};
    std::function<void()> onDone;
    double doneTime = 0.0;
};
