/*
 * Pins down how a single event is turned from JSON into an Event and back, including out-of-range
 * values, older keys and stored paths that are turned down. Read tests hand literal JSON to
 * ReadEvent, which parses it and fills a fresh Event through ReadEventJson, with an optional
 * report collecting refused paths and filters. Write tests call WriteEvent and parse the text
 * again, so they check members rather than layout. The round-trip tests chain both helpers, so a
 * value lost on either side shows up as a difference.
 */
#include "model/EventJson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "model/Event.h"
#include "model/Json.h"
#include "model/JsonWriter.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "ProjectFileFixtures.h"

namespace {

using pfile_test::Printed;

// Stored paths are taken as they are (absolute, so nothing is looked up on disk).
const StoredPathResolver kKeepPath = [](const std::string& stored) { return stored; };

// The defaults describe a current-format file with no user shapes and no interest in refusals.
// With userShapes at 0 no user shape index can be valid, so a test that reads "userShapeIdx" has
// to pass a count. The report may be null; refusals then go uncollected, but the event is read the
// same way.
Event ReadEvent(const std::string& json, bool legacy = false, int32_t userShapes = 0,
                EventReadReport* report = nullptr, const StoredPathResolver& resolve = kKeepPath) {
    const JsonValue object = JsonParseDocument(json);
    Event event;
    ReadEventJson(event, object, resolve, legacy, userShapes, report);
    return event;
}

// WriteEventJson adds members to an object that is already open, so the braces come from here.
// Depth 1 tells the writer it is inside that one object. Without the closing brace the text could
// not be parsed by HasMember or ReadEvent.
std::string WriteEvent(const Event& event, const CollectedPathMap& collected = {}) {
    JsonWriter w;
    w.out = "{";
    w.depth = 1;
    WriteEventJson(w, event, collected);
    w.out += "\n}";
    return w.out;
}

// Parses the text instead of searching it, so a key name that merely occurs inside a string value
// does not count as a member.
bool HasMember(const std::string& json, const char* key) {
    return JsonHasKey(JsonParseDocument(json), key);
}

// All values are widened to double so that one table can hold floats, integers and flags. Widening
// a float is exact, which is why plain equality works, but 0.3 has to be written as 0.3f: the
// double 0.3 differs from the widened float. Values such as 0.5 and 1 are exact in both types.
TEST(EventJsonRead, EmptyObjectGivesTheReaderDefaults) {
    const Event e = ReadEvent("{}");
    struct Row {
        const char* field;
        double actual;
        double expected;
    } const rows[] = {
        {"time", e.time, 0},
        {"duration", e.duration, 1.0},
        {"spread", e.spread, 0.3f},
        {"weightCenter", e.weightCenter, 0.3f},
        {"intensityScale", e.intensityScale, 1},
        {"weightOffset", e.weightOffset, 0},
        {"syncOffset", e.syncOffset, 0},
        {"shape", double(e.shape), 0},
        {"intensityMode", double(e.intensityMode), 0},
        {"userShapeIdx", double(e.userShapeIdx), -1},
        {"locked", double(e.locked), 0},
        {"muted", double(e.muted), 0},
        {"hero", double(e.hero), 0},
        {"stereo", double(e.stereo), 0},
        {"gain", e.gain, 1},
        {"alloy", double(e.alloy), 0},
        {"alloyMorph", e.alloyMorph, 1},
        {"pitchVariation", e.pitchVariation, 0},
        {"scaleTuneOverride", double(e.scaleTuneOverride), 0},
        {"fillLayers", double(e.fillLayers), 0},
        {"reverbSend", e.reverbSend, -1},
        {"groupOverride", double(e.groupOverride), -1},
        {"sceneLink", double(e.sceneLink), -1},
        {"sceneCrossfade", double(e.sceneCrossfade), 1},
        {"sceneFill", double(e.sceneFill), 0},
        {"hasPins", double(e.hasPins), 0},
        {"clipSourceOffset", e.clipSourceOffset, 0},
        {"clipSourceDuration", e.clipSourceDuration, 0},
        {"clipFadeIn", e.clipFadeIn, -1},
        {"clipFadeOut", e.clipFadeOut, -1},
        {"clipWeight", e.clipWeight, -1},
        {"clipPitchRate", e.clipPitchRate, 1},
        {"clipReverse", double(e.clipReverse), 0},
        {"hasTraceGain", double(e.hasTraceGain), 0},
        {"weight[0]", e.weight[0], 0.5},
        {"weight[255]", e.weight[255], 0.5},
        {"intensity[128]", e.intensity[128], 0.5},
        {"pinnedFiles", double(e.pinnedFiles.size()), 0},
        {"bounceSource", double(e.bounceSource.size()), 0},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run names all the
    // fields whose default changed.
    for (const Row& row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
    EXPECT_TRUE(e.keywords.empty());
    EXPECT_TRUE(e.pinnedFile.empty());
    EXPECT_TRUE(e.libFilter.empty());
}

// One row of the table: a JSON object to read, the Event field to look at and the value it must
// have. The field is named separately because it can differ from the JSON key, as when
// "placeFadeOut" ends up in clipFadeOut.
struct ClampCase {
    const char* json;
    const char* field;
    double expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClampCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.json << " -> " << c.field << " " << c.expected; }

// Maps a field name from the table to its value, widened to double. A row that names a new field
// needs a line here as well.
double FieldOf(const Event& e, const std::string& field) {
    if (field == "shape") return e.shape;
    if (field == "alloy") return e.alloy;
    if (field == "gain") return e.gain;
    if (field == "pitchVariation") return e.pitchVariation;
    if (field == "fillLayers") return e.fillLayers;
    if (field == "sceneCrossfade") return e.sceneCrossfade;
    if (field == "scaleTuneOverride") return e.scaleTuneOverride;
    if (field == "intensityMode") return e.intensityMode;
    if (field == "duration") return e.duration;
    if (field == "clipSourceOffset") return e.clipSourceOffset;
    if (field == "clipSourceDuration") return e.clipSourceDuration;
    if (field == "clipFadeIn") return e.clipFadeIn;
    if (field == "clipFadeOut") return e.clipFadeOut;
    if (field == "sceneFill") return e.sceneFill;
    if (field == "userShapeIdx") return e.userShapeIdx;
    if (field == "time") return e.time;
    // Several rows expect 0, so returning 0 silently would let a misspelled field name pass.
    // ADD_FAILURE records the error but does not leave the function, hence the return after it.
    ADD_FAILURE() << "no field " << field;
    return 0;
}

class EventJsonClamp : public testing::TestWithParam<ClampCase> {};

// Reads with two user shapes, so indices 0 and 1 are valid: 1 is kept and 3 falls back to -1.
// Exact comparison is fine because the expected values in the table, such as 0.125 and 2.5, have
// exact float forms.
TEST_P(EventJsonClamp, ReadsTheClampedOrDefaultValue) {
    const ClampCase& c = GetParam();
    EXPECT_EQ(FieldOf(ReadEvent(c.json, false, 2), c.field), c.expected) << c.json;
}

// Numbers outside a range move to the nearest bound: shape 9 becomes 6, fillLayers 40 becomes 24.
// Fractions are dropped for whole-number fields, so shape 2.7 gives 2. A value of the wrong type
// leaves the default, as the string "4" does for shape and true does for sceneFill. Two cases do
// not clamp: 1e400 is beyond the range of a double and yields the default duration 1, and a user
// shape index past the count becomes -1 instead of the last valid index.
INSTANTIATE_TEST_SUITE_P(
    Table, EventJsonClamp,
    testing::Values(ClampCase{R"({"shape": 9})", "shape", 6}, ClampCase{R"({"shape": -3})", "shape", 0},
                    ClampCase{R"({"shape": 2.7})", "shape", 2}, ClampCase{R"({"shape": "4"})", "shape", 0},
                    ClampCase{R"({"gain": 1.5})", "gain", 1}, ClampCase{R"({"gain": -2})", "gain", 0},
                    ClampCase{R"({"pitchVariation": -0.2})", "pitchVariation", 0},
                    ClampCase{R"({"fillLayers": 40})", "fillLayers", 24},
                    ClampCase{R"({"sceneCrossfade": 500})", "sceneCrossfade", 120},
                    ClampCase{R"({"scaleTuneOverride": 7})", "scaleTuneOverride", 2},
                    ClampCase{R"({"intensityMode": 5})", "intensityMode", 2},
                    ClampCase{R"({"duration": -3})", "duration", 0},
                    ClampCase{R"({"duration": 1e400})", "duration", 1},
                    ClampCase{R"({"clipSourceOffset": -1})", "clipSourceOffset", 0},
                    ClampCase{R"({"clipSourceDuration": -0.5})", "clipSourceDuration", 0},
                    ClampCase{R"({"clipFadeIn": -1})", "clipFadeIn", -1},
                    ClampCase{R"({"sceneFill": 1})", "sceneFill", 1},
                    ClampCase{R"({"sceneFill": 0})", "sceneFill", 0},
                    ClampCase{R"({"sceneFill": true})", "sceneFill", 0},
                    ClampCase{R"({"userShapeIdx": 3})", "userShapeIdx", -1},
                    ClampCase{R"({"userShapeIdx": 1})", "userShapeIdx", 1},
                    ClampCase{R"({"time": "12"})", "time", 0},
                    // Older files: the current key wins, the older one fills in.
                    ClampCase{R"({"placeFadeOut": 0.25})", "clipFadeOut", 0.25},
                    ClampCase{R"({"placeFadeOut": 0.25, "clipFadeOut": 0.5})", "clipFadeOut", 0.5},
                    ClampCase{R"({"placeFadeOut": 0.25, "clipFadeOut": "x"})", "clipFadeOut", 0.25},
                    ClampCase{R"({"placeFadeIn": 0.125})", "clipFadeIn", 0.125},
                    ClampCase{R"({"placeSourceOffset": 2.5})", "clipSourceOffset", 2.5},
                    ClampCase{R"({"placeSourceDuration": 4})", "clipSourceDuration", 4}));

// The same number 2 means different kinds depending on the legacy flag: a Bloom with alloy
// switched on in older files, a Contour without alloy in current ones. Passing the wrong flag
// would therefore change the event without any error.
TEST(EventJsonRead, OlderFilesTurnKindTwoIntoAnAlloyBloom) {
    const Event legacy = ReadEvent(R"({"shape": 2})", true);
    EXPECT_EQ(legacy.shape, kKindBloom);
    EXPECT_TRUE(legacy.alloy);

    // An explicit boolean "alloy" overrides the conversion; a non-boolean does not.
    EXPECT_FALSE(ReadEvent(R"({"shape": 2, "alloy": false})", true).alloy);
    // The number 0 is not a boolean, so it counts as no answer and the alloy set by the conversion
    // stays on.
    EXPECT_TRUE(ReadEvent(R"({"shape": 2, "alloy": 0})", true).alloy);

    const Event current = ReadEvent(R"({"shape": 2})", false);
    EXPECT_EQ(current.shape, kKindContour);
    EXPECT_FALSE(current.alloy);
}

TEST(EventJsonRead, BedWeightsAndLoopsFollowTheirFiles) {
    // Five files meet four loop entries and six weights. In the loop list 2 counts as on, while
    // true is not a number and reads as 0.
    const Event e = ReadEvent(R"({"pinnedFiles": ["/a.wav", "/b.wav", "/c.wav", "/d.wav", "/e.wav"],
        "bedLayerLoop": [1, 0, 2, true],
        "bedLayerWeight": [0.5, 1.7, -0.3, 0.49, 0.51, 0.9]})");
    ASSERT_EQ(e.pinnedFiles.size(), 5u);
    EXPECT_TRUE(e.hasPins);
    // The loop list keeps its own length of four; it is not filled up to the five files.
    EXPECT_EQ(e.bedLayerLoop, (std::vector<uint8_t>{1, 0, 1, 0}));
    // Exactly 0.5 becomes -1, and so does the negative -0.3, while the neighbours 0.49 and 0.51
    // are kept. 1.7 is limited to 1, and the sixth weight has no file and is dropped.
    EXPECT_EQ(e.bedLayerWeight, (std::vector<float>{-1.0f, 1.0f, -1.0f, 0.49f, 0.51f}));
    EXPECT_EQ(e.pinnedFileIds.size(), e.pinnedFiles.size());  // completed by the identities (empty: no files)
}

// Resolves against a project folder "/tmp/Film", refusing what ResolveProjectRelativePath refuses.
std::string ResolveInFilm(const std::string& stored) {
    return ResolveProjectRelativePath(stored, "/tmp/Film");
}

TEST(EventJsonRead, PinsKeepTheirIdsLoopsAndWeightsByPosition) {
    // The second path holds a control byte and the third climbs out of the project folder: both are
    // refused, reported, and kept as stored with their own entries. The fifth is empty: it is dropped
    // with its entries, which never slide onto the next file.
    EventReadReport report;
    const Event e = ReadEvent(R"({"pinnedFiles": ["/a.wav", "/b\u0007.wav", "../../up.wav", "/c.wav", "", "/d.wav"],
        "pinnedFileIds": ["00000000000000aa", "00000000000000bb", "00000000000000ff", "00000000000000cc",
                          "00000000000000ee", "00000000000000dd"],
        "bedLayerLoop": [0, 1, 1, 0, 1, 0], "bedLayerWeight": [0.1, 0.2, 0.6, 0.3, 0.9, 0.4]})",
                              false, 0, &report, ResolveInFilm);
    EXPECT_EQ(e.pinnedFiles, (std::vector<std::string>{"/a.wav", "/b\a.wav", "../../up.wav", "/c.wav", "/d.wav"}));
    // The entry at index 4 goes together with its id ending in ee, its loop 1 and its weight 0.9.
    // The last file thus keeps dd, 0 and 0.4. Entries of the two refused paths stay in place.
    EXPECT_EQ(e.pinnedFileIds, (std::vector<std::string>{"00000000000000aa", "00000000000000bb", "00000000000000ff",
                                                         "00000000000000cc", "00000000000000dd"}));
    EXPECT_EQ(e.bedLayerLoop, (std::vector<uint8_t>{0, 1, 1, 0, 0}));
    EXPECT_EQ(e.bedLayerWeight, (std::vector<float>{0.1f, 0.2f, 0.6f, 0.3f, 0.4f}));
    EXPECT_EQ(report.refusedPaths, (std::vector<std::string>{"/b\a.wav", "../../up.wav"}));
}

