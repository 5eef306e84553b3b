// Saving, opening and new projects against real files under a private HOME.

#include <fcntl.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/BuildIntake.h"
#include "app/BusyJobs.h"
#include "audio/AudioEngine.h"
#include "audio/DecodedAudioCache.h"
#include "audio/WaveformPeaks.h"
#include "model/AppFolders.h"
#include "model/AutoSave.h"
#include "model/LifecycleFixtures.h"
#include "model/Prefs.h"
#include "model/ProjectFile.h"
#include "model/RecentProjects.h"
#include "model/Undo.h"
#include "support/OpenFrames.h"
#include "support/ProcessLimits.h"
#include "support/TempLeftovers.h"

namespace {

namespace fs = std::filesystem;
using namespace lifecycle_test;
using pfile_test::ReadText;

class ProjectSessionTest : public ::testing::Test {
protected:
    void SetUp() override { ResetSession(); }
    void TearDown() override { ResetSession(); }

    HomeScope home;
    AppState& app = GetAppState();
    Project& project = GetProject();
};

// A frame whose bytes vary in both directions, so a wrong tap or weight shows.
std::vector<uint8_t> SyntheticFrame(int width, int height) {
    std::vector<uint8_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    std::mt19937 random(7);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(random() & 0xFF);
    return frame;
}

// The bilinear rule, computed independently in double precision.
uint8_t ExpectedThumbnailByte(const std::vector<uint8_t>& src, int w, int h, int outH, int x, int y, int c) {
    if (c == 3) return 255;
    auto axis = [](double s, int size, int* a, int* b, double* f) {
        const int whole = static_cast<int>(s);
        *a = std::min(std::max(whole, 0), size - 1);
        *b = std::min(*a + 1, size - 1);
        *f = std::max(0.0, s - whole);
    };
    int x0, x1, y0, y1;
    double fx, fy;
    axis((x + 0.5) * w / 400.0 - 0.5, w, &x0, &x1, &fx);
    axis((y + 0.5) * h / static_cast<double>(outH) - 0.5, h, &y0, &y1, &fy);
    auto at = [&](int px, int py) { return static_cast<double>(src[(static_cast<size_t>(py) * w + px) * 4 + c]); };
    const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
    const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
    return static_cast<uint8_t>(top * (1 - fy) + bottom * fy + 0.5);
}

TEST_F(ProjectSessionTest, SaveWritesProjectFolderLockThumbnailRecentEntryAndStatus) {
    AddEventWithLayer(project, 1.0f, home / "sounds/boom.wav");
    pfile_test::WriteWav(home / "sounds/boom.wav", pfile_test::UniqueSeed());
    app.projectDirty = true;
    app.autoSaveElapsed = 12.0;

    ASSERT_TRUE(SaveProject(home / "Work/Film"));

    const std::string folder = home / "Work/Film";
    const std::string file = folder + "/Film.qvproj";
    EXPECT_EQ(app.projectPath, file);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_TRUE(fs::is_regular_file(folder + "/Audio/boom.wav"));
    EXPECT_EQ(ReadText(file + ".lock"), "pid=" + std::to_string(getpid()) + "\n");
    EXPECT_EQ(app.lockFilePath, file + ".lock");
    EXPECT_EQ(app.toastText, "Project saved");
    EXPECT_FLOAT_EQ(app.toastTimer, 3.0f);
    EXPECT_FALSE(app.projectDirty);
    EXPECT_EQ(app.autoSaveElapsed, 0.0);
    ASSERT_FALSE(app.recentProjects.empty());
    EXPECT_EQ(app.recentProjects.front(), file);
    EXPECT_NE(ReadText(home / ".config/Quorvane/com.quorvane.prefs").find("recentProject=" + file + "\n"),
              std::string::npos);

    // The next frame writes the thumbnail from its read-back.
    ASSERT_EQ(app.pendingThumbnailPath, folder + "/Film.thumb.png");
    const int w = 1000, h = 563;
    const std::vector<uint8_t> frame = SyntheticFrame(w, h);
    SaveProjectThumbnail(frame.data(), w, h, false);
    EXPECT_TRUE(app.pendingThumbnailPath.empty());

    int tw = 0, th = 0, channels = 0;
    uint8_t* png = stbi_load((folder + "/Film.thumb.png").c_str(), &tw, &th, &channels, 4);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(tw, 400);
    EXPECT_EQ(th, h * 400 / w);
    int mismatches = 0;
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            for (int c = 0; c < 4; ++c) {
                const int got = png[(static_cast<size_t>(y) * tw + x) * 4 + c];
                const int want = ExpectedThumbnailByte(frame, w, h, th, x, y, c);
                // Single-precision weights may round a value lying at .5 the other way.
                if (std::abs(got - want) > 1) ++mismatches;
            }
        }
    }
    stbi_image_free(png);
    EXPECT_EQ(mismatches, 0);
    EXPECT_FALSE(fs::exists(folder + "/Film.thumb.png.tmp"));
}

TEST(ThumbnailScaleTest, FlippedRowsAndTinySources) {
    // Two rows, top black and bottom white, handed over bottom-up.
    const std::vector<uint8_t> bottomUp = {255, 255, 255, 9, 0, 0, 0, 9};
    int32_t outHeight = 0;
    const std::vector<uint8_t> out = ScaleThumbnail(bottomUp.data(), 1, 2, true, &outHeight);
    ASSERT_EQ(outHeight, 800);
    EXPECT_EQ(out[0], 0) << "the first output row comes from the top of the picture";
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(out[(static_cast<size_t>(799) * 400) * 4], 255);
    // A very wide source still gives one row.
    const std::vector<uint8_t> wide(5000 * 4, 17);
    ScaleThumbnail(wide.data(), 5000, 1, false, &outHeight);
    EXPECT_EQ(outHeight, 1);
    EXPECT_TRUE(ScaleThumbnail(wide.data(), 0, 1, false, &outHeight).empty());
}

