// The Events tab and the timeline while a build rewrites the events: frames drawn back to back beside the
// real build job with a Bed (its files on disk, with identities) selected, as the window draws while a
// build writes its events back under the project mutex; then, with a job that holds the mutex for as
// long as a test needs, what frames without the mutex draw and what becomes of an edit made in them.
//
// QV_INSPECTOR_RACE_BUILDS sets how many builds the first test runs (default 8), for a longer run by hand.

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "audio/AudioEngine.h"
#include "builder/BuildJob.h"
#include "library/LibraryManager.h"
#include "library/LibraryScan.h"
#include "model/EventOps.h"
#include "model/EventPins.h"
#include "model/Project.h"
#include "support/ImGuiHarness.h"
#include "support/ProjectMutexJob.h"
#include "support/TempDir.h"
#include "tests/app/CommandFixtures.h"
#include "tests/ui/TimelinePanelHarness.h"
#include "ui/events/EventsList.h"
#include "ui/events/EventsTab.h"
#include "ui/events/InspectorControlsState.h"
#include "ui/events/InspectorState.h"
#include "ui/timeline/Timeline.h"

namespace {

using timeline_panel_test::kDisplay;
using timeline_panel_test::LayoutFor;

// A mono 48 kHz WAV of `seconds` of noise through a one-pole low-pass at `cutoff` (0..1 of the band): the
// library's scan gives each file its own weight.
void WriteNoise(const std::string& path, uint32_t seed, double seconds, double cutoff) {
    SF_INFO info = {};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(static_cast<size_t>(seconds * 48000.0));
    uint32_t state = seed * 2654435761u + 1u;
    float low = 0.0f;
    for (size_t i = 0; i < samples.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float white = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        low += static_cast<float>(cutoff) * (white - low);
        const float envelope = std::min(1.0f, static_cast<float>(i) / 2400.0f);
        samples[i] = 0.4f * envelope * low;
    }
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

int32_t BuildCount() {
    const char* text = std::getenv("QV_INSPECTOR_RACE_BUILDS");
    const int count = text ? std::atoi(text) : 0;
    return count > 0 ? count : 8;
}

class InspectorBuildRaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        command_test::ResetCommandState();
        saved = std::move(GetLibraryManager().libraries);
        GetLibraryManager().libraries.clear();
        project.totalDuration = 20.0f;
        project.fps = 25.0f;
        app.sidePanelTab = kTabEvents;
        app.viewStart = 0.0f;
        app.viewDuration = 20.0f;
    }
    void TearDown() override {
        {
            std::lock_guard<std::recursive_mutex> lock(project.mutex);
            project.events.clear();
            project.results.clear();
            project.hasResults = false;
        }
        TakeBuiltEvents();
        app.busyJob.busy.store(false);
        app.busyJob.done.store(false);
        app.busyJob.cancel.store(false);
        GetLibraryManager().libraries = std::move(saved);
        command_test::ResetCommandState();
    }

