// The reasons a scan gives for the files it leaves out, from files made here byte by byte, and the
// summary and list lines the Library tab and the toast show.

#include "library/ScanSkips.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "library/ToneFiles.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Appends the low `bytes` bytes of the value, least significant first, as RIFF stores numbers:
// 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00. At most 4 bytes may be asked for, since a shift
// by 32 bits or more is undefined.
void PutLE(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// Appends the same bytes in the opposite order, as AIFF stores them: 4096 in 4 bytes becomes 00 00
// 10 00.
void PutBE(std::string& out, uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A mono 16-bit 48 kHz WAVE file with format tag `tag` whose data chunk declares `declared` bytes and
// holds `held` of them.
std::string Wave(uint16_t tag, uint32_t declared, uint32_t held) {
    std::string fmt;
    PutLE(fmt, tag, 2);
    PutLE(fmt, 1, 2);
    PutLE(fmt, 48000, 4);
    PutLE(fmt, 96000, 4);
    PutLE(fmt, 2, 2);
    PutLE(fmt, 16, 2);
    std::string body = "WAVEfmt ";
    PutLE(body, static_cast<uint32_t>(fmt.size()), 4);
    body += fmt + "data";
    // The declared size is written as given, without regard to `held`, so a header can promise
    // sound that is not there: Wave(1, 96000, 0) claims one second and holds nothing.
    PutLE(body, declared, 4);
    body += std::string(held, '\0');
    std::string file = "RIFF";
    PutLE(file, static_cast<uint32_t>(body.size()), 4);
    return file + body;
}

// An AIFC file with the compression type `compression` and a little sound data.
std::string Aifc(const std::string& compression) {
    std::string comm;
    PutBE(comm, 1, 2);                                  // channels
    PutBE(comm, 4096, 4);                               // frames
    PutBE(comm, 16, 2);                                 // bits
    // The exponent field 0x400E less the bias 16383 is 15, and the mantissa's top 16 bits are
    // 48000 itself, with the binary point after the first bit. The length is given because the
    // string would otherwise stop at the first zero byte.
    comm += std::string("\x40\x0E\xBB\x80\0\0\0\0\0\0", 10);  // 48000 as an 80-bit float
    comm += compression;
    comm += std::string("\0\0", 2);                     // an empty name, padded
    std::string body = "AIFCCOMM";
    PutBE(body, static_cast<uint32_t>(comm.size()), 4);
    body += comm + "SSND";
    // The 8 covers the chunk's offset and block size fields; 8192 bytes are the 4096 declared
    // frames of 2 bytes.
    PutBE(body, 8 + 8192, 4);
    body += std::string(8 + 8192, '\0');
    std::string file = "FORM";
    PutBE(file, static_cast<uint32_t>(body.size()), 4);
    return file + body;
}

// A file that cannot be opened gives an empty string rather than an error, so a caller has to
// check the size before cutting pieces from the result.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ScanSkips, EachBrokenFileGetsItsReason) {
    TempDir dir;
    WriteTone(dir / "tone.wav", 440.0);
    const std::string tone = ReadBytes(dir / "tone.wav");
    ASSERT_GT(tone.size(), 100u);
    std::string noise(5000, '\0');
    // Fixed arithmetic in place of a random generator gives the same bytes in every run; byte 1 is
    // 2654435761 >> 11 = 1296111, cut to its low 8 bits, 0xEF.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 11);
    WriteTone(dir / "short.wav", 440.0, 100);
    fs::create_directories(dir / "folder.wav");

    // The files are written while this table is built, so they are in place before the loop
    // starts; gone.wav is only a path. Contents with zero bytes inside are given with their
    // length, or they would end at the first zero.
    const struct {
        std::string path;
        ScanSkipReason reason;
    } cases[] = {
        {dir.Write("empty.wav", ""), ScanSkipReason::Empty},
        {dir.Write("text.wav", "These are the notes of the session, not a sound.\n"), ScanSkipReason::NotSoundFile},
        {dir.Write("picture.wav", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16)), ScanSkipReason::NotSoundFile},
        {dir.Write("movie.wav", std::string("RIFF\x10\0\0\0AVI LIST", 16)), ScanSkipReason::NotSoundFile},
        {dir.Write("cut-header.wav", tone.substr(0, 30)), ScanSkipReason::Damaged},
        {dir.Write("riff-only.wav", std::string("RIFF\x24\0", 6)), ScanSkipReason::Damaged},
        {dir.Write("cut-data.wav", Wave(1, 96000, 0)), ScanSkipReason::Damaged},
        {dir.Write("no-frames.wav", Wave(1, 0, 0)), ScanSkipReason::Empty},
        {dir.Write("wma.wav", Wave(0x0161, 4096, 4096)), ScanSkipReason::UnsupportedEncoding},
        {dir.Write("alac.aif", Aifc("alac")), ScanSkipReason::UnsupportedEncoding},
        {dir.Write("noise.raw", noise), ScanSkipReason::UnsupportedEncoding},
        {dir.Write("take.wv", std::string("wvpk\x20\0\0\0", 8)), ScanSkipReason::UnsupportedEncoding},
        {dir / "short.wav", ScanSkipReason::TooShort},
        {dir / "gone.wav", ScanSkipReason::Unreadable},
        {dir / "folder.wav", ScanSkipReason::Unreadable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScanSkipReasonText(ClassifySkippedSoundFile(c.path)), std::string(ScanSkipReasonText(c.reason)))
            << fs::path(c.path).filename();
    }
}

