/*
 * Checks that a library index, a tab-separated text with '#' header lines and one record per line,
 * is read and written correctly across its format versions. Two fixtures feed most tests: a sample
 * line held as columns, edited one column at a time and read back, and a filled record that is
 * written, reloaded and compared field by field. Reading also registers file identities in a cache
 * shared by the whole process, so the tests that inspect it use ids and content hashes of their
 * own. Larger fixtures are sized to be split into pieces and worked on by several threads, and
 * their results are compared with what one-by-one handling gives. The last part forks, kills and
 * limits writers with POSIX and Linux calls, to show that a failed write leaves a complete index
 * behind.
 */
#include "library/LibraryIndexFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library/FileIdentity.h"
#include "library/LibraryLoad.h"
#include "library/LibraryManager.h"
#include "library/MultiMono.h"
#include "support/ReadOnlyDisk.h"
#include "support/TempDir.h"

namespace {

// [SECTION] Helpers

std::string Join(const std::vector<std::string>& columns) {
    // The tab goes before each column except the first, so n columns give n - 1 tabs and empty
    // columns keep their place: {"a", "", "b"} becomes "a\t\tb". Nothing is escaped here; callers
    // pass columns that are already in their written form.
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line.push_back('\t');
        line += columns[i];
    }
    return line;
}

// The inverse of Join. It keeps empty columns, trailing ones included, so a line with n tabs gives
// n + 1 columns and an empty line gives one empty column. Tests that count columns depend on this.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> columns;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        // At the last column there is no tab, and the length npos makes substr take the rest of
        // the line. Computing tab - start there would be meaningless.
        columns.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return columns;
        start = tab + 1;
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the '\n' but keeps a '\r', and a text ending in '\n' gives no extra empty
    // line. So Lines(text).back() is the last record of a written index, not an empty string.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Binary mode keeps every byte as stored, which the byte-for-byte comparisons need. A file that
// cannot be opened gives an empty string rather than an error, so a caller comparing with
// non-empty text still notices.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The record of a rain recording as a version-9 line, column by column (column 37 holds an escaped tab
// and an escaped backslash).
std::vector<std::string> SampleColumns() {
    // Positions counted from 0, as the tests index them: 0 path, 1 stem, 2 duration, 3 rate, 4
    // channels, 5 bit depth, 6 to 10 the bands, 11 to 28 the other measurements, 29 id, 30 content
    // hash, 31 size, 32 modification time, 33 group, 34 layout, 35 interpretation, 36 description,
    // 37 keywords. That makes 38 columns. A change in this order breaks every test that replaces a
    // column by its number.
    return {"/home/ana/SFX/Rain/Rain_L.wav", "Rain_L", "12.5", "48000", "1", "24", "1", "0.53", "0.2", "0.1", "0.05",
            "0.31", "0.12", "0.29", "14.2", "0.41", "0.08", "14.2", "-23.4", "0.47", "0.12", "0", "-1", "0", "0.04",
            "0.33", "0.11", "0.02", "0.15", "3f2a9c0d11e4b7a8", "00000000deadbeef", "2400044", "1700000000",
            "5421621417739766686", "-1", "0", "Heavy rain\\ton roof\\\\gutter", "rain roof"};
}

// Only the format and folder lines. The files line is absent on purpose of the tests that compare
// output: a written index has "# files: n" after these two, and the comparison adds it by hand.
constexpr const char* kHeader = "# Quorvane SFX Library v9\n# folder: /home/ana/SFX/Rain\n";

std::string Sample() { return Join(SampleColumns()); }

// Uses EXPECT, not ASSERT, because an ASSERT macro returns without a value and so cannot stand in
// a function that returns one. On a failed read the test goes on with whatever the library holds,
// so callers assert files.size() before they index into it.
LibraryIndex ReadOrFail(const std::string& path, bool expected = true) {
    LibraryIndex library;
    EXPECT_EQ(ReadLibraryIndex(path, library), expected) << path;
    return library;
}

// A record whose every field differs from its default.
LibraryFile FullRecord(int i) {
    // frameCount, groupId and groupChannel stay at their defaults here. The group is worked out
    // again on reading, so it could not be compared with a stored one. Tests that need frames or
    // groups set them themselves.
    LibraryFile file;
    file.path = "/lib/folder " + std::to_string(i) + "/Sound_" + std::to_string(i) + ".wav";
    file.stem = "Sound_" + std::to_string(i);
    file.description = "take " + std::to_string(i);
    file.keywords = "metal door";
    // Sixteen hex digits and the terminating zero fill the 17 bytes exactly. The fixtures stay
    // below 65,536 records, so i only changes the last four digits: i = 1 gives
    // "0011223344550001".
    char id[17];
    std::snprintf(id, sizeof(id), "%016llx", 0x0011223344550000ull + static_cast<unsigned long long>(i));
    file.fileId = id;
    // Hash, size and time each move with i, so two records of one fixture have different content
    // unless a test copies these fields over. Records sharing hash and size would be taken for
    // aliases of one another by the identity cache.
    file.contentHash = 0x1234567890abcdefull + static_cast<uint64_t>(i);
    file.fileSize = 1000 + static_cast<uint64_t>(i);
    file.mtime = 1700000000 + i;
    file.duration = 1.25f + static_cast<float>(i) * 0.001f;
    file.sampleRate = 48000.0f;
    file.channels = 2;
    file.bitDepth = 24;
    file.layoutCode = 2;
    file.interpretOverride = 1;
    file.bandEnergy = {0.1f, 1.0f, 0.75f, 0.3333f, 0.01f};
    file.weight = 0.61f;
    file.highShare = 0.2f;
    file.brightness = 0.37f;
    file.crestDb = 11.5f;
    file.peakPosition = 0.25f;
    file.zeroCrossingRate = 0.1667f;
    file.peakToRmsDb = 11.5f;
    file.rmsDb = -18.25f;
    file.temporalCentroid = 0.4f;
    file.spectralFlux = 0.05f;
    file.pitchHz = 440.0f;
    file.midiNote = 69;
    file.pitchCents = -3.5f;
    file.pitchConfidence = 0.8f;
    file.flatness = 0.02f;
    file.harmonicity = 0.7f;
    file.onsetPosition = 0.1f;
    file.attackSeconds = 0.012f;
    return file;
}

// Compares floats with exact equality, since the written form must give back the same float.
// Equality cannot tell 0 from -0, so tests that care about the sign check signbit as well.
// frameCount, groupId and groupChannel are not compared; they depend on more than the plain stored
// columns.
void ExpectSameRecord(const LibraryFile& a, const LibraryFile& b) {
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.stem, b.stem);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.keywords, b.keywords);
    EXPECT_EQ(a.fileId, b.fileId);
    EXPECT_EQ(a.contentHash, b.contentHash);
    EXPECT_EQ(a.fileSize, b.fileSize);
    EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.bitDepth, b.bitDepth);
    EXPECT_EQ(a.layoutCode, b.layoutCode);
    EXPECT_EQ(a.interpretOverride, b.interpretOverride);
    for (size_t band = 0; band < 5; ++band) EXPECT_EQ(a.bandEnergy[band], b.bandEnergy[band]);
    EXPECT_EQ(a.weight, b.weight);
    EXPECT_EQ(a.highShare, b.highShare);
    EXPECT_EQ(a.brightness, b.brightness);
    EXPECT_EQ(a.crestDb, b.crestDb);
    EXPECT_EQ(a.peakPosition, b.peakPosition);
    EXPECT_EQ(a.zeroCrossingRate, b.zeroCrossingRate);
    EXPECT_EQ(a.peakToRmsDb, b.peakToRmsDb);
    EXPECT_EQ(a.rmsDb, b.rmsDb);
    EXPECT_EQ(a.temporalCentroid, b.temporalCentroid);
    EXPECT_EQ(a.spectralFlux, b.spectralFlux);
    EXPECT_EQ(a.pitchHz, b.pitchHz);
    EXPECT_EQ(a.midiNote, b.midiNote);
    EXPECT_EQ(a.pitchCents, b.pitchCents);
    EXPECT_EQ(a.pitchConfidence, b.pitchConfidence);
    EXPECT_EQ(a.flatness, b.flatness);
    EXPECT_EQ(a.harmonicity, b.harmonicity);
    EXPECT_EQ(a.onsetPosition, b.onsetPosition);
    EXPECT_EQ(a.attackSeconds, b.attackSeconds);
}

// [SECTION] The sample record

TEST(LibraryIndexRead, TheSampleRecordGivesEveryField) {
    TempDir dir;
    const std::string path = dir.Write("Rain.qvlib", std::string(kHeader) + Join(SampleColumns()) + "\n");
    const LibraryIndex library = ReadOrFail(path);
    EXPECT_EQ(library.name, "Rain");
    EXPECT_EQ(library.folder, "/home/ana/SFX/Rain");
    ASSERT_EQ(library.files.size(), 1u);
    const LibraryFile& f = library.files[0];
    EXPECT_EQ(f.path, "/home/ana/SFX/Rain/Rain_L.wav");
    EXPECT_EQ(f.stem, "Rain_L");
    EXPECT_EQ(f.duration, 12.5f);
    // No column holds a frame count. It follows from duration and rate: 12.5 s * 48000 = 600000
    // frames.
    EXPECT_EQ(f.frameCount, 600000);
    EXPECT_EQ(f.sampleRate, 48000.0f);
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.bitDepth, 24);
    // Literals with the f suffix, because the fields are floats and the comparison is exact: 0.53
    // as a double would not equal the float read from "0.53".
    const float bands[5] = {1.0f, 0.53f, 0.2f, 0.1f, 0.05f};
    for (size_t band = 0; band < 5; ++band) EXPECT_EQ(f.bandEnergy[band], bands[band]);
    EXPECT_EQ(f.weight, 0.31f);
    EXPECT_EQ(f.highShare, 0.12f);
    EXPECT_EQ(f.brightness, 0.29f);
    EXPECT_EQ(f.crestDb, 14.2f);
    EXPECT_EQ(f.peakPosition, 0.41f);
    EXPECT_EQ(f.zeroCrossingRate, 0.08f);
    EXPECT_EQ(f.peakToRmsDb, 14.2f);
    EXPECT_EQ(f.rmsDb, -23.4f);
    EXPECT_EQ(f.temporalCentroid, 0.47f);
    EXPECT_EQ(f.spectralFlux, 0.12f);
    EXPECT_EQ(f.pitchHz, 0.0f);
    EXPECT_EQ(f.midiNote, -1);
    EXPECT_EQ(f.pitchCents, 0.0f);
    EXPECT_EQ(f.pitchConfidence, 0.04f);
    EXPECT_EQ(f.flatness, 0.33f);
    EXPECT_EQ(f.harmonicity, 0.11f);
    EXPECT_EQ(f.onsetPosition, 0.02f);
    EXPECT_EQ(f.attackSeconds, 0.15f);
    EXPECT_EQ(f.fileId, "3f2a9c0d11e4b7a8");
    // The hash column is 16 hex digits without a prefix, so "00000000deadbeef" reads as
    // 0xdeadbeef; the leading zeros only fill the width.
    EXPECT_EQ(f.contentHash, 0xdeadbeefull);
    EXPECT_EQ(f.fileSize, 2400044u);
    EXPECT_EQ(f.mtime, 1700000000);
    // The stored group is recomputed on reading: a lone channel file is no group.
    EXPECT_EQ(f.groupId, 0u);
    // -1 means no channel of a group. The pair 0 and -1 is what every ungrouped record shows, and
    // the tests below rely on it.
    EXPECT_EQ(f.groupChannel, -1);
    EXPECT_EQ(f.layoutCode, -1);
    EXPECT_EQ(f.interpretOverride, 0);
    EXPECT_EQ(f.description, "Heavy rain\ton roof\\gutter");
    EXPECT_EQ(f.keywords, "rain roof");
}

