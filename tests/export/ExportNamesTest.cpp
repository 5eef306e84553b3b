// The names of one export on the file systems users carry (FAT32, exFAT: names that differ only in case
// are one name there, and * ? " < > | : \ are refused): groups "FX" and "fx", clips of "Door Slam 01.wav"
// and "DOOR SLAM 01.wav" from two packs, names with refused characters and an export name with a trailing
// dot. Every file is written, none overwrites another, and every name is unique without regard to case,
// both in an ordinary folder and on a real FAT32 file system where one can be mounted.

#include "export/ExportRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/Jobs.h"
#include "export/BroadcastWav.h"
#include "tests/export/ExportScene.h"
#include "tests/support/FatDisk.h"

namespace fs = std::filesystem;
using namespace export_scene;

namespace {

// The layers of the scene: name, source file below the scene's folder, group, lane and length in samples
// (every length differs, so each clip file shows which layer it holds).
struct SceneLayer {
    const char* name;
    const char* source;
    int32_t group;
    int32_t lane;
    int32_t samples;
};

const SceneLayer kLayers[] = {
    {"Door Slam 01.wav", "Pack A/Door Slam 01.wav", 0, 0, 4000},
    {"DOOR SLAM 01.wav", "Pack B/DOOR SLAM 01.wav", 1, 0, 5000},
    {"Hit <1> | \"big\"?", "Pack A/hit.wav", 2, 0, 6000},
    {"Hit _1_ _ _big__", "Pack B/hit.wav", 2, 1, 7000},
    {"whoosh*.", "Pack A/whoosh.wav", 1, 1, 8000},
};

std::string Lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every file below `folder` by its path relative to it, with its size; folders end in "/".
std::map<std::string, uintmax_t> Listing(const std::string& folder)
{
    std::map<std::string, uintmax_t> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_directory())
            files[name + "/"] = 0;
        else
            files[name] = entry.file_size();
    }
    return files;
}

// What one run into `folder` gave: its final text, then one line per file or folder ("path size").
std::string RunInto(ExportScene& scene, Project& project, const std::string& folder)
{
    scene.request.outputFolder = folder;
    ExportJob job;
    RunExportJob(scene.request, project, *scene.engine, job);
    std::string report = ExportStatusText(job) + "\n";
    for (const auto& [name, size] : Listing(folder)) report += name + " " + std::to_string(size) + "\n";
    return report;
}

struct Seen {
    std::string status;
    std::map<std::string, uintmax_t> files;  // without folders
    std::set<std::string> folders;
};

Seen Parse(const std::string& report)
{
    Seen seen;
    size_t at = report.find('\n');
    seen.status = report.substr(0, at);
    while (at != std::string::npos && at + 1 < report.size()) {
        const size_t end = report.find('\n', at + 1);
        const std::string line = report.substr(at + 1, end - at - 1);
        const size_t space = line.rfind(' ');
        const std::string name = line.substr(0, space);
        if (!name.empty() && name.back() == '/')
            seen.folders.insert(name.substr(0, name.size() - 1));
        else
            seen.files[name] = std::stoull(line.substr(space + 1));
        at = end;
    }
    return seen;
}

class ExportNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        scene.groups[0].name.Set("FX");
        scene.groups[1].name.Set("fx");
        scene.groups[2].name.Set("reverb");  // beside the reverb stem "Reverb"
        uint32_t seed = 1;
        for (const SceneLayer& l : kLayers) {
            const std::string source = scene.dir / l.source;
            fs::create_directories(fs::path(source).parent_path());
            const std::vector<float> samples = Noise(l.samples, 0.3f, seed);
            ASSERT_TRUE(WriteBWFClipMono(source, samples.data(), l.samples, kRate, 0.0, nullptr));
            scene.Add(l.name, 0.1f * static_cast<float>(seed), Noise(l.samples, 0.2f, seed + 10), l.group, l.lane);
            scene.layers.back().filepath = source;
            scene.layers.back().sourceDuration = static_cast<float>(l.samples) / kRate;
            ++seed;
        }
        scene.AssignGlobalTracks();
        ExportRequest& request = scene.request;
        request.exportName = "Reel 1.";
        request.formatAAF = request.formatWAV = true;
        request.wavMixdown = request.wavStems = request.wavTracks = request.wavClips = true;
        request.withHandles = request.fillVirtual = request.aafSourceChannels = false;
        request.reverbStem = true;
        request.trackGroupNames = {"FX", "fx", "reverb"};
        request.sampleRate = kRate;
        request.totalDuration = 1.5f;
        scene.totalDuration = 1.5f;
        scene.engine->reverb.enabled = true;
        project.results = scene.layers;
        project.events = scene.events;
        project.trackGroups = scene.groups;
    }

    // Every file counted by the final text is on disk, every name is clean and unique without regard to
    // case in its folder, and each clip holds its own layer.
    void ExpectEveryFileKept(const Seen& seen)
    {
        // The final text counts the AAF session as one file, its essences aside.
        size_t counted = 0;
        for (const auto& [name, size] : seen.files) counted += name.rfind("Reel 1/Audio Files/", 0) == 0 ? 0 : 1;
        EXPECT_EQ(seen.status, "Export complete \xE2\x80\x94 " + std::to_string(counted) + " files");
        std::set<std::string> folded;
        for (const auto& [name, size] : seen.files) {
            EXPECT_TRUE(folded.insert(Lower(name)).second) << name << " has the name of another file but for case";
            for (const std::string& part : {name, fs::path(name).parent_path().string()}) {
                EXPECT_EQ(part.find_first_of("\\:*?\"<>|"), std::string::npos) << part;
            }
        }
        for (const std::string& folder : seen.folders) {
            EXPECT_NE(folder.back(), '.') << folder;
            EXPECT_NE(folder.back(), ' ') << folder;
        }
        // The names each layer's clip, stem and track must have, each once.
        const std::vector<std::string> expected = {
            "Reel 1 - FX.wav",
            "Reel 1 - fx_2.wav",
            "Reel 1 - Reverb.wav",
            "Reel 1 - reverb_2.wav",
            "Reel 1.wav",
            "Tracks/Reel 1 - FX 01.wav",
            "Tracks/Reel 1 - fx 01_2.wav",
            "Tracks/Reel 1 - fx 02.wav",
            "Tracks/Reel 1 - reverb 01.wav",
            "Tracks/Reel 1 - reverb 02.wav",
            "Clips/Reel 1 - Door Slam 01.wav",
            "Clips/Reel 1 - DOOR SLAM 01_2.wav",
            "Clips/Reel 1 - Hit _1_ _ _big__.wav",
            "Clips/Reel 1 - Hit _1_ _ _big___2.wav",
            "Clips/Reel 1 - whoosh_..wav",
            "Reel 1/Reel 1.aaf",
        };
        for (const std::string& name : expected) EXPECT_EQ(seen.files.count(name), 1u) << name;
        // Header and chunks aside, a clip's size is its frames × 6 bytes (stereo 24-bit).
        const auto clipFrames = [&](const std::string& name) {
            const auto it = seen.files.find("Clips/" + name);
            return it == seen.files.end() ? uintmax_t{0} : it->second;
        };
        const uintmax_t door = clipFrames("Reel 1 - Door Slam 01.wav");
        const uintmax_t doorB = clipFrames("Reel 1 - DOOR SLAM 01_2.wav");
        EXPECT_EQ(doorB - door, (5000u - 4000u) * 6u) << "each door clip holds its own layer";
        const uintmax_t hit = clipFrames("Reel 1 - Hit _1_ _ _big__.wav");
        const uintmax_t hitB = clipFrames("Reel 1 - Hit _1_ _ _big___2.wav");
        EXPECT_EQ(hitB - hit, (7000u - 6000u) * 6u) << "each hit clip holds its own layer";
        // One essence file of each (mono) layer, every one in the session.
        int32_t essences = 0;
        for (const auto& [name, size] : seen.files) essences += name.rfind("Reel 1/Audio Files/", 0) == 0 ? 1 : 0;
        EXPECT_GE(essences, 5) << "every layer has its essence file";
    }

    ExportScene scene;
    Project project;
};

TEST_F(ExportNames, NamesThatDifferOnlyInCaseOrByRefusedCharactersAreEachWritten)
{
    const std::string folder = scene.dir / "out";
    const Seen seen = Parse(RunInto(scene, project, folder));
    ExpectEveryFileKept(seen);
    EXPECT_EQ(seen.folders.count("Reel 1"), 1u) << "the session's folder loses the export name's trailing dot";
}

TEST_F(ExportNames, OnAFatDiskEveryFileIsWrittenAndNoneOverwritten)
{
    const std::string disk = scene.dir / "stick";
    fs::create_directories(disk);
    const FatDiskRun run = RunOnFatDisk(scene.dir / "stick.img", disk, 40,
                                        [&]() -> std::string { return RunInto(scene, project, disk + "/Export"); });
    if (!run.mounted) GTEST_SKIP() << "no FAT file system can be mounted here (mkfs.vfat, fusefat, /dev/fuse)";
    const Seen seen = Parse(run.report);
    ExpectEveryFileKept(seen);
    // The same files as in an ordinary folder, and every WAV file of the same size (the AAF compound
    // file's layout is the library's own and may differ).
    const Seen ordinary = Parse(RunInto(scene, project, scene.dir / "ordinary"));
    std::map<std::string, uintmax_t> onFat = seen.files;
    std::map<std::string, uintmax_t> inFolder = ordinary.files;
    for (auto* files : {&onFat, &inFolder}) {
        for (auto& [name, size] : *files) {
            if (fs::path(name).extension() == ".aaf") size = 0;
        }
    }
    EXPECT_EQ(onFat, inFolder);
}

}  // namespace