    // Sound files on disk, scanned into the library: the Bed's files and the build's choices.
    void MakeLibrary() {
        const std::string folder = dir / "sounds";
        std::filesystem::create_directories(folder);
        const double cutoffs[6] = {0.02, 0.06, 0.15, 0.3, 0.6, 0.95};
        for (uint32_t i = 0; i < 6; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "/noise_%u.wav", i);
            ASSERT_NO_FATAL_FAILURE(WriteNoise(folder + name, i + 1, 0.6 + 0.3 * i, cutoffs[i]));
            files.push_back(folder + name);
        }
        LibraryManager& manager = GetLibraryManager();
        ScanRequest request;
        request.manager = &manager;
        request.folder = NormaliseScanFolder(folder);
        request.name = "sounds";
        request.maxWorkers = 2;
        manager.scanning.store(1);
        ScanLibraryFolder(request);
        std::lock_guard<std::mutex> lock(manager.scanMutex);
        for (LibraryIndex& index : manager.finishedScans) manager.libraries.push_back(std::move(index));
        manager.finishedScans.clear();
        ASSERT_EQ(manager.libraries.size(), 1u);
        ASSERT_EQ(manager.libraries[0].files.size(), files.size());
    }

    // A Spot, a Fill, a Scatter and a Bed of three files, the Bed selected.
    int32_t MakeProject() {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        AddEvent(project, 1.0f, kKindSpot, 0.5f);
        AddEvent(project, 3.0f, kKindFill, 0.5f);
        AddEvent(project, 6.0f, kKindScatter, 0.5f);
        const int32_t bed = AddEvent(project, 2.0f, kKindBed, 0.5f);
        project.events[static_cast<size_t>(bed)].duration = 8.0f;
        EXPECT_EQ(SetBedFiles(project, bed, {files[1], files[3], files[5]}, &GetLibraryManager().libraries), 3);
        const Event& e = std::as_const(project.events)[static_cast<size_t>(bed)];
        EXPECT_EQ(e.pinnedFileIds.size(), 3u);
        for (const std::string& id : e.pinnedFileIds) EXPECT_FALSE(id.empty());
        app.selectedEvents = {bed};
        app.primaryEventIndex = bed;
        return bed;
    }

    // The Events tab (inspector and list) and the timeline below it, in the main window.
    void DrawWindow() {
        main_window_test::DrawInMainWindow(
            [](ImDrawList* dl, const UILayout& l) {
                DrawEventsTab(dl, l);
                DrawTimeline(dl, l);
            },
            layout);
    }

    AppState& app = GetAppState();
    Project& project = GetProject();
    ImGuiHarness ui{kDisplay};
    UILayout layout = LayoutFor(kDisplay);
    ImGuiHarness::DrawFn draw = [this] { DrawWindow(); };
    TempDir dir;
    std::vector<std::string> files;
    std::vector<LibraryIndex> saved;
};

// The first active window whose name holds `fragment`.
ImGuiWindow* WindowNamed(const char* fragment) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && std::strstr(w->Name, fragment)) return w;
    return nullptr;
}

}  // namespace

TEST_F(InspectorBuildRaceTest, FramesBesideTheBuildJobDrawTheSelectedBedWithoutFail) {
    ASSERT_NO_FATAL_FAILURE(MakeLibrary());
    const int32_t bed = MakeProject();
    ui.Frames(2, draw);
    ASSERT_NE(WindowNamed("##bedfiles"), nullptr);

    const int32_t builds = BuildCount();
    int64_t frames = 0;
    int64_t lockless = 0;
    int32_t lost = 0;
    for (int32_t b = 0; b < builds && lost == 0; ++b) {
        // Whole builds streaming into the render cache (the Bed written back with the others), and
        // rebuilds of the Bed alone (its event spliced in from the build's copy).
        BuildJobParams params;
        params.mode = b % 2 == 0 ? 1 : 3;
        params.eventIndex = bed;
        params.fullRender = params.mode == 1;
        BusyJob& slot = app.busyJob;
        slot.done.store(false);
        slot.cancel.store(false);
        slot.busy.store(true);
        std::atomic<bool> ended{false};
        std::thread job([&] {
            RunBuildJob(params);
            ended.store(true);
        });
        while (!ended.load()) {
            try {
                ui.Frame(draw);
            } catch (const std::exception& e) {
                ++lost;
                ADD_FAILURE() << "a frame was lost to " << e.what();
                break;
            }
            ++frames;
            if (!EventsListLastFrame().projectHeld) ++lockless;
        }
        job.join();
        slot.busy.store(false);
        TakeBuiltEvents();
        ui.Frame(draw);
    }
    std::printf("[InspectorBuildRace] %d builds, %lld frames, %lld without the project mutex, %d lost\n", builds,
                static_cast<long long>(frames), static_cast<long long>(lockless), lost);
    EXPECT_EQ(lost, 0);
    EXPECT_GT(frames, 0);
    // The Bed kept its files and is still shown with them.
    ui.Frame(draw);
    const Event& e = std::as_const(project.events)[static_cast<size_t>(bed)];
    EXPECT_EQ(e.pinnedFiles, (std::vector<std::string>{files[1], files[3], files[5]}));
    ASSERT_NE(WindowNamed("##bedfiles"), nullptr);
    EXPECT_TRUE(project.hasResults);
}

