#pragma once
// Where the program keeps its own files, the companion paths of a project file (backups, crash lock,
// the folder a project lives in), path containment, and the one way files are created or replaced so
// that a reader never meets a half-written file. Every function reads the environment when it is called.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

// Variables that are unset, empty or not absolute (not beginning with "/") count as unset.
// Makes `folder` and every missing level above it (mode 0777 less the umask). 0 when it is a folder
// afterwards, else the error of the first level that could not be made: on a read-only home that is
// EROFS, where an open inside the missing folder would only say ENOENT. ENOTDIR when a file stands where
// a level belongs.
int MakeFolders(const std::string& folder);
// Why a file at `filePath` cannot be written because of its folder: MakeFolders of the folder holding it
// (made when it can be). Writers that failed with "No such file or directory" report this cause instead
// when it is not 0.
int FolderFailureOf(const std::string& filePath);

// ${XDG_DATA_HOME:-$HOME/.local/share}/Quorvane; empty when neither variable is set. Not created.
std::string GetAppDataDir();
// ${XDG_CONFIG_HOME:-$HOME/.config}/Quorvane/com.quorvane.prefs; creates the folder; empty when
// neither variable is set.
std::string PrefsPath();
// The user's documents folder (XDG_DOCUMENTS_DIR of ${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs,
// with a leading $HOME expanded and values that are not absolute ignored; else $HOME/Documents) +
// "/Quorvane"; empty without HOME. Not created.
std::string GetDocumentsDir();
// Where a file dialog opens: the project's folder (of `projectPath`), else `lastFolder` (the last folder
// used for that kind of file), else the documents folder, else the folder it would be made in; the first
// of them that is a folder now, or empty when none is (the dialog then picks its own).
std::string DialogStartFolder(const std::string& projectPath, const std::string& lastFolder);
// GetDocumentsDir() + "/Bounces", created; empty when there is no documents folder.
std::string GetBouncesDir();

// <project folder>/Backups/<stem>.backup<slot>.qvproj; a file name over 255 bytes is cut to 255 (less
// when that would split a UTF-8 character).
std::string BackupPath(const std::string& projectPath, int slot);
bool BackupExists(const std::string& projectPath);
// <project path>.lock
std::string LockFilePath(const std::string& projectPath);
bool LockFileExists(const std::string& projectPath);
// Every saved project sits in a folder named after its stem: /w/Film.qvproj becomes /w/Film/Film.qvproj
// (the folder is created); /w/Film/Film.qvproj is returned unchanged.
std::string PlaceInProjectFolder(const std::string& path);

// The path is not empty and opens for reading as a regular file (never blocks on a FIFO).
bool FileIsReadable(const std::string& path);

// Folders held open while files are written into them, so that nothing is written through a link planted
// at a folder the program makes or enters itself (an export's sub-folders, a project's "Audio" and
// "Backups"): each such folder is opened relative to its open parent with O_DIRECTORY | O_NOFOLLOW, and
// the files in it are reached through the descriptor. A folder the user chose is taken as its path names
// it (links there are followed).
//
// Opens the folder `path` only to reach what is inside it (O_PATH | O_DIRECTORY); -1 (errno says why)
// when it is no folder. The caller closes it.
int OpenFolderAt(const std::string& path);
// Opens the folder `name` inside the open folder `parent` (AT_FDCWD: the working folder) as OpenFolderAt
// does, creating it when missing (`created`, optional, tells), never through a link: a link there, to a
// folder or anything else, is refused with ELOOP. The caller closes it; -1 (errno says why) otherwise.
int OpenSubfolderNoFollow(int parent, const std::string& name, bool* created = nullptr);
// The same for a folder that is not made when missing (ENOENT then).
int OpenExistingSubfolderNoFollow(int parent, const std::string& name);
// The path by which a file operation reaches the open folder `fd` itself ("/proc/self/fd/<fd>"), for
// functions that take a folder's path: it never leads anywhere but that folder.
std::string OpenFolderPath(int fd);
// Why the folder `name` could not be opened or made (`error` as OpenSubfolderNoFollow left it), for the
// user: "folder "Backups" is a link, not written through" for ELOOP, else "cannot create folder
// "Backups": " and the system's text.
std::string FolderOpenCause(const std::string& name, int error);

