/*
 * Checks how a project's sounds are gathered into an Audio folder by running the collector on real
 * files under a temporary folder. The tests write sources, record their paths in a Project as
 * layers, event pins or nested bounce sources, then call CollectProjectAudio, mostly through a
 * helper that bundles the path map, the report's counts and the printed text. These are compared
 * with what is on disk: bytes show that a copy is right, inode numbers that a file was left alone,
 * and a tree listing that nothing extra remains. File identities live in one cache for the whole
 * process, so ids have to differ between tests. The last two tests need no disk and check the map
 * lookup and the extension test alone.
 */
#include "model/AudioCollection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library/AudioFiles.h"
#include "library/FileIdentity.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/Project.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;


// A small 16-bit mono WAV whose samples follow `seed`: equal frame counts give equal file sizes,
// different seeds different bytes.
bool WriteWav(const std::string& path, int frames, uint32_t seed) {
    // The error code is dropped on purpose: if the folder could not be made, sf_open fails below
    // and the helper returns false.
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return false;
    }
    std::vector<short> samples(static_cast<size_t>(frames));
    // The unsigned arithmetic wraps modulo 2^32, so any seed, including 0, gives a repeatable
    // sequence that is the same on every run.
    uint32_t state = seed * 2654435761u + 12345u;
    for (short& sample : samples) {
        state = state * 1664525u + 1013904223u;
        // The upper 16 bits are taken because the low bits of such a generator repeat after short
        // periods. With seed 0 the state starts at 12345, becomes 87628868 after one step, and the
        // first sample is 1337.
        sample = static_cast<short>(state >> 16);
    }
    const bool ok = sf_write_short(file, samples.data(), frames) == frames;
    // sf_close stands first in the condition so that the file is closed even after a short write;
    // it also completes the header, so its result counts towards success.
    return sf_close(file) == 0 && ok;
}

// Returns no value when the file can't be opened or read, which keeps an unreadable file apart
// from an empty one, whose result is an empty string. O_NONBLOCK keeps the open from waiting if
// the path names a pipe.
std::optional<std::string> ReadFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    // Declared outside the loop because its last value tells the two endings apart: 0 is the end
    // of the file, -1 a read error that discards the bytes gathered so far.
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return n == 0 ? std::optional<std::string>(bytes) : std::nullopt;
}

// Creates the parent folders and replaces any earlier content. All bytes must go out in one write
// call; a partial write is reported as failure, not continued.
bool WriteFile(const std::string& path, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // Closing comes before the test of ok, so the descriptor is released on both outcomes.
    return close(fd) == 0 && ok;
}

