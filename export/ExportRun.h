#pragma once
// One export run on its own thread: the paths and render blocks brought up to date, the AAF session first
// when asked, then the WAV kinds in the order mixdown, stems, tracks, clips, and a final status text and
// done flag that the frame polls.
//
// Threads: the Export tab starts the run with StartExportThread (a POSIX thread with an 8 MB stack) and
// keeps running set until the frame has seen done. At its start the run copies the layer, event and
// user-shape lists under the project mutex, and the engine's render blocks (their samples shared), fade
// lists, gains, limiter and reverb under the engine mutex, and works on the copies alone: an edit made
// while it runs (the inspector, the mixer) changes the live project and engine, never the export. The
// shell refuses busy jobs and commands that edit meanwhile ("Export in progress…"). The status text is
// rewritten by the run and read by the frame, both under the job's status mutex.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "export/ExportRequest.h"

struct AudioEngine;
struct ExportJob;
struct Project;

// Runs the export on the process-wide project, engine and export job.
void RunExportJob(const ExportRequest& request);
// The same on the given ones.
void RunExportJob(const ExportRequest& request, Project& project, AudioEngine& engine, ExportJob& job);

// The thread entry: `block` is a heap-allocated std::function<void()>; calls it, frees it, returns null.
void* ExportThreadMain(void* block);
// Starts `body` on a new thread with an 8 MB stack and records it in the job (joined by the frame's poll).
// False when the thread could not be started; nothing then runs.
bool StartExportThread(ExportJob& job, std::function<void()> body);

void SetExportStatus(ExportJob& job, const char* text);
std::string ExportStatusText(const ExportJob& job);

// What became of each part of a run, in the order AAF, Mix, Stems, Tracks, Clips; a part that was not
// asked for has no report.
using ExportPartReports = std::array<std::optional<ExportKindReport>, 5>;

// The final text of a run; `files` counts every file written. Nothing failed: "Export complete — %d
// file%s"; some parts failed: the failed parts ("AAF", "Mix", "Stems", "Tracks", "Clips", joined by ", ")
// with their cause, parts of one cause together, then the parts written ("AAF, Mix FAILED (disk full);
// Stems FAILED (...); Tracks, Clips written"), then " — %d file%s written". Parts that had nothing to write
// are named after it ("; Tracks: nothing to write", or " (Tracks: nothing to write)" after "Export complete
// — ..."); they are no failure. A part written without some of its output says so beside them ("AAF: no
// reverb returns (longer than one hour)"). Layers whose sound file the written parts could not read are
// counted and named ("12 layers have no sound file (Door Slam 02.wav, …): left out of the AAF, silent in the
// WAVs"); with them a run that failed nowhere reads "Export incomplete — %d file%s; 12 layers have ...".
std::string ExportFinalText(const ExportPartReports& parts, int32_t files);
