#include "export/ExportRequest.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "model/AppFolders.h"
#include "model/TextHelpers.h"

float WavLoudnessTarget(int32_t lufsIndex)
{
    static const float kTargets[4] = {-14.0f, -16.0f, -18.0f, -23.0f};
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
    if (error == 0) return "write failed";
    return std::strerror(error);
}

bool IsDiskFullError(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

ExportRollbackGuard::~ExportRollbackGuard()
{
    if (committed_) return;
    for (size_t i = placed_; i < temps_.size(); ++i) ::unlink(temps_[i].c_str());
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
    std::printf("[Export] Rollback: removed %d files\n", static_cast<int>(files_.size() - placed_));
}

std::string ExportRollbackGuard::TempPath(const std::string& finalPath)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = AtomicTempPath(finalPath, attempt);
        struct stat info;
        if (::lstat(temp.c_str(), &info) != 0 && errno == ENOENT) return temp;
    }
    errno = EEXIST;
    return std::string();
}

void ExportRollbackGuard::RecordFile(const std::string& finalPath, const std::string& tempPath)
{
    files_.push_back(finalPath);
    temps_.push_back(tempPath);
}

void ExportRollbackGuard::RecordFolder(const std::string& path) { folders_.push_back(path); }

bool ExportRollbackGuard::Commit()
{
    if (committed_) return true;
    for (size_t i = placed_; i < files_.size(); ++i) {
        if (std::rename(temps_[i].c_str(), files_[i].c_str()) != 0) {
            const int error = errno;
            for (size_t j = i; j < files_.size(); ++j) ::unlink(temps_[j].c_str());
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
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsExportFileName(std::string_view name) { return EndsWith(name, ".wav") || EndsWith(name, ".aaf"); }

}  // namespace

int RemoveAbandonedExportFiles(const std::string& folder)
{
    const int removed = RemoveAbandonedTempFilesIn(folder, IsExportFileName);
    if (removed > 0) {
        std::printf("[Export] removed %d files of an export that was cut off in %s\n", removed, folder.c_str());
    }
    return removed;
}

bool CreateExportFolder(ExportRollbackGuard& guard, const std::string& path)
{
    if (path.empty()) return false;
    // The missing folders from the innermost outward, then created outermost first.
    std::vector<std::string> missing;
    std::filesystem::path folder(path);
    struct stat info;
    while (!folder.empty() && ::stat(folder.c_str(), &info) != 0) {
        missing.push_back(folder.string());
        const std::filesystem::path parent = folder.parent_path();
        if (parent == folder) break;
        folder = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            guard.RecordFolder(*it);
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