// Every entry below the folder, relative, sorted.
std::vector<std::string> ListTree(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // Using the error code overloads makes a folder that doesn't exist give an empty list instead
    // of an exception. Tests that expect an empty Audio listing therefore pass whether the folder
    // is empty or was never created.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        names.push_back(fs::relative(it->path(), folder, ec).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Lets a test see whether a name still leads to the same file after a second run; a file replaced
// under that name would normally show another number. Gives 0 when stat fails, and follows links.
ino_t InodeOf(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Builds the system's text for an errno value, so expected messages don't depend on the wording of
// one platform.
std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Fills in only the path and the id. The other fields keep the defaults of LayerResult, so tests
// of Alloy sources build their layers by hand.
void AddLayer(Project& project, const std::string& path, const std::string& id = {}) {
    LayerResult layer;
    layer.filepath = path;
    layer.fileId = id;
    project.results.push_back(layer);
}

// The ids belong to the files by position: the first id goes with the first file. Leaving them out
// gives pins without ids.
Event PinnedEvent(std::vector<std::string> files, std::vector<std::string> ids = {}) {
    Event event;
    event.shape = kKindBed;
    event.pinnedFiles = std::move(files);
    event.pinnedFileIds = std::move(ids);
    // Read from the event, not from the parameter, which has already been moved from at this
    // point. An empty list gives an event without pins.
    event.hasPins = !event.pinnedFiles.empty();
    return event;
}

struct Collected {
    CollectedPathMap map;
    AudioCollectionReport report;
    std::string output;  // what was printed
};

// Runs one collection from an empty map. The folder needn't exist beforehand, and the video path
// is only a name: no such file is created here.
Collected Collect(const Project& project, const std::string& folder) {
    Collected result;
    // Capturing starts just before the call and ends just after it, so the text holds only what
    // the collection printed. Captures can't be nested, so a caller must not have one open.
    testing::internal::CaptureStdout();
    result.report = CollectProjectAudio(result.map, project, folder, folder + "/video.mp4");
    result.output = testing::internal::GetCapturedStdout();
    return result;
}

// Keeps two outcomes apart that matter to the tests: a path mapped to itself was seen but not
// collected, while "(no entry)" means the collector left it out of the map.
std::string Mapped(const Collected& collected, const std::string& path) {
    const auto found = collected.map.find(path);
    return found == collected.map.end() ? "(no entry)" : found->second;
}

// An id no other test uses, so the process-wide identities do not mix between tests.
std::string FreshId(uint32_t salt) {
    // Eight hex digits for the process, eight for the salt and one terminating zero. Process 4660
    // with salt 0xB0B gives "0000123400000b0b". The salt has to be unique among the tests of one
    // process.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(getpid()), salt);
    return text;
}

// ---------------------------------------------------------------------------------------------------

TEST(AudioCollectionTest, SameNamesFromDifferentFoldersAreNumberedInByteOrder) {
    TempDir root;
    // ASSERT leaves the test at once, so nothing is written unless there is a temporary folder to
    // hold it.
    ASSERT_FALSE(root.path().empty());
    // Byte order: "B" (0x42) < "a" (0x61) < "é" (0xC3 ...), not the order of the records.
    const std::string upper = root / "lib/B/boom.wav";
    const std::string lower = root / "lib/a/boom.wav";
    const std::string accent = root / "lib/é/boom.wav";
    ASSERT_TRUE(WriteWav(upper, 1000, 1));
    ASSERT_TRUE(WriteWav(lower, 1500, 2));
    ASSERT_TRUE(WriteWav(accent, 2000, 3));
    Project project;
    // The records come in reverse byte order, and the "a" file appears both as a layer and as a
    // pin. It must still get one entry and one copy, hence the counts of 3 for four records.
    AddLayer(project, accent);
    AddLayer(project, lower);
    project.events.push_back(PinnedEvent({upper, lower}));

    const std::string folder = root / "Film";
    const Collected c = Collect(project, folder);
    EXPECT_EQ(Mapped(c, upper), "Audio/boom.wav");
    EXPECT_EQ(Mapped(c, lower), "Audio/boom_2.wav");
    EXPECT_EQ(Mapped(c, accent), "Audio/boom_3.wav");
    EXPECT_EQ(c.map.size(), 3u);
    EXPECT_EQ(c.report.collected, 3);
    EXPECT_EQ(c.report.copied, 3);
    EXPECT_EQ(c.report.uncollected(), 0);
    // A run in which everything is collected prints nothing.
    EXPECT_EQ(c.output, "");
    for (const std::string& source : {upper, lower, accent}) {
        EXPECT_EQ(ReadFile(folder + "/" + Mapped(c, source)), ReadFile(source)) << source;
    }
    EXPECT_EQ(ListTree(folder), (std::vector<std::string>{"Audio", "Audio/boom.wav", "Audio/boom_2.wav",
                                                          "Audio/boom_3.wav"}))
        << "no temporary file is left";
}

// Within one run a name belongs to one source, even when the bytes would allow sharing. On the
// second save tick.wav already matches both sources, yet the second must again get tick_2.wav.
TEST(AudioCollectionTest, EqualFilesUnderOneNameStillGetANameEach) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string first = root / "lib/1/tick.wav";
    const std::string second = root / "lib/2/tick.wav";
    ASSERT_TRUE(WriteWav(first, 400, 5));
    ASSERT_TRUE(WriteWav(second, 400, 5));
    ASSERT_EQ(ReadFile(first), ReadFile(second));
    Project project;
    AddLayer(project, second);
    AddLayer(project, first);
    const std::string folder = root / "Film";
    for (int save = 0; save < 2; ++save) {
        const Collected c = Collect(project, folder);
        EXPECT_EQ(Mapped(c, first), "Audio/tick.wav") << "save " << save;
        EXPECT_EQ(Mapped(c, second), "Audio/tick_2.wav") << "save " << save;
        // The first save makes both copies; the second finds both in place and makes none.
        EXPECT_EQ(c.report.copied, save == 0 ? 2 : 0);
    }
}

TEST(AudioCollectionTest, SavingAgainCopiesNothingAndMapsTheSameNames) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string a = root / "lib/A/hit.wav";
    const std::string b = root / "lib/B/hit.wav";
    ASSERT_TRUE(WriteWav(a, 800, 10));
    ASSERT_TRUE(WriteWav(b, 800, 11));  // same size, other content
    Project project;
    AddLayer(project, a);
    AddLayer(project, b);
    const std::string folder = root / "Film";
    const Collected first = Collect(project, folder);
    ASSERT_EQ(first.report.copied, 2);
    // Taken between the two runs, so the later comparison can show that the second run left these
    // files alone.
    const ino_t inodeA = InodeOf(folder + "/Audio/hit.wav");
    const ino_t inodeB = InodeOf(folder + "/Audio/hit_2.wav");

    // Calls the collector directly, because the Collect helper starts from an empty map and could
    // not show that an old entry is dropped. The empty last argument stands for a run without a
    // video path.
    CollectedPathMap reused = {{"/stale/entry.wav", "Audio/stale.wav"}};
    testing::internal::CaptureStdout();
    const AudioCollectionReport second = CollectProjectAudio(reused, project, folder, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(reused, first.map) << "the map is replaced, and names do not move between saves";
    EXPECT_EQ(second.collected, 2);
    EXPECT_EQ(second.copied, 0);
    EXPECT_EQ(InodeOf(folder + "/Audio/hit.wav"), inodeA) << "not rewritten";
    EXPECT_EQ(InodeOf(folder + "/Audio/hit_2.wav"), inodeB) << "not rewritten";
}

TEST(AudioCollectionTest, AMovedProjectFolderStillHoldsEverySound) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    // Two of the sources are called rain.wav, so the move is also tried with a numbered copy. The
    // others cover a second format and a pin on a clip.
    const std::vector<std::string> sources = {root / "lib/rain.wav", root / "lib/x/rain.wav", root / "lib/door.aiff",
                                              root / "lib/wind.wav"};
    std::map<std::string, std::string> bytes;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].ends_with(".aiff")) {
            SF_INFO info = {};
            info.samplerate = 44100;
            info.channels = 2;
            info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_24;
            // sf_open does not create folders. This works because the first two sources have
            // already been written by WriteWav, which made lib; moving the AIFF file to the front
            // of the list would break it.
            SNDFILE* file = sf_open(sources[i].c_str(), SFM_WRITE, &info);
            ASSERT_NE(file, nullptr);
            // 300 frames of two channels need 600 values, while sf_writef_int counts frames and so
            // returns 300. The value is large enough to survive the reduction from 32 to 24 bits.
            const std::vector<int> frames(2 * 300, 1 << 20);
            ASSERT_EQ(sf_writef_int(file, frames.data(), 300), 300);
            ASSERT_EQ(sf_close(file), 0);
        } else {
            // Both the length and the seed follow the index, for example 3000 frames for the first
            // and 3030 for the fourth, so a mix-up between copies shows in size and content.
            ASSERT_TRUE(WriteWav(sources[i], 3000 + static_cast<int>(i) * 10, static_cast<uint32_t>(i)));
        }
        // The bytes are kept in memory because the originals are deleted before the comparison.
        bytes[sources[i]] = ReadFile(sources[i]).value_or("");
    }
    Project project;
    AddLayer(project, sources[0]);
    project.events.push_back(PinnedEvent({sources[1], sources[2]}));
    Event clip;
    clip.shape = kKindClip;
    ASSERT_TRUE(SetEventPinnedFile(clip, sources[3], nullptr));
    // Set separately from the pin itself: without this flag a single pinned file is not collected,
    // as the test of all sources shows.
    clip.hasPins = true;
    project.events.push_back(clip);

    const Collected c = Collect(project, root / "Film");
    ASSERT_EQ(c.report.collected, 4);
    std::error_code ec;
    // The map holds names relative to the project folder, so the same entries must lead to the
    // files under the new folder name.
    fs::rename(root / "Film", root / "moved", ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::remove_all(root / "lib", ec);  // the originals are gone; only the copies remain
    for (const std::string& source : sources) {
        const std::string mapped = Mapped(c, source);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It stops before a path that was left absolute is appended to the moved folder.
        ASSERT_EQ(mapped.rfind("Audio/", 0), 0u) << source << " -> " << mapped;
        EXPECT_EQ(ReadFile(root / "moved/" + mapped), bytes[source]) << mapped;
    }
}

