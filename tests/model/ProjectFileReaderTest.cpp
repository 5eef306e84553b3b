/*
 * Writes small project files in JSON to temporary folders, loads them, and checks what arrives in
 * the Project, in the load result and in the export settings. FileUnderTest turns a fragment of
 * JSON members into a whole file, so a table row states just the members it is about. In the value
 * tables a field is picked by its name through SettingOf or LayerFieldOf, which lets one test body
 * serve many fields. Tests that involve sound files share one identity cache for the whole
 * process, so content and ids left by one test are visible to the next. Scene links need two
 * readers in order: the project is read, then the export settings, then the scenes are installed
 * and the links renumbered.
 */
#include "model/ProjectFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "library/FileIdentity.h"
#include "library/LibraryRecords.h"
#include "model/Json.h"
#include "ProjectFileFixtures.h"

namespace {

using pfile_test::ReadText;
using pfile_test::WriteText;
using pfile_test::WriteWav;

// A project file in its own folder of a temporary folder.
struct FileUnderTest {
    // Must stay declared before path: members are initialised in order of declaration, and path is
    // built from temp. Its lifetime also bounds the file, so a test that needs the folder keeps
    // the whole FileUnderTest alive.
    TempDir temp;
    // The folder Film is the project folder, against which relative paths in the file resolve:
    // "Video/ref.mp4" becomes Film/Video/ref.mp4 under temp.
    std::string path = temp / "Film/Film.qvproj";

    // Takes bare JSON members without the outer braces. "fps": 25 becomes {"format": "Quorvane",
    // "fps": 25}, and an empty string becomes {"format": "Quorvane"} with no stray comma, which
    // would make the text invalid JSON.
    explicit FileUnderTest(const std::string& members) {
        WriteText(path, R"({"format": "Quorvane")" + std::string(members.empty() ? "" : ", ") + members + "}");
    }
    // Reads from the disk anew at every call, so a test can change the files around the project
    // between two reads. The caller supplies the project and may fill it first to see what a load
    // leaves alone.
    ProjectLoadResult Read(Project& project) const { return ReadProjectFile(path, project); }
};

// Compares whole strings, so the path must be spelled just as the reader reports it, with relative
// paths already resolved.
bool Lists(const ProjectLoadResult& result, const std::string& path) {
    return std::find(result.missingFiles.begin(), result.missingFiles.end(), path) != result.missingFiles.end();
}

// Runs the reader over files it must reject and over one whole file. The project is filled
// beforehand with values found in none of the files, so a load that fails after a partial change
// would show.
TEST(ProjectFileRead, TheErrorsLeaveTheProjectAlone) {
    TempDir temp;
    struct Case {
        // Serves both as the file name inside temp and as the label of a failed check.
        const char* name;
        const char* text;  // nullptr: no file at all
        std::string error;
        // True where the text starts as a project but is cut, spoiled or followed by more. Files
        // that are missing, empty or of another kind give an error without it.
        bool damaged;
    };
    const std::string missing = temp / "none.qvproj";
    // These three texts are endings: the reader puts the full path in front, so the cases below
    // join them to temp / name.
    const std::string incomplete = " is incomplete: it ends before the project does";
    const std::string damaged = " is damaged: something follows the end of the project";
    const std::string spoiled = " is damaged: part of it is not project text";
    const Case cases[] = {
        {"none.qvproj", nullptr, "Could not open file: " + missing, false},
        {"empty.qvproj", "", "Empty file", false},
        {"array.qvproj", "[1, 2]", "Invalid JSON", false},
        {"text.qvproj", "not json at all", "Invalid JSON", false},
        {"other.qvproj", R"({"format": "Other", "events": []})", "Not a Quorvane project file", false},
        {"number.qvproj", R"({"format": 5})", "Not a Quorvane project file", false},
        // A cut file is told as such, also when the cut falls before "format".
        {"cut.qvproj", R"({"format": "Quorvane", "totalDuration": 12, "events": [{"time": 1})",
         temp / "cut.qvproj" + incomplete, true},
        {"cutformat.qvproj", R"({"form)", temp / "cutformat.qvproj" + incomplete, true},
        {"after.qvproj", R"({"format": "Quorvane", "totalDuration": 12} {"events": []})",
         temp / "after.qvproj" + damaged, true},
        // A cut that falls inside a word is still a cut; bytes that are no JSON before the end are damage,
        // whether the project then never closes or closes early.
        {"cutword.qvproj", R"({"format": "Quorvane", "normalizeLUFS": tru)", temp / "cutword.qvproj" + incomplete, true},
        {"spoiled.qvproj", R"({"format": "Quorvane", "events": [{"time": 1}, @#%, {"time": 2}])",
         temp / "spoiled.qvproj" + spoiled, true},
        {"spoiledearly.qvproj", R"({"format": "Quorvane", "events": [{"time": 1}, @]} , {"time": 2}]})",
         temp / "spoiledearly.qvproj" + spoiled, true},
    };
    for (const Case& c : cases) {
        if (c.text != nullptr) WriteText(temp / c.name, c.text);
        Project project;
        // One event and a length of 77 seconds mark the project. Neither matches a fresh project,
        // which has 30 seconds by default, nor the 12 seconds in the files below.
        project.events.emplace_back();
        project.totalDuration = 77.0f;
        int hookRuns = 0;
        // The third argument is a hook the reader runs once it knows the file is good. A failed
        // load must not reach it, since a caller may use it to let go of the state the load
        // replaces.
        const ProjectLoadResult result = ReadProjectFile(temp / c.name, project, [&hookRuns] { ++hookRuns; });
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.damaged, c.damaged) << c.name;
        EXPECT_EQ(hookRuns, 0) << c.name;
        EXPECT_EQ(project.events.size(), 1u) << c.name;
        EXPECT_EQ(project.totalDuration, 77.0f) << c.name;
        // ProjectFileIsWhole has to agree with the reader for every case here, including the
        // missing file and the files that are no projects at all.
        EXPECT_FALSE(ProjectFileIsWhole(temp / c.name)) << c.name;
    }
    Project project;
    // On POSIX systems opening a folder for reading can succeed, with the failure coming from the
    // read itself. The reader reports it as a file that could not be opened all the same.
    EXPECT_EQ(ReadProjectFile(temp.path(), project).error, "Could not open file: " + temp.path());  // a folder

    // A whole file runs the hook once, before the project changes; white space after it is no damage.
    WriteText(temp / "whole.qvproj", "{\"format\": \"Quorvane\", \"totalDuration\": 12}\n \t\r\n");
    project.totalDuration = 77.0f;
    int hookRuns = 0;
    // The hook checks the length while it runs: it must still be 77 there and become 12 after the
    // call returns. This pins the order of hook first, change second.
    const ProjectLoadResult result = ReadProjectFile(temp / "whole.qvproj", project, [&] {
        ++hookRuns;
        EXPECT_EQ(project.totalDuration, 77.0f);
    });
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(result.damaged);
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(project.totalDuration, 12.0f);
    EXPECT_TRUE(ProjectFileIsWhole(temp / "whole.qvproj"));
}

// A row of JSON members and the exact warning they must give. An empty warning means that the load
// stays silent.
struct WarningCase {
    const char* members;
    const char* warning;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to sit in the namespace
// of WarningCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << "{" << c.members << "}"; }

// Holds no state: a row builds its own file and project, so rows do not depend on their order.
class ProjectFileVersions : public testing::TestWithParam<WarningCase> {};

TEST_P(ProjectFileVersions, WarnOnlyWhenTheReaderIsTooOld) {
    FileUnderTest file(GetParam().members);
    Project project;
    const ProjectLoadResult result = file.Read(project);
    // A warning does not make a load fail. Even a file that asks for a newer reader is loaded,
    // with the message in warning.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.warning, GetParam().warning);
}

// The deciding member is minReaderVersion, not version: 6 warns, while version 9 with
// minReaderVersion 5 does not. An absent or empty savedBy leaves out the part in parentheses. The
// dropped-layer text follows after a semicolon when both apply and stands alone otherwise, with
// separate wording for one layer and for several.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectFileVersions,
    testing::Values(
        WarningCase{R"("version": 7, "minReaderVersion": 6, "savedBy": "2031.1")",
                    "Newer version project (saved by v2031.1) \xE2\x80\x94 some data may be lost if you save"},
        WarningCase{R"("minReaderVersion": 6)", "Newer version project \xE2\x80\x94 some data may be lost if you save"},
        WarningCase{R"("minReaderVersion": 6, "savedBy": "")",
                    "Newer version project \xE2\x80\x94 some data may be lost if you save"},
        WarningCase{R"("version": 9, "minReaderVersion": 5)", ""}, WarningCase{"", ""},
        // Dropped layers are told too, after the version.
        WarningCase{R"("minReaderVersion": 6, "events": [{}], "results": [{"eventIdx": 1}, {"eventIdx": -1}])",
                    "Newer version project \xE2\x80\x94 some data may be lost if you save; 2 layers referred to "
                    "missing events and were dropped"},
        WarningCase{R"("events": [{}], "results": [{"eventIdx": 4}, {"eventIdx": 0}])",
                    "1 layer referred to a missing event and was dropped"},
        WarningCase{R"("results": [{"eventIdx": 0}])", "1 layer referred to a missing event and was dropped"}));

