/*
 * Tests how audio files keep an id when they are moved, copied or named by a stored document. A
 * quick hash of a file's head, tail and size identifies its content; a cache ties ids to that
 * content, to a current path and to other known paths, and later ids with the same content become
 * aliases. Path lookups keep their result until the cache's change counter moves, so many tests
 * alter the disk first and the counter second. References arrive either as trusted registrations
 * or as hints that are checked against the disk. Event and Alloy helpers use the process-wide
 * cache, so test content has to be unique.
 */
#include "library/FileIdentity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/TextHelpers.h"
#include "support/TempDir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Draws = std::vector<std::array<unsigned char, 8>>;


// Content no other call in this process produces (for sizes of 8 bytes and more), so identities made
// by different tests never meet in the process-wide cache.
Bytes UniqueBytes(std::size_t count) {
    // Atomic because tests may ask for content from several threads. The call number goes into the
    // seed from bit 24 up and the process id from bit 48 up.
    static std::atomic<uint64_t> next{1};
    uint64_t state = (next.fetch_add(1) << 24) ^ (static_cast<uint64_t>(getpid()) << 48) ^ 0x5DEECE66Dull;
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; i += 8) {
        state += 0x9E3779B97F4A7C15ull;  // splitmix64
        uint64_t z = state;
        // The splitmix64 steps can be undone one by one, so different states give different 8-byte
        // blocks. Two calls in this process start from different seeds and therefore differ in
        // their first block.
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The second condition cuts the last block: for 10 bytes the outer loop runs twice and the
        // second round writes 2 bytes.
        for (std::size_t b = 0; b < 8 && i + b < count; ++b) {
            bytes[i + b] = static_cast<unsigned char>(z >> (8 * b));
        }
    }
    return bytes;
}

// An id no other call in this process returns.
std::string UniqueId() {
    static std::atomic<uint64_t> next{1};
    return HashToHex16(0xd1d0000000000000ull ^ (static_cast<uint64_t>(getpid()) << 28) ^ next.fetch_add(1));
}

// Replaces whatever the path held. The stream is closed before the check, so that an error while
// flushing the buffer shows up in good(). The path is returned so that a call can be nested inside
// HashOf or IdentifyFile.
std::string WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    EXPECT_TRUE(out.good()) << "could not write " << path;
    return path;
}

// A file that cannot be opened gives an empty result rather than an error.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The quick hash computed from the whole content in memory: FNV-1a (basis 0x14650fb0739d0383, prime
// 0x100000001b3) over the first min(size, 64 KiB) bytes, then the last 64 KiB when the file is longer,
// then the 8 size bytes least significant first; 0 becomes 1.
uint64_t ExpectedQuickHash(const Bytes& bytes) {
    constexpr std::size_t kWindow = 65536;
    uint64_t h = 0x14650fb0739d0383ull;
    const auto step = [&h](unsigned char byte) { h = (h ^ byte) * 0x100000001b3ull; };
    const std::size_t size = bytes.size();
    for (std::size_t i = 0; i < std::min(size, kWindow); ++i) {
        step(bytes[i]);
    }
    // At exactly 65536 bytes there is no second window. Just above that the tail overlaps the
    // head: at 100000 bytes it starts at 34464, so bytes 34464 to 65535 are hashed twice. From
    // 131072 bytes on the two windows no longer share a byte.
    if (size > kWindow) {
        for (std::size_t i = size - kWindow; i < size; ++i) {
            step(bytes[i]);
        }
    }
    for (int i = 0; i < 8; ++i) {
        step(static_cast<unsigned char>(static_cast<uint64_t>(size) >> (8 * i)));
    }
    // A contentHash of 0 stands for an entry whose content is not known, so a real file must not
    // hash to it.
    return h == 0 ? 1 : h;
}

struct QuickHash {
    bool ok = false;
    uint64_t hash = 0;
    uint64_t size = 0;
};

// When hashing fails the outputs are left alone, so the result keeps ok false and zeros for hash
// and size.
QuickHash HashOf(const std::string& path) {
    QuickHash result;
    result.ok = ComputeQuickFileHash(path, &result.hash, &result.size);
    return result;
}

// Follows an alias to its canonical entry and returns a copy, which stays valid once the lock is
// released. It takes the mutex itself, and std::mutex is not recursive, so a caller must not
// already hold it.
std::optional<FileIdentityEntry> EntryOf(FileIdentityCache& cache, const std::string& id) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    const auto found = cache.entries.find(CanonicalFileId(cache, id));
    if (found == cache.entries.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<FileRef> Lookup(FileIdentityCache& cache, const std::string& id) {
    FileRef ref;
    if (!LookupFileRef(cache, id, &ref)) {
        return std::nullopt;
    }
    return ref;
}

// Aliases live in a table of their own and are not counted here, which is how the tests tell a new
// alias from a new entry.
std::size_t EntryCount(FileIdentityCache& cache) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.entries.size();
}

// Any change of the table moves the change counter; registering an unrelated id is one.
void MoveChangeCounter(FileIdentityCache& cache) {
    // Leaves one more entry behind, with no path, no hash and no size. Entry counts taken after it
    // include that one.
    RegisterFileRef(cache, FileRef{UniqueId(), "", 0, 0});
}

bool IsLowerHex16(const std::string& id) {
    return id.size() == 16 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ASSERT_EQ returns from this helper and not from the test that called it, so after a failed
// rename the test still goes on.
void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// ---------------------------------------------------------------------------------------------------
// Quick content hash

TEST(QuickFileHashTest, MatchesTheRuleAcrossWindowBoundaries) {
    TempDir dir;
    // The sizes sit on both sides of each change in the rule. 65536 is the last size without a
    // tail window and 65537 the first with one; at 131071 the windows share the single byte 65535,
    // and at 131072 they touch without sharing any.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{65537}, std::size_t{131071}, std::size_t{131072},
                                   std::size_t{200000}}) {
        const Bytes bytes = UniqueBytes(size);
        const std::string path = WriteFile(dir / ("f" + std::to_string(size)), bytes);
        const QuickHash got = HashOf(path);
        ASSERT_TRUE(got.ok) << size;
        EXPECT_EQ(got.size, size);
        EXPECT_EQ(got.hash, ExpectedQuickHash(bytes)) << size;
        EXPECT_NE(got.hash, 0u);
    }
}

TEST(QuickFileHashTest, KnownValues) {
    // Values computed separately from the rule, to catch a shared misreading of it (basis, size order).
    Bytes pattern(65537);
    // The content is fixed, unlike that of UniqueBytes, which depends on the process id and could
    // not be matched to constants.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    const struct {
        const char* name;
        Bytes bytes;
        uint64_t expected;
    } cases[] = {
        {"empty", {}, 0x47fe0d7eaf8e51e3ull},  // only the 8 zero size bytes
        {"abc", {'a', 'b', 'c'}, 0x8b1fa7ea7de3eabeull},
        {"pattern65537", pattern, 0xaa35c3e7904bcdfbull},  // bytes 1..65535 hashed twice
    };
    TempDir dir;
    for (const auto& c : cases) {
        const QuickHash got = HashOf(WriteFile(dir / c.name, c.bytes));
        ASSERT_TRUE(got.ok) << c.name;
        EXPECT_EQ(got.hash, c.expected) << c.name;
        EXPECT_EQ(got.size, c.bytes.size()) << c.name;
    }
}

TEST(QuickFileHashTest, ReadsOnlyTheHeadAndTailWindows) {
    TempDir dir;
    const Bytes original = UniqueBytes(200000);
    const QuickHash base = HashOf(WriteFile(dir / "base", original));
    ASSERT_TRUE(base.ok);
    // In a file of 200000 bytes the tail window starts at 200000 - 65536 = 134464, so bytes 65536
    // to 134463 are read by neither window. Two files that differ only there have the same hash
    // and size and count as the same content throughout the cache.
    const struct {
        std::size_t offset;
        bool changesHash;
    } cases[] = {
        {0, true},            {65535, true},  // last byte of the head window
        {65536, false},       {100000, false}, {134463, false},  // between the windows
        {134464, true},       {199999, true},  // first and last byte of the tail window
    };
    for (const auto& c : cases) {
        // Each case starts again from the original, so exactly one byte differs from the base
        // file. XOR with a value other than 0 is sure to change that byte.
        Bytes changed = original;
        changed[c.offset] ^= 0x5A;
        const QuickHash got = HashOf(WriteFile(dir / "changed", changed));
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.hash != base.hash, c.changesHash) << "byte " << c.offset;
    }
}

TEST(QuickFileHashTest, FollowsLinksToRegularFiles) {
    TempDir dir;
    const Bytes bytes = UniqueBytes(70000);
    const std::string target = WriteFile(dir / "target", bytes);
    ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
    const QuickHash got = HashOf(dir / "link");
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.hash, ExpectedQuickHash(bytes));
    // The size belongs to the file the link points to, not to the link itself.
    EXPECT_EQ(got.size, bytes.size());
}