namespace {

// What a build writing its events back does to the Bed in each round: the event assigned anew, so its
// lists are freed and made again, with one or two files (fewer than it had).
void RewriteBed(Project& project, int32_t bed, const std::vector<std::string>& files, int32_t round) {
    Event built = std::as_const(project.events)[static_cast<size_t>(bed)];
    const size_t count = 1 + static_cast<size_t>(round) % 2;
    built.pinnedFiles.assign(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(count));
    built.pinnedFileIds.assign(count, std::string(40, static_cast<char>('a' + round % 26)));
    built.bedLayerWeight.assign(count, 0.5f);
    built.keywords.Set(round % 2 == 0 ? "rain" : "wind");
    project.events[static_cast<size_t>(bed)] = built;
    project.hasResults = round % 2 == 0;
}

}  // namespace

TEST_F(InspectorBuildRaceTest, FramesWithoutTheMutexDrawTheBedAsTheLastFrameHoldingItLeftIt) {
    ASSERT_NO_FATAL_FAILURE(MakeLibrary());
    const int32_t bed = MakeProject();
    ui.Frames(2, draw);
    ImGuiWindow* list = WindowNamed("##bedfiles");
    ASSERT_NE(list, nullptr);
    const float rows = list->ContentSize.y;
    {
        ProjectMutexJob job(project, [&](int32_t round) { RewriteBed(project, bed, files, round); });
        for (int frame = 0; frame < 6; ++frame) {
            ui.Frame(draw);
            EXPECT_FALSE(EventsListLastFrame().projectHeld);
            ImGuiWindow* shown = WindowNamed("##bedfiles");
            ASSERT_NE(shown, nullptr) << "frame " << frame << ": the Bed is still shown";
            EXPECT_EQ(shown->ContentSize.y, rows) << "frame " << frame << ": with the three files last drawn";
        }
    }
    ui.Frame(draw);
    ui.Frame(draw);
    EXPECT_TRUE(EventsListLastFrame().projectHeld);
    EXPECT_LT(WindowNamed("##bedfiles")->ContentSize.y, rows) << "the first free frames show the job's fewer files";
}

TEST_F(InspectorBuildRaceTest, AVolumeDragGoingOnWhileAJobHoldsTheMutexReachesTheEventAfterwards) {
    const int32_t fill = command_test::AddBuiltEvent(2.0f, kKindFill, 2);
    app.selectedEvents = {fill};
    app.primaryEventIndex = fill;
    ui.Frames(2, draw);
    const InspectorMetrics m = ComputeInspectorMetrics(layout, ImGui::GetFrameHeight());
    // The volume field: the left half of the controls row at the bottom of the inspector.
    const ImVec2 field(layout.videoWidth + m.pad + 0.25f * m.leftWidth,
                       layout.titleBarHeight + m.height - m.pad - 0.5f * m.fh);
    const float before = std::as_const(project.events)[static_cast<size_t>(fill)].gain;
    ASSERT_FLOAT_EQ(before, 1.0f);
    ui.MoveMouse(field);
    ui.SetMouseButton(0, true);
    ui.Frame(draw);
    // Leftward: quieter. Every step of the drag falls in frames a job holds the mutex.
    {
        ProjectMutexJob job(project, [](int32_t) {});
        for (int step = 1; step <= 6; ++step) {
            ui.MoveMouse(ImVec2(field.x - 10.0f * static_cast<float>(step), field.y + 40.0f));
            ui.Frame(draw);
            EXPECT_FLOAT_EQ(std::as_const(project.events)[static_cast<size_t>(fill)].gain, before)
                << "step " << step << ": the project is not written while the job holds it";
        }
    }
    ui.Frame(draw);
    const float after = std::as_const(project.events)[static_cast<size_t>(fill)].gain;
    EXPECT_LT(after, before) << "the drag made without the mutex reached the event";
    for (const RenderBlock& block : GetAudioEngine().blocks) {
        if (block.eventIndex == fill) {
            EXPECT_FLOAT_EQ(block.eventGain, after) << "and its render blocks";
        }
    }
    ui.SetMouseButton(0, false);
    ui.Frame(draw);
    EXPECT_FLOAT_EQ(std::as_const(project.events)[static_cast<size_t>(fill)].gain, after);
}