TEST(LibraryIndexRead, TheSampleRecordAndItsSiblingWriteBackByteForByte) {
    // With its right channel beside it the stored group id is the one grouping computes, so the whole
    // file comes back unchanged.
    std::vector<std::string> left = SampleColumns();
    // The key given to the hash is the folder, a line break and the stem without its channel
    // suffix: Rain_L and Rain_R in one folder both reduce to "Rain". Column 33 of both lines must
    // hold this number for the text to come back unchanged.
    const std::string groupId = std::to_string(MultiMonoGroupId("/home/ana/SFX/Rain\nRain"));
    left[33] = groupId;
    std::vector<std::string> right = left;
    right[0] = "/home/ana/SFX/Rain/Rain_R.wav";
    right[1] = "Rain_R";
    // The right channel needs an id of its own. Content hash and size stay equal to the left
    // one's, so the comparison also shows that each record is written with the id it was read
    // with.
    right[29] = "9a0b1c2d3e4f5061";
    const std::string text = "# Quorvane SFX Library v9\n# folder: /home/ana/SFX/Rain\n# files: 2\n# scanned: 1700000100\n" +
                             Join(left) + "\n" + Join(right) + "\n";
    TempDir dir;
    const LibraryIndex library = ReadOrFail(dir.Write("Rain.qvlib", text));
    ASSERT_EQ(library.files.size(), 2u);
    EXPECT_EQ(library.files[0].groupChannel, 0);
    EXPECT_EQ(library.files[1].groupChannel, 1);
    const std::string copy = dir / "Copy.qvlib";
    ASSERT_TRUE(WriteLibraryIndex(library, copy));
    // Byte equality covers the header order, the shortest form of every number, the escaping and
    // the final line break all at once. A change in any of them shows up here first.
    EXPECT_EQ(Slurp(copy), text);

    // Alone, the stale id of the sample is replaced by "no group" and nothing else changes.
    const LibraryIndex alone = ReadOrFail(dir.Write("Alone.qvlib", std::string(kHeader) + Join(SampleColumns()) + "\n"));
    ASSERT_TRUE(WriteLibraryIndex(alone, copy));
    std::vector<std::string> expected = SampleColumns();
    // Column 33 is the group id. The sample's stored number fits no sibling in this file, so the
    // reader's own grouping gives 0 and that is what gets written.
    expected[33] = "0";
    EXPECT_EQ(Slurp(copy), std::string(kHeader) + "# files: 1\n" + Join(expected) + "\n");
}

// [SECTION] Older versions

struct VersionCase {
    // `columns` counts the description as well: version 3 has 29 descriptor columns and the
    // description, so 30.
    int version;
    size_t columns;
};

// GoogleTest finds this overload by argument-dependent lookup and prints "v3" in a failure message
// instead of the raw bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << "v" << c.version; }

class OlderVersions : public testing::TestWithParam<VersionCase> {};

// A golden line of the version: the descriptor block of the sample, the identity and layout columns the
// version has (layout 6, interpretation 2), then the description, which runs to the end of the line.
std::string GoldenLine(int version) {
    const std::vector<std::string> sample = SampleColumns();
    // The first 29 columns (0 to 28) are the same in every version tested. The conditions after it
    // add to the end in order, so a later version's line is an earlier one's with columns put in
    // before the description: 4 adds three, and 5, 6, 7 and 8 add one each.
    std::vector<std::string> columns(sample.begin(), sample.begin() + 29);
    if (version >= 4) columns.insert(columns.end(), {sample[29], sample[30], sample[31]});
    if (version >= 5) columns.push_back(sample[32]);
    if (version >= 6) columns.push_back(sample[33]);
    if (version >= 7) columns.push_back("6");
    if (version >= 8) columns.push_back("2");
    columns.push_back("Heavy rain\\ton roof");
    return Join(columns);
}

TEST_P(OlderVersions, ReadWithTheDefaultsOfWhatTheyLack) {
    const VersionCase c = GetParam();
    const std::string line = GoldenLine(c.version);
    // Guards the fixture itself: if GoldenLine built a line of the wrong width, the checks below
    // would say nothing about the version.
    ASSERT_EQ(Split(line).size(), c.columns);
    TempDir dir;
    // The second record carries a raw tab in its description: the rest of the line is the description.
    const std::string text = "# Quorvane SFX Library v" + std::to_string(c.version) +
                             "\n# folder: /home/ana/SFX/Rain\n" + line + "\n" +
                             std::string(line).replace(0, 22, "/home/ana/SFX/Wind/Win") + "\tmore\n";
    // The replacement swaps 22 characters for 22, leaving the second record at
    // ".../Wind/Winn_L.wav", a path of its own in another folder. The columns after the path are
    // untouched.
    const LibraryIndex library = ReadOrFail(dir.Write("Old.qvlib", text));
    ASSERT_EQ(library.files.size(), 2u);
    const LibraryFile& f = library.files[0];
    EXPECT_EQ(f.duration, 12.5f);
    EXPECT_EQ(f.weight, 0.31f);
    EXPECT_EQ(f.attackSeconds, 0.15f);
    EXPECT_EQ(f.description, "Heavy rain\ton roof");
    // The escaped tab and the raw one both come out as tabs. In these versions the description is
    // the last column, so nothing after it may be cut off as a further column.
    EXPECT_EQ(library.files[1].description, "Heavy rain\ton roof\tmore");
    EXPECT_EQ(f.keywords, "");
    EXPECT_EQ(f.fileId, c.version >= 4 ? "3f2a9c0d11e4b7a8" : "");
    EXPECT_EQ(f.contentHash, c.version >= 4 ? 0xdeadbeefull : 0u);
    EXPECT_EQ(f.fileSize, c.version >= 4 ? 2400044u : 0u);
    EXPECT_EQ(f.mtime, c.version >= 5 ? 1700000000 : 0);
    // Version 6 and later store a group id, and it is still 0 here: the stored value is not taken
    // over, and the two records are in different folders, so they form no group.
    EXPECT_EQ(f.groupId, 0u);
    EXPECT_EQ(f.layoutCode, c.version >= 7 ? 6 : -1);
    EXPECT_EQ(f.interpretOverride, c.version >= 8 ? 2 : 0);

    // A line one column short of its version (no description) is still the record, its description empty.
    std::vector<std::string> shorter = Split(line);
    // Removing the last column leaves no tab after the one before it. In version 8 the line then
    // ends in the interpretation "2", which must be read as a number though no tab closes it.
    shorter.pop_back();
    const LibraryIndex cut = ReadOrFail(dir.Write("Cut.qvlib", "# Quorvane SFX Library v" + std::to_string(c.version) +
                                                                   "\n# folder: /x\n" + Join(shorter) + "\n"));
    ASSERT_EQ(cut.files.size(), 1u);
    EXPECT_EQ(cut.files[0].description, "");
    EXPECT_EQ(cut.files[0].attackSeconds, 0.15f);
    EXPECT_EQ(cut.files[0].mtime, c.version >= 5 ? 1700000000 : 0);
    EXPECT_EQ(cut.files[0].layoutCode, c.version >= 7 ? 6 : -1);
    EXPECT_EQ(cut.files[0].interpretOverride, c.version >= 8 ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Golden, OlderVersions,
                         testing::Values(VersionCase{3, 30}, VersionCase{4, 33}, VersionCase{5, 34}, VersionCase{6, 35},
                                         VersionCase{7, 36}, VersionCase{8, 37}));

// [SECTION] Lines shorter than their version

// Reads the one record of `line` under a format line of `version`; a default record when there is none.
LibraryFile ReadOneRecord(int version, const std::string& line) {
    // The temporary folder lives only as long as this call, so the record is returned by value.
    // The default record for an empty result lets the caller's comparisons fail normally instead
    // of indexing an empty vector.
    TempDir dir;
    const std::string text = "# Quorvane SFX Library v" + std::to_string(version) + "\n# folder: /one\n" + line + "\n";
    const LibraryIndex library = ReadOrFail(dir.Write("One.qvlib", text));
    EXPECT_EQ(library.files.size(), 1u) << line;
    return library.files.empty() ? LibraryFile() : library.files[0];
}

// The golden line of each version cut after every column count reads as the whole line would with the
// columns it lacks left empty: a missing number is 0 (columns 3 to 29) or the field's default (the later
// ones), a missing text is empty. No record is lost.
class ShortLines : public testing::TestWithParam<int> {};

TEST_P(ShortLines, ALineCutAnywhereReadsAsTheLineWithItsMissingColumnsEmpty) {
    const int version = GetParam();
    // GoldenLine stops at the layout of version 8, so version 9, with its separate keywords
    // column, uses the sample columns directly.
    const std::vector<std::string> columns = version >= 9 ? SampleColumns() : Split(GoldenLine(version));
    // Starts at 1 because a line with no columns has no path and gives no record. The last round
    // keeps all the columns and compares the whole line with itself.
    for (size_t kept = 1; kept <= columns.size(); ++kept) {
        SCOPED_TRACE(testing::Message() << kept << " of " << columns.size() << " columns");
        const std::vector<std::string> cut(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(kept));
        std::vector<std::string> emptied = columns;
        // Clearing a column keeps its tab, so this line has its full width. With version 3 and
        // kept = 2, one line is "path\tstem" and the other is the same followed by 28 tabs; both
        // must read alike.
        for (size_t i = kept; i < emptied.size(); ++i) emptied[i].clear();
        ExpectSameRecord(ReadOneRecord(version, Join(cut)), ReadOneRecord(version, Join(emptied)));
    }
}

// Range leaves out its end, so this runs versions 3 to 9.
INSTANTIATE_TEST_SUITE_P(Versions, ShortLines, testing::Range(3, 10));

TEST(LibraryIndexRead, AShortVersion9LineGivesZeroOrTheDefaultForWhatItLacks) {
    // Ten columns: the path, the stem, the duration, the rate, channels, bit depth and four bands.
    const std::vector<std::string> sample = SampleColumns();
    // The braces build a vector from the two iterators, giving columns 0 to 9. Column 9 is the
    // fourth band, so bandEnergy[3] is the last value present and bandEnergy[4] the first one
    // lacking.
    const LibraryFile f = ReadOneRecord(9, Join({sample.begin(), sample.begin() + 10}));
    EXPECT_EQ(f.path, "/home/ana/SFX/Rain/Rain_L.wav");
    EXPECT_EQ(f.duration, 12.5f);
    EXPECT_EQ(f.bitDepth, 24);
    EXPECT_EQ(f.bandEnergy[3], 0.1f);
    EXPECT_EQ(f.bandEnergy[4], 0.0f);
    // Missing numeric columns read 0, not the field's default ...
    EXPECT_EQ(f.weight, 0.0f);
    EXPECT_EQ(f.brightness, 0.0f);
    EXPECT_EQ(f.rmsDb, 0.0f);
    EXPECT_EQ(f.temporalCentroid, 0.0f);
    EXPECT_EQ(f.midiNote, 0);
    // ... the identity and layout columns keep their defaults, the texts are empty.
    EXPECT_EQ(f.fileId, "");
    EXPECT_EQ(f.contentHash, 0u);
    EXPECT_EQ(f.mtime, 0);
    EXPECT_EQ(f.layoutCode, -1);
    EXPECT_EQ(f.interpretOverride, 0);
    EXPECT_EQ(f.description, "");
    EXPECT_EQ(f.keywords, "");

    // The shortest line that is still a record: a path with no tab at all.
    const LibraryFile pathOnly = ReadOneRecord(9, "/sfx/a.wav");
    EXPECT_EQ(pathOnly.path, "/sfx/a.wav");
    EXPECT_EQ(pathOnly.stem, "");
    EXPECT_EQ(pathOnly.sampleRate, 0.0f);
    EXPECT_EQ(pathOnly.layoutCode, -1);
}

// An index of ours, opened in an editor that trims the empty columns at the ends of lines and saved, reads
// back every record as it was.
TEST(LibraryIndexRead, AnIndexWithItsTrailingTabsTrimmedReadsEveryRecord) {
    LibraryIndex library;
    library.folder = "/trimmed";
    LibraryFile bare;  // no identity, no description, no keywords
    bare.path = "/trimmed/bare.wav";
    bare.stem = "bare";
    LibraryFile described = FullRecord(2);
    // Three amounts of trimming: `bare` loses the tabs before its empty description and keywords,
    // `described` loses one, and `full` loses none. The empty id of `bare` is in the middle of its
    // line and keeps its tab.
    described.keywords.clear();
    LibraryFile full = FullRecord(3);
    library.files = {bare, described, full};
    std::string text;
    ASSERT_TRUE(BuildLibraryIndexText(library, text));
    std::string trimmed;
    for (std::string line : Lines(text)) {
        while (!line.empty() && line.back() == '\t') line.pop_back();
        trimmed += line + "\n";
    }
    // Makes sure that something was trimmed; with equal texts the rest of the test would be an
    // ordinary reload.
    ASSERT_NE(trimmed, text);
    TempDir dir;
    const LibraryIndex back = ReadOrFail(dir.Write("Trimmed.qvlib", trimmed));
    ASSERT_EQ(back.files.size(), 3u);
    for (size_t i = 0; i < 3; ++i) ExpectSameRecord(back.files[i], library.files[i]);
}

// [SECTION] Format lines among the records

// A format line applies to the records after it; those before it keep the version they were read under,
// whether the two are close together or lie in different pieces of the read, and whichever piece the
// format line itself falls across.
TEST(LibraryIndexRead, AFormatLineAppliesOnlyToTheRecordsAfterIt) {
    std::vector<std::string> nine = SampleColumns();
    nine[34] = "6";  // layout code
    nine[35] = "2";  // interpretation
    const std::string nineLine = Join(nine);
    std::string fourLine = GoldenLine(4);
    // Replaces 23 characters by 23, "/home/ana/SFX/Rain/Rain" by its Wind counterpart, so the rest
    // of the line, from "_L.wav" on, stays aligned.
    fourLine.replace(0, 23, "/home/ana/SFX/Wind/Wind");
    // Neither check captures anything, so both convert to the same kind of function pointer. The
    // ?: at the end of the loop needs that to choose between two lambdas of different types.
    const auto checkNine = [](const LibraryFile& f) {
        EXPECT_EQ(f.path, "/home/ana/SFX/Rain/Rain_L.wav");
        EXPECT_EQ(f.fileId, "3f2a9c0d11e4b7a8");
        EXPECT_EQ(f.mtime, 1700000000);
        EXPECT_EQ(f.layoutCode, 6);
        EXPECT_EQ(f.interpretOverride, 2);
        EXPECT_EQ(f.description, "Heavy rain\ton roof\\gutter");
        EXPECT_EQ(f.keywords, "rain roof");
    };
    const auto checkFour = [](const LibraryFile& f) {
        EXPECT_EQ(f.path, "/home/ana/SFX/Wind/Wind_L.wav");
        EXPECT_EQ(f.fileId, "3f2a9c0d11e4b7a8");
        EXPECT_EQ(f.fileSize, 2400044u);
        // Version 4 ends at the file size, so time and layout fall back to their defaults. If the
        // version 9 format line leaked backwards or this one were missed, the description text
        // would land in these columns instead.
        EXPECT_EQ(f.mtime, 0);
        EXPECT_EQ(f.layoutCode, -1);
        EXPECT_EQ(f.description, "Heavy rain\ton roof");
        EXPECT_EQ(f.keywords, "");
    };
    // Padding between the two: records of the first record's version (so the records before the format
    // line are many and parsed together), then a comment line that puts the format line where asked.
    constexpr size_t kPiece = size_t{4} << 20;
    struct Case {
        const char* name;
        size_t formatLineAt;  // byte offset of the second format line; 0: right after the first record
    };
    const Case cases[] = {{"together", 0},
                          {"format line across the first piece's end", kPiece - 10},
                          {"format line starting the second piece", kPiece},
                          {"5 MB apart", size_t{5} << 20}};
    for (const bool nineFirst : {true, false}) {
        const std::string firstHeader = nineFirst ? "# Quorvane SFX Library v9\n" : "# Quorvane SFX Library v4\n";
        const std::string secondHeader = nineFirst ? "# Quorvane SFX Library v4\n" : "# Quorvane SFX Library v9\n";
        const std::string& firstLine = nineFirst ? nineLine : fourLine;
        const std::string& secondLine = nineFirst ? fourLine : nineLine;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (nineFirst ? ", v9 then v4" : ", v4 then v9"));
            std::string text = firstHeader + "# folder: /mixed\n" + firstLine + "\n";
            size_t padding = 0;
            if (c.formatLineAt > 0) {
                // Leaves a gap of more than 64 bytes before the wanted offset, so there is room
                // for the filler line whatever the length of a record. Each padding record is a
                // copy of the first and is counted for the size check below.
                while (text.size() + firstLine.size() + 1 + 64 < c.formatLineAt) {
                    text += firstLine + "\n";
                    ++padding;
                }
                // One '#', gap - 2 letters and the line break fill the gap exactly: a gap of 100
                // bytes takes 98 letters. The subtraction is unsigned, so a gap under 2 would wrap
                // round. The reader ignores the line because it matches no known header.
                text += "#" + std::string(c.formatLineAt - text.size() - 2, 'p') + "\n";
                ASSERT_EQ(text.size(), c.formatLineAt);
            }
            text += secondHeader + secondLine + "\n";
            TempDir dir;
            const LibraryIndex library = ReadOrFail(dir.Write("Mixed.qvlib", text));
            // The padding records, the first record and the one after the second format line.
            ASSERT_EQ(library.files.size(), padding + 2);
            for (size_t i = 0; i + 1 < library.files.size(); ++i) {
                // Checks every record before the format line, not just the nearest: keywords and
                // time exist in version 9 and are absent in version 4, so they reveal at once a
                // record parsed under the wrong version.
                ASSERT_EQ(library.files[i].keywords, nineFirst ? "rain roof" : "") << "record " << i;
                ASSERT_EQ(library.files[i].mtime, nineFirst ? 1700000000 : 0) << "record " << i;
            }
            (nineFirst ? checkNine : checkFour)(library.files.front());
            (nineFirst ? checkFour : checkNine)(library.files.back());
        }
    }
}

