#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "picture/SessionTextImport.h"
#include "support/TempDir.h"

namespace {

// A session text with an optional sample-rate line and a markers listing of the given rows (fields
// joined by tabs), followed by `after`.
std::string SessionText(const std::string& sampleRateLine, const std::vector<std::vector<std::string>>& rows,
                        const std::string& after = "") {
    std::string text = "SESSION NAME:\tReel 1\n";
    if (!sampleRateLine.empty()) text += sampleRateLine + "\n";
    text += "TIMECODE FORMAT:\t24 Frame\n\nM A R K E R S  L I S T I N G\n";
    text += "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tTRACK NAME\tTRACK TYPE\tCOMMENTS\n";
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "\t" : "") + row[i];
        text += line + "\r\n";
    }
    return text + after;
}

std::string Write(const TempDir& dir, const std::string& text) {
    const std::string path = dir.path() + "/session.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::vector<std::string> Row(const std::string& location, const std::string& reference, const std::string& name,
                             const std::string& comment = "") {
    std::vector<std::string> row = {"1", location, reference, "Samples", name};
    if (!comment.empty()) {
        row.push_back("Markers");
        row.push_back("Ruler");
        row.push_back(comment);
    }
    return row;
}

}  // namespace

TEST(SessionTextImport, TimesFromSamplesOrTimecode) {
    TempDir dir;
    struct Case {
        std::string rateLine;
        std::vector<std::string> row;
        float seconds;
    };
    const Case cases[] = {
        {"", Row("00:00:00:00", "96000", "hit"), 2.0f},
        {"SAMPLE RATE:\t44100.000000", Row("00:00:00:00", "96000", "hit"), 96000.0f / 44100.0f},
        {"", Row("01:00:10:12", "x", "hit"), 3610.5f},
        {"", Row("00:00:10;12", "", "hit"), 10.5f},
        {"SESSION START TIMECODE:\t00:00:05:00", Row("00:00:10:15", "", "hit"), 5.625f},
        {"SESSION START TIMECODE:\t00:00:05:00", Row("00:00:10:15", "48000", "hit"), 1.0f},
        {"SESSION START TIMECODE:\t00:00:20:00", Row("00:00:10:00", "", "hit"), 0.0f},
        {"", Row("later", "soon", "hit"), 0.0f},
    };
    for (const Case& c : cases) {
        std::vector<ImportedMarker> markers;
        ImportProToolsSessionText(Write(dir, SessionText(c.rateLine, {c.row})), 30.0f, markers, nullptr, {});
        ASSERT_EQ(markers.size(), 1u) << c.row[1];
        EXPECT_NEAR(markers[0].time, c.seconds, 1e-3f) << c.row[1];
        EXPECT_EQ(markers[0].duration, 3.0f);
        EXPECT_EQ(markers[0].accepted, 1);
    }
}

TEST(SessionTextImport, MarkerSpecifications) {
    const std::vector<std::string> recipes = {"Door Slam", "Whoosh"};
    struct Case {
        std::string name;
        int32_t kind;
        float weightCenter;
        std::string keywords;
        std::string preset;
    };
    const Case cases[] = {
        {"door slam, sub heavy", 0, 0.1f, "heavy", "Door Slam"},
        {"Door Slam, sub, heavy", 0, 0.3f, "sub, heavy", "Door Slam"},
        {"Bloom mid whoosh bloom", 1, 0.5f, "whoosh bloom", ""},
        {"fill, air", 0, 0.9f, "", ""},
        {"WHOOSH", 0, 0.3f, "", "Whoosh"},
        {"  glass   shatter ", 0, 0.3f, "glass shatter", ""},
    };
    for (const Case& c : cases) {
        ImportedMarker marker;
        ParseMarkerSpec(c.name, recipes, marker);
        EXPECT_EQ(marker.kind, c.kind) << c.name;
        EXPECT_FLOAT_EQ(marker.weightCenter, c.weightCenter) << c.name;
        EXPECT_EQ(std::string(marker.keywords.view()), c.keywords) << c.name;
        EXPECT_EQ(std::string(marker.presetName.view()), c.preset) << c.name;
    }
}

