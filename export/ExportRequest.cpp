/*
 * Turns a frozen request into WAV options, words failures for the final text, and keeps written
 * files under temporary names until they are committed. A writer gets its folder from
 * CreateExportFolder or OpenExportSubfolder, a free name from TempPath, registers the finished
 * file with RecordFile and then calls Commit; without a successful Commit the guard's destructor
 * cleans up. The guard's lists hold raw descriptors, so those must stay open until the last rename
 * or removal. Failures travel through errno, which is why it is saved around cleanup calls.
 */
#include "export/ExportRequest.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "audio/SoundFileReader.h"
#include "model/AppFolders.h"
#include "model/TextHelpers.h"

float WavLoudnessTarget(int32_t lufsIndex)
{
    static const float kTargets[4] = {-14.0f, -16.0f, -18.0f, -23.0f};
    // Choices count from 1 and the table from 0: choice 3 reads entry 2, -18. Choice 0 would give
    // -14, so callers test for "none" first.
    return kTargets[ClampInt(lufsIndex - 1, 0, 3)];
}

WavExportOptions MakeWavExportOptions(const ExportRequest& request, int32_t kind)
{
    WavExportOptions options;
    options.kind = kind;
    options.applyMasterGain = true;
    options.layout = request.wavLayout;
    options.timeOffset = request.startTimecodeSeconds;
    options.exportName = request.exportName;
    if (request.wavLufsIndex > 0 && kind == 0) {
        options.lufsEnabled = true;
        options.lufsTarget = WavLoudnessTarget(request.wavLufsIndex);
    }
    options.spatialAmount = request.spatialAmount;
    options.spatialEnhanced = request.spatialEnhanced;
    return options;
}

std::string ExportErrorCause(int error)
{
    if (IsDiskFullError(error)) return "disk full";
    if (error == EFBIG) return "file too large";
    if (error == 0) return "write failed";
    return SystemErrorText(error);
}

bool IsDiskFullError(int error) { return error == ENOSPC || error == EDQUOT; }

std::string UnreadSourceCause(const std::string& path)
{
    struct stat st = {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::string();  // no sound file
    const std::string failure = SoundFileReadFailure(path);
    return failure.empty() ? std::string() : "could not be read: " + failure;
}

void NoteUnreadSource(ExportKindReport& report, int32_t index, const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    // emplace keeps the first entry of an index, so noting the same layer again does not change
    // its name.
    report.unreadSources.emplace(index, slash == std::string::npos ? path : path.substr(slash + 1));
    std::string cause = UnreadSourceCause(path);
    if (!cause.empty()) report.unreadCauses.emplace(index, std::move(cause));
}

ExportRollbackGuard::~ExportRollbackGuard()
{
    if (!committed_) {
        // Files before placed_ already carry their final names and must stay. After a failed
        // Commit the remaining temporaries are already gone, so these calls merely fail; the
        // number logged counts recorded files not placed, not successful deletions.
        for (size_t i = placed_; i < files_.size(); ++i) ::unlinkat(files_[i].folder, files_[i].temp.c_str(), 0);
        // A parent is recorded before the folders inside it, so going backwards empties it before
        // its own removal is tried.
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
            ::unlinkat(it->parent, it->name.c_str(), AT_REMOVEDIR);
        }
        std::printf("[Export] Rollback: removed %d files\n", static_cast<int>(files_.size() - placed_));
    }
    // Closed last, because the removals above work relative to these descriptors; this also runs
    // after a commit.
    for (const int fd : held_) ::close(fd);
}

int ExportRollbackGuard::HoldFolder(int fd)
{
    if (fd >= 0) held_.push_back(fd);
    return fd;
}

std::string ExportRollbackGuard::TempPath(const std::string& finalPath, int folder)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = AtomicTempPath(finalPath, attempt);
        struct stat info;
        // Only ENOENT proves a name free. Any other stat error counts as taken, and without
        // AT_SYMLINK_NOFOLLOW a dangling link would look free.
        if (::fstatat(folder, temp.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return temp;
    }
    errno = EEXIST;
    return std::string();
}

