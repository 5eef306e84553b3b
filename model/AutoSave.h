#pragma once
// Autosave into rotating backups beside the project, the crash lock of the open project and the test
// that tells a lock left by a run that did not end cleanly from the lock of a live run.
//
// An autosave runs in two halves. On the UI thread, under the project mutex, it copies what the project
// file needs (the document with its event and layer lists, the picture-read result and the settings
// kept outside the project) into a snapshot; a worker thread then collects the sounds into
// Backups/Audio, writes the backup from the snapshot and moves it into slot 1. At most one worker runs;
// its result is taken back on the UI thread by the timer's per-frame call, or by JoinAutoSave.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct AppState;
struct LayerResult;

// Autosaves `projectPath` and waits for it: JoinAutoSave for one still running, StartAutoSave, then
// JoinAutoSave. Writes backup slot 1 (Backups/<stem>.backup1.qvproj, sounds collected into
// Backups/Audio) without touching the project file, the dirty flag, the recent list or the preferences. The new backup is written completely first;
// only then are the older slots rotated and the new file renamed into slot 1, so a failed write leaves
// every existing backup in place. On success the crash lock of `projectPath` is rewritten, the autosave
// timer reset and true returned.
bool AutoSaveProject(const std::string& projectPath);

// Takes the snapshot of the open project on the calling (UI) thread and starts the worker that writes
// it as backup slot 1 of `projectPath`. False when nothing was started: an empty path, a worker still
// running or its result not yet taken back, or no thread to be had.
bool StartAutoSave(AppState& app, const std::string& projectPath);

// True from StartAutoSave until the worker's result has been taken back on the UI thread.
bool AutoSaveInFlight();

// What taking a worker's result back found.
enum class AutoSaveResult { NoResult, Written, Failed };

// Takes back the result of a worker that has finished (its thread joined): after a backup was written
// the lock remembered in app.lockFilePath is brought up to date and "Auto-saved (backup)" shows for 2 s.
// A backup that could not be written shows "Auto-save failed: <cause>" (6 s) and logs the same line,
// once per cause: failing again for the same cause says nothing until a backup was written in between.
// NoResult while the worker still runs or when none was started.
AutoSaveResult PollAutoSave(AppState& app);

// Waits for a running worker and takes its result back as PollAutoSave does. Saving, opening and a new
// project wait for it in a busy job when they can (WaitForBackupThen); this is their wait when the busy
// job's slot is taken.
AutoSaveResult JoinAutoSave(AppState& app);

// A probe that tells, on any thread, whether the worker running now has ended (true at once when none
// runs). A busy job waits with it for a backup to end while the frames go on.
std::function<bool()> AutoSaveEndedProbe();

// Gives up a running worker (a quit): it stops between the sounds it collects and between the pieces of
// text it writes, removes its new backup, and never moves the older slots or writes the lock once given
// up. Waits up to `wait` for it to end; a worker still copying by then is left to end with the process,
// and the temporary files it is writing are removed. Its result is never taken back.
void AbandonAutoSave(std::chrono::milliseconds wait);

// A backup of the project as it is now, for a quit asked for by a signal while the project has unsaved
// changes: the crash lock stays, so that the next start offers it when nobody answers the card and the
// process is killed. Started at once; while another backup is still being written it starts when that one
// ends. False for a project never saved (no path) or when no worker could be started.
bool StartRecoveryBackup(AppState& app);

// The same backup written before returning, after a running worker was given up (AbandonAutoSave): for the
// end of the program when the display is lost. Needs no window and no graphics context. True when slot 1
// was written.
bool WriteRecoveryBackupNow(AppState& app);

// Runs on the worker after it took over the snapshot and before it writes anything; tests hold the
// worker there. Taken by each StartAutoSave; an empty function removes it.
void SetAutoSaveWorkerHookForTesting(std::function<void()> hook);

