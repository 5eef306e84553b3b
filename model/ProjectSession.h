#pragma once
// The open project's life on disk: saving, opening (with crash recovery), starting a new project, the
// action that waits behind the unsaved-changes card, and the project thumbnail. UI thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct AppState;
struct Project;
struct ProjectSaveContext;

// Writes the project to `path` (".qvproj" appended when missing; first saves and Save As go through the
// project-folder rule). Returns true when the file was written; status "Project saved", or
// "Project saved (N files not collected)" when sounds could not be copied into Audio/; "Save failed".
bool SaveProject(std::string path);

// Replaces the project by the file at `path` (or by its newest backup after a crashed run). Returns true
// when a project was loaded. A file the reader refuses ("Error: " and its reason; for a file cut short or
// with more after the project, also the newest whole backup: "; an older copy is in <path>") leaves the
// open project and its session as they were and enters no recent list. A newest backup that cannot be
// used is passed over for the project file itself ("The newest backup could not be used (<reason>);
// opened the saved project", and where an older whole backup lies).
bool OpenProject(const std::string& path);

// Opens the project at `path` as OpenProject does, but reads the file on the busy job's thread
// ("Opening project…", not modal: a quit stops it) while the frames draw the busy overlay; the frame that
// finds the read done puts the project in place (FinishProjectOpen). Every open from the window goes
// this way (the command line, a hand-over, File > Open, the recent list, the launcher, the action behind
// the unsaved-changes card). An open whose read is still running gives way to this one. While the slot
// is taken by another job, the picture read or an export runs, it opens at once with OpenProject. While a
// backup is still being written the open first waits for it in a busy job (WaitForBackupThen). False
// when nothing was started or opened.
bool StartProjectOpen(const std::string& path);
// Called by every frame before the busy-job poll: puts in place the project whose file the job has read,
// as OpenProject does after its read. Nothing while no such read is waited for or it has not ended.
void FinishProjectOpen();
// An open started by StartProjectOpen has not been put in place or refused yet.
bool ProjectOpenWaiting();

// Runs `then` once the backup being written has ended, waiting for it in a busy job ("Finishing the
// backup…", not modal: a quit stops it) while the frames draw the overlay. False when no backup is being
// written or the job's slot is taken: the caller goes on at once (and waits for the backup itself). While a
// step already waits, `then` takes its place. Every frame calls FinishBackupWait, which runs the step.
bool WaitForBackupThen(std::function<void()> then);
void FinishBackupWait();
bool BackupWaitPending();

// Saves to `path` as SaveProject does, once a backup being written has ended (WaitForBackupThen); then runs
// `afterSaved` (optional) when the file was written.
void SaveProjectThen(const std::string& path, std::function<void()> afterSaved);

// Empties the project and resets the user-interface state.
void NewProject();
// NewProject for the window's commands: once a backup being written has ended (WaitForBackupThen).
void StartNewProject();

// Raised each time another project is put in place (opened, handed over, new): what a panel keeps of the
// previous project's events (the events list's scroll, the inspector's copy) goes with it. UI thread.
uint32_t ProjectGeneration();

// Carries out the action that waited behind the unsaved-changes card: quit, open a path, the open
// dialog, else a new project.
void RunPendingProjectAction();

// Clears the application state that belongs to the picture-read suggestions and the marker import.
void ResetSessionSelection(AppState& app);

// Fills the save context from the application state, the project, the library manager and the engine.
// The context points at `project` and at app.traceResult.
void FillProjectSaveContext(const AppState& app, const Project& project, ProjectSaveContext& context);

// The Open dialog waits behind the unsaved-changes card (the Open command sets it when it raises the
// card; RunPendingProjectAction shows the dialog and clears it).
bool& OpenDialogPending();

// The video for a project that names `recordedPath`: that path when it is empty or can be read; otherwise
// the file the user picks in the video dialog ("Select a video file for reference"), or the recorded path
// again when the dialog is cancelled.
std::string AskForVideo(const std::string& recordedPath);

// The start offset of the project's video on the timeline, left by OpenProject with pendingVideoPath for
// the frame that loads the video; the frame takes it and sets it back to 0.
float& PendingVideoStartTime();

// The thumbnail of a project file: its last ".qvproj" replaced by ".thumb.png" (else ".thumb.png"
// appended).
std::string ThumbnailPathFor(const std::string& projectPath);

inline constexpr int32_t kThumbnailWidth = 400;

// Scales an RGBA frame (rows top to bottom; `flipRows`: the source rows come bottom-up, as a GL read-back
// gives them) to 400 pixels wide and max(1, height * 400 / width) high by bilinear sampling at pixel
// centres, each byte rounded separately; alpha set to 255. Empty for an empty source.
std::vector<uint8_t> ScaleThumbnail(const uint8_t* rgba, int32_t width, int32_t height, bool flipRows,
                                    int32_t* outHeight);

// Encodes RGBA pixels as PNG bytes; empty on failure.
std::vector<uint8_t> EncodePng(const uint8_t* rgba, int32_t width, int32_t height);

// Writes the pixels as a PNG file through a temporary file and one rename. False on any failure.
bool WritePngFile(const std::string& path, const uint8_t* rgba, int32_t width, int32_t height);

// Takes the pending thumbnail path out of the application state and writes the thumbnail from a frame
// read-back (rows bottom-up when `flipRows`). Every failure is silent.
void SaveProjectThumbnail(const uint8_t* rgba, int32_t width, int32_t height, bool flipRows);