// The same stored shape 2 means two things. Without a version, or with version 1, it is read as
// kKindBloom with alloy switched on; from version 2 on it is kKindContour without alloy. The event
// itself carries no hint, so the version of the file alone decides.
TEST(ProjectFileRead, FilesWithoutVersionTwoAreLegacyForEvents) {
    for (const auto& [members, shape, alloy] :
         {std::tuple{R"("events": [{"shape": 2}])", kKindBloom, true},
          std::tuple{R"("version": 1, "events": [{"shape": 2}])", kKindBloom, true},
          std::tuple{R"("version": 2, "events": [{"shape": 2}])", kKindContour, false}}) {
        FileUnderTest file(members);
        Project project;
        ASSERT_TRUE(file.Read(project).ok);
        // Has to be an ASSERT, because the lines below index events[0] and would read past the end
        // of an empty vector.
        ASSERT_EQ(project.events.size(), 1u);
        EXPECT_EQ(project.events[0].shape, shape) << members;
        EXPECT_EQ(project.events[0].alloy, alloy) << members;
    }
}

// The expected value is a double for all fields, so whole numbers, floats and booleans (as 0 or 1)
// fit in one table. A float bound is written with an f suffix, as in 0.2f, to be the same number
// the reader stores.
struct SettingCase {
    const char* members;
    const char* field;
    double expected;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << "{" << c.members << "} -> " << c.field; }

// Looks a setting up by name, in the project or in the load result: projectSampleRate,
// videoStartTime, opticalDetail and spatialAmount are handed back in the result instead of the
// project. A new row in the table with a new field name needs a line here.
double SettingOf(const Project& p, const ProjectLoadResult& r, const std::string& field) {
    if (field == "totalDuration") return p.totalDuration;
    if (field == "fps") return p.fps;
    if (field == "projectSampleRate") return r.projectSampleRate;
    if (field == "startTC") return p.startTC;
    if (field == "maxEventDuration") return p.maxEventDuration;
    if (field == "scaleType") return p.scaleType;
    if (field == "scaleRoot") return p.scaleRoot;
    if (field == "pitchShiftProb") return p.pitchShiftProb;
    if (field == "freqShiftIntensity") return p.freqShiftIntensity;
    if (field == "reverseProb") return p.reverseProb;
    if (field == "normalizeLUFS") return p.normalizeLUFS;
    if (field == "alloyAlgorithm") return p.alloyAlgorithm;
    if (field == "alloyTransferDepth") return p.alloyTransferDepth;
    if (field == "alloyAttackGraft") return p.alloyAttackGraft;
    if (field == "alloyMicroPitch") return p.alloyMicroPitch;
    if (field == "alloyFilterBands") return p.alloyFilterBands;
    if (field == "videoStartTime") return r.videoStartTime;
    if (field == "opticalDetail") return r.opticalDetail;
    if (field == "spatialAmount") return r.spatialAmount;
    // Fails the test on an unknown name. The 0 returned after it is also the right answer of some
    // rows, such as scaleRoot, so a misspelled field could pass unnoticed without this.
    ADD_FAILURE() << "no field " << field;
    return 0;
}

class ProjectFileSettings : public testing::TestWithParam<SettingCase> {};

TEST_P(ProjectFileSettings, DefaultsAndClamps) {
    FileUnderTest file(GetParam().members);
    Project project;
    const ProjectLoadResult result = file.Read(project);
    ASSERT_TRUE(result.ok);
    // Both sides are converted to float and may differ by a few units in the last place, which is
    // close enough for stored floats such as 29.97. It is too coarse for the digits of startTC,
    // which StartTimecodeKeepsEveryDigit compares exactly.
    EXPECT_FLOAT_EQ(SettingOf(project, result, GetParam().field), GetParam().expected) << GetParam().members;
}

// Rows without members pin the defaults. Values out of range go one of two ways, and the table
// keeps them apart. Most move to the nearest bound: pitchShiftProb 150 becomes 100 and
// totalDuration 1e9 becomes 86400. Others fall back to the default: projectSampleRate 22050
// becomes 48000, and fps of 0, -25 or 500 becomes 24. The number 0 does not count as false for
// normalizeLUFS, which stays 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectFileSettings,
    testing::Values(
        SettingCase{"", "totalDuration", 30}, SettingCase{"", "fps", 24}, SettingCase{"", "projectSampleRate", 48000},
        SettingCase{"", "maxEventDuration", 30}, SettingCase{"", "normalizeLUFS", 1},
        SettingCase{"", "alloyAlgorithm", 2}, SettingCase{"", "alloyTransferDepth", 0.2f},
        SettingCase{"", "alloyAttackGraft", 0.03f}, SettingCase{"", "alloyMicroPitch", 0.03f},
        SettingCase{"", "alloyFilterBands", 10}, SettingCase{"", "opticalDetail", 0.35f},
        SettingCase{"", "spatialAmount", -1},
        SettingCase{R"("projectSampleRate": 22050)", "projectSampleRate", 48000},
        SettingCase{R"("projectSampleRate": 44100)", "projectSampleRate", 44100},
        SettingCase{R"("projectSampleRate": 96000)", "projectSampleRate", 96000},
        SettingCase{R"("scaleType": 40)", "scaleType", 16}, SettingCase{R"("scaleRoot": -2)", "scaleRoot", 0},
        SettingCase{R"("pitchShiftProb": 150)", "pitchShiftProb", 100},
        SettingCase{R"("freqShiftIntensity": -1)", "freqShiftIntensity", 0},
        SettingCase{R"("reverseProb": 101)", "reverseProb", 100},
        SettingCase{R"("normalizeLUFS": 0)", "normalizeLUFS", 1},
        SettingCase{R"("alloyAlgorithm": 9)", "alloyAlgorithm", 3},
        SettingCase{R"("alloyTransferDepth": 2)", "alloyTransferDepth", 1},
        SettingCase{R"("alloyAttackGraft": 1)", "alloyAttackGraft", 0.2f},
        SettingCase{R"("alloyMicroPitch": 1)", "alloyMicroPitch", 0.15f},
        SettingCase{R"("alloyFilterBands": 2)", "alloyFilterBands", 4},
        // Lengths and rates other code divides by or sizes buffers with.
        SettingCase{R"("fps": 0)", "fps", 24}, SettingCase{R"("fps": -25)", "fps", 24},
        SettingCase{R"("fps": 500)", "fps", 24}, SettingCase{R"("fps": 29.97)", "fps", 29.97f},
        SettingCase{R"("fps": 240)", "fps", 240}, SettingCase{R"("totalDuration": 0.2)", "totalDuration", 1},
        SettingCase{R"("totalDuration": -30)", "totalDuration", 1},
        SettingCase{R"("totalDuration": 7200.5)", "totalDuration", 7200.5f},
        SettingCase{R"("totalDuration": 86400)", "totalDuration", 86400},
        SettingCase{R"("totalDuration": 1e9)", "totalDuration", 86400},
        SettingCase{R"("maxEventDuration": 1000)", "maxEventDuration", 600},
        SettingCase{R"("maxEventDuration": 0)", "maxEventDuration", 0.1f},
        SettingCase{R"("startTC": 3600)", "startTC", 3600}, SettingCase{R"("videoStartTime": -2)", "videoStartTime", -2},
        SettingCase{R"("optical": {"opticalDetail": 3, "frames": []})", "opticalDetail", 1},
        SettingCase{R"("optical": {"spatialAmount": 0.4})", "spatialAmount", 0.4f}));