TEST_F(ProjectSessionTest, SaveExtensionFolderRuleAndUncollectedCount) {
    AddEventWithLayer(project, 1.0f, home / "gone/missing.wav");
    ASSERT_TRUE(SaveProject(home / "Work/Reel.QVPROJ"));
    EXPECT_EQ(app.projectPath, home / "Work/Reel.QVPROJ/Reel.QVPROJ.qvproj");
    EXPECT_EQ(app.toastText, "Project saved (1 file not collected)");

    // A project opened from a folder that is not named after its stem saves back in place.
    const std::string loose = home / "Loose/Other.qvproj";
    fs::create_directories(home / "Loose");
    fs::copy_file(app.projectPath, loose);
    ASSERT_TRUE(OpenProject(loose));
    ASSERT_TRUE(SaveProject(loose));
    EXPECT_EQ(app.projectPath, loose);
    EXPECT_FALSE(fs::exists(home / "Loose/Other"));
    // Save As still goes into a folder of its own.
    ASSERT_TRUE(SaveProject(home / "Loose/Copy.qvproj"));
    EXPECT_EQ(app.projectPath, home / "Loose/Copy/Copy.qvproj");
}

TEST_F(ProjectSessionTest, FailedSaveChangesOnlyTheStatus) {
    fs::create_directories(home / "Work/Film/Film.qvproj");  // a folder where the file would go
    app.projectDirty = true;
    EXPECT_FALSE(SaveProject(home / "Work/Film/Film.qvproj"));
    // The toast says why, in the error colour.
    EXPECT_EQ(app.toastText.rfind("Save failed: ", 0), 0u) << app.toastText;
    EXPECT_GT(app.toastText.size(), std::string("Save failed: ").size());
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    EXPECT_TRUE(app.projectPath.empty());
    EXPECT_TRUE(app.projectDirty);
    EXPECT_TRUE(app.recentProjects.empty());
    EXPECT_TRUE(app.lockFilePath.empty());
    EXPECT_FALSE(SaveProject(""));
}

TEST_F(ProjectSessionTest, OpenRestoresProjectResetsSessionAndEmptiesEngine) {
    FillProject(project, home / "sounds", 3);
    app.projectDescription = "Reel one";
    ASSERT_TRUE(SaveProject(home / "Work/Film"));
    const std::string file = app.projectPath;
    NewProject();
    EXPECT_EQ(app.toastText, "New project");
    EXPECT_FALSE(fs::exists(file + ".lock")) << "a new project removes the old lock";

    // Leftovers of a session: blocks, selection, markers, a picture-read result, linked groups.
    AudioEngine& engine = GetAudioEngine();
    engine.blocks.resize(2);
    engine.blockCount.store(2);
    engine.blocksReady.store(true);
    app.selectedEvents = {0, 1};
    app.primaryEventIndex = 1;
    app.markerSuggestions.resize(3);
    app.linkedGroups = {"old"};
    app.projectDirty = true;

    ASSERT_TRUE(OpenProject(file));
    EXPECT_EQ(project.events.size(), 3u);
    EXPECT_EQ(project.results.size(), 3u);
    EXPECT_EQ(app.projectPath, file);
    EXPECT_EQ(app.projectDescription, "Reel one");
    EXPECT_EQ(app.toastText, "Project opened");
    EXPECT_FALSE(app.projectDirty);
    EXPECT_TRUE(engine.blocks.empty());
    EXPECT_FALSE(engine.blocksReady.load());
    EXPECT_TRUE(app.selectedEvents.empty());
    EXPECT_EQ(app.primaryEventIndex, -1);
    EXPECT_TRUE(app.markerSuggestions.empty());
    EXPECT_TRUE(app.linkedGroups.empty());
    EXPECT_EQ(ReadText(file + ".lock"), "pid=" + std::to_string(getpid()) + "\n");
    EXPECT_EQ(app.recentProjects.front(), file);
}

// An open started from a frame reads the file on the job's thread: the project, the session and the
// window's state stay as they were until a frame finds the read done and puts the project in place, with
// the export settings of the same read. A file that is refused changes nothing but the status.
TEST_F(ProjectSessionTest, AnOpenReadOnTheJobsThreadChangesNothingUntilAFrameTakesIt) {
    FillProject(project, home / "sounds", 3);
    app.projectDescription = "Reel one";
    app.handleDuration = 2.5f;
    ASSERT_TRUE(SaveProject(home / "Work/Film"));
    const std::string file = app.projectPath;
    NewProject();
    app.handleDuration = 1.0f;
    AddEvent(project, 1.0f, kKindSpot, 0.5f);
    const std::string bad = home / "Work/Bad.qvproj";
    WriteTextFileAtomic(bad, "{\"format\": \"Quorvane\", \"events\": [");

    ASSERT_TRUE(StartProjectOpen(bad));
    EXPECT_STREQ(app.busyJob.label.c_str(), "Opening project\xE2\x80\xA6");
    EXPECT_FALSE(app.busyJob.modal);
    ASSERT_TRUE(RunOpenFrames([this] { return !app.busyJob.busy.load(); }));
    EXPECT_EQ(app.toastText.rfind("Error: ", 0), 0u) << app.toastText;
    EXPECT_EQ(project.events.size(), 1u);
    EXPECT_TRUE(app.projectPath.empty());

    ASSERT_TRUE(StartProjectOpen(file));
    ASSERT_TRUE(app.busyJob.busy.load());
    EXPECT_EQ(project.events.size(), 1u) << "nothing changes when the job starts";
    EXPECT_TRUE(app.projectPath.empty());
    ASSERT_TRUE(RunOpenFrames([this, &file] { return app.projectPath == file; }));
    EXPECT_EQ(project.events.size(), 3u);
    EXPECT_EQ(project.results.size(), 3u);
    EXPECT_EQ(app.projectDescription, "Reel one");
    EXPECT_FLOAT_EQ(app.handleDuration, 2.5f);
    EXPECT_EQ(app.toastText, "Project opened");
    EXPECT_EQ(app.recentProjects.front(), file);
    // The project's render follows in the same frame, in the slot the read left.
    EXPECT_STREQ(app.busyJob.label.c_str(), "Loading audio\xE2\x80\xA6");
    AbandonBusyJob(app);
}

// An open asked for while the file of another is still being read takes its place: the first read is
// stopped and dropped, and the project opened is the one asked for last.
TEST_F(ProjectSessionTest, AnOpenAskedForDuringTheReadOfAnotherTakesItsPlace) {
    FillProject(project, home / "sounds", 3);
    ASSERT_TRUE(SaveProject(home / "Work/First"));
    const std::string first = app.projectPath;
    NewProject();
    AddEvent(project, 1.0f, kKindSpot, 0.5f);
    ASSERT_TRUE(SaveProject(home / "Work/Second"));
    const std::string second = app.projectPath;
    NewProject();

    ASSERT_TRUE(StartProjectOpen(first));
    ASSERT_TRUE(StartProjectOpen(second));
    EXPECT_STREQ(app.busyJob.label.c_str(), "Opening project\xE2\x80\xA6");
    ASSERT_TRUE(RunOpenFrames());
    EXPECT_EQ(app.projectPath, second);
    EXPECT_EQ(project.events.size(), 1u);
    EXPECT_EQ(app.recentProjects.front(), second);
    AbandonBusyJob(app);
}

