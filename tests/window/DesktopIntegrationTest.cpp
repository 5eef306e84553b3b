/*
 * Checks that the program fits into a Linux desktop, first by its desktop entry and then by a real
 * installation. The second test is one chain in which each step needs the one before: install into
 * a temporary prefix, build the MIME database there, make the program the default for its project
 * type, start it, and let xdg-open pass a file to it. Both tests run outside tools through one
 * helper that returns exit code and output. The result is read back from the preferences file
 * under a temporary home, so the user's own settings play no part.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/Project.h"
#include "model/ProjectFile.h"
#include "support/TempDir.h"
#include "window/ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs a tool with the given environment to its end; its exit code and what it printed.
int RunWith(const std::vector<std::string>& args, const std::vector<std::string>& set, std::string* output = nullptr,
        const std::vector<std::string>& unset = {}) {
    // StartChild takes the names to unset before the assignments to set, the reverse of this
    // function's own parameter order.
    ChildProcess child = StartChild(args, unset, set);
    const int status = WaitForExit(child.pid, 120);
    const std::string out = ReadAll(child.stdoutFd) + ReadAll(child.stderrFd);
    if (output) *output = out;
    // A tool that gave no exit status in 120 seconds and one ended by a signal both become -1, so
    // a check against 0 fails for either.
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitForFile(const std::string& path, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    struct stat info = {};
    while (Clock::now() < deadline) {
        // lstat succeeds for any kind of entry, so a socket counts as well as a regular file.
        if (lstat(path.c_str(), &info) == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The values keep the file's order and duplicates. A file that does not exist yet gives an empty
// list, which lets the caller poll before the program has saved anything.
std::vector<std::string> RecentProjects(const std::string& home) {
    std::ifstream in(home + "/.config/Quorvane/com.quorvane.prefs");
    std::vector<std::string> recent;
    std::string line;
    const std::string key = "recentProject=";
    while (std::getline(in, line)) {
        // Searching backwards from position 0 matches only at the start of the line:
        // "recentProject=/a/Film.qvproj" gives "/a/Film.qvproj".
        if (line.rfind(key, 0) == 0) recent.push_back(line.substr(key.size()));
    }
    return recent;
}

}  // namespace

TEST(DesktopIntegration, TheDesktopEntryIsValid) {
    std::string output;
    EXPECT_EQ(RunWith({"desktop-file-validate", QV_DESKTOP_ENTRY}, {}, &output), 0) << output;
    std::ifstream in(QV_DESKTOP_ENTRY);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newline closing each string makes the value match to its end, so an entry with something
    // appended would not pass.
    for (const char* line : {"Exec=quorvane %f\n", "MimeType=application/x-quorvane-project;\n",
                             "StartupWMClass=Quorvane\n", "Icon=quorvane\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// Installed into a prefix of its own and registered there, a ".qvproj" file is a Quorvane project, and
// opening it with xdg-open starts quorvane, which hands the path to the window already running.
TEST(DesktopIntegration, AnInstalledProgramOpensProjectFilesFromTheDesktop) {
    TempDir dir;
    const std::string prefix = dir.path() + "/prefix";
    const std::string home = dir.path() + "/home";
    const std::string runtime = dir.path() + "/run";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // A user who has had the demo content already: the recent list holds only the project handed over.
    dir.Write("home/Documents/Quorvane/.demo_version", "installed\n");
    std::string output;
    ASSERT_EQ(RunWith({"cmake", "--install", QV_BUILD_DIR, "--prefix", prefix}, {}, &output), 0) << output;
    for (const char* file : {"/bin/quorvane", "/lib/quorvane/quorvane", "/lib/quorvane/quorvane-window",
                             "/lib/quorvane/quorvane_logo_2026_6.png",
                             "/lib/quorvane/Fonts", "/lib/quorvane/DemoContent/Recipes/Door Slam.qvrecipe",
                             "/lib/quorvane/DemoContent/Libraries/Demo Impacts", "/share/applications/quorvane.desktop",
                             "/share/mime/packages/quorvane.xml", "/share/icons/hicolor/256x256/apps/quorvane.png",
                             "/share/icons/hicolor/scalable/apps/quorvane.svg"}) {
        EXPECT_TRUE(fs::exists(prefix + file)) << file;
    }
#ifdef QV_LOGO_FONT_MADE
    // The fonts the build put beside the program, the logo glyph font it made among them.
    for (const char* font : {"Roboto-Regular.ttf", "qv_logo.ttf"}) {
        EXPECT_TRUE(fs::exists(prefix + "/lib/quorvane/Fonts/" + font)) << font;
    }
#endif
    EXPECT_FALSE(fs::exists(prefix + "/lib/quorvane/DemoContent/.made")) << "the build's stamp is not installed";
    // The exists check above follows the link and this one looks at the link itself; together they
    // show that it is there and leads somewhere.
    EXPECT_TRUE(fs::is_symlink(prefix + "/bin/quorvane"));
    ASSERT_EQ(RunWith({"update-mime-database", prefix + "/share/mime"}, {}, &output), 0) << output;

    const std::string film = dir.path() + "/Film.qvproj";
    {
        auto project = std::make_unique<Project>();
        ProjectSaveContext context;
        context.project = project.get();
        ASSERT_TRUE(WriteProjectFile(film, context));
    }
    const char* path = getenv("PATH");
    // Set, the XDG folders would take precedence over HOME, and the preferences could land where
    // RecentProjects does not look. The desktop and browser variables would steer xdg-open's
    // choice of opener.
    const std::vector<std::string> unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                            "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER"};
    // The prefix comes first in both search paths, so its MIME type and its program are found
    // ahead of any installed on the system.
    const std::vector<std::string> env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                                          "XDG_DATA_DIRS=" + prefix + "/share:/usr/share",
                                          "PATH=" + prefix + "/bin:" + (path ? path : "/usr/bin:/bin")};
    ASSERT_EQ(RunWith({"xdg-mime", "query", "filetype", film}, env, &output, unset), 0) << output;
    // The output holds stdout followed by stderr, so only its first line is compared.
    EXPECT_EQ(output.substr(0, output.find('\n')), "application/x-quorvane-project");
    ASSERT_EQ(RunWith({"xdg-mime", "default", "quorvane.desktop", "application/x-quorvane-project"}, env, &output, unset),
              0)
        << output;

    // The installed program runs; xdg-open's quorvane hands Film over to it.
    ChildProcess first = StartChild({prefix + "/bin/quorvane"}, unset, env, false);
    ASSERT_GT(first.pid, 0);
    const char* display = getenv("DISPLAY");
    // The socket's name carries the display. Waiting for it keeps xdg-open from starting a second
    // program before the first can be reached.
    ASSERT_TRUE(WaitForFile(runtime + "/quorvane/instance-" + (display ? display : "none") + ".sock", 30s));
    EXPECT_EQ(RunWith({"xdg-open", film}, env, &output, unset), 0) << output;
    // Running out of time here is not itself a failure; the comparison at the end reports the
    // missing entry.
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && RecentProjects(home).empty()) std::this_thread::sleep_for(50ms);
    kill(first.pid, SIGTERM);
    const int status = WaitForExit(first.pid, 30);
    // An exit status of 0 after SIGTERM means the program caught the signal and quit in order; the
    // signal's default action would leave WIFEXITED false.
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(RecentProjects(home), std::vector<std::string>{film});
}