TEST(ProjectFileRead, TrackLayoutChangesOnlyWhatItHolds) {
    // The three groups cover three states: group1 stores one field, group2 stores values out of
    // range and an empty name, and group0 is a number where an object belongs, which is treated as
    // if the group were absent.
    FileUnderTest file(R"("trackLayout": {"group1": {"stereo": false},
        "group2": {"name": "", "trackCount": 99, "targetLUFS": -80}, "group0": 5})");
    Project project;
    project.budgetMode = true;
    // Set before the load, so that a reader that resets groups it finds no usable data for would
    // be caught.
    project.trackGroups[0].name.Set("Keep");
    ASSERT_TRUE(file.Read(project).ok);
    EXPECT_TRUE(project.budgetMode);  // absent: unchanged
    EXPECT_EQ(project.trackGroups[0].name.view(), "Keep");
    EXPECT_FALSE(project.trackGroups[1].stereo);
    // The name, track count and target of group1 come from neither the file nor this test, so
    // these lines pin the built-in values of the second group.
    EXPECT_EQ(project.trackGroups[1].name.view(), "FX A");
    EXPECT_EQ(project.trackGroups[1].trackCount, 8);
    EXPECT_EQ(project.trackGroups[1].targetLUFS, -16.0f);
    EXPECT_EQ(project.trackGroups[2].name.view(), "") << "a stored empty name is the group's name";
    // 99 tracks are cut to the upper bound of 32, and the target of -80 is raised to the lower
    // bound of -60.
    EXPECT_EQ(project.trackGroups[2].trackCount, 32);
    EXPECT_EQ(project.trackGroups[2].targetLUFS, -60.0f);
}

// A row of layer members, the name of a field as LayerFieldOf knows it, and the value it must have
// after the load.
struct LayerCase {
    const char* members;  // of the one layer, which belongs to event 0
    const char* field;
    double expected;
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << "{" << c.members << "} -> " << c.field; }

// Also accepts names that reach inside a layer: "chunk.s" is a member of the first fill chunk,
// "chunks" their number, "eqGains[4]" one array entry. The bracketed names are compared as plain
// text and not parsed, so another index needs a line of its own.
double LayerFieldOf(const LayerResult& l, const std::string& field) {
    if (field == "group") return l.group;
    if (field == "track") return l.track;
    if (field == "groupTrack") return l.groupTrack;
    if (field == "procMode") return l.procMode;
    if (field == "sourceOffset") return l.sourceOffset;
    if (field == "sourceDuration") return l.sourceDuration;
    if (field == "duration") return l.duration;
    if (field == "startTime") return l.startTime;
    if (field == "fadeIn") return l.fadeIn;
    if (field == "fadeOut") return l.fadeOut;
    if (field == "userVolume") return l.userVolume;
    if (field == "normGain") return l.normGain;
    if (field == "pitchShift") return l.pitchShift;
    if (field == "pitchVarShift") return l.pitchVarShift;
    if (field == "layerGain") return l.layerGain;
    if (field == "alloyAlgo") return l.alloyAlgo;
    if (field == "alloyMorph") return l.alloyMorph;
    // -99 stands for "there is no chunk". No row expects it, so a plan that was dropped by mistake
    // fails the row instead of passing as 0.
    if (field == "chunk.s") return l.fillChunks.empty() ? -99 : l.fillChunks[0].s;
    if (field == "chunk.l") return l.fillChunks.empty() ? -99 : l.fillChunks[0].l;
    if (field == "chunk.x") return l.fillChunks.empty() ? -99 : l.fillChunks[0].x;
    if (field == "chunks") return static_cast<double>(l.fillChunks.size());
    if (field == "hasIntGain") return l.hasIntGain;
    if (field == "hasFillGain") return l.hasFillGain;
    if (field == "hasDeconGain") return l.hasDeconGain;
    if (field == "hasEqGains") return l.hasEqGains;
    if (field == "deconGain[1]") return l.deconGain[1];
    if (field == "eqGains[0]") return l.eqGains[0];
    if (field == "eqGains[4]") return l.eqGains[4];
    if (field == "fillGain[0]") return l.fillGain[0];
    if (field == "alloyMid.offset") return l.alloyMid.offset;
    // As in SettingOf, a misspelled name must not pass as the 0 that many rows expect.
    ADD_FAILURE() << "no field " << field;
    return 0;
}

class ProjectFileLayers : public testing::TestWithParam<LayerCase> {};

TEST_P(ProjectFileLayers, DefaultsAndClamps) {
    // The row's members become the one layer of the file. The empty event is needed: a layer
    // without eventIdx belongs to event 0, and with no events at all it would be dropped.
    FileUnderTest file(std::string(R"("events": [{}], "results": [{)") + GetParam().members + "}]");
    Project project;
    ASSERT_TRUE(file.Read(project).ok);
    ASSERT_EQ(project.results.size(), 1u);
    EXPECT_FLOAT_EQ(LayerFieldOf(project.results[0], GetParam().field), GetParam().expected) << GetParam().members;
}

// Joins copies of a JSON value with commas and adds no brackets: Numbers(3, "0.5") gives
// 0.5,0.5,0.5. The callers put their own brackets around it, which lets them place other values
// before or after.
std::string Numbers(int count, const char* value) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::string(i > 0 ? "," : "") + value;
    return text;
}

// LayerCase keeps plain pointers from c_str(), so these strings need static storage to outlive the
// rows. With 100 values the array is short of the 128 a fill gain takes, and it is ignored as a
// whole.
const std::string kFill100 = R"("fillGain": [)" + Numbers(100, "0.5") + "]";
// The full 128 values, so the array is taken. Each 3 is above the upper bound and is stored as
// 2.8.
const std::string kFill128 = R"("fillGain": [)" + Numbers(128, "3") + "]";
// One text and 31 numbers make 32 entries. The entry that is no number does not spoil the array:
// it still counts as present, and the 0.25 next to it keeps its place.
const std::string kDecon32 = R"("deconGain": ["x",)" + Numbers(31, "0.25") + "]";

// Points that are easy to break: group 1.9 is cut to 1, not rounded to 2. Fill chunks are read
// with procMode 1 and ignored with 0. In procMode 3 an alloyAlgo that is absent or too high reads
// as 3, while in procMode 0 a stored 1 reads as 2, so the stored value does not count there. Two
// eqGains are too few and leave the flag off; with five, 0 is raised to 0.1 and the text entry
// reads as 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectFileLayers,
    testing::Values(
        LayerCase{"", "fadeIn", 0.01f}, LayerCase{"", "fadeOut", 0.05f}, LayerCase{"", "layerGain", 1},
        LayerCase{"", "userVolume", 1}, LayerCase{"", "normGain", 1}, LayerCase{"", "procMode", 0},
        LayerCase{"", "hasIntGain", 0}, LayerCase{"", "hasEqGains", 0},
        LayerCase{R"("group": 5)", "group", 2}, LayerCase{R"("group": -1)", "group", 0},
        LayerCase{R"("group": 1.9)", "group", 1}, LayerCase{R"("track": -3)", "track", 0},
        LayerCase{R"("track": 12)", "track", 12}, LayerCase{R"("groupTrack": -1)", "groupTrack", 0},
        LayerCase{R"("procMode": 9)", "procMode", 3}, LayerCase{R"("procMode": -2)", "procMode", 0},
        LayerCase{R"("sourceOffset": -1)", "sourceOffset", 0},
        LayerCase{R"("sourceDuration": -0.5)", "sourceDuration", 0},
        LayerCase{R"("duration": -2)", "duration", 0}, LayerCase{R"("startTime": -2)", "startTime", -2},
        LayerCase{R"("fadeIn": -1)", "fadeIn", 0}, LayerCase{R"("fadeOut": -1)", "fadeOut", 0},
        LayerCase{R"("userVolume": 5)", "userVolume", 2}, LayerCase{R"("normGain": 0)", "normGain", 0.001f},
        LayerCase{R"("normGain": 20)", "normGain", 8}, LayerCase{R"("pitchShift": 30)", "pitchShift", 24},
        LayerCase{R"("pitchVarShift": -30)", "pitchVarShift", -24},
        LayerCase{R"("procMode": 1, "fillChunks": [{"s": -5, "l": -1, "x": -2}])", "chunk.s", 0},
        LayerCase{R"("procMode": 1, "fillChunks": [{"s": -5, "l": -1, "x": -2}])", "chunk.l", 0},
        LayerCase{R"("procMode": 1, "fillChunks": [{"s": 10, "l": 20, "x": -2}])", "chunk.x", 0},
        LayerCase{R"("procMode": 1, "fillChunks": [{"s": 10, "l": 20, "x": 5}])", "chunk.l", 20},
        LayerCase{R"("procMode": 0, "fillChunks": [{"s": 10}])", "chunks", 0},
        LayerCase{R"("procMode": 3)", "alloyAlgo", 3}, LayerCase{R"("procMode": 3)", "alloyMorph", 1},
        LayerCase{R"("procMode": 3, "alloyAlgo": 7)", "alloyAlgo", 3},
        LayerCase{R"("procMode": 0, "alloyAlgo": 1)", "alloyAlgo", 2},
        LayerCase{R"("procMode": 3, "alloyMid": {"offset": -4})", "alloyMid.offset", 0},
        LayerCase{R"("intGain": [])", "hasIntGain", 0}, LayerCase{R"("intGain": [0.5])", "hasIntGain", 1},
        LayerCase{kFill100.c_str(), "hasFillGain", 0}, LayerCase{kFill128.c_str(), "hasFillGain", 1},
        LayerCase{kFill128.c_str(), "fillGain[0]", 2.8f}, LayerCase{kDecon32.c_str(), "hasDeconGain", 1},
        LayerCase{kDecon32.c_str(), "deconGain[1]", 0.25f},
        LayerCase{R"("eqGains": [0, 2, 1, 1, "x"])", "eqGains[0]", 0.1f},
        LayerCase{R"("eqGains": [0, 2, 1, 1, "x"])", "eqGains[4]", 1},
        LayerCase{R"("eqGains": [0.5, 0.5])", "hasEqGains", 0}));