// A read told to stop ends without a result or an error, and holds nothing.
TEST_F(ProjectSessionTest, AStoppedReadOfAProjectFileEndsWithoutAnError) {
    FillProject(project, home / "sounds", 3);
    ASSERT_TRUE(SaveProject(home / "Work/Film"));
    for (const int answersBeforeStop : {0, 1, 2}) {
        int asked = 0;
        ProjectFileContent content =
            ReadProjectFileContent(app.projectPath, [&asked, answersBeforeStop] { return asked++ >= answersBeforeStop; });
        EXPECT_FALSE(content.result.ok) << answersBeforeStop;
        EXPECT_TRUE(content.result.error.empty()) << content.result.error;
        EXPECT_TRUE(content.events.empty());
        EXPECT_EQ(content.root, nullptr);
    }
    ProjectFileContent whole = ReadProjectFileContent(app.projectPath, [] { return false; });
    EXPECT_TRUE(whole.result.ok);
    EXPECT_EQ(whole.events.size(), 3u);
}

TEST_F(ProjectSessionTest, OpenLoadsClipWaveformsAndNewEmptiesTheSoundCaches) {
    const std::vector<std::string> sounds = FillProject(project, home / "sounds", 2);
    project.events[1].shape = kKindClip;
    ASSERT_TRUE(SetEventPinnedFile(project.events[1], sounds[1], nullptr));
    project.events[1].hasPins = true;
    ASSERT_TRUE(SaveProject(home / "Work/Clips"));
    const std::string file = app.projectPath;
    // A summary left from before the open: it goes, and only the Clip's file comes back.
    LoadWaveformPeaks(sounds[0].c_str());
    ASSERT_NE(FindWaveformPeaks(sounds[0]), nullptr);

    ASSERT_TRUE(OpenProject(file));
    ASSERT_EQ(project.events.size(), 2u);
    ASSERT_EQ(project.events[1].shape, kKindClip);
    const std::string clipFile(project.events[1].pinnedFile.view());
    EXPECT_NE(FindWaveformPeaks(clipFile), nullptr) << clipFile;
    EXPECT_EQ(FindWaveformPeaks(sounds[0]), nullptr);
    EXPECT_EQ(GetWaveformPeakCache().Size(), 1u);

    std::vector<float> left;
    std::vector<float> right;
    int32_t rate = 0;
    uint8_t stereo = 0;
    ASSERT_TRUE(GetDecodedAudio(sounds[0], 0.0f, 0.005f, 48000, false, left, right, rate, stereo));
    ASSERT_EQ(GetDecodedAudioCache().EntryCount(), 3u);  // the file's facts, its page, the stretch
    NewProject();
    EXPECT_EQ(GetDecodedAudioCache().EntryCount(), 0u);
    EXPECT_EQ(GetWaveformPeakCache().Size(), 0u);
}