TEST(QuickFileHashTest, FromADescriptorHashesTheOpenFile) {
    TempDir dir;
    const Bytes first = UniqueBytes(90000);
    const std::string path = WriteFile(dir / "source.wav", first);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // An offset other than 0 makes two mistakes visible: hashing from the current position would
    // skip the first 1234 bytes, and reading through the shared offset would leave it somewhere
    // else.
    ASSERT_EQ(lseek(fd, 1234, SEEK_SET), 1234);

    // Another file takes the name: the path now hashes the newcomer, the descriptor still the original.
    const Bytes second = UniqueBytes(4000);
    WriteFile(dir / "newcomer.wav", second);
    // The rename takes the name away from the first file, but its data lives on while the
    // descriptor is open. That lets the test tell hashing the open file from opening the path
    // again.
    Rename(dir / "newcomer.wav", path);
    uint64_t hash = 0;
    uint64_t size = 0;
    EXPECT_TRUE(ComputeQuickFileHashFromFd(fd, &hash, &size));
    EXPECT_EQ(hash, ExpectedQuickHash(first));
    EXPECT_EQ(size, first.size());
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1234) << "the descriptor's offset is left alone";
    EXPECT_EQ(HashOf(path).hash, ExpectedQuickHash(second));
    close(fd);

    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // A value that stands out shows that the failed call on a folder did not write to the output.
    hash = 0xAAAA;
    EXPECT_FALSE(ComputeQuickFileHashFromFd(folder, &hash, &size));
    EXPECT_EQ(hash, 0xAAAAu);
    close(folder);
    EXPECT_FALSE(ComputeQuickFileHashFromFd(-1, &hash, &size));
}

TEST(QuickFileHashTest, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (dir / "to-device").c_str()), 0);
    const std::string cases[] = {
        "", dir / "missing", dir / "folder", dir / "dangling",
        "/dev/null",  // a device reads as empty: it must not pass for an empty file
        "/dev/zero",  // would read forever if its (zero) size were not checked first
        dir / "to-device",
    };
    for (const std::string& path : cases) {
        // Both outputs start from values no case could produce by accident, so a partial result
        // written before the failure would be noticed.
        uint64_t hash = 0xAAAA;
        uint64_t size = 0xBBBB;
        EXPECT_FALSE(ComputeQuickFileHash(path, &hash, &size)) << path;
        EXPECT_EQ(hash, 0xAAAAu) << path;  // outputs untouched on failure
        EXPECT_EQ(size, 0xBBBBu) << path;
    }
}

TEST(QuickFileHashTest, FileShorterThanItsReportedSizeIsRefused) {
    // Kernel attribute files are regular files that report 4096 bytes and hold a few: the short read
    // must fail the hash rather than hash what arrived.
    for (const char* path : {"/sys/devices/system/cpu/possible", "/sys/devices/system/cpu/online",
                             "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat info {};
        // A candidate must exist, be a regular file, and hold fewer bytes than it reports. A
        // machine where the attribute is missing or has another form moves on to the next path,
        // and the test is skipped if none fits.
        if (stat(path, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
            ReadFile(path).size() >= static_cast<std::size_t>(info.st_size)) {
            continue;
        }
        uint64_t hash = 0;
        uint64_t size = 0;
        EXPECT_FALSE(ComputeQuickFileHash(path, &hash, &size)) << path;
        // One suitable file is enough, so the first one found decides the test.
        return;
    }
    GTEST_SKIP() << "no file here reports more bytes than it holds";
}

TEST(QuickFileHashTest, FifoIsRefusedWithoutBlocking) {
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    // The hash runs on its own thread because opening a FIFO for reading can block until a writer
    // comes. The future lets the test report that after five seconds instead of hanging.
    std::thread worker([&] {
        uint64_t hash = 0;
        uint64_t size = 0;
        done.set_value(ComputeQuickFileHash(fifo, &hash, &size));
    });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "hashing a FIFO blocked";
        // Opening the write end releases a reader stuck in open(); closing it ends a stuck read.
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK, opening the write end fails at once when no reader has the FIFO open,
        // so this rescue cannot block either. In that case there is nothing to close.
        if (fd >= 0) {
            close(fd);
        }
    }
    worker.join();
    EXPECT_FALSE(result.get());
}

// ---------------------------------------------------------------------------------------------------
// Existence check and known paths

TEST(FileExistsWithSizeTest, RegularFileOfTheEntrySize) {
    TempDir dir;
    const std::string file = WriteFile(dir / "file", UniqueBytes(1000));
    const std::string empty = WriteFile(dir / "empty", {});
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);
    // An entry size of 0 means the size is unknown and accepts a regular file of any length, so
    // {file, 0} passes with 1000 bytes. Any other size must match exactly, which is why the empty
    // file fails against 1. Links are followed, while a folder, a FIFO and a device are refused
    // even with size 0.
    const struct {
        std::string path;
        uint64_t entrySize;
        bool expected;
    } cases[] = {
        {file, 1000, true},  {file, 0, true},  {file, 999, false},        {dir / "link", 1000, true},
        {empty, 0, true},    {empty, 1, false}, {"", 0, false},           {dir / "missing", 0, false},
        {dir / "folder", 0, false},        {dir / "pipe", 0, false}, {"/dev/null", 0, false},
    };
    for (const auto& c : cases) {
        FileIdentityEntry entry;
        entry.sizeBytes = c.entrySize;
        EXPECT_EQ(FileExistsWithSize(c.path, entry), c.expected) << c.path << " size " << c.entrySize;
    }
}

TEST(RecordKnownPathTest, AppendsNewPathsUpToEight) {
    FileIdentityCache cache;
    FileIdentityEntry entry;
    entry.path = "/sounds/current.wav";
    const struct {
        std::string path;
        bool appended;
    } steps[] = {
        {"", false},  {"/sounds/current.wav", false}, {"/a/1.wav", true}, {"/a/1.wav", false},
        {"/a/2.wav", true}, {"/a/3.wav", true}, {"/a/4.wav", true}, {"/a/5.wav", true}, {"/a/6.wav", true},
        {"/a/7.wav", true}, {"/a/8.wav", true}, {"/a/9.wav", false},  // the ninth is dropped
        {"/a/1.wav", false},
    };
    std::vector<std::string> expected;
    // RecordKnownPath is called here with the cache locked, and the entry is a local one that
    // never enters the table.
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (const auto& step : steps) {
        RecordKnownPath(cache, entry, step.path);
        // The expected list grows with the steps marked as appended. The empty path, the entry's
        // current path and a repeated path take no place, so 1.wav to 8.wav fill the eight places
        // and 9.wav finds none.
        if (step.appended) {
            expected.push_back(step.path);
        }
        EXPECT_EQ(entry.knownPaths, expected) << "after " << step.path;
    }
    EXPECT_EQ(entry.path, "/sounds/current.wav");
}

// ---------------------------------------------------------------------------------------------------
// Identify and look up

TEST(FileIdentityTest, IdentifyGivesANewIdOnceAndTheSameIdAfterwards) {
    TempDir dir;
    FileIdentityCache cache;
    const Bytes bytes = UniqueBytes(5000);
    const std::string path = WriteFile(dir / "one.wav", bytes);

    const FileRef first = IdentifyFile(cache, path);
    EXPECT_TRUE(IsLowerHex16(first.id)) << first.id;
    EXPECT_EQ(first.path, path);
    EXPECT_EQ(first.contentHash, ExpectedQuickHash(bytes));
    EXPECT_EQ(first.sizeBytes, bytes.size());

    // The second call hashes the same content, finds its id and adds nothing, which the entry
    // count of 1 confirms.
    const FileRef again = IdentifyFile(cache, path);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.path, path);
    EXPECT_EQ(EntryCount(cache), 1u);
    EXPECT_TRUE(EntryOf(cache, first.id)->knownPaths.empty());  // the current path is not also "known"

    const std::optional<FileRef> looked = Lookup(cache, first.id);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->id, first.id);
    EXPECT_EQ(looked->path, path);
    EXPECT_EQ(looked->contentHash, first.contentHash);
    EXPECT_EQ(looked->sizeBytes, first.sizeBytes);
    EXPECT_EQ(PathForFileId(cache, first.id), path);
}

TEST(FileIdentityTest, DifferentContentGetsDifferentIds) {
    TempDir dir;
    FileIdentityCache cache;
    // Both files have 3000 bytes, so the hash alone has to keep them apart.
    const std::string a = WriteFile(dir / "a.wav", UniqueBytes(3000));
    const std::string b = WriteFile(dir / "b.wav", UniqueBytes(3000));
    const FileRef refA = IdentifyFile(cache, a);
    const FileRef refB = IdentifyFile(cache, b);
    EXPECT_NE(refA.id, refB.id);
    EXPECT_EQ(PathForFileId(cache, refA.id), a);
    EXPECT_EQ(PathForFileId(cache, refB.id), b);
}