TEST(EventJsonRead, ARefusedPinIsNeverOpened) {
    // A real sound file at a path with a control byte: refused, so it gets no identity, although the
    // file could be read.
    TempDir temp;
    const std::string odd = temp / "tab\there.wav";
    pfile_test::WriteWav(odd, 7);
    // The file must really be there, otherwise the empty identity checked below would prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(odd));
    // Inside the raw string \t is still two characters and becomes a tab only when the JSON is
    // parsed, giving the same path as the C++ literal above. The folder is inserted without
    // escaping, so it must not hold quotes or backslashes.
    const Event e = ReadEvent(R"({"shape": 6, "pinnedFiles": [")" + temp.path() + R"(/tab\there.wav"]})", false, 0,
                              nullptr, ResolveInFilm);
    EXPECT_EQ(e.pinnedFiles, std::vector<std::string>{odd});
    // The refused file still has an entry in the id list, though an empty one, so both lists keep
    // the same length and positions.
    EXPECT_EQ(e.pinnedFileIds, std::vector<std::string>{""});
}

TEST(EventJsonRead, ARefusedClipSoundIsKeptWhenItFitsTheField) {
    EventReadReport report;
    // The path climbs out of the project folder and is refused, yet the clip counts as pinned and
    // keeps path and id as stored. Saving the project again therefore does not lose the reference.
    const Event clip = ReadEvent(R"({"shape": 5, "pinnedFile": "../../clip.wav", "pinnedFileId": "0123456789abcdef"})",
                                 false, 0, &report, ResolveInFilm);
    EXPECT_TRUE(clip.hasPins);
    EXPECT_EQ(clip.pinnedFile.view(), "../../clip.wav");
    EXPECT_EQ(clip.pinnedFileId, "0123456789abcdef");
    EXPECT_TRUE(clip.pinnedFiles.empty());
    EXPECT_EQ(report.refusedPaths, std::vector<std::string>{"../../clip.wav"});

    // Too long for the field, refused or not: reported, and nothing is kept.
    const std::string longRefused = "../../" + std::string(600, 'r') + ".wav";
    EventReadReport longReport;
    // The path is 6 + 600 + 4 = 610 bytes, more than the 511 the field can hold. The id is dropped
    // along with it, since it would otherwise belong to no path. The report still receives the
    // full text.
    const Event cut = ReadEvent(R"({"shape": 5, "pinnedFile": ")" + longRefused + R"(", "pinnedFileId": "0123456789abcdef"})",
                                false, 0, &longReport, ResolveInFilm);
    EXPECT_FALSE(cut.hasPins);
    EXPECT_TRUE(cut.pinnedFile.empty());
    EXPECT_TRUE(cut.pinnedFileId.empty());
    EXPECT_EQ(longReport.refusedPaths, std::vector<std::string>{longRefused});
}

