// The timeline panel's frame on the large generated project (2,000 events at --scale=1): DrawTimeline over
// the whole project and over a 30 s view, with the event lane collapsed and expanded, beside an empty
// Dear ImGui frame and ImGui::ShowDemoWindow run the same way, all in a headless ImGui context. Each
// iteration is one whole frame (NewFrame to Render); its CPU time on this thread is kept, and the p50 and
// p95 are printed as fractions of a 60 fps frame (16.7 ms), with the heap allocations of a steady frame
// (operator new and Dear ImGui's own allocator). Run a release build:
// timeline_bench [--scale=F] [--frames=N] [benchmark flags]. Target: under 0.1 of the frame, no
// allocation in a steady frame. A scenario of 200 scenes (one selected) is printed beside the same frame
// without scenes; target: within 1.1x of it.
//
// Editing frames beside the idle whole-project frame in Tracks mode: a move drag of 50 selected events
// (each frame one move step of the lane, which shifts the events and their layers and reassigns every
// track, then the frame), and the Curves+ lane mode with every event in view (the weight and intensity
// bands). Target: each under 0.25 of the frame.
//
// The Events tab's frame (DrawEventsTab) inspecting a Bed of 200 files, and a Fill whose keyword field
// shows 8 suggestions from a 50,000-word vocabulary, beside the empty frame. Target: under 0.06 of the
// frame.
//
// The Events tab's list: DrawEventsTab with the project's events in 40 folders (2,000 events at --scale=1),
// scrolled to the middle, where an event with 10 layers is open, beside the same list drawn without
// culling (every row) in the same run. Target: under 0.06 of the frame and at least 10x cheaper.
//
// The trace view with the Trace tab active: a picture read of 6,000 frames with 500 suggestions and 100
// imported markers over the whole video, and the live preview of a running read at 6,000 analysed frames,
// each on the bare panel (the project's events set aside) beside the empty frame. Target: under 0.06 of the
// frame, no allocation in a steady frame.
//
// The track region: every layer of the large project (20,000 at --scale=1), its timeline made twelve
// times denser (600 s), gets a render block with peaks, two seams and, for Fill layers, a fill envelope,
// and the Clip files their summaries; the whole project at 1,920 px and a 30 s view, the spectral overlay off and on, each beside the same frame drawn the plain
// way (each waveform column scans all its bins, each clip pushes its own clip rectangle, every line goes
// through Dear ImGui's AddLine or AddPolyline, the weight and intensity lanes' included). Target: the
// whole-project frame, overlay off and on, under 0.48 of the frame and at least 3x faster than the plain
// draw; no allocation in a steady frame.

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "RenderedProject.h"

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "model/Project.h"
#include "audio/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "ui/events/EventsTab.h"
#include "ui/events/InspectorState.h"
#include "ui/timeline/EventLaneEditState.h"
#include "ui/timeline/Timeline.h"
#include "ui/events/EventsList.h"
#include "ui/timeline/TimelineTracks.h"
#include "audio/WaveformPeaks.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60.0;
int g_frames = 300;

// Dear ImGui allocates with malloc through its own hooks, not operator new: counted beside it.
void* CountingAlloc(size_t size, void*) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void CountingFree(void* p, void*) { std::free(p); }

double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Headless {
    ImGuiContext* context = nullptr;
    Headless() {
        ImGui::SetAllocatorFunctions(CountingAlloc, CountingFree, nullptr);
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1920.0f, 1080.0f);
        io.DeltaTime = static_cast<float>(kFrameSeconds);
        io.MousePos = ImVec2(900.0f, 900.0f);
        // As the program's OpenGL 3.3 renderer declares: draw lists past 65,536 vertices are split.
        io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    }
    ~Headless() { ImGui::DestroyContext(context); }
};

UILayout Layout() {
    UILayoutInputs in;
    in.displayWidth = 1920.0f;
    in.displayHeight = 1080.0f;
    in.fontSize = 13.0f;
    return ComputeUILayout(in);
}

void MainWindowWithTimeline(const UILayout& layout) {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    DrawTimeline(ImGui::GetWindowDrawList(), layout);
    ImGui::End();
}

void EmptyMainWindow() {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
    ImGui::End();
}

struct FrameFigures {
    double p50 = 0.0;
    double p95 = 0.0;
    double allocationsPerFrame = 0.0;
};
std::vector<std::pair<std::string, FrameFigures>> g_figures;

