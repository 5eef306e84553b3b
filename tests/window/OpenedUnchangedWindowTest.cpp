// The flag of unsaved changes: a project handed over while the project before it is still "Loading
// audio…" opens unchanged and stays so while the window draws, and so does a project another program
// wrote (layers its Beds do not list, Clips without a weight); a save asked for during a build is done
// when the build ends.

#include <SDL.h>
#include <imgui.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AppState.h"
#include "app/BuildIntake.h"
#include "app/BusyJobs.h"
#include "app/Commands.h"
#include "bench/LargeProject.h"
#include "library/SourceWeights.h"
#include "library/ToneFiles.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "model/ProjectSession.h"
#include "platform/GraphicsDevice.h"
#include "platform/MainWindow.h"
#include "support/TempDir.h"
#include "support/WindowScreenshot.h"
#include "window/FrameWaits.h"
#include "window/InProcessProgram.h"

namespace {

constexpr int kSources = 4;

std::vector<std::string> WriteSources(const std::string& folder) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> sources;
    for (int i = 0; i < kSources; ++i) {
        sources.push_back(folder + "/tone" + std::to_string(i) + ".wav");
        WriteTone(sources.back(), 110.0 * (i + 1), 2 * 48000);
    }
    return sources;
}

LayerResult Layer(const std::string& file, int event, float start) {
    LayerResult layer;
    layer.filepath = file;
    layer.name = std::filesystem::path(file).stem().string();
    layer.eventIdx = event;
    layer.startTime = start;
    layer.duration = 1.5f;
    layer.sourceDuration = 2.0f;
    layer.weight = 0.5f;
    layer.layerGain = 0.8f;
    return layer;
}

void Write(const std::string& path, Project& project) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ProjectSaveContext context;
    context.project = &project;
    ASSERT_TRUE(WriteProjectFile(path, context)) << path;
}

// Spot events with rendered layers: opening it renders them under "Loading audio…". After them, `clips`
// Clip events on the sources in turn, without a weight: the window measures their files once idle.
void WriteRenderedSpots(const std::string& path, const std::vector<std::string>& sources, int events, int layers,
                        int clips = 0) {
    auto project = std::make_unique<Project>();
    project->totalDuration = 2.0f * static_cast<float>(events + clips) + 5.0f;
    for (int i = 0; i < events; ++i) AddEvent(*project, 2.0f * static_cast<float>(i), kKindSpot, 0.5f);
    for (int i = 0; i < layers; ++i) {
        project->results.push_back(
            Layer(sources[static_cast<size_t>(i % kSources)], i % events, 2.0f * static_cast<float>(i % events)));
    }
    for (int i = 0; i < clips; ++i) {
        AddEvent(*project, 2.0f * static_cast<float>(events + i), kKindClip, 0.5f);
        Event& clip = project->events.back();
        clip.hasPins = true;
        clip.pinnedFile.Set(sources[static_cast<size_t>(i % kSources)]);
        clip.clipWeight = -1.0f;
    }
    project->hasResults = true;
    Write(path, *project);
}

bool JobRuns(const AppState& app, const char* label) {
    return app.busyJob.busy.load() && app.busyJob.started && !app.busyJob.done.load() &&
           app.busyJob.label.view() == label;
}

// Frames until `path` is put in place after the project of `generation` and no job runs, then a second of
// frames more: the follow-ups of an open (source weights, Bed settling, the render's end) come within it.
void FramesUntilSettled(const std::string& path, uint32_t generation) {
    AppState& app = GetAppState();
    ASSERT_TRUE(TurnFramesUntil([&] {
        return ProjectGeneration() != generation && app.projectPath == path && !app.busyJob.busy.load();
    }));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) RunMainLoopTurn();
    ASSERT_FALSE(app.busyJob.busy.load());
}

// Frames until the source weights have had a pass that began after this call and nothing they measured
// waits to be merged: by then every weight measured for the project in place, or for one before it, has
// reached the project.
void FramesUntilWeightsMerged() {
    SourceWeightState& state = GetSourceWeightState();
    const double from = UiClock();
    ASSERT_TRUE(TurnFramesUntil([&] {
        std::lock_guard<std::mutex> lock(state.resultsMutex);
        return state.nextPoll >= from + kSourcePollSeconds && state.busy.load() == 0 &&
               state.SourceWeightResults.empty();
    }));
}

class OpenedUnchanged : public ProgramInProcess {
protected:
    void SetUp() override {
        // The measurements of sound files run as in a new process (a window shut down before stops them).
        ResetSourceWeightsForTesting();
        ProgramInProcess::SetUp();
    }
};

}  // namespace

