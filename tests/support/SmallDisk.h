#pragma once
// A small disk for the tests of what a full disk does: a child process in a private mount namespace
// mounts a small tmpfs at a folder (the tests run as root; the mount goes with the child) and runs the
// test's body there. The body's report comes back to the test through a pipe.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

struct SmallDiskRun {
    bool mounted = false;  // false: mounting was refused here, and the body did not run
    std::string report;    // what the body returned
};

// Runs `child` in a forked child process and returns the text it returned there (empty, with a failure
// noted, when the child could not be started or did not finish). The child must not start threads that
// outlive it.
inline std::string ReportFromChild(const std::function<std::string()>& child) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        const std::string report = child();
        size_t sent = 0;
        while (sent < report.size()) {
            const ssize_t n = write(pipeFds[1], report.data() + sent, report.size() - sent);
            if (n <= 0) _exit(1);
            sent += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        ADD_FAILURE() << "no fork";
        return {};
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not finish";
    return text;
}

// Mounts a tmpfs of `size` (as mount(8) spells it: "256k") at the existing `folder` in a private mount
// namespace of the calling (child) process; false when that is refused here.
inline bool MountSmallDisk(const std::string& folder, const char* size) {
    const std::string options = std::string("size=") + size;
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Mounts a tmpfs of `size` at the existing `folder` in a child process and returns what `body` returns
// there. The body runs with the mount in place and must not start threads that outlive it.
inline SmallDiskRun RunOnSmallDisk(const std::string& folder, const char* size, const std::function<std::string()>& body) {
    const std::string text =
        ReportFromChild([&]() -> std::string { return MountSmallDisk(folder, size) ? "1" + body() : "0"; });
    SmallDiskRun run;
    if (text.empty()) return run;
    run.mounted = text[0] == '1';
    run.report = text.substr(1);
    return run;
}

// Writes `path` until the disk takes no more; true when the write stopped at ENOSPC.
inline bool FillDisk(const std::string& path) {
    // A name of its own: never an existing file, nor one reached through a link.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> chunk(64 * 1024, 'x');
    int error = 0;
    for (;;) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
    }
    close(fd);
    return error == ENOSPC;
}
