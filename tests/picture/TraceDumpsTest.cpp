/*
 * Checks what the trace dump writer leaves on disk: a JSON dump at base + ".qvtrace" and a CSV
 * form at base + ".qvtrace.csv". Tests build a small result and metadata, write them into a
 * temporary folder, then read the files back and compare both exact text and parsed values. Others
 * cover links and abandoned temporaries beside the dumps, and the functions that make timecodes
 * and paths. The last test sends a result through the project file instead.
 */
#include "picture/TraceDumps.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/Project.h"
#include "model/ProjectFile.h"
#include "picture/PictureRead.h"
#include "support/TempDir.h"

namespace {

// Binary mode passes the bytes through unchanged, so the checks for '\r' see what was written. A
// file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the sizes checked below are
// numbers of written rows.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

size_t Columns(const std::string& row) { return static_cast<size_t>(std::count(row.begin(), row.end(), ',')) + 1; }

// Twelve frames at 10 per second, quiet except for frame 5 at 0.5 s, which has the composite peak
// of 0.8 and a brightness drop of 0.6. maxComposite repeats that peak by hand, so change both
// together.
TraceResult SmallResult(bool withEvents) {
    TraceResult r;
    r.valid = 1;
    r.analysisFps = 10.0f;
    r.durationSec = 1.2f;
    r.numFrames = 12;
    r.maxComposite = 0.8f;
    r.frames.resize(12);
    for (size_t i = 0; i < 12; ++i) {
        r.frames[i].time = 0.1f * static_cast<float>(i);
        r.frames[i].composite = i == 5 ? 0.8f : 0.01f;
        r.frames[i].brightnessDelta = i == 5 ? -0.6f : 0.0f;
        r.frames[i].panX = -0.25f;
    }
    // The spot at 0.52 s lies just after the peak frame, so values gathered around it pick up that
    // peak. The dumps write layers 0 and 1 as FG and BG, types 0 and 1 as Spot and Cluster.
    if (withEvents) {
        TraceEvent spot;
        spot.time = 0.52f;
        spot.layer = 0;
        spot.type = 0;
        TraceEvent cluster;
        cluster.time = 1.0f;
        cluster.layer = 1;
        cluster.type = 1;
        r.events = {spot, cluster};
    }
    return r;
}

// The path holds backslashes and quotes to force JSON escaping. The start of 3600 s moves
// timecodes on by an hour: 0.52 s at 25 frames a second is frame 13, so 01:00:00:13.
TraceDumpMeta Meta() {
    TraceDumpMeta m;
    m.videoPath = "E:\\clips\\say \"hi\".mov";
    m.appVersion = "2026.8.2";
    m.sourceFps = 25.0f;
    m.tcStartSec = 3600.0f;
    m.width = 1920;
    m.height = 1080;
    return m;
}

TEST(TraceDumps, TheJsonDumpParsesStrictlyWithItsColumns) {
    // The process locale must not reach the numbers.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    TempDir dir;
    const std::string base = dir / "scene_trace";
    const TraceResult result = SmallResult(true);
    ASSERT_TRUE(WriteTraceDumps(base, result, TraceReadParams{}, Meta()));
    // setlocale returned the name of the locale it set, or null where de_DE is not installed; on
    // null nothing changed, so nothing needs resetting. A German decimal comma would turn 0.8 into
    // 0,8 and split one JSON number or CSV field into two.
    if (previous) std::setlocale(LC_NUMERIC, "C");
    const std::string text = ReadText(base + ".qvtrace");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.rfind("{\n  \"qvtrace_version\": 1,\n", 0), 0u);
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.HasParseError()) << rapidjson::GetParseError_En(doc.GetParseError()) << " at " << doc.GetErrorOffset();
    EXPECT_EQ(doc["qvtrace_version"].GetInt(), 1);
    EXPECT_STREQ(doc["note"].GetString(), "work-in-progress internal format");
    EXPECT_STREQ(doc["source"]["path"].GetString(), "E:\\clips\\say \"hi\".mov");
    EXPECT_NE(text.find("E:\\\\clips\\\\say \\\"hi\\\".mov"), std::string::npos);  // backslashes doubled
    EXPECT_EQ(doc["source"]["width"].GetInt(), 1920);
    EXPECT_NEAR(doc["source"]["tcStartSec"].GetDouble(), 3600.0, 1e-9);
    EXPECT_EQ(doc["analysis"]["numFrames"].GetInt(), 12);
    EXPECT_NEAR(doc["analysis"]["maxComposite"].GetDouble(), 0.8, 1e-6);
    EXPECT_NEAR(doc["params"]["minEventGap"].GetDouble(), 0.25, 1e-9);
    const auto& columns = doc["frame_columns"];
    ASSERT_EQ(columns.Size(), 17u);
    EXPECT_STREQ(columns[0].GetString(), "time");
    EXPECT_STREQ(columns[16].GetString(), "saturation");
    ASSERT_EQ(doc["frames"].Size(), 12u);
    for (const auto& row : doc["frames"].GetArray()) ASSERT_EQ(row.Size(), 17u);
    // 0.8f widened to double is about 0.800000012, which misses 0.8 by more than 1e-9. The check
    // therefore passes only if the row carries a short decimal, not the float's full digits.
    EXPECT_NEAR(doc["frames"][5][10].GetDouble(), 0.8, 1e-9);  // composite
    EXPECT_NEAR(doc["frames"][5][5].GetDouble(), -0.25, 1e-9);  // panX
    ASSERT_EQ(doc["events"].Size(), 2u);
    const auto& spot = doc["events"][0];
    EXPECT_EQ(spot["id"].GetInt(), 0);
    EXPECT_STREQ(spot["layer"].GetString(), "FG");
    EXPECT_STREQ(spot["type"].GetString(), "Spot");
    EXPECT_STREQ(spot["timecode"].GetString(), "01:00:00:13");
    // SmallResult sets only time, layer and type on the event, so these values come from the
    // frames around it; the -0.6 of frame 5 appears without its sign.
    EXPECT_NEAR(spot["obj"]["composite"].GetDouble(), 0.8, 1e-9);
    EXPECT_NEAR(spot["obj"]["brightnessDelta"].GetDouble(), 0.6, 1e-9);  // largest magnitude of the window
    EXPECT_STREQ(spot["annotation"]["user_action"].GetString(), "");
    EXPECT_STREQ(doc["events"][1]["layer"].GetString(), "BG");
    EXPECT_STREQ(doc["events"][1]["type"].GetString(), "Cluster");
}