// Opening a project with layers renders them in the background ("Loading audio…"), and the blocks hold
// the layers' sound.
TEST_F(ProjectSessionTest, OpeningAProjectWithLayersRendersTheirAudio) {
    FillProject(project, home / "sounds", 3);
    for (LayerResult& layer : project.results) {
        layer.duration = 0.005f;
        layer.sourceDuration = 0.005f;
    }
    ASSERT_TRUE(SaveProject(home / "Work/Heard"));
    const std::string file = app.projectPath;
    ASSERT_TRUE(OpenProject(file));
    EXPECT_STREQ(app.busyJob.label.c_str(), "Loading audio\xE2\x80\xA6");
    app.busyJob.snapshotPending = false;  // the frame renderer's frozen frame
    BusyPollInputs in;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app.busyJob.busy.load() && std::chrono::steady_clock::now() < deadline) {
        in.now += 0.1;
        PollBusyJob(app, in);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(app.busyJob.busy.load());
    AudioEngine& engine = GetAudioEngine();
    EXPECT_TRUE(engine.blocksReady.load());
    ASSERT_EQ(engine.blocks.size(), 3u);
    for (const RenderBlock& block : engine.blocks) {
        EXPECT_FALSE(block.dirty);
        EXPECT_EQ(block.sampleCount, 240);
        const float peak = *std::max_element(block.overview->peaks.begin(), block.overview->peaks.end());
        EXPECT_GT(peak * block.gain * block.normGain, 0.0f);
        EXPECT_EQ(block.resultKey, static_cast<uint32_t>(project.results[static_cast<size_t>(block.resultIndex)].id));
    }
    for (const LayerResult& layer : std::as_const(project.results)) EXPECT_FALSE(layer.placeholder);

    // The capture made at the open is the base of the first edit's snapshot, through the rendering job:
    // that snapshot shares every element the edit did not write.
    const UndoHistory& history = GetUndoHistory();
    ASSERT_TRUE(history.present.has_value());
    EXPECT_TRUE(EventsTrackedAgainst(project, &*history.present));
    EXPECT_TRUE(LayersTrackedAgainst(project, &*history.present));
    const std::vector<std::shared_ptr<const Event>> events = history.present->events;
    const std::vector<std::shared_ptr<const LayerResult>> layers = history.present->results;
    project.events[1].gain = 0.37f;
    PushUndo();
    const UndoSnapshot& first = history.undoStack.back();
    ASSERT_EQ(first.events.size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(first.events[i] == events[i], i != 1) << "event " << i;
    ASSERT_EQ(first.results.size(), layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        EXPECT_EQ(first.results[i] == layers[i], SameLayerButPlace(*layers[i], std::as_const(project.results)[i]))
            << "layer " << i;
    }
}

// Opened as the window opens it (the file read on the job's thread), the project's layers are settled
// and its undo base taken by the "Loading audio…" job, which then renders them: once the job has ended,
// the blocks hold the layers and the first edit's snapshot shares what the edit did not write.
TEST_F(ProjectSessionTest, TheWindowsOpenSettlesAndRendersOnTheJobsThread) {
    FillProject(project, home / "sounds", 3);
    for (LayerResult& layer : project.results) {
        layer.duration = 0.005f;
        layer.sourceDuration = 0.005f;
    }
    ASSERT_TRUE(SaveProject(home / "Work/Window"));
    const std::string file = app.projectPath;
    NewProject();
    ASSERT_TRUE(StartProjectOpen(file));
    ASSERT_TRUE(RunOpenFrames());
    EXPECT_EQ(app.projectPath, file);
    EXPECT_STREQ(app.busyJob.label.c_str(), "Loading audio\xE2\x80\xA6");
    ASSERT_TRUE(RunOpenFrames([this] { return !app.busyJob.busy.load(); }));
    AudioEngine& engine = GetAudioEngine();
    EXPECT_TRUE(engine.blocksReady.load());
    EXPECT_EQ(engine.blocks.size(), 3u);
    const UndoHistory& history = GetUndoHistory();
    ASSERT_TRUE(history.present.has_value());
    EXPECT_TRUE(EventsTrackedAgainst(project, &*history.present));
    EXPECT_TRUE(LayersTrackedAgainst(project, &*history.present));
    const std::vector<std::shared_ptr<const Event>> events = history.present->events;
    project.events[0].gain = 0.41f;
    PushUndo();
    const UndoSnapshot& first = history.undoStack.back();
    ASSERT_EQ(first.events.size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(first.events[i] == events[i], i != 0) << "event " << i;
}

TEST_F(ProjectSessionTest, OpenOfUnreadableFileChangesNothing) {
    FillProject(project, home / "sounds", 1);
    app.projectDirty = true;
    EXPECT_FALSE(OpenProject(home / "nowhere.qvproj"));
    EXPECT_EQ(app.toastText, "File not found");
    EXPECT_EQ(project.events.size(), 1u);
    EXPECT_TRUE(app.projectDirty);
}

// A project file cut short (a copy that stopped, a full disk) parses into the members before the cut:
// opening it would show part of the project and the next save would write that part over the whole. Such
// a file, and one with more than white space after the project, is refused by name; the open project,
// its session, its lock and the recent list stay as they were.
TEST_F(ProjectSessionTest, ACutOrDamagedProjectFileIsRefusedAndTheOpenProjectStays) {
    // The file to spoil, big enough to be cut at 20,000 bytes well inside its events.
    FillProject(project, home / "sounds", 3);
    for (int i = 0; i < 200; ++i) AddEvent(project, 10.0f + static_cast<float>(i), kKindSpot, 0.5f);
    app.projectDescription = "Reel one of the film";
    ASSERT_TRUE(SaveProject(home / "Work/Big"));
    const std::string whole = ReadText(app.projectPath);
    const size_t events = whole.find("\n  \"events\"");
    const size_t results = whole.find("\n  \"results\"");
    ASSERT_NE(events, std::string::npos);
    ASSERT_NE(results, std::string::npos);
    ASSERT_LT(20000u, events + (results - events) / 4) << "20,000 bytes must fall inside the events";

    // The open project, with a session that a refused open must not touch.
    NewProject();
    FillProject(project, home / "sounds", 2);
    ASSERT_TRUE(SaveProject(home / "Work/Open"));
    const std::string open = app.projectPath;
    app.recentProjects = {open};
    app.projectDirty = true;
    app.selectedEvents = {1};
    app.linkedGroups = {"doors"};
    app.traceResult.valid = 1;
    app.traceResult.frames.resize(4);
    app.projectDescription = "the open one";
    const std::string prefs = ReadText(PrefsPath());

    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"cut inside a string", whole.substr(0, whole.find("Reel one of") + 7), "incomplete"},
        {"cut between members", whole.substr(0, events), "incomplete"},
        {"cut inside the events", whole.substr(0, events + (results - events) / 2), "incomplete"},
        {"cut inside the layers", whole.substr(0, results + 400), "incomplete"},
        {"cut at 20,000 bytes", whole.substr(0, 20000), "incomplete"},
        {"cut before the last brace", whole.substr(0, whole.size() - 1), "incomplete"},
        {"a second closing brace", whole + "\n}", "damaged"},
        {"a stray byte after the project", whole + "\nx", "damaged"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "Cut" + std::to_string(++index);
        const std::string file = home / ("Work/" + name + "/" + name + ".qvproj");
        pfile_test::WriteText(file, c.text);
        app.toastText.clear();
        EXPECT_FALSE(OpenProject(file));
        const std::string expected =
            std::string(c.reason) == "incomplete"
                ? "Error: " + file + " is incomplete: it ends before the project does"
                : "Error: " + file + " is damaged: something follows the end of the project";
        EXPECT_EQ(app.toastText, expected);
        EXPECT_EQ(app.toastKind, ToastKind::Error);
        EXPECT_EQ(app.recentProjects, std::vector<std::string>{open});
        EXPECT_EQ(app.projectPath, open);
        EXPECT_EQ(project.events.size(), 2u);
        EXPECT_EQ(project.results.size(), 2u);
        EXPECT_TRUE(app.projectDirty);
        EXPECT_EQ(app.selectedEvents, decltype(app.selectedEvents){1});
        EXPECT_EQ(app.linkedGroups, std::set<std::string>{"doors"});
        EXPECT_EQ(app.traceResult.frames.size(), 4u) << "the picture-read result of the open project stays";
        EXPECT_EQ(app.projectDescription, "the open one");
        EXPECT_TRUE(fs::exists(open + ".lock"));
        EXPECT_FALSE(fs::exists(file + ".lock"));
        EXPECT_EQ(ReadText(file), c.text) << "a refused file is left as it is";
    }
    EXPECT_EQ(ReadText(PrefsPath()), prefs) << "nor is any of them written into the preferences";

    // White space after the project is no damage.
    const std::string spaced = home / "Work/Spaced/Spaced.qvproj";
    pfile_test::WriteText(spaced, whole + " \n\t\r\n");
    ASSERT_TRUE(OpenProject(spaced));
    EXPECT_EQ(project.events.size(), 203u);
    EXPECT_EQ(project.results.size(), 3u);
    EXPECT_EQ(app.recentProjects.front(), spaced);
}

// A cut project file names the newest backup that holds the project whole, when there is one.
TEST_F(ProjectSessionTest, ARefusedProjectNamesItsNewestWholeBackup) {
    FillProject(project, home / "sounds", 2);
    ASSERT_TRUE(SaveProject(home / "Work/Film"));
    const std::string file = app.projectPath;
    const std::string whole = ReadText(file);
    pfile_test::WriteText(file, whole.substr(0, whole.size() / 2));
    NewProject();
    EXPECT_FALSE(OpenProject(file));
    EXPECT_EQ(app.toastText, "Error: " + file + " is incomplete: it ends before the project does")
        << "no backup, no mention of one";

    pfile_test::WriteText(file, whole);
    ASSERT_TRUE(OpenProject(file));
    ASSERT_TRUE(AutoSaveProject(file));
    ASSERT_TRUE(AutoSaveProject(file));
    NewProject();
    pfile_test::WriteText(file, whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(OpenProject(file));
    EXPECT_EQ(app.toastText, "Error: " + file + " is incomplete: it ends before the project does; an older copy is in " +
                                 BackupPath(file, 1));

    // A cut backup is no copy: the next whole one is named.
    const std::string backup = ReadText(BackupPath(file, 1));
    pfile_test::WriteText(BackupPath(file, 1), backup.substr(0, backup.size() - 2));
    EXPECT_FALSE(OpenProject(file));
    EXPECT_EQ(app.toastText, "Error: " + file + " is incomplete: it ends before the project does; an older copy is in " +
                                 BackupPath(file, 2));
    EXPECT_TRUE(project.events.empty());
}

// A project file cut short is "incomplete"; one whose bytes were spoiled inside but that runs on to its
// end is "damaged". Either way the toast names the newest whole backup.
TEST_F(ProjectSessionTest, ACutFileIsIncompleteAndASpoiledOneDamagedBothWithTheBackup) {
    FillProject(project, home / "sounds", 3);
    for (int i = 0; i < 200; ++i) AddEvent(project, 10.0f + static_cast<float>(i), kKindSpot, 0.5f);
    ASSERT_TRUE(SaveProject(home / "Work/Film"));
    const std::string file = app.projectPath;
    ASSERT_TRUE(AutoSaveProject(file));
    const std::string whole = ReadText(file);
    const size_t middle = whole.size() / 2;
    ASSERT_GT(whole.size(), 20000u);

    // Bytes as a disk or a copy spoils them: a block of random ones (quotes and brackets among them, so the
    // project no longer ends where the text does; damage that leaves every bracket in place is passed over
    // by the tolerant reading and opens as it always did).
    const auto randomBytes = [](size_t count, uint32_t seed) {
        std::string bytes(count, '\0');
        for (char& c : bytes) {
            seed = seed * 1664525u + 1013904223u;
            c = static_cast<char>(seed >> 24);
        }
        return bytes;
    };
    const std::string random = randomBytes(4096, 12345);
    const std::string other = randomBytes(4096, 777);
    const size_t word = whole.find("true", middle);
    ASSERT_NE(word, std::string::npos);
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"cut in half", whole.substr(0, middle), " is incomplete: it ends before the project does"},
        {"cut inside a word", whole.substr(0, word + 3), " is incomplete: it ends before the project does"},
        {"random bytes put in the middle", whole.substr(0, middle) + random + whole.substr(middle),
         " is damaged: part of it is not project text"},
        {"random bytes over the middle", whole.substr(0, middle) + random + whole.substr(middle + random.size()),
         " is damaged: part of it is not project text"},
        {"other random bytes over a quarter",
         whole.substr(0, middle / 2) + other + whole.substr(middle / 2 + other.size()),
         " is damaged: part of it is not project text"},
        {"random bytes, then cut", (whole.substr(0, middle) + random + whole.substr(middle)).substr(0, middle + 6000),
         " is damaged: part of it is not project text"},
    };
    NewProject();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pfile_test::WriteText(file, c.text);
        app.toastText.clear();
        EXPECT_FALSE(OpenProject(file));
        EXPECT_EQ(app.toastText, "Error: " + file + c.reason + "; an older copy is in " + BackupPath(file, 1));
        EXPECT_EQ(app.toastKind, ToastKind::Error);
        EXPECT_TRUE(project.events.empty());
        EXPECT_EQ(ReadText(file), c.text) << "a refused file is left as it is";
    }
    // The whole file still opens.
    pfile_test::WriteText(file, whole);
    EXPECT_TRUE(OpenProject(file));
    EXPECT_EQ(project.events.size(), 203u);
}

