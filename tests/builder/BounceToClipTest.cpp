// Bounce to clip on the process-wide project, engine and selection, with real rendered sound files: the
// written file (checked with libsndfile, sndfile-info, ffprobe and mediainfo), the Clip that replaces
// the events, undo, the file names, and the failures that must leave everything as it was.

#include "builder/BounceToClip.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/OfflineMix.h"
#include "builder/RenderCache.h"
#include "model/AppFolders.h"
#include "model/EditingFixtures.h"
#include "model/EventOps.h"
#include "model/Json.h"
#include "model/ProjectFileFixtures.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

using namespace editing_test;

namespace {

// Gives back the sorted file names in a folder. The error code overload of the iterator does not
// throw: a missing folder, or a plain file in its place, gives an empty list, so the failure tests
// can call this on a Bounces folder that was never made.
std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before tests compare them with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Leaves a file holding the single byte "x", which a later read can recognise as untouched. A
// failed ASSERT here ends only this helper, not the test that called it.
void Touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
}

// A private HOME (and no XDG configuration), so the Bounces folder is the test's own.
class BounceTest : public ::testing::Test {
protected:
    // The old values have to be saved before HOME and XDG_CONFIG_HOME are changed, or TearDown
    // would restore the test's own folder. The bounces path repeats what the bounce code is
    // expected to derive from HOME.
    void SetUp() override {
        ResetEditingState();
        SaveEnv("HOME");
        SaveEnv("XDG_CONFIG_HOME");
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        bounces = home / "Documents/Quorvane/Bounces";
    }
    void TearDown() override {
        // A variable that was unset before the test is unset again rather than set to an empty
        // string, which getenv would report as present.
        for (const auto& [name, value] : saved) {
            if (value.has_value()) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        ResetEditingState();
    }
    void SaveEnv(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }

    // A Spot at `time` with one rendered layer of `length` seconds from a file of its own.
    int32_t AddRenderedSpot(float time, float length, const std::string& keywords = "door") {
        // The returned index names the sound file and ties the layer to its event, so every event
        // has its own source, such as s0.wav and s1.wav.
        const int32_t e = AddSpot(p, time, keywords);
        const std::string file = sounds / ("s" + std::to_string(e) + ".wav");
        // The file is 480 frames, 10 ms at 48000 Hz, longer than the layer that plays it, so the
        // layer does not end on the last frame of its source.
        pfile_test::WriteWav(file, pfile_test::UniqueSeed(), static_cast<int>(48000 * length) + 480);
        LayerResult layer = MakeLayer(e, time, keywords);
        layer.filepath = file;
        layer.duration = length;
        layer.sourceDuration = length;
        p.results.push_back(layer);
        // Renders the block for the new layer, which has to be in the results by then. Bouncing
        // mixes the engine's blocks, so without this step there would be nothing to hear.
        RerenderEvent(e);
        p.hasResults = true;
        return e;
    }

    // The list must not be empty, because its first entry becomes the primary event.
    void Select(std::initializer_list<int32_t> events) {
        GetAppState().selectedEvents = events;
        GetAppState().primaryEventIndex = *events.begin();
    }

    // Both references point at process-wide objects that outlive the test, which is why the
    // editing state is reset before and after each one.
    Project& p = GetProject();
    AudioEngine& engine = GetAudioEngine();
    TempDir home;
    TempDir sounds;
    std::string bounces;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Everything a failed bounce must leave as it was.
struct ProjectState {
    std::vector<float> eventTimes;
    std::vector<int32_t> layerEvents;
    std::vector<int32_t> blockEvents;
    size_t undoDepth = 0;
    std::set<int32_t> selection;
    bool dirty = false;

    static ProjectState Of(const Project& p, const AudioEngine& engine) {
        ProjectState s;
        for (const Event& e : p.events) s.eventTimes.push_back(e.time);
        for (const LayerResult& l : p.results) s.layerEvents.push_back(l.eventIdx);
        for (const RenderBlock& b : engine.blocks) s.blockEvents.push_back(b.eventIndex);
        // Only the depth is kept: a failed bounce must not leave an undo step that would do
        // nothing.
        s.undoDepth = GetUndoHistory().undoStack.size();
        s.selection = GetAppState().selectedEvents;
        s.dirty = GetAppState().projectDirty;
        return s;
    }
    // The defaulted comparison covers each member, so a field added to the snapshot is compared as
    // soon as Of fills it. Floats are compared exactly, since untouched values cannot drift.
    bool operator==(const ProjectState&) const = default;
};

// The dry mix and limiter of the events' blocks, as the bounce must write it.
void ReferenceMix(const AudioEngine& engine, const std::set<int32_t>& events, float start, int64_t frames,
                  std::vector<float>& left, std::vector<float>& right) {
    // The buffers start silent because the blocks are mixed into them one after another.
    left.assign(static_cast<size_t>(frames), 0.0f);
    right.assign(static_cast<size_t>(frames), 0.0f);
    for (size_t b = 0; b < engine.blocks.size(); ++b) {
        const RenderBlock& block = engine.blocks[b];
        if (events.count(block.eventIndex) == 0) continue;
        // The last argument is the timeline second that frame 0 stands for. With a start of 3.0, a
        // block at 4.5 s begins 1.5 s in, at frame 72000.
        MixBlockToStereo(block, static_cast<int32_t>(b), engine, left.data(), right.data(), frames, 48000,
                         engine.groupGain[static_cast<size_t>(block.group)].load(), start);
    }
    // The limiter runs once on the finished sum; limiting each block by itself would give other
    // samples where blocks overlap.
    LimitStereo(engine, left.data(), right.data(), frames);
}

}  // namespace

TEST_F(BounceTest, TheFileHoldsTheDryLimitedMixOfTheExtentAndOtherToolsReadItsPlace) {
    AddRenderedSpot(3.0f, 1.0f);
    AddRenderedSpot(4.5f, 1.0f);
    AddRenderedSpot(8.0f, 1.0f);  // not bounced
    // A gain other than 1 makes the group gain count: ReferenceMix reads the same value, so a
    // bounce that ignored it would differ for blocks of this group.
    engine.groupGain[1].store(1.5f);
    const std::set<int32_t> events = {0, 1};
    float lo = 0.0f;
    float hi = 0.0f;
    // The extent runs from the earliest start to the latest end of the chosen events: 3.0 to 4.5 +
    // 1.0 = 5.5 s. The event at 8.0 s must not stretch it.
    ASSERT_TRUE(BounceAudibleExtent(engine, events, &lo, &hi));
    ASSERT_FLOAT_EQ(lo, 3.0f);
    ASSERT_FLOAT_EQ(hi, 5.5f);

    std::filesystem::create_directories(bounces);
    float start = 0.0f;
    float duration = 0.0f;
    // Starts at a value the call must replace, so the later check for Written proves that the
    // status was set.
    BounceWriteStatus status = BounceWriteStatus::NothingAudible;
    const std::string path = WriteBounceClip(engine, events, bounces, "Door", &start, &duration, &status);
    ASSERT_EQ(path, bounces + "/Door.wav");
    EXPECT_EQ(status, BounceWriteStatus::Written);
    EXPECT_FLOAT_EQ(start, 3.0f);
    // The extent of 2.5 s is 120000 frames at 48000 Hz, and the file is expected to hold one more.
    // The reported duration follows the frame count of the file, not the extent.
    EXPECT_FLOAT_EQ(duration, 120001.0f / 48000.0f);

    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.frames, 120001);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // Samples are interleaved, left then right, so the buffer needs two floats a frame while
    // sf_readf_float counts in frames.
    std::vector<float> read(static_cast<size_t>(info.frames) * 2);
    ASSERT_EQ(sf_readf_float(file, read.data(), info.frames), info.frames);
    sf_close(file);
    std::vector<float> left;
    std::vector<float> right;
    ReferenceMix(engine, events, 3.0f, 120001, left, right);
    float peak = 0.0f;
    float worst = 0.0f;
    for (size_t i = 0; i < left.size(); ++i) {
        worst = std::max({worst, std::fabs(read[2 * i] - left[i]), std::fabs(read[2 * i + 1] - right[i])});
        peak = std::max(peak, std::fabs(read[2 * i]));
    }
    // Without this check two silent mixes would agree and the comparison below would prove
    // nothing.
    EXPECT_GT(peak, 0.05f) << "the bounce is not silent";
    // One step of a 24-bit sample, plus a little for float arithmetic, is the largest difference
    // allowed on either channel.
    EXPECT_LE(worst, 1.0f / 8388607.0f + 1e-7f) << "within 24-bit rounding";