// A file with no format line is of version 3 until one comes: its first record's description is the
// whole rest of the line after column 29.
TEST(LibraryIndexRead, RecordsBeforeTheFirstFormatLineAreOfVersion3) {
    const std::vector<std::string> sample = SampleColumns();
    const std::string text = "# folder: /late\n" + Sample() + "\n\n# Quorvane SFX Library v9\n" + Sample() + "\n";
    TempDir dir;
    const LibraryIndex library = ReadOrFail(dir.Write("Late.qvlib", text));
    ASSERT_EQ(library.files.size(), 2u);
    const LibraryFile& early = library.files[0];
    EXPECT_EQ(early.fileId, "");
    EXPECT_EQ(early.mtime, 0);
    EXPECT_EQ(early.keywords, "");
    // Under version 3 the description starts at column 29, so the id, hash and all later columns
    // of the sample, with the raw tabs between them, become one text. It is unescaped as a whole,
    // hence the call on the joined rest rather than on each column.
    EXPECT_EQ(early.description, UnescapeIndexField(Join({sample.begin() + 29, sample.end()})));
    EXPECT_EQ(early.attackSeconds, 0.15f);
    EXPECT_EQ(library.files[1].fileId, "3f2a9c0d11e4b7a8");
    EXPECT_EQ(library.files[1].keywords, "rain roof");
}

// [SECTION] Escaping

struct EscapeCase {
    // Plain C strings, so a case cannot hold a zero byte.
    const char* plain;
    const char* escaped;
};

class EscapeTable : public testing::TestWithParam<EscapeCase> {};