TEST(SessionTextImport, ScenesCommentsTrackListingAndSecondSection) {
    TempDir dir;
    const std::string text =
        SessionText("", {Row("00:00:00:00", "48000", "Scene, Kitchen, night, rain"),
                         Row("00:00:00:00", "96000", "glass", "rain"), Row("", "", "")},
                    "T R A C K  L I S T I N G\n1\t2\t3\t4\tafter tracks\n"
                    "MARKERS LISTING\n1\t00:00:00:00\t48000\tSamples\tno header yet\n");
    const std::string path = Write(dir, text);
    std::vector<ImportedMarker> markers;
    std::vector<ImportedScene> scenes;
    ImportProToolsSessionText(path, 25.0f, markers, &scenes, {});
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_EQ(std::string(scenes[0].name.view()), "Kitchen");
    EXPECT_EQ(std::string(scenes[0].keywords.view()), "night rain");
    EXPECT_EQ(scenes[0].time, 1.0f);
    ASSERT_EQ(markers.size(), 1u) << "the track listing ends the import";
    EXPECT_EQ(std::string(markers[0].keywords.view()), "glass rain");

    ImportProToolsSessionText(path, 25.0f, markers, nullptr, {});
    ASSERT_EQ(markers.size(), 2u) << "without a scene list the scene row is a marker";
    EXPECT_EQ(std::string(markers[0].name.view()), "Scene, Kitchen, night, rain");

    const std::string second = Write(dir, "MARKERS LISTING\n1\t00:00:01:00\t48000\tSamples\tearly\n"
                                          "#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\n1\t00:00:01:00\t48000\tSamples\tlate\n");
    ImportProToolsSessionText(second, 25.0f, markers, &scenes, {});
    ASSERT_EQ(markers.size(), 1u) << "rows before the column header are not read";
    EXPECT_EQ(std::string(markers[0].name.view()), "late");
    EXPECT_TRUE(scenes.empty());

    ImportProToolsSessionText(dir.path() + "/missing.txt", 25.0f, markers, &scenes, {});
    EXPECT_TRUE(markers.empty());
}