// A project handed over by another start while the one before it renders its audio opens unchanged, stays
// so while the window draws, and so does a second open of it. The project before it has Clips whose files
// no weight is known for: what is measured of them never makes the project that replaced it changed.
TEST_F(OpenedUnchanged, AProjectHandedOverWhileLoadingAudioOpensUnchanged) {
    TempDir dir;
    const std::vector<std::string> sources = WriteSources(dir.path() + "/sounds");
    AppState& app = GetAppState();
    const std::string reel = dir.path() + "/Reel/Reel.qvproj";
    const std::string path = dir.path() + "/Spots/Spots.qvproj";
    ASSERT_NO_FATAL_FAILURE(WriteRenderedSpots(reel, sources, 60, 1500, kSources));
    ASSERT_NO_FATAL_FAILURE(WriteRenderedSpots(path, sources, 3, 6));
    app.pendingProjectPath = reel;
    ASSERT_TRUE(TurnFramesUntil([&] { return JobRuns(app, "Loading audio\xE2\x80\xA6"); }));
    EXPECT_FALSE(app.projectDirty);
    // The next pass of the source weights is due, as it is once the window has drawn for 2 s since the last.
    GetSourceWeightState().nextPoll = 0.0;
    // The path another start handed over, as the window's listener gives it to the frame.
    const uint32_t reelGeneration = ProjectGeneration();
    app.pendingProjectPath = path;
    ASSERT_NO_FATAL_FAILURE(FramesUntilSettled(path, reelGeneration));
    ASSERT_NO_FATAL_FAILURE(FramesUntilWeightsMerged());
    EXPECT_EQ(GetProject().events.size(), 3u);
    EXPECT_EQ(GetProject().results.size(), 6u);
    EXPECT_FALSE(app.projectDirty) << "nothing was changed after the open";
    EXPECT_EQ(app.unsavedCardOpen, 0);
    // A second open of the same file is as clean.
    const uint32_t first = ProjectGeneration();
    ASSERT_TRUE(StartProjectOpen(path));
    ASSERT_NO_FATAL_FAILURE(FramesUntilSettled(path, first));
    ASSERT_NO_FATAL_FAILURE(FramesUntilWeightsMerged());
    EXPECT_FALSE(app.projectDirty) << "the second open";
}

// A project another program wrote, as large_open_bench writes its large project (small here): Bed layers
// of files the Beds do not list, which the open settles away, and Clips without a weight on files too
// short to measure, which weigh what an unset weight is built with. It opens unchanged and stays so once
// its Clips' files are measured, at every open.
TEST_F(OpenedUnchanged, AProjectWrittenByAnotherProgramOpensUnchanged) {
    TempDir dir;
    const std::string folder = dir.path() + "/sounds";
    std::filesystem::create_directories(folder);
    constexpr double kScale = 0.01;
    large_project::Sources sources;
    ASSERT_TRUE(large_project::WriteSources(folder, kScale, sources));
    auto written = std::make_unique<Project>();
    large_project::Random random;
    large_project::FillProject(*written, sources, kScale, random);
    size_t clips = 0;
    for (const Event& event : written->events) clips += event.shape == kKindClip ? 1 : 0;
    ASSERT_GT(clips, 0u);
    const std::string path = dir.path() + "/Large/Large.qvproj";
    ASSERT_NO_FATAL_FAILURE(Write(path, *written));
    AppState& app = GetAppState();
    for (const char* open : {"the first open", "the second open"}) {
        SCOPED_TRACE(open);
        const uint32_t before = ProjectGeneration();
        ASSERT_TRUE(StartProjectOpen(path));
        ASSERT_NO_FATAL_FAILURE(FramesUntilSettled(path, before));
        ASSERT_NO_FATAL_FAILURE(FramesUntilWeightsMerged());
        const Project& project = GetProject();
        EXPECT_EQ(project.events.size(), written->events.size());
        EXPECT_LT(project.results.size(), written->results.size()) << "the open settled the Beds' layers";
        for (const Event& event : project.events) {
            if (event.shape == kKindClip) EXPECT_GE(event.clipWeight, 0.0f) << "every Clip's file was weighed";
        }
        EXPECT_FALSE(app.projectDirty);
        EXPECT_EQ(app.unsavedCardOpen, 0);
    }
}

