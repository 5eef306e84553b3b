#pragma once
// The settings of one export run and of one WAV kind, and the guard with which every export function
// leaves nothing behind when it does not complete.
//
// The Export tab freezes every setting a run reads into an ExportRequest when the run starts (the layout,
// loudness choice, spatial settings and channel-order fallback included), so that edits made while the
// export thread runs reach neither the running export nor one kind of it. The run fills one
// WavExportOptions per kind from the request.
//
// An ExportRollbackGuard belongs to one call on one thread. Files are written under a temporary sibling
// name that carries the writer's process and thread (TempPath, as AtomicTempPath names it) and put in
// place only by Commit, so a file that existed before the call is replaced only when the whole call
// succeeded, and a call that fails removes only what it made. A killed export leaves its temporaries; the
// next export into the same folder removes those whose process is gone (RemoveAbandonedExportFiles).
//
// Nothing is written through a link to a folder. The guard holds open every folder an export writes in
// (CreateExportFolder for the folder the user chose, OpenExportSubfolder for those the export makes or
// enters inside it: Tracks, Clips, the AAF session folder and its Audio Files), each sub-folder opened
// with O_DIRECTORY | O_NOFOLLOW (OpenSubfolderNoFollow, model/AppFolders.h), and every file is created,
// put in place and removed relative to those descriptors (openat, renameat, unlinkat). A link planted at a
// sub-folder, or one that replaces a folder while the export runs, fails the kind with a message naming the
// folder; nothing reaches its target.
//
// Every export function also says how it ended (ExportKindReport): written, nothing to write, or failed and
// why, so that the run's final text names the part that failed and its cause.

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ReverbSettings;

struct ExportRequest {
    std::string outputFolder;          // receives every file of the run
    std::string exportName;            // base name of the exported files
    bool formatAAF = true;
    bool formatWAV = true;
    bool wavMixdown = true;            // WAV kind 0
    bool wavStems = false;             // kind 1, one file per track group
    bool wavTracks = false;            // kind 2, one file per track
    bool wavClips = false;             // kind 3, one file per placed sound
    bool reverbStem = true;            // the wet reverb as a stem of its own
    bool withHandles = true;           // AAF: source handles around each clip
    float handleDuration = 1.0f;       // seconds each side; -1 for the whole source file
    float fadeInDuration = 0.01f;      // seconds, handed to the AAF export
    float fadeOutDuration = 0.05f;
    bool snapToFrames = false;         // AAF: snap clip positions to video frames
    bool aafMarkers = false;           // AAF: sync-point markers
    bool aafVolAuto = true;            // AAF: intensity curves as clip-gain automation
    bool aafSourceChannels = true;     // AAF: source channels as multi-mono tracks
    bool fillVirtual = true;
    float workAreaIn = -1.0f;          // seconds; -1 without a valid work area
    float workAreaOut = -1.0f;
    int32_t sampleRate = 48000;        // Hz, every file
    float frameRate = 25.0f;           // frames per second, for the AAF session
    float totalDuration = 0.0f;        // seconds; the exported range without a work area
    // The project's start timecode in seconds, exactly as the project holds it (00:59:58:12 at 25 fps is
    // 3598.48; never cut to whole seconds): added to every time reference and AAF position, so files land
    // on the frame the picture has.
    double startTimecodeSeconds = 0.0;
    std::array<std::string, 3> trackGroupNames = {"BG", "FX A", "FX B"};  // group order 0, 1, 2
    // Frozen from the preferences when the run starts.
    int32_t wavLayout = 0;             // OutputLayout index: 0 Stereo, 1 5.1, 2 7.1.4, 3 AmbiX
    int32_t wavLufsIndex = 0;          // 0 none, 1..4 the loudness targets of WavLoudnessTarget
    float spatialAmount = 0.0f;        // 0..1
    bool spatialEnhanced = false;
    int32_t channelOrderFallback = 0;  // as SetChannelOrderFallback takes it
};