// Copies the layer list as the snapshot does (the larger part of its cost); for the benchmark.
void CopyLayersForSnapshot(const std::vector<LayerResult>& from, std::vector<LayerResult>& to);

// Makes room for a new slot 1: creates the Backups folder, deletes slot `maxBackups` and renames slot i
// to slot i + 1 for i from maxBackups - 1 down to 1. Errors are ignored. With one slot nothing moves:
// the rename into slot 1 replaces the old backup in one step. A link at "Backups" is never followed:
// nothing moves then.
//
// Every file of the backups is reached through the "Backups" folder opened inside the project's folder
// with O_DIRECTORY | O_NOFOLLOW, and the sounds through "Backups/Audio" opened the same way. An autosave
// that meets a link at "Backups" writes nothing, and says "Auto-save failed: folder "Backups" is a link,
// not written through" (6 s); one that meets a link at "Backups/Audio" writes the backup without
// collecting its sounds and says "Auto-saved (backup) without its sounds: folder "Backups/Audio" is a
// link, not written through". No file reaches the link's target.
void RotateBackups(const std::string& projectPath, int maxBackups);

// The most backup slots a project keeps (the preference's upper bound).
inline constexpr int kMaxBackupSlots = 50;

// The newest backup of `projectPath` that holds a whole project file (ProjectFileIsWhole), looking at
// slots 1 to kMaxBackupSlots in turn (a lowered maximum leaves higher slots on disk); empty when none
// does. Reads the slots it looks at.
std::string NewestWholeBackup(const std::string& projectPath);

// Writes "<projectPath>.lock" holding "pid=<pid>\n" and remembers it in app.lockFilePath; the lock of
// another project that was remembered is deleted first, and so are the temporaries of lock writes that
// were killed part-way (SweepAbandonedTempFiles). A lock that cannot be written is skipped.
void WriteLockFile(const std::string& projectPath);

// WriteLockFile with the write made on a thread of its own: the lock is remembered at once (the lock of
// another project remembered before is deleted now) and the file follows a few milliseconds later, its
// temporaries swept and a failure skipped as WriteLockFile does. The window's opens write the lock this
// way, so that the frame that puts a large project in place does not wait on the disk (the write syncs the
// file and its folder). One such write runs at a time: a second waits for the first. UI thread.
void StartLockFileWrite(const std::string& projectPath);

// Waits until the lock write started by StartLockFileWrite has ended (at once when none runs). Everything
// that writes, moves or deletes a lock waits first (WriteLockFile, opening or starting another project, the
// quit's delete), so that a late write never brings back a lock deleted after it. UI thread.
void WaitForLockFileWrite();

// Runs on the thread of StartLockFileWrite just before it writes (nullptr: nothing). For tests that hold
// the write.
void SetLockWriteHookForTesting(std::function<void()> hook);

// The pid a lock file holds; 0 when it cannot be read or holds none.
int ReadLockFilePid(const std::string& lockPath);

// True when the lock of `projectPath` marks a run that ended without removing it: the lock exists and
// its pid is neither this process nor a live process (kill(pid, 0) fails with ESRCH). A lock without
// a readable pid counts as a crash marker.
bool LockMarksCrashedRun(const std::string& projectPath);

// The recovery rule of opening: the lock marks a crashed run, backup slot 1 exists and was written
// after the project file (modification times), and the project is not the one open in this run.
bool ShouldRecoverFromBackup(const AppState& app, const std::string& projectPath);

// The autosave timer, once per frame after the audio-device check. First takes back the result of a
// finished worker, and starts the backup StartRecoveryBackup left waiting once the worker before it ended.
// Counts frame time only while autosave is enabled, the project is dirty, saved
// somewhere and no busy job runs; at the interval it starts an autosave and restarts the count. While
// the previous worker is still running the autosave waits, trying again on the next frame.
void TickAutoSaveTimer(AppState& app, double frameSeconds);
