// An export into a disk that fills: a run whose AAF essences and mixdown cannot all be written reports both
// parts failed with the cause, leaves nothing of its own, and keeps the files of the earlier export into the
// same folder byte for byte. The disk is a small tmpfs mounted in a private mount namespace of a child
// process where that is allowed (the tests run as root), and, always, a file-size limit (RLIMIT_FSIZE with
// SIGXFSZ ignored) in a child, which makes the writes fail with EFBIG as a full disk does with ENOSPC.

#include "export/ExportRun.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/Jobs.h"
#include "export/BroadcastWav.h"
#include "tests/export/ExportScene.h"
#include "tests/support/SmallDisk.h"

namespace fs = std::filesystem;
using namespace export_scene;

namespace {

enum class Disk { SmallTmpfs, FileSizeLimit };

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file under `folder` (relative path to its bytes), folders as empty entries ending in "/".
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_directory())
            files[name + "/"] = "";
        else
            files[name] = ReadAll(entry.path().string());
    }
    return files;
}

// What the child saw, one item per line: how the disk was made ("tmpfs", "fsize" or "unavailable"), the
// first run's final text, the second run's, and "same" or the names that changed.
std::vector<std::string> RunInChild(Disk disk, const std::string& diskFolder, const std::function<std::string()>& body)
{
    const std::string text = ReportFromChild([&]() -> std::string {
        if (disk != Disk::SmallTmpfs) return "fsize\n" + body();
        // A private mount namespace: the tmpfs goes with the child.
        return MountSmallDisk(diskFolder, "8m") ? "tmpfs\n" + body() : "unavailable\n";
    });
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

}  // namespace