// Each pair is checked in both directions. The pair for a literal backslash followed by 't' is the
// delicate one: the backslash has to be doubled, or unescaping would turn the two characters into
// a tab. Bytes above ASCII pass through unchanged.
TEST_P(EscapeTable, EscapesAndUnescapes) {
    EXPECT_EQ(EscapeIndexField(GetParam().plain), GetParam().escaped);
    EXPECT_EQ(UnescapeIndexField(GetParam().escaped), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Table, EscapeTable,
                         testing::Values(EscapeCase{"", ""}, EscapeCase{"plain text", "plain text"},
                                         EscapeCase{"a\tb", "a\\tb"}, EscapeCase{"a\nb\r", "a\\nb\\r"},
                                         EscapeCase{"C:\\sfx", "C:\\\\sfx"}, EscapeCase{"\\t", "\\\\t"},
                                         EscapeCase{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}));

TEST(UnescapeIndexField, LeavesUnknownAndTrailingBackslashes) {
    // A backslash before an unknown letter keeps both characters, and one at the very end has
    // nothing after it to read. No input is rejected and no byte is lost.
    EXPECT_EQ(UnescapeIndexField("a\\xb"), "a\\xb");
    EXPECT_EQ(UnescapeIndexField("end\\"), "end\\");
    EXPECT_EQ(UnescapeIndexField("\\q\\t"), "\\q\t");  // the byte after an unknown escape is read normally
}

TEST(LibraryIndexWrite, TabsLineBreaksAndBackslashesSurviveAndEachRecordHas37Tabs) {
    LibraryIndex library;
    library.folder = "/sfx";
    LibraryFile file = FullRecord(1);
    file.path = "/sfx/odd\tname\\x.wav";
    file.stem = "odd\tname\\x";
    // The text ends in a backslash, which is then followed by the separating tab. Doubling it
    // keeps the two from being read as one escape.
    file.description = "tab\there, line\nfeed, return\r, back\\slash\\";
    file.keywords = "k1\tk2\nk3\r\\";
    library.files.push_back(file);
    TempDir dir;
    const std::string path = dir / "Odd.qvlib";
    ASSERT_TRUE(WriteLibraryIndex(library, path));
    const std::vector<std::string> lines = Lines(Slurp(path));
    // An unescaped line feed in any of the four texts would give more than four lines.
    ASSERT_EQ(lines.size(), 4u);  // format, folder, files, one record
    // 38 columns are separated by 37 tabs; a raw tab inside a text would raise the count.
    EXPECT_EQ(std::count(lines[3].begin(), lines[3].end(), '\t'), 37);
    const LibraryIndex back = ReadOrFail(path);
    ASSERT_EQ(back.files.size(), 1u);
    ExpectSameRecord(back.files[0], file);
}

TEST(LibraryIndexWrite, ARecordWithoutIdentityWritesAnEmptyIdAndSixteenZeros) {
    LibraryIndex library;
    library.folder = "/sfx";
    LibraryFile file;
    file.path = "/sfx/a.wav";
    file.stem = "a";
    library.files.push_back(file);
    std::string text;
    ASSERT_TRUE(BuildLibraryIndexText(library, text));
    const std::vector<std::string> columns = Split(Lines(text).back());
    ASSERT_EQ(columns.size(), 38u);
    EXPECT_EQ(columns[29], "");
    // The hash is written at full width even when it is 0, while the id is left empty. Reading
    // gives 0 and "" back for them.
    EXPECT_EQ(columns[30], "0000000000000000");
    // The defaults in their shortest forms.
    EXPECT_EQ(columns[11], "0.5");
    EXPECT_EQ(columns[18], "-100");
    EXPECT_EQ(columns[22], "-1");
    EXPECT_EQ(columns[34], "-1");
}

TEST(LibraryIndexWrite, HeaderLinesInTheirOrder) {
    LibraryIndex library;
    library.folder = "/sfx/Palettes";
    // These values are all set, so every optional header line appears. The sample tests write
    // records with none of them set, and their output has only the format, folder and files lines.
    library.scanned = 1700000123;
    library.savedPalette = 1;
    library.paletteInterpret = 3;
    library.mmDisableGrouping = 1;
    library.previousNames = {"First", "Second"};
    std::string text;
    ASSERT_TRUE(BuildLibraryIndexText(library, text));
    // A literal comparison fixes both the spelling and the order. Each previous name gets a line
    // of its own, and they stay in the order of the vector, which the reload below checks.
    EXPECT_EQ(text,
              "# Quorvane SFX Library v9\n# folder: /sfx/Palettes\n# files: 0\n# scanned: 1700000123\n"
              "# savedPalette: 1\n# paletteInterpret: 3\n# mmDisableGrouping: 1\n# previousName: First\n"
              "# previousName: Second\n");
    TempDir dir;
    const std::string path = dir / "P.qvlib";
    ASSERT_TRUE(WriteLibraryIndex(library, path));
    const LibraryIndex back = ReadOrFail(path);
    EXPECT_EQ(back.folder, library.folder);
    EXPECT_EQ(back.scanned, library.scanned);
    EXPECT_EQ(back.savedPalette, 1);
    EXPECT_EQ(back.paletteInterpret, 3);
    EXPECT_EQ(back.mmDisableGrouping, 1);
    EXPECT_EQ(back.previousNames, library.previousNames);
}

// [SECTION] Header and file cases

struct FileCase {
    // `check` also runs when `result` is false, so a case can state what a refused file leaves in
    // the library.
    const char* name;
    std::string text;
    bool result;
    std::function<void(const LibraryIndex&)> check;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileTable : public testing::TestWithParam<FileCase> {};

TEST_P(FileTable, Reads) {
    TempDir dir;
    LibraryIndex library;
    // Calls the reader directly instead of ReadOrFail because some cases expect false.
    EXPECT_EQ(ReadLibraryIndex(dir.Write("Case.qvlib", GetParam().text), library), GetParam().result);
    GetParam().check(library);
}

// Taken together the cases show when a text counts as an index: it needs a non-empty folder or at
// least one record. A folder alone is enough, records alone are enough, and a header with an empty
// folder and no records is refused. For savedPalette the presence of the line decides, so the
// value 0 still sets it to 1.
INSTANTIATE_TEST_SUITE_P(
    Table, FileTable,
    testing::Values(
        FileCase{"savedPaletteZeroStillMarksAPalette", "# Quorvane SFX Library v9\n# folder: /p\n# savedPalette: 0\n", true,
                 [](const LibraryIndex& l) { EXPECT_EQ(l.savedPalette, 1); }},
        FileCase{"versionAboveNineReadsAsNine", "# Quorvane SFX Library v12\n# folder: /p\n" + Sample() + "\n", true,
                 [](const LibraryIndex& l) {
                     // Version 12 is read with the columns of version 9, so keywords and
                     // description come apart as usual. Reading it as version 3 would put both in
                     // the description.
                     ASSERT_EQ(l.files.size(), 1u);
                     EXPECT_EQ(l.files[0].keywords, "rain roof");
                     EXPECT_EQ(l.files[0].description, "Heavy rain\ton roof\\gutter");
                 }},
        FileCase{"headerWithFolderOnly", "# Quorvane SFX Library v9\n# folder: /sfx/Empty\n", true,
                 [](const LibraryIndex& l) {
                     EXPECT_EQ(l.folder, "/sfx/Empty");
                     EXPECT_TRUE(l.files.empty());
                 }},
        FileCase{"emptyFile", "", false,
                 [](const LibraryIndex& l) {
                     EXPECT_EQ(l.folder, "");
                     EXPECT_TRUE(l.files.empty());
                 }},
        FileCase{"headerWithEmptyFolderAndNoRecords", "# Quorvane SFX Library v9\n# folder: \n", false,
                 [](const LibraryIndex& l) { EXPECT_TRUE(l.files.empty()); }},
        FileCase{"noFormatLineReadsAsVersion3", "# folder: /x\n" + GoldenLine(3) + "\n", true,
                 [](const LibraryIndex& l) {
                     // The folder line is taken up even with no format line before it; only the
                     // layout of the records falls back to version 3.
                     EXPECT_EQ(l.folder, "/x");
                     ASSERT_EQ(l.files.size(), 1u);
                     EXPECT_EQ(l.files[0].description, "Heavy rain\ton roof");
                     EXPECT_EQ(l.files[0].fileId, "");
                     EXPECT_EQ(l.files[0].attackSeconds, 0.15f);
                 }},
        FileCase{"recordsOnlyReadAsVersion3", GoldenLine(3) + "\n", true,
                 [](const LibraryIndex& l) {
                     // No header at all: the folder stays empty, and the one record makes the read
                     // succeed.
                     EXPECT_EQ(l.folder, "");
                     ASSERT_EQ(l.files.size(), 1u);
                     EXPECT_EQ(l.files[0].description, "Heavy rain\ton roof");
                 }},
        FileCase{"aVersion3RecordOf29Columns",
                 "# Quorvane SFX Library v3\n# folder: /x\n" +
                     [] {
                         // Exactly the 29 descriptor columns, without the tab that would start a
                         // description.
                         const std::vector<std::string> c = SampleColumns();
                         return Join({c.begin(), c.begin() + 29});
                     }() + "\n",
                 true,
                 [](const LibraryIndex& l) {
                     ASSERT_EQ(l.files.size(), 1u);
                     EXPECT_EQ(l.files[0].attackSeconds, 0.15f);
                     EXPECT_EQ(l.files[0].description, "");
                     EXPECT_EQ(l.files[0].keywords, "");
                 }},
        FileCase{"formatLineAfterABlankLine",
                 "\n# Quorvane SFX Library v9\n# folder: /sfx/Rain\n" + Sample() + "\n", true,
                 [](const LibraryIndex& l) {
                     // A leading blank line does not end the header, nor does it turn the file
                     // into one of version 3: time and keywords are present only if the format
                     // line was recognised.
                     EXPECT_EQ(l.folder, "/sfx/Rain");
                     ASSERT_EQ(l.files.size(), 1u);
                     EXPECT_EQ(l.files[0].mtime, 1700000000);
                     EXPECT_EQ(l.files[0].keywords, "rain roof");
                 }},
        FileCase{"byteOrderMarkThenBlankLinesWithCrLf",
                 "\xEF\xBB\xBF\r\n\r\n# Quorvane SFX Library v9\r\n# folder: /sfx/Rain\r\n\r\n" + Sample() + "\r\n",
                 true,
                 [](const LibraryIndex& l) {
                     // The carriage returns would show in the last value of a line, so folder and
                     // keywords are the ones to check: an untrimmed line would give "rain roof\r".
                     // The byte order mark here sits on an otherwise blank line.
                     EXPECT_EQ(l.folder, "/sfx/Rain");
                     ASSERT_EQ(l.files.size(), 1u);
                     EXPECT_EQ(l.files[0].keywords, "rain roof");
                 }},
        FileCase{"headerLinesBetweenRecords",
                 "# Quorvane SFX Library v9\n" + Sample() + "\n# folder: /between\n\n# scanned: 77\n" +
                     [] {
                         std::vector<std::string> c = SampleColumns();
                         // A different path and stem, without a channel suffix, make this a plain
                         // second record.
                         c[0] = "/home/ana/SFX/Rain/Drip.wav";
                         c[1] = "Drip";
                         return Join(c);
                     }() + "\n# savedPalette: 1\n# previousName: Old\n",
                 true,
                 [](const LibraryIndex& l) {
                     // Header lines describe the whole library wherever they stand, unlike format
                     // lines, which only affect what follows. They are picked up between and after
                     // the records, and they split no record from its neighbours.
                     EXPECT_EQ(l.folder, "/between");
                     EXPECT_EQ(l.scanned, 77);
                     EXPECT_EQ(l.savedPalette, 1);
                     EXPECT_EQ(l.previousNames, std::vector<std::string>{"Old"});
                     ASSERT_EQ(l.files.size(), 2u);
                     EXPECT_EQ(l.files[0].keywords, "rain roof");
                     EXPECT_EQ(l.files[1].path, "/home/ana/SFX/Rain/Drip.wav");
                     EXPECT_EQ(l.files[1].keywords, "rain roof");
                 }},
        FileCase{"blankAndPathlessLinesOnlyAreNoIndex", "\n\t\t\n\t12.5\n", false,
                 [](const LibraryIndex& l) {
                     // A line that begins with a tab has an empty path and gives no record, even
                     // with values after it. With no folder either, nothing is left that would
                     // make this an index.
                     EXPECT_EQ(l.folder, "");
                     EXPECT_TRUE(l.files.empty());
                 }},
        FileCase{"byteOrderMarkAndCrLf",
                 "\xEF\xBB\xBF# Quorvane SFX Library v9\r\n# folder: /sfx/Rain\r\n" + Sample() + "\r\n", true,
                 [](const LibraryIndex& l) {
                     // Here the mark stands directly before the format line. Left in place, it
                     // would keep the line from starting with '#'.
                     EXPECT_EQ(l.folder, "/sfx/Rain");
                     ASSERT_EQ(l.files.size(), 1u);
                     EXPECT_EQ(l.files[0].keywords, "rain roof");
                 }},
        FileCase{"headersAnywhereUnknownIgnoredEmptyPathDropped",
                 "# Quorvane SFX Library v9\n# folder: /a\n# colour: red\n\n" + Sample() + "\n# folder: /b\n\t" + Sample() +
                     "\n# scanned: 42\n# scanned: soon\n# paletteInterpret: x\n# previousName: Old\n",
                 true,
                 [](const LibraryIndex& l) {
                     // Of two folder lines the last one counts. A value that is not a number
                     // leaves an earlier one standing: "soon" does not undo 42, and "x" leaves
                     // paletteInterpret at 0. The record with a tab in front has no path and is
                     // dropped, so one of two remains.
                     EXPECT_EQ(l.folder, "/b");
                     EXPECT_EQ(l.files.size(), 1u);
                     EXPECT_EQ(l.scanned, 42);
                     EXPECT_EQ(l.paletteInterpret, 0);
                     EXPECT_EQ(l.previousNames, std::vector<std::string>{"Old"});
                 }},
        FileCase{"aMissingWeightReadsZero",
                 "# Quorvane SFX Library v9\n# folder: /a\n" +
                     [] {
                         std::vector<std::string> c = SampleColumns();
                         // Column 11 is the weight. An empty column in the middle of a line is
                         // treated like one cut off at the end: 0, not the default 0.5.
                         c[11] = "";
                         return Join(c);
                     }() + "\n",
                 true,
                 [](const LibraryIndex& l) {
                     ASSERT_EQ(l.files.size(), 1u);
                     EXPECT_EQ(l.files[0].weight, 0.0f);
                 }},
        FileCase{"groupingSwitchedOff",
                 "# Quorvane SFX Library v9\n# folder: /a\n# mmDisableGrouping: 0\n" + Sample() + "\n" +
                     [] {
                         std::vector<std::string> c = SampleColumns();
                         // Rain_L and Rain_R would form a group, as the sibling test shows, so
                         // only the header line can keep them apart.
                         c[0] = "/home/ana/SFX/Rain/Rain_R.wav";
                         c[1] = "Rain_R";
                         return Join(c);
                     }() + "\n",
                 true,
                 [](const LibraryIndex& l) {
                     // As with savedPalette, the line itself is the switch and its value 0 still
                     // turns grouping off.
                     EXPECT_EQ(l.mmDisableGrouping, 1);
                     ASSERT_EQ(l.files.size(), 2u);
                     for (const LibraryFile& f : l.files) {
                         EXPECT_EQ(f.groupId, 0u);
                         EXPECT_EQ(f.groupChannel, -1);
                     }
                 }}));

TEST(LibraryIndexRead, AnUnopenableFileLeavesTheIndexUntouched) {
    TempDir dir;
    // Filled first, so that a reader which cleared the library before it knew the file was
    // readable would be caught.
    LibraryIndex library;
    library.folder = "/kept";
    library.files.push_back(FullRecord(1));
    EXPECT_FALSE(ReadLibraryIndex(dir / "missing.qvlib", library));
    // A folder is a separate case from a missing path: on Linux opening it for reading can
    // succeed, and only the read fails.
    std::filesystem::create_directory(dir / "folder.qvlib");
    EXPECT_FALSE(ReadLibraryIndex(dir / "folder.qvlib", library));
    EXPECT_EQ(library.folder, "/kept");
    ASSERT_EQ(library.files.size(), 1u);
    EXPECT_EQ(library.files[0].path, FullRecord(1).path);
}

TEST(LibraryIndexRead, RegistersEachIdentityWithTheCache) {
    TempDir dir;
    std::vector<std::string> columns = SampleColumns();
    columns[0] = dir / "Rain_L.wav";
    columns[29] = "a1b2c3d4e5f60718";
    columns[30] = "00000000a1b2c3d4";  // a content of its own, so the id is not taken for another file's alias
    columns[31] = "777";
    // The returned library is dropped; what matters is what reading left in the cache.
    ReadOrFail(dir.Write("Reg.qvlib", std::string(kHeader) + Join(columns) + "\n"));
    FileRef ref;
    // LookupFileRef takes the cache without a lock held by the caller, whereas the tests that look
    // into cache.entries themselves lock cache.mutex first.
    ASSERT_TRUE(LookupFileRef(GetFileIdentityCache(), "a1b2c3d4e5f60718", &ref));
    EXPECT_EQ(ref.path, columns[0]);
    EXPECT_EQ(ref.contentHash, 0xa1b2c3d4ull);
    EXPECT_EQ(ref.sizeBytes, 777u);
}

// [SECTION] Numbers

// Numbers are read as they are written: no field is put right against another (a note without a pitch,
// cents without a note), and no sign or digit is lost.
struct WrittenNumberCase {
    const char* name;
    // Replaced in the sample line, so the other 37 columns keep ordinary values and the case shows
    // how one odd column behaves among them.
    size_t column;  // 0-based
    const char* token;
    std::function<void(const LibraryFile&)> check;
};

void PrintTo(const WrittenNumberCase& c, std::ostream* os) { *os << c.name; }

class NumbersAsWritten : public testing::TestWithParam<WrittenNumberCase> {};

// One column is changed, and the check looks at that field and, where it could matter, at a
// related one that has to stay as it was.
TEST_P(NumbersAsWritten, ReadBack) {
    const WrittenNumberCase& c = GetParam();
    std::vector<std::string> columns = SampleColumns();
    columns[c.column] = c.token;
    TempDir dir;
    const LibraryIndex library = ReadOrFail(dir.Write("N.qvlib", std::string(kHeader) + Join(columns) + "\n"));
    ASSERT_EQ(library.files.size(), 1u);
    c.check(library.files[0]);
}

// What a bad token gives depends on the column: 0 for the measurements, hash, size and
// interpretation, -1 for the layout. Numbers that parse but are unknown as codes, such as 7 or 42,
// are kept. The size is unsigned, so "-1" is bad there, while the time is signed and "-86400" is
// one day before the epoch.
INSTANTIATE_TEST_SUITE_P(
    Table, NumbersAsWritten,
    testing::Values(
        WrittenNumberCase{"lowestNote", 22, "-2147483648",
                          [](const LibraryFile& f) {
                              // The lowest 32-bit value is accepted, and the pitch stays 0
                              // although a note is present. One past the highest value,
                              // 2147483648, does not fit and reads 0 rather than wrapping round to
                              // this number.
                              EXPECT_EQ(f.midiNote, std::numeric_limits<int32_t>::min());
                              EXPECT_EQ(f.pitchHz, 0.0f);
                          }},
        WrittenNumberCase{"highestNote", 22, "2147483647",
                          [](const LibraryFile& f) { EXPECT_EQ(f.midiNote, std::numeric_limits<int32_t>::max()); }},
        WrittenNumberCase{"noteWithoutPitch", 22, "69", [](const LibraryFile& f) { EXPECT_EQ(f.midiNote, 69); }},
        WrittenNumberCase{"noteOutOfRange", 22, "2147483648", [](const LibraryFile& f) { EXPECT_EQ(f.midiNote, 0); }},
        WrittenNumberCase{"centsWithoutPitch", 23, "0.001",
                          [](const LibraryFile& f) {
                              // Cents are kept though the note stays -1; the sample's own columns
                              // 21 and 22 hold "0" and "-1".
                              EXPECT_EQ(f.pitchCents, 0.001f);
                              EXPECT_EQ(f.midiNote, -1);
                          }},
        WrittenNumberCase{"pitchWithoutNote", 21, "440",
                          [](const LibraryFile& f) {
                              EXPECT_EQ(f.pitchHz, 440.0f);
                              EXPECT_EQ(f.midiNote, -1);
                          }},
        WrittenNumberCase{"negativePitch", 21, "-440", [](const LibraryFile& f) { EXPECT_EQ(f.pitchHz, -440.0f); }},
        WrittenNumberCase{"negativeZeroCents", 23, "-0",
                          [](const LibraryFile& f) {
                              // 0 and -0 compare equal, so the first line only checks the size of
                              // the value and signbit the sign.
                              EXPECT_EQ(f.pitchCents, 0.0f);
                              EXPECT_TRUE(std::signbit(f.pitchCents));
                          }},
        WrittenNumberCase{"notANumberPitch", 21, "nan", [](const LibraryFile& f) { EXPECT_EQ(f.pitchHz, 0.0f); }},
        WrittenNumberCase{"infiniteLevel", 18, "-inf", [](const LibraryFile& f) { EXPECT_EQ(f.rmsDb, 0.0f); }},
        WrittenNumberCase{"levelOutOfRange", 18, "-1e50", [](const LibraryFile& f) { EXPECT_EQ(f.rmsDb, 0.0f); }},
        WrittenNumberCase{"badChannelCount", 4, "two", [](const LibraryFile& f) { EXPECT_EQ(f.channels, 0); }},
        WrittenNumberCase{"negativeChannelCount", 4, "-3", [](const LibraryFile& f) { EXPECT_EQ(f.channels, -3); }},
        WrittenNumberCase{"unknownInterpretation", 35, "7",
                          [](const LibraryFile& f) { EXPECT_EQ(f.interpretOverride, 7); }},
        WrittenNumberCase{"badInterpretation", 35, "x",
                          [](const LibraryFile& f) { EXPECT_EQ(f.interpretOverride, 0); }},
        WrittenNumberCase{"unknownLayout", 34, "42", [](const LibraryFile& f) { EXPECT_EQ(f.layoutCode, 42); }},
        WrittenNumberCase{"badLayout", 34, "stereo", [](const LibraryFile& f) { EXPECT_EQ(f.layoutCode, -1); }},
        WrittenNumberCase{"emptyHash", 30, "", [](const LibraryFile& f) { EXPECT_EQ(f.contentHash, 0u); }},
        WrittenNumberCase{"badHash", 30, "zz", [](const LibraryFile& f) { EXPECT_EQ(f.contentHash, 0u); }},
        WrittenNumberCase{"badSize", 31, "-1", [](const LibraryFile& f) { EXPECT_EQ(f.fileSize, 0u); }},
        WrittenNumberCase{"timeBefore1970", 32, "-86400", [](const LibraryFile& f) { EXPECT_EQ(f.mtime, -86400); }}));

// Every float column keeps the sign of a negative zero.
TEST(LibraryIndexRead, NegativeZeroKeepsItsSignInEveryFloatColumn) {
    std::vector<std::string> columns = SampleColumns();
    for (size_t column = 2; column < 29; ++column) {
        // Columns 2 to 28 are 27 columns; without channels, bit depth and note, 24 floats are
        // left, which is the length of the array below. A new float column has to be added in both
        // places.
        if (column != 4 && column != 5 && column != 22) columns[column] = "-0";  // not the integer columns
    }
    TempDir dir;
    const LibraryIndex library = ReadOrFail(dir.Write("Z.qvlib", std::string(kHeader) + Join(columns) + "\n"));
    ASSERT_EQ(library.files.size(), 1u);
    const LibraryFile& f = library.files[0];
    const float values[] = {f.duration,     f.sampleRate,       f.bandEnergy[0],    f.bandEnergy[1], f.bandEnergy[2],
                            f.bandEnergy[3], f.bandEnergy[4],   f.weight,           f.highShare,     f.brightness,
                            f.crestDb,      f.peakPosition,     f.zeroCrossingRate, f.peakToRmsDb,   f.rmsDb,
                            f.temporalCentroid, f.spectralFlux, f.pitchHz,          f.pitchCents,    f.pitchConfidence,
                            f.flatness,     f.harmonicity,      f.onsetPosition,    f.attackSeconds};
    // The index printed on failure is the position in the array, which follows the order of the
    // columns without the three integer ones.
    for (size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(values[i], 0.0f) << i;
        EXPECT_TRUE(std::signbit(values[i])) << i;
    }
}

// A record holding what no analysis would make is written and read back unchanged.
TEST(LibraryIndexWrite, UnusualNumbersSurviveAWriteAndARead) {
    LibraryIndex library;
    library.folder = "/odd";
    library.paletteInterpret = 5;
    LibraryFile file = FullRecord(4);
    // The pitch is 0 while note and cents are set, which is the combination a tidying writer or
    // reader would change.
    file.pitchHz = 0.0f;
    file.midiNote = std::numeric_limits<int32_t>::min();
    file.pitchCents = 0.001f;
    file.crestDb = -0.0f;
    file.peakToRmsDb = -0.0f;
    file.interpretOverride = 9;
    file.layoutCode = 77;
    library.files.push_back(file);
    TempDir dir;
    ASSERT_TRUE(WriteLibraryIndex(library, dir / "Odd.qvlib"));
    const LibraryIndex back = ReadOrFail(dir / "Odd.qvlib");
    EXPECT_EQ(back.paletteInterpret, 5);
    ASSERT_EQ(back.files.size(), 1u);
    ExpectSameRecord(back.files[0], file);
    // Needed beside ExpectSameRecord, whose equality would accept +0 for -0.
    EXPECT_TRUE(std::signbit(back.files[0].crestDb));
    EXPECT_TRUE(std::signbit(back.files[0].peakToRmsDb));
}

struct NumberCase {
    // One token goes through both readers. The results differ for "0.5", which is no integer, and
    // for 2147483648, which fits a float but not 32 bits.
    const char* token;
    float asFloat;
    int32_t asInt;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.token << '"'; }

class NumberReaders : public testing::TestWithParam<NumberCase> {};

// The whole token has to be a number: "1.5x" and " 1" give 0, not a partial value, and so do nan,
// inf and overflow. The cursor must move past the token and its tab even when the token is bad;
// otherwise one bad column would shift all the ones after it.
TEST_P(NumberReaders, ConvertTheWholeTokenOrGiveZero) {
    const std::string line = std::string(GetParam().token) + "\tnext";
    size_t at = 0;
    EXPECT_EQ(ReadIndexFloat(line, at), GetParam().asFloat);
    // For "0.5" the cursor ends at 4: three characters and the tab. For the empty token it ends at
    // 1.
    EXPECT_EQ(at, std::string(GetParam().token).size() + 1);
    at = 0;
    EXPECT_EQ(ReadIndexInt(line, at), GetParam().asInt);
    EXPECT_EQ(line.substr(at), "next");
}

INSTANTIATE_TEST_SUITE_P(Table, NumberReaders,
                         testing::Values(NumberCase{"0.5", 0.5f, 0}, NumberCase{"-23.4", -23.4f, 0},
                                         NumberCase{"48000", 48000.0f, 48000}, NumberCase{"1e-05", 1e-05f, 0},
                                         NumberCase{"-7", -7.0f, -7}, NumberCase{"", 0.0f, 0}, NumberCase{"abc", 0.0f, 0},
                                         NumberCase{"1.5x", 0.0f, 0}, NumberCase{"nan", 0.0f, 0}, NumberCase{"inf", 0.0f, 0},
                                         NumberCase{"-infinity", 0.0f, 0}, NumberCase{"1e50", 0.0f, 0},
                                         NumberCase{"2147483648", 2147483648.0f, 0}, NumberCase{" 1", 0.0f, 0}));

TEST(NumberReaders, AMissingTokenAtTheEndOfTheLineGivesZero) {
    // The cursor is carried through the three calls. The first takes the only token; the others
    // start at the end of the line, where they must give 0 without reading beyond it.
    size_t at = 0;
    EXPECT_EQ(ReadIndexInt("5", at), 5);
    EXPECT_EQ(ReadIndexFloat("5", at), 0.0f);
    EXPECT_EQ(ReadIndexInt("5", at), 0);
}

TEST(LibraryIndexWrite, NonFiniteValuesAreWrittenAsZero) {
    LibraryIndex library;
    library.folder = "/a";
    LibraryFile file = FullRecord(2);
    // Quiet NaN and both infinities, in columns 11, 18 and 2. The reader turns such tokens into 0
    // as well, so writing "0" leaves the file with the value a reload would give anyway.
    file.weight = std::numeric_limits<float>::quiet_NaN();
    file.rmsDb = -std::numeric_limits<float>::infinity();
    file.duration = std::numeric_limits<float>::infinity();
    library.files.push_back(file);
    std::string text;
    ASSERT_TRUE(BuildLibraryIndexText(library, text));
    const std::vector<std::string> columns = Split(Lines(text).back());
    EXPECT_EQ(columns[2], "0");
    EXPECT_EQ(columns[11], "0");
    EXPECT_EQ(columns[18], "0");
}

TEST(LibraryIndexWrite, EveryFloatReadsBackExactly) {
    LibraryIndex library;
    library.folder = "/a";
    // A fixed seed, so a failing run repeats with the same numbers.
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_real_distribution<float> wide(-1.0e6f, 1.0e6f);
    for (int i = 0; i < 500; ++i) {
        LibraryFile file = FullRecord(i);
        // `wide` scaled by 1e-3 is within 1000 of zero, so the duration lies between about -400
        // and 1600. The later fields reach down to about 1e-30, where a fixed number of decimals
        // would write 0.
        file.duration = wide(random) * 1e-3f + 600.0f;
        file.bandEnergy = {unit(random), unit(random), unit(random), unit(random), unit(random)};
        file.weight = unit(random);
        file.crestDb = wide(random);
        file.rmsDb = -unit(random) * 100.0f;
        file.spectralFlux = unit(random) * 1e-7f;
        file.pitchHz = 20.0f + unit(random) * 10000.0f;
        file.attackSeconds = unit(random) * 1e-30f;
        library.files.push_back(file);
    }
    // A whole number of seven digits: a format with six significant digits would give 1.23457e+06
    // and lose the last one.
    library.files[0].crestDb = 1234567.0f;
    TempDir dir;
    const std::string path = dir / "Exact.qvlib";
    ASSERT_TRUE(WriteLibraryIndex(library, path));
    EXPECT_EQ(Split(Lines(Slurp(path))[3])[14], "1234567");
    const LibraryIndex back = ReadOrFail(path);
    ASSERT_EQ(back.files.size(), library.files.size());
    for (size_t i = 0; i < back.files.size(); ++i) ExpectSameRecord(back.files[i], library.files[i]);
}

TEST(LibraryIndexWrite, SiblingsOneFrameApartStayApartAfterAReload) {
    // At 12.5 s a float tells frames apart; at ten minutes only the frame count does.
    struct Pair {
        float duration;
        int64_t leftFrames;
        int64_t rightFrames;
        float rightDuration;
        bool grouped;
    };
    // One frame at 48000 Hz lasts about 0.0000208 s. Floats near 12.5 are about 0.00000095 apart,
    // so the two durations differ. Near 600 they are about 0.000061 apart, so 28800001 / 48000 =
    // 600.0000208 rounds back to 600.0 and the durations are equal. The last two rows therefore
    // have the same durations and differ only in their frame counts.
    const Pair pairs[] = {{12.5f, 0, 0, 12.5f + 1.0f / 48000.0f, false},
                          {600.0f, 28800000, 28800001, 600.0f, false},
                          {600.0f, 28800001, 28800001, 600.0f, true}};
    for (const Pair& pair : pairs) {
        LibraryIndex library;
        library.folder = "/amb";
        for (int side = 0; side < 2; ++side) {
            LibraryFile file;
            file.path = side == 0 ? "/amb/Amb_L.wav" : "/amb/Amb_R.wav";
            file.stem = side == 0 ? "Amb_L" : "Amb_R";
            file.channels = 1;
            file.sampleRate = 48000.0f;
            file.duration = side == 0 ? pair.duration : pair.rightDuration;
            // In the first row both counts are 0, which leaves the durations to tell the files
            // apart. In the others the count decides.
            file.frameCount = side == 0 ? pair.leftFrames : pair.rightFrames;
            library.files.push_back(file);
        }
        // Grouped once before writing, to show that a reload comes to the same answer as the
        // records in memory.
        GroupMultiMonoSiblings(library);
        EXPECT_EQ(library.files[0].groupId != 0, pair.grouped) << pair.duration << " in memory";
        TempDir dir;
        ASSERT_TRUE(WriteLibraryIndex(library, dir / "Amb.qvlib"));
        const LibraryIndex back = ReadOrFail(dir / "Amb.qvlib");
        ASSERT_EQ(back.files.size(), 2u);
        EXPECT_EQ(back.files[0].groupId != 0, pair.grouped) << pair.duration << " after a reload";
        EXPECT_EQ(back.files[0].duration, library.files[0].duration);
        EXPECT_EQ(back.files[1].duration, library.files[1].duration);
        // Skipped when the counts were 0, because reading derives a count from duration and rate
        // and so gives back something other than 0.
        if (pair.leftFrames > 0) {
            EXPECT_EQ(back.files[0].frameCount, pair.leftFrames);
            EXPECT_EQ(back.files[1].frameCount, pair.rightFrames);
        }
    }
}

// [SECTION] Paths and refused libraries

struct NameCase {
    // A std::string rather than a C string, because one case holds a zero byte.
    std::string name;
    bool valid;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class IndexPaths : public testing::TestWithParam<NameCase> {};

TEST_P(IndexPaths, StayInsideTheIndexFolder) {
    const std::string path = LibraryIndexPath("/data/Quorvane", GetParam().name);
    // A refused name gives an empty path, and WriteLibraryIndex returns false for an empty path.
    // An empty folder is refused too, or the result would be a path from the root.
    EXPECT_EQ(path, GetParam().valid ? "/data/Quorvane/" + GetParam().name + ".qvlib" : "");
    EXPECT_EQ(LibraryIndexPath("", GetParam().name), "");
}

// Only the exact names "." and ".." are refused, so ".hidden" and "..x" pass. The length limit
// lies between 200 and 201 bytes. Separators and control characters, 0x7F among them, are refused
// anywhere in the name. The zero-byte case passes its length of 5 because the constructor without
// one would stop at "nul".
INSTANTIATE_TEST_SUITE_P(Table, IndexPaths,
                         testing::Values(NameCase{"Foley", true}, NameCase{"My Library (2)", true},
                                         NameCase{"\xC3\x89t\xC3\xA9", true}, NameCase{".hidden", true},
                                         NameCase{"..x", true}, NameCase{std::string(200, 'a'), true},
                                         NameCase{std::string(201, 'a'), false}, NameCase{"", false},
                                         NameCase{".", false}, NameCase{"..", false}, NameCase{"/", false},
                                         NameCase{"../escape", false}, NameCase{"a/b", false},
                                         NameCase{"line\nfeed", false}, NameCase{"tab\t", false},
                                         NameCase{std::string("nul\0x", 5), false}, NameCase{"del\x7F", false}));

TEST(LibraryIndexWrite, RefusesLineBreaksInRawHeaderValues) {
    TempDir dir;
    const std::string path = dir.Write("Lib.qvlib", "old contents");
    // Takes the library by value, so the record added here does not reach the caller's copy.
    const auto refused = [&](LibraryIndex library) {
        library.files.push_back(FullRecord(1));
        EXPECT_FALSE(WriteLibraryIndex(library, path));
        EXPECT_EQ(Slurp(path), "old contents");
    };
    LibraryIndex library;
    library.folder = "/sfx/a";
    // Written as it stands, the second name would end its header line early and "/x/y.wav" would
    // become a record.
    library.previousNames = {"fine", "forged\n/x/y.wav"};
    refused(library);
    library.previousNames = {"fine"};
    library.files.push_back(FullRecord(2));
    // The same library with only the offending name gone is written, which shows that the name was
    // the reason for the refusal.
    EXPECT_TRUE(WriteLibraryIndex(library, path));
    EXPECT_FALSE(WriteLibraryIndex(library, ""));
}

TEST(LibraryIndexWrite, RecordsThatCouldNotBeReadBackAreLeftOut) {
    LibraryIndex library;
    library.folder = "/a";
    LibraryFile empty;
    LibraryFile hash = FullRecord(1);
    // A path that begins with '#' would be read back as a header line, here even as a second
    // folder. Like the record with no path, it is left out on writing rather than failing the
    // whole write.
    hash.path = "# folder: /forged";
    library.files = {FullRecord(0), empty, hash, FullRecord(2)};
    TempDir dir;
    ASSERT_TRUE(WriteLibraryIndex(library, dir / "L.qvlib"));
    const std::string text = Slurp(dir / "L.qvlib");
    // The count is that of the records written, 2 of 4, and not the size of the vector.
    EXPECT_NE(text.find("# files: 2\n"), std::string::npos);
    const LibraryIndex back = ReadOrFail(dir / "L.qvlib");
    EXPECT_EQ(back.folder, "/a");
    ASSERT_EQ(back.files.size(), 2u);
    EXPECT_EQ(back.files[1].path, FullRecord(2).path);
}

// A library large enough to be formatted on several threads is written exactly as its records are one by
// one, in order, with the unwritable ones left out wherever they fall (the first and last of a run
// included), and reads back whole.
TEST(LibraryIndexWrite, ALargeLibraryIsTheRecordsInOrder) {
    LibraryIndex library;
    library.folder = "/large";
    library.previousNames = {"Old"};
    const int records = 20000;
    for (int i = 0; i < records; ++i) {
        LibraryFile file = FullRecord(i);
        // The empty paths fall at the very start, on both sides of the step from 2047 to 2048, and
        // every 997 records elsewhere. The last record, 19999, keeps its path, and the end of the
        // test relies on that.
        if (i == 0 || i == 2047 || i == 2048 || i % 997 == 0) file.path.clear();
        if (i % 13 == 0) file.description = "tab\there";
        // Division by 7 gives long decimals, so the lines vary in length and a misplaced chunk
        // would not match by chance.
        file.weight = static_cast<float>(i) / 7.0f;
        library.files.push_back(std::move(file));
    }
    // Runs of a few hundred records are formatted on the calling thread alone.
    std::string expected;
    size_t written = 0;
    for (size_t begin = 0; begin < library.files.size(); begin += 500) {
        LibraryIndex run;
        run.folder = "/x";
        run.files.assign(library.files.begin() + static_cast<std::ptrdiff_t>(begin),
                         library.files.begin() + static_cast<std::ptrdiff_t>(std::min(begin + 500, library.files.size())));
        for (const LibraryFile& file : run.files) written += file.path.empty() ? 0 : 1;
        std::string text;
        ASSERT_TRUE(BuildLibraryIndexText(run, text));
        // The record paths here begin with '/', and no header line does, so the first "\n/" is the
        // end of the header. The run's own folder "/x" is cut away with it. A run without any
        // written record would find nothing and add nothing.
        const size_t firstRecord = text.find("\n/");
        if (firstRecord != std::string::npos) expected += text.substr(firstRecord + 1);
    }
    LibraryIndex header;
    header.folder = library.folder;
    header.previousNames = library.previousNames;
    std::string headerText;
    ASSERT_TRUE(BuildLibraryIndexText(header, headerText));
    // "# files: 0" is 10 characters long. The header was built from a library without files, so
    // its count is replaced by the number of records with a path.
    headerText.replace(headerText.find("# files: 0"), 10, "# files: " + std::to_string(written));

    TempDir dir;
    ASSERT_TRUE(WriteLibraryIndex(library, dir / "Large.qvlib"));
    const std::string text = Slurp(dir / "Large.qvlib");
    // EXPECT_TRUE on the comparison rather than EXPECT_EQ, which would print both texts, several
    // megabytes each, on a failure.
    EXPECT_TRUE(text == headerText + expected) << "the written text differs from the records one by one";
    std::string built;
    ASSERT_TRUE(BuildLibraryIndexText(library, built));
    EXPECT_TRUE(built == text);
    const LibraryIndex back = ReadOrFail(dir / "Large.qvlib");
    ASSERT_EQ(back.files.size(), written);
    EXPECT_EQ(back.files.back().path, library.files.back().path);
}

// A large index is parsed a piece at a time by several threads; the records come back in file order with
// the lines without a path left out and the lines cut short read as far as they go, wherever they fall,
// including across the pieces' edges, and a header line between records still counts.
TEST(LibraryIndexRead, ALargeIndexReadsBackInOrderWithoutItsDamagedLines) {
    LibraryIndex library;
    library.folder = "/large";
    // Identities of this test's own, registered across the pieces as one record after another would be:
    // a record of the last piece with the content of one of the first becomes its alias, and an id met
    // again there keeps its first path and learns the second.
    for (int i = 0; i < 40000; ++i) {
        LibraryFile file = FullRecord(i);
        char id[17];
        // The prefix "c1" and 14 hex digits make a 16-digit id. The content hashes carry the same
        // prefix in their top byte, which keeps both apart from what other tests put in the shared
        // cache.
        std::snprintf(id, sizeof(id), "c1%014x", i);
        file.fileId = id;
        file.contentHash = 0xC100000000000000ull + static_cast<uint64_t>(i);
        library.files.push_back(std::move(file));
    }
    // Hash and size together mark the same content, so both are copied; the id stays different.
    // Record 39995 is the opposite case: it takes over an id and keeps its own content.
    library.files[39990].contentHash = library.files[5].contentHash;
    library.files[39990].fileSize = library.files[5].fileSize;
    library.files[39995].fileId = library.files[10].fileId;
    std::string text;
    ASSERT_TRUE(BuildLibraryIndexText(library, text));
    ASSERT_GT(text.size(), size_t{9} << 20) << "the fixture must span more than one read piece";

    // Damage every 1,000th record line (no path, which leaves it out, or cut short after its path, which
    // reads as a record of that path alone) and put a header line in the middle.
    std::vector<std::string> expected;
    std::vector<char> cutShort;
    std::string damaged;
    size_t at = 0;
    int record = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.front() != '#') {
            if (record == 20000) damaged += "# previousName: Middle\n";
            const bool damage = record % 1000 == 999;
            if (damage && record % 2000 == 999) {
                line = "\t" + line;
            } else {
                // Keeps the path and the tab after it, so the line has a second column, which is
                // empty.
                if (damage) line = line.substr(0, line.find('\t') + 1);
                expected.push_back(library.files[static_cast<size_t>(record)].path);
                cutShort.push_back(damage ? 1 : 0);
            }
            // One line in seven ends in "\r\n" and the others in "\n", so the line ending has to
            // be judged for each line.
            if (record % 7 == 0) line += '\r';
            ++record;
        }
        damaged += line + "\n";
    }
    TempDir dir;
    const std::string path = dir / "Large.qvlib";
    {
        // The block closes the stream, and with it flushes the file, before the index is read.
        std::ofstream out(path, std::ios::binary);
        out << damaged;
    }
    const LibraryIndex back = ReadOrFail(path);
    ASSERT_EQ(back.files.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // ASSERT inside the loop, because one record out of place would make all the later ones
        // fail too.
        ASSERT_EQ(back.files[i].path, expected[i]) << "record " << i;
        // A line cut after its path has no other column: zeros, defaults and empty texts.
        ASSERT_EQ(back.files[i].fileId.empty(), cutShort[i] != 0) << "record " << i;
        ASSERT_EQ(back.files[i].sampleRate, cutShort[i] ? 0.0f : 48000.0f) << "record " << i;
        ASSERT_EQ(back.files[i].layoutCode, cutShort[i] ? -1 : 2) << "record " << i;
        ASSERT_EQ(back.files[i].keywords, cutShort[i] ? "" : "metal door") << "record " << i;
    }
    EXPECT_EQ(back.previousNames, std::vector<std::string>{"Middle"});
    EXPECT_EQ(cutShort.back(), 1) << "the last line, cut short, is the last record";

    FileIdentityCache& cache = GetFileIdentityCache();
    // Held until the end of the test, since `first` and `again` refer into the map and must not be
    // changed by anyone else meanwhile.
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Shows that the order of the file decides, not the order in which the threads finish: record
    // 5 comes first and keeps its entry, and the id of 39990 leads to it.
    EXPECT_EQ(CanonicalFileId(cache, library.files[39990].fileId), library.files[5].fileId);
    const FileIdentityEntry& first = cache.entries.at(library.files[5].fileId);
    EXPECT_EQ(first.path, library.files[5].path);
    EXPECT_NE(std::find(first.knownPaths.begin(), first.knownPaths.end(), library.files[39990].path),
              first.knownPaths.end());
    const FileIdentityEntry& again = cache.entries.at(library.files[10].fileId);
    EXPECT_EQ(again.path, library.files[10].path);
    EXPECT_NE(std::find(again.knownPaths.begin(), again.knownPaths.end(), library.files[39995].path),
              again.knownPaths.end());
    // Every other record read is an entry of its own at its path; the damaged ones are not registered.
    for (int i = 0; i < 40000; i += 13) {
        const LibraryFile& file = library.files[static_cast<size_t>(i)];
        if (i == 39990 || i == 39995) continue;
        const auto entry = cache.entries.find(file.fileId);
        // Both kinds of damaged line are covered: the dropped one gives no record, and the one cut
        // short has no id to register.
        if (i % 1000 == 999) {
            EXPECT_EQ(entry, cache.entries.end()) << i;
            continue;
        }
        ASSERT_NE(entry, cache.entries.end()) << i;
        EXPECT_EQ(entry->second.path, file.path) << i;
        EXPECT_EQ(entry->second.contentHash, file.contentHash) << i;
    }
}

// The files line only decides the room made before reading: a count far too small (the records then move
// while their identities are being registered) or absurdly large reads every record and registers each.
TEST(LibraryIndexRead, AWrongFilesCountReadsEveryRecord) {
    struct Case {
        const char* name;
        const char* filesLine;  // replaces the written one; empty: none
        // Each case needs ids and content of its own; with shared ones, the entries left by an
        // earlier case would satisfy the checks of a later one.
        unsigned idPrefix;
    };
    const Case cases[] = {
        {"too small", "# files: 3", 0xd1},
        {"absurdly large", "# files: 99999999999999999", 0xd2},
        {"missing", "", 0xd4},
    };
    constexpr int kRecords = 9000;  // enough for the reading to register on a thread of its own
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryIndex library;
        library.folder = "/counted";
        for (int i = 0; i < kRecords; ++i) {
            LibraryFile file = FullRecord(i);
            char id[17];
            std::snprintf(id, sizeof(id), "%02x%014x", c.idPrefix, i);
            file.fileId = id;
            // The prefix goes into the top byte and i + 1 into the low ones, so no two records
            // over all the cases share a content hash.
            file.contentHash = (uint64_t{c.idPrefix} << 56) + static_cast<uint64_t>(i) + 1;
            library.files.push_back(std::move(file));
        }
        std::string text;
        ASSERT_TRUE(BuildLibraryIndexText(library, text));
        const size_t line = text.find("# files: ");
        ASSERT_NE(line, std::string::npos);
        const size_t end = text.find('\n', line);
        // Replaces the line together with its line break. For the empty case the replacement is
        // empty too, so the line disappears and leaves no blank one behind.
        text.replace(line, end + 1 - line, *c.filesLine ? std::string(c.filesLine) + "\n" : std::string());
        TempDir dir;
        const std::string path = dir / "Counted.qvlib";
        {
            std::ofstream out(path, std::ios::binary);
            out << text;
        }
        const LibraryIndex back = ReadOrFail(path);
        ASSERT_EQ(back.files.size(), library.files.size());
        EXPECT_EQ(back.folder, "/counted");
        FileIdentityCache& cache = GetFileIdentityCache();
        std::lock_guard<std::mutex> lock(cache.mutex);
        // Steps of 7 keep the lookups few; the size check above covers the number of records as a
        // whole.
        for (int i = 0; i < kRecords; i += 7) {
            const LibraryFile& file = library.files[static_cast<size_t>(i)];
            ASSERT_EQ(back.files[static_cast<size_t>(i)].path, file.path) << i;
            const auto entry = cache.entries.find(file.fileId);
            ASSERT_NE(entry, cache.entries.end()) << i;
            EXPECT_EQ(entry->second.path, file.path) << i;
        }
    }
}

