#include <gtest/gtest.h>

#include <fstream>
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
        {"", Row("00:00:10;12", "", "hit"), 10.0f},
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