// Runs the frames of one scenario: a warm-up of 20 frames, then one measured frame per iteration.
void RunFrames(benchmark::State& state, const std::string& name, const std::function<void()>& setUp,
               const std::function<void()>& body) {
    Headless ui;
    setUp();
    auto frame = [&] {
        ImGui::NewFrame();
        body();
        ImGui::Render();
    };
    for (int i = 0; i < 20; ++i) frame();
    std::vector<double> seconds;
    seconds.reserve(static_cast<size_t>(g_frames) + 1024);
    const uint64_t allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        const double start = ThreadSeconds();
        frame();
        seconds.push_back(ThreadSeconds() - start);
    }
    const uint64_t allocations = gAllocations.load() - allocationsBefore;
    if (seconds.empty()) return;
    std::sort(seconds.begin(), seconds.end());
    FrameFigures figures;
    figures.p50 = seconds[seconds.size() / 2];
    figures.p95 = seconds[std::min(seconds.size() - 1, seconds.size() * 95 / 100)];
    // The sample buffer's own growth is the only allocation of ours in the loop; it was reserved above
    // for the usual iteration counts.
    figures.allocationsPerFrame = static_cast<double>(allocations) / static_cast<double>(seconds.size());
    state.counters["p50_frame_fraction"] = figures.p50 / kFrameSeconds;
    state.counters["p95_frame_fraction"] = figures.p95 / kFrameSeconds;
    state.counters["allocs_per_frame"] = figures.allocationsPerFrame;
    g_figures.emplace_back(name, figures);
}

void SetView(float start, float length, bool expanded) {
    AppState& app = GetAppState();
    app.viewStart = start;
    app.viewDuration = length;
    app.eventLaneExpanded = expanded;
    app.selectedEvents = {3, 17, 250};
    app.primaryEventIndex = 3;
    app.playheadTime = start + 0.4f * length;
    app.workAreaIn = start + 0.2f * length;
    app.workAreaOut = start + 0.7f * length;
}

// One scenario of the timeline: range(0) 1 = the whole project, 0 = a 30 s view; range(1) 1 = the lane
// expanded.
void BM_Timeline(benchmark::State& state) {
    const bool whole = state.range(0) != 0;
    const bool expanded = state.range(1) != 0;
    const UILayout layout = Layout();
    std::string name = std::string("timeline/") + (whole ? "whole" : "30s") + (expanded ? "/expanded" : "/collapsed");
    RunFrames(
        state, name,
        [&] {
            const float duration = GetProject().totalDuration;
            SetView(whole ? 0.0f : 0.5f * duration, whole ? duration : 30.0f, expanded);
        },
        [&] { MainWindowWithTimeline(layout); });
}

// The whole project's frame with range(0) scenes evenly over the timeline, the middle one selected (its
// span is the work area), or none: the same view and work area without scenes.
void BM_Scenes(benchmark::State& state) {
    const auto count = static_cast<int32_t>(state.range(0));
    const UILayout layout = Layout();
    RunFrames(
        state, "timeline/scenes/" + std::to_string(count),
        [count] {
            Project& project = GetProject();
            const float duration = project.totalDuration;
            SetView(0.0f, duration, false);
            const float slot = duration / 200.0f;
            project.scenes.clear();
            for (int32_t i = 0; i < count; ++i) {
                Scene scene;
                scene.name.Set("Scene " + std::to_string(i + 1));
                scene.inTime = slot * static_cast<float>(i);
                scene.outTime = scene.inTime + 0.8f * slot;
                project.scenes.push_back(scene);
            }
            AppState& app = GetAppState();
            app.selectedScene = count > 0 ? 100 : -1;
            app.workAreaIn = slot * 100.0f;
            app.workAreaOut = app.workAreaIn + 0.8f * slot;
        },
        [&] { MainWindowWithTimeline(layout); });
    GetProject().scenes.clear();
    GetAppState().selectedScene = -1;
}

// The whole project in view, nothing selected and no gesture, in lane mode `laneMode`.
void SetIdleView(int32_t laneMode) {
    AppState& app = GetAppState();
    SetView(0.0f, GetProject().totalDuration, false);
    app.selectedEvents.clear();
    app.primaryEventIndex = -1;
    app.timelineLaneMode = laneMode;
}

