// Displays that answer but cannot show the window are named by what they lack; only a display that
// cannot be reached gets the hint to set DISPLAY. Each case runs its own Xvfb with the screen it needs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>

#include "platform/DisplayCheck.h"
#include "platform/MainWindow.h"
#include "support/SmallDisk.h"

namespace {

// An Xvfb of its own with the arguments given after the display set-up; empty name when it did not start.
class OwnXvfb {
public:
    explicit OwnXvfb(const std::vector<std::string>& screenArgs) {
        int fds[2] = {-1, -1};
        if (pipe(fds) != 0) return;
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp"};
        args.insert(args.end(), screenArgs.begin(), screenArgs.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&server_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            server_ = -1;
            close(fds[0]);
            return;
        }
        std::string number;
        pollfd ready = {fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
            if (poll(&ready, 1, 200) <= 0) continue;
            char buffer[16];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
    }
    ~OwnXvfb() {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
    }
    OwnXvfb(const OwnXvfb&) = delete;
    OwnXvfb& operator=(const OwnXvfb&) = delete;
    const std::string& name() const { return name_; }

private:
    pid_t server_ = -1;
    std::string name_;
};

// CreateMainWindow's message on `display`, in a child process of its own (SDL's video stays untouched here).
std::string WindowFailureOn(const std::string& display) {
    return ReportFromChild([&]() -> std::string {
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("SDL_VIDEODRIVER");
        unsetenv("WAYLAND_DISPLAY");
        std::string error;
        if (CreateMainWindow(&error)) return "created";
        return error;
    });
}

}  // namespace

TEST(DisplayCheck, AnsweringDisplaysAreNamedByWhatTheyLack) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string lack;
    } cases[] = {
        {"24-bit with OpenGL", {"-screen", "0", "640x480x24"}, ""},
        {"16-bit", {"-screen", "0", "640x480x16"}, ""},
        {"8-bit", {"-screen", "0", "640x480x8"}, "its screen has 8-bit colour; the window needs at least 16-bit colour"},
        {"no GLX", {"-screen", "0", "640x480x24", "-extension", "GLX"}, "it has no OpenGL (GLX)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OwnXvfb server(c.args);
        ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
        EXPECT_EQ(DisplayShortcoming(server.name().c_str()), c.lack);
        if (c.lack.empty()) continue;
        // The window's message says it, and does not send the user to set DISPLAY: it is set and answered.
        EXPECT_EQ(WindowFailureOn(server.name()), "the display " + server.name() + " cannot show the window: " + c.lack);
    }
    // A display nobody answers: nothing is said of it, and the window's message asks for a display.
    EXPECT_EQ(DisplayShortcoming(":31999"), "");
    EXPECT_EQ(DisplayShortcoming(""), "");
    EXPECT_EQ(DisplayShortcoming(nullptr), "");
    const std::string missing = WindowFailureOn(":31999");
    EXPECT_EQ(missing.rfind("cannot open a display (", 0), 0u) << missing;
    EXPECT_TRUE(missing.ends_with("; set DISPLAY or start it with xvfb-run")) << missing;
}
