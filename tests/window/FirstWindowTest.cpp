#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/WindowScreenshot.h"

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};

// Starts the program with the current environment minus the variables named in `unset`.
Child StartProgram(const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool drop = false;
        for (const auto& name : unset) drop = drop || entry.rfind(name + "=", 0) == 0;
        if (!drop) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    char program[] = QV_PROGRAM_PATH;
    char* argv[] = {program, nullptr};
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, program, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    child.stdoutFd = out[0];
    child.stderrFd = err[0];
    return child;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Reads the child's output until `marker` appears or the output ends.
bool WaitForLine(int fd, const std::string& marker) {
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
int WaitForExit(pid_t pid, int seconds) {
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

}  // namespace

TEST(FirstWindow, ScreenshotShowsTheClearColour) {
    const std::string png = TestOutputDir() + "/first-window.png";
    WindowScreenshot shot = CaptureProgramWindow(png);
    ASSERT_TRUE(shot.ok) << shot.error;
    EXPECT_EQ(shot.frame.width, 1280);
    EXPECT_EQ(shot.frame.height, 720);

    // The PNG on disk holds the same frame.
    int width = 0;
    int height = 0;
    int channels = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &width, &height, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    // Corners and centre are the clear colour (0.043, 0.051, 0.063) in 8-bit form.
    const int points[][2] = {{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}, {width / 2, height / 2}};
    for (const auto& p : points) {
        const unsigned char* px = pixels + (static_cast<size_t>(p[1]) * width + p[0]) * 4;
        EXPECT_NEAR(px[0], 11, 1) << "at " << p[0] << "," << p[1];
        EXPECT_NEAR(px[1], 13, 1) << "at " << p[0] << "," << p[1];
        EXPECT_NEAR(px[2], 16, 1) << "at " << p[0] << "," << p[1];
        EXPECT_EQ(px[3], 255);
    }
    stbi_image_free(pixels);
}

TEST(FirstWindow, TerminationSignalsQuitCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        Child child = StartProgram({});
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(WaitForLine(child.stdoutFd, "[UI] uiScale="));
        kill(child.pid, sig);
        const int status = WaitForExit(child.pid, 20);
        close(child.stdoutFd);
        ReadAll(child.stderrFd);
        ASSERT_NE(status, -1) << "the program did not quit on signal " << sig;
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    }
}

TEST(FirstWindow, NoDisplayIsAClearErrorWithExitCode1) {
    Child child = StartProgram({"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
    ASSERT_GT(child.pid, 0);
    const int status = WaitForExit(child.pid, 20);
    close(child.stdoutFd);
    const std::string err = ReadAll(child.stderrFd);
    ASSERT_NE(status, -1) << "the program kept running without a display";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find("display"), std::string::npos) << err;
}