void BM_IdleTracks(benchmark::State& state) {
    const UILayout layout = Layout();
    RunFrames(state, "edit/idle Tracks", [] { SetIdleView(0); }, [&] { MainWindowWithTimeline(layout); });
}

void BM_CurvesPlus(benchmark::State& state) {
    const UILayout layout = Layout();
    RunFrames(state, "edit/Curves+ all in view", [] { SetIdleView(2); }, [&] { MainWindowWithTimeline(layout); });
}

// A move drag of 50 selected events: the pointer sweeps back and forth over 2 s, one move step a frame.
void BM_MoveDrag(benchmark::State& state) {
    const UILayout layout = Layout();
    Project& project = GetProject();
    AppState& app = GetAppState();
    int frame = 0;
    RunFrames(
        state, "edit/move drag of 50",
        [&] {
            SetIdleView(0);
            const auto count = static_cast<int32_t>(project.events.size());
            const int32_t stride = std::max(count / 50, 1);
            // Scene-linked events refuse to move: the drag takes the others.
            for (int32_t i = 0; i < count && app.selectedEvents.size() < 50; i += stride) {
                while (i < count && project.events[static_cast<size_t>(i)].sceneLink >= 0) ++i;
                if (i < count) app.selectedEvents.insert(i);
            }
            app.primaryEventIndex = *app.selectedEvents.begin();
            const Event& primary = project.events[static_cast<size_t>(app.primaryEventIndex)];
            app.lanePressTime = primary.time;
            app.laneGrabOffset = 0.0f;
            app.laneMoveArmed = true;
            app.laneMoveStarted = true;
        },
        [&] {
            const TimelineLayout& lay = TimelineLayoutOfLastFrame();
            const TimelineTrackArea area{lay.trackLeft, std::max(lay.trackWidth, 1.0f)};
            const float base = app.lanePressTime;
            const float t = base + 0.04f * static_cast<float>(frame % 50 < 25 ? frame % 50 : 50 - frame % 50);
            ++frame;
            // The frame below rests the lane's gesture (no button is held in a headless frame): the drag is
            // taken up again before each step, past its dead zone.
            app.laneMoveArmed = true;
            app.laneMoveStarted = true;
            if (LaneMoveStep(app, project, GetAudioEngine(), nullptr, area, TimelineTimeToX(app, area, t)) != LaneStep::Applied) {
                std::fprintf(stderr, "the move drag did not move\n");
            }
            MainWindowWithTimeline(layout);
        });
    std::printf("move drag: %d frames, the primary event now at %.2f s (grabbed at %.2f s)\n", frame,
                project.events[static_cast<size_t>(app.primaryEventIndex)].time, app.lanePressTime);
    ResetLaneGesture(app);
}

void MainWindowWithEventsTab(const UILayout& layout) {
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar);
    ImGui::PopStyleVar();
    DrawEventsTab(ImGui::GetWindowDrawList(), layout);
    ImGui::End();
}

// Selects a new event of `kind` at the project's start as the only selection.
int32_t InspectNewEvent(int32_t kind) {
    Project& project = GetProject();
    const int32_t index = AddEvent(project, 1.0f, kind, 0.5f);
    AppState& app = GetAppState();
    app.selectedEvents = {index};
    app.primaryEventIndex = index;
    return index;
}

// A Bed of 200 of the project's source files.
void BM_EventsTabBed(benchmark::State& state) {
    const UILayout layout = Layout();
    RunFrames(
        state, "events/Bed of 200 files",
        [] {
            Project& project = GetProject();
            std::vector<std::string> paths;
            for (const LayerResult& layer : project.results) {
                if (paths.size() >= 200) break;
                paths.push_back(layer.filepath);
            }
            while (paths.size() < 200) paths.push_back("/nowhere/bed-" + std::to_string(paths.size()) + ".wav");
            const int32_t bed = InspectNewEvent(kKindBed);
            Event& e = project.events[static_cast<size_t>(bed)];
            e.pinnedFiles = paths;
            e.bedLayerWeight.assign(paths.size(), 0.5f);
            e.hasPins = true;
        },
        [&] { MainWindowWithEventsTab(layout); });
    GetProject().events.pop_back();
}

