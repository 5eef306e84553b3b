#include "model/AppFolders.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "model/FixedText.h"
#include "model/TextHelpers.h"

namespace {

std::string ErrorText(int error) {
    return SystemErrorText(error);
}

void SetError(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// An absolute path from the environment, without trailing slashes ("/" stays "/"); empty when the
// variable is unset, empty or relative (a relative value would depend on the working folder).
std::string AbsoluteEnvPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    std::string path(value);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Joins with exactly one slash; an empty folder gives the name alone.
std::string JoinPath(const std::string& folder, std::string_view name) {
    std::string joined = folder;
    if (!joined.empty() && joined.back() != '/') {
        joined.push_back('/');
    }
    joined.append(name);
    return joined;
}

// The folder part of a path (no trailing slash except for "/" itself; "" when there is none) and
// the file name after the last slash.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder->clear();
        *name = path;
        return;
    }
    *name = path.substr(slash + 1);
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') {
        --end;
    }
    *folder = end == 0 ? std::string("/") : path.substr(0, end);
}

// The file name without its last extension, as std::filesystem defines the stem (My.Film.qvproj ->
// My.Film; a dot file keeps its whole name).
std::string FileStem(const std::string& name) {
    if (name == "." || name == "..") {
        return name;
    }
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
}

// Failure shows up in the later file operation; callers that report it ask MakeFolders for the cause.
void CreateFolders(const std::string& folder) {
    (void)MakeFolders(folder);
}

