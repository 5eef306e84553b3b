/*
 * Exercises the map from file path to channel interpretation and the call that edits a file's
 * override. Answers come from library records: a record's own value counts first, then its
 * library's paletteInterpret, and later libraries go over earlier ones. SetFileInterpretation
 * changes the matching records, hands the changed libraries to a writer and rebuilds the map; a
 * Recorder stands in for that writer, so no index file is written. The map is shared by the whole
 * process, so the fixtures empty it after each test, and one test reads it from four threads while
 * it is being replaced.
 */
#include "library/ChannelInterpretation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

LibraryFile Record(const std::string& path, int32_t interpretOverride = 0) {
    LibraryFile file;
    file.path = path;
    file.interpretOverride = interpretOverride;
    return file;
}

// paletteInterpret is the value for those records whose own override is 0, so Library("a", 3, ...)
// with a plain Record answers 3.
LibraryIndex Library(const std::string& name, int32_t paletteInterpret, std::vector<LibraryFile> files) {
    LibraryIndex library;
    library.name = name;
    library.paletteInterpret = paletteInterpret;
    library.files = std::move(files);
    return library;
}

class ChannelInterpretationTest : public testing::Test {
protected:
    void TearDown() override { RebuildInterpretationMap({}); }
};

// ---- RebuildInterpretationMap and GetFileChannelInterpretation -------------------------------------------

