#include <gtest/gtest.h>
#include <SDL.h>
#include <sndfile.h>
#include <stb_image_write.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Startup.h"
#include "library/LibraryLoad.h"
#include "library/LibraryManager.h"
#include "library/LibraryUpkeep.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/InProcessStart.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "window/FrameWaits.h"
#include "window/WindowInput.h"

namespace fs = std::filesystem;

namespace {

// Short files of two kinds: mono 16-bit at 48 kHz and stereo 24-bit at 44.1 kHz.
void WriteLibraryFolder(const std::string& folder, int count) {
    fs::create_directories(folder);
    std::vector<float> samples;
    for (int i = 0; i < count; ++i) {
        const bool stereo = i % 3 == 0;
        SF_INFO info = {};
        info.samplerate = stereo ? 44100 : 48000;
        info.channels = stereo ? 2 : 1;
        info.format = SF_FORMAT_WAV | (stereo ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16);
        const std::string path = folder + "/FOLYStep_take " + std::to_string(i) + ".wav";
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << path;
        const int64_t frames = 2048 + (i % 7) * 300;
        samples.assign(static_cast<size_t>(frames * info.channels), 0.0f);
        for (size_t j = 0; j < samples.size(); ++j) {
            samples[j] = 0.4f * static_cast<float>(std::sin(0.002 * static_cast<double>((i % 50 + 1) * j)));
        }
        sf_writef_float(file, samples.data(), frames);
        sf_close(file);
    }
}

}  // namespace

// A folder of 3,000 sound files dropped on the running window: the toast, then the footer's spinner
// with the folder's name while the frames keep coming, then a library; at the next start the library is
// read from its index file and the same folder is not scanned again.
TEST(LibraryDrop, ADroppedFolderIsScannedAndLoadedAtTheNextStart) {
    TempDir dir;
    const std::string folder = dir.path() + "/Field Steps";
    WriteLibraryFolder(folder, 3000);

    int exitCode = 0;
    ASSERT_TRUE(StartUpInProcess(&exitCode)) << "exit code " << exitCode;
    for (int i = 0; i < 3; ++i) RunMainLoopTurn();
    LibraryManager& library = GetLibraryManager();
    library.libraries.clear();
    library.indexDir = dir.path() + "/index";
    fs::create_directories(library.indexDir);
    AppState& app = GetAppState();

    PushDrop(SDL_DROPBEGIN, nullptr);
    PushDrop(SDL_DROPFILE, SDL_strdup(folder.c_str()));
    PushDrop(SDL_DROPCOMPLETE, nullptr);
    ASSERT_TRUE(TurnFramesUntil([&] { return app.toastText == "Adding 1 folder to the library"; }));
    ASSERT_TRUE(TurnFramesUntil([&] { return library.scanning.load() != 0; }));
    EXPECT_STREQ(library.folderLabel, "Field Steps");
    EXPECT_TRUE(UiIsBusy(app, UiInputActivity{})) << "the frames keep coming while a scan runs";

    // The window while the scan runs: the footer shows the spinner and the folder (it takes precedence
    // over the toast's line there).
    FramePixels shot;
    RequestFrameReadBack([&shot](FramePixels&& pixels) { shot = std::move(pixels); });
    RunMainLoopTurn();
    ASSERT_FALSE(shot.rgba.empty());
    EXPECT_NE(library.scanning.load(), 0) << "the scan ended before the frame was read back";
    const std::string png = TestOutputDir() + "/library-scan-footer.png";
    EXPECT_NE(stbi_write_png(png.c_str(), shot.width, shot.height, 4, shot.rgba.data(), shot.width * 4), 0);
    std::printf("footer screenshot: %s\n", png.c_str());

    ASSERT_TRUE(TurnFramesUntil([&] { return library.scanning.load() == 0 && library.libraries.size() == 1; }, 600.0));
    EXPECT_EQ(library.libraries[0].name, "Field Steps");
    EXPECT_EQ(library.libraries[0].files.size(), 3000u);
    ShutDown();

    // The next start: the library comes from its index file, and the folder is not scanned again.
    ASSERT_TRUE(StartUpInProcess(&exitCode));
    LoadLibraryIndexes(library);
    ASSERT_EQ(library.libraries.size(), 1u);
    EXPECT_EQ(library.libraries[0].files.size(), 3000u);
    QueueLibraryFolder(library, LibraryFolderRequest{folder, 1, -1});
    for (int i = 0; i < 5; ++i) RunMainLoopTurn();
    EXPECT_EQ(library.scanning.load(), 0);
    EXPECT_TRUE(library.pendingFolders.empty());
    ShutDown();
    library.libraries.clear();
    library.indexDir.clear();
}