// A Fill whose keyword field has "wh" typed: the list of 8 suggestions from 50,000 words shows.
bool g_suggestionsShown = false;
void BM_EventsTabKeywords(benchmark::State& state) {
    const UILayout layout = Layout();
    int frame = 0;
    RunFrames(
        state, "events/Fill, 8 suggestions",
        [] {
            LibraryManager& manager = GetLibraryManager();
            manager.keywordVocabulary.clear();
            char word[16];
            for (int i = 0; i < 50000; ++i) {
                std::snprintf(word, sizeof word, "%c%c%c%c%d", 'a' + i % 26, 'a' + (i / 26) % 26, 'a' + (i / 676) % 26,
                              'a' + (i / 17576) % 26, i % 7);
                manager.keywordVocabulary.push_back({word, word, 1 + i % 97});
            }
            std::sort(manager.keywordVocabulary.begin(), manager.keywordVocabulary.end(),
                      [](const KeywordEntry& a, const KeywordEntry& b) { return a.word < b.word; });
            InspectNewEvent(kKindFill);
        },
        [&] {
            // The warm-up frames click into the field and type "wh".
            ImGuiIO& io = ImGui::GetIO();
            if (frame == 0) {
                const InspectorMetrics m = ComputeInspectorMetrics(layout, ImGui::GetFrameHeight());
                io.MousePos = ImVec2(layout.videoWidth + m.pad + 10.0f, layout.titleBarHeight + m.pad + 1.5f * m.fh + m.gap);
                io.MouseDown[0] = true;
            } else if (frame == 1) {
                io.MouseDown[0] = false;
            } else if (frame == 2) {
                io.AddInputCharacter('w');
                io.AddInputCharacter('h');
            }
            ++frame;
            MainWindowWithEventsTab(layout);
            ImGuiWindow* list = ImGui::FindWindowByName("##ac_##evkeywords");
            g_suggestionsShown = list != nullptr && list->Active;
        });
    std::printf("keyword field: suggestion list %s\n", g_suggestionsShown ? "shown" : "NOT shown");
    GetProject().events.pop_back();
    GetLibraryManager().keywordVocabulary.clear();
}

// The project's events in 40 folders by time, the event in the middle of the time order selected, open
// with 10 layers and scrolled to; range(0) 1 = culled (as the program draws), 0 = every row drawn.
void BM_EventsTab(benchmark::State& state) {
    const bool culled = state.range(0) != 0;
    const UILayout layout = Layout();
    RunFrames(
        state, culled ? "events/list culled" : "events/list every row",
        [culled] {
            Project& project = GetProject();
            AppState& app = GetAppState();
            SetIdleView(0);
            std::vector<int32_t> order(project.events.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
            std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
                return project.events[static_cast<size_t>(a)].time < project.events[static_cast<size_t>(b)].time;
            });
            const size_t n = order.size();
            for (size_t i = 0; i < n; ++i) {
                project.events[static_cast<size_t>(order[i])].folder.Set("Folder " + std::to_string(i * 40 / std::max<size_t>(n, 1)));
            }
            const int32_t middle = n > 0 ? order[n / 2] : -1;
            int32_t layers = 0;
            for (const LayerResult& l : project.results) layers += l.eventIdx == middle ? 1 : 0;
            for (; middle >= 0 && layers < 10; ++layers) {
                LayerResult l;
                l.eventIdx = middle;
                l.name = "layer " + std::to_string(layers);
                l.filepath = "/bench/layer.wav";
                l.weight = 0.1f * static_cast<float>(layers);
                project.results.push_back(l);
            }
            app.sidePanelTab = kTabEvents;
            app.selectedEvents = {middle};
            app.primaryEventIndex = middle;
            app.secondaryEventIndex = middle;
            app.scrollToSelection = true;
            SetEventsListCulling(culled);
        },
        [&] { MainWindowWithEventsTab(layout); });
    SetEventsListCulling(true);
}