TEST(FileIdentityTest, UnreadableFileGetsNoIdentity) {
    TempDir dir;
    FileIdentityCache cache;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    // The reference that comes back still carries the path that was asked about, with an empty id
    // and zeros for the content. Nothing enters the cache, so a caller has to test the id to see
    // that identification failed.
    for (const std::string& path : {dir / "missing.wav", dir / "folder", std::string()}) {
        const FileRef ref = IdentifyFile(cache, path);
        EXPECT_TRUE(ref.id.empty()) << path;
        EXPECT_EQ(ref.path, path);
        EXPECT_EQ(ref.contentHash, 0u);
        EXPECT_EQ(ref.sizeBytes, 0u);
    }
    EXPECT_EQ(EntryCount(cache), 0u);
}

TEST(FileIdentityTest, CopyAtAnotherPathKeepsIdAndCurrentPath) {
    TempDir dir;
    FileIdentityCache cache;
    const Bytes bytes = UniqueBytes(80000);
    const std::string original = WriteFile(dir / "original.wav", bytes);
    const std::string copy = WriteFile(dir / "copy.wav", bytes);
    const FileRef first = IdentifyFile(cache, original);

    // The content is already known, so no new id is drawn. The copy joins knownPaths, and the
    // current path stays as long as its file is there.
    const FileRef second = IdentifyFile(cache, copy);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.path, original);  // the known file's current path, not the one asked about
    const std::optional<FileIdentityEntry> entry = EntryOf(cache, first.id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->path, original);
    EXPECT_EQ(entry->knownPaths, std::vector<std::string>{copy});
    EXPECT_EQ(PathForFileId(cache, first.id), original);
}

TEST(FileIdentityTest, MovedFileResolvesThroughARegisteredKnownPath) {
    TempDir dir;
    FileIdentityCache cache;
    ASSERT_EQ(mkdir((dir / "moved").c_str(), 0700), 0);
    const std::string oldPath = WriteFile(dir / "boom.wav", UniqueBytes(9000));
    const std::string newPath = dir / "moved/boom.wav";
    const FileRef ref = IdentifyFile(cache, oldPath);
    // This lookup also stores the result of the existence check, so the move below is noticed only
    // because the registration after it moves the change counter.
    ASSERT_EQ(PathForFileId(cache, ref.id), oldPath);

    Rename(oldPath, newPath);
    // Hash 0 and size 0 make this a claim about the path alone, which is recorded as a known path.
    // At the next lookup the old path is gone, the new one holds a file with the entry's size and
    // content, and it becomes the current path.
    RegisterFileRef(cache, FileRef{ref.id, newPath, 0, 0});  // e.g. a rescanned library record

    EXPECT_EQ(PathForFileId(cache, ref.id), newPath);
    const std::optional<FileIdentityEntry> entry = EntryOf(cache, ref.id);
    EXPECT_EQ(entry->path, newPath);
    EXPECT_EQ(entry->knownPaths, std::vector<std::string>{oldPath});  // where it was is kept
    EXPECT_EQ(entry->exists, 1);
}

TEST(FileIdentityTest, RenamedFileIsFoundByItsContent) {
    TempDir dir;
    FileIdentityCache cache;
    const std::string oldPath = WriteFile(dir / "take 1.wav", UniqueBytes(150000));
    const std::string newPath = dir / "take 1 — final ünïcode.wav";
    const FileRef ref = IdentifyFile(cache, oldPath);
    ASSERT_EQ(PathForFileId(cache, ref.id), oldPath);
    Rename(oldPath, newPath);

    // The library analyses the "new" file; that change also retires the cached existence check.
    const FileRef renamed = IdentifyFile(cache, newPath);
    EXPECT_EQ(renamed.id, ref.id);
    // Identifying the renamed file put its new name among the known paths. The old name no longer
    // exists, so the lookup moves over to the new one.
    EXPECT_EQ(PathForFileId(cache, ref.id), newPath);
}

TEST(FileIdentityTest, ExistenceIsCachedUntilTheChangeCounterMoves) {
    TempDir dir;
    FileIdentityCache cache;
    const Bytes bytes = UniqueBytes(4000);
    const std::string first = WriteFile(dir / "first.wav", bytes);
    const std::string second = dir / "second.wav";
    const FileRef ref = IdentifyFile(cache, first);
    RegisterFileRef(cache, FileRef{ref.id, second, 0, 0});  // a known path where nothing is yet
    ASSERT_EQ(PathForFileId(cache, ref.id), first);

    Rename(first, second);
    EXPECT_EQ(PathForFileId(cache, ref.id), first) << "no change since the last check: cached answer";
    // The registration of an unrelated id makes the stored check out of date. The lookup then
    // finds nothing at the first path, takes the second one and keeps the first as a known path,
    // which is what lets the file be found again when it moves back.
    MoveChangeCounter(cache);
    EXPECT_EQ(PathForFileId(cache, ref.id), second);
    EXPECT_EQ(EntryOf(cache, ref.id)->knownPaths, std::vector<std::string>{first});

    // Moving back to the path it came from: found once the counter has moved again.
    Rename(second, first);
    EXPECT_EQ(PathForFileId(cache, ref.id), second);
    MoveChangeCounter(cache);
    EXPECT_EQ(PathForFileId(cache, ref.id), first);

    // Gone everywhere: empty, and stays empty without touching the disk until the next change.
    ASSERT_EQ(unlink(first.c_str()), 0);
    // An empty answer is stored like any other: even after the file is written again, the lookup
    // gives "" until the counter moves.
    MoveChangeCounter(cache);
    EXPECT_EQ(PathForFileId(cache, ref.id), "");
    WriteFile(first, bytes);
    EXPECT_EQ(PathForFileId(cache, ref.id), "");
    MoveChangeCounter(cache);
    EXPECT_EQ(PathForFileId(cache, ref.id), first);
}

TEST(FileIdentityTest, WrappingCounterNeverMakesANewEntryLookChecked) {
    TempDir dir;
    FileIdentityCache cache;
    // One more step would make the counter equal to kNeverChecked. An entry is up to date when its
    // checkedAt equals the counter, so on that value a new entry nobody has checked would look as
    // if its existence were already known. The counter therefore has to step over the marker.
    cache.changeCounter = kNeverChecked - 1;
    const std::string path = WriteFile(dir / "a.wav", UniqueBytes(64));
    const FileRef ref = IdentifyFile(cache, path);  // the bump that would land on the "never" marker
    EXPECT_NE(cache.changeCounter, kNeverChecked);
    EXPECT_EQ(PathForFileId(cache, ref.id), path);
}

TEST(FileIdentityTest, SameSizeImpostorAtAKnownPathIsRefused) {
    TempDir dir;
    FileIdentityCache cache;
    const Bytes genuine = UniqueBytes(70000);
    const std::string original = WriteFile(dir / "original.wav", genuine);
    // Has the same size as the genuine file but other content, so a check by size alone would
    // accept it.
    const std::string impostor = WriteFile(dir / "impostor.wav", UniqueBytes(genuine.size()));
    const std::string laterCopy = dir / "copy.wav";
    const FileRef ref = IdentifyFile(cache, original);
    RegisterFileRef(cache, FileRef{ref.id, impostor, 0, 0});
    // Nothing exists at this path yet. It is recorded all the same and tried again after later
    // changes of the counter.
    RegisterFileRef(cache, FileRef{ref.id, laterCopy, 0, 0});
    ASSERT_EQ(unlink(original.c_str()), 0);
    MoveChangeCounter(cache);

    EXPECT_EQ(PathForFileId(cache, ref.id), "") << "a file of equal size is not the same file";
    std::optional<FileIdentityEntry> entry = EntryOf(cache, ref.id);
    EXPECT_EQ(entry->path, original);
    EXPECT_EQ(entry->knownPaths, (std::vector<std::string>{impostor, laterCopy}));

    // The real file appears at a later known path: it is taken, the impostor still skipped.
    WriteFile(laterCopy, genuine);
    MoveChangeCounter(cache);
    EXPECT_EQ(PathForFileId(cache, ref.id), laterCopy);
    entry = EntryOf(cache, ref.id);
    EXPECT_EQ(entry->path, laterCopy);
    // The impostor keeps its place in the list although it was refused; a known path is a
    // candidate and no proof. The former current path joins it, so the file could still be found
    // there.
    EXPECT_EQ(entry->knownPaths, (std::vector<std::string>{impostor, original}));
}

TEST(FileIdentityTest, EntryWithoutHashAdoptsAKnownPathOfItsSize) {
    // Nothing to compare content with: size is the only evidence, and the first match is taken.
    TempDir dir;
    FileIdentityCache cache;
    const std::string id = UniqueId();
    const std::string wrongSize = WriteFile(dir / "short.wav", UniqueBytes(10));
    const std::string match = WriteFile(dir / "match.wav", UniqueBytes(500));
    {
        // The entry is put straight into the table, under the lock, to get one with a size but no
        // hash. The lookup skips the missing file and the one of 10 bytes, then takes the one of
        // 500.
        std::lock_guard<std::mutex> lock(cache.mutex);
        FileIdentityEntry entry;
        entry.path = dir / "gone.wav";
        entry.sizeBytes = 500;
        entry.knownPaths = {dir / "missing.wav", wrongSize, match};
        cache.entries[id] = entry;
    }
    EXPECT_EQ(PathForFileId(cache, id), match);
    EXPECT_EQ(EntryOf(cache, id)->knownPaths,
              (std::vector<std::string>{dir / "missing.wav", wrongSize, dir / "gone.wav"}));
}

