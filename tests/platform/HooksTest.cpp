/*
 * Checks how the program finds its own folder and fonts, and what InstallPlatformHooks puts into
 * an AppState. The hooks are plain members that callers go through, so a test can swap one for its
 * own answer. The installed hooks report failures in the toast of the shared state from
 * GetAppState, not in the state they were installed into.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/AppState.h"
#include "platform/Hooks.h"
#include "support/TempDir.h"

// Needs the test program to be called platform_tests. The folder comes without a final slash,
// because callers add "/" and the name themselves.
TEST(ExecutableFolder, IsTheFolderOfTheTestProgram) {
    const std::string folder = ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_NE(folder.back(), '/');
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/platform_tests")) << folder;
}

TEST(FontFilePath, GivesThePathOnlyWhenTheFontExists) {
    TempDir exe;
    const std::string regular = exe.Write("Fonts/Roboto-Regular.ttf", "font");
    exe.Write("Fonts/notes.txt", "not a font");
    const struct {
        std::string folder;
        std::string name;
        std::string expected;
    } cases[] = {
        {exe.path(), "Roboto-Regular", regular},
        {exe.path(), "Roboto-Bold", ""},
        {exe.path(), "notes", ""},  // only ".ttf" files
        {exe.path(), "qv_logo", ""},
        {exe / "missing", "Roboto-Regular", ""},
    };
    // A miss is an empty string, whether the folder, the font or the ".ttf" ending is lacking.
    for (const auto& c : cases) EXPECT_EQ(FontFilePath(c.folder, c.name), c.expected) << c.name;
    EXPECT_EQ(regular, exe.path() + "/Fonts/Roboto-Regular.ttf");
}

TEST(InstallPlatformHooks, SetsEveryHookAndTheExecutableFolder) {
    auto app = std::make_unique<AppState>();
    InstallPlatformHooks(*app);
    EXPECT_NE(app->pickFolderHook, nullptr);
    EXPECT_NE(app->saveExportHook, nullptr);
    EXPECT_NE(app->openFileHook, nullptr);
    EXPECT_NE(app->saveFileHook, nullptr);
    EXPECT_TRUE(app->showInExplorerHook);
    EXPECT_TRUE(app->openPathHook);
    EXPECT_TRUE(app->openUrlHook);
    EXPECT_EQ(app->exeFolder, ExecutableFolder());
}

TEST(InstallPlatformHooks, HooksStayReplaceableForTests) {
    auto app = std::make_unique<AppState>();
    InstallPlatformHooks(*app);
    app->openFileHook = [](const std::string& title, const std::string& ext) { return "/answer/" + title + "." + ext; };
    EXPECT_EQ(app->openFileHook("a", "wav"), "/answer/a.wav");
}

// The installed hooks say in the toast when a path to open or show is gone; nothing is started for it.
TEST(InstallPlatformHooks, AMissingPathToOpenOrShowSaysSoInTheToast) {
    // Two states are in play: the hooks sit in this one, while their messages are read from the
    // shared one.
    auto hooks = std::make_unique<AppState>();
    InstallPlatformHooks(*hooks);
    AppState& app = GetAppState();
    TempDir dir;
    const std::string gone = dir / "Reel 2/door slam.wav";
    // Cleared before each call, so that the text checked comes from that call and not from the one
    // before.
    app.toastText.clear();
    hooks->showInExplorerHook(gone);
    EXPECT_EQ(app.toastText, "Couldn't show door slam.wav \xE2\x80\x94 it is missing.");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    app.toastText.clear();
    hooks->openPathHook(gone);
    EXPECT_EQ(app.toastText, "Couldn't open door slam.wav \xE2\x80\x94 it is missing.");
    app.toastText.clear();
    // The toast names the last part of the address, as it does for paths, but says "refused": the
    // scheme is turned down.
    hooks->openUrlHook("ftp://example.org/guide.pdf");
    EXPECT_EQ(app.toastText, "Couldn't open guide.pdf \xE2\x80\x94 refused.");
    // The shared state outlives this test, so no message is left in it.
    app.toastText.clear();
}