// A large index groups its siblings on reading exactly as grouping the records read afterwards would,
// whether its records stay where they were parsed or move: lines left out, or too little room made.
TEST(LibraryIndexRead, ALargeIndexGroupsItsSiblingsAsTheRecordsRead) {
    struct Case {
        const char* name;
        bool damage;          // every 500th record line without its path
        const char* filesLine;
    };
    const Case cases[] = {
        {"whole", false, nullptr},
        {"damaged lines", true, nullptr},
        {"too little room", false, "# files: 3"},
    };
    static const char* const kChannels[] = {"L", "R", "C", "LFE"};
    constexpr int kRecords = 9000;  // more than one thread parses
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryIndex library;
        library.folder = "/siblings";
        for (int i = 0; i < kRecords; ++i) {
            LibraryFile file = FullRecord(i);
            file.description.append(600, 'd');  // the file spans more than one read piece
            // Every third record keeps its FullRecord name, so the groups have gaps: records 0 to
            // 3 give L, R and LFE, 4 to 7 give L, C and LFE, and 8 to 11 only R and C. About two
            // thirds of the records are channel files.
            if (i % 3 != 2) {
                // Short stems (kept inside the string object itself) in groups of four, one channel each;
                // every 11th group has a member one frame longer and stays apart.
                const int group = i / 4;
                file.stem = "G" + std::to_string(group) + "_" + kChannels[i % 4];
                // The folder is derived from the group number, so all the members of a group share
                // one; 97 folders spread the groups over the library.
                file.path = "/siblings/f" + std::to_string(group % 97) + "/" + file.stem + ".wav";
                file.channels = 1;
                // 96000 frames are 2 s at 48000 Hz. One frame more is about 2.0000208 s, which a
                // float still tells apart at this length, so duration and frame count agree with
                // each other.
                file.frameCount = 96000 + (group % 11 == 0 && i % 4 == 3 ? 1 : 0);
                file.duration = static_cast<float>(static_cast<double>(file.frameCount) / 48000.0);
            }
            library.files.push_back(std::move(file));
        }
        std::string text;
        ASSERT_TRUE(BuildLibraryIndexText(library, text));
        // The long descriptions bring the text over 5 MiB, beyond one piece of 4 MiB.
        ASSERT_GT(text.size(), size_t{5} << 20);
        if (c.filesLine != nullptr) {
            const size_t line = text.find("# files: ");
            text.replace(line, text.find('\n', line) - line, c.filesLine);
        }
        if (c.damage) {
            std::string damaged;
            int record = 0;
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                std::string line = text.substr(at, end - at);
                at = end + 1;
                // The count moves on only for record lines, because && skips record++ when the
                // line starts with '#'. Cutting at the first tab removes the path and leaves the
                // tab, so the record is dropped. Of 9,000 records 18 go and 8,982 remain.
                if (line.front() != '#' && record++ % 500 == 499) line = line.substr(line.find('\t'));
                damaged += line + "\n";
            }
            text = damaged;
        }
        TempDir dir;
        const std::string path = dir / "Siblings.qvlib";
        {
            std::ofstream out(path, std::ios::binary);
            out << text;
        }
        const LibraryIndex back = ReadOrFail(path);
        ASSERT_EQ(back.files.size(), c.damage ? kRecords - kRecords / 500 : kRecords);
        // A copy of what was read is grouped afresh and compared. The check needs no table of
        // expected groups: both ways have to agree for each record, including those that lost a
        // sibling to a damaged line.
        LibraryIndex regrouped = back;
        GroupMultiMonoSiblings(regrouped);
        size_t grouped = 0;
        for (size_t i = 0; i < back.files.size(); ++i) {
            ASSERT_EQ(back.files[i].groupId, regrouped.files[i].groupId) << back.files[i].path;
            ASSERT_EQ(back.files[i].groupChannel, regrouped.files[i].groupChannel) << back.files[i].path;
            if (back.files[i].groupId != 0) ++grouped;
        }
        // Without these two limits the comparison would also pass if nothing were grouped at all.
        // The channel files are about two thirds of the records, and the groups with a longer
        // member stay apart, so the number has to lie in between.
        EXPECT_GT(grouped, back.files.size() / 3);
        EXPECT_LT(grouped, back.files.size() * 2 / 3);
    }
}

