// The Clip and Bed inspector's rules: the info line, ellipses of names, channel labels, the Bed's
// reordering, and the card read from real files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "library/LibraryRecords.h"
#include "library/UcsGuess.h"
#include "model/Undo.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"
#include "tests/app/CommandFixtures.h"
#include "ui/events/ClipBedState.h"

namespace {

// Width of a text in a pretend font: one unit per code point, "…" included.
float CodePoints(std::string_view text) {
    float n = 0.0f;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0u) != 0x80u) n += 1.0f;
    return n;
}

bool ValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0u) != 0x80u) return false;
        i += len;
    }
    return true;
}

// A 16-bit WAV of `frames` frames of silence.
void WriteWav(const std::string& path, int rate, int channels, int frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::vector<short> silence(static_cast<size_t>(frames * channels), 0);
    sf_writef_short(file, silence.data(), frames);
    sf_close(file);
}

}  // namespace

TEST(ClipInfoLine, DurationsRatesAndChannels) {
    struct Duration {
        float seconds;
        const char* text;
    };
    for (const Duration& d : {Duration{3725.4f, "1:02:05"}, Duration{75.25f, "1:15.2"}, Duration{2.5f, "2.50s"},
                              Duration{3599.0f, "59:59.0"}, Duration{60.0f, "1:00.0"}})
        EXPECT_EQ(FormatClipDuration(d.seconds), d.text) << d.seconds;
    struct Rate {
        float hz;
        const char* text;
    };
    for (const Rate& r : {Rate{44100.0f, "44.1k"}, Rate{48000.0f, "48k"}, Rate{96000.0f, "96k"}, Rate{800.0f, "800"}})
        EXPECT_EQ(FormatClipSampleRate(r.hz), r.text) << r.hz;
    struct Channels {
        int32_t count;
        const char* label;
        const char* info;
    };
    const Channels channels[] = {{1, "mono", "mono"}, {2, "stereo", "stereo"}, {4, "quad", "quad"}, {6, "5.1", "5.1"},
                                 {8, "7.1", "7.1"},   {3, "multi", "3ch"},     {0, "?", "mono"},    {-2, "?", "mono"}};
    for (const Channels& c : channels) {
        char scratch[16];
        EXPECT_STREQ(ChannelCountLabel(c.count), c.label) << c.count;
        EXPECT_STREQ(ClipChannelsText(c.count, scratch, sizeof scratch), c.info) << c.count;
    }
    ClipFileInfo info;
    info.duration = 2.5f;
    info.channels = 2;
    info.sampleRate = 48000.0f;
    info.bitDepth = 24;
    EXPECT_EQ(ClipInfoLine(info), "2.50s  stereo  48k  24-bit");
}

TEST(FileNameEllipsis, MiddleAndEndCutsKeepWholeCharacters) {
    // Fits: unchanged.
    EXPECT_EQ(MiddleEllipsis("door.wav", 8.0f, CodePoints), "door.wav");
    // 26 bytes, tail 12: the longest head that fits in 16 units (head + "…" + 12).
    EXPECT_EQ(MiddleEllipsis("abcdefghijklmnopqrstuvwxyz", 16.0f, CodePoints), "abc\xe2\x80\xa6opqrstuvwxyz");
    // Not even one head character fits: the ellipsis and the tail.
    EXPECT_EQ(MiddleEllipsis("abcdefghijklmnopqrstuvwxyz", 5.0f, CodePoints), "\xe2\x80\xa6opqrstuvwxyz");
    // Names of two-byte characters are never split, whatever the room.
    const std::string accented = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.wav";
    for (float room = 1.0f; room < 20.0f; room += 1.0f) {
        EXPECT_TRUE(ValidUtf8(MiddleEllipsis(accented, room, CodePoints))) << room;
        EXPECT_TRUE(ValidUtf8(EndEllipsis(accented, room, CodePoints))) << room;
    }
    EXPECT_EQ(EndEllipsis("rain_on_roof.wav", 100.0f, CodePoints), "rain_on_roof.wav");
    EXPECT_EQ(EndEllipsis("rain_on_roof.wav", 10.0f, CodePoints), "rain_on_\xe2\x80\xa6");  // 16, 12, then 8 bytes and "…"
    EXPECT_EQ(FileNameOf("/a/b/c.wav"), "c.wav");
    EXPECT_EQ(FileNameOf("c.wav"), "c.wav");
}

TEST(BedOrder, MoveListElementAndTheDropTarget) {
    struct Case {
        std::vector<std::string> list;
        int32_t from;
        int32_t to;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"1", "2", "3"}, 0, 2, {"2", "3", "1"}},
        {{"1", "2", "3"}, 2, 0, {"3", "1", "2"}},
        {{"1", "2", "3"}, 0, 9, {"2", "3", "1"}},
        {{"1", "2", "3"}, 5, 0, {"1", "2", "3"}},
        {{}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> list = c.list;
        MoveListElement(list, c.from, c.to);
        EXPECT_EQ(list, c.expected);
    }
    // The first row dropped below the third (pointer past the last row's middle) goes last.
    const int32_t target = BedDropTarget(3.0f * 20.0f - 2.0f, 20.0f, 3);
    EXPECT_EQ(target, 3);
    EXPECT_EQ(BedMoveDestination(0, target), 2);
    // Dropped on itself: target 0 or 1 for row 0 both mean no move.
    EXPECT_EQ(BedMoveDestination(0, BedDropTarget(5.0f, 20.0f, 3)), 0);
    EXPECT_EQ(BedMoveDestination(0, BedDropTarget(25.0f, 20.0f, 3)), 0);
}