// A fill plan beyond what the renderer ever makes (more chunks, or more frames to walk, than the bounds)
// is refused as a whole, with a warning; the layer itself is kept and its next render makes a new plan.
TEST(ProjectFileRead, FillPlansBeyondTheBoundsAreRefusedWhole) {
    // Builds the inside of a fillChunks array from equal chunks. chunks(2, 4, 0) gives {"s": 7,
    // "l": 4, "x": 0} twice, with a comma between.
    const auto chunks = [](size_t count, int64_t length, int64_t crossfade) {
        std::string text;
        for (size_t i = 0; i < count; ++i) {
            text += std::string(i > 0 ? ", " : "") + R"({"s": 7, "l": )" + std::to_string(length) + R"(, "x": )" +
                    std::to_string(crossfade) + "}";
        }
        return text;
    };
    // Held in 64 bits, so frames + 1 below cannot wrap, and lengths beyond 32 bits can be written
    // into the file as they are.
    const int64_t frames = kMaxFillPlanFrames;
    // The cases come close to both bounds from either side. "most chunks" must pass the limit on
    // the count and the limit on the frames at once. In "too long together" each chunk is about
    // half the limit and fine alone, but two of frames / 2 + 1 exceed it, so it is the sum that
    // counts. The last two hold lengths that could overflow if they were added or converted before
    // being checked.
    const struct {
        const char* name;
        std::string plan;
        size_t kept;  // chunks read; 0 when refused
    } cases[] = {
        {"most chunks", chunks(kMaxFillChunksPerLayer, 48000, 480), kMaxFillChunksPerLayer},
        {"one chunk too many", chunks(kMaxFillChunksPerLayer + 1, 4, 0), 0},
        {"longest chunk", chunks(1, frames, 0), 1},
        {"chunk too long", chunks(1, frames + 1, 0), 0},
        {"crossfade too long", chunks(1, 10, frames + 1), 0},
        {"too long together", chunks(2, frames / 2 + 1, 0), 0},
        {"longest i32", chunks(1, INT32_MAX, 0), 0},
        {"beyond i32", R"({"s": 0, "l": 1e30, "x": 0})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first layer carries the plan under test next to a name and a duration that must
        // survive a refusal. The second has a hopeless plan in procMode 0. As that plan is not
        // read, it may not add to the count of refused plans.
        FileUnderTest file(R"("events": [{}], "results": [{"name": "bed", "duration": 12.5, "procMode": 1,
            "fillChunks": [)" + c.plan + R"(]}, {"procMode": 0, "fillChunks": [)" + chunks(2, INT32_MAX, 0) + "]}]");
        Project project;
        const ProjectLoadResult result = file.Read(project);
        ASSERT_TRUE(result.ok);
        ASSERT_EQ(project.results.size(), 2u);
        const LayerResult& layer = project.results[0];
        EXPECT_EQ(layer.fillChunks.size(), c.kept);
        EXPECT_EQ(layer.name, "bed");
        EXPECT_EQ(layer.duration, 12.5f);
        // At most 1, although the file holds two plans beyond the bounds in the refused cases: the
        // one in procMode 0 is left out.
        EXPECT_EQ(result.refusedFillPlans, c.kept == 0 ? 1 : 0);
        EXPECT_EQ(result.warning, c.kept == 0 ? "1 layer's fill plan was out of range and will be made anew" : "");
        EXPECT_TRUE(project.results[1].fillChunks.empty()) << "chunks of another mode are not read at all";
    }

    // One layer breaks the limit on frames and the other the limit on chunks. Both kinds of
    // refusal go into the same count, which also brings out the plural form of the warning.
    FileUnderTest two(R"("events": [{}], "results": [{"procMode": 1, "fillChunks": [)" + chunks(1, frames + 1, 0) +
                      R"(]}, {"procMode": 1, "fillChunks": [)" + chunks(kMaxFillChunksPerLayer + 1, 1, 0) + "]}]");
    Project project;
    EXPECT_EQ(two.Read(project).warning, "2 layers' fill plans were out of range and will be made anew");
}

// Curves with fewer than 256 points are stretched over all 256 entries by linear interpolation,
// first point on entry 0 and last on entry 255. For n points, entry i looks at position i * (n -
// 1) / 255 of the stored curve.
TEST(ProjectFileRead, ShortIntensityCurvesAreResampled) {
    FileUnderTest file(R"("events": [{}], "results": [{"intGain": [0, 1]}, {"intGain": [0.25]},
        {"intGain": [0, 1, 0]}, {"intGain": [2, "x", -1]}])");
    Project project;
    ASSERT_TRUE(file.Read(project).ok);
    ASSERT_EQ(project.results.size(), 4u);
    // With the two points 0 and 1, entry i is i / 255. A single point has no neighbour to blend
    // with and fills the whole curve.
    for (int i = 0; i < 256; ++i) {
        EXPECT_FLOAT_EQ(project.results[0].intGain[i], static_cast<float>(i) / 255.0f) << i;
        EXPECT_EQ(project.results[1].intGain[i], 0.25f) << i;
    }
    EXPECT_FLOAT_EQ(project.results[2].intGain[0], 0.0f);
    // The peak of three points falls between two entries: entry 127 looks at position 127 * 2 /
    // 255 = 0.996 and gets about 0.996, hence the tolerance. Entry 255 is on the last point again.
    EXPECT_NEAR(project.results[2].intGain[127], 1.0f, 0.01f);
    EXPECT_FLOAT_EQ(project.results[2].intGain[255], 0.0f);
    EXPECT_EQ(project.results[3].intGain[0], 1.0f);    // 2 clamped
    EXPECT_EQ(project.results[3].intGain[127], 1.0f);  // a non-number counts as 1
    EXPECT_EQ(project.results[3].intGain[255], 0.0f);  // -1 clamped
}

// A layer is dropped when its eventIdx is negative or not below the number of events, here 7 and
// -1 with three events. One that has no eventIdx, like "d", is kept. The remaining layers keep
// their order and their indexes, since no event is removed.
TEST(ProjectFileRead, LayersOfMissingEventsAreDroppedAndCounted) {
    FileUnderTest file(R"("events": [{}, {}, {}], "results": [{"name": "a", "eventIdx": 7},
        {"name": "b", "eventIdx": 2}, {"name": "c", "eventIdx": -1}, {"name": "d"}])");
    Project project;
    const ProjectLoadResult result = file.Read(project);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.droppedLayers, 2);
    ASSERT_EQ(project.results.size(), 2u);
    EXPECT_EQ(project.results[0].name, "b");
    EXPECT_EQ(project.results[0].eventIdx, 2);
    EXPECT_EQ(project.results[1].name, "d");
    EXPECT_TRUE(project.hasResults);

    // Without events even index 0 points nowhere. The load still succeeds, and hasResults has to
    // follow the layers that remain, not the array in the file.
    FileUnderTest none(R"("results": [{"eventIdx": 0}])");
    Project empty;
    EXPECT_EQ(none.Read(empty).droppedLayers, 1);
    EXPECT_TRUE(empty.results.empty());
    EXPECT_FALSE(empty.hasResults);
}

