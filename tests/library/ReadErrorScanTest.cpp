// A library on a disk that fails part-way: a file whose reads fail with EIO is not measured from what came
// before the error. Its analysis fails with the cause, the scan keeps the file's earlier record and says
// which files could not be read, and a folder that cannot be opened at all says so.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "library/LibraryUpkeep.h"
#include "library/ScanSkips.h"
#include "library/SoundFileAnalysis.h"
#include "library/ToneFiles.h"
#include "support/ReadFaults.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kToneFrames = 2 * 48000;  // two seconds of 16-bit mono: 192,000 bytes of samples
constexpr int64_t kDataBytes = kToneFrames * 2;

int64_t FileBytes(const std::string& path) { return static_cast<int64_t>(fs::file_size(path)); }

// Where the disk fails, from the file's size: in the header, in the first analysis block, half-way, on the
// last byte.
struct FaultCase {
    const char* name;
    std::function<int64_t(int64_t bytes)> failAt;
};

const std::vector<FaultCase>& Faults() {
    static const std::vector<FaultCase> faults = {
        {"in the header", [](int64_t) { return int64_t{16}; }},
        {"in the first block", [](int64_t bytes) { return bytes - kDataBytes + 1000; }},
        {"half-way", [](int64_t bytes) { return bytes - kDataBytes / 2; }},
        {"on the last byte", [](int64_t bytes) { return bytes - 1; }},
    };
    return faults;
}

TEST(ReadErrorAnalysis, AFailedReadFailsTheAnalysisWithItsCause) {
    TempDir temp;
    int n = 0;
    for (const FaultCase& fault : Faults()) {
        const std::string path = temp / ("rain " + std::to_string(n++) + ".wav");
        WriteTone(path, 220.0, kToneFrames);
        ReadFaultScope scope;
        FailReadsAt(path, fault.failAt(FileBytes(path)));
        LibraryFile record;
        std::string failure = "not touched";
        EXPECT_FALSE(AnalyseSoundFile(path, &record, nullptr, &failure)) << fault.name;
        EXPECT_EQ(failure, "Input/output error") << fault.name;
        EXPECT_GT(FailedReadCount(), 0) << fault.name;
    }
    // A file that cannot be measured for what it holds is no read failure.
    const std::string tooShort = temp / "short.wav";
    WriteTone(tooShort, 440.0, 2047);
    LibraryFile record;
    std::string failure = "not touched";
    EXPECT_FALSE(AnalyseSoundFile(tooShort, &record, nullptr, &failure));
    EXPECT_EQ(failure, "");
}

TEST(ReadErrorAnalysis, ReadsThatComeAFewBytesAtATimeMeasureTheSame) {
    TempDir temp;
    const std::string plain = temp / "door plain.wav";
    WriteTone(plain, 330.0, kToneFrames);
    LibraryFile expected;
    ASSERT_TRUE(AnalyseSoundFile(plain, &expected, nullptr));
    int n = 0;
    for (const size_t bytes : {size_t{1}, size_t{5}, size_t{3000}}) {
        const std::string chopped = temp / ("door " + std::to_string(n++) + ".wav");
        fs::copy_file(plain, chopped);
        ReadFaultScope scope;
        ChopReads(chopped, bytes);
        LibraryFile record;
        std::string failure;
        ASSERT_TRUE(AnalyseSoundFile(chopped, &record, nullptr, &failure)) << bytes << " bytes a read";
        EXPECT_EQ(failure, "");
        EXPECT_EQ(record.frameCount, kToneFrames) << bytes << " bytes a read";
        EXPECT_EQ(record.duration, expected.duration);
        EXPECT_EQ(record.rmsDb, expected.rmsDb);
        EXPECT_EQ(record.bandEnergy, expected.bandEnergy);
        EXPECT_EQ(record.pitchHz, expected.pitchHz);
        EXPECT_EQ(record.contentHash, expected.contentHash);
    }
}

// A manager of its own with an index folder.
struct Scanner {
    explicit Scanner(const TempDir& temp) {
        manager.indexDir = temp / "index";
        fs::create_directories(manager.indexDir);
    }
    ~Scanner() {
        manager.scanning.store(0);
        if (manager.scanThread.joinable()) manager.scanThread.join();
    }
    void ScanAndWait(const std::string& folder) {
        ASSERT_TRUE(StartLibraryScan(manager, folder, 1, -1, 0));
        manager.scanThread.join();
    }
    std::map<std::string, LibraryFile> IndexRecords(const std::string& name) {
        LibraryIndex index;
        EXPECT_TRUE(ReadLibraryIndex(LibraryIndexPath(manager.indexDir, name), index)) << name;
        std::map<std::string, LibraryFile> records;
        for (LibraryFile& file : index.files) records[fs::path(file.path).filename().string()] = std::move(file);
        return records;
    }
    LibraryManager manager;
};

void Touch(const std::string& path) { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(30)); }