// Records read together register as each would alone: a later record with the content of an earlier one
// becomes its alias, and an id met twice keeps its first path and learns the second.
TEST(LibraryIndexRead, RecordsOfOneReadRegisterInFileOrder) {
    TempDir dir;
    LibraryIndex library;
    library.folder = "/reg";
    LibraryFile first = FullRecord(1);
    first.fileId = "b0b0b0b0b0b0b001";
    first.path = dir / "first.wav";
    first.contentHash = 0x5151515151515151ull;
    LibraryFile copy = FullRecord(2);
    copy.fileId = "b0b0b0b0b0b0b002";
    copy.path = dir / "copy.wav";
    // Same hash and same size under a different id, which makes it the alias.
    copy.contentHash = first.contentHash;
    copy.fileSize = first.fileSize;
    LibraryFile again = FullRecord(3);
    // The same id and the same content at another path: one file met twice.
    again.fileId = first.fileId;
    again.path = dir / "again.wav";
    again.contentHash = first.contentHash;
    again.fileSize = first.fileSize;
    library.files = {first, copy, again};
    ASSERT_TRUE(WriteLibraryIndex(library, dir / "Reg2.qvlib"));
    ReadOrFail(dir / "Reg2.qvlib");
    FileIdentityCache& cache = GetFileIdentityCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    EXPECT_EQ(CanonicalFileId(cache, "b0b0b0b0b0b0b002"), "b0b0b0b0b0b0b001");
    // The alias has no entry of its own; its path is kept among the known paths of the first
    // entry.
    EXPECT_EQ(cache.entries.count("b0b0b0b0b0b0b002"), 0u);
    const FileIdentityEntry& entry = cache.entries.at("b0b0b0b0b0b0b001");
    EXPECT_EQ(entry.path, first.path);
    EXPECT_NE(std::find(entry.knownPaths.begin(), entry.knownPaths.end(), copy.path), entry.knownPaths.end());
    EXPECT_NE(std::find(entry.knownPaths.begin(), entry.knownPaths.end(), again.path), entry.knownPaths.end());
}