TEST(AudioCollectionTest, AnotherFileOfTheSameSizeIsNeverOverwritten) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string folder = root / "Film";
    const std::string source = root / "lib/boom.wav";
    const std::string occupant = folder + "/Audio/boom.wav";
    ASSERT_TRUE(WriteWav(source, 5000, 1));
    // The occupant has as many frames as the source but another seed. A comparison by size alone
    // would take it for an earlier copy of the source.
    ASSERT_TRUE(WriteWav(occupant, 5000, 2));
    const std::string occupantBytes = ReadFile(occupant).value_or("");
    ASSERT_EQ(occupantBytes.size(), ReadFile(source).value_or("").size()) << "the sizes must match for this test";
    ASSERT_NE(occupantBytes, ReadFile(source).value_or(""));

    Project project;
    AddLayer(project, source);
    const Collected c = Collect(project, folder);
    // boom.wav holds other content, so the next number is used; the occupant keeps its name and
    // its bytes.
    EXPECT_EQ(Mapped(c, source), "Audio/boom_2.wav");
    EXPECT_EQ(c.report.copied, 1);
    EXPECT_EQ(ReadFile(occupant), occupantBytes);
    EXPECT_EQ(ReadFile(folder + "/Audio/boom_2.wav"), ReadFile(source));

    // The source changes later (same size again): a third name, both earlier files stay.
    const std::string secondCopy = ReadFile(folder + "/Audio/boom_2.wav").value_or("");
    ASSERT_TRUE(WriteWav(source, 5000, 3));
    const Collected again = Collect(project, folder);
    EXPECT_EQ(Mapped(again, source), "Audio/boom_3.wav");
    EXPECT_EQ(ReadFile(occupant), occupantBytes);
    EXPECT_EQ(ReadFile(folder + "/Audio/boom_2.wav"), secondCopy);
    EXPECT_EQ(ReadFile(folder + "/Audio/boom_3.wav"), ReadFile(source));
}