// For a Spot the single path is copied into pinnedFiles and also stays in pinnedFile. A Clip keeps
// it in pinnedFile alone, and its list stays empty.
TEST(EventJsonRead, OlderSinglePinMovesIntoTheListExceptForClips) {
    const Event spot = ReadEvent(R"({"shape": 0, "pinnedFile": "/p.wav", "pinnedFileId": "0123456789abcdef"})");
    EXPECT_TRUE(spot.hasPins);
    EXPECT_EQ(spot.pinnedFile.view(), "/p.wav");
    EXPECT_EQ(spot.pinnedFileId, "0123456789abcdef");
    EXPECT_EQ(spot.pinnedFiles, (std::vector<std::string>{"/p.wav"}));

    const Event clip = ReadEvent(R"({"shape": 5, "pinnedFile": "/p.wav"})");
    EXPECT_TRUE(clip.hasPins);
    EXPECT_EQ(clip.pinnedFile.view(), "/p.wav");
    EXPECT_TRUE(clip.pinnedFiles.empty());
}

TEST(EventJsonRead, OverLongPinnedPathIsRefusedNotCut) {
    const std::string longPath = "/" + std::string(600, 'p') + ".wav";
    EventReadReport report;
    // The default resolver returns the path unchanged, so the length of 1 + 600 + 4 = 605 bytes is
    // the sole reason for this refusal.
    const Event e = ReadEvent(R"({"shape": 5, "pinnedFile": ")" + longPath + R"(", "pinnedFileId": "0123456789abcdef"})",
                              false, 0, &report);
    EXPECT_FALSE(e.hasPins);
    EXPECT_TRUE(e.pinnedFile.empty());
    EXPECT_TRUE(e.pinnedFileId.empty());
    EXPECT_EQ(report.refusedPaths, (std::vector<std::string>{longPath}));

    // 511 bytes fit whole.
    const std::string fits = "/" + std::string(506, 'q') + ".wav";
    // Guards the arithmetic 1 + 506 + 4 = 511, so that the check below really sits on the longest
    // path that fits.
    ASSERT_EQ(fits.size(), 511u);
    EXPECT_EQ(ReadEvent(R"({"shape": 5, "pinnedFile": ")" + fits + R"("})").pinnedFile.view(), fits);
}