TEST(FileIdentityTest, ResolveFileIdentityReportsAndCachesWithLockHeld) {
    TempDir dir;
    FileIdentityCache cache;
    const std::string path = WriteFile(dir / "a.wav", UniqueBytes(100));
    FileIdentityEntry entry;
    entry.path = path;
    entry.sizeBytes = 100;
    // ResolveFileIdentity expects the caller to hold the lock, so the guard covers the rest of the
    // test. The entry is a local one: the function works on the entry it is handed and does not
    // look it up.
    std::lock_guard<std::mutex> lock(cache.mutex);
    EXPECT_EQ(ResolveFileIdentity(cache, entry), path);
    // The stamp ties the result to the present counter. The file is deleted next, yet the second
    // call still gives the path because the two numbers are equal.
    EXPECT_EQ(entry.checkedAt, cache.changeCounter);
    EXPECT_EQ(entry.exists, 1);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(ResolveFileIdentity(cache, entry), path);  // cached
    // The counter is moved by hand because MoveChangeCounter registers an id and would try to take
    // the lock held here.
    ++cache.changeCounter;
    EXPECT_EQ(ResolveFileIdentity(cache, entry), "");
    EXPECT_EQ(entry.exists, 0);
}

TEST(FileIdentityTest, LookupAndPathOfEmptyOrUnknownIds) {
    FileIdentityCache cache;
    // The fields are filled beforehand, so that a failed lookup which cleared or overwrote its
    // output would show.
    FileRef untouched{"keep", "keep", 7, 7};
    EXPECT_FALSE(LookupFileRef(cache, "", &untouched));
    EXPECT_FALSE(LookupFileRef(cache, UniqueId(), &untouched));
    EXPECT_EQ(untouched.id, "keep");
    EXPECT_EQ(PathForFileId(cache, ""), "");
    EXPECT_EQ(PathForFileId(cache, UniqueId()), "");
    // Asking for unknown ids must not create entries, or lookups alone would make the cache grow.
    EXPECT_EQ(EntryCount(cache), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Stored references (trusted form)

TEST(RegisterFileRefTest, UnknownIdWithKnownContentBecomesAnAlias) {
    TempDir dir;
    FileIdentityCache cache;
    const Bytes bytes = UniqueBytes(6000);
    const std::string path = WriteFile(dir / "a.wav", bytes);
    const FileRef known = IdentifyFile(cache, path);
    const std::string stored = UniqueId();
    const std::string storedPath = dir / "elsewhere/a.wav";

    // The id is new but its hash and size belong to a known entry, so it becomes another name for
    // that entry. The stored path joins the known paths without a look at the disk: its folder
    // does not even exist.
    RegisterFileRef(cache, FileRef{stored, storedPath, known.contentHash, known.sizeBytes});

    const std::optional<FileRef> looked = Lookup(cache, stored);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->id, known.id);  // the canonical id, not the stored one
    EXPECT_EQ(looked->path, path);
    EXPECT_EQ(looked->contentHash, known.contentHash);
    EXPECT_EQ(looked->sizeBytes, known.sizeBytes);
    EXPECT_EQ(PathForFileId(cache, stored), path);
    EXPECT_EQ(EntryOf(cache, known.id)->knownPaths, std::vector<std::string>{storedPath});
    EXPECT_EQ(EntryCount(cache), 1u);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(CanonicalFileId(cache, stored), known.id);
        // An id that is already canonical maps to itself, so callers can convert an id without
        // asking first which kind it is.
        EXPECT_EQ(CanonicalFileId(cache, known.id), known.id);
    }

    // A later reference under the alias lands on the canonical entry.
    const std::string viaAlias = dir / "third/a.wav";
    RegisterFileRef(cache, FileRef{stored, viaAlias, 0, 0});
    EXPECT_EQ(EntryOf(cache, known.id)->knownPaths, (std::vector<std::string>{storedPath, viaAlias}));
    EXPECT_EQ(EntryCount(cache), 1u);
}

TEST(RegisterFileRefTest, AliasNeedsHashAndSize) {
    TempDir dir;
    FileIdentityCache cache;
    const FileRef known = IdentifyFile(cache, WriteFile(dir / "a.wav", UniqueBytes(6000)));
    const std::string otherSize = UniqueId();
    // The hash matches but the size is one byte off. That is different content, so the id gets an
    // entry of its own, and the known entry does not gain the path.
    RegisterFileRef(cache, FileRef{otherSize, "/x.wav", known.contentHash, known.sizeBytes + 1});
    const std::optional<FileRef> looked = Lookup(cache, otherSize);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->id, otherSize);
    EXPECT_EQ(looked->path, "/x.wav");
    EXPECT_TRUE(EntryOf(cache, known.id)->knownPaths.empty());
}

TEST(RegisterFileRefTest, FindIdByContentMatchesHashAndSize) {
    FileIdentityCache cache;
    const uint64_t hash = 0x1234abcd5678ef01ull;
    const std::string small = UniqueId();
    const std::string large = UniqueId();
    RegisterFileRef(cache, FileRef{small, "/s.wav", hash, 100});
    RegisterFileRef(cache, FileRef{large, "/l.wav", hash, 200});  // same hash, other size: a second entry
    std::lock_guard<std::mutex> lock(cache.mutex);
    // A hash can belong to several entries, and the size picks between them: 100 leads to the
    // small one, 200 to the large one and 300 to none. Hash 0 with size 0 means no content and
    // finds nothing.
    const struct {
        uint64_t hash, size;
        std::string expected;
    } cases[] = {
        {hash, 100, small}, {hash, 200, large}, {hash, 300, ""}, {hash + 1, 100, ""}, {0, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindIdByContent(cache, c.hash, c.size), c.expected) << c.hash << " " << c.size;
    }
}

TEST(RegisterFileRefTest, KnownIdKeepsItsPathAndHoldsAtMostEightOthers) {
    TempDir dir;
    FileIdentityCache cache;
    const std::string path = WriteFile(dir / "a.wav", UniqueBytes(2000));
    const FileRef ref = IdentifyFile(cache, path);
    std::vector<std::string> stored;
    // Ten paths are offered under one id. The first eight are kept in the order they came and the
    // last two are dropped. The zero hash in these references does not wipe out the one the entry
    // has.
    for (int i = 0; i < 10; ++i) {
        stored.push_back(dir / ("copy" + std::to_string(i) + ".wav"));
        RegisterFileRef(cache, FileRef{ref.id, stored.back(), 0, 0});
    }
    const std::optional<FileIdentityEntry> entry = EntryOf(cache, ref.id);
    EXPECT_EQ(entry->path, path);
    EXPECT_EQ(entry->knownPaths, std::vector<std::string>(stored.begin(), stored.begin() + 8));
    EXPECT_EQ(entry->contentHash, ref.contentHash);
}

TEST(RegisterFileRefTest, HashIsTakenOnlyByAnEntryWithoutOne) {
    FileIdentityCache cache;
    const std::string id = UniqueId();
    ResolveFileRefPath(cache, id, "/no/such/file.wav");  // an entry without hash or size
    // The entry has no hash yet, so it takes 0x42 and size 1000 and can then be found by that
    // content. The next reference comes too late: neither the entry nor the content index picks up
    // 0x43.
    RegisterFileRef(cache, FileRef{id, "", 0x42, 1000});
    RegisterFileRef(cache, FileRef{id, "", 0x43, 2000});  // a known hash is never replaced
    const std::optional<FileRef> looked = Lookup(cache, id);
    EXPECT_EQ(looked->contentHash, 0x42u);
    EXPECT_EQ(looked->sizeBytes, 1000u);
    std::lock_guard<std::mutex> lock(cache.mutex);
    EXPECT_EQ(FindIdByContent(cache, 0x42, 1000), id);
    EXPECT_EQ(FindIdByContent(cache, 0x43, 2000), "");
}

TEST(RegisterFileRefTest, EmptyIdIsIgnored) {
    FileIdentityCache cache;
    RegisterFileRef(cache, FileRef{"", "/a.wav", 5, 5});
    RegisterFileRefHint(cache, FileRef{"", "/a.wav", 0, 0});
    EXPECT_EQ(EntryCount(cache), 0u);
    // Ignored references must not move the counter either, since that would make the stored
    // existence checks out of date for no reason.
    EXPECT_EQ(cache.changeCounter, 0u);
}