// Writes of the crash lock and of the thumbnail killed part-way leave their temporaries beside the project;
// the next save and the next open remove them, and nothing of a writer that runs.
TEST_F(ProjectSessionTest, LeftoversOfKilledLockAndThumbnailWritesGoWithTheNextSaveAndOpen) {
    FillProject(project, home / "sounds", 1);
    ASSERT_TRUE(SaveProject(home / "Work/Film"));
    const std::string file = app.projectPath;
    {
        const pid_t gone = leftovers_test::ExitedPid();
        const leftovers_test::TempLeftovers lock(LockFilePath(file), gone);
        const leftovers_test::TempLeftovers thumbnail(ThumbnailPathFor(file), gone);
        ASSERT_TRUE(SaveProject(file));
        lock.ExpectSwept();
        thumbnail.ExpectSwept();
    }
    NewProject();
    {
        const pid_t gone = leftovers_test::ExitedPid();
        const leftovers_test::TempLeftovers lock(LockFilePath(file), gone);
        const leftovers_test::TempLeftovers thumbnail(ThumbnailPathFor(file), gone);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(OpenProject(file));
        const std::string output = testing::internal::GetCapturedStdout();
        lock.ExpectSwept();
        thumbnail.ExpectSwept();
        EXPECT_NE(output.find("[Project] Removed 2 unfinished temporary files of " + ThumbnailPathFor(file)),
                  std::string::npos)
            << output;
    }
    EXPECT_EQ(ReadText(file + ".lock"), "pid=" + std::to_string(getpid()) + "\n");
}

TEST_F(ProjectSessionTest, OpeningAnotherProjectMovesTheLock) {
    ASSERT_TRUE(SaveProject(home / "A"));
    const std::string a = app.projectPath;
    NewProject();
    ASSERT_TRUE(SaveProject(home / "B"));
    const std::string b = app.projectPath;
    ASSERT_TRUE(OpenProject(a));
    EXPECT_TRUE(fs::exists(a + ".lock"));
    EXPECT_FALSE(fs::exists(b + ".lock"));
    ASSERT_TRUE(OpenProject(b));
    EXPECT_FALSE(fs::exists(a + ".lock"));
}