// A filter of 600 characters is dropped as a whole, unlike keywords or folder names, which are
// shortened. The report only counts it and does not keep its text.
TEST(EventJsonRead, OverLongLibraryFilterIsLeftEmptyAndCounted) {
    EventReadReport report;
    const Event e = ReadEvent(R"({"libFilter": ")" + std::string(600, 'L') + R"("})", false, 0, &report);
    EXPECT_TRUE(e.libFilter.empty());
    EXPECT_EQ(report.refusedFilters, 1);
    EXPECT_EQ(ReadEvent(R"({"libFilter": "Foley,Rain"})").libFilter.view(), "Foley,Rain");
}

// These texts are shortened instead of refused: 300 characters of keywords become 255, while a
// folder of 100 and a preset name of 70 both become 63. The input is plain ASCII, so bytes and
// characters agree.
TEST(EventJsonRead, TextsAreCutToTheirFields) {
    const Event e = ReadEvent(R"({"keywords": ")" + std::string(300, 'k') + R"(", "folder": ")" +
                              std::string(100, 'f') + R"(", "presetName": ")" + std::string(70, 'n') + R"("})");
    EXPECT_EQ(e.keywords.view().size(), 255u);
    EXPECT_EQ(e.folder.view().size(), 63u);
    EXPECT_EQ(e.presetName.view().size(), 63u);
}

