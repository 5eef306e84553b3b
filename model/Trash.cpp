#include "model/Trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "model/AppFolders.h"
#include "model/TextHelpers.h"

namespace fs = std::filesystem;

namespace {

// How many names one file may try in a trash ("name", "name.2", ... "name.1000").
constexpr int kMaxTrashNames = 1000;

// A trash folder and how its info files name the original: the home trash by absolute path, a top
// folder's trash relative to that folder.
struct TrashFolder {
    std::string root;
    std::string relativeTo;  // empty: absolute paths
};

// Whether a trash folder can take files: Trashed when it can, NoTrash when there is none and none can be
// made, Failed (with `reason`) when one is there but unfit, or could not be made for want of space.
struct TrashCheck {
    TrashOutcome outcome = TrashOutcome::Trashed;
    std::string reason;
};

TrashCheck Refused(std::string reason) {
    return {TrashOutcome::Failed, std::move(reason)};
}

// The reason for an error number as it follows a colon in a message.
std::string ReasonText(int error) {
    if (error == ENOSPC) return "no space left on the device";
    return SystemErrorText(error);
}

bool DiskIsFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// `path` is a real folder, made (mode 0700) when nothing is there. A folder that cannot be made is no
// trash (NoTrash) when `mayBeAbsent`, unless the disk is full: a full disk never counts as "no trash".
TrashCheck EnsureFolder(const std::string& path, bool mayBeAbsent) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        if (DiskIsFull(error)) return Refused(ReasonText(error));
        if (mayBeAbsent) return {TrashOutcome::NoTrash, {}};
        return Refused(PrintablePath(path) + " cannot be made: " + ReasonText(error));
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Refused(ReasonText(errno));
    if (S_ISLNK(st.st_mode)) return Refused(PrintablePath(path) + " is a link, not a folder");
    if (!S_ISDIR(st.st_mode)) return Refused(PrintablePath(path) + " is not a folder");
    return {};
}

TrashCheck EnsureSubfolders(const std::string& root) {
    TrashCheck check = EnsureFolder(root + "/files", false);
    if (check.outcome == TrashOutcome::Trashed) check = EnsureFolder(root + "/info", false);
    return check;
}

// The root folder (which may be absent and then is no trash) and its files/ and info/ folders.
TrashCheck EnsureTrashFolder(const std::string& root) {
    TrashCheck check = EnsureFolder(root, true);
    return check.outcome == TrashOutcome::Trashed ? EnsureSubfolders(root) : check;
}

// A folder of this user's alone: a real folder (not a link), owned by the user, mode 0700.
bool IsOwnPrivateFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
           (st.st_mode & 07777) == 0700;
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
// sticky folder (not a link) and "<uid>" there is this user's own private folder (made when absent),
// else "<top>/.Trash-<uid>", which must be a folder of this user's (not a link). `root` gets the one
// that passes.
TrashCheck TopFolderTrash(const std::string& top, std::string* root) {
    const std::string base = top == "/" ? std::string() : top;
    const std::string uid = std::to_string(getuid());
    const std::string shared = base + "/.Trash";
    struct stat st {};
    if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
        const std::string mine = shared + "/" + uid;
        mkdir(mine.c_str(), 0700);  // an existing one is checked as it is
        if (IsOwnPrivateFolder(mine)) {
            *root = mine;
            return EnsureSubfolders(mine);
        }
        std::fprintf(stderr, "[Trash] %s is not this user's own private folder: not used\n", mine.c_str());
    }
    const std::string own = base + "/.Trash-" + uid;
    TrashCheck check = EnsureFolder(own, true);
    if (check.outcome != TrashOutcome::Trashed) return check;
    if (lstat(own.c_str(), &st) != 0) return Refused(ReasonText(errno));
    if (st.st_uid != getuid()) return Refused(PrintablePath(own) + " belongs to another user");
    *root = own;
    return EnsureSubfolders(own);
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

bool IsTrashInfoName(std::string_view name) {
    return name.ends_with(".trashinfo");
}

