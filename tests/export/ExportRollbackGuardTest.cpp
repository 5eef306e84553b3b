// The rollback guard as an export kind uses it (files written under their ".part" names, recorded, put in
// place by the commit), and the options a kind gets from the frozen request.

#include "export/BroadcastWav.h"
#include "export/ExportRequest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes one short stereo file the way a kind does: under the ".part" name, recorded when written whole.
bool WriteRecorded(ExportRollbackGuard& guard, const std::string& finalPath, float level)
{
    const std::vector<float> samples(480, level);
    if (!WriteBWFStereo(ExportRollbackGuard::PartPath(finalPath), samples.data(), samples.data(), 480, 48000, 0.0,
                        "guard")) {
        return false;
    }
    guard.RecordFile(finalPath);
    return true;
}

// An export kind in miniature: a "Tracks" folder inside `root`, then one file per level; the file whose
// level is negative goes to a folder that does not exist, so its write fails and the kind returns early.
bool ExportKind(const std::string& root, const std::vector<float>& levels)
{
    ExportRollbackGuard guard;
    if (!CreateExportFolder(guard, root + "/Tracks")) return false;
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string name = levels[i] < 0 ? "/Missing/bad.wav" : "/Tracks/track" + std::to_string(i) + ".wav";
        if (!WriteRecorded(guard, root + name, levels[i])) return false;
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
    EXPECT_FALSE(Exists(root + "/Tracks/track0.wav.part"));
    EXPECT_FALSE(Exists(root + "/Tracks"));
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
    for (const char* name : {"/Tracks/track0.wav", "/Tracks/track1.wav"}) {
        EXPECT_TRUE(Exists(dir.path() + name)) << name;
        EXPECT_FALSE(Exists(dir.path() + name + ".part")) << name;
    }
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
    EXPECT_FALSE(Exists(previous + ".part"));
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
        EXPECT_TRUE(Exists(dir / "a.wav"));
        EXPECT_FALSE(Exists(dir / "b.wav.part"));
        EXPECT_FALSE(Exists(dir / "c.wav.part"));
        EXPECT_FALSE(Exists(dir / "c.wav"));
        testing::internal::CaptureStdout();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Export] Rollback: removed 2 files\n");
    EXPECT_TRUE(Exists(dir / "b.wav/inside"));
}

TEST(ExportRollbackGuard, CreateExportFolderRecordsOnlyWhatItMade)
{
    TempDir dir;
    ExportRollbackGuard guard;
    ASSERT_TRUE(CreateExportFolder(guard, dir / "a/b/c"));
    EXPECT_EQ(guard.Folders(), (std::vector<std::string>{dir / "a", dir / "a/b", dir / "a/b/c"}));
    ASSERT_TRUE(CreateExportFolder(guard, dir / "a/b/d"));
    EXPECT_EQ(guard.Folders().size(), 4u);
    EXPECT_FALSE(CreateExportFolder(guard, dir.Write("file", "x") + "/sub"));
    guard.Commit();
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
