/*
 * Writes small session texts into a temporary directory, imports them and checks the markers,
 * scene rows and summary that come back. The text builders return strings, Write and WriteNamed
 * turn a string into a file path, and the import fills the lists passed to it; ParseMarkerSpec is
 * called directly, without a file. Several tests reuse one list for a series of imports and so
 * rely on the import replacing what the list held. Expected times come from the sample count
 * divided by the sample rate, or from the timecode location less the session start where no usable
 * count is given.
 */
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
    // The caller can pass another header line here as well: the time cases also use it for SESSION
    // START TIMECODE. With an empty string the text names no sample rate, and the expected times
    // then show 48000 Hz in use.
    if (!sampleRateLine.empty()) text += sampleRateLine + "\n";
    // The 24 frames written here win over the 30 that the time cases pass to the import: frame 12
    // counts as 0.5 s, not as 0.4 s.
    text += "TIMECODE FORMAT:\t24 Frame\n\nM A R K E R S  L I S T I N G\n";
    text += "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tTRACK NAME\tTRACK TYPE\tCOMMENTS\n";
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "\t" : "") + row[i];
        // Rows end in CR LF while the header lines end in LF, so one text holds both line ends. A
        // carriage return left on a row would become part of its last field, which is the name or
        // the comment.
        text += line + "\r\n";
    }
    return text + after;
}

// Puts the text into session.txt and returns the path. A second call with the same directory
// overwrites the file, so a path returned earlier then leads to the new text. Binary mode keeps LF
// and CR LF as given on platforms that translate line ends. The temporary stream is closed at the
// end of its statement, so the file is complete before the import opens it.
std::string Write(const TempDir& dir, const std::string& text) {
    const std::string path = dir.path() + "/session.txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Builds the fields in the order of the column header. A comment belongs in the eighth column, so
// track name and track type have to be filled in before it. Without a comment the row stops after
// the name, three fields short of the header, and must still be read.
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

// Checks which of the two time columns decides. A readable sample count wins and is divided by the
// sample rate, with no start timecode taken off; otherwise the location is used, less the session
// start.
TEST(SessionTextImport, TimesFromSamplesOrTimecode) {
    TempDir dir;
    struct Case {
        std::string rateLine;
        std::vector<std::string> row;
        float seconds;
    };
    // At 24 frames, 01:00:10:12 is 3600 + 10 + 12/24 = 3610.5 s. With a start of 5 s, 00:00:10:15
    // gives 10.625 - 5 = 5.625 s, while a count of 48000 stays at 1 s. A location before the start
    // gives 0, not a negative time, and a row with neither column readable is still imported, at
    // 0.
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
        // The count must hold before markers[0] is read, so a mismatch ends the test here instead
        // of indexing an empty list.
        ASSERT_EQ(markers.size(), 1u) << c.row[1];
        EXPECT_NEAR(markers[0].time, c.seconds, 1e-3f) << c.row[1];
        EXPECT_EQ(markers[0].duration, 3.0f);
        EXPECT_EQ(markers[0].accepted, 1);
    }
}