TEST(ProjectFileRead, MissingSourcesAndVideoAreListedOnce) {
    TempDir sounds;
    // Content no earlier test (or repetition of this one) wrote: the identities are process-wide, and
    // the known file must be the one made here.
    WriteWav(sounds / "here.wav", pfile_test::UniqueSeed());
    // The sound exists under moved/ alone, while the project below stores it under was-here/. Its
    // id is then the one way to find it.
    WriteWav(sounds / "moved/known.wav", pfile_test::UniqueSeed());
    // Puts the file into the cache that the reader consults as well. It has to happen before the
    // load, or the id in the project would be unknown.
    const FileRef known = IdentifyFile(GetFileIdentityCache(), sounds / "moved/known.wav");
    ASSERT_FALSE(known.id.empty());
    // The operator / binds more tightly than +, so each path is joined first and then set into the
    // JSON text.
    const std::string members =
        R"("videoPath": "Video/ref.mp4", "events": [{}], "results": [
        {"filepath": ")" + sounds / "here.wav" + R"("},
        {"filepath": ")" + sounds / "gone.wav" + R"("},
        {"filepath": ")" + sounds / "gone.wav" + R"("},
        {"filepath": ")" + sounds / "gone2.wav" + R"(", "fileId": "5eed0000000000c7"},
        {"filepath": ")" + sounds / "was-here/known.wav" + R"(", "fileId": ")" + known.id + R"("},
        {"filepath": ""}])";
    FileUnderTest file(members);
    Project project;
    const ProjectLoadResult result = file.Read(project);
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(project.results.size(), 6u);
    // The order is part of the check: layers in the order of the file, the video last. gone.wav is
    // named by two layers and listed once. A file found through its id is not missing, and neither
    // is the layer with an empty path.
    EXPECT_EQ(result.missingFiles, (std::vector<std::string>{sounds / "gone.wav", sounds / "gone2.wav",
                                                              file.temp / "Film/Video/ref.mp4"}));
    EXPECT_FALSE(project.results[0].fileId.empty());  // identified from the file
    EXPECT_TRUE(project.results[1].fileId.empty());   // unreadable: no identity
    EXPECT_EQ(known.path, sounds / "moved/known.wav");
    EXPECT_EQ(project.results[4].filepath, sounds / "moved/known.wav");  // found where the identities know it
    // The resolved video path is returned although the file does not exist, so a caller can still
    // show where it was expected.
    EXPECT_EQ(result.videoPath, file.temp / "Film/Video/ref.mp4");

    // With the video in place a second read of the same project file no longer lists it, and the
    // path it returns is the same as before.
    WriteText(file.temp / "Film/Video/ref.mp4", "video");
    Project again;
    const ProjectLoadResult second = file.Read(again);
    EXPECT_FALSE(Lists(second, file.temp / "Film/Video/ref.mp4"));
    EXPECT_EQ(second.videoPath, file.temp / "Film/Video/ref.mp4");
}

// A project file may state which path belongs to an id. For an id the cache has already tied to a
// file it read itself, that statement has to lose; otherwise opening one project could change
// which sound other users of the cache get.
TEST(ProjectFileRead, DocumentClaimsDoNotRepointVerifiedIdentities) {
    TempDir sounds;
    // The two seeds give the files different content, so they cannot share an identity and the
    // paths below tell them apart.
    WriteWav(sounds / "real.wav", 21);
    WriteWav(sounds / "decoy.wav", 22);
    FileIdentityCache& cache = GetFileIdentityCache();
    const FileRef verified = IdentifyFile(cache, sounds / "real.wav");
    ASSERT_FALSE(verified.id.empty());
    // Both parts of the file claim that the id of real.wav belongs to decoy.wav: the list of
    // references, with a made-up hash and size, and the layer itself.
    const std::string members = R"("fileRefs": [{"id": ")" + verified.id + R"(", "hash": "0123456789abcdef",
        "size": "999", "path": ")" + sounds / "decoy.wav" + R"("}],
        "events": [{}], "results": [{"filepath": ")" + sounds / "decoy.wav" + R"(", "fileId": ")" + verified.id +
                                 R"("}])";
    FileUnderTest file(members);
    Project project;
    ASSERT_TRUE(file.Read(project).ok);
    EXPECT_EQ(PathForFileId(cache, verified.id), sounds / "real.wav");
    ASSERT_EQ(project.results.size(), 1u);
    // The layer's stored path exists, yet the known id wins and the layer is moved to real.wav.
    EXPECT_EQ(project.results[0].filepath, sounds / "real.wav");
}

// A reference needs an id and a path to be of use. A hash or size that does not parse as a number
// must not cost the entry, and entries with an empty or absent id must not fail the load.
TEST(ProjectFileRead, FileRefsWithUnparsableNumbersStillRegister) {
    TempDir sounds;
    WriteWav(sounds / "ref.wav", 31);
    const std::string members = R"("fileRefs": [{"id": "5eed0000000000d1", "hash": "zz", "size": "12x",
        "path": ")" + sounds / "ref.wav" + R"("}, {"id": "", "path": "/x.wav"}, {"path": "/y.wav"}])";
    FileUnderTest file(members);
    Project project;
    ASSERT_TRUE(file.Read(project).ok);
    // No layer uses this id, so it can have come to the cache only through the reference list.
    EXPECT_EQ(PathForFileId(GetFileIdentityCache(), "5eed0000000000d1"), sounds / "ref.wav");
}

// The lists bannedFiles and bannedFileIds belong together by index, so the reader has to make them
// equally long. The empty path is dropped, which leaves three files with one stored id. The second
// id is computed from the file, and the third stays empty to hold its place.
TEST(ProjectFileRead, BansStayParallelWithComputedIds) {
    TempDir sounds;
    WriteWav(sounds / "second.wav", 41);
    const std::string members = R"("bannedFiles": [")" + sounds / "first.wav" + R"(", "", ")" +
                                sounds / "second.wav" + R"(", ")" + sounds / "gone.wav" + R"("],
        "bannedFileIds": ["5eed0000000000e1"])";
    FileUnderTest file(members);
    Project project;
    ASSERT_TRUE(file.Read(project).ok);
    ASSERT_EQ(project.bannedFiles, (std::vector<std::string>{sounds / "first.wav", sounds / "second.wav",
                                                              sounds / "gone.wav"}));
    ASSERT_EQ(project.bannedFileIds.size(), 3u);
    EXPECT_EQ(project.bannedFileIds[0], "5eed0000000000e1");
    EXPECT_EQ(project.bannedFileIds[1], IdentifyFile(GetFileIdentityCache(), sounds / "second.wav").id);
    EXPECT_FALSE(project.bannedFileIds[1].empty());
    EXPECT_TRUE(project.bannedFileIds[2].empty());  // cannot be read

    // The opposite case: one path with two ids. The surplus id is cut, because an id without a
    // file would break the pairing.
    FileUnderTest extra(R"("bannedFiles": ["/a.wav"], "bannedFileIds": ["5eed0000000000e2", "5eed0000000000e3"])");
    Project cut;
    ASSERT_TRUE(extra.Read(cut).ok);
    EXPECT_EQ(cut.bannedFileIds, (std::vector<std::string>{"5eed0000000000e2"}));
}

// A stored path and what it must resolve to.
struct ResolveCase {
    const char* name;
    std::string stored;
    std::string expected;  // "$" stands for the project folder, "" refused or empty
};

TEST(ResolveProjectRelativePath, UntrustedPathsStayInsideTheProjectFolder) {
    TempDir temp;
    const std::string folder = temp / "Film";
    // One file inside the project folder and one next to it, which the links and the cases with
    // ".." then aim at.
    WriteWav(folder + "/Audio/in.wav", 51);
    WriteWav(temp / "outside.wav", 52);
    // create_symlink takes the target first and the new link second. The targets are absolute, so
    // a link works no matter in which folder it lies.
    std::filesystem::create_symlink(temp / "outside.wav", folder + "/Audio/elsewhere.wav");
    std::filesystem::create_symlink(folder + "/Audio/in.wav", folder + "/inner-link.wav");
    // A folder of the project that is a link to another drive, as large audio often lives.
    WriteWav(temp / "Drive/big.wav", 53);
    std::filesystem::create_symlink(temp / "Drive", folder + "/Linked");
    // The rule under test: an absolute path is taken as it is, a relative one is joined to the
    // folder and refused if its ".." parts climb out. "Linked/../../outside.wav" is judged as
    // text: Linked and the first ".." cancel, and the second leaves the folder. Links are followed
    // afterwards when the file exists, which is why inner-link.wav ends at Audio/in.wav, while a
    // file that is not there keeps its plain joined path. A backslash is an ordinary character in
    // POSIX names, so the Windows paths become names inside the folder.
    const ResolveCase cases[] = {
        {"empty", "", ""},
        {"absolute", "/anywhere/x.wav", "/anywhere/x.wav"},
        {"existing", "Audio/in.wav", "$/Audio/in.wav"},
        {"normalised", "Audio/./../Audio/in.wav", "$/Audio/in.wav"},
        {"notThere", "Audio/none.wav", "$/Audio/none.wav"},
        {"parent", "../outside.wav", ""},
        {"deepParent", "Audio/../../outside.wav", ""},
        // Containment is a matter of the text: links inside the folder are the user's own.
        {"linkToAFile", "Audio/elsewhere.wav", temp / "outside.wav"},
        {"linkedFolder", "Linked/big.wav", temp / "Drive/big.wav"},
        {"linkedFolderNotThere", "Linked/none.wav", "$/Linked/none.wav"},
        {"climbsThroughTheLink", "Linked/../../outside.wav", ""},
        {"linkIn", "inner-link.wav", "$/Audio/in.wav"},
        {"downAndUpInside", "Audio/../inner-link.wav", "$/Audio/in.wav"},
        {"lookalikeSibling", "../Film2/x.wav", ""},
        {"controlByte", "Audio/in\x01.wav", ""},
        {"delete", "Audio/in\x7f.wav", ""},
        {"absoluteWithControl", "/a/\nb.wav", ""},
        {"windowsDrive", "C:\\Sounds\\x.wav", "$/C:\\Sounds\\x.wav"},
        {"windowsShare", "\\\\server\\x.wav", "$/\\\\server\\x.wav"},
    };
    for (const ResolveCase& c : cases) {
        std::string expected = c.expected;
        // Replaces a leading "$" alone. Expected paths outside the folder are written in full in
        // the table.
        if (expected.starts_with("$")) expected = folder + expected.substr(1);
        EXPECT_EQ(ResolveProjectRelativePath(c.stored, folder), expected) << c.name;
    }
}