// [SECTION] Failed and interrupted writes

LibraryIndex LargeLibrary(int records, int variant) {
    LibraryIndex library;
    // The two variants differ only in one digit of the folder and one of each description, so
    // their texts have the same length. A mixture of the two could not be told by its size, only
    // by comparing the bytes.
    library.folder = "/variant/" + std::to_string(variant);
    library.files.reserve(static_cast<size_t>(records));
    for (int i = 0; i < records; ++i) {
        LibraryFile file = FullRecord(i);
        file.description = "variant " + std::to_string(variant);
        library.files.push_back(std::move(file));
    }
    return library;
}

// Names only, in whatever order the system gives them. Callers compare the whole list just when a
// single entry is expected.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(LibraryIndexWrite, AWriteCutShortByTheFileSizeLimitKeepsTheOldFile) {
    TempDir dir;
    const std::string path = dir / "Big.qvlib";
    ASSERT_TRUE(WriteLibraryIndex(LargeLibrary(3, 0), path));
    const std::string before = Slurp(path);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    // Going over the file size limit raises SIGXFSZ, which by default ends the process. Once it is
    // ignored, the write call fails with an error instead, and that is the path being tested.
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit small = saved;
    // Lowers the soft limit only, so the old value can be set again without special rights. With
    // 2,000 records, the ids, hashes and tabs alone take well over 64 KiB, so the write must hit
    // the limit.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = WriteLibraryIndex(LargeLibrary(2000, 1), path);
    // Limit and signal handling are put back before the checks, so the checks, the report and
    // later tests are not held to 64 KiB.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(written);
    EXPECT_EQ(Slurp(path), before);
    // The list has to be exactly the index: a failed write may leave neither a damaged index nor
    // its temporary file.
    EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"Big.qvlib"}) << "the temporary file was not removed";
}