TEST(ReadErrorScan, FilesThatCannotBeReadKeepTheirRecordAndAreNamed) {
    TempDir temp;
    Scanner scanner(temp);
    const std::string folder = temp / "Rain";
    for (int i = 0; i < 4; ++i) WriteTone(folder + "/rain " + std::to_string(i) + ".wav", 200.0 + 50.0 * i, kToneFrames);
    scanner.ScanAndWait(folder);
    ASSERT_EQ(ScanStatusText(scanner.manager), "Done! 4 files indexed.");
    const std::map<std::string, LibraryFile> before = scanner.IndexRecords("Rain");
    ASSERT_EQ(before.size(), 4u);

    // The disk now fails part-way through two of them (changed, so analysed again) and through a new file.
    const std::string newFile = folder + "/a new take.wav";
    WriteTone(newFile, 700.0, kToneFrames);
    ReadFaultScope scope;
    for (const std::string name : {"rain 1.wav", "rain 3.wav"}) {
        Touch(folder + "/" + name);
        FailReadsAt(folder + "/" + name, FileBytes(folder + "/" + name) - kDataBytes / 3 * 2);
    }
    FailReadsAt(newFile, FileBytes(newFile) - kDataBytes / 2);
    scanner.ScanAndWait(folder);

    EXPECT_EQ(ScanStatusText(scanner.manager),
              "Done! 2 files indexed. (3 failed) 3 files could not be read (a new take.wav: Input/output error)");
    const std::vector<ScanSkippedFile> skipped = ScanFailedFiles(scanner.manager);
    std::vector<std::string> lines;
    for (const ScanSkippedFile& file : skipped) lines.push_back(SkippedFileLine(file));
    EXPECT_EQ(lines, (std::vector<std::string>{"a new take.wav \xE2\x80\x94 could not be read: Input/output error",
                                               "rain 1.wav \xE2\x80\x94 could not be read: Input/output error",
                                               "rain 3.wav \xE2\x80\x94 could not be read: Input/output error"}));
    EXPECT_EQ(SkippedFilesSummary(skipped), "3 files skipped: 3 unreadable");
    EXPECT_EQ(LastScanReport(scanner.manager).skipped.size(), 3u);

    // The index keeps every earlier record as it was (no fragment of a file), and has none for the new one.
    const std::map<std::string, LibraryFile> after = scanner.IndexRecords("Rain");
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after.count("a new take.wav"), 0u);
    for (const auto& [name, record] : before) {
        ASSERT_EQ(after.count(name), 1u) << name;
        EXPECT_EQ(after.at(name).frameCount, kToneFrames) << name;
        EXPECT_EQ(after.at(name).duration, record.duration) << name;
        EXPECT_EQ(after.at(name).mtime, record.mtime) << name;
        EXPECT_EQ(after.at(name).fileId, record.fileId) << name;
    }

    // Once the disk reads again, the next rescan measures them (their records are older than the files).
    ClearReadFaults();
    scanner.ScanAndWait(folder);
    EXPECT_EQ(ScanStatusText(scanner.manager), "Done! 5 files indexed.");
    EXPECT_EQ(scanner.manager.indexedCount.load(), 3u);
    EXPECT_EQ(scanner.IndexRecords("Rain").at("a new take.wav").frameCount, kToneFrames);
}

TEST(ReadErrorScan, AFolderThatCannotBeOpenedSaysSo) {
    TempDir temp;
    const std::string folder = temp / "Impacts";
    WriteTone(folder + "/hit.wav", 300.0);
    ReadFaultScope scope;
    FailOpenDir(folder);
    EXPECT_EQ(FolderOpenError(folder), EIO);
    EXPECT_EQ(FolderOpenError(temp / "nowhere"), ENOENT);
    EXPECT_EQ(FolderOpenError(folder + "/hit.wav"), ENOTDIR);
    EXPECT_EQ(FolderOpenError(temp.path()), 0);

    LibraryManager manager;
    manager.indexDir = temp / "index";
    fs::create_directories(manager.indexDir);
    LibraryFolderRequest request;
    request.folder = folder;
    QueueLibraryFolder(manager, request);
    ProcessPendingLibraryFolders(manager);
    EXPECT_EQ(manager.folderReadError, "Couldn't read the folder \"Impacts\": Input/output error");
    EXPECT_EQ(manager.scanning.load(), 0) << "no scan of a folder that cannot be read";
    EXPECT_TRUE(manager.pendingFolders.empty());

    // Readable again: the folder is added as usual, and nothing is said.
    ClearReadFaults();
    manager.folderReadError.clear();
    QueueLibraryFolder(manager, request);
    ProcessPendingLibraryFolders(manager);
    EXPECT_EQ(manager.folderReadError, "");
    if (manager.scanThread.joinable()) manager.scanThread.join();
    EXPECT_EQ(ScanStatusText(manager), "Done! 1 files indexed.");
}

}  // namespace