// The curve and its flag are read separately. A curve without the flag is ignored, and the flag
// without a curve gives a flat 0.5, checked at both ends of the 256 points.
TEST(EventJsonRead, TraceGainOnlyWithItsFlag) {
    EXPECT_FALSE(ReadEvent(R"({"traceGain": [0.1, 0.2]})").hasTraceGain);
    const Event flat = ReadEvent(R"({"hasTraceGain": true})");
    EXPECT_TRUE(flat.hasTraceGain);
    EXPECT_EQ(flat.traceGain[0], 0.5f);
    EXPECT_EQ(flat.traceGain[255], 0.5f);
}

TEST(EventJsonWrite, MembersFollowTheirConditions) {
    // The Spot is given a clip weight, a loop entry and a file id on purpose. None may be written,
    // because the event is not a Clip and has no pinned files for the lists to belong to.
    Event spot;
    spot.shape = kKindSpot;
    spot.clipWeight = 0.7f;
    spot.bedLayerLoop = {1};
    spot.pinnedFileIds = {"0123456789abcdef"};
    const std::string spotJson = WriteEvent(spot);
    for (const char* absent : {"muted", "clipWeight", "clipSourceOffset", "clipSourceDuration", "clipFadeIn",
                               "clipFadeOut", "pinnedFiles", "pinnedFileIds", "bedLayerLoop", "bedLayerWeight",
                               "pinnedFile", "sceneLink", "sceneCrossfade", "sceneFill", "pitchVariation",
                               "scaleTuneOverride", "fillLayers", "reverbSend", "folder", "libFilter",
                               "presetName", "hasTraceGain", "traceGain", "bounceSource"}) {
        EXPECT_FALSE(HasMember(spotJson, absent)) << absent;
    }
    for (const char* present : {"time", "duration", "shape", "keywords", "weight", "intensity", "alloy", "hero",
                                "stereo", "locked", "groupOverride", "userShapeIdx"}) {
        EXPECT_TRUE(HasMember(spotJson, present)) << present;
    }

    // A Clip always carries its source range and fades, even when they were never changed, but the
    // weight only once it is set. Zero is a real weight and must be written; a test for non-zero
    // would lose it.
    Event clip;
    clip.shape = kKindClip;
    EXPECT_FALSE(HasMember(WriteEvent(clip), "clipWeight"));
    for (const char* present : {"clipSourceOffset", "clipSourceDuration", "clipFadeIn", "clipFadeOut"}) {
        EXPECT_TRUE(HasMember(WriteEvent(clip), present)) << present;
    }
    clip.clipWeight = 0.0f;
    EXPECT_TRUE(HasMember(WriteEvent(clip), "clipWeight"));

    Event linked;
    // Link 0 is a valid target, so it must bring out the scene members that the unlinked Spot
    // above leaves out.
    linked.sceneLink = 0;
    linked.sceneFill = true;
    linked.muted = true;
    const JsonValue doc = JsonParseDocument(WriteEvent(linked));
    // The fallback -5 is no possible result of a written crossfade, so reading 1 shows that the
    // member was really there.
    EXPECT_EQ(JsonGetInt(JsonObjectGet(doc, "sceneCrossfade"), -5), 1);
    // The type matters here: the reader ignores a boolean sceneFill, so writing true instead of a
    // number would lose the setting on the next load.
    EXPECT_EQ(JsonObjectGet(doc, "sceneFill").type(), JsonValue::Number);
    EXPECT_TRUE(JsonGetBool(JsonObjectGet(doc, "muted"), false));
}