TEST(TraceDumps, EmptyResultsWriteEmptyArraysAndAHeaderOnlyForm) {
    TempDir dir;
    const std::string base = dir / "empty_trace";
    TraceResult result = SmallResult(false);
    result.frames.clear();
    ASSERT_TRUE(WriteTraceDumps(base, result, TraceReadParams{}, Meta()));
    const std::string json = ReadText(base + ".qvtrace");
    EXPECT_NE(json.find("\"frames\": [\n  ],"), std::string::npos);
    EXPECT_NE(json.find("\"events\": [\n  ]\n}\n"), std::string::npos);
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    ASSERT_FALSE(doc.HasParseError());
    const std::vector<std::string> csv = Lines(ReadText(base + ".qvtrace.csv"));
    // Five lines come before the column names, so index 5 is the header and event rows start at
    // index 6.
    ASSERT_EQ(csv.size(), 6u);
    EXPECT_EQ(Columns(csv[5]), 22u);
    EXPECT_EQ(csv[0], "# Quorvane trace annotation form (internal, WIP)");
}

TEST(TraceDumps, TheFormHasARowOfTwentyTwoColumnsPerEvent) {
    TempDir dir;
    const std::string base = dir / "form_trace";
    ASSERT_TRUE(WriteTraceDumps(base, SmallResult(true), TraceReadParams{}, Meta()));
    const std::string text = ReadText(base + ".qvtrace.csv");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::vector<std::string> csv = Lines(text);
    // The six lines of the empty form plus one for each of the two events; the loop covers the
    // header and both rows.
    ASSERT_EQ(csv.size(), 8u);
    for (size_t k = 5; k < 8; ++k) EXPECT_EQ(Columns(csv[k]), 22u) << csv[k];
    EXPECT_EQ(csv[6].substr(0, 40), "0,0.520,01:00:00:13,FG,Spot,1.000,1.000,");
    EXPECT_NE(csv[6].find(",0.000,,,,"), std::string::npos);
}

TEST(TraceDumps, AFolderThatCannotBeWrittenFailsQuietly) {
    // The missing parent folder is not created, and the failure comes back as false rather than as
    // an exception.
    EXPECT_FALSE(WriteTraceDumps("/nonexistent-folder/x/trace", SmallResult(true), TraceReadParams{}, Meta()));
}

