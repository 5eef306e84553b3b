// The Trace tab:
// - its headless frame (a Dear ImGui context with a built font atlas, no graphics device) over 2,000
//   picture suggestions and 1,000 imported markers, as a share of a 60 Hz frame (target under 10 %);
// - the Import of 2,000 picture suggestions into a fresh project against one PushUndo of the same project
//   in the same run (target within 3x);
// - the session text import of 20,000 markers against a plain line read and tab split of the same file
//   (target within 3x).
// Run a release build: trace_tab_bench [--suggestions=N] [--markers=N] [--file-markers=N] [benchmark flags].

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/MainWindowLayout.h"
#include "model/Project.h"
#include "model/Undo.h"
#include "picture/SessionTextImport.h"
#include "ui/panels/TraceImportState.h"
#include "ui/panels/TraceTab.h"

namespace {

// Fills the shared AppState and Project with synthetic data, times five benchmarks over it, and
// prints three figures derived from their times. main takes the sizes from the command line before
// anything runs, and the fill helpers and benchmark bodies read them from these globals. The
// frame, import and undo benchmarks prepare the shared state themselves, so a filtered run does
// not depend on an earlier benchmark. The two text benchmarks share one temporary file, written on
// first use and removed at the end of main.
int gSuggestions = 2000;
int gMarkers = 1000;
int gFileMarkers = 20000;

// A valid read of `count` suggestions over the video, frames every 0.1 s.
void FillTrace(AppState& app, int count) {
    // Starting from a fresh TraceResult keeps values of an earlier fill from surviving. 2,000
    // suggestions give 2,000 * 0.5 + 5 = 1,005 s and 10,050 frames; the last suggestion lies at 1
    // + 0.5 * 1,999 = 1,000.5 s, inside that duration.
    TraceResult& r = app.traceResult;
    r = TraceResult{};
    r.valid = 1;
    r.analysisFps = 10.0f;
    r.durationSec = static_cast<float>(count) * 0.5f + 5.0f;
    r.frames.resize(static_cast<size_t>(r.durationSec * 10.0f));
    for (size_t i = 0; i < r.frames.size(); ++i) {
        r.frames[i].time = static_cast<float>(i) * 0.1f;
        // Repeatable scatter without a random generator: 101 is prime and does not divide 7919, so
        // the remainder visits all of 0 to 100 before repeating, and composite stays between 0.2
        // and 0.8.
        r.frames[i].composite = 0.2f + 0.6f * static_cast<float>((i * 7919) % 101) / 100.0f;
    }
    r.numFrames = static_cast<int32_t>(r.frames.size());
    r.events.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        TraceEvent& e = r.events[static_cast<size_t>(i)];
        e.time = 1.0f + 0.5f * static_cast<float>(i);
        // Scores step through 0, 1/9 and so on up to 1, then start again every ten suggestions.
        e.sliceScore = static_cast<float>(i % 10) / 9.0f;
        e.suggestedDuration = 1.5f;
        e.suggestedSyncOffset = 0.2f;
        e.keywords.Set(i % 2 ? "door slam" : "");
    }
}

void FillMarkers(AppState& app, int count) {
    app.markerSuggestions.assign(static_cast<size_t>(count), ImportedMarker{});
    for (int i = 0; i < count; ++i) {
        ImportedMarker& m = app.markerSuggestions[static_cast<size_t>(i)];
        // The 0.7 s spacing differs from the 0.5 s of the suggestions, so the two sets mostly fall
        // at different times. 1,000 markers end at 701.3 s, within the 1,005 s of the default
        // trace.
        m.time = 2.0f + 0.7f * static_cast<float>(i);
        m.keywords.Set("whoosh bloom");
        m.name.Set("Bloom mid whoosh");
    }
}

void BM_TraceTabFrame(benchmark::State& state) {
    AppState& app = GetAppState();
    FillTrace(app, gSuggestions);
    FillMarkers(app, gMarkers);
    app.sidePanelTab = kTabTrace;
    // The library may call this function several times while it settles on an iteration count, so
    // each call creates its own context and destroys it at the end. All setup stays outside the
    // timed loop.
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // A null name stops ImGui from loading or saving window settings on disk.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280.0f, 720.0f);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    // Asking for the pixels builds the atlas, which must exist before NewFrame when no renderer
    // backend does it. The pixels themselves go unused, and the texture ID is just a nonzero
    // placeholder because nothing is ever drawn to a device.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    UILayoutInputs in;
    in.displayWidth = 1280.0f;
    in.displayHeight = 720.0f;
    in.fontSize = 13.0f;
    const UILayout layout = ComputeUILayout(in);
    for (auto _ : state) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        DrawTraceTab(ImGui::GetWindowDrawList(), layout);
        ImGui::End();
        // Render finishes the draw lists on the CPU, so that cost is part of the measured frame.
        ImGui::Render();
    }
    ImGui::DestroyContext(context);
}

// A project the size an import leaves behind: the suggestions already imported once.
void PrepareProject() {
    Project& project = GetProject();
    project.events.clear();
    project.scenes.clear();
    project.totalDuration = 60.0f;
    AppState& app = GetAppState();
    FillTrace(app, gSuggestions);
    app.markerSuggestions.clear();
    // The synthetic scores start at 0, so none lies below this level.
    app.suggestionSliceLevel = 0.0f;
    app.suggestionKeepAbove = true;
    app.workAreaIn = app.workAreaOut = -1.0f;
    ClearUndoHistory();
}

