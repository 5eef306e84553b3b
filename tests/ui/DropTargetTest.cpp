/*
 * Checks how dragged and dropped paths are sorted by extension and by whether they are folders,
 * and what that leaves in an AppState. EnterDrag sets only the hover flags and the pointer
 * position, while TakeDrop clears those flags and fills the dropped video, folder and audio
 * fields. Both get the folder test as a function argument, so most cases use made-up paths, and
 * only the last test asks the real disk through PathIsFolder. Each drag or drop case works on its
 * own AppState, because dropped audio files add up from one TakeDrop to the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/DropTarget.h"
#include "support/TempDir.h"

namespace {

using Paths = std::vector<std::string>;

// Folders by name, as a file manager would hand them over (nothing on disk needed).
IsFolderFn FoldersNamed(std::set<std::string> folders) {
    // The set is captured by value, so the returned function stays valid after the parameter is
    // gone. Only an exact match of the whole path counts as a folder.
    return [folders](const std::string& path) { return folders.count(path) > 0; };
}

}  // namespace

// PathExtension keeps the case it finds ("MOV"), yet the video and audio checks ignore case. A
// backslash separates folders too, so the dot in "C:\\sounds.d\\kick" gives no extension. Only the
// last dot counts: "clip.mp4.txt" is "txt" and no video.
TEST(DropTarget, ExtensionsAfterTheLastSeparatorOnly) {
    const struct {
        const char* path;
        const char* extension;
        bool video;
        bool audio;
    } cases[] = {
        {"/home/u/take.wav", "wav", false, true},
        {"/home/u/CLIP.MOV", "MOV", true, false},
        {"/home/u/a.b/Stem.AIFF", "AIFF", false, true},
        {"/home/u/my.sounds/noext", "", false, false},
        {"C:\\sounds.d\\kick", "", false, false},
        {"/home/u/archive.tar", "tar", false, false},
        {"/home/u/movie.webm", "webm", true, false},
        {"/home/u/rain.w64", "w64", false, true},
        {"/home/u/ends.with.dot.", "", false, false},
        {"/home/u/.wav", "wav", false, true},
        {"/home/u/clip.mp4.txt", "txt", false, false},
        {"/home/u/clip.mp", "mp", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(IsVideoPath(c.path), c.video) << c.path;
        EXPECT_EQ(IsAudioPath(c.path), c.audio) << c.path;
    }
}

TEST(DropTarget, HoverAndDropSortTheItems) {
    // The second folder carries a video extension, so one path can satisfy both the folder test
    // and the video test.
    const std::set<std::string> folders = {"/lib/Foley", "/lib/Shots.mp4"};
    const struct {
        const char* what;
        Paths paths;
        bool hoverAny, hoverFolder, hoverAudio, hoverVideo;
        bool taken;
        std::string video;
        Paths droppedFolders;
        Paths audio;
    } cases[] = {
        {"a folder, two WAV files and a text file", {"/lib/Foley", "/s/a.wav", "/s/notes.txt", "/s/b.WAV"},
         true, true, true, false, true, "", {"/lib/Foley"}, {"/s/a.wav", "/s/b.WAV"}},
        {"two videos: the second wins", {"/v/one.mp4", "/v/two.mkv"}, true, false, false, true, true, "/v/two.mkv",
         {}, {}},
        {"CLIP.MOV is a video", {"/v/CLIP.MOV"}, true, false, false, true, true, "/v/CLIP.MOV", {}, {}},
        {"nothing known: hovers, but nothing is taken", {"/a/archive.tar"}, true, false, false, false, false, "", {},
         {}},
        {"a folder named like a video: hovers as a folder, lands as the video", {"/lib/Shots.mp4"}, true, true,
         false, false, true, "/lib/Shots.mp4", {}, {}},
        {"no extension in a dotted folder", {"/x/my.sounds/noext"}, true, false, false, false, false, "", {}, {}},
        {"nothing", {}, false, false, false, false, false, "", {}, {}},
    };
    for (const auto& c : cases) {
        auto app = std::make_unique<AppState>();
        EXPECT_EQ(EnterDrag(*app, c.paths, 120.0f, 300.0f, FoldersNamed(folders)), c.hoverAny) << c.what;
        EXPECT_EQ(app->dragHasFolder, c.hoverFolder) << c.what;
        EXPECT_EQ(app->dragHasAudio, c.hoverAudio) << c.what;
        EXPECT_EQ(app->dragHasVideo, c.hoverVideo) << c.what;
        EXPECT_EQ(app->dropPointX, 120.0f) << c.what;
        EXPECT_EQ(app->dropPointY, 300.0f) << c.what;
        EXPECT_TRUE(app->droppedFolders.empty() && app->droppedAudioFiles.empty() && app->droppedVideoPath.empty())
            << c.what << ": hovering takes nothing";

        // The same AppState goes from hover to drop, so the flags checked next were really set
        // before. The point moves from 120 to 121 to show that TakeDrop stores its own position.
        EXPECT_EQ(TakeDrop(*app, c.paths, 121.0f, 301.0f, false, FoldersNamed(folders)), c.taken) << c.what;
        EXPECT_FALSE(app->dragHasFolder || app->dragHasAudio || app->dragHasVideo) << c.what;
        EXPECT_EQ(app->dropPointX, 121.0f) << c.what;
        EXPECT_EQ(app->droppedVideoPath, c.video) << c.what;
        // For "/lib/Shots.mp4" this list stays empty although the hover flagged a folder: on a
        // drop the video extension wins.
        EXPECT_EQ(app->droppedFolders, c.droppedFolders) << c.what;
        EXPECT_EQ(app->droppedAudioFiles, c.audio) << c.what;
    }
}

TEST(DropTarget, AltIsRecordedOnlyWhenAudioIsDropped) {
    auto app = std::make_unique<AppState>();
    const IsFolderFn none = [](const std::string&) { return false; };
    TakeDrop(*app, {"/s/a.wav"}, 0, 0, true, none);
    EXPECT_TRUE(app->dropAltHeld);
    // Alt is passed as false here, so a flag that is still true proves a drop without audio does
    // not write it.
    TakeDrop(*app, {"/v/clip.mp4", "/x/readme"}, 0, 0, false, none);
    EXPECT_TRUE(app->dropAltHeld) << "no audio: left as it was";
    TakeDrop(*app, {"/s/b.flac"}, 0, 0, false, none);
    EXPECT_FALSE(app->dropAltHeld);
    // Audio files accumulate until a frame takes them.
    EXPECT_EQ(app->droppedAudioFiles, (Paths{"/s/a.wav", "/s/b.flac"}));
}

TEST(DropTarget, FoldersAreTheOnesOnDisk) {
    TempDir dir;
    const std::string folder = dir.path() + "/Ambience.wav";
    // Writing a file inside it makes "Ambience.wav" a real folder with an audio extension.
    dir.Write("Ambience.wav/inside.wav", "x");
    const std::string file = dir.Write("rain.wav", "x");
    EXPECT_TRUE(PathIsFolder(folder));
    EXPECT_FALSE(PathIsFolder(file));
    EXPECT_FALSE(PathIsFolder(dir.path() + "/missing"));
    auto app = std::make_unique<AppState>();
    EnterDrag(*app, {folder}, 0, 0, PathIsFolder);
    EXPECT_TRUE(app->dragHasFolder);
    EXPECT_FALSE(app->dragHasAudio);
    // Unlike a folder with a video extension, one named like a sound is still taken as a folder,
    // and only the real file lands in the audio list.
    TakeDrop(*app, {folder, file}, 0, 0, false, PathIsFolder);
    EXPECT_EQ(app->droppedFolders, Paths{folder});
    EXPECT_EQ(app->droppedAudioFiles, Paths{file});
}