// Render blocks for every layer (peaks, seams, fill envelopes) and the Clip files' summaries; once.
void PublishTrackBlocks() {
    static bool done = false;
    if (done) return;
    done = true;
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    large_project::Random random;
    // Twelve times denser (600 s instead of 7,200 s), so that the whole project at 1,920 px shows its clips
    // a few points wide, with waveforms, rather than as sub-point slivers. The scenarios before this one
    // have run on the project as generated.
    constexpr float kDenser = 1.0f / 12.0f;
    project.totalDuration *= kDenser;
    for (Event& e : project.events) e.time *= kDenser;
    for (LayerResult& l : project.results) l.startTime *= kDenser;
    engine.blocks.clear();
    engine.blocks.reserve(project.results.size());
    for (size_t i = 0; i < project.results.size(); ++i) {
        const LayerResult& l = project.results[i];
        RenderBlock& block = engine.blocks.emplace_back();
        block.resultIndex = static_cast<int32_t>(i);
        block.resultKey = static_cast<uint32_t>(l.id);
        block.eventIndex = l.eventIdx;
        block.start = l.startTime;
        block.duration = l.duration;
        float greatest = 0.0f;
        for (float& p : block.overview.Write().peaks) {
            p = random.Unit() * random.Unit();
            greatest = std::max(greatest, p);
        }
        block.greatestPeak = greatest;
        block.seamCount = 2;
        BlockSeams& seams = block.seams.Write();
        seams.seamTimes[0] = 0.3f;
        seams.seamTimes[1] = 0.7f;
        seams.seamLengths[0] = seams.seamLengths[1] = 0.05f;
        const Event& e = project.events[static_cast<size_t>(l.eventIdx)];
        block.hasFillGain = e.shape == kKindFill;
        if (block.hasFillGain) {
            for (float& v : block.shapes.Write().fillGain) v = random.Unit();
        }
    }
    engine.blockCount.store(static_cast<int32_t>(engine.blocks.size()));
    engine.cacheVersion.fetch_add(1);
    engine.blocksReady.store(true);
    for (const Event& e : project.events) {
        if (e.shape == kKindClip) LoadWaveformPeaks(e.pinnedFile.c_str());
    }
}

// The track region: range(0) 1 = the whole project, 0 = a 30 s view; range(1) 1 = the spectral overlay;
// range(2) 1 = the plain reference draw.
void BM_Tracks(benchmark::State& state) {
    const bool whole = state.range(0) != 0;
    const bool overlay = state.range(1) != 0;
    const bool literal = state.range(2) != 0;
    const UILayout layout = Layout();
    const std::string name = std::string("tracks/") + (whole ? "whole" : "30s") + (overlay ? "/overlay" : "/plain") +
                             (literal ? "/reference" : "");
    Project& project = GetProject();
    AppState& app = GetAppState();
    RunFrames(
        state, name,
        [&] {
            PublishTrackBlocks();
            for (TrackGroup& g : project.trackGroups) g.usedTracks = 8;
            const float duration = project.totalDuration;
            SetView(whole ? 0.0f : 0.5f * duration, whole ? duration : 30.0f, false);
            app.showSpectralHeatmap = overlay;
            app.auditionLayerIndex = 11;
            SetTrackDrawLiteral(literal);
        },
        [&] { MainWindowWithTimeline(layout); });
    SetTrackDrawLiteral(false);
    app.showSpectralHeatmap = false;
    app.auditionLayerIndex = -1;
    for (TrackGroup& g : project.trackGroups) g.usedTracks = 0;
}

// The trace view (Trace tab active) over a picture read of 6,000 frames at 10 a second (600 s) with 500
// suggestions and 100 imported markers, the whole video in view; range(0) 1 = the live preview of a running
// read that has analysed all 6,000 frames instead. The project's events and layers are set aside for the
// scenario, so the frame is the trace view on the bare panel.
void FillTraceResult(AppState& app) {
    TraceResult& r = app.traceResult;
    r.analysisFps = 10.0f;
    r.durationSec = 600.0f;
    r.numFrames = 6000;
    r.frames.assign(6000, TraceFrame{});
    large_project::Random random;
    float largest = 0.0f;
    for (size_t i = 0; i < r.frames.size(); ++i) {
        TraceFrame& f = r.frames[i];
        f.time = static_cast<float>(i) / 10.0f;
        f.motion = random.Unit() * random.Unit();
        f.brightnessDelta = random.Unit() - 0.5f;
        f.composite = random.Unit() * random.Unit();
        f.adaptiveThr = 0.3f + 0.1f * random.Unit();
        largest = std::max(largest, f.composite);
    }
    r.maxComposite = largest;
    r.events.assign(500, TraceEvent{});
    for (size_t i = 0; i < r.events.size(); ++i) {
        TraceEvent& e = r.events[i];
        e.time = 600.0f * (static_cast<float>(i) + 0.5f) / 500.0f;
        e.sliceScore = random.Unit();
        e.accepted = i % 3 != 0 ? 1 : 0;
        e.type = static_cast<int32_t>(i % 3);
        if (i % 7 == 0) e.presetName.Set("Door slam");
    }
    app.markerSuggestions.assign(100, ImportedMarker{});
    for (size_t i = 0; i < app.markerSuggestions.size(); ++i) {
        app.markerSuggestions[i].time = 6.0f * static_cast<float>(i) + 1.0f;
        app.markerSuggestions[i].accepted = i % 4 != 0 ? 1 : 0;
    }
    app.selectedFrameSuggestions = {4, 8, 15};
    app.selectedMarkerSuggestions = {2};
    app.currentSuggestionList = 0;
    app.currentSuggestion = 10;
}