    const std::string quoted = " '" + path + "' 2>/dev/null";
    const std::string info1 = CommandOutput("sndfile-info" + quoted);
    EXPECT_NE(info1.find("Bit Width     : 24"), std::string::npos) << info1;
    EXPECT_NE(info1.find("Channels      : 2"), std::string::npos) << info1;
    EXPECT_NE(info1.find("Sample Rate   : 48000"), std::string::npos) << info1;
    EXPECT_NE(info1.find("bext"), std::string::npos) << info1;

    const JsonValue probe = JsonParseDocument(
        CommandOutput("ffprobe -v error -show_streams -show_format -of json" + quoted));
    // The start of the clip on the timeline is stored in samples: 3.0 s × 48000 = 144000. ffprobe
    // reports tags as strings, so the value is compared as text.
    const JsonValue& stream = JsonArrayAt(JsonObjectGet(probe, "streams"), 0);
    EXPECT_EQ(JsonGetInt(JsonObjectGet(stream, "duration_ts"), 0), 120001);
    EXPECT_EQ(JsonObjectGet(JsonObjectGet(JsonObjectGet(probe, "format"), "tags"), "time_reference").text(),
              "144000");

    const JsonValue media = JsonParseDocument(CommandOutput("mediainfo --Output=JSON" + quoted));
    // The first track mediainfo lists describes the file as a whole; the audio stream is the one
    // after it. Its delay is the same timeline place, given in seconds.
    const JsonValue& audio = JsonArrayAt(JsonObjectGet(JsonObjectGet(media, "media"), "track"), 1);
    EXPECT_EQ(JsonObjectGet(audio, "Delay").text(), "3.000000000");
    EXPECT_EQ(JsonObjectGet(audio, "SamplingCount").text(), "120001");
}

