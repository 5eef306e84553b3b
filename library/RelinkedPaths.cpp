#include "library/RelinkedPaths.h"

#include <mutex>

#include "library/FileIdentity.h"
#include "model/Project.h"

namespace {

void Relink(FileIdentityCache& cache, const std::string& id, std::string& path) {
    if (id.empty()) return;
    std::string current = PathForFileId(cache, id);
    if (!current.empty() && current != path) path = std::move(current);
}

void RelinkEvent(FileIdentityCache& cache, Event& event) {
    for (size_t i = 0; i < event.pinnedFiles.size() && i < event.pinnedFileIds.size(); ++i) {
        Relink(cache, event.pinnedFileIds[i], event.pinnedFiles[i]);
    }
    if (!event.pinnedFileId.empty() && !event.pinnedFile.empty()) {
        std::string path(event.pinnedFile.view());
        Relink(cache, event.pinnedFileId, path);
        // A current path too long for the field keeps the stored one.
        if (path != event.pinnedFile.view()) SetEventPinnedFile(event, path, nullptr);
    }
    for (Event& source : event.bounceSource) RelinkEvent(cache, source);
}

}  // namespace

void ApplyRelinkedPaths(Project& project) {
    FileIdentityCache& cache = GetFileIdentityCache();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    for (LayerResult& layer : project.results) {
        Relink(cache, layer.fileId, layer.filepath);
        for (AlloySource* source : {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv}) {
            Relink(cache, source->fileId, source->filepath);
        }
    }
    for (Event& event : project.events) RelinkEvent(cache, event);
    for (size_t j = 0; j < project.bannedFiles.size() && j < project.bannedFileIds.size(); ++j) {
        Relink(cache, project.bannedFileIds[j], project.bannedFiles[j]);
    }
}
