#include "model/Trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/AppFolders.h"
#include "model/TextHelpers.h"

namespace fs = std::filesystem;

namespace {

// A trash folder and how its info files name the original: the home trash by absolute path, a top
// folder's trash relative to that folder.
struct TrashFolder {
    std::string root;
    std::string relativeTo;  // empty: absolute paths
};

// The folder exists (made 0700 when it did not) and is a real folder, not a link.
bool EnsureFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EnsureTrashFolder(const std::string& root) {
    return EnsureFolder(root) && EnsureFolder(root + "/files") && EnsureFolder(root + "/info");
}

bool DeviceOf(const std::string& path, dev_t* device) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    *device = st.st_dev;
    return true;
}

// The device of `path`, or of the nearest folder above it that exists.
bool NearestDeviceOf(const std::string& path, dev_t* device) {
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
        if (DeviceOf(at.string(), device)) return true;
        if (at.parent_path() == at) break;
    }
    return false;
}

// The top folder of the file system that holds `folder` (its mount point): the last folder upwards on
// the same device.
std::string TopFolderOf(const fs::path& folder, dev_t device) {
    fs::path top = folder;
    while (top.has_parent_path() && top.parent_path() != top) {
        dev_t parentDevice = 0;
        if (!DeviceOf(top.parent_path().string(), &parentDevice) || parentDevice != device) break;
        top = top.parent_path();
    }
    return top.string();
}

// The top folder's trash for this user: "<top>/.Trash/<uid>" when the administrator made ".Trash" a
// sticky folder (not a link), else "<top>/.Trash-<uid>". Empty when neither can be used.
std::string TopFolderTrash(const std::string& top) {
    const std::string base = top == "/" ? std::string() : top;
    const std::string uid = std::to_string(getuid());
    const std::string shared = base + "/.Trash";
    struct stat st {};
    if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
        const std::string mine = shared + "/" + uid;
        if (EnsureTrashFolder(mine)) return mine;
    }
    const std::string own = base + "/.Trash-" + uid;
    if (EnsureTrashFolder(own) && lstat(own.c_str(), &st) == 0 && st.st_uid == getuid()) return own;
    return {};
}

std::string InfoText(const std::string& originalPath, const TrashFolder& trash) {
    std::string recorded = originalPath;
    if (!trash.relativeTo.empty() && trash.relativeTo != "/") {
        recorded = originalPath.substr(trash.relativeTo.size() + 1);
    } else if (trash.relativeTo == "/") {
        recorded = originalPath.substr(1);
    }
    char date[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (localtime_r(&now, &local) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    return "[Trash Info]\nPath=" + PercentEncodePath(recorded) + "\nDeletionDate=" + date + "\n";
}

enum class MoveStep { Moved, WrongDevice, Failed };

// Claims a name in `trash` with its info file and renames the file into files/. `error` gets the errno
// of a failure.
MoveStep MoveInto(const std::string& path, const TrashFolder& trash, std::string* trashedPath, int* error) {
    const std::string base = fs::path(path).filename().string();
    const std::string info = InfoText(path, trash);
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const std::string name = attempt == 1 ? base : base + "." + std::to_string(attempt);
        const std::string infoPath = trash.root + "/info/" + name + ".trashinfo";
        const std::string filePath = trash.root + "/files/" + name;
        // The info file is written whole beside its name and put there only when nothing is: a name
        // taken (or a link planted there) moves on to the next one, and a kill leaves no half info file.
        const AtomicWriteResult claimed =
            CreateFileSafely(infoPath, PlaceMode::NeverReplace, [&info](int fd) { return WriteAllToFile(fd, info); });
        if (!claimed.Placed()) {
            if (claimed.stage == AtomicWriteStage::Rename && claimed.error == EEXIST) continue;
            *error = claimed.error;
            return MoveStep::Failed;
        }
        struct stat st {};
        if (lstat(filePath.c_str(), &st) == 0) {  // a file left without its info file keeps its name
            unlink(infoPath.c_str());
            continue;
        }
        if (rename(path.c_str(), filePath.c_str()) == 0) {
            *trashedPath = filePath;
            return MoveStep::Moved;
        }
        *error = errno;
        unlink(infoPath.c_str());
        return *error == EXDEV ? MoveStep::WrongDevice : MoveStep::Failed;
    }
    *error = EEXIST;
    return MoveStep::Failed;
}

}  // namespace

std::string HomeTrashFolder() {
    const std::string appData = GetAppDataDir();
    return appData.empty() ? std::string() : ParentFolder(appData) + "/Trash";
}

TrashResult MoveToTrash(const std::string& givenPath) {
    TrashResult result;
    std::error_code ignored;
    const std::string path = fs::absolute(givenPath, ignored).lexically_normal().string();
    struct stat file {};
    if (lstat(path.c_str(), &file) != 0) {
        if (errno == ENOENT) {
            result.outcome = TrashOutcome::Gone;
        } else {
            result.error = SystemErrorText(errno);
        }
        return result;
    }

    std::vector<TrashFolder> trashes;
    const std::string home = HomeTrashFolder();
    dev_t homeDevice = 0;
    if (!home.empty() && NearestDeviceOf(home, &homeDevice) && homeDevice == file.st_dev) {
        // The home trash serves its own file system; when it cannot be made there is no trash.
        fs::create_directories(ParentFolder(home), ignored);
        if (EnsureTrashFolder(home)) trashes.push_back({home, {}});
    } else {
        const std::string top = TopFolderOf(fs::path(path).parent_path(), file.st_dev);
        const std::string own = TopFolderTrash(top);
        if (!own.empty()) trashes.push_back({own, top});
    }
    for (const TrashFolder& trash : trashes) {
        int error = 0;
        const MoveStep step = MoveInto(path, trash, &result.trashedPath, &error);
        if (step == MoveStep::Moved) {
            result.outcome = TrashOutcome::Trashed;
            return result;
        }
        if (step == MoveStep::Failed && error != EACCES && error != EROFS && error != ENOSPC && error != EEXIST) {
            result.error = SystemErrorText(error);
            return result;
        }
        std::fprintf(stderr, "[Trash] %s could not take %s: %s\n", trash.root.c_str(), path.c_str(),
                     SystemErrorText(error).c_str());
    }

    // No trash on the file's own file system: it goes for good.
    if (unlink(path.c_str()) == 0) {
        result.outcome = TrashOutcome::Deleted;
    } else if (errno == ENOENT) {
        result.outcome = TrashOutcome::Gone;
    } else {
        result.error = SystemErrorText(errno);
    }
    return result;
}
