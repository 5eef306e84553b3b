/*
 * Checks how the paths of a drag are sorted into folders, videos and audio files, and what each
 * stage of the drag leaves in AppState. The calls follow the order of a real drag: DragEnter sets
 * the hover flags and the drop point, DragOver moves the point, and DragLeave or Drop clears the
 * flags. Drop is the stage that fills the dropped fields. Whether a path is a folder is asked
 * through a function passed in, so the sorting tests run on invented paths and the last test asks
 * the real disk.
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
    // The set is captured by value, so the returned function stays valid after the argument is
    // gone. A path matches only when it is whole and exact, case included.
    return [folders](const std::string& path) { return folders.count(path) > 0; };
}

}  // namespace

// The extension comes back in the case it was written in, while the video and audio checks ignore
// case: "/home/u/a.b/Stem.AIFF" gives "AIFF" and counts as audio. The dot in "a.b" belongs to a
// folder name and plays no part.
TEST(DropTarget, ExtensionsAfterTheLastSlashOnly) {
    const struct {
        const char* path;
        const char* extension;
        bool video;
        bool audio;
    } cases[] = {
        {"/home/u/take.wav", "wav", false, true},
        {"/home/u/CLIP.MOV", "MOV", true, false},
        {"/home/u/a.b/Stem.AIFF", "AIFF", false, true},
        {"/home/u/my.sounds/file", "", false, false},
        // A backslash is a file-name character here, not a separator.
        {"/home/u/sounds.d\\kick", "d\\kick", false, false},
        {"/home/u/back\\slash.wav", "wav", false, true},
        {"/home/u/archive.tar", "tar", false, false},
        {"/home/u/movie.webm", "webm", true, false},
        {"/home/u/old.wmv", "wmv", false, false},
        {"/home/u/rain.w64", "w64", false, true},
        {"/home/u/ends.with.dot.", "", false, false},
        {"/home/u/.wav", "wav", false, true},
        {"/home/u/clip.mp4.txt", "txt", false, false},
        {"/home/u/clip.mp", "mp", false, false},
        {"no-separator.Flac", "Flac", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathExtension(c.path), c.extension) << c.path;
        EXPECT_EQ(IsVideoPath(c.path), c.video) << c.path;
        EXPECT_EQ(IsAudioPath(c.path), c.audio) << c.path;
    }
}

// Each list goes through DragEnter and then Drop on the same state, because the two may answer
// differently. DragEnter accepts archive.tar as an item, but Drop finds nothing in it to use and
// returns None.
TEST(DropTarget, EnterAndDropSortTheItems) {
    // "/lib/x.mp4" has a video's extension on purpose: the folder question has to be settled
    // before the extension is looked at.
    const std::set<std::string> folders = {"/lib/Foley", "/lib/x.mp4"};
    // 6 + 300 + 4 makes 310 characters.
    const std::string longName = "/deep/" + std::string(300, 'n') + ".wav";
    const struct {
        const char* what;
        Paths paths;
        DropEffect enter;
        // The flags are independent, so several can be true for one drag, as with the folder and
        // WAV files of the first case.
        bool hoverFolder, hoverAudio, hoverVideo;
        DropEffect drop;
        // One string and not a list: a drop keeps a single video, the last in the order of the
        // paths.
        std::string video;
        Paths droppedFolders;
        Paths audio;
    } cases[] = {
        {"a folder, two WAV files and a text file", {"/lib/Foley", "/s/a.wav", "/s/notes.txt", "/s/b.WAV"},
         DropEffect::Copy, true, true, false, DropEffect::Copy, "", {"/lib/Foley"}, {"/s/a.wav", "/s/b.WAV"}},
        {"two videos: the second wins", {"/v/one.mp4", "/v/two.mkv"}, DropEffect::Copy, false, false, true,
         DropEffect::Copy, "/v/two.mkv", {}, {}},
        {"CLIP.MOV is a video", {"/v/CLIP.MOV"}, DropEffect::Copy, false, false, true, DropEffect::Copy,
         "/v/CLIP.MOV", {}, {}},
        {"archive.tar: Copy on enter, None on drop", {"/a/archive.tar"}, DropEffect::Copy, false, false, false,
         DropEffect::None, "", {}, {}},
        {"a folder named x.mp4 is a folder on enter and on drop", {"/lib/x.mp4"}, DropEffect::Copy, true, false,
         false, DropEffect::Copy, "", {"/lib/x.mp4"}, {}},
        {"my.sounds/file has no extension", {"/x/my.sounds/file"}, DropEffect::Copy, false, false, false,
         DropEffect::None, "", {}, {}},
        {"a name past 260 characters is kept whole", {longName}, DropEffect::Copy, false, true, false,
         DropEffect::Copy, "", {}, {longName}},
        {"nothing", {}, DropEffect::None, false, false, false, DropEffect::None, "", {}, {}},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, because Drop adds to the audio list and files of an earlier
        // case would show up in the next.
        auto app = std::make_unique<AppState>();
        EXPECT_EQ(DragEnter(*app, c.paths, 120.0f, 300.0f, FoldersNamed(folders)), c.enter) << c.what;
        EXPECT_EQ(app->dragHasFolder, c.hoverFolder) << c.what;
        EXPECT_EQ(app->dragHasAudio, c.hoverAudio) << c.what;
        EXPECT_EQ(app->dragHasVideo, c.hoverVideo) << c.what;
        EXPECT_EQ(app->dropPointX, 120.0f) << c.what;
        EXPECT_EQ(app->dropPointY, 300.0f) << c.what;
        EXPECT_TRUE(app->droppedFolders.empty() && app->droppedAudioFiles.empty() && app->droppedVideoPath.empty())
            << c.what << ": hovering takes nothing";

        // The point differs by one from the one given on enter, so a Drop that kept the hover
        // point would fail here.
        EXPECT_EQ(Drop(*app, c.paths, 121.0f, 301.0f, false, FoldersNamed(folders)), c.drop) << c.what;
        // The hover ends with the drop even when the result is None.
        EXPECT_FALSE(app->dragHasFolder || app->dragHasAudio || app->dragHasVideo) << c.what;
        EXPECT_EQ(app->dropPointX, 121.0f) << c.what;
        EXPECT_EQ(app->dropPointY, 301.0f) << c.what;
        EXPECT_EQ(app->droppedVideoPath, c.video) << c.what;
        EXPECT_EQ(app->droppedFolders, c.droppedFolders) << c.what;
        EXPECT_EQ(app->droppedAudioFiles, c.audio) << c.what;
    }
}

// DragOver is given no paths, so the flags set by DragEnter are the only record of what the drag
// carries until it leaves or drops.
TEST(DropTarget, OverMovesThePointAndFollowsAltLeaveClearsTheHover) {
    auto app = std::make_unique<AppState>();
    const IsFolderFn none = [](const std::string&) { return false; };
    DragEnter(*app, {"/s/a.wav", "/v/b.mp4"}, 1.0f, 2.0f, none);
    EXPECT_EQ(DragOver(*app, 40.5f, 60.25f, true), DropEffect::Copy);
    EXPECT_EQ(app->dropPointX, 40.5f);
    EXPECT_EQ(app->dropPointY, 60.25f);
    EXPECT_TRUE(app->dragAltHeld);
    EXPECT_TRUE(app->dragHasAudio && app->dragHasVideo) << "moving keeps what the drag carries";
    // A second move with Alt up shows that the flag follows the key on each move and does not stay
    // set.
    DragOver(*app, 41.0f, 61.0f, false);
    EXPECT_FALSE(app->dragAltHeld);
    DragLeave(*app);
    EXPECT_FALSE(app->dragHasFolder || app->dragHasAudio || app->dragHasVideo);
    EXPECT_TRUE(app->droppedAudioFiles.empty() && app->droppedVideoPath.empty()) << "leaving takes nothing";
}

// One state takes four drops, and only those with audio write the flag: a.wav with Alt sets it,
// the folder and then the video with a readme leave it, and b.flac without Alt clears it.
TEST(DropTarget, AltIsRecordedOnlyWhenAudioIsDropped) {
    auto app = std::make_unique<AppState>();
    const IsFolderFn folderOnly = [](const std::string& path) { return path == "/lib/Foley"; };
    Drop(*app, {"/s/a.wav"}, 0, 0, true, folderOnly);
    EXPECT_TRUE(app->dropAltHeld);
    Drop(*app, {"/lib/Foley"}, 0, 0, false, folderOnly);
    EXPECT_TRUE(app->dropAltHeld) << "a folder alone leaves it as it was";
    Drop(*app, {"/v/clip.mp4", "/x/readme"}, 0, 0, false, folderOnly);
    EXPECT_TRUE(app->dropAltHeld) << "no audio: left as it was";
    Drop(*app, {"/s/b.flac"}, 0, 0, false, folderOnly);
    EXPECT_FALSE(app->dropAltHeld);
    // Audio files accumulate until a frame takes them.
    EXPECT_EQ(app->droppedAudioFiles, (Paths{"/s/a.wav", "/s/b.flac"}));
}

TEST(DropTarget, FoldersAreTheOnesOnDisk) {
    TempDir dir;
    const std::string folder = dir.path() + "/Reel.mp4";
    // No other line creates the folder: it exists through the file written inside it.
    dir.Write("Reel.mp4/inside.wav", "x");
    const std::string file = dir.Write("rain.wav", "x");
    EXPECT_TRUE(PathIsFolder(folder));
    EXPECT_FALSE(PathIsFolder(file));
    EXPECT_FALSE(PathIsFolder(dir.path() + "/missing"));
    auto app = std::make_unique<AppState>();
    // The folder's name ends in .mp4, so a sort by extension alone would set the video flag.
    DragEnter(*app, {folder}, 0, 0, PathIsFolder);
    EXPECT_TRUE(app->dragHasFolder);
    EXPECT_FALSE(app->dragHasVideo);
    Drop(*app, {folder, file}, 0, 0, false, PathIsFolder);
    EXPECT_EQ(app->droppedFolders, Paths{folder});
    EXPECT_TRUE(app->droppedVideoPath.empty());
    EXPECT_EQ(app->droppedAudioFiles, Paths{file});
}