bool PathExists(const std::string& path) {
    struct stat st = {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string ConfigHome() {
    std::string config = AbsoluteEnvPath("XDG_CONFIG_HOME");
    if (config.empty()) {
        const std::string home = AbsoluteEnvPath("HOME");
        if (!home.empty()) {
            config = JoinPath(home, ".config");
        }
    }
    return config;
}

// Reads at most `limit` bytes of a regular file; false when it is not one or cannot be read.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st = {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    text->clear();
    char buffer[4096];
    while (ok && text->size() < limit) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs, which xdg-user-dirs writes as shell assignments of
// the form XDG_DOCUMENTS_DIR="$HOME/Documents" or ="/absolute/path". A leading $HOME (or ${HOME}) is
// expanded; values that are not absolute afterwards are ignored; the last usable line wins.
std::string UserDocumentsDir(const std::string& home) {
    const std::string config = ConfigHome();
    std::string text;
    if (config.empty() || !ReadSmallFile(JoinPath(config, "user-dirs.dirs"), 64 * 1024, &text)) {
        return {};
    }
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR";
    std::string found;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        std::string_view line(text.data() + lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (line.substr(0, kKey.size()) != kKey) {
            continue;  // comments, other folders, and keys such as XDG_DOCUMENTS_DIR_OLD below
        }
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (line.empty() || line.front() != '=') {
            continue;
        }
        line.remove_prefix(1);

        // The value: double-quoted with backslash escapes, or bare up to white space or a comment.
        std::string value;
        if (!line.empty() && line.front() == '"') {
            bool closed = false;
            for (size_t i = 1; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    value.push_back(line[++i]);
                } else if (line[i] == '"') {
                    closed = true;
                    break;
                } else {
                    value.push_back(line[i]);
                }
            }
            if (!closed) {
                continue;
            }
        } else {
            const size_t end = line.find_first_of(" \t#\r");
            value.assign(line.substr(0, end));
        }

        std::string path;
        for (std::string_view prefix : {std::string_view("${HOME}"), std::string_view("$HOME")}) {
            if (value.compare(0, prefix.size(), prefix) == 0 &&
                (value.size() == prefix.size() || value[prefix.size()] == '/')) {
                if (home.empty()) {
                    break;
                }
                path = home;
                path.append(value, prefix.size());
                break;
            }
        }
        if (path.empty() && !value.empty() && value.front() == '/') {
            path = value;
        }
        if (path.empty() || path.front() != '/') {
            continue;
        }
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        found = path;
    }
    return found;
}

std::atomic<FolderSyncFunction> gFolderSync{nullptr};

// Flushes a folder so that a rename inside it survives a crash: 0, or the error number. File systems
// that cannot flush a folder (EINVAL) are accepted; a folder that cannot be opened for reading is not
// a write failure.
int SyncFolder(const std::string& folder) {
    const std::string path = folder.empty() ? std::string(".") : folder;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const FolderSyncFunction sync = gFolderSync.load(std::memory_order_acquire);
    int error = 0;
    if ((sync != nullptr ? sync(fd) : fsync(fd)) != 0 && errno != EINVAL) {
        error = errno;
    }
    close(fd);
    return error;
}

std::atomic<FileModeFunction> gFileMode{nullptr};

// Gives the temporary file `fd` the permission bits `mode`: 0, or the error number. A file system that
// keeps no permission bits (FAT and exFAT through FUSE drivers, which answer ENOSYS, or the kernel's
// drivers, EPERM; some network shares, ENOTSUP) has none to keep, and that is no reason to refuse the
// write: such refusals count as done. Every other error (an I/O error) stays an error.
int KeepFileMode(int fd, mode_t mode) {
    const FileModeFunction change = gFileMode.load(std::memory_order_acquire);
    if ((change != nullptr ? change(fd, mode) : fchmod(fd, mode)) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == ENOSYS || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP) {
        return 0;
    }
    return error;
}

// The permission bits of the file a replaced target names (links followed); false when there is none.
bool TargetPermissions(const std::string& targetPath, mode_t* mode) {
    struct stat st = {};
    if (stat(targetPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    *mode = st.st_mode & 0777;
    return true;
}

// Moves the temporary file to the target. Under NeverReplace nothing at the target is ever replaced:
// file systems without RENAME_NOREPLACE get a hard link (which fails on an existing name too), and only
// where neither exists is a plain rename used (the caller has checked the name). 0 or the error number.
int MoveIntoPlace(const std::string& tempPath, const std::string& targetPath, PlaceMode mode) {
    if (mode == PlaceMode::ReplaceExisting) {
        return rename(tempPath.c_str(), targetPath.c_str()) == 0 ? 0 : errno;
    }
    if (renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, targetPath.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
        return error;
    }
    if (link(tempPath.c_str(), targetPath.c_str()) == 0) {
        unlink(tempPath.c_str());
        return 0;
    }
    error = errno;
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP) {
        return error;
    }
    return rename(tempPath.c_str(), targetPath.c_str()) == 0 ? 0 : errno;
}

// The closed and flushed temporary file goes to the target, then the folder is flushed. A failed move
// removes the temporary file.
AtomicWriteResult PlaceAndSyncFolder(const std::string& tempPath, const std::string& targetPath, PlaceMode mode) {
    AtomicWriteResult result;
    if (const int error = MoveIntoPlace(tempPath, targetPath, mode); error != 0) {
        unlink(tempPath.c_str());
        result.stage = AtomicWriteStage::Rename;
        result.error = error;
        return result;
    }
    std::string folder;
    std::string name;
    SplitPath(targetPath, &folder, &name);
    if (const int error = SyncFolder(folder); error != 0) {
        result.stage = AtomicWriteStage::FolderSync;
        result.error = error;
    }
    return result;
}

// Flushes and closes the written temporary file; removes it on failure (stage Sync).
AtomicWriteResult FlushAndClose(int fd, const std::string& tempPath) {
    AtomicWriteResult result;
    if (fsync(fd) != 0) {
        result.stage = AtomicWriteStage::Sync;
        result.error = errno;
    }
    // close() reports delayed write errors (NFS and others); on Linux the descriptor is gone either way.
    if (close(fd) != 0 && result.stage == AtomicWriteStage::None) {
        result.stage = AtomicWriteStage::Sync;
        result.error = errno;
    }
    if (result.stage != AtomicWriteStage::None) {
        unlink(tempPath.c_str());
    }
    return result;
}

// The text a caller shows for a stage that did not end in None.
std::string StageErrorText(const AtomicWriteResult& result) {
    if (result.stage == AtomicWriteStage::FolderSync) {
        return "the folder could not be flushed: " + ErrorText(result.error);
    }
    return ErrorText(result.error);
}

bool Report(const AtomicWriteResult& result, std::string* error, AtomicWriteStage* stage) {
    if (stage != nullptr) {
        *stage = result.stage;
    }
    if (result.stage != AtomicWriteStage::None) {
        SetError(error, StageErrorText(result));
    }
    return result.Placed();
}

int WriteAll(int fd, std::string_view bytes) {
    constexpr size_t kChunk = size_t{1} << 30;  // stay well inside what one write() takes
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size() < kChunk ? bytes.size() : kChunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;  // ENOSPC, EFBIG, EDQUOT, EIO ...
        }
        if (n == 0) {
            return ENOSPC;  // no progress on a regular file: nothing more fits
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// "<name>.tmp.<pid>.<thread id>", then ".<attempt>" from the second attempt on; the name is shortened on
// a UTF-8 character boundary so that the whole fits in a file name.
std::string TempFileName(std::string_view name, long long pid, long long thread, long long attempt) {
    std::string suffix = ".tmp.";
    suffix.append(std::to_string(pid));
    suffix.push_back('.');
    suffix.append(std::to_string(thread));
    if (attempt > 0) {
        suffix.push_back('.');
        suffix.append(std::to_string(attempt));
    }
    std::string fileName(name.substr(0, Utf8FitLength(name, kMaxFileNameBytes - suffix.size())));
    fileName.append(suffix);
    return fileName;
}

// What a temporary file name spells: the target's name (as far as it was kept), the writer's process
// and thread, and the attempt (0 when the name has none).
struct TempNameParts {
    std::string_view target;
    long long pid = 0;
    long long thread = 0;
    long long attempt = 0;
};

// Splits a name of the form TempFileName writes; false for any other name. The numbers are read back
// and the name written again from them, so only the exact spelling counts (no signs, no leading zeros,
// no ".0" attempt).
bool ParseTempFileName(std::string_view fileName, TempNameParts* parts) {
    constexpr std::string_view kMarker = ".tmp.";
    const size_t marker = fileName.rfind(kMarker);
    if (marker == std::string_view::npos || marker == 0) {
        return false;
    }
    long long numbers[3] = {0, 0, 0};
    int count = 0;
    std::string_view rest = fileName.substr(marker + kMarker.size());
    while (count < 3) {
        const size_t dot = rest.find('.');
        const std::string_view digits = rest.substr(0, dot);
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), numbers[count]);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
            return false;
        }
        ++count;
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
        if (count == 3) {
            return false;  // a fourth number
        }
    }
    if (count < 2) {
        return false;
    }
    parts->target = fileName.substr(0, marker);
    parts->pid = numbers[0];
    parts->thread = numbers[1];
    parts->attempt = count == 3 ? numbers[2] : 0;
    return parts->pid > 0 && parts->thread > 0 &&
           TempFileName(parts->target, parts->pid, parts->thread, parts->attempt) == fileName;
}