TEST(EventJsonWrite, PathsGoThroughTheCollectedMap) {
    Event e;
    e.shape = kKindBed;
    e.hasPins = true;
    e.pinnedFile.Set("/lib/old.wav");
    e.pinnedFiles = {"/lib/a.wav", "/lib/b.wav"};
    // The map goes from the path held by the event to the path to be written. The file b.wav is
    // left out deliberately: a path without an entry has to come out unchanged.
    const CollectedPathMap collected = {{"/lib/a.wav", "Audio/a.wav"}, {"/lib/old.wav", "Audio/old.wav"}};
    const JsonValue doc = JsonParseDocument(WriteEvent(e, collected));
    EXPECT_EQ(JsonObjectGet(doc, "pinnedFile").text(), "Audio/old.wav");
    const JsonValue& files = JsonObjectGet(doc, "pinnedFiles");
    // ASSERT stops the test here, so the element checks below do not index into a list of the
    // wrong size.
    ASSERT_EQ(JsonArraySize(files), 2);
    EXPECT_EQ(JsonArrayAt(files, 0).text(), "Audio/a.wav");
    EXPECT_EQ(JsonArrayAt(files, 1).text(), "/lib/b.wav");
}

// A float can need nine significant digits to come back exactly, so comparisons here use
// EXPECT_EQ; EXPECT_FLOAT_EQ would forgive a small loss.
TEST(EventJsonRoundTrip, EveryNumberSurvivesExactly) {
    Event e;
    e.time = 3723.04199f;  // about an hour in: %.6g would move it by milliseconds
    e.duration = 123.456787f;
    e.syncOffset = 101.000008f;
    e.spread = 0.123456789f;
    e.gain = 0.987654321f;
    e.intensity[7] = 0.123456789f;
    // Source range and fades are written for Clips only, so with another kind these four values
    // would not reach the text at all.
    e.shape = kKindClip;
    e.clipSourceOffset = 250.000015f;
    e.clipSourceDuration = 100.333336f;
    e.clipFadeIn = 0.0123456789f;
    e.clipFadeOut = 1.23456789f;
    const Event back = ReadEvent(WriteEvent(e));
    EXPECT_EQ(back.time, e.time);
    EXPECT_EQ(back.duration, e.duration);
    EXPECT_EQ(back.syncOffset, e.syncOffset);
    EXPECT_EQ(back.clipSourceOffset, e.clipSourceOffset);
    EXPECT_EQ(back.clipSourceDuration, e.clipSourceDuration);
    EXPECT_EQ(back.clipFadeIn, e.clipFadeIn);
    EXPECT_EQ(back.clipFadeOut, e.clipFadeOut);
    // What the sound and the next rebuild are made of comes back as it was, also where six digits (four for
    // a curve point) do not hold it.
    EXPECT_EQ(back.spread, e.spread);
    EXPECT_EQ(back.gain, e.gain);
    EXPECT_EQ(back.intensity[7], e.intensity[7]);
    EXPECT_NE(Printed(e.time, "%.6g"), e.time);  // the cases that need the longer form
    // With six digits 0.987654321 turns into 0.987654, and with four the curve point 0.123456789
    // turns into 0.1235. If the chosen values survived the short form, the equality checks above
    // would prove nothing.
    EXPECT_NE(Printed(e.gain, "%.6g"), e.gain);
    EXPECT_NE(Printed(e.intensity[7], "%.4g"), e.intensity[7]);
    // A value the short form holds keeps it.
    EXPECT_NE(WriteEvent(e).find("\"intensityScale\": 1,"), std::string::npos);
}