namespace {

// A step that replaces the project whose lock is still being written: the lock it leaves behind.
struct LockHandOverCase {
    const char* name;
    // Runs the step on project `a` (its lock write held) with `b` another saved project; returns the
    // project whose lock must exist afterwards (empty: none).
    std::function<std::string(const std::string& a, const std::string& b)> step;
};

void PrintTo(const LockHandOverCase& c, std::ostream* out) { *out << c.name; }

const LockHandOverCase kLockHandOverCases[] = {
    {"NewProject", [](const std::string&, const std::string&) {
         NewProject();
         return std::string();
     }},
    {"SaveAs", [](const std::string&, const std::string& b) {
         const std::string copy = fs::path(b).parent_path().parent_path().string() + "/Copy";
         EXPECT_TRUE(SaveProject(copy));
         return GetAppState().projectPath;
     }},
    {"OpenAnother", [](const std::string&, const std::string& b) {
         EXPECT_TRUE(OpenProject(b));
         return b;
     }},
    {"OpenTheSameAgain", [](const std::string& a, const std::string&) {
         EXPECT_TRUE(OpenProject(a));
         return a;
     }},
};

class LockWriteHandOver : public ::testing::TestWithParam<LockHandOverCase> {
protected:
    void SetUp() override { ResetSession(); }
    void TearDown() override {
        SetLockWriteHookForTesting(nullptr);
        ResetSession();
    }

    HomeScope home;
};

}  // namespace