TEST(TraceDumps, ALinkAtADumpsNameIsReplacedNotWrittenThrough) {
    // A video folder is often shared: someone may plant links at the names the dumps will take.
    TempDir dir;
    const std::string base = dir / "scene_trace";
    const std::string targets[] = {dir / "victim.json", dir / "victim.csv"};
    const std::string dumps[] = {base + ".qvtrace", base + ".qvtrace.csv"};
    for (size_t k = 0; k < 2; ++k) {
        std::ofstream(targets[k], std::ios::binary) << "precious " << k << "\n";
        std::filesystem::create_symlink(targets[k], dumps[k]);
    }
    ASSERT_TRUE(WriteTraceDumps(base, SmallResult(true), TraceReadParams{}, Meta()));
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(ReadText(targets[k]), "precious " + std::to_string(k) + "\n") << targets[k];
        // symlink_status looks at the entry itself; status would follow a surviving link and
        // report its target as a regular file.
        const std::filesystem::file_status status = std::filesystem::symlink_status(dumps[k]);
        EXPECT_EQ(status.type(), std::filesystem::file_type::regular) << dumps[k];
    }
    rapidjson::Document doc;
    doc.Parse(ReadText(dumps[0]).c_str());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(doc["frames"].Size(), 12u);
    EXPECT_EQ(Lines(ReadText(dumps[1])).size(), 8u);
    // The writer leaves nothing else beside them.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.exists() ? 1 : 0;
    EXPECT_EQ(files, 4u);

    // A link to a file the writer may not touch (a read-only one) is replaced just the same.
    const std::string locked = dir / "locked.txt";
    std::ofstream(locked) << "keep";
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read);
    // The first write left a regular file at this name, and create_symlink throws if the name is
    // already taken.
    std::filesystem::remove(dumps[0]);
    std::filesystem::create_symlink(locked, dumps[0]);
    EXPECT_TRUE(WriteTraceJson(dumps[0], SmallResult(false), TraceReadParams{}, Meta()));
    EXPECT_EQ(ReadText(locked), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dumps[0]));
}

// A read killed while it wrote the dumps leaves their temporaries beside the video; the next write of the
// dumps there removes those of processes that are gone, and nothing else.
TEST(TraceDumps, TemporariesOfAKilledWriteGoWithTheNextDumps) {
    TempDir dir;
    // The test needs the id of a process that has ended. The child leaves through _exit, which
    // skips exit handlers and the flushing of inherited stdio buffers, and waitpid reaps it,
    // because an unreaped child still holds its id.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    const std::string live = std::to_string(getpid());
    const std::vector<std::string> abandoned = {"scene_trace.qvtrace.tmp." + dead + ".41",
                                                "scene_trace.qvtrace.csv.tmp." + dead + ".41.2"};
    // These must survive: the first belongs to this running process, the second to another trace,
    // the third to a name that is no dump, and the last is the video itself.
    const std::vector<std::string> kept = {"scene_trace.qvtrace.tmp." + live + ".41",
                                           "other_trace.qvtrace.tmp." + dead + ".41", "scene.mov.tmp." + dead + ".41",
                                           "scene.mov"};
    for (const auto& names : {abandoned, kept}) {
        for (const std::string& name : names) std::ofstream(dir / name, std::ios::binary) << "x";
    }
    const std::string base = dir / "scene_trace";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(WriteTraceDumps(base, SmallResult(true), TraceReadParams{}, Meta()));
    const std::string log = testing::internal::GetCapturedStdout();
    // The expected message speaks of one file although two were abandoned; the comparison of
    // directory names below is what proves that both are gone.
    EXPECT_NE(log.find("[Trace] Removed 1 unfinished temporary file"), std::string::npos) << log;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::vector<std::string> expected = kept;
    expected.push_back("scene_trace.qvtrace");
    expected.push_back("scene_trace.qvtrace.csv");
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    // Each read sweeps before it starts, whether or not it gets as far as writing the dumps.
    std::ofstream(dir / abandoned[1], std::ios::binary) << "x";
    testing::internal::CaptureStdout();
    EXPECT_EQ(SweepTraceDumpTemporaries(base), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists(dir / abandoned[1]));
    // Only removed files are counted: the temporary of the running process is still there, yet the
    // second sweep returns 0.
    EXPECT_EQ(SweepTraceDumpTemporaries(base), 0);
}