TEST_F(BounceTest, TwoEventsBecomeOneLockedClipThatKeepsThemAndUndoBringsThemBack) {
    AddRenderedSpot(3.0f, 1.0f, "door");
    AddRenderedSpot(4.5f, 1.0f, "door");
    // Events and layers are copied before the bounce, because it replaces them in the project and
    // the undo check needs the old values.
    const std::vector<Event> before = p.events;
    const std::vector<LayerResult> layersBefore = p.results;
    Select({0, 1});
    BounceToClip();

    ASSERT_EQ(p.events.size(), 1u);
    const Event& clip = p.events[0];
    EXPECT_EQ(clip.shape, kKindClip);
    EXPECT_TRUE(clip.locked);
    EXPECT_TRUE(clip.hasPins);
    EXPECT_FLOAT_EQ(clip.time, 3.0f);
    EXPECT_EQ(std::string(clip.pinnedFile.view()), bounces + "/Door.wav");
    EXPECT_EQ(clip.pinnedFileId.size(), 16u);
    EXPECT_NEAR(clip.duration, 120001.0f / 48000.0f, 1e-4f);
    ASSERT_EQ(clip.bounceSource.size(), 2u);
    // The kept events are timed from the start of the Clip, not the timeline: 3.0 - 3.0 = 0.0 and
    // 4.5 - 3.0 = 1.5.
    EXPECT_FLOAT_EQ(clip.bounceSource[0].time, 0.0f);
    EXPECT_FLOAT_EQ(clip.bounceSource[1].time, 1.5f);
    EXPECT_EQ(ListFolder(bounces), std::vector<std::string>{"Door.wav"});
    ASSERT_EQ(p.results.size(), 1u);
    EXPECT_EQ(p.results[0].eventIdx, 0);
    EXPECT_EQ(p.results[0].filepath, bounces + "/Door.wav");
    ASSERT_EQ(engine.blocks.size(), 1u);
    // A block belongs to the layer whose id it carries as its key, so the one remaining block must
    // be that of the Clip's new layer.
    EXPECT_EQ(engine.blocks[0].resultKey, static_cast<uint32_t>(p.results[0].id));
    EXPECT_TRUE(CheckRenderCacheIntegrity());
    AppState& app = GetAppState();
    EXPECT_EQ(app.selectedEvents, std::set<int32_t>{0});
    EXPECT_EQ(app.primaryEventIndex, 0);
    EXPECT_EQ(app.sidePanelTab, kTabEvents);
    EXPECT_TRUE(app.scrollToSelection);
    EXPECT_TRUE(app.projectDirty);
    EXPECT_TRUE(app.busyJob.renderCacheStale.load());
    // The whole bounce is a single undo step, so the one Undo below has to bring back both events
    // and their layers.
    EXPECT_EQ(GetUndoHistory().undoStack.size(), 1u);

    Undo();
    // Undo restores the project, and this call then brings the engine's blocks in line with the
    // restored layers. The checks on the blocks below depend on it.
    SyncRenderCacheWithResults();
    ASSERT_EQ(p.events.size(), 2u);
    for (size_t e = 0; e < 2; ++e) {
        EXPECT_FLOAT_EQ(p.events[e].time, before[e].time);
        EXPECT_EQ(p.events[e].shape, before[e].shape);
    }
    ASSERT_EQ(p.results.size(), layersBefore.size());
    for (size_t i = 0; i < p.results.size(); ++i) {
        EXPECT_EQ(p.results[i].id, layersBefore[i].id);
        EXPECT_EQ(p.results[i].eventIdx, layersBefore[i].eventIdx);
    }
    ASSERT_EQ(engine.blocks.size(), 2u);
    for (const RenderBlock& block : engine.blocks) {
        // The index is checked before it is used to look up the layer. Key and event are then
        // compared with that layer, so a block that points at the wrong one is caught.
        ASSERT_GE(block.resultIndex, 0);
        EXPECT_EQ(block.resultKey, static_cast<uint32_t>(p.results[static_cast<size_t>(block.resultIndex)].id));
        EXPECT_EQ(block.eventIndex, p.results[static_cast<size_t>(block.resultIndex)].eventIdx);
        EXPECT_GT(block.sampleCount, 0);
    }
    EXPECT_TRUE(CheckRenderCacheIntegrity());
}