TEST(EventJsonRoundTrip, BounceSourcesNestTwoLevels) {
    Event inner;
    inner.shape = kKindSpot;
    inner.time = 1.5f;
    inner.keywords.Set("inner");
    Event middle;
    middle.shape = kKindClip;
    middle.time = 2.0f;
    middle.keywords.Set("middle");
    // push_back stores a copy, so a list has to be complete before its event is added to the next
    // level. Filling middle after adding it to outer would leave the nested list empty.
    middle.bounceSource.push_back(inner);
    Event outer;
    outer.shape = kKindClip;
    outer.keywords.Set("outer");
    outer.bounceSource.push_back(middle);
    outer.bounceSource.push_back(inner);

    const Event back = ReadEvent(WriteEvent(outer));
    ASSERT_EQ(back.bounceSource.size(), 2u);
    EXPECT_EQ(back.bounceSource[0].keywords.view(), "middle");
    EXPECT_EQ(back.bounceSource[0].shape, kKindClip);
    ASSERT_EQ(back.bounceSource[0].bounceSource.size(), 1u);
    EXPECT_EQ(back.bounceSource[0].bounceSource[0].keywords.view(), "inner");
    EXPECT_EQ(back.bounceSource[0].bounceSource[0].time, 1.5f);
    EXPECT_EQ(back.bounceSource[1].keywords.view(), "inner");
    // The same inner event is used at both depths. Here it must come back with no sources, which
    // shows that the list of its neighbour did not leak into it.
    EXPECT_TRUE(back.bounceSource[1].bounceSource.empty());
    // Comparing the two texts also covers the written members that are not checked one by one
    // above.
    EXPECT_EQ(WriteEvent(back), WriteEvent(outer));
}

}  // namespace