void BM_ImportSuggestions(benchmark::State& state) {
    AppState& app = GetAppState();
    PrepareProject();
    for (auto _ : state) {
        state.PauseTiming();
        // Emptied outside the timing, so every iteration imports into a project without events and
        // with no undo history, not on top of the previous import.
        GetProject().events.clear();
        ClearUndoHistory();
        state.ResumeTiming();
        benchmark::DoNotOptimize(ImportTraceSuggestions(app, GetProject(), 0.0f));
    }
}

// One PushUndo of the project as the import leaves it (its own snapshot included in the import above).
void BM_PushUndoSameProject(benchmark::State& state) {
    AppState& app = GetAppState();
    PrepareProject();
    // PrepareProject leaves the events empty, so this untimed import supplies the content that
    // each PushUndo then works on.
    ImportTraceSuggestions(app, GetProject(), 0.0f);
    for (auto _ : state) {
        state.PauseTiming();
        // Clearing only the history keeps it from growing over the iterations, while the imported
        // events stay.
        ClearUndoHistory();
        state.ResumeTiming();
        PushUndo();
    }
}

std::string SessionFile() {
    // The static initializer runs once, at the first call, so gFileMarkers must be set by then.
    // Later calls return the path without writing again, so the file may be removed only after the
    // last benchmark that reads it.
    static const std::string path = [] {
        const std::string file = (std::filesystem::temp_directory_path() / "qv_trace_tab_bench_session.txt").string();
        std::ofstream out(file, std::ios::binary);
        out << "SESSION NAME:\tBench\nSAMPLE RATE:\t48000.000000\nSESSION START TIMECODE:\t01:00:00:00\n"
               "TIMECODE FORMAT:\t25 Frame\n\nM A R K E R S  L I S T I N G\n"
               "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tTRACK NAME\tTRACK TYPE\tCOMMENTS\n";
        for (int i = 0; i < gFileMarkers; ++i) {
            // Location is 01:00:seconds:frames at 25 frames per second, without zero padding: i =
            // 30 gives 01:00:1:5. Locations repeat after 1,500 rows. Each row has eight
            // tab-separated fields, matching the column header.
            out << i + 1 << "  \t01:00:" << (i / 25) % 60 << ":" << i % 25 << "  \t" << 48000 * i
                << "\tSamples  \tBloom mid whoosh " << i << "\tMarkers\tRuler\tcomment " << i << "\n";
        }
        return file;
    }();
    return path;
}

void BM_SessionTextImport(benchmark::State& state) {
    const std::string path = SessionFile();
    const std::vector<std::string> recipes = {"door slam", "Whoosh Big", "rain"};
    std::vector<ImportedMarker> markers;
    std::vector<ImportedScene> scenes;
    for (auto _ : state) {
        // The 25 matches the timecode format written in the file header.
        ImportProToolsSessionText(path, 25.0f, markers, &scenes, recipes);
        benchmark::DoNotOptimize(markers.data());
    }
    state.counters["markers"] = static_cast<double>(markers.size());
}

// The floor: read the same file line by line and split each line at its tabs.
void BM_PlainLineReadAndSplit(benchmark::State& state) {
    const std::string path = SessionFile();
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        std::vector<std::string> fields;
        size_t total = 0;
        while (std::getline(in, line)) {
            fields.clear();
            size_t at = 0;
            // Each pass stores the text before a tab and moves at past it; the rest of the line is
            // added after the loop. "a\tb" gives "a" and "b", and an empty line gives one empty
            // field.
            for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', at)) {
                fields.emplace_back(line, at, tab - at);
                at = tab + 1;
            }
            fields.emplace_back(line, at);
            // Summing the field counts gives the loop a result to hand to DoNotOptimize, so the
            // work cannot be dropped.
            total += fields.size();
        }
        benchmark::DoNotOptimize(total);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // These flags are taken before the library parses the rest, since any still in argv at
    // ReportUnrecognizedArguments would end the run with exit code 1.
    gSuggestions = static_cast<int>(TakeNumberFlag(argc, argv, "--suggestions=", 2000));
    gMarkers = static_cast<int>(TakeNumberFlag(argc, argv, "--markers=", 1000));
    gFileMarkers = static_cast<int>(TakeNumberFlag(argc, argv, "--file-markers=", 20000));
    benchmark::RegisterBenchmark("BM_TraceTabFrame", BM_TraceTabFrame)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_ImportSuggestions", BM_ImportSuggestions)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PushUndoSameProject", BM_PushUndoSameProject)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SessionTextImport", BM_SessionTextImport)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PlainLineReadAndSplit", BM_PlainLineReadAndSplit)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registered ones.
    const double frame = reporter.Seconds("BM_TraceTabFrame");
    const double import = reporter.Seconds("BM_ImportSuggestions");
    const double undo = reporter.Seconds("BM_PushUndoSameProject");
    const double text = reporter.Seconds("BM_SessionTextImport");
    const double plain = reporter.Seconds("BM_PlainLineReadAndSplit");
    std::printf("\n%d suggestions, %d markers, %d markers in the session text\n", gSuggestions, gMarkers, gFileMarkers);
    // Seconds per frame times 60 is the share of a 60 Hz frame: 1 ms gives 6 %. A time of zero
    // leaves the line out, and the same guard keeps the ratios below from dividing by zero.
    if (frame > 0.0) std::printf("Trace tab frame: %.2f %% of a 16.7-ms frame (target under 10 %%)\n", 100.0 * frame * 60.0);
    if (import > 0.0 && undo > 0.0) std::printf("import / one PushUndo: %.2fx (target within 3x)\n", import / undo);
    if (text > 0.0 && plain > 0.0) std::printf("session text import / line read and split: %.2fx (target within 3x)\n", text / plain);
    // If a filter skipped both text benchmarks, this is the first call and writes the file just
    // before removing it.
    std::filesystem::remove(SessionFile());
    benchmark::Shutdown();
    return 0;
}
