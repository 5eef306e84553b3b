#pragma once
// Requests that become busy jobs (scene-background removal, rebuild pending, the one-event re-render,
// variations, the build request), what the frame applies when a job's slot is released (placeholder
// report, locks of the built events) and the export thread's poll. User-interface thread only;
// display-free.

#include <cstdint>
#include <string>

#include "app/Jobs.h"

struct AppState;
struct Project;

// The requests of one frame, in order: pending scene-background removal, rebuild pending ("Updating
// audio…"), the one-event re-render ("Loading bed…"), the variations request and its result, and the
// build intake. A request whose job cannot start yet stays for a later frame.
void RunJobRequests(AppState& app, Project& project);

// The build intake alone: when a build is requested, the slot is free and the picture read idle, turns
// the request into BuildJobParams and starts the build job. True when the job was started.
bool StartRequestedBuild(AppState& app, Project& project);

// What the build job receives for a request: the work area (when valid) as the range, a full render for
// modes 1 and 2.
BuildJobParams MakeBuildJobParams(const AppState& app, int32_t mode, int32_t eventIndex,
                                  const std::vector<int32_t>& eventIndices);

// The label of the build job for a mode: "Rebuilding…" for 2, 3 and 4, else "Building…".
const char* BuildJobLabel(int32_t mode);

// Runs whenever the busy slot is released, whatever the job was: the placeholder report, then the lock
// step of a build (only the events the build job built are locked).
void OnBusyJobReleased(AppState& app, Project& project, bool libraryHasEntries);

// The toast for `count` placeholder layers: "Some files unreadable — %d placeholder clip%s" when the
// library holds something, else "No palette — %d placeholder clip%s". `cutShort` of the count are layers
// whose file ended before their stretch (they play silence past the file's end): the text then adds
// " (%d cut short)", and a file changed on disk makes it "Some files unreadable" whatever the library.
// Empty for a count of 0 or less.
std::string PlaceholderToastText(int32_t count, bool libraryHasEntries, int32_t cutShort = 0);
// Counts the placeholder layers and the layers whose last render found their file cut short and, when
// there are any, shows the toast for 8 s.
void ReportPlaceholders(AppState& app, Project& project, bool libraryHasEntries);
// When the finished job was a build (lockWhenDone), locks the events it built and clears the flag.
void ApplyBuildLocks(AppState& app, Project& project);

// The export thread's poll: once the run reports done, waits for the thread, fills the bar, and 0.8 s of
// UI clock later clears running and done and calls onDone once.
void PollExportJob(AppState& app, double now);