void BM_TraceView(benchmark::State& state) {
    const bool preview = state.range(0) != 0;
    const UILayout layout = Layout();
    Project& project = GetProject();
    AppState& app = GetAppState();
    std::vector<Event> events;
    std::vector<LayerResult> results;
    const float duration = project.totalDuration;
    RunFrames(
        state, preview ? "trace/live preview" : "trace/view",
        [&] {
            events.swap(project.events);
            results.swap(project.results);
            project.totalDuration = 600.0f;
            SetView(0.0f, 600.0f, false);
            app.selectedEvents.clear();
            app.primaryEventIndex = -1;
            app.sidePanelTab = kTabTrace;
            FillTraceResult(app);
            app.traceResult.valid = preview ? 0 : 1;
            app.pictureReadRunning.store(preview);
            app.pictureReadFrames.store(preview ? 6000 : 0);
        },
        [&] { MainWindowWithTimeline(layout); });
    events.swap(project.events);
    results.swap(project.results);
    project.totalDuration = duration;
    app.pictureReadRunning.store(false);
    app.pictureReadFrames.store(0);
    app.traceResult = TraceResult{};
    app.markerSuggestions.clear();
    app.selectedFrameSuggestions.clear();
    app.selectedMarkerSuggestions.clear();
    app.currentSuggestion = app.currentSuggestionList = -1;
    app.sidePanelTab = kTabEvents;
}

void BM_EmptyFrame(benchmark::State& state) { RunFrames(state, "frame/empty", [] {}, EmptyMainWindow); }

