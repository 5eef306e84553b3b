#pragma once
// A private X server for one test: Xvfb with a screen size of the test's choosing, optionally managed by
// a window manager (openbox), and the test's DISPLAY pointed at it while the program's window is started
// in the test process. The server and the window manager end with the object.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window/ProgramRunner.h"

class PrivateDisplay {
public:
    // Starts Xvfb with one screen of width x height pixels; Xvfb picks a free display number itself.
    PrivateDisplay(int width, int height) {
        int pipeFds[2] = {-1, -1};
        if (pipe(pipeFds) != 0) {
            error_ = "no pipe";
            return;
        }
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                         "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The read end goes first: it may itself be descriptor 3.
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&server_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        if (rc != 0) {
            server_ = -1;
            close(pipeFds[0]);
            error_ = "cannot start Xvfb";
            return;
        }
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        pollfd waitFor = {pipeFds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
            if (poll(&waitFor, 1, 200) <= 0) continue;
            char buffer[16];
            const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
        }
        close(pipeFds[0]);
        if (number.empty() || number.find('\n') == std::string::npos) {
            error_ = "Xvfb did not start";
            return;
        }
        name_ = ":" + number.substr(0, number.find('\n'));
    }

    ~PrivateDisplay() {
        Stop(windowManager_);
        Stop(server_);
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    bool Ok() const { return !name_.empty(); }
    const std::string& Error() const { return error_; }
    const std::string& Name() const { return name_; }

    // Starts openbox on the display and waits until it manages windows: it then names its check window
    // on the root window (_NET_SUPPORTING_WM_CHECK).
    bool StartWindowManager() {
        ChildProcess wm = StartChild({"openbox"}, {}, {"DISPLAY=" + name_}, false);
        if (wm.pid <= 0) return false;
        windowManager_ = wm.pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Runs a tool on this display to its end; its exit code, -1 when it could not run or did not end.
    int Run(const std::vector<std::string>& args) const {
        ChildProcess child = StartChild(args, {}, {"DISPLAY=" + name_}, false);
        if (child.pid <= 0) return -1;
        const int status = WaitForExit(child.pid, 20);
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs a tool on this display and returns what it wrote to its standard output.
    std::string Output(const std::vector<std::string>& args) const {
        ChildProcess child = StartChild(args, {}, {"DISPLAY=" + name_});
        if (child.pid <= 0) return std::string();
        close(child.stderrFd);
        const std::string text = ReadAll(child.stdoutFd);
        WaitForExit(child.pid, 20);
        return text;
    }

    // Ends the X server at once (SIGKILL), as its crash would: every client loses its connection.
    void KillServer() {
        if (server_ <= 0) return;
        kill(server_, SIGKILL);
        waitpid(server_, nullptr, 0);
        server_ = -1;
    }

private:
    static void Stop(pid_t& pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        WaitForExit(pid, 10);  // kills it when it does not end
        pid = -1;
    }

    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    std::string name_;
    std::string error_;
};

// Points DISPLAY at `name` while it lives; the previous value comes back afterwards.
class DisplayScope {
public:
    explicit DisplayScope(const std::string& name) {
        if (const char* old = std::getenv("DISPLAY")) previous_ = old;
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~DisplayScope() {
        if (previous_) {
            setenv("DISPLAY", previous_->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }
    DisplayScope(const DisplayScope&) = delete;
    DisplayScope& operator=(const DisplayScope&) = delete;

private:
    std::optional<std::string> previous_;
};