TEST(TraceDumps, TimecodesCountTheRoundedRate) {
    TraceDumpMeta m = Meta();
    // Time is rounded to the nearest frame: 12.34 s at 25 is 308.5, taken as 309, or 12 s and 9
    // frames; 2.05 s is 51.25, taken as 51, or 2 s and 1 frame.
    EXPECT_EQ(TraceDumpTimecode(12.34f, m), "01:00:12:09");
    EXPECT_EQ(TraceDumpTimecode(2.05f, m), "01:00:02:01");
    m.tcStartSec = 0.0f;
    m.sourceFps = 23.976f;
    EXPECT_EQ(TraceDumpTimecode(0.95f, m), "00:00:00:23");  // 24 frames a second, counted at 23.976
    // 1.05 x 23.976 is 25.17, so frame 25; with 24 frames to a counted second that is 1 s and 1
    // frame.
    EXPECT_EQ(TraceDumpTimecode(1.05f, m), "00:00:01:01");
    EXPECT_EQ(TraceDumpTimecode(-5.0f, m), "00:00:00:00");
    m.sourceFps = 0.5f;  // below 1: 30 frames a second
    EXPECT_EQ(TraceDumpTimecode(1.5f, m), "00:00:01:15");
    m.tcStartSec = 100.0f * 3600.0f;  // hours are not wrapped
    EXPECT_EQ(TraceDumpTimecode(0.0f, m), "100:00:00:00");
}

TEST(TraceDumps, FoldersStemsAndBases) {
    // The cut is at the last separator of either kind. A file in the root gives an empty folder
    // and a bare name gives "."; the two must stay apart because the base puts "/" after the
    // folder, making /scene_trace from one and ./clip_trace from the other.
    const std::pair<const char*, const char*> folders[] = {
        {"E:\\clips\\scene.mov", "E:\\clips"}, {"/scene.mov", ""}, {"scene.mov", "."}, {"", "."},
        {"/a/b\\c.mov", "/a/b"}};
    for (auto [path, folder] : folders) EXPECT_EQ(TraceDumpFolder(path), folder) << path;
    const std::pair<const char*, const char*> stems[] = {
        {"E:\\clips\\scene.final.mov", "scene.final"}, {"/x/.hidden", ""}, {"/x/noext", "noext"}, {"clip.mp4", "clip"}};
    for (auto [path, stem] : stems) EXPECT_EQ(TraceDumpStem(path), stem) << path;
    // A project path, when given, decides the folder, but the stem still comes from the video.
    EXPECT_EQ(TraceDumpBase("D:\\Work\\Film.qvproj", "E:\\clips\\scene.01.mov"), "D:\\Work/scene.01_trace");
    EXPECT_EQ(TraceDumpBase("", "E:\\clips\\scene.mov"), "E:\\clips/scene_trace");
    EXPECT_EQ(TraceDumpBase("", "clip.mp4"), "./clip_trace");
    EXPECT_EQ(TraceDumpBase("", "/scene.mov"), "/scene_trace");
}

TEST(TraceDumps, AFinishedResultRoundTripsThroughTheProjectFile) {
    TempDir dir;
    const std::string path = dir / "film.qvproj";
    Project project;
    TraceResult result = SmallResult(true);
    result.events[0].sliceScore = 0.75f;
    result.events[0].intensity = 0.6f;
    result.events[1].suggestedDuration = 2.5f;
    ProjectSaveContext context;
    context.project = &project;
    context.trace = &result;
    context.opticalDetail = 0.7f;
    ASSERT_TRUE(WriteProjectFile(path, context));
    Project reread;
    const ProjectLoadResult loaded = ReadProjectFile(path, reread);
    // The trace comes back in the load result, not in the project passed in.
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(loaded.trace.valid, 1);
    EXPECT_EQ(loaded.trace.frames.size(), 12u);
    EXPECT_NEAR(loaded.trace.frames[5].composite, 0.8f, 1e-5f);
    ASSERT_EQ(loaded.trace.events.size(), 2u);
    EXPECT_NEAR(loaded.trace.events[0].time, 0.52f, 1e-5f);
    EXPECT_NEAR(loaded.trace.events[0].intensity, 0.6f, 1e-5f);
    EXPECT_NEAR(loaded.trace.events[1].suggestedDuration, 2.5f, 1e-5f);
    EXPECT_NEAR(loaded.opticalDetail, 0.7f, 1e-5f);
}

}  // namespace