void BM_DemoWindow(benchmark::State& state) {
    RunFrames(state, "frame/ShowDemoWindow", [] {}, [] { ImGui::ShowDemoWindow(); });
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    g_frames = static_cast<int>(TakeNumberFlag(argc, argv, "--frames=", 300.0));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    large_project::ScratchFolder folder;
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-timeline-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return 1;
        folder.path = pattern;
        large_project::Sources sources;
        if (!large_project::WriteSources(folder.path, scale, sources)) {
            std::fprintf(stderr, "cannot write the sound files\n");
            return 1;
        }
        large_project::Random random;
        large_project::FillProject(GetProject(), sources, scale, random);
    }
    std::printf("project: %zu events, %zu layers over %.0f s\n", GetProject().events.size(), GetProject().results.size(),
                GetProject().totalDuration);

    // Plain functions, not lambdas: the lambda form inlines Google Benchmark's own new and delete here,
    // beside the counting replacements.
    benchmark::RegisterBenchmark("frame/empty", BM_EmptyFrame)->Iterations(g_frames)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("frame/ShowDemoWindow", BM_DemoWindow)->Iterations(g_frames)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("timeline", BM_Timeline)
        ->ArgNames({"whole", "expanded"})
        ->Args({1, 0})
        ->Args({1, 1})
        ->Args({0, 0})
        ->Args({0, 1})
        ->Iterations(g_frames)
        ->Unit(benchmark::kMicrosecond);

    benchmark::RegisterBenchmark("timeline/scenes", BM_Scenes)
        ->ArgNames({"scenes"})
        ->Args({0})
        ->Args({200})
        ->Iterations(g_frames)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("edit/idle Tracks", BM_IdleTracks)->Iterations(g_frames)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("edit/move drag of 50", BM_MoveDrag)->Iterations(g_frames)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("edit/Curves+ all in view", BM_CurvesPlus)->Iterations(g_frames)->Unit(benchmark::kMicrosecond);

    benchmark::RegisterBenchmark("events/Bed of 200 files", BM_EventsTabBed)->Iterations(g_frames)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("events/Fill, 8 suggestions", BM_EventsTabKeywords)->Iterations(g_frames)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("events/list", BM_EventsTab)
        ->ArgNames({"culled"})
        ->Args({1})
        ->Args({0})
        ->Iterations(g_frames)
        ->Unit(benchmark::kMicrosecond);

    benchmark::RegisterBenchmark("tracks", BM_Tracks)
        ->ArgNames({"whole", "overlay", "reference"})
        ->Args({1, 0, 0})
        ->Args({1, 0, 1})
        ->Args({1, 1, 0})
        ->Args({1, 1, 1})
        ->Args({0, 0, 0})
        ->Args({0, 0, 1})
        ->Args({0, 1, 0})
        ->Args({0, 1, 1})
        ->Iterations(g_frames)
        ->Unit(benchmark::kMicrosecond);

    benchmark::RegisterBenchmark("trace", BM_TraceView)
        ->ArgNames({"preview"})
        ->Args({0})
        ->Args({1})
        ->Iterations(g_frames)
        ->Unit(benchmark::kMicrosecond);

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nCPU time per frame as a fraction of a 60 fps frame (target for the timeline: under 0.1; no allocation "
                "in a steady frame; the edit/ frames: under 0.25; the events/ frames: under 0.06)\n");
    for (const auto& [name, f] : g_figures) {
        std::printf("  %-28s p50 %.4f  p95 %.4f  allocations per frame %.2f\n", name.c_str(), f.p50 / kFrameSeconds,
                    f.p95 / kFrameSeconds, f.allocationsPerFrame);
    }
    const FrameFigures* without = nullptr;
    const FrameFigures* with = nullptr;
    for (const auto& [name, f] : g_figures) {
        if (name == "timeline/scenes/0") without = &f;
        if (name == "timeline/scenes/200") with = &f;
    }
    if (without && with && without->p50 > 0.0) {
        std::printf("\n200 scenes, one selected, beside the same frame without scenes (target: within 1.1x): p50 "
                    "%.3fx  p95 %.3fx\n",
                    with->p50 / without->p50, with->p95 / std::max(without->p95, 1e-12));
    }
    const FrameFigures* culled = nullptr;
    const FrameFigures* everyRow = nullptr;
    for (const auto& [name, f] : g_figures) {
        if (name == "events/list culled") culled = &f;
        if (name == "events/list every row") everyRow = &f;
    }
    if (culled && everyRow && culled->p50 > 0.0) {
        std::printf("\nEvents list, culled: p50 %.4f of the frame (target: under 0.06); every row drawn beside it: "
                    "p50 %.1fx  p95 %.1fx (target: at least 10x)\n",
                    culled->p50 / kFrameSeconds, everyRow->p50 / culled->p50, everyRow->p95 / std::max(culled->p95, 1e-12));
    }
    const FrameFigures* empty = nullptr;
    for (const auto& [name, f] : g_figures) {
        if (name == "frame/empty") empty = &f;
    }
    for (const auto& [name, f] : g_figures) {
        if (name.rfind("trace/", 0) != 0) continue;
        std::printf("\n%s: p50 %.4f  p95 %.4f of the frame (target: under 0.06, no allocation in a steady frame: "
                    "%.2f per frame)",
                    name.c_str(), f.p50 / kFrameSeconds, f.p95 / kFrameSeconds, f.allocationsPerFrame);
        if (empty && empty->p50 > 0.0) std::printf("; %.1fx the empty frame", f.p50 / empty->p50);
        std::printf("\n");
    }
    std::printf("\nTrack region (target: whole project under 0.48 of the frame, at least 3x faster than the plain "
                "draw, no allocation in a steady frame)\n");
    for (const auto& [name, f] : g_figures) {
        if (name.rfind("tracks/", 0) != 0 || name.find("/reference") != std::string::npos) continue;
        for (const auto& [other, r] : g_figures) {
            if (other != name + "/reference" || f.p50 <= 0.0) continue;
            std::printf("  %-24s p50 %.4f  p95 %.4f of the frame; plain draw p50 %.4f  p95 %.4f; %.2fx faster (p50)\n",
                        name.c_str(), f.p50 / kFrameSeconds, f.p95 / kFrameSeconds, r.p50 / kFrameSeconds,
                        r.p95 / kFrameSeconds, r.p50 / f.p50);
        }
    }
    return 0;
}