// Everything a cache holds, in an order that does not depend on its hash tables, for comparing two.
std::string DescribeCache(FileIdentityCache& cache) {
    // Takes the lock itself, so a caller must have released it.
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::vector<std::string> lines;
    for (const auto& [id, entry] : cache.entries) {
        // checkedAt and exists are part of the text, so two caches that agree on ids and paths but
        // differ in what they have checked still compare as different.
        std::string line = "entry " + id + " " + entry.path + " " + std::to_string(entry.contentHash) + " " +
                           std::to_string(entry.sizeBytes) + " " + std::to_string(entry.checkedAt) + " " +
                           std::to_string(entry.exists) + " known:";
        for (const std::string& known : entry.knownPaths) line += " " + known;
        lines.push_back(line);
    }
    for (const auto& [id, canonical] : cache.aliases) lines.push_back("alias " + id + " " + canonical);
    for (const auto& [hash, pairs] : cache.byContent) {
        std::string line = "content " + std::to_string(hash) + ":";
        // The pairs of a hash are written in the order they are stored and not sorted, so a
        // different order within such a list shows up as a difference.
        for (const auto& [size, id] : pairs) line += " " + std::to_string(size) + "/" + id;
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text = "counter " + std::to_string(cache.changeCounter) + "\n";
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(RegisterPreparedFileRefTest, LeavesTheCacheAsTheOrdinaryRegistrationDoes) {
    // References as a library read meets them, every one prepared before any is registered.
    const std::string a = UniqueId(), b = UniqueId(), c = UniqueId(), d = UniqueId(), e = UniqueId();
    const std::vector<FileRef> refs = {
        {a, "/sfx/a.wav", 0x11, 100},       // new, with content
        {b, "/sfx/b.wav", 0, 0},            // new, content unknown
        {a, "/sfx/copy/a.wav", 0x11, 100},  // known id at another path
        {c, "/sfx/c.wav", 0x11, 100},       // new id with a's content: an alias of a
        {c, "/sfx/again/c.wav", 0x11, 100}, // the alias again
        {d, "/sfx/d.wav", 0x11, 200},       // a's hash at another size: its own entry in a's list
        {b, "/sfx/b2.wav", 0x22, 300},      // known id without content takes this content
        {e, "/sfx/e.wav", 0x22, 300},       // content b took meanwhile: an alias of b
        {"", "/sfx/none.wav", 0x33, 400},   // no identity: nothing
        {d, "", 0x11, 200},                 // known id, no path
    };
    FileIdentityCache ordinary;
    FileIdentityCache prepared;
    {
        // Entries the cache already had before the read.
        const std::string old = UniqueId();
        // Both caches receive the same reference under the same id, so their descriptions are
        // equal before the first reference of the read.
        for (FileIdentityCache* cache : {&ordinary, &prepared}) {
            RegisterFileRef(*cache, FileRef{old, "/old/x.wav", 0x44, 500});
        }
    }
    // Prepare is handed nothing but the fields of the reference, so it cannot know that an id or
    // its content will already be in the cache when its turn comes. That is decided at
    // registration, and the repeated rows of the table test it.
    FileRefPreparer preparer;
    std::vector<PreparedFileRef> ready;
    for (const FileRef& ref : refs) ready.push_back(preparer.Prepare(ref.id, ref.path, ref.contentHash, ref.sizeBytes));
    for (size_t i = 0; i < refs.size(); ++i) {
        const FileRef& ref = refs[i];
        {
            std::lock_guard<std::mutex> lock(ordinary.mutex);
            RegisterFileRefLocked(ordinary, ref.id, ref.path, ref.contentHash, ref.sizeBytes);
        }
        {
            std::lock_guard<std::mutex> lock(prepared.mutex);
            RegisterPreparedFileRefLocked(prepared, ready[i], ref.id, ref.path, ref.contentHash, ref.sizeBytes);
        }
        // Comparing after each step shows which reference first makes the two caches differ, where
        // a comparison at the end would only show that they do.
        EXPECT_EQ(DescribeCache(prepared), DescribeCache(ordinary)) << "after reference " << i;
    }
    // The outcome itself, so both cannot agree on a wrong one.
    const std::optional<FileRef> viaAlias = Lookup(prepared, c);
    ASSERT_TRUE(viaAlias);
    EXPECT_EQ(viaAlias->id, a);
    EXPECT_EQ(EntryOf(prepared, a)->knownPaths, (std::vector<std::string>{"/sfx/copy/a.wav", "/sfx/c.wav", "/sfx/again/c.wav"}));
    EXPECT_EQ(Lookup(prepared, e)->id, b);
    EXPECT_EQ(Lookup(prepared, d)->path, "/sfx/d.wav");
    // The four are the earlier entry, a, b and d. c and e are aliases and the reference without an
    // id adds nothing.
    EXPECT_EQ(EntryCount(prepared), 4u);
    // Fresh references' nodes were taken by the cache.
    EXPECT_FALSE(ready[0].entry);
    EXPECT_FALSE(ready[0].content);
    EXPECT_FALSE(ready[1].entry);
}

// ---------------------------------------------------------------------------------------------------
// Stored references read from a document (hints)

enum class P { None, A, CopyOfA, B, C, D, Missing, Count };  // B: other content of A's size
enum class H { Zero, A, B, C, D, AOtherSize, Count };        // the claimed hash and size
enum class I { Empty, New, X, Y };                    // X: A's library identity; Y: D's, without hash

// A cache with two known ids and a set of files to make claims about. x was identified from the
// content of A and so has hash and size; y is known by id and path only. The other files exist on
// disk but the cache has not seen them, so whatever it knows of them after a hint comes from that
// hint.
struct HintWorld {
    TempDir dir;
    FileIdentityCache cache;
    // The Count members give the arrays their size. The slots for None and Zero are never filled,
    // so they stay an empty path and a hash and size of 0, which stand for the missing parts of a
    // claim.
    std::string paths[int(P::Count)];
    QuickHash hashes[int(H::Count)];
    std::string x, y, fresh;

    HintWorld() {
        const Bytes a = UniqueBytes(70000);
        paths[int(P::A)] = WriteFile(dir / "a.wav", a);
        paths[int(P::CopyOfA)] = WriteFile(dir / "copy-of-a.wav", a);
        paths[int(P::B)] = WriteFile(dir / "b.wav", UniqueBytes(a.size()));
        paths[int(P::C)] = WriteFile(dir / "c.wav", UniqueBytes(3000));
        paths[int(P::D)] = WriteFile(dir / "d.wav", UniqueBytes(4000));
        paths[int(P::Missing)] = dir / "missing.wav";
        hashes[int(H::A)] = HashOf(paths[int(P::A)]);
        hashes[int(H::B)] = HashOf(paths[int(P::B)]);
        hashes[int(H::C)] = HashOf(paths[int(P::C)]);
        hashes[int(H::D)] = HashOf(paths[int(P::D)]);
        // The true hash of A with a size one byte larger: a claim that no file here can confirm.
        hashes[int(H::AOtherSize)] = hashes[int(H::A)];
        hashes[int(H::AOtherSize)].size += 1;
        // This goes through IdentifyFile, so x is tied to proven content. The hints below must not
        // be able to change that.
        x = IdentifyFile(cache, paths[int(P::A)]).id;
        y = UniqueId();
        ResolveFileRefPath(cache, y, paths[int(P::D)]);  // known by id and path only
        // Not registered anywhere yet, so a claim under this id meets a cache that does not know
        // it.
        fresh = UniqueId();
    }
    const std::string& Path(P p) const { return paths[int(p)]; }
    std::string Id(I i) const { return i == I::X ? x : i == I::Y ? y : i == I::New ? fresh : std::string(); }
    // Joins any id, path and content into one reference, so a case can pair a true path with false
    // content or the other way round.
    FileRef Claim(I i, P p, H h) const {
        return FileRef{Id(i), Path(p), hashes[int(h)].hash, hashes[int(h)].size};
    }
};

TEST(RegisterFileRefHintTest, ClaimsAreCheckedBeforeTheyChangeAnything) {
    // A path is checked against the claimed hash and size before it is used. With B's path and C's
    // content a new id keeps the claimed content but loses the path. The true claim about B under
    // X changes nothing, because X already stands for A's content. A claim without a hash cannot
    // be tested, so its path is recorded as known and its content is compared when the path is
    // needed. Y takes a hash only when the file at the claimed path proves it.
    const struct {
        const char* name;
        I id;
        P path;
        H claim;
        // expected afterwards, for the hinted id
        bool found;
        I canonical;
        P current;
        H content;
        // The known paths expected on the entry the id leads to, which for an alias is X and not
        // an entry of its own.
        std::vector<P> knownOfCanonical;
        std::size_t newEntries;
    } cases[] = {
        {"new id, claim true at its path", I::New, P::C, H::C, true, I::New, P::C, H::C, {}, 1},
        {"new id, path holds other content", I::New, P::B, H::C, true, I::New, P::None, H::C, {}, 1},
        {"new id, path missing", I::New, P::Missing, H::C, true, I::New, P::None, H::C, {}, 1},
        {"new id without hash", I::New, P::B, H::Zero, true, I::New, P::B, H::Zero, {}, 1},
        {"new id without hash or path", I::New, P::None, H::Zero, false, I::Empty, P::None, H::Zero, {}, 0},
        {"new id, A's content, true copy", I::New, P::CopyOfA, H::A, true, I::X, P::A, H::A, {P::CopyOfA}, 0},
        {"new id, A's content, path of another file", I::New, P::B, H::A, true, I::X, P::A, H::A, {}, 0},
        {"new id, A's hash with another size", I::New, P::CopyOfA, H::AOtherSize, true, I::New, P::None,
         H::AOtherSize, {}, 1},
        {"known id, own content at a true copy", I::X, P::CopyOfA, H::A, true, I::X, P::A, H::A, {P::CopyOfA}, 0},
        {"known id, own content claimed for another file", I::X, P::B, H::A, true, I::X, P::A, H::A, {}, 0},
        {"known id, other content proven at path", I::X, P::B, H::B, true, I::X, P::A, H::A, {}, 0},
        {"known id without hash claim", I::X, P::B, H::Zero, true, I::X, P::A, H::A, {P::B}, 0},
        {"hash-less entry, claim true at its path", I::Y, P::D, H::D, true, I::Y, P::D, H::D, {}, 0},
        {"hash-less entry, claim false at its path", I::Y, P::D, H::C, true, I::Y, P::D, H::Zero, {}, 0},
        {"hash-less entry, claim true elsewhere", I::Y, P::C, H::C, true, I::Y, P::D, H::C, {P::C}, 0},
        {"empty id", I::Empty, P::C, H::C, false, I::Empty, P::None, H::Zero, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, since a hint may change the cache and one case must not
        // prepare the ground for the next.
        HintWorld world;
        const std::size_t before = EntryCount(world.cache);
        const FileRef claim = world.Claim(c.id, c.path, c.claim);

        RegisterFileRefHint(world.cache, claim);

        EXPECT_EQ(EntryCount(world.cache), before + c.newEntries);
        const std::optional<FileRef> looked = Lookup(world.cache, claim.id);
        ASSERT_EQ(looked.has_value(), c.found);
        if (c.found) {
            // For an alias the looked-up id is X and not the id of the claim, so the expected id
            // is named separately in the table.
            EXPECT_EQ(looked->id, world.Id(c.canonical));
            EXPECT_EQ(looked->path, world.Path(c.current));
            EXPECT_EQ(looked->contentHash, world.hashes[int(c.content)].hash);
            EXPECT_EQ(looked->sizeBytes, world.hashes[int(c.content)].size);
            std::vector<std::string> known;
            for (const P p : c.knownOfCanonical) {
                known.push_back(world.Path(p));
            }
            EXPECT_EQ(EntryOf(world.cache, looked->id)->knownPaths, known);
        }
        // Whatever the claim, the library's identity of A is untouched, and content lookups of A still
        // give X.
        const std::optional<FileRef> x = Lookup(world.cache, world.x);
        EXPECT_EQ(x->path, world.Path(P::A));
        EXPECT_EQ(x->contentHash, world.hashes[int(H::A)].hash);
        // Taken after the lookups above, which lock the cache themselves, because FindIdByContent
        // is called with the lock already held.
        std::lock_guard<std::mutex> lock(world.cache.mutex);
        EXPECT_EQ(FindIdByContent(world.cache, x->contentHash, x->sizeBytes), world.x);
    }
}

TEST(RegisterFileRefHintTest, DocumentCannotRedirectAVerifiedIdentity) {
    HintWorld world;
    // A document lies about X in every way it can, then the real file disappears.
    RegisterFileRefHint(world.cache, world.Claim(I::X, P::B, H::A));
    RegisterFileRefHint(world.cache, world.Claim(I::X, P::B, H::B));
    RegisterFileRefHint(world.cache, world.Claim(I::X, P::B, H::Zero));
    // B has the size of A and, through the claim without a hash, now stands among X's known paths.
    // Once A is gone, comparing the content is the one thing that keeps X from moving over to B.
    ASSERT_EQ(unlink(world.Path(P::A).c_str()), 0);
    MoveChangeCounter(world.cache);
    EXPECT_EQ(PathForFileId(world.cache, world.x), "");

    // A new entry made from a claim without its file later picks the file up by content.
    RegisterFileRefHint(world.cache, world.Claim(I::New, P::Missing, H::C));
    // The refused hint left an entry with C's hash and size but no path. Identifying the real file
    // finds that content, so the id from the document is used instead of a new one, and its lookup
    // now leads to the file.
    const FileRef identified = IdentifyFile(world.cache, world.Path(P::C));
    EXPECT_EQ(identified.id, world.fresh);
    EXPECT_EQ(PathForFileId(world.cache, world.fresh), world.Path(P::C));
}

// ---------------------------------------------------------------------------------------------------
// Resolving with a fallback, Alloy sources, event pins

TEST(ResolveFileRefPathTest, UnknownIdIsAddedWithItsFallback) {
    TempDir dir;
    FileIdentityCache cache;
    const std::string existing = WriteFile(dir / "a.wav", UniqueBytes(100));
    const std::string other = WriteFile(dir / "b.wav", UniqueBytes(100));
    const std::string unknown = UniqueId();

    EXPECT_EQ(ResolveFileRefPath(cache, unknown, existing), existing);
    const std::optional<FileRef> added = Lookup(cache, unknown);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->path, existing);
    // The file exists, yet its content is not read: the entry has only the path, and hash and size
    // stay 0 until a later reference supplies them.
    EXPECT_EQ(added->contentHash, 0u);
    EXPECT_EQ(added->sizeBytes, 0u);
    EXPECT_EQ(ResolveFileRefPath(cache, unknown, other), existing);  // known now: the fallback is ignored

    const std::string missing = UniqueId();
    EXPECT_EQ(ResolveFileRefPath(cache, missing, dir / "missing.wav"), "");
    EXPECT_TRUE(Lookup(cache, missing));  // added all the same, to be found if it appears

    const std::string noFallback = UniqueId();
    EXPECT_EQ(ResolveFileRefPath(cache, noFallback, ""), "");
    EXPECT_FALSE(Lookup(cache, noFallback));
    // A document's path kept as it was stored because it was refused is no fallback: it is never looked up.
    for (const std::string& unusable : {std::string("../a.wav"), std::string("a.wav"), dir / "a\x1b.wav"}) {
        const std::string id = UniqueId();
        EXPECT_EQ(ResolveFileRefPath(cache, id, unusable), "") << unusable;
        EXPECT_FALSE(Lookup(cache, id)) << unusable;
    }
    EXPECT_EQ(ResolveFileRefPath(cache, "", existing), "");
    // The two are the existing and the missing fallback. The ids with an empty or unusable
    // fallback and the empty id added nothing.
    EXPECT_EQ(EntryCount(cache), 2u);
}

TEST(ResolveSourcePathTest, ReplacesThePathOnlyWithAResolvedOne) {
    TempDir dir;
    // ResolveSourcePath has no cache parameter and works on the process-wide one. Entries of other
    // tests are in there too, so this test looks at its own ids and never at the number of
    // entries.
    FileIdentityCache& cache = GetFileIdentityCache();
    const std::string oldPath = WriteFile(dir / "old.wav", UniqueBytes(1200));
    const std::string newPath = dir / "new.wav";
    const FileRef moved = IdentifyFile(cache, oldPath);
    Rename(oldPath, newPath);
    RegisterFileRef(cache, FileRef{moved.id, newPath, 0, 0});
    const FileRef gone = IdentifyFile(cache, WriteFile(dir / "gone.wav", UniqueBytes(1200)));
    ASSERT_EQ(unlink((dir / "gone.wav").c_str()), 0);
    MoveChangeCounter(cache);
    const std::string existing = WriteFile(dir / "existing.wav", UniqueBytes(10));
    const std::string unknownId = UniqueId();

    // The stored path is replaced only when the id leads to a file that exists. For a file that is
    // gone, or a missing path under an unknown id, the old text stays, so the user's reference is
    // not lost.
    const struct {
        const char* name;
        std::string id;
        std::string path;
        std::string expected;
    } cases[] = {
        {"moved file", moved.id, oldPath, newPath},
        {"no id", "", oldPath, oldPath},
        {"unknown id, existing path", unknownId, existing, existing},
        {"unknown id, missing path", UniqueId(), dir / "nowhere.wav", dir / "nowhere.wav"},
        {"file gone", gone.id, dir / "gone.wav", dir / "gone.wav"},
    };
    for (const auto& c : cases) {
        AlloySource source;
        source.fileId = c.id;
        source.filepath = c.path;
        ResolveSourcePath(source);
        EXPECT_EQ(source.filepath, c.expected) << c.name;
        EXPECT_EQ(source.fileId, c.id) << c.name;
    }
    // The unknown id was added with the source's own path as its fallback, so resolving a source
    // can also make the cache grow.
    EXPECT_EQ(Lookup(cache, unknownId)->path, existing);
}

TEST(AssignEventFileIdsTest, FillsEmptySlotsOfReadableFiles) {
    TempDir dir;
    FileIdentityCache& cache = GetFileIdentityCache();
    const Bytes shared = UniqueBytes(2500);
    const std::string a = WriteFile(dir / "a.wav", shared);
    const std::string sameAsA = WriteFile(dir / "a-again.wav", shared);
    const std::string c = WriteFile(dir / "c.wav", UniqueBytes(2500));
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    const std::string preset = UniqueId();

    Event event;
    event.pinnedFiles = {a, dir / "missing.wav", c, "", dir / "folder", sameAsA};
    event.pinnedFileIds = {preset};  // shorter than the paths, as older files store it
    // The id list grows from one slot to six, one for each path. Slot 0 keeps its preset id
    // although the content of a.wav has an id of its own. The missing file, the empty path and the
    // folder leave their slots empty, and the copy in slot 5 gets the id that belongs to a's
    // content.
    AssignEventFileIds(event);

    ASSERT_EQ(event.pinnedFileIds.size(), event.pinnedFiles.size());
    const std::string idA = IdentifyFile(cache, a).id;
    const std::string idC = IdentifyFile(cache, c).id;
    EXPECT_TRUE(IsLowerHex16(idA));
    EXPECT_TRUE(IsLowerHex16(idC));
    EXPECT_NE(idA, idC);
    const std::vector<std::string> expected = {preset, "", idC, "", "", idA};
    EXPECT_EQ(event.pinnedFileIds, expected);

    // Running it again changes nothing: filled slots are kept, unreadable ones stay empty.
    AssignEventFileIds(event);
    EXPECT_EQ(event.pinnedFileIds, expected);
}

TEST(AssignEventFileIdsTest, PathsThatAreNotFullPathsOrHoldControlBytesAreNeverOpened) {
    TempDir dir;
    // Real files at the paths: only the form of the path keeps them from being identified.
    const std::string odd = WriteFile(dir / "bell\a.wav", UniqueBytes(800));
    WriteFile(dir / "relative.wav", UniqueBytes(800));
    // Leads out of the temporary folder and back in by its own name, so from there it reaches the
    // same relative.wav.
    const std::string sibling = "../" + std::filesystem::path(dir.path()).filename().string() + "/relative.wav";
    const std::filesystem::path working = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());  // so the relative paths would name the file
    Event event;
    event.pinnedFiles = {odd, "relative.wav", sibling};
    // The single pinned file goes through the same check as the list, so its id must stay empty as
    // well.
    event.pinnedFile.Set("relative.wav");
    AssignEventFileIds(event);
    // The working directory belongs to the whole process, so it is put back before the results are
    // checked.
    std::filesystem::current_path(working);
    EXPECT_EQ(event.pinnedFileIds, (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(event.pinnedFileId, "");
}

TEST(AssignEventFileIdsTest, IdListIsCutToThePaths) {
    TempDir dir;
    const std::string a = WriteFile(dir / "a.wav", UniqueBytes(700));
    Event event;
    event.pinnedFiles = {a};
    // Three ids for one path: the two beyond the list of paths are dropped, and the empty slot
    // that is left is filled. Slots and paths match by index, so the lists have to end up with
    // equal lengths.
    event.pinnedFileIds = {"", UniqueId(), UniqueId()};
    AssignEventFileIds(event);
    ASSERT_EQ(event.pinnedFileIds.size(), 1u);
    EXPECT_EQ(event.pinnedFileIds[0], IdentifyFile(GetFileIdentityCache(), a).id);
}

TEST(AssignEventFileIdsTest, LegacySinglePinnedFile) {
    TempDir dir;
    const std::string a = WriteFile(dir / "a.wav", UniqueBytes(900));
    const std::string preset = UniqueId();
    const struct {
        const char* name;
        std::string path;
        std::string id;
        // The id of a.wav is random and not known when the table is written, so the case only
        // marks that it is wanted.
        bool expectIdOfA;
        std::string expected;
    } cases[] = {
        {"readable, no id", a, "", true, ""},
        {"readable, id kept", a, preset, false, preset},
        {"unreadable", dir / "missing.wav", "", false, ""},
        {"no pinned file", "", "", false, ""},
    };
    const std::string idA = IdentifyFile(GetFileIdentityCache(), a).id;
    for (const auto& c : cases) {
        Event event;
        event.pinnedFile.Set(c.path);
        event.pinnedFileId = c.id;
        AssignEventFileIds(event);
        EXPECT_EQ(event.pinnedFileId, c.expectIdOfA ? idA : c.expected) << c.name;
        // The single file has its own id field. Handling it must not add a slot to the list, which
        // would then have an id without a path.
        EXPECT_TRUE(event.pinnedFileIds.empty()) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------------
// Random ids

// Replaces the random source for one test and restores RandomBytes afterwards.
class ScriptedRandom {
public:
    // The hook takes a plain function pointer that cannot carry an object, so the script and its
    // position are static. The constructor sets both before it installs Draw. Since they are
    // shared, only one ScriptedRandom may exist at a time.
    explicit ScriptedRandom(Draws draws) {
        Script() = std::move(draws);
        Next() = 0;
        SetFileIdRandomSourceForTesting(&Draw);
    }
    // Null puts the normal random source back, also when a failed ASSERT leaves the test early.
    ~ScriptedRandom() { SetFileIdRandomSourceForTesting(nullptr); }
    ScriptedRandom(const ScriptedRandom&) = delete;
    ScriptedRandom& operator=(const ScriptedRandom&) = delete;
    // Counts the draws that succeeded. A failed draw does not move the position.
    static std::size_t Used() { return Next(); }

private:
    static Draws& Script() {
        static Draws script;
        return script;
    }
    static std::size_t& Next() {
        static std::size_t next = 0;
        return next;
    }
    // Fails once the script is used up; a failed draw scribbles over the buffer as a real failure might.
    static bool Draw(void* buffer, std::size_t count) {
        auto* out = static_cast<unsigned char*>(buffer);
        // An id is made from 8 bytes, so a request for another length fails like a used-up script
        // does.
        if (count != 8 || Next() >= Script().size()) {
            std::fill(out, out + count, 0xEE);
            return false;
        }
        std::copy(Script()[Next()].begin(), Script()[Next()].end(), out);
        ++Next();
        return true;
    }
};

TEST(FileIdRandomTest, IdIsTheEightBytesInHexFirstByteFirst) {
    FileIdentityCache cache;
    ScriptedRandom random(Draws{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, {0xff, 0, 0, 0, 0, 0, 0, 0x0a}});
    // The four calls' hashes and sizes are invented and no file is opened, as IdentifyFileWithHash
    // is given the content values. The second id shows that bytes below 0x10 keep their leading
    // zero: 0x0a becomes "0a".
    EXPECT_EQ(IdentifyFileWithHash(cache, "/a.wav", 11, 1).id, "0123456789abcdef");
    EXPECT_EQ(IdentifyFileWithHash(cache, "/b.wav", 12, 1).id, "ff0000000000000a");
}

TEST(FileIdRandomTest, FailedDrawGivesNoIdentity) {
    TempDir dir;
    FileIdentityCache cache;
    const QuickHash known = HashOf(WriteFile(dir / "known.wav", UniqueBytes(300)));
    const FileRef knownRef = IdentifyFileWithHash(cache, dir / "known.wav", known.hash, known.size);
    ASSERT_FALSE(knownRef.id.empty());
    // Taken after the known file was added, so it can show that the failed attempts below change
    // nothing in the cache.
    const uint32_t counterBefore = cache.changeCounter;

    // Stays in place to the end of the test, so the later calls also run without a working random
    // source.
    ScriptedRandom random(Draws{});  // every draw fails
    testing::internal::CaptureStderr();
    const FileRef ref = IdentifyFileWithHash(cache, dir / "new.wav", 0x77, 300);
    const std::string log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    IdentifyFileWithHash(cache, dir / "odd\x1b[2J.wav", 0x78, 300);
    const std::string oddLog = testing::internal::GetCapturedStderr();
    // The path holds a real escape byte, and the log must show it as the four characters \x1B.
    // Otherwise a file name could send control sequences to the terminal that shows the log.
    EXPECT_NE(oddLog.find(dir / "odd\\x1B[2J.wav"), std::string::npos) << oddLog;
    EXPECT_EQ(oddLog.find('\x1b'), std::string::npos) << "control bytes reach the log escaped only";

    EXPECT_TRUE(ref.id.empty());
    EXPECT_EQ(ref.path, dir / "new.wav");
    EXPECT_EQ(EntryCount(cache), 1u);
    EXPECT_EQ(cache.changeCounter, counterBefore);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        EXPECT_EQ(FindIdByContent(cache, 0x77, 300), "");
    }
    // rfind with position 0 looks at the start of the text only, so this checks that the message
    // begins with the tag.
    EXPECT_EQ(log.rfind("[Identity] ", 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    // Known content needs no draw: it still gets its identity.
    EXPECT_EQ(IdentifyFileWithHash(cache, dir / "copy.wav", known.hash, known.size).id, knownRef.id);
    // Through IdentifyFile and AssignEventFileIds the slot simply stays empty.
    Event event;
    event.pinnedFiles = {WriteFile(dir / "other.wav", UniqueBytes(50))};
    // The capture keeps the expected failure message out of the test output; its text was already
    // checked above.
    testing::internal::CaptureStderr();
    AssignEventFileIds(event);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(event.pinnedFileIds, std::vector<std::string>{""});
}

TEST(FileIdRandomTest, DrawsAgainWhenTheIdIsTaken) {
    FileIdentityCache cache;
    RegisterFileRef(cache, FileRef{"0101010101010101", "/entry.wav", 0x1, 10});
    // Same hash and size as the first reference, so this id goes into the alias table and not
    // among the entries.
    RegisterFileRef(cache, FileRef{"0202020202020202", "/alias.wav", 0x1, 10});  // alias of the first
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        ASSERT_EQ(cache.aliases.count("0202020202020202"), 1u);
    }
    // The first draw meets an entry and the second an alias, so both tables have to be searched
    // before an id counts as free. The third draw is accepted, which makes three draws used.
    ScriptedRandom random(Draws{{1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2}, {3, 3, 3, 3, 3, 3, 3, 3}});
    const FileRef ref = IdentifyFileWithHash(cache, "/new.wav", 0x99, 10);
    EXPECT_EQ(ref.id, "0303030303030303");
    EXPECT_EQ(ScriptedRandom::Used(), 3u);
    EXPECT_EQ(Lookup(cache, "0101010101010101")->path, "/entry.wav");  // the taken id is untouched
}

TEST(FileIdRandomTest, SourceThatOnlyRepeatsTakenIdsGivesNoIdentity) {
    FileIdentityCache cache;
    RegisterFileRef(cache, FileRef{"0101010101010101", "/entry.wav", 0x1, 10});
    // Supplies more repeats than the code may use. If it tried without a limit, it would use up
    // all 64 and end on a failed draw, and the comparison with the script's size below would catch
    // that.
    const Draws repeats(64, {1, 1, 1, 1, 1, 1, 1, 1});
    ScriptedRandom random(repeats);
    testing::internal::CaptureStderr();
    const FileRef ref = IdentifyFileWithHash(cache, "/new.wav", 0x99, 10);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ref.id.empty());
    EXPECT_EQ(EntryCount(cache), 1u);
    EXPECT_LT(ScriptedRandom::Used(), repeats.size());  // gives up instead of spinning
    EXPECT_EQ(log.rfind("[Identity] ", 0), 0u) << log;
}

// ---------------------------------------------------------------------------------------------------
// Threads

TEST(FileIdentityConcurrencyTest, ThreadsIdentifyingAndResolvingAgree) {
    constexpr int kContents = 12;
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    TempDir dir;
    FileIdentityCache cache;
    std::vector<std::string> paths;  // two files per content: original and copy
    std::vector<Bytes> contents;
    for (int i = 0; i < kContents; ++i) {
        // Sizes run from 4096 to 81096 bytes. The last three are longer than 65536, so the tail
        // window is used under load too.
        contents.push_back(UniqueBytes(4096 + static_cast<std::size_t>(i) * 7000));
        paths.push_back(WriteFile(dir / ("o" + std::to_string(i)), contents.back()));
        // The original of content i is at index 2i and its copy at 2i + 1, so index / 2 gives the
        // content back.
        paths.push_back(WriteFile(dir / ("c" + std::to_string(i)), contents.back()));
    }
    // One more file that a mover thread keeps switching between two known places.
    const std::string moverA = WriteFile(dir / "mover-a", UniqueBytes(5000));
    const std::string moverB = dir / "mover-b";
    const std::string moverId = IdentifyFile(cache, moverA).id;
    // Both places are known from the start, so a lookup can follow the file whichever of the two
    // it is at.
    RegisterFileRef(cache, FileRef{moverId, moverB, 0, 0});

    // One row for each thread and one column for each content. A thread writes to its own row
    // only, so no lock is needed, and the rows are compared after the join.
    std::vector<std::vector<std::string>> seen(kThreads, std::vector<std::string>(kContents));
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // Each thread has its own fixed seed, so the threads walk the files in different
            // orders, while the orders themselves are the same from run to run.
            std::mt19937 order(static_cast<unsigned>(t) * 7919u + 1u);
            std::vector<int> indices(paths.size());
            for (std::size_t i = 0; i < indices.size(); ++i) {
                indices[i] = static_cast<int>(i);
            }
            for (int round = 0; round < kRounds; ++round) {
                std::shuffle(indices.begin(), indices.end(), order);
                for (const int index : indices) {
                    const int content = index / 2;
                    const FileRef ref = IdentifyFile(cache, paths[static_cast<std::size_t>(index)]);
                    std::string& mine = seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(content)];
                    // The slot is empty the first time a thread meets a content. From then on, the
                    // original and the copy must give the same id in every round.
                    if (ref.id.empty() || (!mine.empty() && mine != ref.id)) {
                        ++failures;
                    }
                    mine = ref.id;
                    const std::string resolved =
                        ResolveFileRefPath(cache, ref.id, paths[static_cast<std::size_t>(index)]);
                    // Which of the two files became the current path depends on the thread that
                    // came first, so either one is right. A path of another content is a failure.
                    if (resolved != paths[static_cast<std::size_t>(content * 2)] &&
                        resolved != paths[static_cast<std::size_t>(content * 2 + 1)]) {
                        ++failures;
                    }
                    // Repeats what is already known. It is here to mix trusted registrations with
                    // the lookups of the other threads and must not change the id.
                    RegisterFileRef(cache, FileRef{ref.id, paths[static_cast<std::size_t>(index)], ref.contentHash,
                                                   ref.sizeBytes});
                    FileRef looked;
                    if (!LookupFileRef(cache, ref.id, &looked) || looked.id != ref.id ||
                        looked.sizeBytes != contents[static_cast<std::size_t>(content)].size()) {
                        ++failures;
                    }
                    const std::string moved = PathForFileId(cache, moverId);
                    // The file may be renamed between the check of one place and the check of the
                    // other, so an empty answer is allowed. A path that is neither of the two
                    // never is.
                    if (!moved.empty() && moved != moverA && moved != moverB) {
                        ++failures;
                    }
                }
            }
        });
    }
    std::thread mover([&] {
        bool atA = true;
        while (!stop.load()) {
            std::rename(atA ? moverA.c_str() : moverB.c_str(), atA ? moverB.c_str() : moverA.c_str());
            atA = !atA;
            // Without this the lookups would keep giving their stored answer and the threads would
            // hardly ever go to the disk.
            MoveChangeCounter(cache);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The mover is stopped after the workers have finished, so the file keeps changing place for
    // as long as they run.
    stop.store(true);
    mover.join();

    EXPECT_EQ(failures.load(), 0);
    for (int content = 0; content < kContents; ++content) {
        // Starts at 1 because row 0 is the one the others are compared with.
        for (int t = 1; t < kThreads; ++t) {
            EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(content)],
                      seen[0][static_cast<std::size_t>(content)])
                << "content " << content;
        }
    }
    std::vector<std::string> ids = seen[0];
    // unique removes neighbours only, so the ids are sorted first. If nothing is removed, the
    // twelve contents have twelve different ids.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "two contents share an id";
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // The mover thread added many entries without content through MoveChangeCounter. Counting
        // those with a hash leaves the 12 contents and the moving file, 13 in all.
        const auto withContent = std::count_if(cache.entries.begin(), cache.entries.end(),
                                               [](const auto& item) { return item.second.contentHash != 0; });
        EXPECT_EQ(withContent, kContents + 1) << "one entry per content (the mover's included)";
    }

    for (int content = 0; content < kContents; ++content) {
        const std::string path = PathForFileId(cache, seen[0][static_cast<std::size_t>(content)]);
        // Compares the bytes and not just the path, so an id that led to a file of another content
        // would be caught here.
        EXPECT_EQ(ReadFile(path), contents[static_cast<std::size_t>(content)]) << "content " << content;
    }
    // The stored check may be older than the mover's last rename. After this step the lookup goes
    // to the disk and must agree with the place where the file really is.
    MoveChangeCounter(cache);
    const std::string moverNow = access(moverA.c_str(), F_OK) == 0 ? moverA : moverB;
    EXPECT_EQ(PathForFileId(cache, moverId), moverNow);
}

TEST(FileIdentityConcurrencyTest, ProcessWideCacheIsOneObject) {
    std::vector<FileIdentityCache*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // i is captured by value because the loop changes it. The vector has its full size before
        // the first thread starts, so each thread writes to its own slot and nothing is moved
        // under it.
        threads.emplace_back([&seen, i] { seen[i] = &GetFileIdentityCache(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (FileIdentityCache* cache : seen) {
        EXPECT_EQ(cache, &GetFileIdentityCache());
    }
}

}  // namespace