TEST(AudioCollectionTest, AnIdenticalFileAlreadyThereIsReused) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string folder = root / "Film";
    const std::string source = root / "lib/boom.wav";
    ASSERT_TRUE(WriteWav(source, 700, 4));
    // A byte-for-byte copy placed by hand, without any earlier run of the collector. Reuse must
    // therefore depend on the content found in the folder, not on a record of past saves.
    ASSERT_TRUE(WriteFile(folder + "/Audio/boom.wav", ReadFile(source).value_or("")));
    const ino_t before = InodeOf(folder + "/Audio/boom.wav");
    Project project;
    AddLayer(project, source);
    const Collected c = Collect(project, folder);
    EXPECT_EQ(Mapped(c, source), "Audio/boom.wav");
    EXPECT_EQ(c.report.collected, 1);
    EXPECT_EQ(c.report.copied, 0);
    EXPECT_EQ(InodeOf(folder + "/Audio/boom.wav"), before);
}

TEST(AudioCollectionTest, AFolderOrLinkAtTheChosenNameIsSkipped) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string folder = root / "Film";
    const std::string source = root / "lib/boom.wav";
    ASSERT_TRUE(WriteWav(source, 700, 4));
    std::error_code ec;
    // A folder takes the first name and the link below the second, so the first name open to a
    // copy is boom_3.wav.
    fs::create_directories(folder + "/Audio/boom.wav", ec);
    // A link to the very source: writing through it would be harmless here, but a link is never a copy.
    ASSERT_EQ(symlink(source.c_str(), (folder + "/Audio/boom_2.wav").c_str()), 0);
    Project project;
    AddLayer(project, source);
    const Collected c = Collect(project, folder);
    EXPECT_EQ(Mapped(c, source), "Audio/boom_3.wav");
    EXPECT_EQ(ReadFile(folder + "/Audio/boom_3.wav"), ReadFile(source));
}

TEST(AudioCollectionTest, FilesThatAreNotSoundsKeepTheirPaths) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string lib = root / "lib";
    ASSERT_TRUE(WriteWav(lib + "/real.wav", 400, 1));
    // Real sound bytes are put under the unsuitable names below, so that only the extension can
    // rule those files out. For notes.wav and empty.wav it is the other way round: the extension
    // fits and the content doesn't.
    const std::string wavBytes = ReadFile(lib + "/real.wav").value_or("");
    ASSERT_TRUE(WriteFile(lib + "/notes.wav", "these are notes, not samples\n"));
    ASSERT_TRUE(WriteFile(lib + "/song.mp3", wavBytes));  // a sound, but not of a library extension
    ASSERT_TRUE(WriteFile(lib + "/noextension", wavBytes));
    ASSERT_TRUE(WriteFile(lib + "/.wav", wavBytes));      // a dot file has no extension
    ASSERT_TRUE(WriteFile(lib + "/empty.wav", ""));
    ASSERT_TRUE(WriteFile(lib + "/LOUD.WAV", wavBytes));  // the extension test ignores case
    std::error_code ec;
    fs::create_directories(lib + "/folder.wav", ec);
    ASSERT_EQ(mkfifo((lib + "/pipe.wav").c_str(), 0644), 0);  // opening it blocking would hang the save

    const std::vector<std::string> notSounds = {lib + "/notes.wav", lib + "/song.mp3",    lib + "/noextension",
                                                lib + "/.wav",      lib + "/empty.wav",   lib + "/folder.wav",
                                                lib + "/pipe.wav"};
    Project project;
    project.events.push_back(PinnedEvent(notSounds));
    // The one file here that must be collected. real.wav only supplies the bytes and is in no
    // record, so it must not appear in the Audio listing either.
    AddLayer(project, lib + "/LOUD.WAV");
    const std::string folder = root / "Film";
    const Collected c = Collect(project, folder);
    for (const std::string& path : notSounds) {
        // A refused source still gets an entry, mapped to its own stored path, and one line in the
        // log gives the reason.
        EXPECT_EQ(Mapped(c, path), path);
        EXPECT_NE(c.output.find("[Project] Failed to collect " + path + ": not a sound file\n"), std::string::npos)
            << path;
    }
    EXPECT_EQ(Mapped(c, lib + "/LOUD.WAV"), "Audio/LOUD.WAV");
    EXPECT_EQ(c.report.notSound, static_cast<int>(notSounds.size()));
    EXPECT_EQ(c.report.uncollected(), static_cast<int>(notSounds.size()));
    EXPECT_EQ(c.report.collected, 1);
    EXPECT_EQ(ListTree(folder + "/Audio"), std::vector<std::string>{"LOUD.WAV"});
}