// Claims a name in `trash` with its info file and renames the file into files/. A failure is Failed
// with the reason; the file then stays where it was and no info file of this attempt is left.
TrashResult MoveInto(const std::string& path, const TrashFolder& trash) {
    TrashResult result;
    const std::string base = fs::path(path).filename().string();
    const std::string info = InfoText(path, trash);
    for (int attempt = 1; attempt <= kMaxTrashNames; ++attempt) {
        const std::string name = attempt == 1 ? base : base + "." + std::to_string(attempt);
        const std::string infoPath = trash.root + "/info/" + name + ".trashinfo";
        const std::string filePath = trash.root + "/files/" + name;
        struct stat st {};
        if (lstat(infoPath.c_str(), &st) == 0 || lstat(filePath.c_str(), &st) == 0) continue;  // taken
        // The info file is written whole beside its name and put there only when nothing is: a name
        // taken (or a link planted there) moves on to the next one, and a kill leaves no half info file.
        const AtomicWriteResult claimed =
            CreateFileSafely(infoPath, PlaceMode::NeverReplace, [&info](int fd) { return WriteAllToFile(fd, info); });
        if (!claimed.Placed()) {
            if (claimed.stage == AtomicWriteStage::Rename && claimed.error == EEXIST) continue;
            result.error = ReasonText(claimed.error);
            return result;
        }
        if (lstat(filePath.c_str(), &st) == 0) {  // a file put there meanwhile keeps its name
            unlink(infoPath.c_str());
            continue;
        }
        if (rename(path.c_str(), filePath.c_str()) == 0) {
            result.outcome = TrashOutcome::Trashed;
            result.trashedPath = filePath;
            return result;
        }
        const int error = errno;
        unlink(infoPath.c_str());
        result.outcome = error == ENOENT ? TrashOutcome::Gone : TrashOutcome::Failed;
        result.error = error == EXDEV ? "the trash is on another file system" : ReasonText(error);
        if (result.outcome == TrashOutcome::Gone) result.error.clear();
        return result;
    }
    result.error = "every name for it in the trash is taken";
    return result;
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
            result.error = ReasonText(errno);
        }
        return result;
    }

    TrashFolder trash;
    TrashCheck check;
    const std::string home = HomeTrashFolder();
    dev_t homeDevice = 0;
    if (!home.empty() && NearestDeviceOf(home, &homeDevice) && homeDevice == file.st_dev) {
        // The home trash serves its own file system.
        std::error_code made;
        fs::create_directories(ParentFolder(home), made);
        trash.root = home;
        check = made && DiskIsFull(made.value()) ? Refused(ReasonText(made.value())) : EnsureTrashFolder(home);
    } else {
        trash.relativeTo = TopFolderOf(fs::path(path).parent_path(), file.st_dev);
        check = TopFolderTrash(trash.relativeTo, &trash.root);
    }
    if (check.outcome != TrashOutcome::Trashed) {
        result.outcome = check.outcome;
        result.error = std::move(check.reason);
        if (result.outcome == TrashOutcome::Failed) {
            std::fprintf(stderr, "[Trash] no trash could take %s: %s\n", path.c_str(), result.error.c_str());
        }
        return result;
    }
    // Info files that writes cut short by a kill left behind (never one of a running process).
    SweepAbandonedTempFilesIn(trash.root + "/info", IsTrashInfoName, "[Trash]");
    result = MoveInto(path, trash);
    if (result.outcome == TrashOutcome::Failed) {
        std::fprintf(stderr, "[Trash] %s could not take %s: %s\n", trash.root.c_str(), path.c_str(),
                     result.error.c_str());
    }
    return result;
}

TrashResult DeleteForGood(const std::string& path) {
    TrashResult result;
    if (unlink(path.c_str()) == 0) {
        result.outcome = TrashOutcome::Deleted;
    } else if (errno == ENOENT) {
        result.outcome = TrashOutcome::Gone;
    } else {
        result.error = ReasonText(errno);
    }
    return result;
}