// Nobody holds the pid any more. This process, a process of another user (EPERM) and anything that is
// no pid count as running.
bool ProcessIsGone(long long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == static_cast<long long>(getpid())) {
        return false;
    }
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

template <typename Belongs>
int RemoveTempFilesWhere(const std::string& folder, const Belongs& belongs, bool (*writerGone)(long long pid));

// Removes from `folder` the regular files named as temporaries whose process is gone and that `belongs`
// accepts. Returns how many were removed.
template <typename Belongs>
int RemoveTempFilesOfGoneProcesses(const std::string& folder, const Belongs& belongs) {
    return RemoveTempFilesWhere(folder, belongs, ProcessIsGone);
}

// Removes from `folder` the regular files named as temporaries that `belongs` accepts and whose writer
// `writerGone` says is gone. Returns how many were removed.
template <typename Belongs>
int RemoveTempFilesWhere(const std::string& folder, const Belongs& belongs, bool (*writerGone)(long long pid)) {
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    const int dirFd = dirfd(dir);
    int removed = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view fileName(entry->d_name);
        TempNameParts parts;
        if (!ParseTempFileName(fileName, &parts) || !belongs(fileName, parts) || !writerGone(parts.pid)) {
            continue;
        }
        struct stat st = {};
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    closedir(dir);
    return removed;
}

}  // namespace

std::string GetAppDataDir() {
    std::string data = AbsoluteEnvPath("XDG_DATA_HOME");
    if (data.empty()) {
        const std::string home = AbsoluteEnvPath("HOME");
        if (home.empty()) {
            return {};
        }
        data = JoinPath(home, ".local/share");
    }
    return JoinPath(data, "Quorvane");
}