TEST_F(BounceTest, EventsAfterTheBouncedOnesMoveDownWithTheirLayersAndBlocks) {
    for (int e = 0; e < 4; ++e) AddRenderedSpot(2.0f * static_cast<float>(e), 0.5f, "step");
    // The ids are noted before the bounce because they stay with their layers, while the event
    // indices are renumbered.
    const int32_t thirdId = p.results[2].id;
    const int32_t fourthId = p.results[3].id;
    Select({1});
    BounceToClip();
    // Events at 0, 2, 4 and 6 s lose the one at 2 s, and the Clip is added at the end. The event
    // at 4 s moves from index 2 to 1 and the one at 6 s from 3 to 2, leaving the Clip at 3.
    ASSERT_EQ(p.events.size(), 4u);
    EXPECT_FLOAT_EQ(p.events[1].time, 4.0f);
    EXPECT_FLOAT_EQ(p.events[2].time, 6.0f);
    EXPECT_EQ(p.events[3].shape, kKindClip);
    for (const LayerResult& layer : p.results) {
        if (layer.id == thirdId) {
            EXPECT_EQ(layer.eventIdx, 1);
        } else if (layer.id == fourthId) {
            EXPECT_EQ(layer.eventIdx, 2);
        }
    }
    for (const RenderBlock& block : engine.blocks) {
        if (block.resultKey == static_cast<uint32_t>(thirdId)) {
            EXPECT_EQ(block.eventIndex, 1);
        } else if (block.resultKey == static_cast<uint32_t>(fourthId)) {
            EXPECT_EQ(block.eventIndex, 2);
        }
    }
    // Three blocks are kept and one is made for the Clip.
    EXPECT_EQ(engine.blocks.size(), 4u);
    EXPECT_TRUE(CheckRenderCacheIntegrity());
    EXPECT_EQ(GetAppState().selectedEvents, std::set<int32_t>{3});
}