void ExportRollbackGuard::RecordFile(const std::string& finalPath, const std::string& tempPath, int folder)
{
    files_.push_back({folder, finalPath, tempPath});
}

void ExportRollbackGuard::RecordFolder(int parent, const std::string& name, const std::string& path)
{
    folders_.push_back({parent, name});
    folderPaths_.push_back(path);
}

bool ExportRollbackGuard::Commit()
{
    if (committed_) return true;
    for (size_t i = placed_; i < files_.size(); ++i) {
        const File& file = files_[i];
        // Both names are relative to the same descriptor, and the temporary sits beside its
        // target, so the rename replaces an old file in one step without copying.
        if (::renameat(file.folder, file.temp.c_str(), file.folder, file.final.c_str()) != 0) {
            const int error = errno;
            // With three files and a failure on the second, i is 1: file 0 stays in place,
            // temporaries 1 and 2 are deleted, and placed_ becomes 1.
            for (size_t j = i; j < files_.size(); ++j) ::unlinkat(files_[j].folder, files_[j].temp.c_str(), 0);
            placed_ = i;
            errno = error;
            return false;
        }
    }
    placed_ = files_.size();
    committed_ = true;
    return true;
}

namespace {

bool EndsWith(std::string_view text, std::string_view suffix)
{
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsExportFileName(std::string_view name) { return EndsWith(name, ".wav") || EndsWith(name, ".aaf"); }

}  // namespace

int RemoveAbandonedExportFiles(const std::string& folder, int fd)
{
    const int removed = RemoveAbandonedTempFilesIn(fd >= 0 ? OpenFolderPath(fd) : folder, IsExportFileName);
    if (removed > 0) {
        std::printf("[Export] removed %d files of an export that was cut off in %s\n", removed, folder.c_str());
    }
    return removed;
}

int CreateExportFolder(ExportRollbackGuard& guard, const std::string& path)
{
    std::string existing = path;
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    if (existing.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The missing folders, innermost first, down to the deepest folder of the path that exists.
    std::vector<std::string> missing;
    int fd = -1;
    for (;;) {
        // For "/a/b/c" with only "/a" present, the loop collects "c" then "b" and ends with "/a"
        // open. An error other than ENOENT ends the search, since creating folders would not cure
        // it.
        fd = OpenFolderAt(existing);
        if (fd >= 0 || errno != ENOENT) break;
        const size_t slash = existing.find_last_of('/');
        missing.push_back(existing.substr(slash == std::string::npos ? 0 : slash + 1));
        if (slash == std::string::npos) {
            existing.clear();
            existing.push_back('.');  // g++ 12 at -O3 warns (-Wrestrict) of assigning a literal here
        } else {
            existing.resize(slash == 0 ? 1 : slash);
            while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
        }
    }
    if (fd < 0) return -1;
    guard.HoldFolder(fd);
    // Root becomes an empty prefix, so appending "/" and a name gives "/x" rather than "//x".
    std::string at = existing == "/" ? std::string() : existing;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fd = OpenExportSubfolder(guard, fd, at, *it);
        // Folders made before the failure stay recorded, leaving their removal to the guard.
        if (fd < 0) return -1;
        at += "/" + *it;
    }
    return fd;
}

int OpenExportSubfolder(ExportRollbackGuard& guard, int parent, const std::string& parentPath,
                        const std::string& name)
{
    bool created = false;
    const int fd = OpenSubfolderNoFollow(parent, name, &created);
    const int error = errno;
    // Recorded even when the open failed, so a folder that was created but could not be opened is
    // still rolled back.
    if (created) guard.RecordFolder(parent, name, parentPath + "/" + name);
    if (fd < 0) {
        errno = error;
        return -1;
    }
    return guard.HoldFolder(fd);
}

std::string ExportFolderCause(const std::string& path, int error)
{
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (error == ELOOP) return FolderOpenCause(name, error);
    return "cannot create folder \"" + name + "\": " + ExportErrorCause(error);
}