struct MapCase {
    const char* name;
    std::vector<LibraryIndex> libraries;
    std::map<std::string, int32_t> expected;  // paths asked for, with their answers
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of MapCase.
// Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// A parameterised suite needs its own fixture derived from TestWithParam, so the reset of the
// shared map is repeated here.
class RebuildTable : public testing::TestWithParam<MapCase> {
protected:
    void TearDown() override { RebuildInterpretationMap({}); }
};

TEST_P(RebuildTable, AnswersEachPath) {
    RebuildInterpretationMap(GetParam().libraries);
    for (const auto& [path, value] : GetParam().expected) {
        EXPECT_EQ(GetFileChannelInterpretation(path), value) << '"' << path << '"';
    }
}

// The last argument turns MapCase::name into part of the test's name, so a name must be unique in
// the table and hold only letters, digits or underscores. In "paletteLater" the first library
// gives 1, then the second has a record at 0 but a palette value of 2, and 2 wins.
INSTANTIATE_TEST_SUITE_P(
    Table, RebuildTable,
    testing::Values(
        MapCase{"nothingSet",
                {Library("a", 0, {Record("/s/a.wav"), Record("/s/b.wav")})},
                {{"/s/a.wav", 0}, {"/s/b.wav", 0}, {"", 0}, {"/s/other.wav", 0}}},
        // A record's own value wins over its library's; a record at 0 takes the library's.
        MapCase{"recordOverPalette",
                {Library("a", InterpretAmbisonic, {Record("/s/a.wav"), Record("/s/b.wav", InterpretSurround),
                                                   Record("/s/c.wav", InterpretDiscrete)})},
                {{"/s/a.wav", 3}, {"/s/b.wav", 1}, {"/s/c.wav", 2}}},
        // A later library's non-zero value wins; its zero does not clear an earlier one.
        MapCase{"laterLibraryWins",
                {Library("a", 0, {Record("/s/a.wav", InterpretSurround), Record("/s/b.wav", InterpretDiscrete)}),
                 Library("b", 0, {Record("/s/a.wav", InterpretAmbisonic), Record("/s/b.wav")})},
                {{"/s/a.wav", 3}, {"/s/b.wav", 2}}},
        MapCase{"paletteLater",
                {Library("a", 0, {Record("/s/a.wav", InterpretSurround)}),
                 Library("palette", InterpretDiscrete, {Record("/s/a.wav")})},
                {{"/s/a.wav", 2}}},
        // Paths are keys byte for byte: no case folding, no normalisation.
        MapCase{"exactPaths",
                {Library("a", 0, {Record("/s/A.wav", InterpretSurround), Record("/s/x//y.wav", InterpretAmbisonic)})},
                {{"/s/A.wav", 1}, {"/s/a.wav", 0}, {"/s/x/y.wav", 0}, {"/s/x//y.wav", 3}, {"/s/A.wav ", 0}}},
        MapCase{"noLibraries", {}, {{"/s/a.wav", 0}}}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

TEST_F(ChannelInterpretationTest, ARebuildReplacesTheWholeMap) {
    RebuildInterpretationMap({Library("a", 0, {Record("/s/a.wav", InterpretAmbisonic)})});
    ASSERT_EQ(GetFileChannelInterpretation("/s/a.wav"), 3);
    RebuildInterpretationMap({Library("b", 0, {Record("/s/b.wav", InterpretSurround)})});
    EXPECT_EQ(GetFileChannelInterpretation("/s/a.wav"), 0);
    EXPECT_EQ(GetFileChannelInterpretation("/s/b.wav"), 1);
    RebuildInterpretationMap({});
    EXPECT_EQ(GetFileChannelInterpretation("/s/b.wav"), 0);
}

// Values outside 0 to 3 read as "Auto", so a label exists even for a number that is no
// interpretation.
TEST_F(ChannelInterpretationTest, LabelsAreTheOnesTheInspectorShows) {
    EXPECT_STREQ(ChannelInterpretationLabel(0), "Auto");
    EXPECT_STREQ(ChannelInterpretationLabel(1), "Surround");
    EXPECT_STREQ(ChannelInterpretationLabel(2), "Discrete (multi-mono)");
    EXPECT_STREQ(ChannelInterpretationLabel(3), "Ambisonic");
    EXPECT_STREQ(ChannelInterpretationLabel(4), "Auto");
    EXPECT_STREQ(ChannelInterpretationLabel(-1), "Auto");
}

// ---- SetFileInterpretation ------------------------------------------------------------------------------

struct Write {
    std::string indexFile;
    std::vector<int32_t> values;  // the library's interpretOverride values at the time of the write
};

// Keeps a copy of the override values at each write, so a test can tell whether the records were
// changed before or after the writer ran. The function from Writer() holds a pointer to the
// Recorder, which must outlive it, and it reports success for every write.
struct Recorder {
    std::vector<Write> writes;
    LibraryIndexWriter Writer() {
        return [this](const std::string& indexFile, const LibraryIndex& library) {
            Write write{indexFile, {}};
            for (const LibraryFile& file : library.files) {
                write.values.push_back(file.interpretOverride);
            }
            writes.push_back(write);
            return true;
        };
    }
};

// Builds a fresh set on each call. b.wav is in Foley and Palette with no override, c.wav is in
// Rain alone, and a.wav is at 0 in Foley but already Surround in Palette, so setting a.wav to
// Surround changes one record of two.
std::vector<LibraryIndex> ThreeLibraries() {
    return {Library("Foley", 0, {Record("/s/a.wav"), Record("/s/b.wav")}),
            Library("Rain", 0, {Record("/s/c.wav")}),
            Library("Palette", 0, {Record("/s/b.wav"), Record("/s/a.wav", InterpretSurround)})};
}

TEST_F(ChannelInterpretationTest, SetChangesEveryRecordOfThePathWritesThoseLibrariesAndRebuilds) {
    std::vector<LibraryIndex> libraries = ThreeLibraries();
    RebuildInterpretationMap(libraries);
    Recorder recorder;
    EXPECT_TRUE(SetFileInterpretation(libraries, "/idx", "/s/b.wav", InterpretAmbisonic, recorder.Writer()));
    EXPECT_EQ(libraries[0].files[1].interpretOverride, 3);
    EXPECT_EQ(libraries[2].files[0].interpretOverride, 3);
    EXPECT_EQ(libraries[0].files[0].interpretOverride, 0);  // other records untouched
    EXPECT_EQ(libraries[2].files[1].interpretOverride, 1);
    ASSERT_EQ(recorder.writes.size(), 2u);  // Rain holds no such record: not written
    EXPECT_EQ(recorder.writes[0].indexFile, "/idx/Foley.qvlib");
    EXPECT_EQ(recorder.writes[0].values, (std::vector<int32_t>{0, 3}));  // written after the change
    EXPECT_EQ(recorder.writes[1].indexFile, "/idx/Palette.qvlib");
    EXPECT_EQ(GetFileChannelInterpretation("/s/b.wav"), 3);
    // a.wav answers 1 because Palette comes after Foley and its record says Surround, while
    // Foley's 0 adds nothing.
    EXPECT_EQ(GetFileChannelInterpretation("/s/a.wav"), 1);

    // Back to Auto: the map forgets the file.
    EXPECT_TRUE(SetFileInterpretation(libraries, "/idx", "/s/b.wav", InterpretAuto, recorder.Writer()));
    EXPECT_EQ(GetFileChannelInterpretation("/s/b.wav"), 0);
}

TEST_F(ChannelInterpretationTest, NothingHappensWhenNoRecordChanges) {
    struct Case {
        const char* path;
        int32_t mode;
    };
    const Case cases[] = {
        {"/s/c.wav", InterpretAuto},         // already Auto
        {"/s/unknown.wav", InterpretSurround},  // no library holds it
        {"/s/a.wav", 4},                     // not an interpretation
        {"/s/a.wav", -1},
        {"", InterpretSurround},
    };
    for (const Case& c : cases) {
        std::vector<LibraryIndex> libraries = ThreeLibraries();
        // A map that differs from the records shows whether a rebuild happened.
        RebuildInterpretationMap({Library("x", 0, {Record("/s/marker.wav", InterpretDiscrete)})});
        Recorder recorder;
        EXPECT_FALSE(SetFileInterpretation(libraries, "/idx", c.path, c.mode, recorder.Writer())) << c.path;
        EXPECT_TRUE(recorder.writes.empty()) << c.path;
        // None of the three libraries holds the marker, so a rebuild from them would turn this
        // answer into 0.
        EXPECT_EQ(GetFileChannelInterpretation("/s/marker.wav"), InterpretDiscrete) << c.path;
        for (size_t l = 0; l < libraries.size(); ++l) {
            for (size_t f = 0; f < libraries[l].files.size(); ++f) {
                // ThreeLibraries() is called again here as the untouched original to compare with.
                EXPECT_EQ(libraries[l].files[f].interpretOverride, ThreeLibraries()[l].files[f].interpretOverride);
            }
        }
    }
    // The Palette's own record of a.wav already says Surround: only Foley's changes and is written.
    std::vector<LibraryIndex> libraries = ThreeLibraries();
    Recorder recorder;
    EXPECT_TRUE(SetFileInterpretation(libraries, "/idx", "/s/a.wav", InterpretSurround, recorder.Writer()));
    ASSERT_EQ(recorder.writes.size(), 1u);
    EXPECT_EQ(recorder.writes[0].indexFile, "/idx/Foley.qvlib");
}

// The return value says that records changed, not that anything was saved: it is true both with an
// empty index folder and with a null writer. The map is rebuilt in both cases, first to 2 and then
// to 1.
TEST_F(ChannelInterpretationTest, WithoutAnIndexFolderNothingIsWrittenButTheMapFollows) {
    std::vector<LibraryIndex> libraries = ThreeLibraries();
    Recorder recorder;
    EXPECT_TRUE(SetFileInterpretation(libraries, "", "/s/c.wav", InterpretDiscrete, recorder.Writer()));
    EXPECT_TRUE(recorder.writes.empty());
    EXPECT_EQ(GetFileChannelInterpretation("/s/c.wav"), 2);
    EXPECT_TRUE(SetFileInterpretation(libraries, "/idx", "/s/c.wav", InterpretSurround, nullptr));
    EXPECT_EQ(GetFileChannelInterpretation("/s/c.wav"), 1);
}

// ---- concurrency ----------------------------------------------------------------------------------------

// Readers on several threads while the UI thread rebuilds over and over between two whole maps: every
// answer belongs to one of them (the exchange is atomic to readers), never a half-built or freed map.
TEST_F(ChannelInterpretationTest, ReadersSeeOneWholeMapWhileRebuildsRun) {
    constexpr int kPaths = 200;
    std::vector<std::string> paths;
    for (int i = 0; i < kPaths; ++i) {
        paths.push_back("/library/sound_" + std::to_string(i) + ".wav");
    }
    std::vector<LibraryIndex> surround(1), ambisonic(1);
    // The records themselves stay at 0 and take the palette value, so one set answers 1 for its
    // paths and the other 3. An answer of 0 for a path held by both would mean a map that was not
    // complete.
    surround[0].paletteInterpret = InterpretSurround;
    ambisonic[0].paletteInterpret = InterpretAmbisonic;
    for (const std::string& path : paths) {
        surround[0].files.push_back(Record(path));
        ambisonic[0].files.push_back(Record(path));
    }
    // The last path is only in the ambisonic set: Auto in the other.
    surround[0].files.pop_back();
    RebuildInterpretationMap(surround);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int64_t> answers{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads start. The readers
        // count misfits in an atomic and leave the assertions to the main thread after the join.
        readers.emplace_back([&, t] {
            int i = t;
            while (!stop.load(std::memory_order_relaxed)) {
                const std::string& path = paths[static_cast<size_t>(i % kPaths)];
                const int32_t value = GetFileChannelInterpretation(path);
                const bool last = i % kPaths == kPaths - 1;
                // The last path, index 199, is missing from the surround set, so it may answer 0
                // or 3. The others may answer 1 or 3.
                const bool fits = last ? (value == 0 || value == 3) : (value == 1 || value == 3);
                if (!fits) {
                    wrong.fetch_add(1);
                }
                answers.fetch_add(1, std::memory_order_relaxed);
                // 7 and 200 share no factor, so a reader that runs for 200 steps visits every path
                // once, index 199 included.
                i += 7;
            }
        });
    }
    // Even rounds install the ambisonic set and odd rounds the surround one. The map starts as
    // surround, so every round is a real exchange.
    for (int round = 0; round < 400; ++round) {
        RebuildInterpretationMap(round % 2 == 0 ? ambisonic : surround);
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answers.load(), 0);
}

}  // namespace