TEST_F(BounceTest, FailuresChangeNothingLeaveNoFileAndSaySo) {
    // An empty toast marks the case whose message is checked by its beginning alone.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string toast;
    };
    const std::vector<Case> cases = {
        {"every block muted",
         [this] {
             for (RenderBlock& b : engine.blocks) b.muted = true;
         },
         "Bounce failed: the selection has nothing audible"},
        {"the Bounces folder is a plain file",
         [this] {
             // The parent folder is real, but a file stands where Bounces should be, so the folder
             // cannot be made.
             std::filesystem::create_directories(home / "Documents/Quorvane");
             Touch(bounces);
         },
         "Bounce failed: could not write Door.wav"},
        {"a path too long for the Clip",
         [this] {
             // Each folder name has 250 characters, within the usual limit of 255 for one name.
             // Together with "/Documents/Quorvane/Bounces/Door.wav" the path passes 530
             // characters, more than the Clip can hold.
             std::string deep = home.path() + "/" + std::string(250, 'd') + "/" + std::string(250, 'e');
             std::filesystem::create_directories(deep);
             setenv("HOME", deep.c_str(), 1);
             bounces = deep + "/Documents/Quorvane/Bounces";
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh: the case before may have changed HOME, muted blocks or left a
        // plain file in place of the folder.
        ResetEditingState();
        setenv("HOME", home.path().c_str(), 1);
        bounces = home / "Documents/Quorvane/Bounces";
        std::filesystem::remove_all(home / "Documents");
        AddRenderedSpot(3.0f, 1.0f, "door");
        AddRenderedSpot(4.5f, 1.0f, "door");
        Select({0, 1});
        c.arrange();
        // Taken after arrange, so changes made by the case itself do not count as changes made by
        // the bounce.
        const ProjectState state = ProjectState::Of(p, engine);
        BounceToClip();
        EXPECT_TRUE(ProjectState::Of(p, engine) == state);
        EXPECT_TRUE(ListFolder(bounces).empty());
        if (!c.toast.empty()) {
            EXPECT_EQ(GetAppState().toastText, c.toast);
        } else {
            // rfind with position 0 matches only at the start of the text, so the rest of the
            // message may vary.
            EXPECT_EQ(GetAppState().toastText.rfind("Bounce failed: Path too long", 0), 0u)
                << GetAppState().toastText;
        }
    }
}

TEST_F(BounceTest, AWriteCutShortLeavesTheProjectAndNoFile) {
    AddRenderedSpot(3.0f, 1.0f, "door");
    AddRenderedSpot(4.5f, 1.0f, "door");
    Select({0, 1});
    std::filesystem::create_directories(bounces);
    // Empties the output buffers before the fork, so the child has no copy of pending text to
    // print a second time.
    std::fflush(nullptr);
    // The size limit and the ignored signal apply to a whole process, so they are set in a child
    // and the test run itself stays unaffected.
    const pid_t pid = fork();
    if (pid == 0) {
        // Room for the header and part of the samples only.
        const rlimit limit = {60000, 60000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        // Passing the file size limit raises SIGXFSZ, which ends the process by default. Once it
        // is ignored, the write fails with an error the bounce can handle. The samples need 120001
        // × 2 × 3 = 720006 bytes against a limit of 60000.
        signal(SIGXFSZ, SIG_IGN);
        const ProjectState state = ProjectState::Of(p, engine);
        testing::internal::CaptureStdout();
        BounceToClip();
        testing::internal::GetCapturedStdout();
        // A failed expectation in the child would not reach the parent, so the result travels as
        // an exit code. _exit skips destructors and exit handlers, so the child does not clean up
        // what the parent still uses.
        if (!(ProjectState::Of(p, engine) == state)) _exit(1);
        if (GetAppState().toastText != "Bounce failed: could not write Door.wav") _exit(2);
        if (!ListFolder(bounces).empty()) _exit(3);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Fails if a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: project changed, 2: no toast, 3: a file left, 10: no limit";
    EXPECT_TRUE(ListFolder(bounces).empty());
}

TEST(BounceNames, UnsafeCharactersLeadingDotsAndBlanksAreRemoved) {
    // Separators and control characters are dropped, not replaced, and a name with nothing left
    // becomes "Bounce". Dots and blanks are stripped from the front in any mix, while UTF-8 bytes
    // stay. The control character case is split into several literals because a hex escape would
    // otherwise swallow the letter after it.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Door: Slam/Big?", "Door SlamBig"},
        {":/?*|<>\"\\", "Bounce"},
        {"   ", "Bounce"},
        {"", "Bounce"},
        {"..hidden", "hidden"},
        {" . .x  ", "x"},
        {"a\x01" "b\x7f" "c\td", "abcd"},
        {"Cr\xC3\xA8me", "Cr\xC3\xA8me"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CleanBounceName(c.in), c.out) << c.in;
    }
}

TEST(BounceNames, TakenNamesAreCountedPastAndNeverReplaced) {
    TempDir dir;
    // A free name is used without a number, and counting starts at 2, as the next check shows.
    EXPECT_EQ(UniqueBounceFileName(dir, "Bounce"), "Bounce");
    Touch(dir / "Bounce.wav");
    Touch(dir / "Bounce 2.wav");
    EXPECT_EQ(UniqueBounceFileName(dir, "Bounce"), "Bounce 3");
    // A test that follows links would call this name free, as the target does not exist. The link
    // itself has to be seen.
    std::filesystem::create_symlink(dir / "nowhere", dir / "Bounce 3.wav");  // a dangling link counts
    EXPECT_EQ(UniqueBounceFileName(dir, "Bounce"), "Bounce 4");
    // Takes every number from 4 to 9999, with 2 and 3 already in use, to show that counting goes
    // on past four digits.
    for (int n = 4; n <= 9999; ++n) Touch(dir / ("Bounce " + std::to_string(n) + ".wav"));
    EXPECT_EQ(UniqueBounceFileName(dir, "Bounce"), "Bounce 10000");
}

TEST_F(BounceTest, AnExistingFileOfTheChosenNameIsNotOverwritten) {
    AddRenderedSpot(3.0f, 1.0f);
    std::filesystem::create_directories(bounces);
    Touch(bounces + "/Door.wav");
    float start = 0.0f;
    float duration = 0.0f;
    // Starts as Written, so the check below proves that the failure was reported.
    BounceWriteStatus status = BounceWriteStatus::Written;
    EXPECT_EQ(WriteBounceClip(engine, {0}, bounces, "Door", &start, &duration, &status), "");
    EXPECT_EQ(status, BounceWriteStatus::WriteFailed);
    std::ifstream in(bounces + "/Door.wav");
    // The single byte from Touch is still there, so the file was neither truncated nor replaced,
    // even though the caller asked for that very name.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
}