TEST(BedOrder, MovingAFileMovesItsParallelEntriesBehindOneSnapshot) {
    command_test::ResetCommandState();
    Project& project = GetProject();
    const int32_t bed = AddEvent(project, 1.0f, kKindBed, 0.5f);
    Event& e = project.events[static_cast<size_t>(bed)];
    e.pinnedFiles = {"a.wav", "b.wav", "c.wav"};
    e.pinnedFileIds = {"ida"};
    e.bedLayerLoop = {1};
    e.bedLayerWeight = {0.1f, 0.2f, 0.3f};
    const size_t undo = GetUndoHistory().undoStack.size();
    EXPECT_FALSE(MoveBedFile(project, bed, 1, 1));
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo);
    ASSERT_TRUE(MoveBedFile(project, bed, 0, 2));
    EXPECT_EQ(e.pinnedFiles, (std::vector<std::string>{"b.wav", "c.wav", "a.wav"}));
    EXPECT_EQ(e.pinnedFileIds, (std::vector<std::string>{"", "", "ida"}));
    EXPECT_EQ(e.bedLayerLoop, (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_EQ(e.bedLayerWeight, (std::vector<float>{0.2f, 0.3f, 0.1f}));
    EXPECT_EQ(GetUndoHistory().undoStack.size(), undo + 1);
    // The next snapshot holds the move.
    PushUndo();
    Undo();
    EXPECT_EQ(std::as_const(project.events)[static_cast<size_t>(bed)].pinnedFiles,
              (std::vector<std::string>{"b.wav", "c.wav", "a.wav"}));
    command_test::ResetCommandState();
}

TEST(ClipCard, ReadsTheBroadcastDescriptionWrittenByFfmpeg) {
    TempDir dir;
    const std::string path = dir / "bext.wav";
    CommandOutput("ffmpeg -v error -y -f lavfi -i anullsrc=r=48000:cl=stereo -t 0.5 -c:a pcm_s24le -write_bext 1 "
                  "-metadata description='Heavy door slams twice' '" + path + "' 2>&1");
    const ClipFileInfo info = ReadClipFileInfo(path);
    ASSERT_TRUE(info.valid);
    EXPECT_EQ(info.description, "Heavy door slams twice");
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.bitDepth, 24);
    EXPECT_EQ(ClipInfoLine(info), "0.50s  stereo  48k  24-bit");
}

TEST(ClipCard, AFileNamedAfterACategoryGetsItsWords) {
    TempDir dir;
    const std::string path = dir / "DOORCreak_Old_Hinge.wav";
    WriteWav(path, 44100, 1, 4410);
    const UcsRow* row = FindUcsCategory("DOORCreak");
    ASSERT_NE(row, nullptr);
    const ClipFileInfo info = ReadClipFileInfo(path);
    ASSERT_TRUE(info.valid);
    EXPECT_NE(info.keywords.find(row->category), std::string::npos) << info.keywords;
    EXPECT_NE(info.keywords.find(row->subcategory), std::string::npos) << info.keywords;
    EXPECT_EQ(info.keywords.find('|'), std::string::npos);
    EXPECT_EQ(ClipInfoLine(info), "0.10s  mono  44.1k  16-bit");

    // A designed-sound prefix adds nothing; an unreadable file is no card.
    const std::string designed = dir / "DSGNMisc_thing.wav";
    WriteWav(designed, 44100, 1, 100);
    EXPECT_TRUE(ReadClipFileInfo(designed).keywords.empty());
    EXPECT_FALSE(ReadClipFileInfo(dir / "nothing.wav").valid);
    // A FIFO at the path is no card, at once: opening it for reading would wait for a writer.
    const std::string fifo = dir / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&fifo] { return ReadClipFileInfo(fifo).valid; });
    const bool waited = read.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    if (waited) {
        // A writer that comes and goes lets the waiting open through, so the test ends.
        const int writer = open(fifo.c_str(), O_WRONLY);
        if (writer >= 0) close(writer);
    }
    EXPECT_FALSE(waited) << "the read waited on the FIFO";
    EXPECT_FALSE(read.get());

    // A library record of the path wins over the file.
    LibraryIndex library;
    LibraryFile record;
    record.path = path;
    record.sampleRate = 96000.0f;
    record.duration = 2.0f;
    record.channels = 2;
    record.bitDepth = 24;
    record.description = "from the library";
    library.files.push_back(record);
    EXPECT_EQ(ClipCardInfo({library}, path).description, "from the library");
    EXPECT_EQ(ClipCardInfo({}, path).keywords, info.keywords);
}