namespace {

// Ctrl+S as the window receives it.
void PressCtrlS() {
    SDL_Event event = {};
    event.type = SDL_KEYDOWN;
    event.key.windowID = SDL_GetWindowID(GetMainWindow());
    event.key.keysym.sym = SDLK_s;
    event.key.keysym.scancode = SDL_SCANCODE_S;
    event.key.keysym.mod = KMOD_LCTRL;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    event.type = SDL_KEYUP;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
}

// Pixels of the band of the overlay where the note of a waiting save goes (under the label and the Cancel
// button of a modal job without a bar, across the middle of a 1280 x 720 window) that differ between two
// frames.
int NoteBandChanges(const FramePixels& a, const FramePixels& b) {
    if (a.width != b.width || a.height != b.height || a.width < 1280 || a.height < 720) return -1;
    int changed = 0;
    for (int y = 505; y < 545; ++y) {
        for (int x = 520; x < 760; ++x) {
            const uint8_t* p = a.rgba.data() + (static_cast<size_t>(y) * a.width + x) * 4;
            const uint8_t* q = b.rgba.data() + (static_cast<size_t>(y) * b.width + x) * 4;
            changed += std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) > 40 ? 1 : 0;
        }
    }
    return changed;
}

FramePixels ReadBackNextFrame() {
    FramePixels frame;
    RequestFrameReadBack([&frame](FramePixels&& pixels) { frame = std::move(pixels); });
    RunMainLoopTurn();
    return frame;
}

size_t EventsIn(const std::string& path) {
    auto project = std::make_unique<Project>();
    EXPECT_TRUE(ReadProjectFile(path, *project).ok) << path;
    return project->events.size();
}

}  // namespace

// Ctrl+S while a build holds the job slot (under its overlay, and for a build drawn live on the timeline)
// is not dropped: the toast says "Saving after the build" and so does the overlay (which covers the
// footer) or the live line (which holds the toast back), the file stays as it was while the build runs,
// and the save follows when the build ends.
TEST_F(OpenedUnchanged, CtrlSDuringABuildSavesWhenTheBuildEnds) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "a build drawn live on the timeline" : "a build under its overlay");
        TempDir dir;
        const std::vector<std::string> sources = WriteSources(dir.path() + "/sounds");
        const std::string path = dir.path() + "/Spots/Spots.qvproj";
        ASSERT_NO_FATAL_FAILURE(WriteRenderedSpots(path, sources, 3, 3));
        const uint32_t before = ProjectGeneration();
        ASSERT_TRUE(StartProjectOpen(path));
        ASSERT_NO_FATAL_FAILURE(FramesUntilSettled(path, before));
        AppState& app = GetAppState();
        AddEvent(GetProject(), 30.0f, kKindSpot, 0.5f);
        app.projectDirty = true;

        // The build's place in the job slot, held until the test lets it end.
        auto finish = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(StartBusyJob(
            BuildJobLabel(1),
            [finish] {
                while (!finish->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                GetAppState().busyJob.done.store(true);
            },
            true, -1.0f));
        app.busyJob.liveOnTimeline = live;
        for (int i = 0; i < 3; ++i) RunMainLoopTurn();
        // The overlay faded in (0.5 s of the interface's clock) before and after the key.
        ASSERT_TRUE(TurnFramesUntil([&app] { return ImGui::GetTime() - app.busyJob.startTime >= 0.7; }));
        const FramePixels withoutNote = ReadBackNextFrame();
        EXPECT_STREQ(SaveAfterBuildNote(app), "");
        ASSERT_NO_FATAL_FAILURE(PressCtrlS());
        for (int i = 0; i < 10; ++i) RunMainLoopTurn();
        EXPECT_EQ(app.toastText, "Saving after the build");
        EXPECT_STREQ(SaveAfterBuildNote(app), "Saving after the build");
        if (!live) {
            const FramePixels after = ScreenshotNextFrame("save-after-build-overlay.png");
            EXPECT_GT(NoteBandChanges(withoutNote, after), 100) << "the overlay shows the note under its Cancel button";
        }
        EXPECT_TRUE(app.projectDirty);
        EXPECT_EQ(EventsIn(path), 3u) << "nothing is saved while the build runs";

        finish->store(true);
        ASSERT_TRUE(TurnFramesUntil([&] { return !app.busyJob.busy.load() && !app.projectDirty; }));
        EXPECT_EQ(EventsIn(path), 4u) << "saved after the build";
        EXPECT_STREQ(SaveAfterBuildNote(app), "");
        EXPECT_EQ(app.toastText, "Project saved");
    }
}
