#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/DrawUI.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "support/ImGuiHarness.h"

namespace {

LibraryFile Record(const std::string& path, const std::string& stem) {
    LibraryFile file;
    file.path = path;
    file.stem = stem;
    file.duration = 1.5f;
    file.sampleRate = 48000.0f;
    file.channels = 2;
    file.bandEnergy = {0.2f, 1.0f, 0.4f, 0.2f, 0.1f};
    return file;
}

// The checks of the first frame, in the child process: 0 when all hold, else 1 with the reason printed.
int CheckFirstFrame(const std::string& root) {
    const std::string data = root + "/data";
    const std::string config = root + "/config";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    const std::string indexDir = data + "/Quorvane";
    std::filesystem::create_directories(indexDir);
    std::filesystem::create_directories(config + "/Quorvane");

    LibraryIndex rain;
    rain.folder = "/sfx/Rain";
    rain.files = {Record("/sfx/Rain/Rain_Heavy.wav", "Rain_Heavy"), Record("/sfx/Rain/Rain_Light.wav", "Rain_Light")};
    LibraryIndex wind;
    wind.folder = "/sfx/Wind";
    wind.files = {Record("/sfx/Wind/Gust.wav", "Gust")};
    if (!WriteLibraryIndex(rain, indexDir + "/Rain.qvlib") || !WriteLibraryIndex(wind, indexDir + "/Wind.QVLIB")) {
        std::fprintf(stderr, "could not write the index files\n");
        return 1;
    }
    // Neither a folder line nor a line with a path: no library.
    std::ofstream(indexDir + "/Junk.qvlib", std::ios::binary) << "# not an index\n\n\t\x01\x02\x03";
    std::ofstream(config + "/Quorvane/com.quorvane.prefs", std::ios::binary)
        << "libraryEx=/sfx/Rain|0|2\nlibraryEx=/sfx/New|1|1\n";

    {
        ImGuiHarness ui;
        ui.Frame(DrawUI);
    }

    const LibraryManager& manager = GetLibraryManager();
    if (manager.indexDir != indexDir) {
        std::fprintf(stderr, "indexDir is '%s'\n", manager.indexDir.c_str());
        return 1;
    }
    if (manager.libraries.size() != 1 || manager.libraries[0].name != "Rain") {
        std::fprintf(stderr, "%zu libraries loaded\n", manager.libraries.size());
        return 1;
    }
    const LibraryIndex& loaded = manager.libraries[0];
    if (loaded.files.size() != 2 || loaded.summary.rfind("2 files", 0) != 0) {
        std::fprintf(stderr, "Rain has %zu files, summary '%s'\n", loaded.files.size(), loaded.summary.c_str());
        return 1;
    }
    // The preferences were read after the libraries, so their settings reached the loaded library...
    if (loaded.enabled != 0 || loaded.trackGroup != 2) {
        std::fprintf(stderr, "Rain: enabled %d, trackGroup %d\n", loaded.enabled, loaded.trackGroup);
        return 1;
    }
    // ...and a folder that is no library yet waits in the queue.
    if (manager.pendingFolders.size() != 1 || manager.pendingFolders[0].folder != "/sfx/New" ||
        manager.pendingFolders[0].trackGroup != 1) {
        std::fprintf(stderr, "%zu folders queued\n", manager.pendingFolders.size());
        return 1;
    }
    return 0;
}

}  // namespace

TEST(LibraryStartup, TheFirstFrameLoadsTheIndexFilesBeforeThePreferencesApplyToThem) {
    // Runs in a freshly started copy of the test program, whose first DrawUI call is this frame.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char pattern[] = "/tmp/qv-startup-XXXXXX";
            const char* root = mkdtemp(pattern);
            const int result = root ? CheckFirstFrame(root) : 1;
            std::error_code ignored;
            if (root) std::filesystem::remove_all(root, ignored);
            std::_Exit(result);
        },
        ::testing::ExitedWithCode(0), "");
}
