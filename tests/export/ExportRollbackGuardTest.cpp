// The rollback guard as an export kind uses it (files written under temporary names that carry the
// writer's process, recorded, put in place by the commit), the removal of what a killed export left, and
// the options a kind gets from the frozen request.

#include "export/BroadcastWav.h"
#include "export/ExportRequest.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/AppFolders.h"
#include "support/TempDir.h"

namespace {

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes one short stereo file the way a kind does: under its temporary name, recorded when written whole;
// a relative path in the open folder `folder`.
bool WriteRecorded(ExportRollbackGuard& guard, const std::string& finalPath, float level, int folder = AT_FDCWD)
{
    const std::vector<float> samples(480, level);
    const std::string temp = ExportRollbackGuard::TempPath(finalPath, folder);
    if (temp.empty() ||
        !WriteBWFStereo(temp, samples.data(), samples.data(), 480, 48000, 0.0, "guard", nullptr, folder)) {
        return false;
    }
    guard.RecordFile(finalPath, temp, folder);
    return true;
}

// The names in `folder`, sorted.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// An export kind in miniature: a "Tracks" folder inside `root`, then one file per level; the file whose
// level is negative goes to a folder that does not exist, so its write fails and the kind returns early.
bool ExportKind(const std::string& root, const std::vector<float>& levels)
{
    ExportRollbackGuard guard;
    const int tracks = CreateExportFolder(guard, root + "/Tracks");
    if (tracks < 0) return false;
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string name = levels[i] < 0 ? "Missing/bad.wav" : "track" + std::to_string(i) + ".wav";
        if (!WriteRecorded(guard, name, levels[i], tracks)) return false;
    }
    return guard.Commit();
}

}  // namespace

TEST(ExportRollbackGuard, FailedKindRemovesItsFilesAndCreatedFoldersOnly)
{
    TempDir dir;
    const std::string existing = dir / "Existing";
    std::filesystem::create_directory(existing);
    const std::string root = existing + "/Export";  // created by the call, with "Tracks" inside

    testing::internal::CaptureStdout();
    EXPECT_FALSE(ExportKind(root, {0.5f, -1.0f}));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Export] Rollback: removed 1 files\n"), std::string::npos) << log;
    EXPECT_FALSE(Exists(root + "/Tracks/track0.wav"));
    EXPECT_FALSE(Exists(root + "/Tracks"));  // its temporary went first, then the folder
    EXPECT_FALSE(Exists(root));
    EXPECT_TRUE(Exists(existing));  // it was there before the call; never recorded, never removed
    EXPECT_TRUE(std::filesystem::is_empty(existing));
}

TEST(ExportRollbackGuard, CommittedGuardPlacesFilesAndLogsNothing)
{
    TempDir dir;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ExportKind(dir.path(), {0.25f, 0.5f}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Names(dir / "Tracks"), (std::vector<std::string>{"track0.wav", "track1.wav"}));
}

TEST(ExportRollbackGuard, FileOfAnEarlierExportSurvivesAFailedOne)
{
    TempDir dir;
    ASSERT_TRUE(ExportKind(dir.path(), {0.25f}));
    const std::string previous = dir / "Tracks/track0.wav";
    const std::string before = ReadAll(previous);
    ASSERT_FALSE(before.empty());

    testing::internal::CaptureStdout();
    EXPECT_FALSE(ExportKind(dir.path(), {0.75f, -1.0f}));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadAll(previous), before);
    EXPECT_EQ(Names(dir / "Tracks"), (std::vector<std::string>{"track0.wav"}));  // no temporary left
    EXPECT_TRUE(Exists(dir / "Tracks"));  // existed before this call

    // The same export completing replaces the file.
    ASSERT_TRUE(ExportKind(dir.path(), {0.75f}));
    EXPECT_NE(ReadAll(previous), before);
}

TEST(ExportRollbackGuard, CommitThatCannotPlaceAFileFails)
{
    TempDir dir;
    // The second final name is taken by a folder that is not empty, so its rename fails.
    std::filesystem::create_directories(dir / "b.wav/inside");
    {
        ExportRollbackGuard guard;
        ASSERT_TRUE(WriteRecorded(guard, dir / "a.wav", 0.1f));
        ASSERT_TRUE(WriteRecorded(guard, dir / "b.wav", 0.2f));
        ASSERT_TRUE(WriteRecorded(guard, dir / "c.wav", 0.3f));
        EXPECT_FALSE(guard.Commit());
        EXPECT_FALSE(guard.Committed());
        EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.wav", "b.wav"}));  // b.wav: the folder
        testing::internal::CaptureStdout();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Export] Rollback: removed 2 files\n");
    EXPECT_TRUE(Exists(dir / "b.wav/inside"));
}

TEST(ExportRollbackGuard, CreateExportFolderRecordsOnlyWhatItMade)
{
    TempDir dir;
    ExportRollbackGuard guard;
    ASSERT_GE(CreateExportFolder(guard, dir / "a/b/c"), 0);
    EXPECT_EQ(guard.Folders(), (std::vector<std::string>{dir / "a", dir / "a/b", dir / "a/b/c"}));
    ASSERT_GE(CreateExportFolder(guard, dir / "a/b/d/"), 0);
    EXPECT_EQ(guard.Folders().size(), 4u);
    EXPECT_LT(CreateExportFolder(guard, dir.Write("file", "x") + "/sub"), 0);
    guard.Commit();
}