// The window's open writes the project's lock on a thread of its own: the frame that puts the project in
// place does not wait for it. A step that moves or deletes the lock right after (a new project, Save As,
// another open) waits for that write first, so the write never brings back a lock already gone.
TEST_P(LockWriteHandOver, AStepAfterTheOpenFindsTheLockWrittenFirst) {
    AppState& app = GetAppState();
    Project& project = GetProject();
    AddEvent(project, 1.0f, kKindSpot, 0.5f);
    ASSERT_TRUE(SaveProject(home / "B"));
    const std::string b = app.projectPath;
    NewProject();
    AddEvent(project, 2.0f, kKindSpot, 0.5f);
    ASSERT_TRUE(SaveProject(home / "A"));
    const std::string a = app.projectPath;
    NewProject();
    ASSERT_FALSE(fs::exists(a + ".lock"));

    std::atomic<bool> entered{false};
    std::atomic<bool> go{false};
    SetLockWriteHookForTesting([&] {
        entered.store(true);
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(StartProjectOpen(a));
    ASSERT_TRUE(RunOpenFrames());
    ASSERT_EQ(app.projectPath, a);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!entered.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(entered.load());
    EXPECT_FALSE(fs::exists(a + ".lock")) << "the project is in place before its lock is written";

    // The write goes on a little after the step has started (and waits for it).
    std::thread release([&go] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        go.store(true);
    });
    const std::string locked = GetParam().step(a, b);
    release.join();
    SetLockWriteHookForTesting(nullptr);
    WaitForLockFileWrite();

    const std::string pidText = "pid=" + std::to_string(getpid()) + "\n";
    for (const std::string& file : {a, b}) {
        if (file == locked) {
            EXPECT_EQ(ReadText(file + ".lock"), pidText) << file;
        } else {
            EXPECT_FALSE(fs::exists(file + ".lock")) << file << ": a lock left behind";
        }
    }
    if (!locked.empty() && locked != a && locked != b) {
        EXPECT_EQ(ReadText(locked + ".lock"), pidText);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, LockWriteHandOver, ::testing::ValuesIn(kLockHandOverCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock written beside the window's open reports as the open's own write did: the temporaries of a
// lock write that was killed part-way are removed and logged, and the lock holds this process.
TEST_F(ProjectSessionTest, TheWindowsOpenSweepsALockWriteCutShortAndWritesTheLock) {
    AddEvent(project, 1.0f, kKindSpot, 0.5f);
    ASSERT_TRUE(SaveProject(home / "Film"));
    const std::string file = app.projectPath;
    NewProject();
    const pid_t gone = leftovers_test::ExitedPid();
    const leftovers_test::TempLeftovers lock(LockFilePath(file), gone);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(StartProjectOpen(file));
    ASSERT_TRUE(RunOpenFrames());
    WaitForLockFileWrite();
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(app.projectPath, file);
    lock.ExpectSwept();
    EXPECT_NE(output.find("[Project] Removed 2 unfinished temporary files of " + LockFilePath(file)), std::string::npos)
        << output;
    EXPECT_EQ(ReadText(file + ".lock"), "pid=" + std::to_string(getpid()) + "\n");
}

TEST_F(ProjectSessionTest, NewProjectKeepsBuilderSettingsAndResetsTheRest) {
    FillProject(project, home / "sounds", 2);
    project.maxEventDuration = 12.0f;
    project.scaleType = 3;
    project.totalDuration = 90.0f;
    project.fps = 25.0f;
    project.scenes.resize(2);
    app.linkedGroups = {"doors"};
    app.traceResult.valid = true;
    app.workAreaIn = 1.0f;
    GetAudioEngine().masterGain.store(0.5f);
    NewProject();
    EXPECT_TRUE(project.events.empty());
    EXPECT_TRUE(project.results.empty());
    EXPECT_FALSE(project.hasResults);
    EXPECT_TRUE(project.scenes.empty());
    EXPECT_FLOAT_EQ(project.totalDuration, 30.0f);
    EXPECT_FLOAT_EQ(project.fps, 24.0f);
    EXPECT_FLOAT_EQ(project.maxEventDuration, 12.0f);
    EXPECT_EQ(project.scaleType, 3);
    EXPECT_TRUE(app.linkedGroups.empty());
    EXPECT_FALSE(app.traceResult.valid);
    EXPECT_FLOAT_EQ(app.workAreaIn, -1.0f);
    EXPECT_FLOAT_EQ(GetAudioEngine().masterGain.load(), 1.0f);
    EXPECT_FLOAT_EQ(app.viewDuration, 30.0f);
    project.scaleType = 0;
    project.maxEventDuration = 30.0f;
}

TEST_F(ProjectSessionTest, NewAndOpenCancelAndJoinARunningJobFirst) {
    // A job that works on the project until it is cancelled.
    std::atomic<bool> sawCancel{false};
    app.busyJob.busy.store(true);
    app.busyJob.worker = ParkedThread(BusyJobThreads(), [&] {
        while (!app.busyJob.cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawCancel.store(true);
        app.busyJob.done.store(true);
    });
    NewProject();
    EXPECT_TRUE(sawCancel.load());
    EXPECT_FALSE(app.busyJob.worker.joinable());
    EXPECT_FALSE(app.busyJob.busy.load());
    EXPECT_FALSE(app.busyJob.cancel.load());
}

// A build of the old project, run to its end but not yet taken back by the frame, and requests left
// waiting behind it; then the session is replaced. Nothing of that may reach the next project: neither
// the lock step of the old build nor the waiting requests, which name events by index.
struct ReplaceCase {
    const char* name;
    bool open;
};

void PrintTo(const ReplaceCase& c, std::ostream* out) { *out << c.name; }

class ReplaceSessionTest : public ProjectSessionTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceSessionTest, LeavesNoBuildStateOfTheOldProject) {
    // The next project: two unlocked events, saved for the Open case.
    AddEvent(project, 1.0f, kKindSpot, 0.5f);
    AddEvent(project, 2.0f, kKindSpot, 0.5f);
    ASSERT_TRUE(SaveProject(home / "Work/Next"));
    const std::string next = app.projectPath;
    NewProject();

    for (float t : {1.0f, 2.0f, 3.0f}) AddEvent(project, t, kKindSpot, 0.5f);
    app.buildRequest.mode = 1;
    ASSERT_TRUE(StartRequestedBuild(app, project));
    PollBusyJob(app, BusyPollInputs{});  // a live build starts at once
    while (!app.busyJob.done.load()) std::this_thread::yield();
    app.buildRequest.mode = 3;
    app.buildRequest.eventIndex = 1;
    app.busyJob.pendingRerenderEvent = 0;
    app.busyJob.renderCacheStale.store(true);

    if (GetParam().open) {
        ASSERT_TRUE(OpenProject(next));
    } else {
        NewProject();
        AddEvent(project, 1.0f, kKindSpot, 0.5f);
        AddEvent(project, 2.0f, kKindSpot, 0.5f);
    }
    ASSERT_EQ(project.events.size(), 2u);
    EXPECT_EQ(app.buildRequest.mode, 0) << "a waiting build of the old project does not start";
    EXPECT_EQ(app.busyJob.pendingRerenderEvent, -1);
    EXPECT_FALSE(app.busyJob.renderCacheStale.load()) << "no rebuild of the old project's cache is asked for";

    // Any job of the new session ends; its release runs the lock step.
    ASSERT_TRUE(StartBusyJob("Updating audio", [&] { app.busyJob.done.store(true); }, false, -1.0f));
    app.busyJob.snapshotPending = false;
    PollBusyJob(app, BusyPollInputs{});
    while (!app.busyJob.done.load()) std::this_thread::yield();
    PollBusyJob(app, BusyPollInputs{.now = 1.0});
    PollBusyJob(app, BusyPollInputs{.now = 1.0 + kBusyLingerSeconds});
    ASSERT_FALSE(app.busyJob.busy.load());
    for (const Event& event : project.events) EXPECT_FALSE(event.locked);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceSessionTest,
                         ::testing::Values(ReplaceCase{"New", false}, ReplaceCase{"Open", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProjectSessionTest, PendingActionOrder) {
    ASSERT_TRUE(SaveProject(home / "A"));
    const std::string a = app.projectPath;
    NewProject();
    FillProject(project, home / "sounds", 1);

    app.pendingOpenPath = a;
    app.unsavedCardOpen = 1;
    RunPendingProjectAction();
    EXPECT_TRUE(app.pendingOpenPath.empty());
    EXPECT_EQ(app.unsavedCardOpen, 0);
    // The file is read on the job's thread, as every open from the window is.
    EXPECT_STREQ(app.busyJob.label.c_str(), "Opening project\xE2\x80\xA6");
    EXPECT_TRUE(app.projectPath.empty());
    ASSERT_TRUE(RunOpenFrames());
    EXPECT_EQ(app.projectPath, a);
    AbandonBusyJob(app);

    static std::string asked;
    app.openFileHook = [](const std::string& title, const std::string& extension) {
        asked = title + "|" + extension;
        return std::string();
    };
    OpenDialogPending() = true;
    app.unsavedCardOpen = 1;
    RunPendingProjectAction();
    EXPECT_EQ(asked, "Open Quorvane Project|qvproj");
    EXPECT_FALSE(OpenDialogPending());
    EXPECT_EQ(app.projectPath, a) << "a cancelled dialog opens nothing";

    app.unsavedCardOpen = 1;
    RunPendingProjectAction();
    EXPECT_TRUE(app.projectPath.empty()) << "Close and New end in a new project";
    EXPECT_EQ(app.toastText, "New project");

    static int quits = 0;
    app.quitHook = [] { ++quits; };
    app.quitPending = true;
    app.unsavedCardOpen = 1;
    RunPendingProjectAction();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(app.quitPending);
    EXPECT_TRUE(fs::exists(home / ".config/Quorvane/com.quorvane.prefs"));
    app.quitHook = nullptr;
}

// Runs `save` in a child process that stops at the first write beyond `limit` bytes of any file (the file
// size limit raises SIGXFSZ, caught to stop the child there), then kills the stopped child with SIGKILL:
// a save killed while writing its temporary file. Returns the child's pid; -1 when the child never
// stopped (the save got through, or the limit could not be set).
pid_t KillChildPartWayThroughASave(const std::function<void()>& save, rlim_t limit) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Nothing but the save may meet the limit: the output goes nowhere.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        signal(SIGXFSZ, +[](int) { raise(SIGSTOP); });
        const rlimit size = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(10);
        save();
        _exit(11);
    }
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, WUNTRACED) != child) return -1;
    const bool stopped = WIFSTOPPED(status);
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return stopped ? child : -1;
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

// A save or autosave killed part-way leaves its temporary file; the next save and the next open of the
// project remove such leftovers, and never a temporary whose process still runs.
TEST_F(ProjectSessionTest, LeftoversOfKilledSavesGoWithTheNextSaveAndOpen) {
    SKIP_THREADED_CHILD_UNDER_THREAD_SANITIZER();
    FillProject(project, home / "sounds", 2);
    for (int i = 0; i < 300; ++i) AddEvent(project, 10.0f + static_cast<float>(i), kKindSpot, 0.5f);
    ASSERT_TRUE(SaveProject(home / "Work/Film"));
    const std::string file = app.projectPath;
    const std::string folder = ParentFolder(file);
    constexpr rlim_t kLimit = 64 * 1024;
    ASSERT_GT(fs::file_size(file), 4 * kLimit) << "the project text must cross the limit";

    const pid_t killedSave = KillChildPartWayThroughASave([&] { SaveProject(file); }, kLimit);
    ASSERT_GT(killedSave, 0) << "the child's save was not stopped part-way";
    const std::string leftover = file + ".tmp." + std::to_string(killedSave) + "." + std::to_string(killedSave);
    ASSERT_TRUE(fs::is_regular_file(leftover));
    EXPECT_EQ(fs::file_size(leftover), kLimit);
    // A copy into Audio that a killed save was writing.
    const std::string killed = std::to_string(killedSave);
    const std::string copyLeftover = folder + "/Audio/sound0.wav.tmp." + killed + "." + killed;
    pfile_test::WriteText(copyLeftover, "half a copy");
    // Temporaries of processes that run: this one's (another thread's save) and another process's.
    const std::string mine = AtomicTempPath(file, 3);
    pfile_test::WriteText(mine, "being written");
    const std::string others = file + ".tmp." + std::to_string(getppid()) + ".1";
    pfile_test::WriteText(others, "being written");

    testing::internal::CaptureStdout();
    const bool saved = SaveProject(file);
    const std::string saveOutput = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_FALSE(fs::exists(copyLeftover));
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(others));
    EXPECT_NE(saveOutput.find("[Project] Removed 1 unfinished temporary file of " + file), std::string::npos)
        << saveOutput;

    // A killed save and a killed autosave, then the project is opened (as after a restart).
    const pid_t secondSave = KillChildPartWayThroughASave([&] { SaveProject(file); }, kLimit);
    ASSERT_GT(secondSave, 0);
    const pid_t killedAutosave = KillChildPartWayThroughASave([&] { AutoSaveProject(file); }, kLimit);
    ASSERT_GT(killedAutosave, 0);
    const std::string backups = ParentFolder(BackupPath(file, 0));
    const std::string backupPrefix = "Film.backup0.qvproj.tmp." + std::to_string(killedAutosave) + ".";
    ASSERT_EQ(NamesStartingWith(backups, backupPrefix).size(), 1u);
    ASSERT_EQ(NamesStartingWith(folder, "Film.qvproj.tmp." + std::to_string(secondSave) + ".").size(), 1u);

    NewProject();
    ASSERT_TRUE(OpenProject(file));
    EXPECT_TRUE(NamesStartingWith(backups, backupPrefix).empty());
    EXPECT_TRUE(NamesStartingWith(folder, "Film.qvproj.tmp." + std::to_string(secondSave) + ".").empty());
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(others));
    EXPECT_EQ(project.events.size(), 302u) << "the file the killed saves would have replaced is whole";
    EXPECT_EQ(app.toastText, "Project opened");
    fs::remove(mine);
}

// A project's spatial amount below the floor of the remembered amount: the amount itself is kept, the
// remembered one takes the floor, and the preferences written after the open read back as written.
TEST_F(ProjectSessionTest, ATinySpatialAmountIsRememberedAsThePreferencesReadItBack) {
    const float amount = app.spatialAmount;
    const float last = app.spatialAmountLast;
    const bool enhanced = app.spatialEnhanced;
    const std::string file = home / "Work/Tiny/Tiny.qvproj";
    pfile_test::WriteText(file, R"({"format": "Quorvane", "optical": {"spatialAmount": 0.0004,
        "spatialEnhanced": true, "frames": [0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]}})");
    ASSERT_TRUE(OpenProject(file));
    EXPECT_FLOAT_EQ(app.spatialAmount, 0.0004f);
    EXPECT_FLOAT_EQ(app.spatialAmountLast, 0.01f);
    const std::string prefs = ReadText(PrefsPath());
    EXPECT_NE(prefs.find("\nspatialAmountLast=0.0100\n"), std::string::npos);
    AppState reread;
    ApplyPrefsText(reread, prefs);
    EXPECT_EQ(BuildPrefsText(reread), prefs);
    app.spatialAmount = amount;
    app.spatialAmountLast = last;
    app.spatialEnhanced = enhanced;
}

