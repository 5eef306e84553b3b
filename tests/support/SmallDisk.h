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

// Mounts a tmpfs of `size` (as mount(8) spells it: "256k") at the existing `folder` in a child process and
// returns what `body` returns there. The body runs with the mount in place and must not start threads
// that outlive it.
inline SmallDiskRun RunOnSmallDisk(const std::string& folder, const char* size, const std::function<std::string()>& body) {
    SmallDiskRun run;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string report;
        const std::string options = std::string("size=") + size;
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            report = "0";
        } else {
            report = "1" + body();
        }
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
        return run;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not finish";
    if (text.empty()) return run;
    run.mounted = text[0] == '1';
    run.report = text.substr(1);
    return run;
}

// Writes `path` until the disk takes no more; true when the write stopped at ENOSPC.
inline bool FillDisk(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
