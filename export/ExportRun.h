#pragma once
// One export run on its own thread: the paths and render blocks brought up to date, the AAF session first
// when asked, then the WAV kinds in the order mixdown, stems, tracks, clips, and a final status text and
// done flag that the frame polls.
//
// Threads: the Export tab starts the run with StartExportThread (a POSIX thread with an 8 MB stack) and
// keeps running set until the frame has seen done. The run copies the layer, event and user-shape lists
// under the project mutex at its start and works on the copies; while it runs, the shell refuses every
// edit and busy job ("Export in progress…"), so the engine's render blocks stay as they are. The status
// text is rewritten by the run and read by the frame, both under the job's status mutex.

#include <cstdint>
#include <functional>
#include <string>

struct AudioEngine;
struct ExportJob;
struct ExportRequest;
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

// The final text of a run. Nothing failed: "Export complete — %d file%s"; only the AAF failed: "AAF export
// FAILED — %d WAV%s written"; a WAV kind failed: the failed parts ("AAF", "Mix", "Stems", "Tracks",
// "Clips", joined by ", ") and " FAILED — %d file%s written".
std::string ExportFinalText(bool aafFailed, const bool wavFailed[4], int32_t files);
