/*
 * Starts programs with posix_spawnp and collects their exit status. Both public functions go
 * through Spawn; RunProcess then drains a pipe to its end before it waits for the child, while
 * StartProcess leaves the waiting to a detached thread.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace {

// The pointers refer into `args`, which must outlive the result unchanged; the closing null is
// what ends an argument vector.
std::vector<char*> ArgumentPointers(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int WaitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Spawns with stdin from /dev/null and, when outputFd >= 0, stdout on that descriptor.
bool Spawn(const std::vector<std::string>& args, int outputFd, pid_t* pid) {
    if (args.empty() || args[0].empty()) return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicate on stdout does not inherit close-on-exec, so it survives into the program
    // while the original descriptor closes.
    if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    std::vector<char*> argv = ArgumentPointers(args);
    const int rc = posix_spawnp(pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

}  // namespace

ProcessOutput RunProcess(const std::vector<std::string>& args, size_t maxOutput) {
    ProcessOutput result;
    int fds[2];
    // Close-on-exec, so neither end leaks into the child except as the stdout it is given.
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    pid_t pid = -1;
    const bool started = Spawn(args, fds[1], &pid);
    // The parent's copy of the write end must go, or the read loop would never see the end of the
    // output.
    close(fds[1]);
    if (!started) {
        close(fds[0]);
        return result;
    }
    result.started = true;

    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit keep reading and drop it, so the child never blocks on a full pipe.
        const size_t room = maxOutput - std::min(maxOutput, result.standardOutput.size());
        // With 100 bytes of room left and 4096 read, 100 are kept; at the limit `room` is 0 and
        // nothing is added.
        result.standardOutput.append(buffer, std::min(room, static_cast<size_t>(n)));
    }
    close(fds[0]);
    result.exitCode = WaitForExit(pid);
    return result;
}

bool StartProcess(const std::vector<std::string>& args) {
    pid_t pid = -1;
    if (!Spawn(args, -1, &pid)) return false;
    std::thread([pid] { WaitForExit(pid); }).detach();
    return true;
}