TEST(AudioCollectionTest, AMissingSourceGetsNoEntryAndNoMessage) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    Project project;
    // lib is never created in this test, so the first path lacks its folder as well as its file.
    const std::string missing = root / "lib/gone.wav";
    const std::string missingFolder = root / "nowhere/at/all.wav";
    AddLayer(project, missing);
    AddLayer(project, missingFolder);
    AddLayer(project, "");  // an empty path is no source at all
    const Collected c = Collect(project, root / "Film");
    EXPECT_TRUE(c.map.empty());
    // Two, not three: the empty path isn't counted as missing. As uncollected() is also 2, it
    // appears in no other count that feeds it.
    EXPECT_EQ(c.report.missing, 2);
    EXPECT_EQ(c.report.uncollected(), 2);
    EXPECT_EQ(c.report.collected, 0);
    EXPECT_EQ(c.output, "");
}

TEST(AudioCollectionTest, PathsWithControlBytesAreRefused) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    // A hex escape in a C++ literal runs on for as long as hex digits follow; here "[" ends it,
    // and in the delete case below "." does. Take care when changing the letters after one.
    const std::string escape = root / "lib/bo\x1b[2Jom.wav";
    const std::string tab = root / "lib/tab\there.wav";
    const std::string del = root / "lib/del\x7f.wav";
    for (const std::string& path : {escape, tab, del}) {
        ASSERT_TRUE(WriteWav(path, 300, 9)) << "a real sound file, so only the name refuses it";
    }
    Project project;
    project.events.push_back(PinnedEvent({escape, tab, del}));
    const std::string folder = root / "Film";
    const Collected c = Collect(project, folder);
    for (const std::string& path : {escape, tab, del}) {
        EXPECT_EQ(Mapped(c, path), path);
    }
    EXPECT_EQ(c.report.refused, 3);
    EXPECT_EQ(c.report.uncollected(), 3);
    EXPECT_EQ(ListTree(folder + "/Audio"), std::vector<std::string>{});
    // The log shows the bytes escaped, never raw.
    EXPECT_NE(c.output.find("bo\\x1B[2Jom.wav"), std::string::npos) << c.output;
    // Tab is byte 9 and is written with two hex digits.
    EXPECT_NE(c.output.find("tab\\x09here.wav"), std::string::npos) << c.output;
    EXPECT_EQ(c.output.find('\x1b'), std::string::npos);
}

TEST(AudioCollectionTest, PathsThatAreNotFullPathsAreRefusedWithoutALookup) {
    // A project file's path that its reader refused stays in the records as stored. Relative to the
    // working folder it would name a real sound here; it is neither opened nor copied.
    TempDir root;
    ASSERT_TRUE(WriteWav(root / "lib/near.wav", 300, 21));
    Project project;
    AddLayer(project, "lib/near.wav");
    // For a root of /tmp/abc this gives "../abc/lib/near.wav", which leads back to the same file
    // once the working folder is the root. Both records thus name an existing sound, and only
    // their form can refuse them.
    project.events.push_back(PinnedEvent({"../" + fs::path(root.path()).filename().string() + "/lib/near.wav"}));
    const std::string folder = root / "Film";
    const fs::path working = fs::current_path();
    // The working folder belongs to the whole process. It is changed for this one call and
    // restored before any expectation, so the other tests keep theirs.
    fs::current_path(root.path());
    const Collected c = Collect(project, folder);
    fs::current_path(working);
    EXPECT_EQ(Mapped(c, "lib/near.wav"), "lib/near.wav");
    EXPECT_EQ(c.report.refused, 2);
    EXPECT_EQ(c.report.uncollected(), 2);
    EXPECT_EQ(c.report.collected, 0);
    EXPECT_EQ(ListTree(folder + "/Audio"), std::vector<std::string>{});
    EXPECT_NE(c.output.find("[Project] Failed to collect lib/near.wav: not a full path\n"), std::string::npos)
        << c.output;
}