TEST_F(InspectorBuildRaceTest, KeywordsTypedWhileAJobHoldsTheMutexReachTheEventAfterwards) {
    const int32_t spot = command_test::AddBuiltEvent(2.0f, kKindSpot, 1);
    app.selectedEvents = {spot};
    app.primaryEventIndex = spot;
    ui.Frames(2, draw);
    const InspectorMetrics m = ComputeInspectorMetrics(layout, ImGui::GetFrameHeight());
    // Into the keyword field (the second row), where the pointer stays while typing.
    ui.Click(ImVec2(layout.videoWidth + m.pad + 20.0f, layout.titleBarHeight + m.pad + m.fh + m.gap + m.fh * 0.5f), draw);
    ui.TypeText("door ");
    ui.Frame(draw);
    ASSERT_EQ(std::as_const(project.events)[static_cast<size_t>(spot)].keywords.view(), "door ");
    {
        ProjectMutexJob job(project, [](int32_t) {});
        for (const char* word : {"sl", "am"}) {
            ui.TypeText(word);
            ui.Frame(draw);
        }
        EXPECT_EQ(std::as_const(project.events)[static_cast<size_t>(spot)].keywords.view(), "door ")
            << "the project is not written while the job holds it";
    }
    ui.Frame(draw);
    EXPECT_EQ(std::as_const(project.events)[static_cast<size_t>(spot)].keywords.view(), "door slam");
    ui.TypeText("s");
    ui.Frame(draw);
    EXPECT_EQ(std::as_const(project.events)[static_cast<size_t>(spot)].keywords.view(), "door slams")
        << "the field is still the one typed in";
}

TEST(InspectorCarry, OnlyTheFieldsTheCopyChangedReachTheEvent) {
    command_test::ResetCommandState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    const int32_t clip = command_test::AddBuiltEvent(4.0f, kKindClip, 1);
    const int32_t fill = command_test::AddBuiltEvent(8.0f, kKindFill, 1);
    Event& live = project.events[static_cast<size_t>(fill)];
    live.duration = 4.0f;
    const Event base = live;
    Event edited = base;
    edited.keywords.Set("rain on glass");
    edited.pitchVariation = 0.25f;
    edited.weight[10] = 0.9f;
    edited.gain = 0.5f;
    // Meanwhile a build wrote other fields of the event.
    live.pinnedFiles = {"/sounds/kept.wav"};
    live.fillLayers = 5;
    const size_t count = project.events.size();
    ASSERT_TRUE(CarryInspectorEdits(project, engine, fill, count, base, edited));
    const Event& now = std::as_const(project.events)[static_cast<size_t>(fill)];
    EXPECT_EQ(now.keywords.view(), "rain on glass");
    EXPECT_FLOAT_EQ(now.pitchVariation, 0.25f);
    EXPECT_FLOAT_EQ(now.weight[10], 0.9f);
    EXPECT_NEAR(now.gain, 0.5f, 1e-5f);
    EXPECT_EQ(now.pinnedFiles, std::vector<std::string>{"/sounds/kept.wav"}) << "the build's write stays";
    EXPECT_EQ(now.fillLayers, 5);
    for (const RenderBlock& block : engine.blocks) {
        if (block.eventIndex == fill) {
            EXPECT_NEAR(block.eventGain, 0.5f, 1e-5f);
        }
    }

    // A Clip's offset moves its layers and blocks with it.
    const Event clipBase = std::as_const(project.events)[static_cast<size_t>(clip)];
    Event clipEdited = clipBase;
    clipEdited.syncOffset = clipBase.syncOffset + 0.2f;
    float layerStart = 0.0f;
    for (const LayerResult& l : std::as_const(project.results))
        if (l.eventIdx == clip) layerStart = l.startTime;
    ASSERT_TRUE(CarryInspectorEdits(project, engine, clip, count, clipBase, clipEdited));
    for (const LayerResult& l : std::as_const(project.results))
        if (l.eventIdx == clip) {
            EXPECT_NEAR(l.startTime, layerStart - 0.2f, 1e-5f);
        }

    // Nothing changed, or the list changed length (the index may name another event): nothing written.
    EXPECT_FALSE(CarryInspectorEdits(project, engine, fill, count, base, base));
    Event again = base;
    again.keywords.Set("thunder");
    EXPECT_FALSE(CarryInspectorEdits(project, engine, fill, count + 1, base, again));
    EXPECT_EQ(std::as_const(project.events)[static_cast<size_t>(fill)].keywords.view(), "rain on glass");
    command_test::ResetCommandState();
}