namespace {

// Sample A: an eight-column listing with LF line ends at 48 kHz, 25 frames, starting at 01:00:00:00.
// `afterRow` is put after the row with that number (1 to 8); `tail` follows the listing.
std::string SampleA(const std::string& afterRow3 = "", const std::string& tail = "T R A C K  L I S T I N G\n") {
    std::string text =
        "SESSION NAME:\tReel 3\nSAMPLE RATE:\t48000.000000\nBIT DEPTH:\t24-bit\n"
        "SESSION START TIMECODE:\t01:00:00:00\nTIMECODE FORMAT:\t25 Frame\n# OF AUDIO TRACKS:\t2\n\n"
        "M A R K E R S  L I S T I N G\n"
        "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tTRACK NAME   \tTRACK TYPE   \tCOMMENTS\n";
    const char* rows[] = {
        "1  \t01:00:02:00  \t96000             \tSamples  \tDoor Slam, sub heavy             \tMarkers\tRuler\t",
        "2  \t01:00:05:12  \t263040            \tSamples  \tBloom mid whoosh bloom           \tMarkers\tRuler\tbig one",
        "3  \t01:00:08:00  \t384000            \tSamples  \tfill, air                        \tMarkers\tRuler\t",
        "4  \t01:00:10:00  \t480000            \tSamples  \tScene, Kitchen, night, rain      \tMarkers\tRuler\tinterior",
        "5  \t01:00:12:00  \t576000            \tSamples  \tglass crash                      \tMarkers\tRuler\train",
        "6  \t01:00:14:00  \t672000            \tSamples  \tDoor Slam, sub, heavy            \tMarkers\tRuler\t",
        "7  \t01:00:16:00  \t768000            \tSamples  \t                                 \tMarkers\tRuler\t",
        "8  \t01:00:18:00  \t8640              \tTicks    \tmusic hit                        \tMarkers\tRuler\t",
    };
    for (int i = 0; i < 8; ++i) {
        text += std::string(rows[i]) + "\n";
        if (i == 2) text += afterRow3;
    }
    return text + "\n" + tail;
}

// Sample B: a six-column listing with CR LF line ends at 44.1 kHz, 29.97 drop frame, starting 00:59:50;00.
std::string SampleB() {
    return "SESSION NAME:\tReel 4\r\nSAMPLE RATE:\t44100.000000\r\nSESSION START TIMECODE:\t00:59:50;00\r\n"
           "TIMECODE FORMAT:\t29.97 Drop Frame\r\n\r\nM A R K E R S  L I S T I N G\r\n"
           "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tCOMMENTS\r\n"
           "1  \t00:59:52;00  \t88200             \tSamples  \thit                              \tdoor\r\n"
           "2  \t01:00:10;12  \t                  \tSamples  \tswell mid                        \t\r\n"
           "\r\nP L U G - I N S  L I S T I N G\r\n1\t00:00:00:00\t0\tSamples\tafter plug-ins\r\n";
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string WriteNamed(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

struct Expected {
    std::string name;
    float time;
    int32_t kind;
    float weightCenter;
    std::string keywords;
    std::string preset;
};

void ExpectMarkers(const std::vector<ImportedMarker>& markers, const std::vector<Expected>& expected,
                   const std::string& what) {
    ASSERT_EQ(markers.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        const ImportedMarker& m = markers[i];
        const Expected& e = expected[i];
        EXPECT_EQ(std::string(m.name.view()), e.name) << what;
        EXPECT_NEAR(m.time, e.time, 1e-3f) << what << ": " << e.name;
        EXPECT_EQ(m.kind, e.kind) << what << ": " << e.name;
        EXPECT_FLOAT_EQ(m.weightCenter, e.weightCenter) << what << ": " << e.name;
        EXPECT_EQ(std::string(m.keywords.view()), e.keywords) << what << ": " << e.name;
        EXPECT_EQ(std::string(m.presetName.view()), e.preset) << what << ": " << e.name;
        EXPECT_EQ(m.duration, 3.0f);
        EXPECT_EQ(m.gain, -1.0f);
        EXPECT_EQ(m.syncRatio, -1.0f);
        EXPECT_EQ(m.accepted, 1);
    }
}

const std::vector<std::string> kRecipes = {"door slam", "Whoosh Big"};

const std::vector<Expected> kSampleA = {
    {"Door Slam, sub heavy", 2.0f, 0, 0.1f, "heavy", "door slam"},
    {"Bloom mid whoosh bloom", 5.48f, 1, 0.5f, "whoosh bloom big one", ""},
    {"fill, air", 8.0f, 0, 0.9f, "", ""},
    {"glass crash", 12.0f, 0, 0.3f, "glass crash rain", ""},
    {"Door Slam, sub, heavy", 14.0f, 0, 0.3f, "sub, heavy", "door slam"},
    {"music hit", 18.0f, 0, 0.3f, "music hit", ""},
};

}  // namespace

TEST(SessionTextImport, SampleAReadsEveryRowOnTheSessionClock) {
    TempDir dir;
    std::vector<ImportedMarker> markers;
    std::vector<ImportedScene> scenes;
    ImportProToolsSessionText(WriteNamed(dir, "a.txt", SampleA()), 30.0f, markers, &scenes, kRecipes);
    ExpectMarkers(markers, kSampleA, "sample A");
    ASSERT_EQ(scenes.size(), 1u);
    EXPECT_NEAR(scenes[0].time, 10.0f, 1e-4f);
    EXPECT_EQ(std::string(scenes[0].name.view()), "Kitchen");
    EXPECT_EQ(std::string(scenes[0].keywords.view()), "night rain interior");

    // The same file with old Mac line ends (CR only) reads the same.
    ImportProToolsSessionText(WriteNamed(dir, "a_cr.txt", Replace(SampleA(), "\n", "\r")), 30.0f, markers,
                              &scenes, kRecipes);
    ExpectMarkers(markers, kSampleA, "sample A with CR line ends");
    EXPECT_EQ(scenes.size(), 1u);
}

TEST(SessionTextImport, SampleBFindsItsSixColumnsAndDropFrameStart) {
    TempDir dir;
    std::vector<ImportedMarker> markers;
    std::vector<ImportedScene> scenes;
    ImportProToolsSessionText(WriteNamed(dir, "b.txt", SampleB()), 25.0f, markers, &scenes, kRecipes);
    ExpectMarkers(markers,
                  {{"hit", 2.0f, 0, 0.3f, "hit door", ""}, {"swell mid", 20.0f + 12.0f / 29.97f, 0, 0.5f, "swell", ""}},
                  "sample B (the plug-in listing ends it)");
    EXPECT_TRUE(scenes.empty());
}

TEST(SessionTextImport, ListingEndsSecondSectionsAndTextEncodings) {
    TempDir dir;
    std::vector<ImportedMarker> markers;
    std::vector<ImportedScene> scenes;
    ImportProToolsSessionText(WriteNamed(dir, "track.txt", SampleA("\nT R A C K  L I S T I N G\n")), 25.0f, markers,
                              &scenes, kRecipes);
    ExpectMarkers(markers, {kSampleA[0], kSampleA[1], kSampleA[2]}, "a track listing after row 3");
    EXPECT_TRUE(scenes.empty());

    ImportProToolsSessionText(
        WriteNamed(dir, "second.txt", SampleA("", "MARKERS LISTING\n9\t01:00:20:00\t960000\tSamples\textra\n")),
        25.0f, markers, &scenes, kRecipes);
    ExpectMarkers(markers, kSampleA, "a second listing without its header");

    const std::string row = "1\t00:00:01:00\t48000\tSamples\t";
    const std::string head = "M A R K E R S  L I S T I N G\n#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\tCOMMENTS\n";
    struct Case {
        std::string text;
        std::string name;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF" + head + row + "T\xC3\xBCr knall\n", "T\xC3\xBCr knall"},
        {head + row + "T\xFCr\tcaf\xE9\n", "T\xC3\xBCr"},
    };
    for (const Case& c : cases) {
        ImportProToolsSessionText(WriteNamed(dir, "enc.txt", c.text), 25.0f, markers, nullptr, {});
        ASSERT_EQ(markers.size(), 1u) << c.name;
        EXPECT_EQ(std::string(markers[0].name.view()), c.name);
        EXPECT_NEAR(markers[0].time, 1.0f, 1e-6f);
    }
    EXPECT_EQ(std::string(markers[0].keywords.view()), "T\xC3\xBCr caf\xC3\xA9");
}