TEST(AudioCollectionTest, SourcesAlreadyInsideAudioMapInPlace) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string folder = root / "Film";
    const std::string top = folder + "/Audio/in.wav";
    // Files in place keep their subfolders in the mapped name; they are not flattened into the top
    // of Audio.
    const std::string deep = folder + "/Audio/sub/deeper/deep.wav";
    // The dots have to be resolved before the path is compared with the Audio folder, and the map
    // must hold the short form while its key stays the text as recorded.
    const std::string roundabout = folder + "/Audio/../Audio/./sub/round.wav";
    const std::string lookalike = folder + "/AudioX/look.wav";  // a prefix of the text, not a folder of it
    ASSERT_TRUE(WriteWav(top, 300, 1));
    ASSERT_TRUE(WriteWav(deep, 300, 2));
    ASSERT_TRUE(WriteWav(folder + "/Audio/sub/round.wav", 300, 3));
    ASSERT_TRUE(WriteWav(lookalike, 300, 4));
    // A second name for the project folder, used below both for a source path and for the project
    // folder itself.
    ASSERT_EQ(symlink(folder.c_str(), (root / "FilmLink").c_str()), 0);
    const std::string viaLink = root / "FilmLink/Audio/sub/deeper/deep.wav";

    Project project;
    project.events.push_back(PinnedEvent({top, deep, roundabout, lookalike, viaLink}));
    const std::vector<std::string> before = ListTree(folder + "/Audio");
    const Collected c = Collect(project, folder);
    EXPECT_EQ(Mapped(c, top), "Audio/in.wav");
    EXPECT_EQ(Mapped(c, deep), "Audio/sub/deeper/deep.wav");
    EXPECT_EQ(Mapped(c, roundabout), "Audio/sub/round.wav");
    EXPECT_EQ(Mapped(c, viaLink), "Audio/sub/deeper/deep.wav");
    EXPECT_EQ(Mapped(c, lookalike), "Audio/look.wav");
    // All five records count, although two of them lead to the same deep.wav through different
    // texts. Only the one from AudioX needed a copy.
    EXPECT_EQ(c.report.collected, 5);
    EXPECT_EQ(c.report.copied, 1);

    std::vector<std::string> expected = before;
    expected.push_back("look.wav");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListTree(folder + "/Audio"), expected);

    // The project folder named through a link finds the same files in place.
    const Collected linked = Collect(project, root / "FilmLink");
    EXPECT_EQ(Mapped(linked, top), "Audio/in.wav");
    EXPECT_EQ(Mapped(linked, deep), "Audio/sub/deeper/deep.wav");
    // look.wav was copied by the first run and is found identical now, so even the source from
    // outside needs no copy.
    EXPECT_EQ(linked.report.copied, 0);
}

TEST(AudioCollectionTest, GathersEverySourceOfLayersAndEvents) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const auto sound = [&](const std::string& name) {
        const std::string path = root / ("lib/" + name);
        // EXPECT is used because ASSERT can only return from a function without a result, and this
        // lambda returns the path. The seed comes from the name, so the sounds differ in content
        // while sharing a length.
        EXPECT_TRUE(WriteWav(path, 200, static_cast<uint32_t>(std::hash<std::string>{}(name))));
        return path;
    };
    Project project;

    // Layers: the file, and the Alloy sources only in Alloy mode.
    LayerResult alloy;
    alloy.filepath = sound("layer.wav");
    alloy.procMode = 3;
    alloy.alloyMid.filepath = sound("mid.wav");
    alloy.alloyHigh.filepath = sound("high.wav");
    alloy.alloyEnv.filepath = sound("env.wav");
    project.results.push_back(alloy);
    LayerResult plain;
    plain.filepath = sound("plain.wav");
    plain.procMode = 1;
    // The mid source is filled in, but the mode isn't 3, so it must be ignored even though the
    // file exists.
    plain.alloyMid.filepath = sound("leftover-mid.wav");
    project.results.push_back(plain);

    // A bounced Clip whose sources were bounced from further events, each with pins of its own.
    Event innermost = PinnedEvent({sound("inner-pin.wav")});
    Event middle = PinnedEvent({sound("middle-pin.wav")});
    // push_back stores a copy, so each event has to be complete before it goes into its parent.
    // The chain from clip to middle to innermost is two levels deep, which a search of direct
    // sources alone would miss.
    middle.bounceSource.push_back(innermost);
    Event legacySource;
    legacySource.hasPins = true;
    ASSERT_TRUE(SetEventPinnedFile(legacySource, sound("legacy-source.wav"), nullptr));
    Event clip;
    clip.shape = kKindClip;
    ASSERT_TRUE(SetEventPinnedFile(clip, sound("bounce.wav"), nullptr));
    clip.hasPins = true;
    clip.bounceSource.push_back(middle);
    clip.bounceSource.push_back(legacySource);
    project.events.push_back(clip);

    // An older single pin without hasPins is not a pin.
    Event unpinned;
    ASSERT_TRUE(SetEventPinnedFile(unpinned, sound("not-pinned.wav"), nullptr));
    project.events.push_back(unpinned);

    const Collected c = Collect(project, root / "Film");
    for (const char* name : {"layer.wav", "mid.wav", "high.wav", "env.wav", "plain.wav", "inner-pin.wav",
                             "middle-pin.wav", "legacy-source.wav", "bounce.wav"}) {
        EXPECT_EQ(Mapped(c, root / ("lib/" + std::string(name))), "Audio/" + std::string(name));
    }
    // These files exist, so a missing entry shows that they were never treated as sources; an
    // existing file that was refused would have an entry with its own path.
    EXPECT_EQ(Mapped(c, root / "lib/leftover-mid.wav"), "(no entry)");
    EXPECT_EQ(Mapped(c, root / "lib/not-pinned.wav"), "(no entry)");
    EXPECT_EQ(c.report.collected, 9);
    EXPECT_FALSE(fs::exists(root / "Film/Audio/leftover-mid.wav"));
}

