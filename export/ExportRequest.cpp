#include "export/ExportRequest.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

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

ExportRollbackGuard::~ExportRollbackGuard()
{
    if (committed_) return;
    for (size_t i = placed_; i < files_.size(); ++i) ::unlink(PartPath(files_[i]).c_str());
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
    std::printf("[Export] Rollback: removed %d files\n", static_cast<int>(files_.size() - placed_));
}

std::string ExportRollbackGuard::PartPath(const std::string& finalPath) { return finalPath + ".part"; }

void ExportRollbackGuard::RecordFile(const std::string& finalPath) { files_.push_back(finalPath); }

void ExportRollbackGuard::RecordFolder(const std::string& path) { folders_.push_back(path); }

bool ExportRollbackGuard::Commit()
{
    if (committed_) return true;
    for (size_t i = placed_; i < files_.size(); ++i) {
        if (std::rename(PartPath(files_[i]).c_str(), files_[i].c_str()) != 0) {
            for (size_t j = i; j < files_.size(); ++j) ::unlink(PartPath(files_[j]).c_str());
            placed_ = i;
            return false;
        }
    }
    placed_ = files_.size();
    committed_ = true;
    return true;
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