constexpr int kKillRecords = 20000;

// ThreadSanitizer's runtime runs a thread of its own once the program has started one (and makes fork
// safe around it).
#ifdef QV_TSAN
constexpr size_t kRuntimeThreads = 1;
#else
constexpr size_t kRuntimeThreads = 0;
#endif

// On Linux /proc/self/task has one entry for each thread of the process.
size_t ThreadCount() {
    size_t threads = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++threads;
    }
    return threads;
}

// A child process that rewrites the index in a loop, alternating the two libraries, until it is killed.
pid_t StartWriter(const std::string& path, const LibraryIndex (&variants)[2]) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (unsigned i = 0;; ++i) WriteLibraryIndex(variants[i % 2], path);
    }
    return pid;
}

// Looks for ".tmp" anywhere in a name, which is how a write in progress is seen from outside.
bool HasTemporary(const std::string& folder) {
    for (const std::string& name : FolderEntries(folder)) {
        if (name.find(".tmp") != std::string::npos) return true;
    }
    return false;
}

TEST(LibraryIndexWrite, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewLibrary) {
    TempDir dir;
    const std::string path = dir / "Killed.qvlib";
    const LibraryIndex variants[2] = {LargeLibrary(kKillRecords, 0), LargeLibrary(kKillRecords, 1)};
    std::string texts[2];
    ASSERT_TRUE(BuildLibraryIndexText(variants[0], texts[0]));
    ASSERT_TRUE(BuildLibraryIndexText(variants[1], texts[1]));
    // Writes the other variant first, so the timed write replaces an existing file just as the
    // child's writes do.
    ASSERT_TRUE(WriteLibraryIndex(variants[1], path));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WriteLibraryIndex(variants[0], path));
    const auto oneWrite = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    // The child is forked from this process, which must have no other thread that could hold a lock.
    ASSERT_LE(ThreadCount(), 1u + kRuntimeThreads);
    std::mt19937 random(20261214);
    int killsDuringAWrite = 0;
    int leftTemporaries = 0;
    int seen[2] = {0, 0};
    const int kills = 30;
    for (int k = 0; k < kills; ++k) {
        const pid_t child = StartWriter(path, variants);
        ASSERT_GT(child, 0);
        if (k % 2 == 0) {
            // Any moment of the loop, up to about two writes in.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (2 * oneWrite.count() + 1)));
        } else {
            // While a temporary file is being written (or as soon after as can be seen).
            const auto until = std::chrono::steady_clock::now() + oneWrite * 8;
            // Odd rounds poll without sleeping, since the temporary file exists only for a short
            // time. The limit of eight writes keeps the loop from running on if none is ever seen.
            while (!HasTemporary(dir) && std::chrono::steady_clock::now() < until) {
            }
            killsDuringAWrite += HasTemporary(dir) ? 1 : 0;
        }
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        // Collects the child, so it is certain to have ended before the file is read and no
        // finished process is left behind.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";

        // The file is one of the two complete texts, byte for byte...
        const std::string bytes = Slurp(path);
        // -1 stands for bytes that are neither text, which is the failure this test looks for.
        // Before the first round the file already holds texts[0].
        const int variant = bytes == texts[0] ? 0 : (bytes == texts[1] ? 1 : -1);
        ASSERT_GE(variant, 0) << "kill " << k << " left " << bytes.size() << " bytes of another text";
        ++seen[variant];
        // ...and reads as that library (read in full for some kills: it is slow in a checked build).
        if (k % 5 == 0) {
            LibraryIndex library;
            ASSERT_TRUE(ReadLibraryIndex(path, library));
            EXPECT_EQ(library.folder, variants[variant].folder);
            ASSERT_EQ(library.files.size(), static_cast<size_t>(kKillRecords));
            ExpectSameRecord(library.files.back(), variants[variant].files.back());
        }
        // Whatever the kill left beside it, only the index itself is loaded.
        if (HasTemporary(dir) && ++leftTemporaries <= 2) {
            LibraryManager manager;
            manager.indexDir = dir;
            LoadLibraryIndexes(manager);
            ASSERT_EQ(manager.libraries.size(), 1u);
            EXPECT_EQ(manager.libraries[0].name, "Killed");
        }
        // Clears the leftovers, so that a temporary file seen in the next round is that round's
        // own. The names were collected beforehand, so removing files does not disturb the
        // iteration.
        for (const std::string& name : FolderEntries(dir)) {
            if (name != "Killed.qvlib") std::filesystem::remove(dir / name);
        }
    }
    // The rounds prove little unless some kills really fell within a write, so at least one of
    // them and at least one leftover file are required.
    EXPECT_GT(killsDuringAWrite, 0) << "no kill landed while a temporary file existed";
    EXPECT_GT(leftTemporaries, 0);
    EXPECT_GT(seen[0] + seen[1], 0);
    // How often each variant was found depends on timing, so it is recorded in the test report and
    // not checked.
    RecordProperty("old", seen[0]);
    RecordProperty("new", seen[1]);
}

}  // namespace

// An index folder that cannot be made (a read-only home): the message names the read-only file system,
// not the missing folder the write then meets.
TEST(LibraryIndexWrite, AReadOnlyHomeIsNamedAsTheCause) {
    TempDir home;
    ASSERT_FALSE(home.path().empty());
    // The callback returns its findings as one string, with the three parts separated by '|', and
    // the comparison is made afterwards on run.report. A mismatch in any part then shows the whole
    // picture at once.
    const SmallDiskRun run = RunOnReadOnlyDisk(home.path(), [&] {
        LibraryManager manager;
        manager.indexDir = home / ".local/share/Quorvane";
        LibraryIndex library;
        library.name = "Demo Impacts";
        library.folder = home / "Sounds/Impacts";
        library.files.push_back(FullRecord(1));
        // Two calls are compared: the managed one puts a message for the user, naming the library,
        // in manager.indexWriteError; the direct one gives only the system's reason through its
        // last argument. Both have to name the same cause.
        const bool written = WriteManagedLibraryIndex(manager, library);
        std::string reason;
        WriteLibraryIndex(library, LibraryIndexPath(manager.indexDir, library.name), &reason);
        return std::string(written ? "written" : "failed") + "|" + manager.indexWriteError + "|" + reason;
    });
    // Mounting needs rights that not every machine gives, so the test is skipped there instead of
    // failing.
    if (!run.mounted) GTEST_SKIP() << "no read-only tmpfs can be mounted here";
    EXPECT_EQ(run.report, "failed|Couldn't write the index of \"Demo Impacts\": Read-only file system \xE2\x80\x94 the "
                          "library is kept until you quit|Read-only file system");
}

// A library folder named with a line break is written escaped on a header line of its own and read back
// byte for byte; a plain folder line of an older file is still taken as it stands, backslashes and all.
TEST(LibraryIndexWrite, AFolderWithALineBreakIsKeptEscaped) {
    TempDir dir;
    // A line feed or a carriage return switches to the escaped line, and then tabs and backslashes
    // in the name are escaped too. Without a line break the name is written raw: "/sfx/plain\n"
    // with a literal backslash and 'n' stays as it is, and the reader must not unescape it, or it
    // would become a line break.
    const struct {
        std::string folder;
        const char* line;  // the folder's header line as written
    } cases[] = {
        {"/sfx/a\n# savedPalette: 1", "# escapedFolder: /sfx/a\\n# savedPalette: 1\n"},
        {"/sfx/a\rb", "# escapedFolder: /sfx/a\\rb\n"},
        {"/sfx/back\\slash\nand\ttab", "# escapedFolder: /sfx/back\\\\slash\\nand\\ttab\n"},
        {"/sfx/plain\\n", "# folder: /sfx/plain\\n\n"},
        {"/sfx/tab\tonly", "# folder: /sfx/tab\tonly\n"},
    };
    for (const auto& c : cases) {
        LibraryIndex library;
        library.folder = c.folder;
        library.files = {FullRecord(1), FullRecord(2)};
        // The record's path carries the folder's line break as well, so folder and path, which are
        // written by different rules, must both return the same bytes.
        library.files[1].path = c.folder + "/rain 01.wav";
        ASSERT_TRUE(WriteLibraryIndex(library, dir / "Lib.qvlib")) << c.line;
        const std::string text = Slurp(dir / "Lib.qvlib");
        // The leading line break ties the match to the start of a line, so the text is not found
        // in the middle of another one.
        EXPECT_NE(text.find(std::string("\n") + c.line), std::string::npos) << text;
        const LibraryIndex back = ReadOrFail(dir / "Lib.qvlib");
        EXPECT_EQ(back.folder, c.folder) << c.line;
        // In the first case the folder name contains "# savedPalette: 1" after a line break.
        // Written raw, it would be read as a header of its own and set this to 1.
        EXPECT_EQ(back.savedPalette, 0) << "nothing in the name becomes a header line";
        ASSERT_EQ(back.files.size(), 2u) << c.line;
        EXPECT_EQ(back.files[1].path, c.folder + "/rain 01.wav");
    }
}
