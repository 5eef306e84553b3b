// A take is written beside its name and replaces the file there only when it is complete: a take that
// fails on a full disk, at a file-size limit or because its writer is killed part-way leaves the earlier
// take of the same name byte for byte, says why, and leaves nothing of its own (a killed writer's
// temporary file is swept as the leftover of a process that is gone).

#include "presets/Variations.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "model/AppFolders.h"
#include "presets/VariationFixtures.h"
#include "support/SmallDisk.h"

namespace {

using namespace variation_test;
namespace fs = std::filesystem;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool IsWav(std::string_view name) { return name.size() > 4 && name.substr(name.size() - 4) == ".wav"; }

// A stereo 24-bit take of one sine block lasting `seconds` (144 KB a second at 48 kHz).
bool WriteTake(const std::string& path, float seconds, std::string* cause = nullptr, const KeepTakeFile& keep = nullptr) {
    auto engine = EngineWith({{0, 0.0f, seconds, 0.2f, 0.1f, true}});
    return WriteVariationTake(*engine, {0}, path, 2, 24, false, nullptr, -1.0f, true, "take", "<x/>", cause, keep);
}

// Lowers the file-size limit of the calling (child) process to `bytes`; with `ignoreSignal` a write past it
// fails with EFBIG, else the process is killed by SIGXFSZ part-way through the write, leaving no core file.
void LimitFileSize(rlim_t bytes, bool ignoreSignal) {
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(SIGXFSZ, ignoreSignal ? SIG_IGN : SIG_DFL);
    const struct rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

enum class Failure { DiskFull, FileSizeLimit, Killed };

TEST(VariationTakeReplace, AFailedTakeLeavesTheEarlierTakeByteForByte) {
    const struct {
        Failure failure;
        const char* what;
        const char* cause;  // what the failed write says; none for a killed writer
    } cases[] = {
        {Failure::DiskFull, "disk full", "disk full"},
        {Failure::FileSizeLimit, "file-size limit", "file too large"},
        {Failure::Killed, "writer killed part-way", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string folder = dir / "takes";
        fs::create_directories(folder);
        const std::string path = folder + "/door_01.wav";

        if (c.failure == Failure::DiskFull) {
            // Everything happens on a 1 MB disk: a quarter-second take fits, a five-second one (1.4 MB) does not.
            const SmallDiskRun run = RunOnSmallDisk(folder, "1m", [&]() -> std::string {
                if (!WriteTake(path, 0.25f)) return "no earlier take";
                const std::string earlier = ReadBytes(path);
                std::string cause;
                const bool written = WriteTake(path, 5.0f, &cause);
                std::string names;
                for (const std::string& name : Names(folder)) names += name + ";";
                return std::string(written ? "written" : "failed") + "|" + cause + "|" +
                       (ReadBytes(path) == earlier ? "same" : "changed") + "|" + names;
            });
            if (!run.mounted) {
                std::printf("no small disk can be mounted here; the file-size limit cases stand for it\n");
                continue;
            }
            EXPECT_EQ(run.report, std::string("failed|") + c.cause + "|same|door_01.wav;");
            continue;
        }

        ASSERT_TRUE(WriteTake(path, 0.25f));
        const std::string earlier = ReadBytes(path);
        ASSERT_GT(earlier.size(), 70000u);
        if (c.failure == Failure::FileSizeLimit) {
            const std::string report = ReportFromChild([&]() -> std::string {
                LimitFileSize(100000, true);
                std::string cause;
                const bool written = WriteTake(path, 2.0f, &cause);
                return std::string(written ? "written" : "failed") + "|" + cause;
            });
            EXPECT_EQ(report, std::string("failed|") + c.cause);
            EXPECT_EQ(Names(folder), std::vector<std::string>{"door_01.wav"}) << "nothing of the failed take is left";
        } else {
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                LimitFileSize(100000, false);
                WriteTake(path, 2.0f);
                _exit(0);  // not reached: the write past the limit ends the process
            }
            ASSERT_GT(pid, 0);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was killed while writing";
            // The killed writer's temporary file is all that it left, beside the take.
            const std::vector<std::string> names = Names(folder);
            ASSERT_EQ(names.size(), 2u);
            EXPECT_EQ(names[0], "door_01.wav");
            EXPECT_EQ(names[1].rfind("door_01.wav.tmp." + std::to_string(pid) + ".", 0), 0u) << names[1];
            EXPECT_GE(fs::file_size(folder + "/" + names[1]), 90000u) << "it was killed part-way through the samples";
            EXPECT_EQ(RemoveAbandonedTempFilesIn(folder, IsWav), 1);
            EXPECT_EQ(Names(folder), std::vector<std::string>{"door_01.wav"});
        }
        EXPECT_EQ(ReadBytes(path), earlier) << "the earlier take is as it was";
        const Take take = ReadTake(path);
        EXPECT_TRUE(take.opened);
        EXPECT_EQ(take.frames, 12001);
    }
}

TEST(VariationTakeReplace, ACompleteTakeReplacesTheEarlierOneAndKeepsItsPermissionBits) {
    TempDir dir;
    const std::string path = dir / "door_01.wav";
    const std::string reference = dir / "reference.wav";
    ASSERT_TRUE(WriteTake(path, 0.25f));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(WriteTake(reference, 1.0f));

    std::string cause = "stale";
    ASSERT_TRUE(WriteTake(path, 1.0f, &cause));
    EXPECT_EQ(cause, "");
    EXPECT_EQ(ReadBytes(path), ReadBytes(reference)) << "the new take replaced the earlier one whole";
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"door_01.wav", "reference.wav"}));
}

TEST(VariationTakeReplace, ATakeRefusedBeforeItIsPlacedLeavesTheEarlierOne) {
    TempDir dir;
    const std::string path = dir / "door_01.wav";
    ASSERT_TRUE(WriteTake(path, 0.25f));
    const std::string earlier = ReadBytes(path);

    std::string seen;
    int64_t seenFrames = 0;
    std::string cause = "stale";
    const bool written = WriteTake(path, 1.0f, &cause, [&](const std::string& finished) {
        seen = finished;
        seenFrames = ReadTake(finished).frames;
        return false;
    });
    EXPECT_FALSE(written);
    EXPECT_EQ(cause, "") << "a refused take is no failure";
    EXPECT_EQ(fs::path(seen).parent_path().string(), dir.path()) << "the finished take lies beside its name";
    EXPECT_EQ(fs::path(seen).filename().string().rfind("door_01.wav.tmp.", 0), 0u) << seen;
    EXPECT_EQ(seenFrames, 48001) << "it is complete when it is offered";
    EXPECT_EQ(ReadBytes(path), earlier);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"door_01.wav"});
}

TEST(VariationTakeReplace, ATakeWithNothingToWriteSaysSoAndTouchesNothing) {
    TempDir dir;
    const std::string path = dir / "door_01.wav";
    ASSERT_TRUE(WriteTake(path, 0.25f));
    const std::string earlier = ReadBytes(path);
    auto engine = EngineWith({{3, 0.0f, 1.0f, 0.2f}});  // a block of another event
    std::string cause;
    EXPECT_FALSE(WriteVariationTake(*engine, {0}, path, 2, 24, false, nullptr, -1.0f, true, "take", "", &cause));
    EXPECT_EQ(cause, "nothing audible");
    EXPECT_EQ(ReadBytes(path), earlier);
}

}  // namespace