// An open folder, closed when it goes; -1 while it holds none.
class OpenFolderHandle {
public:
    OpenFolderHandle() = default;
    explicit OpenFolderHandle(int fd) : fd_(fd) {}
    ~OpenFolderHandle();
    OpenFolderHandle(OpenFolderHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OpenFolderHandle& operator=(OpenFolderHandle&& other) noexcept;
    OpenFolderHandle(const OpenFolderHandle&) = delete;
    OpenFolderHandle& operator=(const OpenFolderHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

inline constexpr std::size_t kMaxFileNameBytes = 255;  // NAME_MAX on the file systems the program meets

// The system's message for an error number (errno).
std::string SystemErrorText(int error);

// The folder of a file path; "." for a bare file name.
std::string ParentFolder(const std::string& path);

// `path` is `folder` or lies below it, compared by whole path components ("/a/bc" is not inside "/a/b";
// trailing slashes do not count). Both are compared as given: callers pass forms that are comparable
// (both absolute and lexically normal, or both canonical). `below` (optional) gets the part below the
// folder without leading or trailing slashes; "" for the folder itself.
bool PathLiesWithin(std::string_view path, std::string_view folder, std::string* below = nullptr);

// Where a safe file write stopped. None: the file is in place. FolderSync: the file is in place, but
// the folder could not be flushed afterwards, so the change may not survive a crash; callers treat it
// as success. Every other stage is a failure that left the target as it was and no temporary file.
enum class AtomicWriteStage { None, Open, Write, Sync, Rename, FolderSync };

// How the finished temporary file is put at the target.
enum class PlaceMode {
    ReplaceExisting,  // one rename over whatever file (or link) is there
    NeverReplace,     // fails with EEXIST at the Rename stage when anything is at the target name
};

struct AtomicWriteResult {
    AtomicWriteStage stage = AtomicWriteStage::None;
    int error = 0;  // the system's error number at that stage; 0 for None
    bool Placed() const { return stage == AtomicWriteStage::None || stage == AtomicWriteStage::FolderSync; }
};

// Writes the content of the descriptor it is given; returns 0, or the error number of a failed write.
using FileContentWriter = std::function<int(int fd)>;

// The one way a file is created safely: an exclusive temporary file beside the target (never opened
// through a link; mode 0666 less the umask, and when an existing target is replaced, the permission
// bits of that target where the file system keeps permission bits at all: one that refuses to set them
// with ENOSYS, EPERM or ENOTSUP, as FAT and exFAT do, is written all the same), `writeContent` fills it, then fsync, close, placement by `mode`, and a flush of
// the folder. A target that is a folder (or a path ending in "/") is refused at the Open stage before
// anything is created. Any failure before placement removes the temporary file.
AtomicWriteResult CreateFileSafely(const std::string& targetPath, PlaceMode mode, const FileContentWriter& writeContent);

// Flushes an already written temporary file, gives it the permission bits of an existing target (where the
// file system keeps them, as CreateFileSafely), renames
// it over the target and flushes the folder, as CreateFileSafely does from its Sync stage on. Returns
// true when the file is in place (also when only the folder flush failed: `stage` then says FolderSync).
// On failure the temporary file is removed and the target left as it was. `error` (optional) gets the
// reason, `stage` (optional) where it stopped. The temporary file must lie on the target's file system.
bool CommitAndReplaceFile(const std::string& tempPath, const std::string& targetPath, std::string* error = nullptr,
                          AtomicWriteStage* stage = nullptr);
// Writes the bytes through CreateFileSafely, replacing the target. True when the new file is in place,
// also when only the folder flush failed (`stage` is then FolderSync and `error` says why). `error`
// (optional) gets the system's reason, `stage` (optional) where it stopped. A link at the target is
// replaced, not followed.
bool WriteFileAtomic(const std::string& targetPath, std::string_view bytes, std::string* error = nullptr,
                     AtomicWriteStage* stage = nullptr);
// WriteFileAtomic for content that `writeContent` writes to the temporary file's descriptor as it goes
// (for example piece by piece as it is made), instead of bytes held whole beforehand.
bool WriteFileAtomicWith(const std::string& targetPath, const FileContentWriter& writeContent,
                         std::string* error = nullptr, AtomicWriteStage* stage = nullptr);
// Writes all the bytes to the descriptor, resuming after short writes and EINTR; 0, or the error number.
int WriteAllToFile(int fd, std::string_view bytes);
bool WriteTextFileAtomic(const std::string& targetPath, std::string_view text);

// The temporary path the calling thread tries on `attempt` (0, 1, ...) when it writes `targetPath`:
// "<target>.tmp.<pid>.<thread id>" and then ".<attempt>" appended, beside the target. Process and
// thread ids make it unique among live writers; a name that exists anyway (a leftover, or a link put
// there by someone else) is skipped, never reused. The file name part is shortened, on a UTF-8
// character boundary, so that the name fits in 255 bytes.
std::string AtomicTempPath(const std::string& targetPath, int attempt);

// A writer killed between creating its temporary file and placing it leaves that file behind for good.
// Such a leftover is a regular file named as AtomicTempPath names temporaries whose process no longer
// exists (kill(pid, 0) fails with ESRCH). A temporary of a running process, this one's included, is never
// touched. Both return how many files they removed.
//
// Removes the leftovers of `targetPath`, beside it.
int RemoveAbandonedTempFiles(const std::string& targetPath);
// Removes the leftovers in `folder` of every target whose file name `isTarget` accepts (as far as the
// temporary's name spells it: a long name is shortened there).
int RemoveAbandonedTempFilesIn(const std::string& folder, bool (*isTarget)(std::string_view targetName));

// Removes from `folder` the temporaries that thread `thread` (its kernel thread id) of this process is
// writing: a write this process gave up on without waiting for it to end. Only names of this process and
// that thread are touched; the thread, still writing, finds its file gone and fails.
int RemoveTempFilesOfThread(const std::string& folder, long long thread);

// The two above, each followed by one line on standard output when files were removed:
// "<logTag> Removed N unfinished temporary file(s) of <target> (in <folder>) left by a write that was cut
// short". For the writers whose files are swept when the program starts or a list is read again.
int SweepAbandonedTempFiles(const std::string& targetPath, const char* logTag);
int SweepAbandonedTempFilesIn(const std::string& folder, bool (*isTarget)(std::string_view targetName),
                              const char* logTag);

// Replaces the call that sets a temporary file's permission bits (fchmod) for tests that need it to fail as
// a file system does; nullptr restores fchmod.
using FileModeFunction = int (*)(int fd, mode_t mode);
void SetFileModeChangeForTesting(FileModeFunction change);

// Replaces the call that flushes a folder (fsync) for tests that need it to fail; nullptr restores fsync.
using FolderSyncFunction = int (*)(int fd);
void SetFolderSyncForTesting(FolderSyncFunction sync);
