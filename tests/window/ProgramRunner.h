#pragma once
// Starting the real program (or a helper tool such as xdotool) as a child process from a window test:
// environment changes, its output, its exit status.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

struct ChildProcess {
    pid_t pid = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};

// Starts `args` (args[0] looked up on PATH when it has no slash) with the current environment minus the
// variables in `unset` and with `set` (NAME=value entries) added; stdout and stderr go to pipes, or to
// /dev/null when `captureOutput` is off.
inline ChildProcess StartChild(const std::vector<std::string>& args, const std::vector<std::string>& unset = {},
                               const std::vector<std::string>& set = {}, bool captureOutput = true) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool drop = false;
        for (const auto& name : unset) drop = drop || entry.rfind(name + "=", 0) == 0;
        for (const auto& added : set) drop = drop || entry.rfind(added.substr(0, added.find('=') + 1), 0) == 0;
        if (!drop) env.push_back(entry);
    }
    for (const auto& added : set) env.push_back(added);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    ChildProcess child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (captureOutput) {
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    const int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    EXPECT_EQ(rc, 0) << "cannot start " << args[0];
    if (rc != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (captureOutput) {
        close(out[1]);
        close(err[1]);
        child.stdoutFd = out[0];
        child.stderrFd = err[0];
    }
    return child;
}

// The program under test.
inline ChildProcess StartProgram(const std::vector<std::string>& unset = {}, const std::vector<std::string>& set = {}) {
    return StartChild({QV_PROGRAM_PATH}, unset, set);
}

inline std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Reads the child's output until `marker` appears or the output ends.
inline bool WaitForLine(int fd, const std::string& marker) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        if (text.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Waits up to `seconds` for the child to end; returns its wait status or -1 on time-out (the child is killed).
inline int WaitForExit(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Runs a tool to its end and returns its exit code (-1 when it could not run or did not end in 20 s).
inline int RunTool(const std::vector<std::string>& args) {
    ChildProcess child = StartChild(args, {}, {}, false);
    if (child.pid <= 0) return -1;
    const int status = WaitForExit(child.pid, 20);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