TEST(ExportFullDisk, TheAAFAndTheMixdownFailWholeAndTheEarlierExportStays)
{
    for (const Disk disk : {Disk::SmallTmpfs, Disk::FileSizeLimit}) {
        SCOPED_TRACE(disk == Disk::SmallTmpfs ? "tmpfs" : "file-size limit");
        ExportScene scene;
        const std::string diskFolder = scene.dir / "disk";
        fs::create_directories(diskFolder);
        scene.request.outputFolder = diskFolder + "/out";
        const std::vector<float> src = Noise(kRate / 10, 0.3f, 5);
        const std::string srcPath = scene.dir / "src.wav";
        ASSERT_TRUE(WriteBWFClipMono(srcPath, src.data(), static_cast<int32_t>(src.size()), kRate, 0.0, nullptr));
        // 24 layers of a quarter of a second (36 KB of essence) and of a second (144 KB).
        for (int i = 0; i < 24; ++i) {
            const float seconds = i % 2 == 0 ? 0.25f : 1.0f;
            scene.Add("layer " + std::to_string(i), 0.08f * static_cast<float>(i),
                      Noise(static_cast<int64_t>(seconds * kRate), 0.2f, static_cast<uint32_t>(i + 1)), 1, i % 6);
            scene.layers.back().filepath = srcPath;
        }
        scene.AssignGlobalTracks();
        scene.totalDuration = 3.0f;
        ExportRequest& request = scene.request;
        request.formatAAF = request.formatWAV = request.wavMixdown = true;
        request.withHandles = request.fillVirtual = request.aafSourceChannels = false;
        request.reverbStem = false;
        request.sampleRate = kRate;
        request.totalDuration = scene.totalDuration;
        Project project;
        project.results = scene.layers;
        project.events = scene.events;
        project.trackGroups = scene.groups;

        const std::vector<std::string> seen = RunInChild(disk, diskFolder, [&]() {
            ExportJob first;
            RunExportJob(request, project, *scene.engine, first);
            std::string report = ExportStatusText(first) + "\n";
            const auto before = Snapshot(request.outputFolder);
            // Other samples: a file of the second run that replaced one of the first would show.
            for (RenderBlock& block : scene.engine->blocks) {
                for (float& v : block.samplesL.Write()) v *= 0.5f;
            }
            if (disk == Disk::SmallTmpfs) {
                // Leave 300 KB: a few essences fit, most do not, nor does the mixdown.
                struct statvfs info = {};
                statvfs(diskFolder.c_str(), &info);
                const uint64_t free = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
                std::ofstream filler(diskFolder + "/filler", std::ios::binary);
                const std::string block(65536, 'f');
                for (uint64_t left = free > 300 * 1024 ? free - 300 * 1024 : 0; left > 0;) {
                    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
                    filler.write(block.data(), static_cast<std::streamsize>(piece));
                    left -= piece;
                }
            } else {
                // No file may grow past 100 KB: the quarter-second essences fit, the others do not.
                signal(SIGXFSZ, SIG_IGN);
                const rlimit limit = {100 * 1024, 100 * 1024};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            ExportJob second;
            RunExportJob(request, project, *scene.engine, second);
            report += ExportStatusText(second) + "\n";
            const auto after = Snapshot(request.outputFolder);
            std::string changed;
            for (const auto& [name, bytes] : after) {
                const auto it = before.find(name);
                if (it == before.end() || it->second != bytes) changed += " " + name;
            }
            for (const auto& [name, bytes] : before)
                if (after.count(name) == 0) changed += " -" + name;
            return report + (changed.empty() ? "same" : "changed:" + changed) + "\n" +
                   std::to_string(before.size()) + "\n";
        });
        ASSERT_GE(seen.size(), 1u);
        if (seen[0] == "unavailable") {
            EXPECT_EQ(disk, Disk::SmallTmpfs) << "the file-size limit needs no privilege";
            continue;
        }
        ASSERT_EQ(seen.size(), 5u);
        EXPECT_EQ(seen[1], "Export complete — 2 files");
        // A full disk and a file-size limit each named as what they are.
        EXPECT_EQ(seen[2], disk == Disk::SmallTmpfs ? "AAF, Mix FAILED (disk full) — 0 files written"
                                                    : "AAF, Mix FAILED (file too large) — 0 files written");
        EXPECT_EQ(seen[3], "same");
        EXPECT_EQ(seen[4], "28");  // the session and Audio Files folders, 24 essences, the session, the mixdown
    }
}

// Under a file-size limit every kind fails as "file too large", never as a full disk, and leaves nothing.
TEST(ExportFullDisk, AFileSizeLimitIsFileTooLargeForEveryKind)
{
    ExportScene scene;
    const std::vector<float> src = Noise(kRate, 0.3f, 5);
    const std::string srcPath = scene.dir / "src.wav";
    ASSERT_TRUE(WriteBWFClipMono(srcPath, src.data(), static_cast<int32_t>(src.size()), kRate, 0.0, nullptr));
    for (int32_t g = 0; g < 3; ++g) {
        scene.Add("layer " + std::to_string(g), 0.5f * static_cast<float>(g), Noise(kRate / 2, 0.2f, 9), g, 0);
        scene.layers.back().filepath = srcPath;
        scene.layers.back().sourceDuration = 0.5f;
    }
    scene.AssignGlobalTracks();
    ExportRequest& request = scene.request;
    request.formatAAF = request.formatWAV = true;
    request.wavMixdown = request.wavStems = request.wavTracks = request.wavClips = true;
    request.withHandles = request.fillVirtual = request.aafSourceChannels = false;
    request.reverbStem = false;
    request.sampleRate = kRate;
    request.totalDuration = 2.0f;
    Project project;
    project.results = scene.layers;
    project.events = scene.events;
    project.trackGroups = scene.groups;
    const std::vector<std::string> seen = RunInChild(Disk::FileSizeLimit, scene.dir, [&]() {
        // No file may grow past 16 KB: every essence (48 KB) and every WAV file is larger.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {16 * 1024, 16 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        ExportJob job;
        RunExportJob(request, project, *scene.engine, job);
        return ExportStatusText(job) + "\n" + (fs::exists(request.outputFolder) ? "left" : "none") + "\n";
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], "AAF, Mix, Stems, Tracks, Clips FAILED (file too large) — 0 files written");
    EXPECT_EQ(seen[2], "none");
}