int MakeFolders(const std::string& folder) {
    if (folder.empty()) {
        return 0;
    }
    struct stat st = {};
    if (stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    // Each level from the top: the first one that cannot be made holds the cause, which the levels below
    // would only repeat as "No such file or directory".
    size_t end = 0;
    while (end < folder.size()) {
        end = folder.find('/', end + 1);
        if (end == std::string::npos) {
            end = folder.size();
        }
        const std::string level = folder.substr(0, end);
        if (level.empty() || level.back() == '/') {
            continue;
        }
        if (mkdir(level.c_str(), 0777) == 0) {
            continue;
        }
        const int error = errno;
        if (error == EEXIST && stat(level.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                continue;
            }
            return ENOTDIR;
        }
        return error;
    }
    return 0;
}

int FolderFailureOf(const std::string& filePath) {
    return MakeFolders(ParentFolder(filePath));
}

std::string PrefsPath() {
    const std::string config = ConfigHome();
    if (config.empty()) {
        return {};
    }
    const std::string folder = JoinPath(config, "Quorvane");
    CreateFolders(folder);
    return JoinPath(folder, "com.quorvane.prefs");
}

std::string GetDocumentsDir() {
    const std::string home = AbsoluteEnvPath("HOME");
    if (home.empty()) {
        return {};
    }
    std::string documents = UserDocumentsDir(home);
    if (documents.empty()) {
        documents = JoinPath(home, "Documents");
    }
    return JoinPath(documents, "Quorvane");
}

std::string DialogStartFolder(const std::string& projectPath, const std::string& lastFolder) {
    const auto isFolder = [](const std::string& path) {
        std::error_code error;
        return !path.empty() && std::filesystem::is_directory(path, error);
    };
    if (!projectPath.empty()) {
        const std::string folder = std::filesystem::path(projectPath).parent_path().string();
        if (isFolder(folder)) return folder;
    }
    if (isFolder(lastFolder)) return lastFolder;
    const std::string documents = GetDocumentsDir();
    if (isFolder(documents)) return documents;
    const std::string parent = documents.empty() ? std::string() : std::filesystem::path(documents).parent_path().string();
    return isFolder(parent) ? parent : std::string();
}

std::string GetBouncesDir() {
    const std::string documents = GetDocumentsDir();
    if (documents.empty()) {
        return {};
    }
    std::string bounces = documents;
    bounces.append("/Bounces");
    CreateFolders(bounces);
    return bounces;
}

std::string BackupPath(const std::string& projectPath, int slot) {
    std::string folder;
    std::string name;
    SplitPath(projectPath, &folder, &name);
    std::string backupName = FileStem(name);
    backupName.append(".backup");
    backupName.append(std::to_string(slot));
    backupName.append(".qvproj");
    // A file name holds at most 255 bytes; cut there, but never inside a UTF-8 character.
    backupName.resize(Utf8FitLength(backupName, kMaxFileNameBytes));
    return JoinPath(JoinPath(folder, "Backups"), backupName);
}

bool BackupExists(const std::string& projectPath) {
    return PathExists(BackupPath(projectPath, 1));
}

std::string LockFilePath(const std::string& projectPath) {
    std::string lock = projectPath;
    lock.append(".lock");
    return lock;
}

bool LockFileExists(const std::string& projectPath) {
    return PathExists(LockFilePath(projectPath));
}

std::string PlaceInProjectFolder(const std::string& path) {
    std::string folder;
    std::string name;
    SplitPath(path, &folder, &name);
    if (name.empty()) {
        return path;
    }
    std::string parent;
    std::string folderName;
    SplitPath(folder, &parent, &folderName);
    const std::string stem = FileStem(name);
    if (folderName == stem) {  // byte for byte: film/Film.qvproj still gets a Film folder
        return path;
    }
    const std::string projectFolder = JoinPath(folder, stem);
    CreateFolders(projectFolder);
    return JoinPath(projectFolder, name);
}

namespace {

// A folder opened only to reach what is inside it: enough for openat, mkdirat, renameat and unlinkat, and
// for a folder the user may enter but not list.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace

int OpenFolderAt(const std::string& path) { return ::open(path.c_str(), kFolderFlags); }

namespace {

// openat with O_NOFOLLOW; a refusal of a link (ENOTDIR with O_DIRECTORY) is told as ELOOP.
int OpenSubfolderOnce(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) {
        const int error = errno;
        struct stat info;
        const bool link = ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
        errno = link ? ELOOP : error;
    }
    return fd;
}

}  // namespace

int OpenExistingSubfolderNoFollow(int parent, const std::string& name) { return OpenSubfolderOnce(parent, name); }

int OpenSubfolderNoFollow(int parent, const std::string& name, bool* created) {
    if (created != nullptr) *created = false;
    int fd = OpenSubfolderOnce(parent, name);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(parent, name.c_str(), 0777) == 0) {
            if (created != nullptr) *created = true;
        } else if (errno != EEXIST) {
            return -1;
        }
        fd = OpenSubfolderOnce(parent, name);
    }
    return fd;
}

