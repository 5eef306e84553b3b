// The shell's sections of the main window drawn headless on a project of 2,000 events: the tab strip in
// the title bar while its labels animate, the video area with a frame texture, the transport strip with
// playing meters and the Build glow, and the footer; each iteration is one frame (NewFrame, the
// sections, Render). Run a release build: shell_sections_bench [--events=N]. The target is under 5 % of a
// 60 fps frame (0.83 ms of 16.7 ms).

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "app/AppState.h"
#include "app/Footer.h"
#include "app/MainSections.h"
#include "app/MainWindowLayout.h"
#include "app/Theme.h"
#include "audio/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "picture/VideoPlayer.h"

namespace {

int gEvents = 2000;

void Frame(const UILayout& layout) {
    AppState& app = GetAppState();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove);
    ImGui::PopStyleVar();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImGui::SetCursorPos(ImVec2(0, 0));
    ImGui::BeginChild("##title", ImVec2(layout.displayWidth, layout.titleBarHeight), false, ImGuiWindowFlags_NoScrollbar);
    DrawTabStrip(app, layout, 180.0f);
    ImGui::EndChild();
    DrawVideoArea(app, layout, draw);
    DrawToolbar(app, layout, draw);
    DrawFooter(app, layout, draw);
    ImGui::End();
    ImGui::Render();
}

void ShellSections(benchmark::State& state) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280.0f, 720.0f);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    ApplyImGuiTheme();

    AppState& app = GetAppState();
    Project& project = GetProject();
    project.events.clear();
    for (int i = 0; i < gEvents; ++i) {
        const int32_t index = AddEvent(project, 0.25f * static_cast<float>(i), i % 4, 0.3f);
        project.events[static_cast<size_t>(index)].locked = (i % 3) == 0;
    }
    project.totalDuration = 0.25f * static_cast<float>(gEvents) + 10.0f;
    LibraryIndex library;
    library.name = "Foley";
    GetLibraryManager().libraries.push_back(library);
    AudioEngine& engine = GetAudioEngine();
    engine.playing.store(true);
    engine.peakL.store(0.6f);
    engine.peakR.store(0.95f);
    engine.gainReduction.store(0.05f);
    engine.monitorGain.store(1.5f);
    VideoPlayer& player = GetVideoPlayer();
    player.loaded = 1;
    player.width = 1920;
    player.height = 1080;
    player.fps = 25.0f;
    player.durationSec = 600.0f;
    player.frameTexture = reinterpret_cast<void*>(static_cast<intptr_t>(2));
    app.playheadTime = 12.0f;
    app.isPlaying = true;  // no seek of the stand-in texture

    UILayoutInputs in;
    in.displayWidth = io.DisplaySize.x;
    in.displayHeight = io.DisplaySize.y;
    in.fontSize = ImGui::GetFontSize();
    in.hasVideo = true;
    in.videoAspect = 1920.0f / 1080.0f;
    const UILayout layout = ComputeUILayout(in);
    // The pointer rests on Build, so its glow is lit.
    const float buildW = std::max(7.5f * layout.fontSize, 80.0f);
    io.MousePos = ImVec2(layout.displayWidth - 12.0f - buildW * 0.5f,
                         MainWindowRows(layout).toolbarTop + layout.toolbarHeight * 0.5f);
    Frame(layout);

    int64_t frame = 0;
    for (auto _ : state) {
        // The card opens and closes every 20 frames, so the tab labels keep animating.
        app.unsavedCardOpen = (frame / 20) % 2 == 0 ? 1 : 0;
        Frame(layout);
        ++frame;
    }
    engine.playing.store(false);
    app.isPlaying = false;
    app.unsavedCardOpen = 0;
    player = VideoPlayer{};
    GetLibraryManager().libraries.pop_back();
    ImGui::DestroyContext(context);
}

}  // namespace

int main(int argc, char** argv) {
    gEvents = static_cast<int>(TakeNumberFlag(argc, argv, "--events=", 2000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("%d events; tab strip, video area, transport strip and footer, 1280 x 720\n", gEvents);
    benchmark::RegisterBenchmark("shell/sections frame", ShellSections)->Unit(benchmark::kMicrosecond);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double seconds = reporter.Seconds("shell/sections frame");
    if (seconds > 0.0) {
        std::printf("\nsections per frame: %.2f %% of a 60 fps frame (target: under 5 %%)\n", seconds / (1.0 / 60.0) * 100.0);
    }
    benchmark::Shutdown();
    return 0;
}