struct WavExportOptions {
    int32_t kind = 0;                  // 0 mixdown, 1 stems, 2 tracks, 3 clips
    bool applyMasterGain = true;       // mixdown and stems through the engine's master gain
    int32_t layout = 0;                // OutputLayout index
    double timeOffset = 0.0;           // seconds added to every time reference written
    bool reverbStem = false;           // this call also writes the wet reverb stem
    const ReverbSettings* reverb = nullptr;  // the mixdown's wet signal and the stem; null without reverb
    std::string exportName;
    bool lufsEnabled = false;          // normalise the mixdown's loudness
    float lufsTarget = -16.0f;         // LUFS
    float spatialAmount = 0.0f;
    bool spatialEnhanced = false;
    // The run's output folder, opened when the run started (-1: the kind opens `request.outputFolder`
    // itself). Every file goes into this folder even when it was renamed or moved meanwhile.
    int outputFolderFd = -1;
};

// The loudness target (LUFS) of a loudness choice 1..4: -14, -16, -18, -23; the index is clamped to them.
float WavLoudnessTarget(int32_t lufsIndex);

// The options of WAV kind `kind` from the frozen request: layout, time offset, name and spatial settings,
// and the mixdown's loudness (only kind 0 is normalised, only when a loudness choice is made). The reverb
// stem and the reverb settings are the run's to set: they depend on the kinds before and on the engine.
WavExportOptions MakeWavExportOptions(const ExportRequest& request, int32_t kind);

// How one export function (the AAF session or one WAV kind) ended.
enum class ExportOutcome {
    Written,         // its files are in place
    NothingToWrite,  // nothing in the range was for it (every block muted, no lane used...): no file, no fault
    Failed,          // it left nothing behind; `cause` says why
};

struct ExportKindReport {
    ExportOutcome outcome = ExportOutcome::Failed;
    std::string cause;  // a few words for the final text ("disk full", "cannot create folder ..."); may be empty
    std::string leftOut;  // written without some of its output: what and why ("no reverb returns (...)"); may be empty
    // The layers whose sound file could not be read, by layer index, each with its file's name: left out of
    // the AAF session, silence in a WAV kind.
    std::map<int32_t, std::string> unreadSources;
    // Of those, the layers whose file is there but whose reads failed, each with the cause as the final text
    // says it ("could not be read: Input/output error", UnreadSourceCause); the others have no sound file.
    std::map<int32_t, std::string> unreadCauses;
};

// Why the sound file at `path`, which a render or an export could not read, is unread: "could not be read:
// Input/output error" when the file is there and a read of it failed with an error; empty when it is
// missing (it has no sound file) or no read of it failed.
std::string UnreadSourceCause(const std::string& path);
// Records the layer `index` with its file as unread in `report` (with its cause, if any).
void NoteUnreadSource(ExportKindReport& report, int32_t index, const std::string& path);

// The cause of a failed file operation in a few words: "disk full" for ENOSPC and EDQUOT, "file too large"
// for EFBIG (a file-size limit, or a WAV past what its format holds), else the system's text for the error
// ("Permission denied"); "write failed" for 0.
std::string ExportErrorCause(int error);
// True for the errors of a full disk or quota: ENOSPC, EDQUOT.
bool IsDiskFullError(int error);

// Every temporary name adds at most this many bytes to its file's name (".tmp.<pid>.<thread>.<attempt>"
// with process and thread ids of up to 7 digits and attempts up to 99), so the file names of an export are
// kept to 255 minus this, and a temporary always spells its target's whole name.
inline constexpr size_t kExportTempSuffixBytes = 24;
inline constexpr size_t kMaxExportFileNameBytes = 255 - kExportTempSuffixBytes;

class ExportRollbackGuard {
public:
    ExportRollbackGuard() = default;
    ExportRollbackGuard(const ExportRollbackGuard&) = delete;
    ExportRollbackGuard& operator=(const ExportRollbackGuard&) = delete;
    // Unless committed: deletes the temporary file of every recorded file, first to last, then removes
    // every recorded folder, last to first (a folder that is not empty stays; failures are not reported),
    // and logs "[Export] Rollback: removed %d files" with the number of recorded files. Then closes every
    // folder it holds.
    ~ExportRollbackGuard();