TEST(ThumbnailPathTest, ReplacesTheLastExtension) {
    EXPECT_EQ(ThumbnailPathFor("/w/Film/Film.qvproj"), "/w/Film/Film.thumb.png");
    EXPECT_EQ(ThumbnailPathFor("/w/a.qvproj/b.qvproj"), "/w/a.qvproj/b.thumb.png");
}

}  // namespace

// A library whose folder is named with a line break (or a carriage return, or a backslash before one)
// stays the project's library through a save and an open, and the settings file keeps it too: nothing
// drops the folder on the way.
TEST_F(ProjectSessionTest, LibraryFoldersWithLineBreaksAreKeptThroughSaveAndOpen) {
    const std::vector<std::string> folders = {home / "sfx/Rain", home / "sfx/odd\nname", home / "sfx/cr\rand\\\nback"};
    LibraryManager& libraries = GetLibraryManager();
    libraries.libraries.clear();
    libraries.pendingFolders.clear();
    for (const std::string& folder : folders) {
        fs::create_directories(folder);
        LibraryIndex library;
        library.folder = folder;
        library.name = fs::path(folder).filename().string();
        libraries.libraries.push_back(library);
    }
    FillProject(project, home / "sounds", 1);
    ASSERT_TRUE(SaveProject(home / "Work/Film"));
    const std::string file = app.projectPath;
    ASSERT_TRUE(FlushPrefsWrites());
    const std::string text = ReadText(file);
    EXPECT_EQ(text.find("\"libraryPaths\": []"), std::string::npos) << text;
    for (const std::string& folder : folders) {
        EXPECT_NE(text.find(folder.substr(0, folder.find_first_of("\r\n"))), std::string::npos) << folder;
    }

    // The settings file holds every folder; read back into an empty library list they are queued as they were.
    const std::string prefs = ReadText(PrefsPath());
    libraries.libraries.clear();
    ApplyPrefsText(app, prefs);
    std::vector<std::string> queued;
    for (const LibraryFolderRequest& request : libraries.pendingFolders) queued.push_back(request.folder);
    EXPECT_EQ(queued, folders);

    // The project opened with no library loaded asks for each of its folders again.
    libraries.pendingFolders.clear();
    NewProject();
    ASSERT_TRUE(OpenProject(file));
    queued.clear();
    for (const LibraryFolderRequest& request : libraries.pendingFolders) queued.push_back(request.folder);
    EXPECT_EQ(queued, folders);

    // And a save of the opened project, its libraries loaded again, writes the same list back.
    for (const std::string& folder : folders) {
        LibraryIndex library;
        library.folder = folder;
        libraries.libraries.push_back(library);
    }
    ASSERT_TRUE(SaveProject(file));
    auto copy = std::make_unique<Project>();
    const ProjectLoadResult again = ReadProjectFile(file, *copy);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.libraryPaths, folders);
    libraries.libraries.clear();
    libraries.pendingFolders.clear();
}