TEST(AudioCollectionTest, CollectedIdsResolveToTheCopy) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    FileIdentityCache& cache = GetFileIdentityCache();
    const std::string layerSource = root / "lib/a/door.wav";
    const std::string pinSource = root / "lib/b/door.wav";
    const std::string alloySource = root / "lib/c/grain.wav";
    ASSERT_TRUE(WriteWav(layerSource, 900, 1));
    ASSERT_TRUE(WriteWav(pinSource, 901, 2));
    ASSERT_TRUE(WriteWav(alloySource, 902, 3));
    // This id is already tied to the original path before the collection, so the run must redirect
    // it. The two fresh ids are new to the cache and must be added by the run.
    const std::string layerId = IdentifyFile(cache, layerSource).id;
    const std::string pinId = FreshId(0xA11CE);  // an id the identities have not seen before
    const std::string alloyId = FreshId(0xB0B);
    ASSERT_FALSE(layerId.empty());

    Project project;
    AddLayer(project, layerSource, layerId);
    project.events.push_back(PinnedEvent({pinSource}, {pinId}));
    LayerResult alloy;
    // Alloy mode is needed for the env source to count. The layer's own filepath stays empty and
    // adds nothing, which leaves three collected files.
    alloy.procMode = 3;
    alloy.alloyEnv.filepath = alloySource;
    alloy.alloyEnv.fileId = alloyId;
    project.results.push_back(alloy);

    const std::string folder = root / "Film";
    const Collected c = Collect(project, folder);
    ASSERT_EQ(c.report.collected, 3);
    std::error_code ec;
    fs::remove_all(root / "lib", ec);  // the originals go away: the ids must lead to the copies
    const struct {
        std::string id, source;
    } cases[] = {{layerId, layerSource}, {pinId, pinSource}, {alloyId, alloySource}};
    for (const auto& entry : cases) {
        const std::string copy = folder + "/" + Mapped(c, entry.source);
        // The cache gives a full path, unlike the map, so the expected value is joined from the
        // project folder and the mapped name.
        EXPECT_EQ(PathForFileId(cache, entry.id), copy) << entry.id;
        // Registered with the hash and size of the bytes that were copied.
        FileRef ref;
        // ref is filled by this call, so the test stops here if the id is unknown.
        ASSERT_TRUE(LookupFileRef(cache, entry.id, &ref));
        uint64_t hash = 0;
        uint64_t size = 0;
        ASSERT_TRUE(ComputeQuickFileHash(copy, &hash, &size));
        EXPECT_EQ(ref.contentHash, hash) << entry.id;
        EXPECT_EQ(ref.sizeBytes, size) << entry.id;
    }
}