// A path that is refused is treated in two ways: the load result lists it as missing in a form fit
// for display, and the record keeps the stored text. A value too long for its field in an event is
// different, since it cannot be kept there at all.
TEST(ProjectFileRead, RefusedPathsAreReportedMissingAndKeptAsStored) {
    // 605 characters, more than the field pinnedFile holds. The path is absolute and has no
    // control bytes, so its length is the one reason it is turned down.
    const std::string longPin = "/" + std::string(600, 'p') + ".wav";
    FileUnderTest file(R"("videoPath": "../../etc/passwd", "events": [
        {"shape": 5, "pinnedFile": ")" + longPin + R"("},
        {"pinnedFiles": ["ok.wav", "../up.wav"], "libFilter": ")" + std::string(600, 'L') + R"("}],
        "results": [{"filepath": "../../secret.wav"}, {"filepath": "a\u0001b.wav"}],
        "libraryPaths": ["/lib/A", "/lib/\u0002B", ""])");
    Project project;
    const ProjectLoadResult result = file.Read(project);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.videoPath.empty());
    // Pins of the events come first, then the layers, then the video. The control byte is shown
    // here as the four characters \x01. ok.wav does not exist either but is not listed, as a pin
    // is not reported for merely being absent.
    EXPECT_EQ(result.missingFiles, (std::vector<std::string>{longPin, "../up.wav", "../../secret.wav", "a\\x01b.wav",
                                                              "../../etc/passwd"}));
    // The records keep the stored text, so that the next save writes it back.
    ASSERT_EQ(project.results.size(), 2u);
    EXPECT_EQ(project.results[0].filepath, "../../secret.wav");
    // The literal is split because a hex escape takes in all hex digits that follow: written in
    // one piece, \x01b would be a single character. The same holds for "\x02" "B" below.
    EXPECT_EQ(project.results[1].filepath, "a\x01" "b.wav");
    EXPECT_TRUE(project.results[0].fileId.empty());
    ASSERT_EQ(project.events.size(), 2u);
    EXPECT_TRUE(project.events[0].pinnedFile.empty());  // does not fit the field
    EXPECT_FALSE(project.events[0].hasPins);
    // The two pins are handled one by one: the good one is resolved to a full path, and the
    // refused one next to it stays as stored.
    EXPECT_EQ(project.events[1].pinnedFiles, (std::vector<std::string>{file.temp / "Film/ok.wav", "../up.wav"}));
    // A filter too long for its field is cleared, not shortened. A cut filter could end in the
    // middle of a library name and select something else.
    EXPECT_TRUE(project.events[1].libFilter.empty());
    EXPECT_EQ(result.warning, "1 library filter was too long and cleared");
    // A library folder is kept as stored, control bytes and all: the project keeps its library.
    EXPECT_EQ(result.libraryPaths, (std::vector<std::string>{"/lib/A", "/lib/\x02" "B", ""}));
}

// Reads a project whose paths are refused in all the places a path can occur here: a single pin, a
// list of pins, a layer and the two alloy parts of a layer. Saving must give back the stored text
// with its ids, loops and weights, so opening and saving a project does not lose a reference.
TEST(ProjectFileRead, ARefusedPathSurvivesAReadAndAWriteUnchanged) {
    FileUnderTest file(R"("events": [
        {"shape": 5, "pinnedFile": "../clip.wav", "pinnedFileId": "5eed0000000000f1"},
        {"shape": 6, "pinnedFiles": ["../bed\u0007.wav", "/abs/ok.wav"], "pinnedFileIds": ["5eed0000000000f2", ""],
         "bedLayerLoop": [1, 0], "bedLayerWeight": [0.25, 0.75]}],
        "results": [{"filepath": "../../secret.wav", "fileId": "5eed0000000000f3", "eventIdx": 0},
                    {"filepath": "Audio/../../up.wav", "procMode": 3, "eventIdx": 1,
                     "alloyMid": {"filepath": "../mid.wav", "fileId": "5eed0000000000f4"},
                     "alloyEnv": {"filepath": "/x/\u001b[2Jenv.wav"}}])");
    Project project;
    const ProjectLoadResult first = file.Read(project);
    ASSERT_TRUE(first.ok);
    // Six refused paths, in the order of the events and then the layers, with the alloy parts
    // after the path of their own layer.
    EXPECT_EQ(first.missingFiles, (std::vector<std::string>{"../clip.wav", "../bed\\x07.wav", "../../secret.wav",
                                                             "Audio/../../up.wav", "../mid.wav", "/x/\\x1B[2Jenv.wav"}));

    ProjectSaveContext context;
    // The context holds a pointer, so project has to outlive the write.
    context.project = &project;
    ProjectSaveReport report;
    // Takes over the standard output until GetCapturedStdout hands it back. One capture must be
    // ended before the next begins, as GoogleTest allows one at a time.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(WriteProjectFile(file.path, context, &report));
    const std::string log = testing::internal::GetCapturedStdout();
    // The same six paths that the load listed as missing. None of them may be collected, which
    // means that nothing was copied for them.
    EXPECT_EQ(report.audio.refused, 6);  // "/abs/ok.wav" is merely missing
    EXPECT_EQ(report.audio.collected, 0);
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "control bytes reach the log escaped only";

    // The written file is checked through the JSON parser instead of the project reader, which
    // could hide a changed path by treating it the same way again.
    const JsonValue doc = JsonParseDocument(ReadText(file.path));
    const JsonValue& events = JsonObjectGet(doc, "events");
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(events, 0), "pinnedFile").text(), "../clip.wav");
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(events, 0), "pinnedFileId").text(), "5eed0000000000f1");
    const JsonValue& bed = JsonArrayAt(events, 1);
    EXPECT_EQ(JsonArrayAt(JsonObjectGet(bed, "pinnedFiles"), 0).text(), "../bed\a.wav");
    EXPECT_EQ(JsonArrayAt(JsonObjectGet(bed, "pinnedFiles"), 1).text(), "/abs/ok.wav");
    EXPECT_EQ(JsonArrayAt(JsonObjectGet(bed, "pinnedFileIds"), 0).text(), "5eed0000000000f2");
    // The fallback of -1 is no valid loop flag or weight, so a member missing from the file cannot
    // look like a correct value.
    EXPECT_EQ(JsonGetFloat(JsonArrayAt(JsonObjectGet(bed, "bedLayerLoop"), 0), -1.0f), 1.0f);
    EXPECT_EQ(JsonGetFloat(JsonArrayAt(JsonObjectGet(bed, "bedLayerWeight"), 0), -1.0f), 0.25f);
    const JsonValue& results = JsonObjectGet(doc, "results");
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(results, 0), "filepath").text(), "../../secret.wav");
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(results, 0), "fileId").text(), "5eed0000000000f3");
    const JsonValue& alloy = JsonArrayAt(results, 1);
    EXPECT_EQ(JsonObjectGet(alloy, "filepath").text(), "Audio/../../up.wav");
    EXPECT_EQ(JsonObjectGet(JsonObjectGet(alloy, "alloyMid"), "filepath").text(), "../mid.wav");
    EXPECT_EQ(JsonObjectGet(JsonObjectGet(alloy, "alloyMid"), "fileId").text(), "5eed0000000000f4");
    EXPECT_EQ(JsonObjectGet(JsonObjectGet(alloy, "alloyEnv"), "filepath").text(), "/x/\x1b[2Jenv.wav");

    // Read and written once more: the same text.
    const std::string written = ReadText(file.path);
    Project again;
    ASSERT_TRUE(file.Read(again).ok);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(WriteProjectFile(file.path, context));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ReadText(file.path) == written);
}