    // Keeps the open folder `fd` until the guard ends, when it is closed; returns `fd`.
    int HoldFolder(int fd);

    // A temporary path for a file that will be put at `finalPath`: beside it, named as AtomicTempPath names
    // this thread's temporaries ("<final>.tmp.<pid>.<thread>" and ".<n>" from the second attempt), the
    // first such name that nothing holds now (not even a link). Writers create it anew without following a
    // link there. Empty (errno EEXIST) when a hundred names are taken. A relative path is taken in the open
    // folder `folder` (AT_FDCWD: the working folder), and so is the temporary.
    static std::string TempPath(const std::string& finalPath, int folder = AT_FDCWD);

    // Records the file written whole at `tempPath`, to be put at `finalPath`; both relative to `folder`
    // when relative (a folder the guard holds, or AT_FDCWD).
    void RecordFile(const std::string& finalPath, const std::string& tempPath, int folder = AT_FDCWD);
    // Records a folder this call created (never one that already existed): `name` in the open folder
    // `parent` (held by the guard, or AT_FDCWD), whose whole path is `path`.
    void RecordFolder(int parent, const std::string& name, const std::string& path);
    // Puts every recorded file in place, in order, replacing what was there. True when all were placed;
    // the guard is then committed and its destructor does nothing. When a rename fails (errno says why),
    // the temporary files not yet placed are deleted and the result is false; the guard stays uncommitted,
    // so its destructor still removes the folders the call created when they are empty. Files placed
    // before the failure stay.
    bool Commit();

    const std::vector<std::string>& Folders() const { return folderPaths_; }
    bool Committed() const { return committed_; }

private:
    struct File {
        int folder;         // what the two paths are relative to
        std::string final;
        std::string temp;
    };
    struct Folder {
        int parent;
        std::string name;
    };
    std::vector<File> files_;                // in the order written
    std::vector<Folder> folders_;            // in creation order
    std::vector<std::string> folderPaths_;   // their whole paths
    std::vector<int> held_;                  // open folders, closed when the guard ends
    bool committed_ = false;
    size_t placed_ = 0;                      // files already renamed into place by a Commit that failed later
};

// Removes from `folder` the temporaries an export left when its process was killed: files named as
// ExportRollbackGuard::TempPath names them, for a ".wav" or ".aaf" file, whose process no longer exists. A
// running process's temporaries (this one's included), links and folders are never touched. Returns how
// many were removed. With an open folder `fd`, the folder swept is that one (`folder` then only names it in
// the log).
int RemoveAbandonedExportFiles(const std::string& folder, int fd = -1);

// Opens the folder `path` that the user chose to receive an export, creating it and any missing parents;
// each folder created is recorded in `guard`, outermost first. The folders of the path that exist are
// taken as the path names them (the user chose it; links there are followed); every folder this call
// creates is opened as OpenExportSubfolder opens it. Returns the open folder, held by `guard`; -1 (errno
// says why) when it cannot be had.
int CreateExportFolder(ExportRollbackGuard& guard, const std::string& path);

// Opens the folder `name` inside the open folder `parent` (whose whole path is `parentPath`), creating
// it when missing (recorded in `guard`), never through a link: a link there, to a folder or anything
// else, is refused with ELOOP. Returns the open folder, held by `guard`; -1 (errno says why) otherwise.
int OpenExportSubfolder(ExportRollbackGuard& guard, int parent, const std::string& parentPath,
                        const std::string& name);

// The cause, for a run's final text, of a folder that could not be opened or made (`error` as
// CreateExportFolder or OpenExportSubfolder left it): "folder "Tracks" is a link, not written through"
// for ELOOP, else "cannot create folder "Tracks": " and the error's cause.
std::string ExportFolderCause(const std::string& path, int error);

