#pragma once
// Where the program keeps its own files, the companion paths of a project file (backups, crash lock,
// the folder a project lives in), and the one way small files are replaced so that a reader never
// meets a half-written file. Every function reads the environment when it is called.

#include <string>
#include <string_view>

// Variables that are unset, empty or not absolute (not beginning with "/") count as unset.
// ${XDG_DATA_HOME:-$HOME/.local/share}/Quorvane; empty when neither variable is set. Not created.
std::string GetAppDataDir();
// ${XDG_CONFIG_HOME:-$HOME/.config}/Quorvane/com.quorvane.prefs; creates the folder; empty when
// neither variable is set.
std::string PrefsPath();
// The user's documents folder (XDG_DOCUMENTS_DIR of ${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs,
// with a leading $HOME expanded and values that are not absolute ignored; else $HOME/Documents) +
// "/Quorvane"; empty without HOME. Not created.
std::string GetDocumentsDir();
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

// Flushes the written temporary file to disk, renames it over the target and flushes the folder.
// On failure the temporary file is removed, the target is left as it was, and false is returned;
// `error` (optional) gets the reason. The temporary file must lie on the target's file system. When
// only the final flush of the folder fails, the target already holds the new content and false is
// still returned: the replacement may not survive a crash.
bool CommitAndReplaceFile(const std::string& tempPath, const std::string& targetPath, std::string* error = nullptr);
// Writes the bytes to a new temporary file beside the target (created exclusively, never through a
// link), checks every write, then CommitAndReplaceFile. `error` (optional) gets the system's reason.
// A target that is a directory is refused. A link at the target is replaced, not followed.
bool WriteFileAtomic(const std::string& targetPath, std::string_view bytes, std::string* error = nullptr);
bool WriteTextFileAtomic(const std::string& targetPath, std::string_view text);

// The temporary path the calling thread tries on `attempt` (0, 1, ...) when it writes `targetPath`:
// "<target>.tmp.<pid>.<thread id>" and then ".<attempt>" appended, beside the target. Process and
// thread ids make it unique among live writers; a name that exists anyway (a leftover, or a link put
// there by someone else) is skipped, never reused. The file name part is shortened, on a UTF-8
// character boundary, so that the name fits in 255 bytes.
std::string AtomicTempPath(const std::string& targetPath, int attempt);