// The size must be checked before the content is looked at. The file begins like a good project,
// so a reader that starts to parse would run into other errors or change the project.
TEST(ProjectFileRead, AFileOverOneGibibyteIsRefusedBeforeAnythingIsRead) {
    TempDir temp;
    const std::string path = temp / "Sparse.qvproj";
    // One byte over the limit, and a terabyte. The second has zeros in its low 32 bits: a size cut
    // to 32 bits would come out as 0 and look like an empty file.
    for (const off_t size : {(off_t{1} << 30) + 1, off_t{1} << 40}) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Starts as a project but has no closing brace. It holds one event, a length of 5 and a
        // gain of 9, which all differ from what the checks below expect.
        const char head[] = R"({"format": "Quorvane", "events": [{}], "totalDuration": 5, "masterGain": 9)";
        // sizeof counts the zero that ends the array, so one is taken off to keep it out of the
        // file.
        ASSERT_EQ(write(fd, head, sizeof(head) - 1), static_cast<ssize_t>(sizeof(head) - 1));
        // Extends the file without writing data. The added part reads as zeros and takes up next
        // to no room where the file system supports sparse files.
        ASSERT_EQ(ftruncate(fd, size), 0) << "no sparse file of " << size << " bytes here";
        close(fd);

        Project project;
        project.events.resize(2);
        project.totalDuration = 77.0f;
        const ProjectLoadResult result = ReadProjectFile(path, project);
        EXPECT_FALSE(result.ok) << size;
        EXPECT_EQ(result.error, "File too large") << size;
        EXPECT_EQ(project.events.size(), 2u) << size;
        EXPECT_EQ(project.totalDuration, 77.0f) << size;
        // The export settings have a reader of their own, and it has to observe the same limit. It
        // reports no error, so the default gain of 1 in place of 9 is the sign.
        EXPECT_EQ(ReadProjectExportSettings(path).masterGain, 1.0f) << size;  // the defaults
    }
}

// The frames are one flat array of numbers, cut into frames by frameStride. Here 36 + 2 = 38
// numbers at a stride of 12 give three frames, and the two left over are ignored.
TEST(ProjectFileRead, OpticalFramesFollowTheirStride) {
    FileUnderTest file(R"("optical": {"frameStride": 12, "numFrames": -4, "frames": [)" + Numbers(36, "0.5") +
                       R"(,9, 9], "events": [{"type": 9, "tier": -1, "suggestedShape": 40, "intensityCurve": [1, 2],
                       "keywords": "hit"}, {"intensityCurve": [)" + Numbers(256, "0.75") + R"(]}]})");
    Project project;
    const ProjectLoadResult result = file.Read(project);
    ASSERT_TRUE(result.ok);
    const TraceResult& trace = result.trace;
    EXPECT_EQ(trace.valid, 1);
    EXPECT_EQ(trace.frames.size(), 3u);
    // The stated count of -4 is raised to 0. It does not affect how many frames are read, so the
    // three frames above are there all the same.
    EXPECT_EQ(trace.numFrames, 0);
    EXPECT_EQ(trace.analysisFps, 10.0f);
    // A stride of 12 reaches as far as adaptiveThr, which takes its 0.5 from the array, but not to
    // cameraMotion, which stays 0.
    EXPECT_EQ(trace.frames[2].adaptiveThr, 0.5f);
    EXPECT_EQ(trace.frames[2].cameraMotion, 0.0f);
    ASSERT_EQ(trace.events.size(), 2u);
    const TraceEvent& first = trace.events[0];
    EXPECT_EQ(first.type, 2);
    EXPECT_EQ(first.tier, 0);
    EXPECT_EQ(first.suggestedShape, kKindCount - 1);
    // Two points are not enough for an event's curve, which has to bring all 256. This differs
    // from intGain of a layer, where short curves are stretched.
    EXPECT_EQ(first.hasIntensityCurve, 0);
    EXPECT_EQ(first.keywords.view(), "hit");
    // From here on the fields are absent from the file, so these lines pin what an event gets by
    // default.
    EXPECT_EQ(first.accepted, 1);
    EXPECT_EQ(first.shotIndex, -1);
    EXPECT_EQ(first.depthSalience, 1.0f);
    EXPECT_EQ(first.sliceScore, 1.0f);
    EXPECT_EQ(first.suggestedDuration, 1.0f);
    EXPECT_EQ(first.suggestedWeightCenter, 0.3f);
    EXPECT_EQ(trace.events[1].hasIntensityCurve, 1);
    EXPECT_EQ(trace.events[1].intensityCurve[255], 0.75f);

    // A stride of 5 would cut the 22 numbers into four frames. Two come out, so a stride too small
    // for a frame is not used as stated.
    FileUnderTest narrow(R"("optical": {"frameStride": 5, "frames": [)" + Numbers(22, "0.25") + "]}");
    EXPECT_EQ(narrow.Read(project).trace.frames.size(), 2u);
    // The frame count never claims more frames than the file holds.
    for (const auto& [stated, expected] : {std::pair{1000000, 2}, std::pair{1, 1}, std::pair{2, 2}}) {
        // No stride is given here, and the 22 numbers make two frames by default. A stated count
        // of 1000000 is lowered to 2, while 1 is below the real number and is kept, with both
        // frames still read. Code that loops up to numFrames thus stays within the array.
        FileUnderTest counted(R"("optical": {"numFrames": )" + std::to_string(stated) + R"(, "frames": [)" +
                              Numbers(22, "0.25") + "]}");
        const ProjectLoadResult read = counted.Read(project);
        EXPECT_EQ(read.trace.frames.size(), 2u);
        EXPECT_EQ(read.trace.numFrames, expected) << stated;
    }
    // Two numbers do not fill a single frame, and a trace without frames is not valid.
    FileUnderTest empty(R"("optical": {"frames": [1, 2]})");
    EXPECT_EQ(empty.Read(project).trace.valid, 0);
}

// This reader returns plain settings and has no way to report an error, so the defaults are the
// whole answer for a file it cannot use. The checks therefore look for default values.
TEST(ProjectExportSettingsRead, DefaultsWhenTheFileIsUnusable) {
    TempDir temp;
    const ProjectExportSettings missing = ReadProjectExportSettings(temp / "none.qvproj");
    EXPECT_TRUE(missing.snapToFrames);
    EXPECT_FALSE(missing.exportFillVirtual);
    EXPECT_EQ(missing.fadeInDuration, 0.01f);
    EXPECT_EQ(missing.reverb.macro, 0.65f);
    EXPECT_EQ(missing.workAreaIn, -1.0f);
    // Valid JSON, but an array where an object is needed.
    WriteText(temp / "array.qvproj", "[]");
    EXPECT_TRUE(ReadProjectExportSettings(temp / "array.qvproj").exportFormatAAF);
    // Cut short, or more after the object: nothing of it is taken.
    WriteText(temp / "cut.qvproj", R"({"format": "Quorvane", "exportFormatAAF": false, "masterGain": 2)");
    EXPECT_TRUE(ReadProjectExportSettings(temp / "cut.qvproj").exportFormatAAF);
    EXPECT_EQ(ReadProjectExportSettings(temp / "cut.qvproj").masterGain, 1.0f);
    WriteText(temp / "after.qvproj", R"({"format": "Quorvane", "exportFormatAAF": false}})");
    EXPECT_TRUE(ReadProjectExportSettings(temp / "after.qvproj").exportFormatAAF);
}

TEST(ProjectExportSettingsRead, ValuesClampsAndSends) {
    TempDir temp;
    WriteText(temp / "p.qvproj", R"({"masterGain": 500, "refGain": -1, "groupGain1": 2.5, "exportWavStems": true,
        "snapToFrames": false, "handleDuration": -3, "workAreaIn": 1.5, "workAreaOut": 9,
        "reverb": {"enabled": false, "size": 0.9, "preDelay": 0.05, "groupSends": [0.5, "x"]}})");
    // The file has no "format" member and its values are taken all the same: this reader does not
    // ask for it, unlike ReadProjectFile.
    const ProjectExportSettings s = ReadProjectExportSettings(temp / "p.qvproj");
    // Gains are held between 0 and 100, so 500 becomes 100 and -1 becomes 0. groupGain0 is not in
    // the file and stays at 1.
    EXPECT_EQ(s.masterGain, 100.0f);
    EXPECT_EQ(s.refGain, 0.0f);
    EXPECT_EQ(s.groupGain[0], 1.0f);
    EXPECT_EQ(s.groupGain[1], 2.5f);
    EXPECT_TRUE(s.exportWavStems);
    EXPECT_FALSE(s.snapToFrames);
    EXPECT_EQ(s.handleDuration, 0.0f);
    EXPECT_EQ(s.workAreaIn, 1.5f);
    EXPECT_EQ(s.workAreaOut, 9.0f);
    EXPECT_FALSE(s.reverb.enabled);
    EXPECT_EQ(s.reverb.size, 0.9f);
    EXPECT_EQ(s.reverb.decay, 0.5f);
    EXPECT_EQ(s.reverb.preDelay, 0.05f);
    // The first send comes from the file; the text entry and the absent third both get the default
    // of 0.2. The extra parentheses keep the commas from splitting the macro's arguments.
    EXPECT_EQ(s.reverb.sends, (std::array<float, 3>{0.5f, 0.2f, 0.2f}));
    EXPECT_EQ(s.reverb.macro, 0.65f);
}