TEST(ScanSkips, TheSummaryCountsByReasonAndTheLinesNameEachFile) {
    EXPECT_EQ(SkippedFilesSummary({}), "");
    EXPECT_EQ(SkippedFilesSummary({{"a.wav", ScanSkipReason::NotSoundFile, ""}}), "1 file skipped: 1 not a sound file");
    // The list is in mixed order, and the summary follows the order of reasons instead: b.wav and
    // e.wav, apart in the list, are counted together as 2 damaged.
    const std::vector<ScanSkippedFile> files = {
        {"b.wav", ScanSkipReason::Damaged, ""},        {"a.wav", ScanSkipReason::Empty, ""},
        {"c.wav", ScanSkipReason::NotSoundFile, ""},   {"d.wav", ScanSkipReason::NotSoundFile, ""},
        {"e.wav", ScanSkipReason::Damaged, ""},        {"f.raw", ScanSkipReason::UnsupportedEncoding, ""},
        {"g.wav", ScanSkipReason::TooShort, ""},       {"h.wav", ScanSkipReason::Unreadable, ""},
    };
    EXPECT_EQ(SkippedFilesSummary(files),
              "8 files skipped: 1 empty, 2 damaged, 2 not sound files, 1 in an unsupported encoding, 1 unreadable, "
              "1 too short");
    EXPECT_EQ(SkippedFileLine({"Rain/take 3.wav", ScanSkipReason::Empty, ""}), "Rain/take 3.wav \xE2\x80\x94 empty");
    // The line break in the name comes out as the four characters \x0A, so one file stays on one
    // line of the list.
    EXPECT_EQ(SkippedFileLine({"a\nb.wav", ScanSkipReason::Damaged, ""}), "a\\x0Ab.wav \xE2\x80\x94 damaged")
        << "a name is shown printable";
    // A file whose read failed says so with the system's cause, not as a file that is merely unreadable.
    EXPECT_EQ(SkippedFileLine({"Rain/take 4.wav", ScanSkipReason::Unreadable, "Input/output error"}),
              "Rain/take 4.wav \xE2\x80\x94 could not be read: Input/output error");
}

TEST(ScanSkips, AScanListsTheFilesItLeftOutByTheirPathBelowTheFolder) {
    TempDir dir;
    const std::string folder = dir / "Takes";
    WriteTone(folder + "/good.wav", 300.0);
    WriteTone(folder + "/sub/good.wav", 500.0);
    dir.Write("Takes/zero.wav", "");
    dir.Write("Takes/sub/notes.wav", "a text file under a sound file's name");
    dir.Write("Takes/cut.wav", Wave(1, 96000, 0));
    LibraryManager manager;
    // The index lies beside Takes and not in it, so what the scan writes there is not among the
    // files it finds.
    manager.indexDir = dir / "index";
    fs::create_directories(manager.indexDir);
    // Reports are numbered, and the checks below count from this value instead of assuming where
    // the numbering starts.
    const uint32_t endedBefore = LastScanReport(manager).serial;
    ASSERT_TRUE(StartLibraryScan(manager, folder, 1, -1, 0));
    // The scan runs on its own thread; the report, the list and the status text are read only
    // after it has ended.
    manager.scanThread.join();
    const ScanReport report = LastScanReport(manager);
    EXPECT_EQ(report.serial, endedBefore + 1);
    EXPECT_EQ(report.folderLabel, "Takes");
    // Two tones and three files that end up skipped: found counts both kinds, so 5 - 3 leaves the
    // 2 indexed files of the status text.
    EXPECT_EQ(report.found, 5u);
    EXPECT_TRUE(report.error.empty());
    const std::vector<ScanSkippedFile> skipped = ScanFailedFiles(manager);
    ASSERT_EQ(report.skipped.size(), skipped.size());
    std::vector<std::string> lines;
    for (const ScanSkippedFile& file : skipped) lines.push_back(SkippedFileLine(file));
    EXPECT_EQ(lines, (std::vector<std::string>{"cut.wav \xE2\x80\x94 damaged", "sub/notes.wav \xE2\x80\x94 not a sound file",
                                               "zero.wav \xE2\x80\x94 empty"}));
    EXPECT_EQ(SkippedFilesSummary(skipped), "3 files skipped: 1 empty, 1 damaged, 1 not a sound file");
    EXPECT_EQ(ScanStatusText(manager), "Done! 2 files indexed. (3 failed)");

    // A folder with no sound file names at all also ends with a report.
    fs::create_directories(dir / "Nothing");
    ASSERT_TRUE(StartLibraryScan(manager, dir / "Nothing", 1, -1, 0));
    manager.scanThread.join();
    const ScanReport empty = LastScanReport(manager);
    EXPECT_EQ(empty.serial, endedBefore + 2);
    EXPECT_EQ(empty.folderLabel, "Nothing");
    EXPECT_EQ(empty.found, 0u);
    EXPECT_TRUE(empty.skipped.empty());
}
