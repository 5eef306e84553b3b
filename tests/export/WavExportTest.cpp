// The WAV kinds on a private engine with blocks at known places, written into a temporary folder and read
// back with the tests' own chunk reader.

#include "export/WavExport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/Loudness.h"
#include "audio/OfflineMix.h"
#include "tests/export/ExportScene.h"

namespace {

using namespace export_scene;
namespace fs = std::filesystem;

WavExportOptions Kind(int32_t kind)
{
    WavExportOptions options;
    options.kind = kind;
    return options;
}

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<float> Tone(float seconds, float value = 0.25f)
{
    return std::vector<float>(static_cast<size_t>(seconds * kRate), value);
}

// --- Clip names ---------------------------------------------------------------------------------------

struct ClipNameCase {
    const char* title;
    std::vector<std::string> layerNames;
    std::vector<std::string> fileNames;  // in block order
};

class ClipNames : public ::testing::TestWithParam<ClipNameCase> {};

TEST_P(ClipNames, EveryClipGetsAFileOfItsOwn)
{
    const ClipNameCase& c = GetParam();
    ExportScene scene;
    for (size_t i = 0; i < c.layerNames.size(); ++i) scene.Add(c.layerNames[i], 1.0f + i, Tone(0.2f));
    ASSERT_EQ(scene.Export(Kind(3)), static_cast<int32_t>(c.fileNames.size()));
    std::vector<std::string> expected;
    for (const std::string& name : c.fileNames) {
        const std::string path = scene.Path("Clips/Reel 1 - " + name + ".wav");
        EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(Description(path), name);
        expected.push_back("Reel 1 - " + name + ".wav");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(scene.Path("Clips")), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClipNames,
    ::testing::Values(ClipNameCase{"repeated", {"hit", "hit", "hit"}, {"hit", "hit_2", "hit_3"}},
                      ClipNameCase{"separators", {"a/b:c", "x\\y"}, {"a_b_c", "x_y"}},
                      ClipNameCase{"unnamed", {"", ""}, {"clip", "clip_2"}},
                      ClipNameCase{"taken_by_a_real_name", {"door", "door", "door_2"}, {"door", "door_2", "door_2_2"}},
                      ClipNameCase{"cleaned_names_collide", {"a:b", "a/b", "a_b"}, {"a_b", "a_b_2", "a_b_3"}},
                      // Names that a case-insensitive file system takes for one (FAT32, exFAT).
                      ClipNameCase{"equal_but_for_case",
                                   {"Door Slam 01", "DOOR SLAM 01", "door slam 01", "Door Slam 01_2"},
                                   {"Door Slam 01", "DOOR SLAM 01_2", "door slam 01_3", "Door Slam 01_2_2"}},
                      ClipNameCase{"equal_but_for_case_beyond_ascii",
                                   {"\xC3\x89t\xC3\xA9 \xD0\x94\xD0\xB2", "\xC3\xA9T\xC3\x89 \xD0\xB4\xD0\x92"},
                                   {"\xC3\x89t\xC3\xA9 \xD0\x94\xD0\xB2", "\xC3\xA9T\xC3\x89 \xD0\xB4\xD0\x92_2"}},
                      // Characters FAT32, exFAT and Windows refuse in a name, as the AAF essences have them.
                      ClipNameCase{"refused_characters", {"a*b?", "<c>|\"d\"", "e.f ."},
                                   {"a_b_", "_c___d_", "e.f ."}},
                      ClipNameCase{"control_characters", {"rain\nloop", "tab\there\r", "del\x7F"},
                                   {"rain_loop", "tab_here_", "del_"}},
                      // A cut character, stray bytes, a surrogate and an overlong "/" each become "_" byte by
                      // byte; whole characters stay.
                      ClipNameCase{"invalid_utf8",
                                   {"caf\xC3", "\xFF\xFEx", "ok \xC3\xA9\xE2\x80\xB2", "\xED\xA0\x80", "\xC0\xAF"},
                                   {"caf_", "__x", "ok \xC3\xA9\xE2\x80\xB2", "___", "__"}}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(WavExportNames, LongClipNamesAreCutAtACharacterAndKeepBaseSeparatorAndExtension)
{
    ExportScene scene;
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "\xC3\xA9";  // é, two bytes each: 400 bytes
    scene.Add(longName, 1.0f, Tone(0.1f));
    scene.Add(longName, 2.0f, Tone(0.1f));
    ASSERT_EQ(scene.Export(Kind(3)), 2);
    const std::vector<std::string> names = FilesIn(scene.Path("Clips"));
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        // Its temporary name, up to kExportTempSuffixBytes longer, stays within 255 bytes.
        EXPECT_LE(name.size(), kMaxExportFileNameBytes);
        EXPECT_GE(name.size(), kMaxExportFileNameBytes - 5);
        EXPECT_EQ(name.rfind("Reel 1 - \xC3\xA9", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".wav");
        // No character cut: every lead byte of é is followed by its continuation byte.
        const std::string stem = name.substr(9, name.size() - 13);
        const size_t suffix = stem.find('_');
        const std::string letters = stem.substr(0, suffix);
        EXPECT_EQ(letters.size() % 2, 0u) << name;
    }
    EXPECT_NE(names[0], names[1]);
}

TEST(WavExportNames, BaseNameFallsBackToTheFolderThenQuorvane)
{
    EXPECT_EQ(WavBaseName("Reel", "/x/y"), "Reel");
    EXPECT_EQ(WavBaseName("", "/x/Final Mix"), "Final Mix");
    EXPECT_EQ(WavBaseName("", "/x/Final Mix/"), "Final Mix");
    EXPECT_EQ(WavBaseName("", "/"), "Quorvane");
    EXPECT_EQ(WavBaseName("", ""), "Quorvane");
}

// The base name names files and the AAF session's folder: cleaned of the characters FAT and Windows refuse,
// and of trailing dots and spaces, which they drop (a folder "Reel 1." would be "Reel 1" there).
TEST(WavExportNames, TheBaseNameAsAFileNameLosesRefusedCharactersAndTrailingDotsAndSpaces)
{
    const struct {
        const char* exportName;
        const char* folder;
        const char* base;
    } cases[] = {
        {"Reel 1.", "/x", "Reel 1"},
        {"Reel 1 . ", "/x", "Reel 1"},
        {"Mix: v2?", "/x", "Mix_ v2_"},
        {"a<b>|\"c\"*", "/x", "a_b___c__"},
        {"..", "/x", "Quorvane"},
        {"", "/x/Spot Pass.", "Spot Pass"},
        {".hidden", "/x", ".hidden"},
        {"Reel 1", "/x", "Reel 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExportFileBaseName(c.exportName, c.folder), c.base) << c.exportName << " in " << c.folder;
    }
    // The description keeps the name as it was given.
    ExportScene scene;
    scene.Add("a", 1.0f, Tone(0.5f));
    scene.request.exportName = "Reel 1.";
    ASSERT_EQ(scene.Export(Kind(0)), 1);
    EXPECT_EQ(FilesIn(scene.request.outputFolder), std::vector<std::string>{"Reel 1.wav"});
    EXPECT_EQ(Description(scene.Path("Reel 1.wav")), "Reel 1.");
}

TEST(WavExportNames, FilesWithoutAnExportNameTakeTheFolderName)
{
    ExportScene scene;
    scene.request.outputFolder = scene.dir / "Spot Pass";
    scene.Add("a", 1.0f, Tone(0.5f));
    WavExportOptions options = Kind(0);
    options.exportName.clear();
    scene.request.exportName.clear();
    ASSERT_EQ(ExportWAV(scene.request, scene.layers, *scene.engine, kRate, scene.groups, 5.0f, options, -1, -1), 1);
    EXPECT_TRUE(fs::exists(scene.dir / "Spot Pass/Spot Pass.wav"));
}

// --- Time references and the work area -------------------------------------------------------------------

TEST(WavExportTime, ClipTimeReferenceIsTimecodePlusStartInSamples)
{
    ExportScene scene;
    scene.Add("door", 2.5f, Tone(0.5f));
    scene.Add("late", 1234.567f, Tone(0.5f));
    scene.totalDuration = 1300.0f;
    WavExportOptions options = Kind(3);
    options.timeOffset = 3600.0;
    ASSERT_EQ(scene.Export(options), 2);
    EXPECT_EQ(TimeReference(scene.Path("Clips/Reel 1 - door.wav")), 172920000u);
    // The block's start is a float: the timecode's samples plus the whole samples of that value exactly
    // (59,259,216.8, where the mix places the block).
    EXPECT_EQ(TimeReference(scene.Path("Clips/Reel 1 - late.wav")), 172800000u + 59259216u);
}

TEST(WavExportTime, RangeFilesStartAtTheWorkArea)
{
    ExportScene scene;
    scene.totalDuration = 30.0f;
    scene.Add("a", 11.0f, Tone(1.0f), 0);
    scene.Add("b", 12.0f, Tone(1.0f), 1);
    scene.reverb.enabled = true;
    for (int32_t kind : {0, 1, 2}) {
        WavExportOptions options = Kind(kind);
        options.timeOffset = 3598.48;  // 00:59:58:12 at 25 fps
        options.reverbStem = true;
        options.reverb = &scene.reverb;
        ASSERT_GT(scene.Export(options, 10.0f, 20.0f), 0) << kind;
    }
    // 00:59:58:12 at 25 fps is sample 172,727,040; the work area starts 10 s later.
    const uint64_t expected = 172727040u + 10u * kRate;
    for (const char* file : {"Reel 1.wav", "Reel 1 - BG.wav", "Reel 1 - FX A.wav", "Reel 1 - Reverb.wav",
                             "Tracks/Reel 1 - BG 01.wav", "Tracks/Reel 1 - FX A 01.wav"}) {
        EXPECT_EQ(TimeReference(scene.Path(file)), expected) << file;
        EXPECT_EQ(ReadChannels(scene.Path(file))[0].size(), 10u * kRate) << file;
    }
    EXPECT_EQ(Description(scene.Path("Reel 1 - Reverb.wav")), "Reel 1 - Reverb");
    EXPECT_EQ(Description(scene.Path("Reel 1 - FX A.wav")), "Reel 1 - FX A");
    EXPECT_EQ(Description(scene.Path("Reel 1.wav")), "Reel 1");
    EXPECT_EQ(Description(scene.Path("Tracks/Reel 1 - FX A 01.wav")), "FX A 01");
}

TEST(WavExportTime, ClipsOverlappingTheWorkAreaAreWrittenWhole)
{
    ExportScene scene;
    scene.totalDuration = 30.0f;
    scene.Add("before", 8.0f, Tone(4.0f));    // 8..12 overlaps 10..20
    scene.Add("inside", 15.0f, Tone(1.0f));
    scene.Add("at_end", 20.0f, Tone(1.0f));   // starts at the end
    scene.Add("ends_at_in", 9.0f, Tone(1.0f));  // 9..10 ends at the start
    ASSERT_EQ(scene.Export(Kind(3), 10.0f, 20.0f), 2);
    EXPECT_EQ(FilesIn(scene.Path("Clips")),
              (std::vector<std::string>{"Reel 1 - before.wav", "Reel 1 - inside.wav"}));
    const auto before = ReadChannels(scene.Path("Clips/Reel 1 - before.wav"));
    EXPECT_EQ(before[0].size(), 4u * kRate);
    EXPECT_EQ(TimeReference(scene.Path("Clips/Reel 1 - before.wav")), 8u * kRate);
}

// --- Tracks ---------------------------------------------------------------------------------------------

TEST(WavExportTracks, LanesKeepTheirNumbersAndUnusedGroupsWriteNothing)
{
    ExportScene scene;
    scene.Add("a", 1.0f, Tone(1.0f), 1, 0);
    scene.Add("b", 2.0f, Tone(1.0f), 1, 2);
    scene.Add("muted", 3.0f, Tone(1.0f), 1, 1);
    scene.engine->blocks.back().muted = true;  // lane 02 has only a muted block
    ASSERT_EQ(scene.Export(Kind(2)), 2);
    EXPECT_EQ(FilesIn(scene.Path("Tracks")),
              (std::vector<std::string>{"Reel 1 - FX A 01.wav", "Reel 1 - FX A 03.wav"}));
}

TEST(WavExportTracks, AMonoGroupsTrackIsTheLeftOfTheLaneMix)
{
    const auto run = [](bool stereo) {
        ExportScene scene;
        scene.groups[2].stereo = stereo;
        // A panned stereo block, so left and right differ.
        const int32_t b = scene.Add("s", 1.0f, Noise(kRate, 0.3f, 1), 2, 0, Noise(kRate, 0.3f, 2));
        scene.engine->blocks[static_cast<size_t>(b)].azimuth = 0.4f;
        scene.engine->groupGain[2] = 0.5f;
        EXPECT_EQ(scene.Export(Kind(2)), 1);
        return ReadChannels(scene.Path("Tracks/Reel 1 - FX B 01.wav"));
    };
    const auto mono = run(false);
    const auto stereo = run(true);
    ASSERT_EQ(mono.size(), 1u);
    ASSERT_EQ(stereo.size(), 2u);
    EXPECT_EQ(mono[0], stereo[0]);
    EXPECT_NE(stereo[0], stereo[1]);
    EXPECT_GT(*std::max_element(mono[0].begin(), mono[0].end()), 0.05f);
}

TEST(WavExportTracks, TrackFilesCarryTheGroupGainOnly)
{
    ExportScene scene;
    scene.Add("a", 1.0f, Tone(1.0f, 0.4f), 0);
    scene.engine->groupGain[0] = 0.5f;
    scene.engine->masterGain = 0.25f;
    ASSERT_EQ(scene.Export(Kind(2)), 1);
    const auto track = ReadChannels(scene.Path("Tracks/Reel 1 - BG 01.wav"));
    std::vector<float> l(track[0].size()), r(track[0].size());
    MixBlockToStereo(scene.engine->blocks[0], 0, *scene.engine, l.data(), r.data(), static_cast<int64_t>(l.size()),
                     kRate, 0.5f, 0.0f);
    float worst = 0.0f;
    for (size_t i = 0; i < l.size(); ++i) worst = std::max(worst, std::fabs(track[0][i] - l[i]));
    EXPECT_LT(worst, 2.0f / 8388608.0f);
}

// --- Group names in file names ---------------------------------------------------------------------------

// A group name from the project file is text, not a path: a slash in it neither makes a kind write nothing
// nor reaches a folder outside the export's. Every file lands in the export folder (or its Tracks folder),
// named with the slashes, newlines and bytes that are no UTF-8 made "_", and the description keeps the
// name as it stands.
TEST(WavExportNames, GroupNamesWithSlashesStayInsideTheExportFolder)
{
    ExportScene scene;
    scene.groups[0].name.Set("BG/Foley");
    scene.groups[1].name.Set("x/../../escape");
    scene.groups[2].name.Set("FX\nB\xFF\xC3");
    scene.Add("a", 1.0f, Tone(0.5f), 0);
    scene.Add("b", 1.5f, Tone(0.5f), 1);
    scene.Add("c", 2.0f, Tone(0.5f), 2);
    // A folder named as the first part of the path the raw name would make.
    fs::create_directories(scene.Path("Reel 1 - x"));
    ExportKindReport report;
    for (int32_t kind : {1, 2}) {
        WavExportOptions options = Kind(kind);
        options.exportName = "Reel 1";
        scene.AssignGlobalTracks();
        EXPECT_EQ(ExportWAV(scene.request, scene.layers, *scene.engine, kRate, scene.groups, scene.totalDuration,
                            options, -1.0f, -1.0f, &scene.events, &report),
                  3)
            << kind;
        EXPECT_EQ(report.outcome, ExportOutcome::Written);
    }
    EXPECT_EQ(FilesIn(scene.request.outputFolder),
              (std::vector<std::string>{"Reel 1 - BG_Foley.wav", "Reel 1 - FX_B__.wav", "Reel 1 - x",
                                        "Reel 1 - x_.._.._escape.wav", "Tracks"}));
    EXPECT_EQ(FilesIn(scene.Path("Tracks")), (std::vector<std::string>{"Reel 1 - BG_Foley 01.wav", "Reel 1 - FX_B__ 01.wav",
                                                                        "Reel 1 - x_.._.._escape 01.wav"}));
    EXPECT_TRUE(fs::is_empty(scene.Path("Reel 1 - x")));
    EXPECT_EQ(Description(scene.Path("Reel 1 - BG_Foley.wav")), "Reel 1 - BG/Foley");
    EXPECT_EQ(Description(scene.Path("Tracks/Reel 1 - BG_Foley 01.wav")), "BG/Foley 01");
    EXPECT_EQ(Description(scene.Path("Tracks/Reel 1 - FX_B__ 01.wav")), "FX\nB\xFF\xC3 01");
    // Nothing beside the export folder: the temporary folder holds it alone.
    EXPECT_EQ(FilesIn(scene.dir.path()), (std::vector<std::string>{"out"}));
}

// Group names that are equal, or equal once cleaned, from a project file: every stem and every track gets
// a file of its own (named as clips are, "_2", "_3"...), each file holds its own group (its description
// keeps the group's name as it stands), and the count a kind returns is the number of files on disk. The
// reverb stem beside the stems keeps its name from a group named "Reverb".
TEST(WavExportNames, GroupsWithEqualNamesEachGetTheirOwnFiles)
{
    struct Case {
        const char* title;
        std::array<const char*, 3> groups;
        bool reverbStem;
        std::vector<std::string> stems;   // files in the export folder, sorted
        std::vector<std::string> tracks;  // files in Tracks, sorted
    };
    const std::vector<Case> cases = {
        {"equal after cleaning",
         {"FX/A", "FX_A", "FX:A"},
         false,
         {"Reel 1 - FX_A.wav", "Reel 1 - FX_A_2.wav", "Reel 1 - FX_A_3.wav"},
         {"Reel 1 - FX_A 01.wav", "Reel 1 - FX_A 01_2.wav", "Reel 1 - FX_A 01_3.wav", "Reel 1 - FX_A 02.wav"}},
        {"equal",
         {"FX A", "FX A", "BG"},
         false,
         {"Reel 1 - BG.wav", "Reel 1 - FX A.wav", "Reel 1 - FX A_2.wav"},
         {"Reel 1 - BG 01.wav", "Reel 1 - FX A 01.wav", "Reel 1 - FX A 01_2.wav", "Reel 1 - FX A 02.wav"}},
        {"a group named as the reverb stem",
         {"Reverb", "FX A", "FX B"},
         true,
         {"Reel 1 - FX A.wav", "Reel 1 - FX B.wav", "Reel 1 - Reverb.wav", "Reel 1 - Reverb_2.wav"},
         {"Reel 1 - FX A 01.wav", "Reel 1 - FX A 02.wav", "Reel 1 - FX B 01.wav", "Reel 1 - Reverb 01.wav"}},
        {"equal but for case",
         {"FX", "fx", "Fx"},
         false,
         {"Reel 1 - FX.wav", "Reel 1 - Fx_3.wav", "Reel 1 - fx_2.wav"},
         {"Reel 1 - FX 01.wav", "Reel 1 - Fx 01_3.wav", "Reel 1 - fx 01_2.wav", "Reel 1 - fx 02.wav"}},
        {"a group named as the reverb stem but for case",
         {"reverb", "FX A", "FX B"},
         true,
         {"Reel 1 - FX A.wav", "Reel 1 - FX B.wav", "Reel 1 - Reverb.wav", "Reel 1 - reverb_2.wav"},
         {"Reel 1 - FX A 01.wav", "Reel 1 - FX A 02.wav", "Reel 1 - FX B 01.wav", "Reel 1 - reverb 01.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ExportScene scene;
        scene.totalDuration = 3.5f;
        for (size_t g = 0; g < 3; ++g) scene.groups[g].name.Set(c.groups[g]);
        // Group 1 uses two lanes; every block sounds different, so that a file written over another shows.
        scene.Add("a", 1.0f, Noise(kRate / 2, 0.4f, 1), 0, 0);
        scene.Add("b", 1.5f, Noise(kRate / 2, 0.4f, 2), 1, 0);
        scene.Add("c", 2.0f, Noise(kRate / 2, 0.4f, 3), 1, 1);
        scene.Add("d", 2.5f, Noise(kRate / 2, 0.4f, 4), 2, 0);
        scene.engine->blocks[0].reverbSend = 1.0f;
        for (int32_t kind : {1, 2}) {
            SCOPED_TRACE(kind == 1 ? "stems" : "tracks");
            WavExportOptions options = Kind(kind);
            options.exportName = "Reel 1";
            options.reverbStem = c.reverbStem && kind == 1;
            options.reverb = &scene.reverb;
            ExportKindReport report;
            scene.AssignGlobalTracks();
            const int32_t written = ExportWAV(scene.request, scene.layers, *scene.engine, kRate, scene.groups,
                                              scene.totalDuration, options, -1.0f, -1.0f, &scene.events, &report);
            EXPECT_EQ(report.outcome, ExportOutcome::Written);
            const std::string folder = kind == 1 ? scene.request.outputFolder : scene.Path("Tracks");
            std::vector<std::string> files;
            for (const std::string& name : FilesIn(folder))
                if (fs::is_regular_file(folder + "/" + name)) files.push_back(name);
            EXPECT_EQ(files, kind == 1 ? c.stems : c.tracks);
            EXPECT_EQ(written, static_cast<int32_t>(files.size()));
            // One file for each group (stems) or each used lane (tracks): their descriptions tell them apart.
            std::vector<std::string> descriptions;
            for (const std::string& name : files) descriptions.push_back(Description(folder + "/" + name));
            std::vector<std::string> expected;
            if (kind == 1) {
                for (const char* group : c.groups) expected.push_back(std::string("Reel 1 - ") + group);
                if (c.reverbStem) expected.push_back("Reel 1 - Reverb");
            } else {
                expected = {std::string(c.groups[0]) + " 01", std::string(c.groups[1]) + " 01",
                            std::string(c.groups[1]) + " 02", std::string(c.groups[2]) + " 01"};
            }
            std::sort(descriptions.begin(), descriptions.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(descriptions, expected);
            // No two files hold the same audio: none was written over with another group's.
            std::vector<std::vector<std::vector<float>>> audio;
            for (const std::string& name : files) audio.push_back(ReadChannels(folder + "/" + name));
            for (size_t i = 0; i < files.size(); ++i)
                for (size_t j = i + 1; j < files.size(); ++j)
                    EXPECT_NE(audio[i], audio[j]) << files[i] << " and " << files[j];
        }
    }
}

// A layer named as its source file (a Bed's or a Clip's) gives a clip file without that file's extension;
// a name that only looks like a file name keeps it.
TEST(WavExportNames, ALayerNamedAsItsSourceFileIsNotNamedTwiceWav)
{
    ExportScene scene;
    scene.Add("rain.wav", 1.0f, Tone(0.2f));
    scene.layers.back().filepath = "/library/beds/rain.wav";
    scene.Add("wind.aiff", 2.0f, Tone(0.2f));
    scene.layers.back().filepath = "/library/beds/wind.aiff";
    scene.Add("v1.2", 3.0f, Tone(0.2f));
    scene.layers.back().filepath = "/library/door.wav";
    ASSERT_EQ(scene.Export(Kind(3)), 3);
    EXPECT_EQ(FilesIn(scene.Path("Clips")),
              (std::vector<std::string>{"Reel 1 - rain.wav", "Reel 1 - v1.2.wav", "Reel 1 - wind.wav"}));
    EXPECT_EQ(LayerClipName("rain.wav", "rain.wav"), "rain");
    EXPECT_EQ(LayerClipName(".wav", "/x/.wav"), ".wav") << "a dot file has no extension";
    EXPECT_EQ(LayerClipName("rain.wav", ""), "rain.wav");
}

// A link planted at a folder a kind makes or enters (Tracks, Clips) is refused: the kind fails naming the
// folder, and nothing is written where the link leads, not even over a file of the same name there.
TEST(WavExportNames, ALinkAtTracksOrClipsIsRefusedAndNothingIsWrittenThroughIt)
{
    const struct {
        int32_t kind;
        const char* folder;
        const char* file;  // the name the kind would write there
    } cases[] = {{2, "Tracks", "Reel 1 - FX A 01.wav"}, {3, "Clips", "Reel 1 - a.wav"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ExportScene scene;
        scene.Add("a", 1.0f, Tone(0.5f), 1);
        scene.Add("b", 2.0f, Tone(0.5f), 1);
        fs::create_directories(scene.request.outputFolder);
        const std::string target = scene.dir / "shared";
        fs::create_directories(target);
        const std::string victim = scene.dir.Write(std::string("shared/") + c.file, "someone else's file");
        fs::create_directory_symlink(target, scene.Path(c.folder));
        WavExportOptions options = Kind(c.kind);
        options.exportName = "Reel 1";
        scene.AssignGlobalTracks();
        ExportKindReport report;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ExportWAV(scene.request, scene.layers, *scene.engine, kRate, scene.groups, scene.totalDuration,
                            options, -1.0f, -1.0f, &scene.events, &report),
                  0);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(report.outcome, ExportOutcome::Failed);
        EXPECT_EQ(report.cause, std::string("folder \"") + c.folder + "\" is a link, not written through");
        EXPECT_NE(log.find(scene.Path(c.folder)), std::string::npos) << log;
        EXPECT_EQ(FilesIn(target), std::vector<std::string>{c.file});
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's file");
        EXPECT_TRUE(fs::is_symlink(scene.Path(c.folder)));
        EXPECT_EQ(FilesIn(scene.request.outputFolder), std::vector<std::string>{c.folder});
    }
}

// The temporaries a killed export left in the folders a kind writes in (the export folder, Tracks) go with
// the next export into them, swept through the folders the kind holds open.
TEST(WavExportNames, AKilledExportsTemporariesGoWithTheNextOne)
{
    ExportScene scene;
    scene.Add("a", 1.0f, Tone(0.5f), 1);
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string suffix = ".tmp." + std::to_string(gone) + ".7";
    scene.dir.Write("out/Reel 1 - FX A.wav" + suffix, "half a stem");
    scene.dir.Write("out/Tracks/Reel 1 - FX A 01.wav" + suffix, "half a track");
    testing::internal::CaptureStdout();
    EXPECT_EQ(scene.Export(Kind(1)), 1);
    EXPECT_EQ(scene.Export(Kind(2)), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FilesIn(scene.request.outputFolder), (std::vector<std::string>{"Reel 1 - FX A.wav", "Tracks"}));
    EXPECT_EQ(FilesIn(scene.Path("Tracks")), std::vector<std::string>{"Reel 1 - FX A 01.wav"});
}

// A kind that fails names its cause; one with nothing to write says so and is no failure.
TEST(WavExportNames, AFailedKindNamesItsCause)
{
    ExportScene scene;
    scene.Add("a", 1.0f, Tone(0.5f), 0);
    fs::create_directories(scene.request.outputFolder);
    scene.dir.Write("out/Tracks", "a file where the folder would go");
    ExportKindReport report;
    scene.AssignGlobalTracks();
    EXPECT_EQ(ExportWAV(scene.request, scene.layers, *scene.engine, kRate, scene.groups, scene.totalDuration, Kind(2),
                        -1.0f, -1.0f, &scene.events, &report),
              0);
    EXPECT_EQ(report.outcome, ExportOutcome::Failed);
    EXPECT_EQ(report.cause, "cannot create folder \"Tracks\": Not a directory");

    scene.engine->blocks[0].muted = true;
    EXPECT_EQ(ExportWAV(scene.request, scene.layers, *scene.engine, kRate, scene.groups, scene.totalDuration, Kind(1),
                        -1.0f, -1.0f, &scene.events, &report),
              0);
    EXPECT_EQ(report.outcome, ExportOutcome::NothingToWrite);
    EXPECT_EQ(report.cause, "");

    scene.engine->blocksReady = false;
    EXPECT_EQ(ExportWAV(scene.request, scene.layers, *scene.engine, kRate, scene.groups, scene.totalDuration, Kind(0),
                        -1.0f, -1.0f, &scene.events, &report),
              0);
    EXPECT_EQ(report.outcome, ExportOutcome::Failed);
    EXPECT_EQ(report.cause, "the audio is not ready");
}

// --- Stems ----------------------------------------------------------------------------------------------

TEST(WavExportStems, FiveOneStemsAreExtensibleSixChannelFilesStereoStemsStereo)
{
    for (int32_t layout : {0, 1}) {
        ExportScene scene;
        scene.Add("a", 1.0f, Tone(1.0f), 0);
        scene.Add("b", 1.0f, Tone(1.0f), 2);
        WavExportOptions options = Kind(1);
        options.layout = layout;
        ASSERT_EQ(scene.Export(options), 2);
        EXPECT_EQ(FilesIn(scene.request.outputFolder),
                  (std::vector<std::string>{"Reel 1 - BG.wav", "Reel 1 - FX B.wav"}));
        for (const char* file : {"Reel 1 - BG.wav", "Reel 1 - FX B.wav"}) {
            const wav_chunks::FmtFields fmt = wav_chunks::ReadFmt(wav_chunks::ReadWav(scene.Path(file)));
            EXPECT_EQ(fmt.bits, 24);
            if (layout == 1) {
                EXPECT_EQ(fmt.channels, 6);
                EXPECT_EQ(fmt.tag, 0xFFFE);
                EXPECT_EQ(fmt.channelMask, 63u);
                EXPECT_EQ(wav_chunks::ReadWav(scene.Path(file)).Find("fact"), nullptr);
            } else {
                EXPECT_EQ(fmt.channels, 2);
            }
        }
    }
}

// --- Loudness --------------------------------------------------------------------------------------------

float LoudnessOf(const std::vector<std::vector<float>>& file)
{
    return MeasureIntegratedLoudness(file[0].data(), file.size() > 1 ? file[1].data() : nullptr,
                                     static_cast<int32_t>(file[0].size()), kRate);
}

// The mixdown of one noise block brought to `level` LUFS, exported with the loudness target `target`
// (or none).
std::vector<std::vector<float>> Mixdown(float level, bool normalise, int32_t kind = 0, const char* file = "Reel 1.wav")
{
    ExportScene scene;
    scene.totalDuration = 6.0f;
    scene.Add("n", 0.5f, Noise(5 * kRate, 0.5f, 9), 1);
    scene.engine->blocks[0].gain = 1.0f;
    {
        ExportScene probe;
        probe.totalDuration = 6.0f;
        probe.Add("n", 0.5f, Noise(5 * kRate, 0.5f, 9), 1);
        EXPECT_EQ(probe.Export(Kind(0)), 1);
        const float measured = LoudnessOf(ReadChannels(probe.Path("Reel 1.wav")));
        scene.engine->blocks[0].gain = std::pow(10.0f, (level - measured) / 20.0f);
    }
    WavExportOptions options = Kind(kind);
    options.lufsEnabled = normalise;
    options.lufsTarget = -14.0f;
    EXPECT_GT(scene.Export(options), 0);
    return ReadChannels(scene.Path(file));
}

TEST(WavExportLoudness, MixdownIsRaisedToTheTargetBeforeTheLimiter)
{
    const auto plain = Mixdown(-30.0f, false);
    EXPECT_NEAR(LoudnessOf(plain), -30.0f, 0.05f);
    const auto raised = Mixdown(-30.0f, true);
    EXPECT_NEAR(LoudnessOf(raised), -14.0f, 0.05f);
    // 16 dB exactly on every sample the limiter leaves alone.
    const float ratio = std::pow(10.0f, 16.0f / 20.0f);
    size_t compared = 0;
    for (size_t i = 0; i < plain[0].size(); ++i) {
        if (std::fabs(raised[0][i]) < 0.5f && std::fabs(plain[0][i]) > 0.01f) {
            EXPECT_NEAR(raised[0][i] / plain[0][i], ratio, 0.002f) << i;
            ++compared;
        }
    }
    EXPECT_GT(compared, 1000u);
}

TEST(WavExportLoudness, ChangeIsLimitedToThirtyDecibels)
{
    EXPECT_NEAR(LoudnessOf(Mixdown(-60.0f, true)), -30.0f, 0.05f);
}

TEST(WavExportLoudness, MaterialBelowTheGateIsWrittenUnchanged)
{
    EXPECT_EQ(Mixdown(-80.0f, true), Mixdown(-80.0f, false));
}

TEST(WavExportLoudness, StemsTracksAndClipsAreNeverNormalised)
{
    EXPECT_EQ(Mixdown(-30.0f, true, 1, "Reel 1 - FX A.wav"), Mixdown(-30.0f, false, 1, "Reel 1 - FX A.wav"));
    EXPECT_EQ(Mixdown(-30.0f, true, 2, "Tracks/Reel 1 - FX A 01.wav"),
              Mixdown(-30.0f, false, 2, "Tracks/Reel 1 - FX A 01.wav"));
    EXPECT_EQ(Mixdown(-30.0f, true, 3, "Clips/Reel 1 - n.wav"), Mixdown(-30.0f, false, 3, "Clips/Reel 1 - n.wav"));
}

TEST(WavExportLoudness, GainTable)
{
    // A 1 kHz sine at 0.1 peak in both channels is about -23 LUFS.
    std::vector<float> sine(3 * kRate);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.1f * std::sin(2.0f * 3.14159265f * 1000.0f * i / kRate);
    const float measured = MeasureIntegratedLoudness(sine.data(), sine.data(), static_cast<int32_t>(sine.size()), kRate);
    struct Case {
        float target;
        float expectedDb;
    };
    for (const Case& c : {Case{-14.0f, -14.0f - measured}, Case{measured, 0.0f}, Case{measured + 45.0f, 30.0f},
                          Case{measured - 45.0f, -30.0f}}) {
        const float g = LufsNormaliseGain(sine.data(), sine.data(), static_cast<int64_t>(sine.size()), kRate, c.target);
        EXPECT_NEAR(20.0f * std::log10(g), c.expectedDb, 1e-3f) << c.target;
    }
    EXPECT_EQ(LufsNormaliseGain(sine.data(), nullptr, 0, kRate, -14.0f), 1.0f);
    std::vector<float> silence(kRate, 0.0f);
    EXPECT_EQ(LufsNormaliseGain(silence.data(), silence.data(), kRate, kRate, -14.0f), 1.0f);
}

TEST(WavExportLoudness, SurroundMixdownCountsTheCentreChannel)
{
    // A mono block with no placement lands on C alone; measuring L and R only would read silence and
    // raise it by 30 dB.
    ExportScene scene;
    scene.totalDuration = 4.0f;
    scene.Add("c", 0.5f, Noise(3 * kRate, 0.05f, 4), 1);
    WavExportOptions options = Kind(0);
    options.layout = 1;
    options.lufsEnabled = true;
    options.lufsTarget = -23.0f;
    ASSERT_EQ(scene.Export(options), 1);
    const auto mix = ReadChannels(scene.Path("Reel 1.wav"));
    ASSERT_EQ(mix.size(), 6u);
    std::vector<const float*> pointers;
    for (const auto& ch : mix) pointers.push_back(ch.data());
    const float loudness = MeasureIntegratedLoudnessWeighted(pointers, LoudnessChannelWeights(GetOutputLayout(1)),
                                                             static_cast<int64_t>(mix[0].size()), kRate);
    EXPECT_NEAR(loudness, -23.0f, 0.1f);
    EXPECT_EQ(*std::max_element(mix[0].begin(), mix[0].end()), 0.0f);
}

// --- Failures and rollback -------------------------------------------------------------------------------

TEST(WavExportRollback, ASecondClipThatFailsRemovesTheFirstTheReverbStemAndTheNewFolder)
{
    ExportScene scene;
    scene.Add("first", 1.0f, Tone(0.5f));
    scene.Add("second", 2.0f, Tone(0.5f));
    // Longer than the hour a file may hold: its write is refused.
    scene.engine->blocks[1].sampleCount = 3600 * kRate + 1;
    WavExportOptions options = Kind(3);
    options.reverbStem = true;
    options.reverb = &scene.reverb;
    EXPECT_EQ(scene.Export(options), 0);
    EXPECT_FALSE(fs::exists(scene.request.outputFolder)) << "the output folder was made by the call";
}

TEST(WavExportRollback, AFailingKindKeepsWhatWasThereBefore)
{
    ExportScene scene;
    fs::create_directories(scene.request.outputFolder);
    const std::string old = scene.dir.Write("out/Reel 1 - Reverb.wav", "earlier export");
    scene.Add("first", 1.0f, Tone(0.5f));
    scene.Add("second", 2.0f, Tone(0.5f));
    scene.engine->blocks[1].sampleCount = 3600 * kRate + 1;
    WavExportOptions options = Kind(3);
    options.reverbStem = true;
    options.reverb = &scene.reverb;
    EXPECT_EQ(scene.Export(options), 0);
    EXPECT_EQ(FilesIn(scene.request.outputFolder), (std::vector<std::string>{"Reel 1 - Reverb.wav"}));
    EXPECT_EQ(wav_chunks::ReadBytes(old).size(), 14u);
}

TEST(WavExportRollback, AFolderThatCannotBeMadeEndsTheKindWithNothingLeft)
{
    ExportScene scene;
    scene.Add("a", 1.0f, Tone(0.5f));
    fs::create_directories(scene.request.outputFolder);
    scene.dir.Write("out/Tracks", "a file where the folder would go");
    scene.dir.Write("out/Clips", "a file where the folder would go");
    for (int32_t kind : {2, 3}) {
        WavExportOptions options = Kind(kind);
        options.reverbStem = true;
        options.reverb = &scene.reverb;
        EXPECT_EQ(scene.Export(options), 0) << kind;
        EXPECT_EQ(FilesIn(scene.request.outputFolder), (std::vector<std::string>{"Clips", "Tracks"})) << kind;
    }
    // An output folder below a file cannot be made either.
    scene.request.outputFolder = scene.dir / "out/Tracks/deeper";
    EXPECT_EQ(scene.Export(Kind(0)), 0);
}

TEST(WavExportRollback, RangesOverAnHourAreRefusedBeforeAnythingIsRendered)
{
    ExportScene scene;
    scene.Add("a", 1.0f, Tone(0.5f));
    scene.totalDuration = 3600.5f;
    for (int32_t kind : {0, 1, 2}) EXPECT_EQ(scene.Export(Kind(kind)), 0) << kind;
    EXPECT_FALSE(fs::exists(scene.request.outputFolder));
}

TEST(WavExportRollback, NothingIsWrittenWithoutReadyBlocksOrARange)
{
    ExportScene scene;
    scene.Add("a", 1.0f, Tone(0.5f));
    scene.engine->blocksReady = false;
    EXPECT_EQ(scene.Export(Kind(0)), 0);
    scene.engine->blocksReady = true;
    scene.totalDuration = 0.0f;
    EXPECT_EQ(scene.Export(Kind(0)), 0);
    scene.totalDuration = 0.00001f;  // under one frame
    EXPECT_EQ(scene.Export(Kind(0)), 0);
    EXPECT_FALSE(fs::exists(scene.request.outputFolder));
}

// --- Reverb stem ------------------------------------------------------------------------------------------

TEST(WavExportReverb, TheStemGoesWithStemsTracksAndClipsButNotTheMixdown)
{
    for (int32_t kind : {0, 1, 2, 3}) {
        ExportScene scene;
        scene.totalDuration = 4.0f;
        scene.Add("a", 1.0f, Noise(kRate / 2, 0.5f, 3), 1);
        scene.engine->blocks[0].reverbSend = 1.0f;
        WavExportOptions options = Kind(kind);
        options.reverbStem = true;
        options.reverb = &scene.reverb;
        const int32_t written = scene.Export(options);
        const bool stem = fs::exists(scene.Path("Reel 1 - Reverb.wav"));
        EXPECT_EQ(stem, kind != 0) << kind;
        EXPECT_EQ(written, kind == 0 ? 1 : 2) << kind;
        if (stem) {
            const auto wet = ReadChannels(scene.Path("Reel 1 - Reverb.wav"));
            EXPECT_EQ(wet[0].size(), 4u * kRate);
            EXPECT_GT(*std::max_element(wet[0].begin(), wet[0].end()), 0.001f);
        }
    }
}

}  // namespace
