#pragma once
// A real FAT32 file system for the tests of what users' sticks do: a fresh image made with mkfs.vfat and
// mounted at a folder through the FUSE driver fusefat (the kernel here may have no vfat driver), in a
// private mount namespace of a child process (the tests run as root; the mount goes with the child). Like
// the sticks it stands for, it takes names that differ only in case for one, refuses * ? " < > | : \ in
// names, and keeps no permission bits (setting them fails with ENOSYS). The body's report comes back to
// the test through a pipe (ReportFromChild).

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/SmallDisk.h"

struct FatDiskRun {
    bool mounted = false;  // false: no FAT file system could be mounted here, and the body did not run
    std::string report;    // what the body returned
};

// Makes a FAT32 image of `megabytes` at `image` and mounts it read-write at the existing, empty `folder`
// in a private mount namespace of the calling (child) process; false when any of that is refused here.
inline bool MountFatDisk(const std::string& image, const std::string& folder, int megabytes) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string make = "truncate -s " + std::to_string(megabytes) + "M '" + image + "' && mkfs.vfat -F 32 '" +
                             image + "' >/dev/null 2>&1";
    // fusefat answers only once the file system is mounted, then serves it from the background.
    const std::string mountIt = "fusefat -o rw+ '" + image + "' '" + folder + "' >/dev/null 2>&1";
    return std::system(make.c_str()) == 0 && std::system(mountIt.c_str()) == 0;
}

// Unmounts what MountFatDisk mounted; its driver then ends.
inline void UnmountFatDisk(const std::string& folder) {
    const std::string command = "fusermount -u '" + folder + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::printf("could not unmount the FAT disk at %s\n", folder.c_str());
}

// Runs `body` in a child process with a fresh FAT32 disk mounted at the existing, empty `folder` (its image
// at `image`, outside `folder`) and returns what `body` returned there. The body must not start threads
// that outlive it.
inline FatDiskRun RunOnFatDisk(const std::string& image, const std::string& folder, int megabytes,
                               const std::function<std::string()>& body) {
    const std::string text = ReportFromChild([&]() -> std::string {
        if (!MountFatDisk(image, folder, megabytes)) return "0";
        const std::string report = body();
        UnmountFatDisk(folder);
        return "1" + report;
    });
    FatDiskRun run;
    if (text.empty()) return run;
    run.mounted = text[0] == '1';
    run.report = text.substr(1);
    return run;
}
