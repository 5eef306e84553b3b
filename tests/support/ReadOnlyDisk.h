#pragma once
// A read-only file system for the tests of what a home that cannot be written does: a child process in a
// private mount namespace mounts an empty tmpfs read-only at a folder and runs the test's body there, as
// SmallDisk.h does for a full disk. The body's report comes back through a pipe.

#include <sched.h>
#include <sys/mount.h>

#include <functional>
#include <string>

#include "support/SmallDisk.h"

// Mounts an empty read-only tmpfs at the existing `folder` in a child process and returns what `body`
// returns there (`mounted` false when mounting is refused here: the body did not run). The body must not
// start threads that outlive it.
inline SmallDiskRun RunOnReadOnlyDisk(const std::string& folder, const std::function<std::string()>& body) {
    const std::string text = ReportFromChild([&]() -> std::string {
        const bool mounted = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
        return mounted ? "1" + body() : "0";
    });
    SmallDiskRun run;
    if (text.empty()) return run;
    run.mounted = text[0] == '1';
    run.report = text.substr(1);
    return run;
}
