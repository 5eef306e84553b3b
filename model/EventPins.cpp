/*
 * Keeps lists of sound files and their identities aligned by position, for an event's pins, a
 * Bed's files and the project's bans. Adding first resizes the identity list to the path list, so
 * the new pair lands at the same index, and removing erases from both. A Bed has two more parallel
 * lists, for loop and weight, which grow together with the paths.
 */
#include "model/EventPins.h"

#include <algorithm>

#include "builder/RenderCache.h"
#include "library/FileIdentity.h"
#include "library/LibraryRecords.h"
#include "library/SourceWeights.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

namespace {

// The reference's own identity wins; the file itself is looked up only when the reference carries
// none.
std::string IdentityFor(const std::string& path, const FileRef& ref) {
    if (!ref.id.empty()) {
        return ref.id;
    }
    return IdentifyFile(GetFileIdentityCache(), path).id;
}

// Removes every entry equal to `path` from `paths`, walking from the back, with the entry at the same
// position of `ids` when that list is long enough.
void EraseParallel(std::vector<std::string>& paths, std::vector<std::string>& ids, const std::string& path) {
    // Going backwards, an erase shifts only entries already visited. Paths {a, b, a} with ids {1,
    // 2} and path a end as {b} and {2}: the last a has no id to erase.
    for (std::size_t i = paths.size(); i-- > 0;) {
        if (paths[i] != path) {
            continue;
        }
        paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < ids.size()) {
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

}  // namespace

void PinEventFile(Event& event, const std::string& path, const FileRef& ref) {
    if (!EventHasPin(event, path)) {
        // Entry i of the identities belongs to entry i of the paths: pad first when an older file left
        // the identity list short.
        event.pinnedFileIds.resize(event.pinnedFiles.size());
        event.pinnedFiles.push_back(path);
        event.pinnedFileIds.push_back(IdentityFor(path, ref));
    }
    // Outside the check above, so the flag is also brought in line when the path was already
    // pinned.
    event.hasPins = !event.pinnedFiles.empty();
}

void UnpinEventFile(Event& event, const std::string& path) {
    EraseParallel(event.pinnedFiles, event.pinnedFileIds, path);
    event.hasPins = !event.pinnedFiles.empty();
}

int32_t SetBedFiles(Project& project, int32_t eventIndex, const std::vector<std::string>& paths,
                    const std::vector<LibraryIndex>* libraries) {
    if (eventIndex < 0 || eventIndex >= static_cast<int32_t>(project.events.size())) {
        return 0;
    }
    Event& bed = project.events[static_cast<std::size_t>(eventIndex)];
    if (bed.shape != kKindBed) {
        return 0;
    }
    // The path list sets the length. The other three are padded or cut to it before anything is
    // appended, even when no paths are given; a padded weight of -1 means not measured yet.
    const std::size_t count = bed.pinnedFiles.size();
    bed.pinnedFileIds.resize(count);
    bed.bedLayerLoop.resize(count, 0);
    bed.bedLayerWeight.resize(count, -1.0f);
    if (paths.empty()) {
        return 0;
    }
    FileIdentityCache& cache = GetFileIdentityCache();
    int32_t added = 0;
    for (const std::string& path : paths) {
        if (path.empty()) {
            continue;
        }
        std::string id;
        uint64_t hash = 0;
        uint64_t size = 0;
        // A file that cannot be hashed is still added, with an empty identity.
        if (ComputeQuickFileHash(path, &hash, &size)) {
            id = IdentifyFileWithHash(cache, path, hash, size).id;
        }
        bool duplicate = false;
        // The list includes files added earlier in this call, so repeats within `paths` are caught
        // too. Empty identities are not compared, otherwise two unreadable files would count as
        // the same one.
        for (std::size_t i = 0; i < bed.pinnedFiles.size() && !duplicate; ++i) {
            duplicate = bed.pinnedFiles[i] == path || (!id.empty() && bed.pinnedFileIds[i] == id);
        }
        if (duplicate) {
            continue;
        }
        bed.pinnedFiles.push_back(path);
        bed.pinnedFileIds.push_back(id);
        bed.bedLayerLoop.push_back(0);
        bed.bedLayerWeight.push_back(GetSourceWeight(path, id, libraries));  // -1: measured later
        ++added;
    }
    if (added > 0) {
        LoadBedEventResults(project, eventIndex);  // also sets hasPins
    }
    return added;
}

void BanProjectFile(Project& project, const std::string& path, const FileRef& ref) {
    if (!ProjectIsBanned(project, path)) {
        project.bannedFileIds.resize(project.bannedFiles.size());
        project.bannedFiles.push_back(path);
        project.bannedFileIds.push_back(IdentityFor(path, ref));
    }
    // Runs even when the path was already banned, so banning again mutes layers that were added or
    // unmuted since.
    for (LayerResult& layer : project.results) {
        if (layer.filepath == path) {
            layer.muted = true;
        }
    }
}

void UnbanFile(Project& project, const std::string& path) {
    EraseParallel(project.bannedFiles, project.bannedFileIds, path);
}