// A scene must end after it starts, so Empty and Backwards are dropped. That shifts the scenes
// behind them, and links stored as positions in the file have to be translated to positions in the
// shortened list.
TEST(SceneLinks, ZeroLengthScenesAreDroppedAndLinksFollow) {
    FileUnderTest file(R"("scenes": [
        {"name": "A", "inTime": 0, "outTime": 5, "keywords": "a"},
        {"name": "Empty", "inTime": 3, "outTime": 3},
        {"name": "Backwards", "inTime": 8, "outTime": 7},
        {"name": "B", "inTime": 6, "outTime": 9}],
        "events": [{"sceneLink": 0}, {"sceneLink": 1}, {"sceneLink": 3}, {"sceneLink": 9}, {"sceneLink": -7},
                   {}, {"shape": 5, "bounceSource": [{"sceneLink": 3}, {"sceneLink": 2}]}])");
    Project project;
    ASSERT_TRUE(file.Read(project).ok);
    const ProjectExportSettings settings = ReadProjectExportSettings(file.path);
    ASSERT_EQ(settings.scenes.size(), 2u);
    EXPECT_EQ(settings.scenes[0].name.view(), "A");
    EXPECT_EQ(settings.scenes[1].name.view(), "B");
    // The map has one entry for each scene in the file: A stays at 0, the two dropped ones are -1,
    // and B moves from 3 to 1.
    EXPECT_EQ(settings.sceneIndexOfFileScene, (std::vector<int32_t>{0, -1, -1, 1}));

    // What opening does: install the scenes, then renumber the links.
    project.scenes = settings.scenes;
    // The scenes must be installed before this call, because links are also checked against the
    // number of scenes the project holds.
    RemapSceneLinks(project, settings.sceneIndexOfFileScene);
    std::vector<int32_t> links;
    for (const Event& event : project.events) links.push_back(event.sceneLink);
    // Traced through the map: 0 stays 0, 1 pointed to a dropped scene, 3 becomes 1, and 9 and -7
    // lie outside the map. The last two events have no link, which reads as -1 and stays so.
    EXPECT_EQ(links, (std::vector<int32_t>{0, -1, 1, -1, -1, -1, -1}));
    // The events kept in bounceSource are renumbered as well. If they were skipped, they would
    // hold old positions when they are put back.
    EXPECT_EQ(project.events[6].bounceSource[0].sceneLink, 1);
    EXPECT_EQ(project.events[6].bounceSource[1].sceneLink, -1);

    // A link beyond the installed scenes never survives, whatever the map says.
    project.events[0].sceneLink = 1;
    project.scenes.resize(1);
    // The map sends 1 to 1, but only one scene is left, so position 1 no longer exists and the
    // link is cleared.
    RemapSceneLinks(project, {0, 1});
    EXPECT_EQ(project.events[0].sceneLink, -1);
}

// A library filter as stored in an event, and the same filter after the former names have been
// replaced.
struct FilterCase {
    const char* filter;
    const char* expected;
};

// Puts quotes around the filter, which makes the leading and doubled spaces of some rows visible
// in a failure.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.filter << '"'; }

class LibraryFilters : public testing::TestWithParam<FilterCase> {};

// A filter is a list of library names with commas between. "Older" is a former name of both Foley
// and Storms, and the first library in the list gets it.
TEST_P(LibraryFilters, FormerNamesTakeTheCurrentName) {
    std::vector<LibraryIndex> libraries(3);
    libraries[0].name = "Foley";
    libraries[0].previousNames = {"Old Foley", "Older"};
    libraries[1].name = "Rain";
    libraries[2].name = "Storms";
    libraries[2].previousNames = {"Older", "Weather"};
    Project project;
    project.events.emplace_back();
    ASSERT_TRUE(SetEventLibFilter(project.events[0], GetParam().filter, nullptr));
    // An event inside bounceSource gets the same filter, so one run checks that nested events are
    // rewritten too.
    project.events[0].bounceSource.emplace_back();
    ASSERT_TRUE(SetEventLibFilter(project.events[0].bounceSource[0], GetParam().filter, nullptr));
    ReconcileEventLibraryFilters(libraries, project);
    EXPECT_EQ(project.events[0].libFilter.view(), GetParam().expected);
    EXPECT_EQ(project.events[0].bounceSource[0].libFilter.view(), GetParam().expected);
}

// Spaces around a name do not matter for the match. Once a name is replaced the whole list is
// joined anew with bare commas, so "Unknown, Weather" loses its space as well. A filter in which
// nothing changes is left exactly as written, spaces included, and names that no library knows are
// kept.
INSTANTIATE_TEST_SUITE_P(Table, LibraryFilters,
                         testing::Values(FilterCase{"Old Foley , Rain", "Foley,Rain"},
                                         FilterCase{" Rain ,  Foley", " Rain ,  Foley"},  // current names: kept
                                         FilterCase{"Weather", "Storms"}, FilterCase{"Older", "Foley"},
                                         FilterCase{"Unknown, Weather", "Unknown,Storms"},
                                         FilterCase{"", ""}, FilterCase{"Gone", "Gone"}));

// Replacing "a" would give 400 + 1 + 300 = 701 characters, more than the field holds, while the
// old filter has 302 and fits. The old text must then stay complete, neither cut nor cleared.
TEST(LibraryFilters, ARewriteThatDoesNotFitKeepsTheOldFilter) {
    std::vector<LibraryIndex> libraries(1);
    libraries[0].name = std::string(400, 'N');
    libraries[0].previousNames = {"a"};
    Project project;
    project.events.emplace_back();
    const std::string filter = "a," + std::string(300, 'z');
    ASSERT_TRUE(SetEventLibFilter(project.events[0], filter, nullptr));
    ReconcileEventLibraryFilters(libraries, project);
    EXPECT_EQ(project.events[0].libFilter.view(), filter);
}

}  // namespace

// The start timecode keeps every digit through a save: a start at the end of a day at 29.97 (30000/1001
// frames a second) reads back as the same double. A file written when the start was held in single
// precision (nine digits) reads as that single-precision value, as it always did.
TEST(ProjectFileRead, StartTimecodeKeepsEveryDigit) {
    // The frame numbers are whole seconds times the nominal rate, plus the frames: 3600 * 30 + 12
    // = 108012 for 01:00:00:12. Multiplied by 1001 / 30000 this is about 3604.0004 seconds.
    const double saved[] = {0.0,
                            3600.0,
                            3600.04,
                            108012.0 * 1001.0 / 30000.0,   // 01:00:00:12 at 29.97
                            86412.0 * 1001.0 / 24000.0,    // 01:00:00:12 at 23.976
                            2591999.0 * 1001.0 / 30000.0,  // 23:59:59:29 at 29.97
                            5183999.0 * 1001.0 / 60000.0}; // 23:59:59:59 at 59.94
    for (const double start : saved) {
        SCOPED_TRACE(start);
        TempDir temp;
        // Nothing has made the folder Film yet, so the save has to create it.
        const std::string path = temp / "Film/Film.qvproj";
        Project project;
        project.startTC = start;
        ProjectSaveContext context;
        context.project = &project;
        ASSERT_TRUE(WriteProjectFile(path, context));
        Project back;
        // A value that is not among the saved ones. Without it a reader that ignores startTC could
        // pass the row for 0.0.
        back.startTC = -1.0;
        ASSERT_TRUE(ReadProjectFile(path, back).ok);
        // An exact comparison on purpose: one digit too few in the file would give a neighbouring
        // double.
        EXPECT_EQ(back.startTC, start);
    }

    // What the single-precision writer put in files ("%.9g" of the float).
    const float older[] = {3600.04f, 36000.04f, static_cast<float>(108012.0 / 29.97), 86399.96f, 0.75f, 3600.0f};
    for (const float start : older) {
        char text[64];
        std::snprintf(text, sizeof text, "\"startTC\": %.9g", static_cast<double>(start));
        SCOPED_TRACE(text);
        FileUnderTest file(text);
        Project project;
        ASSERT_TRUE(file.Read(project).ok);
        EXPECT_EQ(project.startTC, static_cast<double>(start));
    }
    // Anything but a finite number is no start.
    for (const char* members : {R"("startTC": "3600")", R"("startTC": null)", R"("startTC": [3600])"}) {
        FileUnderTest file(members);
        Project project;
        // The 5 shows that a value of the wrong type resets the start to 0 instead of leaving the
        // old one in place.
        project.startTC = 5.0;
        ASSERT_TRUE(file.Read(project).ok) << members;
        EXPECT_EQ(project.startTC, 0.0) << members;
    }
}