// What is recognised in a marker name is taken out of it, and the rest becomes the keywords. The
// cases fix which words count as recognised and where.
TEST(SessionTextImport, MarkerSpecifications) {
    const std::vector<std::string> recipes = {"Door Slam", "Whoosh"};
    struct Case {
        std::string name;
        int32_t kind;
        float weightCenter;
        std::string keywords;
        std::string preset;
    };
    // The comma separates the first two cases: in "sub heavy" the weight word is taken (0.1) and
    // "heavy" remains, while "sub, heavy" stays whole as keywords and the weight is 0.3, as for
    // names without a weight word. The leading "Bloom" sets kind 1 and is dropped, but the later
    // one stays a keyword, and "whoosh" in mid-name does not select the recipe. Recipes match
    // regardless of letter case and are returned in their own spelling.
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
    // The listing holds a scene, a marker with a comment, and a row without time or name that must
    // be left out. After the track listing comes another markers section, which must not be
    // reached.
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
    // The leading word "Scene" is dropped, the next comma-separated part is the name, and the
    // parts after it are joined with blanks as keywords.
    EXPECT_EQ(std::string(scenes[0].name.view()), "Kitchen");
    EXPECT_EQ(std::string(scenes[0].keywords.view()), "night rain");
    EXPECT_EQ(scenes[0].time, 1.0f);
    ASSERT_EQ(markers.size(), 1u) << "the track listing ends the import";
    EXPECT_EQ(std::string(markers[0].keywords.view()), "glass rain");

    // The list still holds the marker of the first import. A count of 2 instead of 3 shows that
    // the import replaces the contents and does not append.
    ImportProToolsSessionText(path, 25.0f, markers, nullptr, {});
    ASSERT_EQ(markers.size(), 2u) << "without a scene list the scene row is a marker";
    EXPECT_EQ(std::string(markers[0].name.view()), "Scene, Kitchen, night, rain");

    // This overwrites the file written above, so both path variables now lead to this text. The
    // two rows have the same time and differ only in the name, which tells them apart.
    const std::string second = Write(dir, "MARKERS LISTING\n1\t00:00:01:00\t48000\tSamples\tearly\n"
                                          "#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\n1\t00:00:01:00\t48000\tSamples\tlate\n");
    ImportProToolsSessionText(second, 25.0f, markers, &scenes, {});
    ASSERT_EQ(markers.size(), 1u) << "rows before the column header are not read";
    EXPECT_EQ(std::string(markers[0].name.view()), "late");
    EXPECT_TRUE(scenes.empty());

    // A file that cannot be opened must leave both lists without the results of an earlier import.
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
    // Row 2 agrees in both columns: 263040 / 48000 and 5 + 12/25 are both 5.48 s. Row 8 counts
    // ticks, so its 8640 must not be divided by the sample rate (that would give 0.18 s); the
    // location gives 18 s. Row 4 becomes a scene and row 7 has a blank name, which leaves six
    // markers. The fields are padded with blanks that must not reach the names.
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
    // Comments stand in column six here but in column eight in sample A, so the column must be
    // found by its header and not by a fixed position. Row 2 has only blanks as its count and
    // falls back on the location.
    return "SESSION NAME:\tReel 4\r\nSAMPLE RATE:\t44100.000000\r\nSESSION START TIMECODE:\t00:59:50;00\r\n"
           "TIMECODE FORMAT:\t29.97 Drop Frame\r\n\r\nM A R K E R S  L I S T I N G\r\n"
           "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tCOMMENTS\r\n"
           "1  \t00:59:52;00  \t88200             \tSamples  \thit                              \tdoor\r\n"
           "2  \t01:00:10;12  \t                  \tSamples  \tswell mid                        \t\r\n"
           "\r\nP L U G - I N S  L I S T I N G\r\n1\t00:00:00:00\t0\tSamples\tafter plug-ins\r\n";
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty string is found at each position and the loop would
// not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Like Write, but with a file name of the caller's choice, so that texts in one directory need not
// overwrite each other.
std::string WriteNamed(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// What one imported marker should hold. Only values that vary between rows are listed; duration,
// gain, sync ratio and the accepted flag are compared with fixed values in ExpectMarkers.
struct Expected {
    std::string name;
    float time;
    int32_t kind;
    float weightCenter;
    std::string keywords;
    std::string preset;
};

// Compares position by position, so the markers must come in row order. A wrong count returns from
// this helper before anything is indexed, but the calling test goes on with its next statement.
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

// The lower-case "door slam" shows that the preset name takes the recipe's spelling, not the
// marker's "Door Slam". "Whoosh Big" must not be selected by a name that merely contains "whoosh".
const std::vector<std::string> kRecipes = {"door slam", "Whoosh Big"};

// Rows 4 and 7 are absent: one is a scene, the other has no name. Comments are added behind the
// keywords, as in "whoosh bloom big one".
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
    // The row's comment, "interior", is added to a scene's keywords just as it is to a marker's.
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
    // The first row is 88200 / 44100 = 2 s. The second runs from 00:59:50;00 to 01:00:10;12: the
    // clock fields count as 20 whole seconds, and only the 12 frames are divided by 29.97, about
    // 20.4 s in all.
    ExpectMarkers(markers,
                  {{"hit", 2.0f, 0, 0.3f, "hit door", ""}, {"swell mid", 20.0f + 12.0f / 29.97f, 0, 0.5f, "swell", ""}},
                  "sample B (the plug-in listing ends it)");
    EXPECT_TRUE(scenes.empty());
}

TEST(SessionTextImport, ListingEndsSecondSectionsAndTextEncodings) {
    TempDir dir;
    std::vector<ImportedMarker> markers;
    std::vector<ImportedScene> scenes;
    // The listing is cut off after row 3, so the scene in row 4 is not reached and the scene list
    // stays empty.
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
    // The first text starts with a UTF-8 byte order mark, which must not hide the section title
    // behind it, and its UTF-8 name is kept as it is. The second has single-byte letters (FC and
    // E9) that are not valid UTF-8 and must come out converted to two bytes each.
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
    // The list holds the import of the last case, whose comment must be converted along with its
    // name.
    EXPECT_EQ(std::string(markers[0].keywords.view()), "T\xC3\xBCr caf\xC3\xA9");
}


namespace {

// A session text with the given header lines before a listing of one row: 4 s as a sample count at 48 kHz
// (192000), 00:00:01:12 as its location.
std::string RatesText(const std::string& headerLines, const std::string& reference = "192000") {
    return "SESSION NAME:\tReel 5\n" + headerLines +
           "\nM A R K E R S  L I S T I N G\n#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\tCOMMENTS\n"
           "1\t00:00:01:12\t" + reference + "\tSamples\thit\t\n";
}

}  // namespace

TEST(SessionTextImport, SampleRatesOutsideTheSupportedRangeAreRefusedAndReported) {
    TempDir dir;
    struct Case {
        std::string value;   // as written after "SAMPLE RATE:"
        std::string quoted;  // as the summary quotes it
    };
    // The range is checked on the number as written: 768000.5 is refused although it would fit
    // once its fraction was cut off. The last case is quoted up to the blank, so its three bytes
    // become three question marks and the 48000 behind them is not taken as the rate.
    const Case cases[] = {
        {"1e300", "1e300"},
        {"-48000.000000", "-48000.000000"},
        {"0", "0"},
        {"nan", "nan"},
        {"inf", "inf"},
        {"1e400", "1e400"},  // past what a double holds
        {"99999999999999999999999", "99999999999999999999999"},
        {"768000.5", "768000.5"},
        {"999", "999"},
        {"none", "none"},
        {"", "(none)"},
        {"\x01\xC3\xA9 48000", "???"},  // cut at the first blank, bytes other than printable ASCII as '?'
    };
    for (const Case& c : cases) {
        std::vector<ImportedMarker> markers;
        const SessionTextImportSummary summary = ImportProToolsSessionText(
            Write(dir, RatesText("SAMPLE RATE:\t" + c.value + "\n")), 25.0f, markers, nullptr, {});
        ASSERT_EQ(markers.size(), 1u) << c.value;
        // The count is read at the rate in force before the line: 48 kHz.
        EXPECT_NEAR(markers[0].time, 4.0f, 1e-6f) << c.value;
        EXPECT_TRUE(summary.read);
        EXPECT_EQ(summary.sampleRate, 48000) << c.value;
        EXPECT_EQ(summary.refusedRates, 1) << c.value;
        EXPECT_EQ(summary.text, "1 marker imported. The session's sample rate " + c.quoted +
                                    " is not a supported rate (1000 to 768000 Hz): sample counts were read at "
                                    "48000 Hz.")
            << c.value;
    }
}

TEST(SessionTextImport, SupportedSampleRatesAreTakenAndARefusedLineKeepsTheRateInForce) {
    TempDir dir;
    // Both ends of the range are included, and a fraction is cut off, so 96000.9 becomes 96000. A
    // refused line leaves an earlier rate in force, and a valid line after it still takes effect.
    const struct {
        std::string lines;
        int64_t rate;
        int32_t refused;
    } cases[] = {
        {"SAMPLE RATE:\t1000\n", 1000, 0},
        {"SAMPLE RATE:\t768000.000000\n", 768000, 0},
        {"SAMPLE RATE:\t96000.9\n", 96000, 0},
        {"SAMPLE RATE:\t96000\nSAMPLE RATE:\t1e300\n", 96000, 1},
        {"SAMPLE RATE:\t-1\nSAMPLE RATE:\t192000\n", 192000, 1},
        {"SAMPLE RATE:\t0\nSAMPLE RATE:\t1\nSAMPLE RATE:\t2\nSAMPLE RATE:\t44100\nSAMPLE RATE:\t3\n"
         "SAMPLE RATE:\t4\n", 44100, 5},
    };
    for (const auto& c : cases) {
        std::vector<ImportedMarker> markers;
        const SessionTextImportSummary summary =
            ImportProToolsSessionText(Write(dir, RatesText(c.lines)), 25.0f, markers, nullptr, {});
        ASSERT_EQ(markers.size(), 1u) << c.lines;
        EXPECT_EQ(summary.sampleRate, c.rate) << c.lines;
        EXPECT_EQ(summary.refusedRates, c.refused) << c.lines;
        // The same count gives 192 s at 1000 Hz and 0.25 s at 768000 Hz, so the time proves that
        // the reported rate was really used.
        EXPECT_NEAR(markers[0].time, 192000.0 / static_cast<double>(c.rate), 1e-5) << c.lines;
        if (c.refused > 0) {
            // The summary names the rate the row was read at, even where the refused line came
            // before the line that set it.
            const std::string used = "read at " + std::to_string(c.rate) + " Hz.";
            EXPECT_NE(summary.text.find(used), std::string::npos) << summary.text;
        }
        if (c.refused == 5) {
            // The first three are quoted, the others counted.
            EXPECT_NE(summary.text.find("rate 2 is not"), std::string::npos) << summary.text;
            EXPECT_EQ(summary.text.find("rate 3 is not"), std::string::npos) << summary.text;
            EXPECT_TRUE(summary.text.ends_with("at 44100 Hz. 2 more rate lines were refused.")) << summary.text;
        } else if (c.refused == 0) {
            EXPECT_EQ(summary.text, "1 marker imported.");
        }
    }
}

TEST(SessionTextImport, TimecodeRatesOutsideAProjectsRatesAreRefusedAndReported) {
    TempDir dir;
    // Without a sample count the location 00:00:01:12 gives the time: 1 s and 12 frames.
    const struct {
        std::string value;
        std::string quoted;
        float seconds;  // 0 when refused: then 1 + 12 / 30 (the default rate passed in)
    } cases[] = {
        {"1e300 Frame", "1e300", 0.0f},  {"-25 Frame", "-25", 0.0f},   {"0 Frame", "0", 0.0f},
        {"nan", "nan", 0.0f},            {"1e400", "1e400", 0.0f},     {"241", "241", 0.0f},
        {"0.5 Frame", "0.5", 0.0f},      {"Drop", "Drop", 0.0f},       {"24 Frame", "", 1.5f},
        {"29.97 Drop Frame", "", 1.0f + 12.0f / 29.97f},              {"240", "", 1.05f},
    };
    for (const auto& c : cases) {
        std::vector<ImportedMarker> markers;
        const SessionTextImportSummary summary =
            ImportProToolsSessionText(Write(dir, RatesText("TIMECODE FORMAT:\t" + c.value + "\n", "")), 30.0f,
                                      markers, nullptr, {});
        ASSERT_EQ(markers.size(), 1u) << c.value;
        // An empty `quoted` marks a rate that must be accepted: 12 frames are 0.5 s at 24 and 0.05
        // s at 240, both without a note in the summary.
        if (c.quoted.empty()) {
            EXPECT_NEAR(markers[0].time, c.seconds, 1e-5f) << c.value;
            EXPECT_EQ(summary.refusedRates, 0) << c.value;
            EXPECT_EQ(summary.text, "1 marker imported.");
            continue;
        }
        // With the rate refused, the 30 passed in stays in force: 1 + 12/30 = 1.4 s.
        EXPECT_NEAR(markers[0].time, 1.4f, 1e-5f) << c.value;
        EXPECT_EQ(summary.frameRate, 30.0f) << c.value;
        EXPECT_EQ(summary.refusedRates, 1) << c.value;
        EXPECT_EQ(summary.text, "1 marker imported. The session's timecode rate " + c.quoted +
                                    " is not a supported rate (1 to 240 frames per second): timecode was read at 30 "
                                    "frames per second.")
            << c.value;
    }
}

TEST(SessionTextImport, TheSummaryCountsMarkersAndScenes) {
    TempDir dir;
    std::vector<ImportedMarker> markers;
    std::vector<ImportedScene> scenes;
    SessionTextImportSummary summary =
        ImportProToolsSessionText(WriteNamed(dir, "a.txt", SampleA()), 30.0f, markers, &scenes, kRecipes);
    EXPECT_TRUE(summary.read);
    // Eight rows give six markers and one scene; the row with a blank name is in neither count.
    // The 25 frames come from the text, not from the 30 passed in.
    EXPECT_EQ(summary.markers, 6);
    EXPECT_EQ(summary.scenes, 1);
    EXPECT_EQ(summary.sampleRate, 48000);
    EXPECT_EQ(summary.frameRate, 25.0f);
    EXPECT_EQ(summary.text, "6 markers and 1 scene row imported.");
    // The summary tells a failed read from a text without markers by `read`, since the marker
    // count is 0 in both.
    summary = ImportProToolsSessionText(dir.path() + "/missing.txt", 30.0f, markers, &scenes, kRecipes);
    EXPECT_FALSE(summary.read);
    EXPECT_EQ(summary.markers, 0);
    EXPECT_EQ(summary.text, "The session text could not be read");
}