// A folder the export makes or enters inside the chosen one is never a link: a link there (to a folder, to
// a file, or to nothing) is refused with ELOOP and its target gets nothing; the folder the user chose is
// taken as the path names it, a link in it included.
TEST(ExportRollbackGuard, ALinkAtASubfolderIsRefused)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "out/Tracks");
    std::filesystem::create_symlink(dir.Write("notes.txt", "x"), dir / "out/Clips");
    std::filesystem::create_symlink(dir / "gone", dir / "out/Reel 1");
    std::filesystem::create_directory_symlink(dir / "out", dir / "chosen");
    ExportRollbackGuard guard;
    const int out = CreateExportFolder(guard, dir / "chosen");
    ASSERT_GE(out, 0) << "the chosen folder is a link the user picked";
    for (const char* name : {"Tracks", "Clips", "Reel 1"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_LT(OpenExportSubfolder(guard, out, dir / "chosen", name), 0);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_EQ(ExportFolderCause(dir / (std::string("chosen/") + name), errno),
                  std::string("folder \"") + name + "\" is a link, not written through");
    }
    EXPECT_TRUE(guard.Folders().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    EXPECT_FALSE(Exists(dir / "gone"));
    EXPECT_EQ(ReadAll(dir / "notes.txt"), "x");
    // A folder made in its place is entered; the file is written in it, not where a path would now lead.
    const int made = OpenExportSubfolder(guard, out, dir / "chosen", "Stems");
    ASSERT_GE(made, 0);
    std::filesystem::rename(dir / "out/Stems", dir / "moved");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "out/Stems");
    ASSERT_TRUE(WriteRecorded(guard, "a.wav", 0.5f, made));
    ASSERT_TRUE(guard.Commit());
    EXPECT_EQ(Names(dir / "moved"), (std::vector<std::string>{"a.wav"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST(ExportRollbackGuard, TemporaryNamesCarryTheProcessAndSkipWhatIsTaken)
{
    TempDir dir;
    const std::string target = dir / "Reel 1.wav";
    const std::string first = ExportRollbackGuard::TempPath(target);
    EXPECT_EQ(first, AtomicTempPath(target, 0));
    EXPECT_NE(first.find(".wav.tmp." + std::to_string(getpid()) + "."), std::string::npos) << first;
    // A link (even a dangling one) or a file at the name is never written through: the next name is taken.
    std::filesystem::create_symlink(dir / "elsewhere", first);
    EXPECT_EQ(ExportRollbackGuard::TempPath(target), AtomicTempPath(target, 1));
}

// A killed export leaves its temporaries; the next export into the folder removes those of processes that
// are gone, and nothing else: not a running process's, not other programs' files, not links.
TEST(ExportRollbackGuard, TemporariesOfAKilledExportGoWithTheNextOne)
{
    TempDir dir;
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string deadPid = std::to_string(gone);
    const std::string livePid = std::to_string(getpid());
    const std::vector<std::string> abandoned = {"Reel 1.wav.tmp." + deadPid + ".7", "Reel 1.aaf.tmp." + deadPid + ".7.3",
                                                "Reel 1 - FX A.wav.tmp." + deadPid + ".12"};
    const std::vector<std::string> kept = {"Reel 1.wav.tmp." + livePid + ".7", "notes.txt.tmp." + deadPid + ".7",
                                           "Reel 1.wav.part", "Reel 1.wav"};
    for (const std::string& name : abandoned) dir.Write(name, "x");
    for (const std::string& name : kept) dir.Write(name, "x");
    std::filesystem::create_symlink(dir / "Reel 1.wav", dir / ("Take.wav.tmp." + deadPid + ".7"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(RemoveAbandonedExportFiles(dir.path()), 3);
    testing::internal::GetCapturedStdout();
    std::vector<std::string> expected = kept;
    expected.push_back("Take.wav.tmp." + deadPid + ".7");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir.path()), expected);
}

TEST(WavExportOptions, FilledFromTheFrozenRequest)
{
    ExportRequest request;
    request.exportName = "Reel 3";
    request.startTimecodeSeconds = 3598.48;  // 00:59:58:12 at 25 fps
    request.wavLayout = 1;
    request.spatialAmount = 0.4f;
    request.spatialEnhanced = true;
    struct Case {
        int32_t lufsIndex;
        int32_t kind;
        bool enabled;
        float target;
    };
    const Case cases[] = {{0, 0, false, -16.0f}, {1, 0, true, -14.0f}, {2, 0, true, -16.0f}, {3, 0, true, -18.0f},
                          {4, 0, true, -23.0f},  {9, 0, true, -23.0f}, {4, 1, false, -16.0f}, {2, 3, false, -16.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.lufsIndex << " kind " << c.kind);
        request.wavLufsIndex = c.lufsIndex;
        const WavExportOptions options = MakeWavExportOptions(request, c.kind);
        EXPECT_EQ(options.kind, c.kind);
        EXPECT_EQ(options.lufsEnabled, c.enabled);
        EXPECT_EQ(options.lufsTarget, c.target);
        EXPECT_EQ(options.layout, 1);
        EXPECT_EQ(options.timeOffset, 3598.48);
        EXPECT_EQ(options.exportName, "Reel 3");
        EXPECT_EQ(options.spatialAmount, 0.4f);
        EXPECT_TRUE(options.spatialEnhanced);
        EXPECT_TRUE(options.applyMasterGain);
        EXPECT_FALSE(options.reverbStem);
        EXPECT_EQ(options.reverb, nullptr);
    }
    // The exact start reaches the time reference: 3598.48 s at 48 kHz is sample 172,727,040.
    uint64_t reference = 0;
    ASSERT_TRUE(BwfTimeReference(48000, request.startTimecodeSeconds, &reference));
    EXPECT_EQ(reference, 172727040u);
}