std::string OpenFolderPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string FolderOpenCause(const std::string& name, int error) {
    if (error == ELOOP) return "folder \"" + name + "\" is a link, not written through";
    return "cannot create folder \"" + name + "\": " + SystemErrorText(error);
}

OpenFolderHandle::~OpenFolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

OpenFolderHandle& OpenFolderHandle::operator=(OpenFolderHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool FileIsReadable(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st = {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

std::string SystemErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string ParentFolder(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

bool PathLiesWithin(std::string_view path, std::string_view folder, std::string* below) {
    const auto trimmed = [](std::string_view text) {
        while (text.size() > 1 && text.back() == '/') {
            text.remove_suffix(1);
        }
        return text;
    };
    path = trimmed(path);
    folder = trimmed(folder);
    if (folder.empty() || path.substr(0, folder.size()) != folder) {
        return false;
    }
    std::string_view rest = path.substr(folder.size());
    if (folder.back() != '/' && !rest.empty() && rest.front() != '/') {
        return false;  // the folder's last component continues in the path: another name
    }
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    if (below != nullptr) {
        below->assign(rest);
    }
    return true;
}

AtomicWriteResult CreateFileSafely(const std::string& targetPath, PlaceMode mode,
                                   const FileContentWriter& writeContent) {
    AtomicWriteResult result;
    result.stage = AtomicWriteStage::Open;
    std::string folder;
    std::string name;
    SplitPath(targetPath, &folder, &name);
    struct stat st = {};
    if (name.empty() || (lstat(targetPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        result.error = EISDIR;  // rename() would refuse too; this avoids creating anything at all
        return result;
    }
    mode_t permissions = 0;
    const bool keepPermissions = mode == PlaceMode::ReplaceExisting && TargetPermissions(targetPath, &permissions);

    // O_EXCL with O_CREAT never opens an existing path, links included; O_NOFOLLOW states it again.
    constexpr int kMaxAttempts = 100;
    std::string tempPath;
    int fd = -1;
    for (int attempt = 0; attempt < kMaxAttempts && fd < 0; ++attempt) {
        tempPath = AtomicTempPath(targetPath, attempt);
        fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST) {
            result.error = errno;
            return result;
        }
    }
    if (fd < 0) {
        result.error = EEXIST;
        return result;
    }

    // A private file stays private: the bits change before any content is written.
    int error = keepPermissions ? KeepFileMode(fd, permissions) : 0;
    if (error == 0) {
        error = writeContent(fd);
    }
    if (error != 0) {
        close(fd);
        unlink(tempPath.c_str());
        result.stage = AtomicWriteStage::Write;
        result.error = error;
        return result;
    }
    result = FlushAndClose(fd, tempPath);
    if (result.stage != AtomicWriteStage::None) {
        return result;
    }
    return PlaceAndSyncFolder(tempPath, targetPath, mode);
}

bool CommitAndReplaceFile(const std::string& tempPath, const std::string& targetPath, std::string* error,
                          AtomicWriteStage* stage) {
    AtomicWriteResult result;
    result.stage = AtomicWriteStage::Open;
    if (tempPath.empty() || targetPath.empty()) {
        result.error = ENOENT;
        return Report(result, error, stage);
    }
    const int fd = open(tempPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.error = errno;
        unlink(tempPath.c_str());
        return Report(result, error, stage);
    }
    struct stat st = {};
    mode_t permissions = 0;
    bool regular = true;
    if (fstat(fd, &st) != 0) {
        result.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        regular = false;
    } else if (TargetPermissions(targetPath, &permissions) && (result.error = KeepFileMode(fd, permissions)) != 0) {
        result.stage = AtomicWriteStage::Write;
    } else {
        result = FlushAndClose(fd, tempPath);
        if (result.stage == AtomicWriteStage::None) {
            result = PlaceAndSyncFolder(tempPath, targetPath, PlaceMode::ReplaceExisting);
        }
        return Report(result, error, stage);
    }
    close(fd);
    unlink(tempPath.c_str());
    Report(result, error, stage);
    if (!regular) {
        SetError(error, "the temporary file is not a regular file");
    }
    return false;
}

std::string AtomicTempPath(const std::string& targetPath, int attempt) {
    std::string folder;
    std::string name;
    SplitPath(targetPath, &folder, &name);
    return JoinPath(folder, TempFileName(name, getpid(), static_cast<long long>(syscall(SYS_gettid)), attempt));
}

int RemoveAbandonedTempFiles(const std::string& targetPath) {
    std::string folder;
    std::string name;
    SplitPath(targetPath, &folder, &name);
    if (name.empty()) {
        return 0;
    }
    return RemoveTempFilesOfGoneProcesses(folder, [&name](std::string_view fileName, const TempNameParts& parts) {
        return TempFileName(name, parts.pid, parts.thread, parts.attempt) == fileName;
    });
}

int RemoveAbandonedTempFilesIn(const std::string& folder, bool (*isTarget)(std::string_view targetName)) {
    return RemoveTempFilesOfGoneProcesses(
        folder, [isTarget](std::string_view, const TempNameParts& parts) { return isTarget(parts.target); });
}

namespace {

int LogRemoved(int removed, const char* logTag, const char* relation, const std::string& where) {
    if (removed > 0) {
        std::printf("%s Removed %d unfinished temporary file%s %s %s left by a write that was cut short\n", logTag,
                    removed, removed == 1 ? "" : "s", relation, PrintablePath(where).c_str());
        std::fflush(stdout);
    }
    return removed;
}

}  // namespace

int RemoveTempFilesOfThread(const std::string& folder, long long thread) {
    if (thread <= 0) {
        return 0;
    }
    return RemoveTempFilesWhere(
        folder, [thread](std::string_view, const TempNameParts& parts) { return parts.thread == thread; },
        [](long long pid) { return pid == static_cast<long long>(getpid()); });
}

int SweepAbandonedTempFiles(const std::string& targetPath, const char* logTag) {
    return LogRemoved(RemoveAbandonedTempFiles(targetPath), logTag, "of", targetPath);
}

int SweepAbandonedTempFilesIn(const std::string& folder, bool (*isTarget)(std::string_view targetName),
                              const char* logTag) {
    return LogRemoved(RemoveAbandonedTempFilesIn(folder, isTarget), logTag, "in", folder);
}

bool WriteFileAtomic(const std::string& targetPath, std::string_view bytes, std::string* error,
                     AtomicWriteStage* stage) {
    return WriteFileAtomicWith(targetPath, [bytes](int fd) { return WriteAll(fd, bytes); }, error, stage);
}

bool WriteFileAtomicWith(const std::string& targetPath, const FileContentWriter& writeContent, std::string* error,
                         AtomicWriteStage* stage) {
    return Report(CreateFileSafely(targetPath, PlaceMode::ReplaceExisting, writeContent), error, stage);
}

int WriteAllToFile(int fd, std::string_view bytes) {
    return WriteAll(fd, bytes);
}

bool WriteTextFileAtomic(const std::string& targetPath, std::string_view text) {
    return WriteFileAtomic(targetPath, text, nullptr);
}

void SetFileModeChangeForTesting(FileModeFunction change) {
    gFileMode.store(change, std::memory_order_release);
}

void SetFolderSyncForTesting(FolderSyncFunction sync) {
    gFolderSync.store(sync, std::memory_order_release);
}