TEST(AudioCollectionTest, AFailedCopyKeepsTheStoredPathAndLeavesNoTemporaryFile) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string source = root / "lib/long.wav";
    const std::string small = root / "lib/short.wav";
    ASSERT_TRUE(WriteWav(source, 48000, 1));  // about 96 KB
    ASSERT_TRUE(WriteWav(small, 100, 2));
    const std::string folder = root / "Film";
    Project project;
    AddLayer(project, source);
    // The long file comes first and the short one after it, so the test also shows that one failed
    // copy does not end the run.
    AddLayer(project, small);

    // In a child process with a file size limit below the source's size, copying fails part-way.
    std::fflush(nullptr);
    // The flush just before this keeps buffered output from being printed by both processes. A
    // child is needed because the limit applies to a whole process and the lowered hard limit
    // can't normally be raised again.
    const pid_t pid = fork();
    if (pid == 0) {
        // 16384 bytes lie below the roughly 96000 bytes of the long file, but far above the 200
        // sample bytes of the short one.
        const rlimit limit = {16 * 1024, 16 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(10);
        }
        // By default the signal ends the process when a write passes the limit. Ignoring it makes
        // the write fail with an error that the collector can report.
        signal(SIGXFSZ, SIG_IGN);
        CollectedPathMap map;
        const AudioCollectionReport report = CollectProjectAudio(map, project, folder, "");
        const bool sourceKept = map.count(source) == 1 && map.at(source) == source;
        const bool smallCollected = map.count(small) == 1 && map.at(small) == "Audio/short.wav";
        // The child reports through its exit code, since expectations failing there would not
        // reach the parent's results. _exit also skips the cleanup of the copied test process, so
        // the parent's temporary folder is left to the parent.
        _exit(sourceKept && smallCollected && report.failed == 1 && report.uncollected() == 1 &&
                      report.collected == 1
                  ? 0
                  : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code to read, so that case is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong outcome, 10: no limit";
    // Checked by the parent after the child has ended: neither a partial copy nor a temporary file
    // may remain.
    EXPECT_EQ(ListTree(folder + "/Audio"), std::vector<std::string>{"short.wav"});
}

TEST(AudioCollectionTest, AnAudioFolderThatCannotBeMadeFailsEveryCopyAloud) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string folder = root / "Film";
    // WriteFile also creates the Film folder, so the only obstacle is that Audio is a file.
    ASSERT_TRUE(WriteFile(folder + "/Audio", "a file where the folder should be"));
    const std::string source = root / "lib/boom.wav";
    ASSERT_TRUE(WriteWav(source, 300, 1));
    Project project;
    AddLayer(project, source);
    const Collected c = Collect(project, folder);
    EXPECT_EQ(Mapped(c, source), source);
    EXPECT_EQ(c.report.failed, 1);
    EXPECT_EQ(c.report.uncollected(), 1);
    // The whole output is compared, so the failure must be told exactly once, with the stored path
    // and the system's reason.
    EXPECT_EQ(c.output, "[Project] Failed to collect " + source + ": " + ErrorText(ENOTDIR) + "\n");
    EXPECT_EQ(ReadFile(folder + "/Audio"), "a file where the folder should be");
}

TEST(AudioCollectionTest, CollectedPathFor) {
    // The second entry maps a path to itself, which is how the collector records a source it could
    // not collect. Looking it up gives the same result as a path that isn't in the map: the text
    // that was passed in.
    const CollectedPathMap map = {{"/lib/boom.wav", "Audio/boom.wav"}, {"/lib/odd.mp3", "/lib/odd.mp3"}};
    const struct {
        std::string path, expected;
    } cases[] = {
        {"", ""},
        {"/lib/boom.wav", "Audio/boom.wav"},
        {"/lib/odd.mp3", "/lib/odd.mp3"},
        {"/lib/other.wav", "/lib/other.wav"},
        {"/lib/BOOM.wav", "/lib/BOOM.wav"},  // looked up by exact text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CollectedPathFor(map, c.path), c.expected) << c.path;
    }
}

TEST(AudioCollectionTest, AudioFileExtensions) {
    // The extension is expected with its leading dot, in any mix of upper and lower case, and must
    // match as a whole: "wav", ".wavx" and ".wav " all fail.
    const struct {
        const char* extension;
        bool audio;
    } cases[] = {
        {".wav", true},   {".WAV", true},  {".Wav", true},   {".aif", true},  {".aiff", true}, {".AIFF", true},
        {".caf", true},   {".w64", true},  {".rf64", true},  {".au", true},   {".snd", true},  {".raw", true},
        {".sd2", true},   {".paf", true},  {".iff", true},   {".svx", true},  {".mp3", false}, {".flac", false},
        {".ogg", false},  {"wav", false},  {"", false},      {".", false},    {".wav ", false}, {".wavx", false},
        {".wa", false},   {"..wav", false}, {".w\xc3\xa4v", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsAudioFileExtension(c.extension), c.audio) << "'" << c.extension << "'";
    }
    // The explicit length of 5 keeps the zero byte in the view. Built from the literal alone, the
    // view would end before it and equal ".wav", which is accepted.
    EXPECT_FALSE(IsAudioFileExtension(std::string_view(".wav\0", 5)));
}

}  // namespace
